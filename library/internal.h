// Helpers shared by the library's source files: little-endian packing of the
// header and a running digest for read-back checks (the layout numbers are
// in format.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dosio/channels.h"
#include "library/format.h"
#include "library/library.h"
#include "platform/dos/dos_name.h"

namespace library::detail {

using namespace library::format;

constexpr int32_t kShortMax = 32767;  // longest member a 16-bit prefix describes
constexpr uint16_t kCountMask = 0x7FFF;

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
inline uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline int32_t get32(const uint8_t* p) {
  uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | p[i];
  return static_cast<int32_t>(u);
}

// The header as the file holds it: 22 bytes, of which the short form stores 14.
inline void packhead(const dosio::LibHeader& h, uint8_t out[kLongHeader]) {
  put16(out, h.entries);
  put32(out + 2, h.dircap);
  put32(out + 6, h.dirused);
  put32(out + 10, h.dirdead);
  put32(out + 14, h.datadead);
  put32(out + 18, h.fileend);
}
inline void unpackhead(const uint8_t in[kLongHeader], bool shortform, dosio::LibHeader* h) {
  h->entries = get16(in);
  h->dircap = get32(in + 2);
  h->dirused = get32(in + 6);
  h->dirdead = get32(in + 10);
  h->datadead = shortform ? 0 : get32(in + 14);
  h->fileend = shortform ? 0 : get32(in + 18);
}

// Sizes no library can have, which would put new entries outside the
// directory area: negative ones, or a used directory larger than its area.
// The deleted-entry count is not among them: no lookup or write places
// anything by it.
inline bool headsane(const dosio::LibHeader& h) {
  return h.dircap >= 0 && h.dirused >= 0 && h.dirused <= h.dircap;
}

// datadead comes from the file unchecked (it may lawfully fall below zero),
// so changes to it saturate instead of overflowing.
inline void adjust(int32_t* v, int64_t by) {
  int64_t r = int64_t{*v} + by;
  *v = static_cast<int32_t>(r > INT32_MAX ? INT32_MAX : (r < INT32_MIN ? INT32_MIN : r));
}

inline uint16_t livecount(const dosio::LibHeader& h) {
  return h.entries & kCountMask;
}

// A name as DOS upper-cases it: the key under which two entries clash.
inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(platform::dos_upper(static_cast<uint8_t>(c)));
  return s;
}

// The file name of a path: what follows its last backslash or colon.
inline const char* lastpart(const char* path) {
  const char* part = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == ':') part = p + 1;
  }
  return part;
}

// The temporary name of channel ch beside the library libname: its
// directory, 'A' + ch and "$$$$$$$$.$$$". buf: libname's length plus 14.
char* tempbeside(const char* libname, int16_t ch, char* buf);

// FNV-1a, 64 bits, byte by byte (the undo file stores it).
struct Digest {
  uint64_t v = 1469598103934665603ull;
  void add(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
      v ^= b[i];
      v *= 1099511628211ull;
    }
  }
  void add32(int32_t x) {
    uint8_t b[4];
    put32(b, x);
    add(b, 4);
  }
};

