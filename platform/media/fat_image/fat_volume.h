// A FAT12/FAT16/FAT32 volume inside a disk image file, as a medium: bare volumes
// with a BPB, old diskettes without one (recognised by the media byte and
// the image size), and hard-disk images with an MBR partition table. The
// image bytes are reached only through ImageFile, so tests and the fuzz
// target run the same code over memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/media/medium.h"

namespace platform {

// Random access to the bytes of an image file. Every call moves exactly the
// bytes asked for or fails. A write may reach the host together with the
// writes that follow it, in the order they were made, and before any read or
// sync.
class ImageFile {
 public:
  virtual ~ImageFile() = default;
  virtual uint64_t size_bytes() const = 0;
  virtual bool read_at(uint64_t offset, void* buf, size_t n) = 0;
  virtual bool write_at(uint64_t offset, const void* buf, size_t n) = 0;
  // A file's bytes: unlike the FAT and directories (write_at), their order
  // among themselves does not matter, so they may reach the host in another.
  virtual bool write_data_at(uint64_t offset, const void* buf, size_t n) {
    return write_at(offset, buf, n);
  }
  // Makes what was written durable on the host.
  virtual bool sync() = 0;
  // Makes room on the host for the bytes of a range, so that writing them
  // later cannot fail for want of space (a sparse file's holes). False when
  // the host has no room. By default there is nothing to make room in.
  virtual bool reserve(uint64_t offset, size_t n) {
    (void)offset;
    (void)n;
    return true;
  }
  // Sets the file's size (a dynamic VHD grows as blocks are added). False
  // when the file cannot change its size.
  virtual bool set_size(uint64_t size) {
    (void)size;
    return false;
  }
  // The image as a person names it (its host path).
  virtual std::string describe() const = 0;
  // The container the volume is in, as the drive map names it.
  virtual std::string container() const { return "raw image"; }
};

// An image file whose reads and writes are each one move of bytes, the same
// either way but for its direction (an image kept in memory, or a file of
// another medium).
class MovingImageFile : public ImageFile {
 public:
  bool read_at(uint64_t offset, void* buf, size_t n) override {
    return move(offset, static_cast<char*>(buf), n, false);
  }
  bool write_at(uint64_t offset, const void* buf, size_t n) override {
    return move(offset, const_cast<char*>(static_cast<const char*>(buf)), n, true);
  }
  bool sync() override { return true; }

 protected:
  // out: from p into the image; else from the image into p.
  virtual bool move(uint64_t offset, char* p, size_t n, bool out) = 0;
};

// An image file of the host as mounting uses it, its writes gathered
// (host_image_file.cc), unlocked: for tests of what reaches the host when.
std::unique_ptr<ImageFile> open_host_image_file(const std::string& path, std::string* error);

// Mounts the volume of an image. Null, with a one-line reason, when the image
// holds no FAT12/FAT16 volume that can be used safely (a BPB out of range, a
// partition outside the file, a volume larger than the file).
std::unique_ptr<Medium> mount_fat_image(std::unique_ptr<ImageFile> file, std::string* error);

// A blank-image format as `:new=` takes it: a diskette ("160K" .. "2.88M")
// or a hard disk in megabytes ("1M" .. "2047M": an MBR with one primary
// partition at sector 63, 16 heads, 63 sectors a track, whole cylinders).
struct ImageFormat {
  bool hard_disk = false;
  uint32_t diskette = 0;   // index into the diskette formats
  uint32_t cylinders = 0;  // the geometry, a diskette's or the hard disk's
  uint32_t heads = 0;
  uint32_t track_sectors = 0;
  uint32_t megabytes = 0;  // hard disk, as asked for: FAT12 below 16
  uint64_t image_bytes = 0;
};
// False when the text names no format.
bool parse_image_format(const std::string& text, ImageFormat* format);
// The data area of a blank volume of the format: its cluster size and how
// many clusters it holds. False when the format gives no volume.
bool format_clusters(const ImageFormat& format, uint32_t* cluster_bytes, uint32_t* clusters);

// Writes a blank volume of the format, as DOS FORMAT leaves it, into a file
// of format.image_bytes bytes, labelled when label is not empty. False on a
// write failure.
bool format_fat_image(ImageFile& file, const ImageFormat& format, const std::string& label);

// A blank image of the format kept in memory (only the blocks written take
// room), mounted: what a preview shows of a `:new=` image not made yet, in
// a dynamic VHD when vhd; name is what describe() answers. Null when it
// cannot be formatted or mounted (why then says why).
std::unique_ptr<Medium> preview_image_medium(const ImageFormat& format, const std::string& label,
                                             const std::string& name, bool vhd, std::string* why);

}  // namespace platform
