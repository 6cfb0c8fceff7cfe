// Wiring a machine from the host environment: DOS_DRIVE_A .. DOS_DRIVE_Z,
// DOS_CURRENT_DRIVE, DOS_BREAK (see the README), and the environment that the
// program itself sees (WORDLOOM and the rest).
#pragma once

#include <string>

#include "platform/machine.h"

namespace platform {

// Mounts the drives, sets the current drive and the break state, and copies
// the host environment into the machine. With no DOS_DRIVE_* variable at all,
// drive A is the host's current folder. False, with a one-line message naming
// the variable, when a setting is malformed, a medium folder does not exist or
// a label is longer than 11 characters.
bool configure_from_environment(Machine& machine, char** envp, std::string* error);

// Parses a size as DOS_DRIVE_* takes it: a byte count, 360K, 720K, 1.2M or
// 1.44M. False when malformed.
bool parse_medium_size(const std::string& text, int64_t* size_bytes);

}  // namespace platform
