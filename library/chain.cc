#include "library/chain.h"

#include <algorithm>
#include <new>

namespace library::detail {

bool BlockChain::reach(int64_t pos) {
  if (bufat_ >= 0 && pos >= bufat_ && pos < bufat_ + buflen_) return true;
  if (buf_ == nullptr) {
    buf_.reset(new (std::nothrow) uint8_t[kPiece]);
    if (buf_ == nullptr) return false;
  }
  bufat_ = -1;
  buflen_ = 0;
  const auto want = static_cast<int16_t>(std::min<int64_t>(kPiece, size_ - pos));
  if (want <= 0 || dos_.sysseek(fh_, static_cast<int32_t>(pos), 0) != pos) return false;
  const int16_t n = dos_.sysread(fh_, buf_.get(), want);
  if (n <= 0) return false;
  bufat_ = pos;
  buflen_ = n;
  return true;
}

BlockChain::Step BlockChain::next(int32_t* at, int32_t* len, StreamDigest* digest) {
  *at = static_cast<int32_t>(next_);
  *len = 0;
  if (next_ >= size_) return Step::kEnd;
  if (next_ > size_ - width_) return Step::kCutPrefix;
  uint8_t prefix[4] = {};
  for (int32_t i = 0; i < width_; ++i) {
    if (!reach(next_ + i)) return Step::kCutPrefix;
    prefix[i] = buf_[static_cast<size_t>(next_ + i - bufat_)];
  }
  *len = width_ == 2 ? static_cast<int16_t>(get16(prefix)) : get32(prefix);
  if (*len < 0 || *len > size_ - next_ - width_) return Step::kCutBlock;
  const int64_t body = next_ + width_;
  next_ = body + *len;
  if (digest == nullptr) return Step::kBlock;
  digest->add(prefix, static_cast<size_t>(width_));
  for (int64_t pos = body; pos < next_;) {
    if (!reach(pos)) return Step::kReadError;
    const int64_t k = std::min<int64_t>(next_ - pos, bufat_ + buflen_ - pos);
    digest->add(buf_.get() + (pos - bufat_), static_cast<size_t>(k));
    pos += k;
  }
  return Step::kBlock;
}

}  // namespace library::detail
