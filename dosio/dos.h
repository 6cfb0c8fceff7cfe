// The DOS call layer: each operation is one DOS function, with the DOS
// convention (carry set, error code) turned into -1 and the error cell.
// Nothing here buffers, retries or interprets error codes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/machine.h"

namespace dosio {

class Dos {
 public:
  // Keeps a reference to the machine, which must outlive it.
  explicit Dos(platform::Machine& machine) : machine_(machine) {}

  // The DOS error code of the most recent failure of sysread, syswrite,
  // syscreate, sysopen, sysclose, sysunlink or sysrename; 0 until one fails.
  // Never cleared by a success.
  int16_t error = 0;

  // Bytes read (0 at the end of the file), or -1.
  [[nodiscard]] int16_t sysread(int16_t handle, void* buf, int16_t count);
  // Bytes written (fewer than count on a full disk), or -1.
  [[nodiscard]] int16_t syswrite(int16_t handle, const void* buf, int16_t count);
  // A handle open for reading and writing on a new or emptied file, or -1.
  [[nodiscard]] int16_t syscreate(const char* name);
  // A handle, or -1. The low 8 bits of mode are the DOS access code.
  [[nodiscard]] int16_t sysopen(const char* name, uint16_t mode);
  // 0, or -1.
  [[nodiscard]] int16_t sysclose(int16_t handle);
  // 0, or -1.
  [[nodiscard]] int16_t sysunlink(const char* name);
  // 0, or -1.
  [[nodiscard]] int16_t sysrename(const char* oldname, const char* newname);
  // The new position from the start of the file, or -1; never writes the
  // error cell.
  [[nodiscard]] int32_t sysseek(int16_t handle, int32_t offset, int16_t whence);
  // DOS writes all its modified buffers to disk.
  void diskreset();
  // 0 when path names a directory (existing, or made now); -1 when it names
  // a file or cannot be made. Never writes the error cell.
  [[nodiscard]] int16_t makedir(const char* path);

  // What tells this state of a file from a later one: which file, its size
  // and the time of its last change (Machine::file_stamp); "" when the file
  // cannot be examined. Never writes the error cell.
  [[nodiscard]] std::string filestamp(const char* name);

  platform::Machine& machine() { return machine_; }

  // How many calls so far may have changed what handle reads
  // (Machine::changes_for).
  [[nodiscard]] uint64_t changes(int16_t handle) const { return machine_.changes_for(handle); }

 private:
  platform::Machine& machine_;
};

}  // namespace dosio
