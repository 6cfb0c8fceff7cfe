// Writing the sample set into host folders.
#pragma once

#include <string>

#include "tools/mkdist_set.h"

namespace mkdist {

// Writes every file of disk into folder (which must exist and be empty).
// Libraries are built by the library layer through a machine over the host
// folder. False, with a message, on any failure.
bool write_disk(const Disk& disk, const std::string& folder, std::string* error);

}  // namespace mkdist
