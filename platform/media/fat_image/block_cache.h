// The image's bytes as read, in aligned blocks, the least recently used
// given up first. Written through: a write goes to the file first and then
// into the blocks kept, and a failed one drops them, so a block never differs
// from the file. Long reads of file data go to the file directly, into the
// caller's buffer; directories are always read through the blocks.
// Internal to platform/media/fat_image/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/fat_image/fat_volume.h"

namespace platform::fat {

class BlockCache {
 public:
  static constexpr uint64_t kBlock = 16384;
  static constexpr size_t kMaxBlocks = 16;  // 256 KiB
  static constexpr size_t kDirect = 8192;   // reads this long bypass the blocks

  // keep: through the blocks whatever the length (directories).
  bool read(ImageFile& file, uint64_t at, uint8_t* out, size_t n, bool keep);
  // data: a file's bytes (ImageFile::write_data_at).
  bool write(ImageFile& file, uint64_t at, const uint8_t* in, size_t n, bool data);

 private:
  struct Block {
    uint64_t index = 0;
    uint64_t used = 0;  // when last read; 0: empty
    std::unique_ptr<uint8_t[]> bytes;
  };

  const uint8_t* get(ImageFile& file, uint64_t index);

  std::vector<Block> blocks_;
  uint64_t clock_ = 0;
};

}  // namespace platform::fat
