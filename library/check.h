// Integrity check of a library file, for the library tool and the tests: the
// header against the file, the directory entries against the directory area,
// the data chain against the entries and the counts against what was found.
#pragma once

#include <string>
#include <vector>

#include "dosio/channels.h"

namespace library {

// Reads the library file `name` (a DOS path) through the channels and adds
// one line to problems for each fault found; none when the file is sound.
// False when the file cannot be opened (problems then say why).
[[nodiscard]] bool libcheck(dosio::Channels& channels, const char* name,
                            std::vector<std::string>* problems);

}  // namespace library
