#include "dosio/channels.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace dosio {

namespace {

int32_t block_of(int32_t pos) {
  return pos / kBufSize * kBufSize;
}

}  // namespace

Channels::~Channels() {
  for (Channel& r : table_) release(r);
}

void Channels::release(Channel& r) {
  const int s = slot(r);
  ++opened_[s];
  low_[s] = kNoWrite;
  r.buffer.reset();
  r.name.reset();
  r.libhdr.reset();
  r.ptr = nullptr;
}

Channel* Channels::open_record(int16_t ch) {
  if (ch < 0 || ch >= kChannels) return nullptr;
  settle(ch);
  Channel& r = table_[ch];
  if (r.users <= 0 || r.handle < 0 || r.buffer == nullptr) return nullptr;
  return &r;
}

void Channels::chinit() {
  for (Channel& r : table_) r.users = 0;
  for (uint32_t& o : opened_) ++o;
  for (bool& q : quick_) q = false;
  for (Cursor& k : cursor_) k = {&none_, &none_, &none_};
}

void Channels::catchup(int16_t ch) {
  Channel& r = table_[ch];
  Cursor& k = cursor_[ch];
  const int32_t moved = static_cast<int32_t>(k.at - r.ptr);
  r.ptr = k.at;
  k = {&none_, &none_, &none_};
  if (moved == 0) return;
  if (r.flags & kReading) {
    r.count = static_cast<int16_t>(r.count - moved);
    if (r.flags & kWindow) {
      r.winleft -= moved;
      if (r.winleft == 0) r.flags |= kWinEnd;
    }
  } else {
    r.count = static_cast<int16_t>(r.count + moved);
    const int32_t off = static_cast<int32_t>(r.ptr - r.buffer.get());
    const int32_t pos = (r.bufpos == -1 ? 0 : r.bufpos) + off;
    if (pos > r.size) r.size = pos;
    if (r.flags & kWindow) r.winleft += moved;
  }
}

void Channels::arm(int16_t ch) {
  if (static_cast<uint16_t>(ch) >= kChannels || !quick_[ch]) return;
  Channel& r = table_[ch];
  uint8_t* const buf = r.buffer.get();
  const uint16_t flags = r.flags;
  // Text channels fold line ends: they always take the general way.
  if ((flags & (kReading | kEof | kWinEnd | kBinary)) == (kReading | kBinary) && r.count > 0) {
    const int32_t n = (flags & kWindow) ? std::min<int32_t>(r.count, r.winleft) : r.count;
    if (n > 0) cursor_[ch] = {r.ptr, r.ptr + n, buf};
  } else if ((flags & (kWriting | kBinary)) == (kWriting | kBinary) && r.ptr < buf + kBufSize - 1) {
    // The byte that fills the buffer takes the general way, which writes it out.
    cursor_[ch] = {r.ptr, buf, buf + kBufSize - 1};
    written_at(ch, r);  // what the short way will write starts here
  }
}

int16_t Channels::shared(const char* name) {
  for (int16_t i = 0; i < kChannels; ++i) {
    Channel& r = table_[i];
    if (r.users > 0 && r.name != nullptr && std::strcmp(r.name.get(), name) == 0) {
      ++r.users;
      return i;
    }
  }
  return -1;
}

int16_t Channels::free_slot() const {
  for (int16_t i = 0; i < kChannels; ++i) {
    if (table_[i].users <= 0) return i;
  }
  return -1;
}

uint16_t Channels::mode_flags(uint16_t mode, uint16_t* access) {
  uint16_t flags = (mode & 0x8000) ? kBinary : 0;
  *access = 1;
  switch (mode & 3) {
    case 0:
      flags |= kCanRead | kUpdate | kIdle;
      *access = 0;
      break;
    case 1:
      flags |= kCanWrite | kCanRead | kUpdate | kIdle;
      *access = 2;
      break;
    default:
      flags |= kCanWrite | kWriting | kEof;
      break;
  }
  return flags;
}

int16_t Channels::open_handle(const char* name, uint16_t mode, uint16_t access) {
  if ((mode & 3) == 2) {
    // The open below decides; a create that failed leaves nothing to close.
    int16_t h = dos_.syscreate(name);
    if (h >= 0) (void)dos_.sysclose(h);  // the open below decides
  }
  return dos_.sysopen(name, access);
}

