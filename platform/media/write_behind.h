// Starts what a medium wrote to a host file on its way to the disk from a
// thread of its own, so that the disk writes while the program goes on:
// starting write-back allocates the file's blocks and queues their writes,
// work that would otherwise stop the very copy it is meant to overlap. It
// only starts write-back (sync_file_range without waiting) and looks at no
// answer: what must be durable is made so by the medium's flush, whose fsync
// waits for all of it and reports what failed. Nothing here changes what a
// write does: the write itself stays in the caller's thread, so a full disk
// still cuts the write that meets it.
//
// Each file is kicked through a duplicate of its descriptor, shared with the
// queue, so that a file closed (or synced early and closed) meanwhile never
// leaves the thread a number the host may have given to another file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/media/fd.h"

namespace platform {

class WriteBehind {
 public:
  WriteBehind() = default;
  // Stops the thread; kicks not yet started are dropped (they promise
  // nothing).
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // A descriptor of the file open as fd for kick(), or null when the host
  // gives none (the caller then does without).
  static std::shared_ptr<const Fd> share(int fd);

  // Starts [from, to) of the file on its way to the disk, soon, in the
  // thread (started at the first kick); kToEnd: all from from on. A kick
  // that continues or lies within the last one queued for the same file
  // joins it.
  static constexpr int64_t kToEnd = INT64_MAX;
  void kick(const std::shared_ptr<const Fd>& fd, int64_t from, int64_t to);

  // Drops the kicks not yet started: a flush is about to write everything.
  void drop();

  // Waits until every kick queued so far has been started.
  void wait();

 private:
  struct Kick {
    std::shared_ptr<const Fd> fd;
    int64_t from = 0, to = 0;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable work_, idle_;
  std::deque<Kick> queue_;
  bool busy_ = false;  // the thread is starting a kick it took
  bool stop_ = false;
  std::thread thread_;  // last: started after, and joined before, the rest goes
};

}  // namespace platform
