#include "dosio/filecopy.h"

namespace dosio {

CopyFault copyhandles(Dos& dos, int16_t in, int16_t out, void* buf, int16_t bufsize) {
  for (;;) {
    int16_t n = dos.sysread(in, buf, bufsize);
    if (n < 0) return CopyFault::kRead;
    if (n == 0) return CopyFault::kNone;
    if (dos.syswrite(out, buf, n) != n) return CopyFault::kWrite;
  }
}

}  // namespace dosio