void Channels::abandon(Channel& r) {
  (void)dos_.sysclose(r.handle);  // failing already
  r.handle = -1;
  release(r);
  r.users = 0;
}

void Channels::start_record(int16_t ch, Channel& r, const char* name, size_t len) {
  std::memcpy(r.name.get(), name, len + 1);
  r.users = 1;
  r.count = 0;
  r.fill = 0;
  r.bufsize = kBufSize;
  r.libhdr.reset();
  r.ptr = r.buffer.get();
  wbstart_[ch] = 0;
  broken_[ch] = false;
  r.size = dos_.sysseek(r.handle, 0, 2);
  if (r.size == 0) r.flags |= kEof;
  r.bufpos = -1;
  r.walkpos = -1;
  r.walkused = -1;
}

int16_t Channels::chopen(const char* name, uint16_t mode) {
  if (name == nullptr) return -1;
  const size_t len = strnlen(name, kNameSize);
  if (len >= static_cast<size_t>(kNameSize)) return -1;  // over 65 characters
  char work[kNameSize];
  std::memcpy(work, name, len + 1);

  const int16_t same = shared(work);
  if (same >= 0) return same;
  const int16_t ch = free_slot();
  if (ch < 0) return -1;

  Channel& r = table_[ch];
  release(r);  // whatever a chinit left in the slot
  uint16_t access = 1;
  r.flags = mode_flags(mode, &access);
  r.handle = open_handle(work, mode, access);
  if (r.handle < 0) {
    r.handle = -1;
    return -1;
  }
  r.name.reset(new (std::nothrow) char[kNameSize]());
  r.buffer.reset(new (std::nothrow) uint8_t[kBufSize]());
  if (r.name == nullptr || r.buffer == nullptr) {
    abandon(r);
    return -1;
  }
  start_record(ch, r, work, len);
  // A handle whose length or start cannot be found is no usable channel.
  bool placed = r.size >= 0 && dos_.sysseek(r.handle, 0, 0) == 0;
  if (placed && (mode & 3) == 3) placed = chseek(ch, 0, 2) >= 0;
  if (!placed) {
    abandon(r);
    return -1;
  }
  quick_[ch] = true;
  return ch;
}

bool Channels::chsetread(Channel& r) {
  if (r.flags & kReading) return true;
  if (!((r.flags & kCanRead) && (r.flags & kIdle))) return false;
  // A block that held fewer valid bytes than the position has nothing to give.
  r.count = static_cast<int16_t>(std::max<long>(0, r.fill - (r.ptr - r.buffer.get())));
  r.flags = static_cast<uint16_t>((r.flags | kReading) & ~kIdle);
  return true;
}

bool Channels::chsetwrite(Channel& r) {
  if (r.flags & kWriting) return true;
  if (!((r.flags & kCanWrite) && (r.flags & kIdle))) return false;
  r.count = static_cast<int16_t>(r.ptr - r.buffer.get());
  r.flags = static_cast<uint16_t>((r.flags & ~kIdle) | kWriting);
  return true;
}

void Channels::chfill(Channel& r) {
  r.bufpos = dos_.sysseek(r.handle, 0, 1);
  // Where the handle stands is unknown after a failed seek: nothing to read.
  filled(r);
  int16_t n = r.bufpos < 0 ? int16_t{-1} : dos_.sysread(r.handle, r.buffer.get(), kBufSize);
  r.fill = n;
  r.count = n > 0 ? n : 0;  // a read error delivers nothing, like the end
  if (n <= 0) r.flags |= kEof;
  r.ptr = r.buffer.get();
  wbstart_[slot(r)] = 0;
}

