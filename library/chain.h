// The data area of a library read as its chain of blocks (a length prefix,
// then that many bytes), straight through a DOS handle in large pieces:
// one read serves many blocks, and the bytes of a block nobody asks for are
// passed by with a seek.
#pragma once

#include <cstdint>
#include <memory>

#include "dosio/dos.h"
#include "library/internal.h"

namespace library::detail {

class BlockChain {
 public:
  // The chain of [at, size) of the file open as fh; width is the prefix's
  // (2 short form, 4 long).
  BlockChain(dosio::Dos& dos, int16_t fh, int32_t at, int32_t size, int32_t width)
      : dos_(dos), fh_(fh), next_(at), size_(size), width_(width) {}

  enum class Step {
    kBlock,      // *at, *len: the next block
    kEnd,        // the chain ends at the end of the file
    kCutPrefix,  // fewer bytes than a prefix at *at, or they cannot be read
    kCutBlock,   // the block at *at with length *len runs past the end
    kReadError,  // a block's bytes could not be read (digest only)
  };
  // The next block. With digest, its prefix and bytes are added to it (read
  // whole); without, its bytes are passed by unread.
  Step next(int32_t* at, int32_t* len, StreamDigest* digest);

 private:
  static constexpr int16_t kPiece = 16384;
  // Makes the byte at pos the first buffered one, reading from there when
  // it is not buffered; false when nothing could be read.
  bool reach(int64_t pos);

  dosio::Dos& dos_;
  int16_t fh_;
  int64_t next_;  // where the next block begins
  int32_t size_;
  int32_t width_;
  std::unique_ptr<uint8_t[]> buf_;
  int64_t bufat_ = -1;  // the file offset of buf_[0]
  int32_t buflen_ = 0;
};

}  // namespace library::detail
