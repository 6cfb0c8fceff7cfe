// Writing the sample set into host folders.
#pragma once

#include <string>

#include "tools/mkdist_set.h"

namespace mkdist {

// Writes every file of disk into folder (which must exist and be empty).
// Libraries are built by the library layer through a machine over the host
// folder. False, with a message, on any failure.
bool write_disk(const Disk& disk, const std::string& folder, std::string* error);

// The diskette formats of the image sets, each written under images/FORMAT.
inline const char* const kImageFormats[] = {"1.2M", "360K"};

// Copies the files of a disk written into folder onto a new diskette image
// of the format (as `:new=` takes it) with the disk's label, in ascending
// name order as the folder lists them, so printers are lettered alike on
// both. image must not exist. False, with a message, on any failure (a disk
// that does not fit included).
bool write_disk_image(const Disk& disk, const std::string& format, const std::string& folder,
                      const std::string& image, std::string* error);

}  // namespace mkdist
