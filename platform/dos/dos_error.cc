#include "platform/dos/dos_error.h"

#include <cerrno>

namespace platform {

int32_t dos_error_from_errno(int e) {
  switch (e) {
    case ENOENT:
      return -kErrFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return -kErrPathNotFound;
    case EMFILE:
    case ENFILE:
      return -kErrTooManyOpen;
    case EBADF:
      return -kErrInvalidHandle;
    case EXDEV:
      return -kErrNotSameDevice;
    default:  // EACCES, EPERM, EEXIST, EISDIR, EROFS, ELOOP, EIO and the rest
      return -kErrAccessDenied;
  }
}

}  // namespace platform