// What a compaction expects to find in its new file: a digest of a stream
// of bytes 32 at a time, whatever pieces they come in (a copy and its
// read-back cut the stream differently), so that tens of megabytes cost
// little beside reading them. Four lanes take eight bytes each, so that
// their multiplications do not wait for one another.
class StreamDigest {
 public:
  void add(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    if (held_ > 0) {
      const size_t k = std::min(n, kBlock - held_);
      std::memcpy(pending_ + held_, b, k);
      held_ += k;
      b += k;
      n -= k;
      if (held_ < kBlock) return;
      mixblock(pending_);
      held_ = 0;
    }
    // The lanes in locals: stores into v_ could alias the bytes read, and
    // would put a store and a load into every lane's chain.
    uint64_t v0 = v_[0], v1 = v_[1], v2 = v_[2], v3 = v_[3];
    for (; n >= kBlock; n -= kBlock, b += kBlock) {
      v0 = mix(v0, load(b));
      v1 = mix(v1, load(b + 8));
      v2 = mix(v2, load(b + 16));
      v3 = mix(v3, load(b + 24));
    }
    v_[0] = v0;
    v_[1] = v1;
    v_[2] = v2;
    v_[3] = v3;
    std::memcpy(pending_, b, n);
    held_ = n;
  }
  void add32(int32_t x) {
    uint8_t b[4];
    put32(b, x);
    add(b, 4);
  }
  // The digest of everything added, the bytes still held and their number
  // included.
  [[nodiscard]] uint64_t value() const {
    uint8_t last[kBlock] = {};
    std::memcpy(last, pending_, held_);
    uint64_t v = v_[0];
    for (size_t i = 1; i < kLanes; ++i) v = mix(v, v_[i]);
    for (size_t i = 0; i < kLanes; ++i) v = mix(v, load(last + 8 * i));
    return mix(v, uint64_t{held_});
  }

 private:
  static constexpr size_t kLanes = 4;  // as mixblock takes them
  static constexpr size_t kBlock = 8 * kLanes;
  // Both ends of a comparison run in one process: the host's byte order
  // serves.
  static uint64_t load(const uint8_t* b) {
    uint64_t w;
    std::memcpy(&w, b, sizeof w);
    return w;
  }
  static uint64_t mix(uint64_t v, uint64_t w) {
    v = (v ^ w) * 0x9E3779B97F4A7C15ull;
    return v ^ (v >> 29);
  }
  void mixblock(const uint8_t* b) {
    v_[0] = mix(v_[0], load(b));
    v_[1] = mix(v_[1], load(b + 8));
    v_[2] = mix(v_[2], load(b + 16));
    v_[3] = mix(v_[3], load(b + 24));
  }
  uint64_t v_[kLanes] = {1469598103934665603ull, 0x243F6A8885A308D3ull, 0x13198A2E03707344ull,
                         0xA4093822299F31D0ull};
  uint8_t pending_[kBlock] = {};
  size_t held_ = 0;
};

// Numbers 0, 1, 2, ... looked up by a hash and an equality the caller
// gives: open addressing over at least twice as many slots as numbers, so
// that a directory of thousands of entries costs no allocation for each.
class NumberTable {
 public:
  // The number held that same() takes for n (both with hash h); or -1,
  // and n is held from now on.
  template <class Same>
  int32_t findadd(uint64_t h, int32_t n, Same same) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.n < 0) {
        s = Slot{h, n};
        ++used_;
        return -1;
      }
      if (s.h == h && same(s.n)) return s.n;
    }
  }
  // Room for n numbers without growing on the way.
  void reserve(size_t n) {
    size_t want = 64;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) {
      std::vector<Slot> was(want);
      was.swap(slots_);
      rehash(was);
    }
  }
  static uint64_t hash(uint64_t x) {
    x = (x ^ (x >> 31)) * 0x9E3779B97F4A7C15ull;
    return x ^ (x >> 29);
  }

 private:
  struct Slot {
    uint64_t h = 0;
    int32_t n = -1;
  };
  void grow() {
    std::vector<Slot> was(std::max<size_t>(64, 2 * slots_.size()));
    was.swap(slots_);
    rehash(was);
  }
  void rehash(const std::vector<Slot>& was) {
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : was) {
      if (s.n < 0) continue;
      size_t i = s.h & mask;
      while (slots_[i].n >= 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace library::detail

namespace library {

// What a new file that a compaction (or a merge written with it) builds
// must hold: its header, a digest of its entries (position and name, in
// order) and one of its blocks (length and bytes).
struct Library::Expect {
  dosio::LibHeader hdr;
  uint64_t entries = 0;
  detail::StreamDigest data;
};

}  // namespace library