void Channels::chflush(Channel& r) {
  const int s = slot(r);
  if (broken_[s]) return;
  if (r.count < r.fill) r.count = r.fill;  // a block read and partly overwritten goes back whole
  // Bytes in front of wbstart are not known to hold the file's bytes (the
  // block could not be read back), so they are never written over the file.
  const int16_t from = std::min(wbstart_[s], r.count);
  const int16_t want = static_cast<int16_t>(r.count - from);
  int16_t done = 0;
  bool placed = true;
  if (r.count > 0) {
    if (r.bufpos != -1) placed = dos_.sysseek(r.handle, r.bufpos + from, 0) == r.bufpos + from;
    if (want > 0 && placed) {
      ++ownwrites_[s];
      done = dos_.syswrite(r.handle, r.buffer.get() + from, want);
    }
  }
  const int32_t after = placed && done == want ? dos_.sysseek(r.handle, 0, 1) : -1;
  if (after < 0) {  // a write that went nowhere or elsewhere is as bad as a short one
    r.count = -1;
    broken_[s] = true;
    quick_[s] = false;
    return;
  }
  r.bufpos = after;
  r.count = 0;
  wbstart_[s] = 0;
  if (r.flags & kEof) {
    r.fill = 0;
  } else {
    // On a write-only handle this read fails (-1) and the buffer keeps its bytes.
    filled(r);
    r.fill = dos_.sysread(r.handle, r.buffer.get(), kBufSize);
    if (r.fill == 0) r.flags |= kEof;
  }
  r.ptr = r.buffer.get();
}

int16_t Channels::position(Channel& r, int32_t target) {
  const int32_t block = block_of(target);
  const int16_t at = static_cast<int16_t>(target - block);
  // A block whose read failed is tried again on a channel that may read.
  if (block != r.bufpos || (r.fill < 0 && (r.flags & kCanRead))) {
    r.bufpos = block;
    filled(r);
    // A block that cannot be reached cannot be read either.
    r.fill = dos_.sysseek(r.handle, block, 0) == block
                 ? dos_.sysread(r.handle, r.buffer.get(), kBufSize)
                 : int16_t{-1};
  }
  r.ptr = r.buffer.get() + at;
  wbstart_[slot(r)] = r.fill < at ? at : 0;
  return at;
}

bool Channels::writeback(Channel& r, int16_t from) {
  const int s = slot(r);
  const int16_t want = static_cast<int16_t>(r.count - from);
  if (want <= 0) return true;
  bool placed = dos_.sysseek(r.handle, r.bufpos + from, 0) == r.bufpos + from;
  if (placed) ++ownwrites_[s];
  if (!placed || dos_.syswrite(r.handle, r.buffer.get() + from, want) != want) {
    r.count = -1;
    broken_[s] = true;
    quick_[s] = false;
    return false;
  }
  if (wbstart_[s] == 0) r.fill = r.count;  // the buffer now mirrors the file up to count
  return true;
}

void Channels::taken(Channel& r, int32_t k) {
  r.ptr += k;
  r.count = static_cast<int16_t>(r.count - k);
  if (r.flags & kWindow) {
    r.winleft -= k;
    if (r.winleft <= 0) r.flags |= kWinEnd;
  }
}

int16_t Channels::chread(int16_t ch, void* dest, int16_t n) {
  Channel* rp = open_record(ch);
  if (rp == nullptr || broken_[ch]) return -1;
  Channel& r = *rp;
  if (!chsetread(r)) return -1;
  if (r.flags & kEof) return 0;
  uint8_t* out = static_cast<uint8_t*>(dest);
  // What the buffer holds and the window allows, all at once: the loop below
  // would take it in one step too.
  if (n > 0 && n <= r.count && !(r.flags & kWinEnd) && (!(r.flags & kWindow) || r.winleft >= n)) {
    if (n == 1) {
      *out = *r.ptr;
    } else {
      std::memcpy(out, r.ptr, static_cast<size_t>(n));
    }
    taken(r, n);
    return n;
  }
  return read_blocks(r, out, n);
}

int16_t Channels::read_blocks(Channel& r, uint8_t* out, int16_t n) {
  int16_t delivered = 0;
  while (n > 0) {
    if (r.count <= 0) chfill(r);
    if (r.flags & (kEof | kWinEnd)) break;
    int32_t k = std::min<int32_t>(n, r.count);
    // A window count below 0 (a damaged length) is an exhausted window.
    if (r.flags & kWindow) k = std::min<int32_t>(k, std::max<int32_t>(r.winleft, 0));
    std::memcpy(out, r.ptr, static_cast<size_t>(k));
    out += k;
    n = static_cast<int16_t>(n - k);
    taken(r, k);
    delivered = static_cast<int16_t>(delivered + k);
  }
  return delivered;
}

