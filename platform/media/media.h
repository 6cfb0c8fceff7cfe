// The kinds of medium: a host folder, a disk image file, memory (tests,
// tools), and a write-protecting wrapper. The medium that fails on purpose
// is test-only: tests/support/fault/fault_medium.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/media/medium.h"

namespace platform {

// A host folder as a medium. Host entries whose names are no valid 8.3 names,
// and symbolic links, are invisible; when two entries differ only in case the
// one spelled in upper case wins. Files and directories made through DOS get
// upper-case host names. capacity_bytes -1: the host's own space is the limit.
// Null, with a message, when the folder does not exist.
// cluster_bytes: the capacity counts in clusters of that size (a diskette
// format's), each file taking whole ones and each directory one.
std::unique_ptr<Medium> make_host_medium(const std::string& folder, const std::string& label,
                                         int64_t capacity_bytes, std::string* error,
                                         int64_t cluster_bytes = 1);
// The same when folder opens as a folder; else null and, when open_errno is
// given, why it did not. One open tells a folder from anything else.
std::unique_ptr<Medium> host_medium_if_folder(const std::string& folder, const std::string& label,
                                              int64_t capacity_bytes, int64_t cluster_bytes = 1,
                                              int* open_errno = nullptr);

// Any medium write-protected: reads pass through; create, make_dir, remove,
// rename and every write of a file give -kErrWriteProtect.
std::unique_ptr<Medium> make_write_protected(std::unique_ptr<Medium> inner);

// True when path names an existing regular host file: a disk image.
bool is_image_file(const std::string& path);

// A FAT12/FAT16 disk image file as a medium (fat_volume.h), locked while it
// is mounted; write-protected when the user may not write the file. Null, with a message naming the
// file, when it cannot be opened or locked or holds no usable volume.
// With read_only (`:ro`), and also when the user may not write the file, it
// is opened only for reading and shares its lock with other readers.
std::unique_ptr<Medium> make_image_medium(const std::string& path, std::string* error,
                                          bool read_only = false);
// A new blank image of the format (`:new=`: "160K" .. "2.88M", "1M" ..
// "2047M"), labelled when label is not empty, made when path does not exist;
// an existing image is mounted as it is.
std::unique_ptr<Medium> make_new_image_medium(const std::string& path, const std::string& format,
                                              const std::string& label, std::string* error);
// The same over a file of another medium (an image kept in memory or behind
// a fault wrapper); name is what describe() answers.
std::unique_ptr<Medium> make_image_medium_on(std::unique_ptr<MediumFile> file,
                                             const std::string& name, std::string* error);

// A medium in memory. Lists in creation order, like an image's on-disk order.
class MemoryMedium : public Medium {
 public:
  explicit MemoryMedium(std::string label = "", int64_t capacity_bytes = -1);
  ~MemoryMedium() override;
  // Test and tool access by DOS-style path within the medium ("DIR\\NAME.EXT",
  // no drive); directories on the way are made. False on a bad path.
  bool put_file(const std::string& path, const std::string& bytes);
  bool get_file(const std::string& path, std::string* bytes) const;
  bool exists(const std::string& path) const;
  void set_label(std::string label);
  // Sets a file's attribute bits (kAttrReadOnly, kAttrHidden, ...). False
  // when there is no such entry.
  bool set_attr(const std::string& path, uint8_t attr);

  int32_t open(const MediumPath& path, Access access, std::unique_ptr<MediumFile>* file) override;
  int32_t create(const MediumPath& path, std::unique_ptr<MediumFile>* file) override;
  int32_t attributes(const MediumPath& path, uint8_t* attr) override;
  int32_t make_dir(const MediumPath& path) override;
  int32_t remove(const MediumPath& path) override;
  int32_t rename(const MediumPath& from, const MediumPath& to) override;
  int32_t list(const MediumPath& dir, std::vector<DirEntry>* entries) override;
  int32_t stamp(const MediumPath& path, std::string* out) override;
  std::string label() const override;
  int64_t free_bytes() const override;
  void flush() override {}
  std::string describe() const override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the open files
};

}  // namespace platform
