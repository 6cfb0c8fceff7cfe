// DOS error codes and attribute bits, as INT 21h reports and stores them.
#pragma once

#include <cstdint>

namespace platform {

enum DosError : int32_t {
  kErrNone = 0,
  kErrInvalidFunction = 1,
  kErrFileNotFound = 2,
  kErrPathNotFound = 3,
  kErrTooManyOpen = 4,
  kErrAccessDenied = 5,
  kErrInvalidHandle = 6,
  kErrInvalidAccess = 12,
  kErrNotSameDevice = 17,
  kErrNoMoreFiles = 18,
  kErrWriteProtect = 19,
  kErrWriteFault = 29,
  kErrReadFault = 30,
  // A damaged structure on an image (a broken FAT chain, a cross-link).
  kErrGeneralFailure = 31,
};

// Minus the DOS code that DOS gives where the host failed with errno e: the
// one place where host failures are translated (host media).
int32_t dos_error_from_errno(int e);

enum : uint8_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrLabel = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};

}  // namespace platform
