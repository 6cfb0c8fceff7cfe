// The numbers of the library file layout, in one place:
//
//   0            form word (8000h long form, 0 short form)
//   2            header, 22 bytes (long) or 14 (short)
//   2 + H        directory area, dircap bytes; entries packed from its start
//   2 + H + cap  data area: blocks (length prefix, data) up to the end
//
// An entry is a 32-bit position, the name and a line feed.
#pragma once

#include <cstdint>

namespace library::format {

constexpr int32_t kFormBytes = 2;
constexpr int32_t kLongHeader = 22;
constexpr int32_t kShortHeader = 14;
constexpr int32_t kEntryOverhead = 5;  // position (4) and line feed (1)
constexpr int32_t kLongPrefix = 4;
constexpr int32_t kShortPrefix = 2;
// A new (long-form) library with an empty directory area.
constexpr int32_t kNewLibrary = kFormBytes + kLongHeader;
// The largest directory a new library may have: its file end must fit 32 bits.
constexpr int32_t kMaxDirSize = INT32_MAX - kNewLibrary;

constexpr int32_t headersize(bool shortform) {
  return shortform ? kShortHeader : kLongHeader;
}
constexpr int32_t prefixwidth(bool shortform) {
  return shortform ? kShortPrefix : kLongPrefix;
}
// The size of a directory entry whose name has namelen characters.
constexpr int32_t entrysize(int64_t namelen) {
  return static_cast<int32_t>(namelen) + kEntryOverhead;
}
// Where the directory area begins.
constexpr int32_t dirstart(int32_t hdrsize) {
  return kFormBytes + hdrsize;
}
// Where the data area begins: right behind the directory area. In 64 bits:
// a damaged header's dircap may put it past any 32-bit position.
constexpr int64_t datastart(int32_t hdrsize, int32_t dircap) {
  return int64_t{kFormBytes} + hdrsize + dircap;
}
// Whether a block at pos, with a prefix of width bytes, lies in the data
// area [first, size) with at least its prefix; and with len data bytes too.
constexpr bool prefixinside(int64_t pos, int64_t width, int64_t first, int64_t size) {
  return pos >= first && pos <= size - width;
}
constexpr bool blockinside(int64_t pos, int64_t len, int64_t width, int64_t first, int64_t size) {
  return prefixinside(pos, width, first, size) && len >= 0 && len <= size - pos - width;
}

}  // namespace library::format
