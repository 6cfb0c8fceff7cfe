#include "platform/media/write_behind.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

WriteBehind::~WriteBehind() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const Fd> WriteBehind::share(int fd) {
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.ok()) return nullptr;
  return std::make_shared<const Fd>(std::move(copy));
}

void WriteBehind::kick(const std::shared_ptr<const Fd>& fd, int64_t from, int64_t to) {
  if (fd == nullptr || to <= from) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty() && queue_.back().fd == fd && queue_.back().from <= from &&
        queue_.back().to >= from) {
      queue_.back().to = std::max(queue_.back().to, to);  // joins it, or lies within it
      return;
    }
    queue_.push_back(Kick{fd, from, to});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  work_.notify_one();
}

void WriteBehind::drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
}

void WriteBehind::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void WriteBehind::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Kick k = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    const int64_t n = k.to == kToEnd ? 0 : k.to - k.from;  // 0: to the end
    (void)::sync_file_range(k.fd->get(), k.from, n, SYNC_FILE_RANGE_WRITE);
    k.fd.reset();  // the last holder closes the duplicate, outside the lock
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace platform