int16_t Channels::chwrite(int16_t ch, const void* src, int16_t n) {
  Channel* rp = open_record(ch);
  if (rp == nullptr) return 0;
  if (broken_[ch]) return -1;
  Channel& r = *rp;
  if (!chsetwrite(r)) return 0;
  if (n > 0) written_at(ch, r);
  const uint8_t* in = static_cast<const uint8_t*>(src);
  // What fits in the buffer without filling it: no block goes out, so the
  // loop below would only copy it and count it.
  const int32_t at = static_cast<int32_t>(r.ptr - r.buffer.get());
  if (n > 0 && at + n < kBufSize) {
    if (n == 1) {
      *r.ptr = *in;
    } else {
      std::memcpy(r.ptr, in, static_cast<size_t>(n));
    }
    r.ptr += n;
    r.count = static_cast<int16_t>(r.count + n);
    const int32_t pos = (r.bufpos == -1 ? 0 : r.bufpos) + at + n;
    if (pos > r.size) r.size = pos;
    if (r.flags & kWindow) r.winleft += n;
    return n;
  }
  int16_t taken = 0;
  while (n > 0) {
    const int16_t room = static_cast<int16_t>(kBufSize - (r.ptr - r.buffer.get()));
    const int16_t k = std::min(n, room);
    std::memcpy(r.ptr, in, static_cast<size_t>(k));
    r.ptr += k;
    in += k;
    r.count = static_cast<int16_t>(r.count + k);
    taken = static_cast<int16_t>(taken + k);
    n = static_cast<int16_t>(n - k);
    if (r.ptr - r.buffer.get() >= kBufSize) {  // a full buffer goes out at once
      chflush(r);
      if (broken_[ch]) return -1;
    }
  }
  // The file grows by what lies beyond its old end, also when the write
  // began inside the file.
  const int32_t pos = chtell(ch, 1);
  if (pos > r.size) r.size = pos;
  if (r.flags & kWindow) r.winleft += taken;
  return taken;
}

Channels::Mark Channels::mark(int16_t ch) {
  if (static_cast<uint16_t>(ch) >= kChannels) return Mark{};
  settle(ch);
  Mark m{opened_[ch], others(ch), low_[ch], filled_[ch]};
  low_[ch] = kNoWrite;
  return m;
}

int16_t Channels::chpeek(int16_t ch) {
  Channel* rp = open_record(ch);
  if (rp == nullptr || broken_[ch]) return -1;
  Channel& r = *rp;
  // Only a channel that may read and is not writing has a byte to show.
  if (!(r.flags & kCanRead) || (r.flags & kWriting)) return -1;
  if (r.flags & (kEof | kWinEnd)) return -1;
  if ((r.flags & kWindow) && r.winleft <= 0) return -1;
  if (r.flags & kIdle)
    r.count = static_cast<int16_t>(std::max<long>(0, r.fill - (r.ptr - r.buffer.get())));
  if (r.count <= 0) {
    chfill(r);
    if (r.flags & (kEof | kWinEnd)) return -1;
  }
  return *r.ptr;
}

int32_t Channels::chcopy(int16_t src, int16_t dst, bool* put_failed) {
  *put_failed = false;
  // One channel both ways never has both cursors armed; the loop serves it.
  const bool two = static_cast<uint16_t>(src) < kChannels &&
                   static_cast<uint16_t>(dst) < kChannels && src != dst;
  int32_t copied = 0;
  for (;;) {
    if (two) {
      Cursor& from = cursor_[src];
      Cursor& to = cursor_[dst];
      // What both short ways would take, byte for byte: the reading cursor's
      // bytes up to getend, the writing cursor's room up to putend.
      const ptrdiff_t n = std::min(from.getend - from.at, to.putend - to.at);
      if (n > 0) {
        std::memcpy(to.at, from.at, static_cast<size_t>(n));
        from.at += n;
        to.at += n;
        copied += static_cast<int32_t>(n);
        continue;
      }
    }
    const int16_t c = chgetc(src);
    if (c == -1) return copied;
    if (chputc(dst, c) != 0) {
      *put_failed = true;
      return copied;
    }
    ++copied;
  }
}

