// Writing the sample set into host folders.
#pragma once

#include <string>

#include "tools/mkdist_set.h"

namespace mkdist {

// Writes every file of disk into folder (which must exist and be empty).
// Libraries are built by the library layer through a machine over the host
// folder. False, with a message, on any failure.
bool write_disk(const Disk& disk, const std::string& folder, std::string* error);

// Copies the files of a disk written into folder onto a new diskette image
// of the disk's size and label (`:new=` formats), in ascending name order as
// the folder lists them, so printers are lettered alike on both. image must
// not exist. False, with a message, on any failure.
bool write_disk_image(const Disk& disk, const std::string& folder, const std::string& image,
                      std::string* error);

}  // namespace mkdist
