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
// appendsafe (may be null) tells whether a member may be appended: false
// for a file that is no library, a header whose directory area does not lie
// in the file, a data area that is no chain of whole blocks up to the end
// of the file, or an entry whose position lies at or past that end (an
// appended member would become its block). Counts that are off leave it
// true.
[[nodiscard]] bool libcheck(dosio::Channels& channels, const char* name,
                            std::vector<std::string>* problems, bool* appendsafe = nullptr);

}  // namespace library
