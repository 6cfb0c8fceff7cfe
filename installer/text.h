// Bounded string building for the installer's fixed name buffers.
#pragma once

#include <cstddef>
#include <cstring>

namespace installer {

// Appends s to the string in buf (size bytes) as far as it fits; false when
// it had to be cut.
inline bool append(char* buf, size_t size, const char* s) {
  size_t used = std::strlen(buf);
  size_t n = std::strlen(s);
  bool fits = used + n < size;
  if (!fits) n = size - 1 - used;
  std::memcpy(buf + used, s, n);
  buf[used + n] = '\0';
  return fits;
}

}  // namespace installer