int16_t Channels::getc_slow(int16_t ch) {
  uint8_t b = 0;
  int16_t got = chread(ch, &b, 1);
  if (got == 1 && b == kCR && !(table_[ch].flags & kBinary) && chpeek(ch) == kLF) {
    got = chread(ch, &b, 1);
  }
  arm(ch);
  return got == 1 ? b : -1;
}

int16_t Channels::putc_slow(int16_t ch, int16_t c) {
  if (c == kLF && open_record(ch) != nullptr && !(table_[ch].flags & kBinary)) {
    const uint8_t cr = kCR;
    if (chwrite(ch, &cr, 1) != 1) return -1;
  }
  const uint8_t b = static_cast<uint8_t>(c & 0xFF);
  const int16_t done = chwrite(ch, &b, 1) == 1 ? 0 : -1;
  arm(ch);
  return done;
}

int16_t Channels::chgets(int16_t ch, char* dest, int16_t size) {
  if (size < 1 || dest == nullptr) return -1;
  Channel* rp = open_record(ch);
  if (rp == nullptr || broken_[ch]) return -1;
  Channel& r = *rp;
  if (!chsetread(r) || (r.flags & (kEof | kWinEnd))) return -1;

  int16_t c = -1;
  int16_t stored = 0;
  while (stored < size - 1) {
    c = chgetc(ch);
    if (c == kLF || c == -1) break;
    dest[stored++] = static_cast<char>(xlatchar(c));
  }
  if (c == -1 && stored == 0) return -1;
  dest[stored] = '\0';
  // A full destination: the rest of the line goes, its line feed included.
  while (c != kLF && c != -1) c = chgetc(ch);
  settle(ch);  // the record is whole on return, as after every other call
  return c == kLF ? 10 : 0;
}

int16_t Channels::chputs(int16_t ch, const char* s) {
  int16_t r = -1;
  if (s == nullptr) return r;
  for (; *s != '\0'; ++s) {
    r = chputc(ch, xlatchar(static_cast<uint8_t>(*s)));
    if (r != 0) break;
  }
  if (static_cast<uint16_t>(ch) < kChannels) settle(ch);  // the record is whole on return
  return r;
}

int16_t Channels::chgetw(int16_t ch) {
  uint8_t b[2];
  if (chread(ch, b, 2) != 2) return -1;
  return static_cast<int16_t>(b[0] | (b[1] << 8));
}

int32_t Channels::chgetl(int16_t ch) {
  uint8_t b[4];
  if (chread(ch, b, 4) != 4) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) |
                              (static_cast<uint32_t>(b[3]) << 24));
}

int16_t Channels::chputw(int16_t ch, int16_t v) {
  const uint16_t u = static_cast<uint16_t>(v);
  const uint8_t b[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
  return chwrite(ch, b, 2) == 2 ? 0 : -1;
}

int16_t Channels::chputl(int16_t ch, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  const uint8_t b[4] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>((u >> 8) & 0xFF),
                        static_cast<uint8_t>((u >> 16) & 0xFF), static_cast<uint8_t>(u >> 24)};
  return chwrite(ch, b, 4) == 4 ? 0 : -1;
}

int32_t Channels::chtell(int16_t ch, int16_t which) {
  Channel* rp = open_record(ch);
  if (rp == nullptr) return -1;
  Channel& r = *rp;
  switch (which) {
    case 0:
      return 0;
    case 1: {
      const int32_t off = static_cast<int32_t>(r.ptr - r.buffer.get());
      return r.bufpos == -1 ? off : r.bufpos + off;
    }
    case 2:
      return r.size;
    default:
      return -1;
  }
}

int32_t Channels::seek_target(int16_t ch, const Channel& r, int32_t offset, int16_t whence) {
  const int32_t current = chtell(ch, 1);
  const int64_t base = whence == 0 ? 0 : (whence == 1 ? current : r.size);
  const int64_t wanted = base + offset;
  if (wanted < 0 || wanted > INT32_MAX) return -1;
  const int32_t target = static_cast<int32_t>(wanted);
  if ((r.flags & kWriting) && target < r.size && !(r.flags & kUpdate)) return -1;
  return target;
}

