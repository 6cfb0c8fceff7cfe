// A virtual hard disk file (VHD, fixed or dynamic) as the image under the FAT
// layer: the disk's bytes are mapped onto the host file, a dynamic disk's
// blocks are allocated at the end of the file as they are first written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/media/fat_image/fat_volume.h"

namespace platform {

// True when the host file ends with a VHD footer, or starts with the copy a
// dynamic disk keeps there.
bool looks_like_vhd(ImageFile& host);

// The disk inside a VHD. Null, with a one-line reason, when the footer, the
// dynamic header or the block table is damaged or the disk is of a kind that
// is not read (a differencing disk).
std::unique_ptr<ImageFile> open_vhd(std::unique_ptr<ImageFile> host, std::string* error);

// Writes an empty dynamic VHD of disk_bytes (a multiple of 512) into an empty
// host file; cylinders, heads and sectors are the geometry its footer keeps.
// False when the host file cannot take it.
bool create_dynamic_vhd(ImageFile& host, uint64_t disk_bytes, uint32_t cylinders, uint32_t heads,
                        uint32_t sectors);

// Mounts the volume in an image file, through its container when it has
// one. Null with the reason when it cannot be mounted.
std::unique_ptr<Medium> mount_image_file(std::unique_ptr<ImageFile> file, std::string* why);

// True when a new image of this name is to be a VHD (it ends in ".vhd").
bool names_vhd(const std::string& path);

// Makes a blank image of the format in an empty file that set_size() can
// size: raw, or a dynamic VHD holding the same disk. The file to mount, or
// null with a reason.
std::unique_ptr<ImageFile> make_blank_image(std::unique_ptr<ImageFile> file,
                                            const ImageFormat& format, const std::string& label,
                                            bool vhd, std::string* why);

}  // namespace platform
