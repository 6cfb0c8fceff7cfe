// Archival diskette images (ImageDisk, TeleDisk, CopyQM, CFI and the other
// formats libdsk reads) as FAT media: the diskette's sectors are read into
// memory when it is mounted and written back into a copy of the file in its
// own format, which then takes the file's place, at every flush.
#pragma once

#include <memory>
#include <string>

#include "platform/media/medium.h"

namespace platform {

// The medium of an archival image file. known is false when libdsk knows no
// archival format in the file (the error is then empty); otherwise null with
// a one-line reason when it cannot be read or holds no usable volume. The
// medium is write-protected where the format cannot be written back or the
// file or its folder is not writable.
std::unique_ptr<Medium> make_archival_image_medium(const std::string& path, bool* known,
                                                   std::string* error);

// The same for the bytes of an image kept elsewhere (an archive's member),
// read-only; name is what describe() answers.
std::unique_ptr<Medium> make_archival_image_from_bytes(const std::string& bytes,
                                                       const std::string& name, bool* known,
                                                       std::string* error);

// Writes a raw diskette image (a FAT diskette's geometry) into a new file
// in a format libdsk writes ("imd", "tele", ...). False with a message.
bool write_archival_copy(const std::string& raw_path, const std::string& out_path,
                         const std::string& driver, std::string* error);

}  // namespace platform
