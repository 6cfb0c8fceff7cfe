// Archives (ZIP, 7z, tar and their compressions, through libarchive) as the
// media of a drive, read-only: each disk image inside, in name order, is one
// medium; an archive that holds no disk image is one medium of its files.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/medium.h"

namespace platform {

// The media of the archive file. known is false when libarchive knows no
// archive in it (error then empty); otherwise false with a one-line reason
// when it cannot be read whole or a member is too large to be kept. label
// (when not empty) is a medium of files' label.
bool make_archive_media(const std::string& path, const std::string& label,
                        std::vector<std::unique_ptr<Medium>>* media, bool* known,
                        std::string* error);

// Writes a new ZIP archive holding the host files, each under its name
// (first: the name in the archive, second: the host path). False with a
// message; a ZIP left half written is removed.
bool write_zip(const std::string& zip_path,
               const std::vector<std::pair<std::string, std::string>>& files, std::string* error);

}  // namespace platform
