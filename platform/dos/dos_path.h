// DOS path resolution as a pure function: the text a program gives, the
// current drive and which drives exist in, a drive and a canonical path out,
// before any directory is looked at.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// A path as DOS has canonicalised it.
struct DosPath {
  int drive = 0;                    // 0 for A:
  std::vector<std::string> parts;   // canonical 8.3 names from the root
  bool trailing_separator = false;  // a '\' after the last name
  bool wild = false;                // the last name holds '?'
  int device = -1;                  // a character device (device_of)
};

// The character devices, found by name in every directory and with any
// extension: CON is the keyboard and the screen; the others take what is
// written and drop it, and reading them gives the end of the file.
constexpr int kConsoleDevice = 0;
// The device a canonical name opens (only the name counts, not the
// extension), or -1.
int device_of(const std::string& name);

// As DOS canonicalises a path: separators ('\' or '/') collapsed, '.' and
// '..' taken out ('..' above the root is an error), every part parsed
// (dos_name.h), a wildcard allowed in the last part only. A bad part gives
// -3 when a separator follows it, else -2; a path that is only a drive gives
// -2; an unknown drive -3. A device name alone, or under \DEV\, needs no
// drive and no directory. 0 on success.
int32_t resolve_dos_path(const std::string& text, int current_drive,
                         const std::function<bool(int)>& drive_exists, DosPath* out);

}  // namespace platform
