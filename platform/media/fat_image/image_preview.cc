// Images that are no host file of their own: the in-memory preview of a
// `:new=` image not made yet, and an image inside a file of another medium
// (an image kept in memory, or behind a fault wrapper).
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "platform/media/containers/vhd_file.h"
#include "platform/media/fat_image/fat_volume.h"
#include "platform/media/media.h"
#include "platform/media/shown_text.h"

namespace platform {

namespace {

// The bytes of a file of another medium, read and written in place.
class MediumImageFile : public MovingImageFile {
 public:
  MediumImageFile(std::unique_ptr<MediumFile> file, std::string name)
      : file_(std::move(file)), name_(std::move(name)) {
    int64_t end = file_->seek(0, 2);
    size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  uint64_t size_bytes() const override { return size_; }
  std::string describe() const override { return name_; }
  bool set_size(uint64_t size) override {
    if (file_->resize(static_cast<int64_t>(size)) != static_cast<int64_t>(size)) return false;
    size_ = size;
    return true;
  }

 private:
  bool move(uint64_t offset, char* p, size_t n, bool out) override {
    if (offset > size_ || n > size_ - offset) return false;
    if (file_->seek(static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset)) return false;
    while (n > 0) {
      uint32_t part = static_cast<uint32_t>(std::min<size_t>(n, 1 << 20));
      int32_t got = out ? file_->write(p, part) : file_->read(p, part);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  std::unique_ptr<MediumFile> file_;
  std::string name_;
  uint64_t size_ = 0;
};

// A blank image kept in memory, holding only the blocks written to it, so a
// large hard disk costs little: what a preview shows of an image that is not
// made yet.
class SparseImageFile : public MovingImageFile {
 public:
  SparseImageFile(uint64_t size, std::string name) : size_(size), name_(std::move(name)) {}
  uint64_t size_bytes() const override { return size_; }
  std::string describe() const override { return name_; }
  bool set_size(uint64_t size) override {
    size_ = size;
    blocks_.erase(blocks_.lower_bound((size + kBlock - 1) / kBlock), blocks_.end());
    return true;
  }

 private:
  static constexpr size_t kBlock = 4096;

  bool move(uint64_t offset, char* p, size_t n, bool out) override {
    if (offset > size_ || n > size_ - offset) return false;
    while (n > 0) {
      const size_t at = static_cast<size_t>(offset % kBlock);
      const size_t part = std::min(n, kBlock - at);
      auto it = blocks_.find(offset / kBlock);
      if (out) {
        if (it == blocks_.end())
          it = blocks_.emplace(offset / kBlock, std::string(kBlock, '\0')).first;
        std::memcpy(it->second.data() + at, p, part);
      } else if (it == blocks_.end()) {
        std::memset(p, 0, part);
      } else {
        std::memcpy(p, it->second.data() + at, part);
      }
      p += part;
      n -= part;
      offset += part;
    }
    return true;
  }

  uint64_t size_;
  std::string name_;
  std::map<uint64_t, std::string> blocks_;
};

}  // namespace

std::unique_ptr<Medium> preview_image_medium(const ImageFormat& format, const std::string& label,
                                             const std::string& name, bool vhd, std::string* why) {
  std::unique_ptr<ImageFile> file =
      make_blank_image(std::make_unique<SparseImageFile>(0, name), format, label, vhd, why);
  return file ? mount_fat_image(std::move(file), why) : nullptr;
}

std::unique_ptr<Medium> make_image_medium_on(std::unique_ptr<MediumFile> file,
                                             const std::string& name, std::string* error) {
  std::string why;
  std::unique_ptr<Medium> medium =
      mount_image_file(std::make_unique<MediumImageFile>(std::move(file), name), &why);
  if (!medium) *error = "image " + quoted(name) + " " + why;
  return medium;
}

}  // namespace platform
