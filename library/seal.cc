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

}  // namespace

void Library::sealbroken(int16_t ch, Channel& rec) {
  LibHeader* hdr = rec.libhdr.get();
  if (hdr == nullptr || keepbroken_[ch]) return;
  const bool shortform = (rec.flags & dosio::kShortForm) != 0;
  const int32_t width = prefixwidth(shortform);
  const int32_t h = headersize(shortform);
  const int16_t fh = rec.handle;
  const int32_t size = dos_.sysseek(fh, 0, 2);
  const int32_t start = dirstart(h);
  // A directory area that ends past the file is an extension of it (made
  // only while the data area is empty) that the disk cut short: the area
  // is what reached the file.
  if (size < format::datastart(h, hdr->dircap)) {
    if (size - start < hdr->dirused) return;
    hdr->dircap = size - start;
  }
  const int32_t first = format::datastart(h, hdr->dircap);

  // The end of the blocks the file holds whole. The member being written
  // counts only once the file shows the length endmember wrote for it.
  uint8_t raw[kLongHeader];
  int32_t tail = first;
  int32_t prev = -1;  // the last whole block, and its length
  int32_t prevlen = 0;
  while (tail < size && size - tail >= width) {
    if (!readat(dos_, fh, tail, raw, static_cast<int16_t>(width))) return;
    const int32_t len = getprefix(raw, shortform);
    if (!blockinside(tail, len, width, first, size)) break;
    if (tail == pendpos_[ch] && len != pendlen_[ch]) break;
    prev = tail;
    prevlen = len;
    tail += width + len;
  }

  // The directory as the file holds it; entries that point at the tail or
  // beyond go (their bytes are not whole).
  std::vector<uint8_t> dir(static_cast<size_t>(hdr->dirused));
  for (int32_t done = 0; done < hdr->dirused;) {
    const int16_t n = static_cast<int16_t>(std::min<int32_t>(hdr->dirused - done, 4096));
    if (!readat(dos_, fh, start + done, dir.data() + done, n)) return;
    done += n;
  }
  uint16_t live = 0;
  int32_t deadbytes = 0;
  bool prevlive = false;
  for (size_t i = 0; i < dir.size();) {
    const auto* lf = static_cast<const uint8_t*>(
        dir.size() - i > 4 ? std::memchr(dir.data() + i + 4, '\n', dir.size() - i - 4) : nullptr);
    if (lf == nullptr) return;  // no whole directory to count from
    const size_t next = static_cast<size_t>(lf - dir.data()) + 1;
    int32_t pos = get32(dir.data() + i);
    if (pos >= tail) {
      static const uint8_t kZero[4] = {};
      if (!writeat(dos_, fh, start + static_cast<int32_t>(i), kZero, 4)) return;
      pos = 0;
      put32(dir.data() + i, 0);
    }
    if (pos == 0) {
      deadbytes += static_cast<int32_t>(next - i);
    } else {
      ++live;
      prevlive = prevlive || pos == prev;
    }
    i = next;
  }

  // The tail as dead blocks: one, or in the short form pieces a 16-bit
  // prefix can describe (never a single byte left over). Fewer bytes than a
  // prefix go to the dead block in front of them, or to the directory area
  // when there is no block at all; behind a live member the whole data area
  // moves up by them in place (the file cannot be shortened) and the
  // directory area takes them.
  const int32_t rest = size - tail;
  if (rest > 0 && rest < width) {
    if (prev < 0) {
      hdr->dircap += rest;
      if (shortform) hdr->entries |= kCompactWanted;
    } else if (prevlive || (shortform && prevlen + rest > kShortMax)) {
      if (!shiftup(fh, first, tail, rest, start, &dir)) return;
      hdr->dircap += rest;
      if (shortform) hdr->entries |= kCompactWanted;
    } else {
      uint8_t prefix[4];
      if (shortform) {
        put16(prefix, static_cast<uint16_t>(prevlen + rest));
      } else {
        put32(prefix, prevlen + rest);
      }
      if (!writeat(dos_, fh, prev, prefix, static_cast<int16_t>(width))) return;
      adjust(&hdr->datadead, rest);
    }
  }
  int32_t at = tail;
  const int32_t limit = shortform ? kShortMax + width : INT32_MAX;
  while (size - at >= width) {
    int32_t take = std::min<int32_t>(size - at, limit);
    if (size - at - take > 0 && size - at - take < width) take -= width;
    uint8_t prefix[4];
    if (shortform) {
      put16(prefix, static_cast<uint16_t>(take - width));
    } else {
      put32(prefix, take - width);
    }
    if (!writeat(dos_, fh, at, prefix, static_cast<int16_t>(width))) return;
    adjust(&hdr->datadead, take - width);
    at += take;
  }

  hdr->entries = static_cast<uint16_t>((hdr->entries & kCompactWanted) | live);
  hdr->dirdead = deadbytes;
  if (shortform && tail < size) hdr->entries |= kCompactWanted;
  hdr->fileend = size;
  packhead(*hdr, raw);
  (void)writeat(dos_, fh, kFormBytes, raw, static_cast<int16_t>(h));  // the close reports -1 anyway
  pendpos_[ch] = 0;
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
