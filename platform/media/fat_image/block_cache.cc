#include "platform/media/fat_image/block_cache.h"

#include <algorithm>
#include <cstring>

namespace platform::fat {

bool BlockCache::read(ImageFile& file, uint64_t at, uint8_t* out, size_t n, bool keep) {
  if (at > file.size_bytes() || n > file.size_bytes() - at) return false;
  if (!keep && n >= kDirect) return file.read_at(at, out, n);
  while (n > 0) {
    const uint8_t* block = get(file, at / kBlock);
    if (block == nullptr) return false;
    size_t within = static_cast<size_t>(at % kBlock);
    size_t k = std::min<size_t>(n, kBlock - within);
    std::memcpy(out, block + within, k);
    out += k;
    at += k;
    n -= k;
  }
  return true;
}

bool BlockCache::write(ImageFile& file, uint64_t at, const uint8_t* in, size_t n, bool data) {
  bool ok = data ? file.write_data_at(at, in, n) : file.write_at(at, in, n);
  for (Block& b : blocks_) {
    if (b.used == 0) continue;
    uint64_t start = std::max(at, b.index * kBlock), end = std::min(at + n, (b.index + 1) * kBlock);
    if (start >= end) continue;
    if (!ok) {
      b.used = 0;  // given up
      continue;
    }
    std::memcpy(b.bytes.get() + (start - b.index * kBlock), in + (start - at), end - start);
  }
  return ok;
}

const uint8_t* BlockCache::get(ImageFile& file, uint64_t index) {
  ++clock_;
  Block* victim = nullptr;
  for (Block& b : blocks_) {
    if (b.used != 0 && b.index == index) {
      b.used = clock_;
      return b.bytes.get();
    }
    if (victim == nullptr || b.used < victim->used) victim = &b;
  }
  if (blocks_.size() < kMaxBlocks) {
    blocks_.push_back(Block{0, 0, std::unique_ptr<uint8_t[]>(new uint8_t[kBlock])});
    victim = &blocks_.back();
  }
  uint64_t start = index * kBlock;
  size_t len = static_cast<size_t>(std::min(kBlock, file.size_bytes() - start));
  victim->used = 0;
  if (!file.read_at(start, victim->bytes.get(), len)) return nullptr;
  victim->index = index;
  victim->used = clock_;
  return victim->bytes.get();
}

}  // namespace platform::fat
