#include "dosio/dos.h"

#include <cstdint>

#include "platform/dos/dos_error.h"

namespace dosio {

namespace {

// The machine answers with minus the DOS error code; this is the one place
// that turns that into -1 and the error cell.
int16_t failed(int16_t* cell, int32_t result) {
  *cell = static_cast<int16_t>(-result);
  return -1;
}

}  // namespace

int16_t Dos::sysread(int16_t handle, void* buf, int16_t count) {
  // A negative count would read up to 64K into a buffer sized for less;
  // it is no valid request and reaches no DOS call.
  if (count < 0) return -1;
  int32_t r = machine_.read(handle, buf, static_cast<uint16_t>(count));
  if (r < 0) return failed(&error, r);
  return static_cast<int16_t>(r);
}

int16_t Dos::syswrite(int16_t handle, const void* buf, int16_t count) {
  if (count < 0) return -1;
  int32_t r = machine_.write(handle, buf, static_cast<uint16_t>(count));
  if (r < 0) return failed(&error, r);
  return static_cast<int16_t>(r);
}

int16_t Dos::syscreate(const char* name) {
  if (name == nullptr) return failed(&error, -platform::kErrPathNotFound);
  int32_t r = machine_.create(name);
  if (r < 0) return failed(&error, r);
  return static_cast<int16_t>(r);
}

int16_t Dos::sysopen(const char* name, uint16_t mode) {
  if (name == nullptr) return failed(&error, -platform::kErrPathNotFound);
  int32_t r = machine_.open(name, static_cast<uint8_t>(mode & 0xFF));
  if (r < 0) return failed(&error, r);
  return static_cast<int16_t>(r);
}

int16_t Dos::sysclose(int16_t handle) {
  int32_t r = machine_.close(handle);
  if (r < 0) return failed(&error, r);
  return 0;
}

int16_t Dos::sysunlink(const char* name) {
  if (name == nullptr) return failed(&error, -platform::kErrPathNotFound);
  int32_t r = machine_.unlink(name);
  if (r < 0) return failed(&error, r);
  return 0;
}

int16_t Dos::sysrename(const char* oldname, const char* newname) {
  if (oldname == nullptr || newname == nullptr) {
    return failed(&error, -platform::kErrPathNotFound);
  }
  int32_t r = machine_.rename(oldname, newname);
  if (r < 0) return failed(&error, r);
  return 0;
}

int32_t Dos::sysseek(int16_t handle, int32_t offset, int16_t whence) {
  int64_t r = machine_.seek(handle, offset, whence);
  // A position that does not fit the 32-bit result is no position either.
  if (r < 0 || r > INT32_MAX) return -1;
  return static_cast<int32_t>(r);
}

std::string Dos::filestamp(const char* name) {
  std::string stamp;
  if (name == nullptr || machine_.file_stamp(name, &stamp) < 0) return "";
  return stamp;
}

void Dos::diskreset() {
  machine_.disk_reset();
}

int16_t Dos::makedir(const char* path) {
  if (path == nullptr) return -1;
  int32_t attr = machine_.get_attributes(path);
  if (attr >= 0) return (attr & platform::kAttrDirectory) ? 0 : -1;
  if (attr != -platform::kErrFileNotFound && attr != -platform::kErrPathNotFound) return -1;
  return machine_.mkdir(path) < 0 ? -1 : 0;
}

}  // namespace dosio
