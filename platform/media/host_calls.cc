#include "platform/media/host_calls.h"

#include <unistd.h>

namespace platform {

namespace {

HostCalls& current() {
  static HostCalls calls{::pwrite, ::fsync, ::fdatasync, ::ftruncate};
  return calls;
}

}  // namespace

const HostCalls& host_calls() {
  return current();
}

HostCallsOverride::HostCallsOverride(HostCalls calls) : before_(current()) {
  HostCalls& now = current();
  if (calls.pwrite) now.pwrite = std::move(calls.pwrite);
  if (calls.fsync) now.fsync = std::move(calls.fsync);
  if (calls.fdatasync) now.fdatasync = std::move(calls.fdatasync);
  if (calls.ftruncate) now.ftruncate = std::move(calls.ftruncate);
}

HostCallsOverride::~HostCallsOverride() {
  current() = std::move(before_);
}

}  // namespace platform
