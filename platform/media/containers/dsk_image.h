// Archival diskette images (ImageDisk, TeleDisk, CopyQM, CFI and the other
// formats libdsk reads) as FAT media: the diskette's sectors are read into
// memory when it is mounted and written back into a copy of the file in its
// own format, which then takes the file's place, at every flush.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/media/medium.h"

namespace platform {

// The medium of an archival image file. known is false when libdsk knows no
// archival format in the file (the error is then empty); otherwise null with
// a one-line reason when it cannot be read or holds no usable volume. The
// medium is write-protected when read_only, or where the format cannot be
// written back or the file or its folder is not writable; such a medium
// shares the file with other readers (a shared lock), a writable one has it
// alone.
std::unique_ptr<Medium> make_archival_image_medium(const std::string& path, bool read_only,
                                                   bool* known, std::string* error);

// Starts reading, each in a child process of its own and all at once, the
// files among paths that begin as an archival format does, so that the
// media later made of them (make_archival_image_medium) need not wait for
// each in turn. A file changed since is read again when it is asked for.
void start_archival_reads(const std::vector<std::string>& paths);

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
