// Sealing a library whose channel broke: a write-back that DOS did not take
// whole (a full disk) left the file holding what reached it, and the channel
// refuses every later write. What can still be written is what overwrites
// bytes the file already has: length prefixes, entry positions and the
// header. So the blocks the file holds whole stay as they are, the rest
// (the member being written, a partial copy) becomes one dead block, the
// entries that point into it are deleted, and the header is written with the
// counts the directory shows and the file's real length.
#include <algorithm>
#include <cstring>
#include <vector>

#include "library/internal.h"
#include "library/library.h"

namespace library {

using dosio::Channel;
using dosio::LibHeader;
using namespace detail;

namespace {

// Straight DOS transfers at a position, around the broken channel.
bool readat(dosio::Dos& dos, int16_t h, int32_t at, void* buf, int16_t n) {
  return dos.sysseek(h, at, 0) == at && dos.sysread(h, buf, n) == n;
}
bool writeat(dosio::Dos& dos, int16_t h, int32_t at, const void* buf, int16_t n) {
  return dos.sysseek(h, at, 0) == at && dos.syswrite(h, buf, n) == n;
}

int32_t getprefix(const uint8_t* p, bool shortform) {
  return shortform ? static_cast<int16_t>(get16(p)) : get32(p);
}
void putprefix(uint8_t* p, int32_t len, bool shortform) {
  if (shortform) {
    put16(p, static_cast<uint16_t>(len));
  } else {
    put32(p, len);
  }
}

}  // namespace

// What sealbroken works from: the file's form and length, the blocks it
// holds whole, and its directory with the counts that remain.
struct Library::Seal {
  bool shortform = false;
  int32_t width = 0;
  int32_t h = 0;
  int16_t fh = -1;
  int32_t size = 0;
  int32_t start = 0;
  int32_t first = 0;
  int32_t tail = 0;   // the end of the blocks the file holds whole
  int32_t prev = -1;  // the last whole block, and its length
  int32_t prevlen = 0;
  std::vector<uint8_t> dir;
  uint16_t live = 0;
  int32_t deadbytes = 0;
  bool prevlive = false;  // whether a live entry points at prev
};

void Library::sealbroken(int16_t ch, Channel& rec) {
  LibHeader* hdr = rec.libhdr.get();
  if (hdr == nullptr || keepbroken_[ch]) return;
  Seal s;
  s.shortform = (rec.flags & dosio::kShortForm) != 0;
  s.width = prefixwidth(s.shortform);
  s.h = headersize(s.shortform);
  s.fh = rec.handle;
  s.size = dos_.sysseek(s.fh, 0, 2);
  s.start = dirstart(s.h);
  // A directory area that ends past the file is an extension of it (made
  // only while the data area is empty) that the disk cut short: the area
  // is what reached the file.
  if (s.size < format::datastart(s.h, hdr->dircap)) {
    if (s.size - s.start < hdr->dirused) return;
    hdr->dircap = s.size - s.start;
  }
  s.first = static_cast<int32_t>(format::datastart(s.h, hdr->dircap));  // inside s.size now
  if (!wholeblocks(ch, s) || !dropcut(*hdr, s) || !sealrest(*hdr, s) || !sealtail(*hdr, s)) {
    return;
  }
  hdr->entries = static_cast<uint16_t>((hdr->entries & kCompactWanted) | s.live);
  hdr->dirdead = s.deadbytes;
  if (s.shortform && s.tail < s.size) hdr->entries |= kCompactWanted;
  hdr->fileend = s.size;
  uint8_t raw[kLongHeader];
  packhead(*hdr, raw);
  (void)writeat(dos_, s.fh, kFormBytes, raw,
                static_cast<int16_t>(s.h));  // the close reports -1 anyway
  pendpos_[ch] = 0;
}

// The end of the blocks the file holds whole. The member being written
// counts only once the file shows the length endmember wrote for it.
bool Library::wholeblocks(int16_t ch, Seal& s) {
  uint8_t raw[4];
  s.tail = s.first;
  while (s.tail < s.size && s.size - s.tail >= s.width) {
    if (!readat(dos_, s.fh, s.tail, raw, static_cast<int16_t>(s.width))) return false;
    const int32_t len = getprefix(raw, s.shortform);
    if (!blockinside(s.tail, len, s.width, s.first, s.size)) break;
    if (s.tail == pendpos_[ch] && len != pendlen_[ch]) break;
    s.prev = s.tail;
    s.prevlen = len;
    s.tail += s.width + len;
  }
  return true;
}

// The directory as the file holds it; entries that point at the tail or
// beyond go (their bytes are not whole).
bool Library::dropcut(const LibHeader& hdr, Seal& s) {
  s.dir.assign(static_cast<size_t>(hdr.dirused), 0);
  for (int32_t done = 0; done < hdr.dirused;) {
    const int16_t n = static_cast<int16_t>(std::min<int32_t>(hdr.dirused - done, 4096));
    if (!readat(dos_, s.fh, s.start + done, s.dir.data() + done, n)) return false;
    done += n;
  }
  std::vector<uint8_t>& dir = s.dir;
  for (size_t i = 0; i < dir.size();) {
    const auto* lf = static_cast<const uint8_t*>(
        dir.size() - i > 4 ? std::memchr(dir.data() + i + 4, '\n', dir.size() - i - 4) : nullptr);
    if (lf == nullptr) return false;  // no whole directory to count from
    const size_t next = static_cast<size_t>(lf - dir.data()) + 1;
    int32_t pos = get32(dir.data() + i);
    if (pos >= s.tail) {
      static const uint8_t kZero[4] = {};
      if (!writeat(dos_, s.fh, s.start + static_cast<int32_t>(i), kZero, 4)) return false;
      pos = 0;
      put32(dir.data() + i, 0);
    }
    if (pos == 0) {
      s.deadbytes += static_cast<int32_t>(next - i);
    } else {
      ++s.live;
      s.prevlive = s.prevlive || pos == s.prev;
    }
    i = next;
  }
  return true;
}

// Fewer bytes than a prefix behind the whole blocks go to the dead block in
// front of them, or to the directory area when there is no block at all;
// behind a live member the whole data area moves up by them in place (the
// file cannot be shortened) and the directory area takes them.
bool Library::sealrest(LibHeader& hdr, Seal& s) {
  const int32_t rest = s.size - s.tail;
  if (rest <= 0 || rest >= s.width) return true;
  if (s.prev < 0) {
    hdr.dircap += rest;
    if (s.shortform) hdr.entries |= kCompactWanted;
  } else if (s.prevlive || (s.shortform && s.prevlen + rest > kShortMax)) {
    if (!shiftup(s.fh, s.first, s.tail, rest, s.start, &s.dir)) return false;
    hdr.dircap += rest;
    if (s.shortform) hdr.entries |= kCompactWanted;
  } else {
    uint8_t prefix[4];
    putprefix(prefix, s.prevlen + rest, s.shortform);
    if (!writeat(dos_, s.fh, s.prev, prefix, static_cast<int16_t>(s.width))) return false;
    adjust(&hdr.datadead, rest);
  }
  return true;
}

// The tail as dead blocks: one, or in the short form pieces a 16-bit
// prefix can describe (never a single byte left over).
bool Library::sealtail(LibHeader& hdr, const Seal& s) {
  int32_t at = s.tail;
  const int32_t limit = s.shortform ? kShortMax + s.width : INT32_MAX;
  while (s.size - at >= s.width) {
    int32_t take = std::min<int32_t>(s.size - at, limit);
    if (s.size - at - take > 0 && s.size - at - take < s.width) take -= s.width;
    uint8_t prefix[4];
    putprefix(prefix, take - s.width, s.shortform);
    if (!writeat(dos_, s.fh, at, prefix, static_cast<int16_t>(s.width))) return false;
    adjust(&hdr.datadead, take - s.width);
    at += take;
  }
  return true;
}

// Moves the blocks [first, tail) up by by bytes (onto the bytes behind
// them, which the file holds), from the end down so that nothing is read
// after it was written over, and points every live entry by bytes further.
bool Library::shiftup(int16_t fh, int32_t first, int32_t tail, int32_t by, int32_t start,
                      std::vector<uint8_t>* dir) {
  uint8_t buf[4096];
  for (int32_t end = tail; end > first;) {
    const int16_t n = static_cast<int16_t>(std::min<int32_t>(end - first, sizeof buf));
    if (!readat(dos_, fh, end - n, buf, n) || !writeat(dos_, fh, end - n + by, buf, n)) {
      return false;
    }
    end -= n;
  }
  for (size_t i = 0; i < dir->size();) {
    const auto* lf =
        static_cast<const uint8_t*>(std::memchr(dir->data() + i + 4, '\n', dir->size() - i - 4));
    const int32_t pos = get32(dir->data() + i);
    if (pos != 0) {
      uint8_t moved[4];
      put32(moved, pos + by);
      if (!writeat(dos_, fh, start + static_cast<int32_t>(i), moved, 4)) return false;
    }
    i = static_cast<size_t>(lf - dir->data()) + 1;
  }
  return true;
}

}  // namespace library
