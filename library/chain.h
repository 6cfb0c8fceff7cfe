// The data area of a library read straight through a DOS handle in large
// pieces: PieceReader holds one piece of the file, so that one read serves
// many blocks; BlockChain reads the area as its chain of blocks (a length
// prefix, then that many bytes), passing by with a seek the bytes of a
// block nobody asks for.
#pragma once

#include <cstdint>
#include <memory>

#include "dosio/dos.h"
#include "library/internal.h"

namespace library::detail {

class PieceReader {
 public:
  // Pieces that fit one DOS call: small ones for reads that skip much of
  // the file, large ones (whole pages) for reads that take all of it.
  static constexpr int16_t kSmallPiece = 16384;
  static constexpr int16_t kLargePiece = 28672;

  // The first size bytes of the file open as fh, in pieces of piece bytes.
  // With putback, the handle is put back where it stood after every read,
  // for a channel that reads on through it.
  PieceReader(dosio::Dos& dos, int16_t fh, int64_t size, int16_t piece, bool putback)
      : dos_(dos), fh_(fh), size_(size), piece_(piece), putback_(putback) {}

  // Makes the byte at pos buffered, reading from there when it is not;
  // false when nothing could be read.
  bool reach(int64_t pos);
  // The buffered bytes from pos on (pos reached) and their number.
  const uint8_t* at(int64_t pos) const { return buf_.get() + (pos - bufat_); }
  int64_t held(int64_t pos) const { return bufat_ + buflen_ - pos; }
  // The length prefix of width bytes (2 short form, sign-extended, or 4) at
  // pos; false when it cannot be read whole.
  bool prefix(int64_t pos, int32_t width, int32_t* len);

 private:
  bool fill(int64_t pos);

  dosio::Dos& dos_;
  int16_t fh_;
  int64_t size_;
  int16_t piece_;
  bool putback_;
  std::unique_ptr<uint8_t[]> buf_;
  int64_t bufat_ = -1;  // the file offset of buf_[0]
  int32_t buflen_ = 0;
};

class BlockChain {
 public:
  // The chain of [at, size) of the file open as fh; width is the prefix's
  // (2 short form, 4 long), piece the reads' (PieceReader).
  BlockChain(dosio::Dos& dos, int16_t fh, int32_t at, int32_t size, int32_t width,
             int16_t piece = PieceReader::kSmallPiece)
      : in_(dos, fh, size, piece, false), next_(at), size_(size), width_(width) {}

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
  PieceReader in_;
  int64_t next_;  // where the next block begins
  int32_t size_;
  int32_t width_;
};

}  // namespace library::detail
