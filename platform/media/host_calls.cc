#include "platform/media/host_calls.h"

#include <unistd.h>

#include <vector>

namespace platform {

namespace {

HostCalls& current() {
  static HostCalls calls{::pwrite, ::fsync, ::fdatasync, ::ftruncate};
  return calls;
}

// How many living overrides put a pwrite of their own in place.
int pwrite_overrides = 0;

}  // namespace

const HostCalls& host_calls() {
  return current();
}

HostCallsOverride::HostCallsOverride(HostCalls calls) : before_(current()) {
  HostCalls& now = current();
  if (calls.pwrite) {
    now.pwrite = std::move(calls.pwrite);
    pwrite_replaced_ = true;
    ++pwrite_overrides;
  }
  if (calls.fsync) now.fsync = std::move(calls.fsync);
  if (calls.fdatasync) now.fdatasync = std::move(calls.fdatasync);
  if (calls.ftruncate) now.ftruncate = std::move(calls.ftruncate);
}

HostCallsOverride::~HostCallsOverride() {
  current() = std::move(before_);
  if (pwrite_replaced_) --pwrite_overrides;
}

ssize_t host_pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
  if (pwrite_overrides == 0) return ::pwritev(fd, pieces, count, offset);
  std::vector<char> joined;
  for (int i = 0; i < count; ++i) {
    const char* from = static_cast<const char*>(pieces[i].iov_base);
    joined.insert(joined.end(), from, from + pieces[i].iov_len);
  }
  return current().pwrite(fd, joined.data(), joined.size(), offset);
}

}  // namespace platform
