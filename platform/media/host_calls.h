// The host calls by which what a medium writes reaches the host's disk and
// becomes durable there: pwrite for the gathered runs and the disk image's
// host file, fsync for host folders (files and directories) and fdatasync
// for an image, ftruncate for an image that grows. Every medium makes them through host_calls(), so
// that a test can put others in their place for as long as a HostCallsOverride lives: a power cut
// at any write, a record of what was synced and when, or a sync left out on purpose to see that a
// test notices.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <functional>

namespace platform {

struct HostCalls {
  std::function<ssize_t(int fd, const void* buf, size_t n, off_t offset)> pwrite;
  std::function<int(int fd)> fsync;
  std::function<int(int fd)> fdatasync;
  // An image's host file grows by it (a dynamic VHD's new block).
  std::function<int(int fd, off_t length)> ftruncate = {};
};

// The calls in use: the host's own unless an override lives.
const HostCalls& host_calls();

// Writes the pieces one after the other from offset, as one pwrite of them
// joined would: the host's pwritev, or, while an override puts another
// pwrite in place, that pwrite of them joined.
ssize_t host_pwritev(int fd, const struct iovec* pieces, int count, off_t offset);

// Puts calls in place while it lives; the ones before come back when it
// goes. A call left empty stays as it was. Overrides nest; they are the
// tests' alone, and one thread's at a time.
class HostCallsOverride {
 public:
  explicit HostCallsOverride(HostCalls calls);
  ~HostCallsOverride();
  HostCallsOverride(const HostCallsOverride&) = delete;
  HostCallsOverride& operator=(const HostCallsOverride&) = delete;

 private:
  HostCalls before_;
  bool pwrite_replaced_ = false;
};

}  // namespace platform
