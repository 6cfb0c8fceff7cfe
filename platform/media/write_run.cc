#include "platform/media/write_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/media/host_calls.h"

namespace platform {

int64_t WriteRun::take(int fd, int64_t host_size, int64_t pos, const void* data, size_t n) {
  if (out_of_room_ || n == 0 || n > limit_) return 0;
  const int64_t to = pos + static_cast<int64_t>(n);
  if (!empty()) {
    if (pos < begin_ || pos > end()) return 0;
    if (to - begin_ > static_cast<int64_t>(limit_)) {
      if (pos != end()) return 0;
      // Full: out it goes, and the run goes on from its end.
      host_size = std::max(host_size, end());
      int rc = write_out(fd);
      if (rc < 0) return rc;
    }
  }
  const int64_t held = std::max(host_size, empty() ? host_size : end());
  if (to > std::max(held, reserved_) && !reserve(fd, held, to)) {
    // The host has no room to promise (or cannot promise any): what is kept
    // goes out now, the reservation is given back, and the caller writes
    // directly from here on, so that the host cuts the write short itself.
    out_of_room_ = true;
    int rc = write_out(fd);
    int freed = release(fd, held);
    if (rc < 0) return rc;
    if (freed < 0) return freed;
    return 0;
  }
  const char* p = static_cast<const char*>(data);
  if (empty()) {
    begin_ = pos;
    bytes_.assign(p, p + n);
    return static_cast<int64_t>(n);
  }
  const size_t off = static_cast<size_t>(pos - begin_);
  if (off + n > bytes_.size()) bytes_.resize(off + n);
  std::memcpy(bytes_.data() + off, p, n);
  return static_cast<int64_t>(n);
}

bool WriteRun::reserve(int fd, int64_t host_size, int64_t to) {
  const int64_t from = std::max(host_size, reserved_);
  const int64_t upto = std::max(to, from + kReserveStep);
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, upto - from) == 0) break;
    if (errno != EINTR) return false;
  }
  reserved_ = upto;
  return true;
}

int WriteRun::write_out(int fd) {
  size_t done = 0;
  int rc = 0;
  while (done < bytes_.size()) {
    ssize_t put = host_calls().pwrite(fd, bytes_.data() + done, bytes_.size() - done,
                                      begin_ + static_cast<int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      rc = put < 0 ? -errno : -ENOSPC;
      break;
    }
    done += static_cast<size_t>(put);
  }
  bytes_.clear();
  return rc;
}

int WriteRun::release(int fd, int64_t size) {
  const bool past_end = reserved_ > size;
  reserved_ = 0;
  if (past_end && ::ftruncate(fd, size) != 0) return -errno;
  return 0;
}

int64_t WriteRun::overlay(int64_t pos, char* buf, int64_t n, int64_t valid) const {
  if (empty()) return valid;
  const int64_t from = std::max(pos, begin_), to = std::min(pos + n, end());
  if (from >= to) return valid;
  std::memcpy(buf + (from - pos), bytes_.data() + (from - begin_), static_cast<size_t>(to - from));
  // The run continues what was read only when nothing lies between them.
  if (begin_ <= pos + valid) return std::max(valid, to - pos);
  return valid;
}

}  // namespace platform