int32_t Channels::chseek(int16_t ch, int32_t offset, int16_t whence) {
  Channel* rp = open_record(ch);
  if (rp == nullptr || whence < 0 || whence > 2 || broken_[ch]) return -1;
  Channel& r = *rp;
  // Refused targets change nothing: no write-back, the window stays open.
  int32_t target = seek_target(ch, r, offset, whence);
  if (target < 0) return -1;

  if (r.flags & kWriting) {
    if ((r.flags & kWindow) && hooks_ != nullptr) hooks_->endmember(ch, r);
    chflush(r);
    if (broken_[ch]) return -1;
  }
  r.flags = static_cast<uint16_t>(r.flags & ~(kEof | kWinEnd | kWindow));
  if (!(r.flags & kWriting)) {
    target = place_reading(r, target);
  } else if (!place_writing(ch, r, target)) {
    return -1;
  }
  r.flags = static_cast<uint16_t>((r.flags & ~(kReading | kWriting)) | kIdle);
  return target;
}

int32_t Channels::place_reading(Channel& r, int32_t target) {
  // Reading or idle: never beyond the end.
  if (target >= r.size) {
    r.flags |= kEof;
    target = r.size;
  }
  const int16_t at = position(r, target);
  if (r.fill < at) {  // the block could not be read: nothing to deliver here
    r.count = 0;
    r.flags |= kEof;
  } else {
    r.count = static_cast<int16_t>(r.fill - at);
  }
  return target;
}

bool Channels::place_writing(int16_t ch, Channel& r, int32_t target) {
  const int32_t end = r.size;
  if (target >= end) {
    const int32_t gap = target - end;
    const int16_t at = position(r, end);
    r.flags |= kEof;
    r.count = at;
    return zerofill(ch, r, gap);
  }
  const int16_t at = position(r, target);
  r.flags = static_cast<uint16_t>(r.flags & ~kEof);
  r.count = at;
  if (r.fill < at) r.flags |= kEof;  // unreadable block: reads end here
  return true;
}

bool Channels::zerofill(int16_t ch, Channel& r, int32_t gap) {
  static const uint8_t kZeros[kBufSize] = {};
  int16_t from = static_cast<int16_t>(r.ptr - r.buffer.get());
  const int32_t startblock = r.bufpos;
  while (gap > 0) {
    const int16_t k = static_cast<int16_t>(std::min<int32_t>(gap, kBufSize));
    if (chwrite(ch, kZeros, k) != k) return false;
    gap -= k;
  }
  if (r.bufpos != startblock) from = 0;  // full buffers went out on the way
  // The zeros of the last, partial block go out now: the channel turns idle,
  // and neither a later chseek nor chclose would write an idle buffer.
  return writeback(r, from);
}

int16_t Channels::chclose(int16_t ch) {
  Channel* rp = open_record(ch);
  if (rp == nullptr) return -1;
  Channel& r = *rp;
  if (r.users > 1) {
    --r.users;
    return 0;
  }
  // The last use: the hooks still see an open channel while they write.
  if ((r.flags & kCanWrite) && (r.flags & kDirty) && r.libhdr != nullptr && hooks_ != nullptr) {
    hooks_->writehead(ch, r);
  }
  if (r.flags & kWriting) {
    if ((r.flags & kWindow) && hooks_ != nullptr) hooks_->endmember(ch, r);
    chflush(r);
  }
  // A write-back that failed, now or earlier, means the file does not hold
  // what was written to it: the close reports it.
  const bool lost = broken_[ch];
  if (lost && (r.flags & kCanWrite) && r.libhdr != nullptr && hooks_ != nullptr) {
    hooks_->sealbroken(ch, r);
  }
  release(r);
  const int16_t h = r.handle;
  r.handle = -1;
  r.users = 0;
  wbstart_[ch] = 0;
  broken_[ch] = false;
  quick_[ch] = false;
  const bool closed = dos_.sysclose(h) == 0;
  return closed && !lost ? 0 : -1;
}

void Channels::chcloseall() {
  // A name opened twice is closed completely too: at the end every library
  // gets its header and last member written back.
  for (int16_t ch = 0; ch < kChannels; ++ch) {
    while (open_record(ch) != nullptr) (void)chclose(ch);  // failing anyway
  }
}

int16_t Channels::xlatchar(int16_t c) {
  if ((c & ~1) == 20) return static_cast<int16_t>(c + 234);
  if ((c & ~1) == 254) return static_cast<int16_t>(c - 234);
  return c;
}

}  // namespace dosio
