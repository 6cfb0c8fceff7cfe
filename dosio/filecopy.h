// The loop under every whole-file copy: read a buffer's worth, write what
// was read, until the end of the input. The installer and the printer-add
// utility differ only in the buffer they pass and in how they report.
#pragma once

#include <cstdint>

#include "dosio/dos.h"

namespace dosio {

enum class CopyFault { kNone, kRead, kWrite };

// kRead when a read fails, kWrite when a write fails or takes fewer bytes
// than were read (a full disk); kNone at the end of the input.
[[nodiscard]] CopyFault copyhandles(Dos& dos, int16_t in, int16_t out, void* buf, int16_t bufsize);

}  // namespace dosio
