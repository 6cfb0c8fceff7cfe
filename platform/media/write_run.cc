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
  const char* p = static_cast<const char*>(data);
  const int64_t to = pos + static_cast<int64_t>(n);
  if (!empty() && pos >= 0 && to <= std::min(begin_, host_size)) {
    return keep_overwrite(pos, p, n) ? static_cast<int64_t>(n) : 0;
  }
  if (!empty() && (pos < begin_ || pos > end() || (passes_limit(to) && pos != end()))) return 0;
  const int64_t held = std::max(host_size, empty() ? host_size : end());
  if (to > std::max(held, reserved_) && !reserve(fd, held, to)) return give_up(fd, held);
  if (empty() || !passes_limit(to)) {
    keep(pos, p, n);
    return static_cast<int64_t>(n);
  }
  // Full: the run is filled up to its limit and goes out, and the rest
  // starts the next run there, so that runs go on ending on whole pages.
  // (A first write may already have taken the run past its last page.)
  const size_t head = static_cast<size_t>(std::max<int64_t>(0, limit_end() - pos));
  keep(pos, p, head);
  const int rc = write_out(fd);
  if (rc < 0) return rc;
  keep(pos + static_cast<int64_t>(head), p + head, n - head);
  return static_cast<int64_t>(n);
}

int64_t WriteRun::limit_end() const {
  // The end of the run's last whole page within the limit, when the run
  // reaches one: a host write that ends on a page leaves no page for the
  // next to write again, and the host keeps a file written in whole pages in
  // larger pieces of memory, which it writes to the disk for less.
  const auto limit = static_cast<int64_t>(limit_);
  if (aligned_) return (begin_ / limit + 1) * limit;
  const int64_t end = begin_ + limit;
  const int64_t page = end / kPageBytes * kPageBytes;
  return page > begin_ ? page : end;
}

int64_t WriteRun::give_up(int fd, int64_t held) {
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

void WriteRun::keep(int64_t pos, const char* p, size_t n) {
  if (empty()) {
    begin_ = pos;
    bytes_.assign(p, p + n);
    return;
  }
  const size_t off = static_cast<size_t>(pos - begin_);
  // Over what is kept, then past it: appended, not filled first.
  const size_t over = std::min(n, bytes_.size() - off);
  std::memcpy(bytes_.data() + off, p, over);
  bytes_.insert(bytes_.end(), p + over, p + n);
}

bool WriteRun::reserve(int fd, int64_t host_size, int64_t to) {
  const int64_t from = std::max(host_size, reserved_);
  // A step as long as the file already is, between kReserveStep and
  // kReserveMax: a small file reserves little, a long copy few times.
  const int64_t step = std::clamp(host_size, kReserveStep, kReserveMax);
  const int64_t upto = std::max(to, from + step);
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, upto - from) == 0) break;
    if (errno != EINTR) return false;
  }
  reserved_ = upto;
  return true;
}

bool WriteRun::keep_overwrite(int64_t pos, const char* p, size_t n) {
  int64_t from = pos, to = pos + static_cast<int64_t>(n);
  // The kept overwrites this one touches: they and it become one.
  auto first = overwrites_.upper_bound(pos);
  if (first != overwrites_.begin()) {
    auto before = std::prev(first);
    if (before->first + static_cast<int64_t>(before->second.size()) >= pos) first = before;
  }
  auto last = first;
  size_t merged = 0;
  while (last != overwrites_.end() && last->first <= to) {
    from = std::min(from, last->first);
    to = std::max(to, last->first + static_cast<int64_t>(last->second.size()));
    merged += last->second.size();
    ++last;
  }
  const size_t total = overwritten_ - merged + static_cast<size_t>(to - from);
  if (total > limit_) return false;
  std::vector<char> bytes(static_cast<size_t>(to - from));
  for (auto it = first; it != last; ++it)
    std::memcpy(bytes.data() + (it->first - from), it->second.data(), it->second.size());
  std::memcpy(bytes.data() + (pos - from), p, n);
  overwrites_.erase(first, last);
  overwrites_.emplace(from, std::move(bytes));
  overwritten_ = total;
  return true;
}

int WriteRun::put(int fd, const char* p, size_t n, int64_t pos) {
  size_t done = 0;
  while (done < n) {
    ssize_t put = host_calls().pwrite(fd, p + done, n - done, pos + static_cast<int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? -errno : -ENOSPC;
    done += static_cast<size_t>(put);
  }
  return 0;
}

int WriteRun::write_out(int fd) {
  // The run first: it lies past what the host held, so until the overwrites
  // follow, the host's file is what it was with bytes beyond its old end.
  int rc = put(fd, bytes_.data(), bytes_.size(), begin_);
  for (const auto& [pos, bytes] : overwrites_) {
    if (rc < 0) break;
    rc = put(fd, bytes.data(), bytes.size(), pos);
  }
  bytes_.clear();
  overwrites_.clear();
  overwritten_ = 0;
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
  // The overwrites lie within what the host holds: only over bytes read.
  for (auto it = overwrites_.lower_bound(pos - static_cast<int64_t>(limit_));
       it != overwrites_.end() && it->first < pos + valid; ++it) {
    const int64_t from = std::max(pos, it->first);
    const int64_t to = std::min(pos + valid, it->first + static_cast<int64_t>(it->second.size()));
    if (from < to)
      std::memcpy(buf + (from - pos), it->second.data() + (from - it->first),
                  static_cast<size_t>(to - from));
  }
  const int64_t from = std::max(pos, begin_), to = std::min(pos + n, end());
  if (from >= to) return valid;
  std::memcpy(buf + (from - pos), bytes_.data() + (from - begin_), static_cast<size_t>(to - from));
  // The run continues what was read only when nothing lies between them.
  if (begin_ <= pos + valid) return std::max(valid, to - pos);
  return valid;
}

}  // namespace platform
