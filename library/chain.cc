#include "library/chain.h"

#include <algorithm>
#include <new>

namespace library::detail {

bool PieceReader::reach(int64_t pos) {
  if (bufat_ >= 0 && pos >= bufat_ && pos < bufat_ + buflen_) return true;
  if (buf_ == nullptr) {
    buf_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(piece_)]);
    if (buf_ == nullptr) return false;
  }
  bufat_ = -1;
  buflen_ = 0;
  const int32_t back = putback_ ? dos_.sysseek(fh_, 0, 1) : 0;
  const bool ok = back >= 0 && fill(pos);
  return (!putback_ || dos_.sysseek(fh_, back, 0) == back) && ok;
}

bool PieceReader::fill(int64_t pos) {
  const auto want = static_cast<int16_t>(std::min<int64_t>(piece_, size_ - pos));
  if (want <= 0 || dos_.sysseek(fh_, static_cast<int32_t>(pos), 0) != pos) return false;
  const int16_t n = dos_.sysread(fh_, buf_.get(), want);
  if (n <= 0) return false;
  bufat_ = pos;
  buflen_ = n;
  return true;
}

bool PieceReader::prefix(int64_t pos, int32_t width, int32_t* len) {
  uint8_t b[4] = {};
  for (int32_t i = 0; i < width; ++i) {
    if (!reach(pos + i)) return false;
    b[i] = *at(pos + i);
  }
  *len = width == 2 ? static_cast<int16_t>(get16(b)) : get32(b);
  return true;
}

BlockChain::Step BlockChain::next(int32_t* at, int32_t* len, StreamDigest* digest) {
  *at = static_cast<int32_t>(next_);
  *len = 0;
  if (next_ >= size_) return Step::kEnd;
  if (next_ > size_ - width_) return Step::kCutPrefix;
  if (!in_.prefix(next_, width_, len)) return Step::kCutPrefix;
  if (*len < 0 || *len > size_ - next_ - width_) return Step::kCutBlock;
  const int64_t body = next_ + width_;
  next_ = body + *len;
  if (digest == nullptr) return Step::kBlock;
  uint8_t prefix[4];
  put32(prefix, *len);  // the bytes read: a short prefix is its first two
  digest->add(prefix, static_cast<size_t>(width_));
  for (int64_t pos = body; pos < next_;) {
    if (!in_.reach(pos)) return Step::kReadError;
    const int64_t k = std::min<int64_t>(next_ - pos, in_.held(pos));
    digest->add(in_.at(pos), static_cast<size_t>(k));
    pos += k;
  }
  return Step::kBlock;
}

}  // namespace library::detail
