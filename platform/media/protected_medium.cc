// A write-protected medium: reads pass through, every change is refused with
// the write-protect error, as the diskette drive reports it for a diskette
// with its notch covered. The machine turns that error into DOS's
// critical-error prompt.
#include "platform/media/media.h"

namespace platform {

namespace {

class ProtectedFile : public MediumFile {
 public:
  explicit ProtectedFile(std::unique_ptr<MediumFile> inner) : inner_(std::move(inner)) {}
  int32_t read(void* buf, uint32_t n) override { return inner_->read(buf, n); }
  int32_t write(const void*, uint32_t n) override { return n == 0 ? 0 : -kErrWriteProtect; }
  int64_t seek(int64_t offset, int whence) override { return inner_->seek(offset, whence); }
  int64_t resize(int64_t) override { return -kErrWriteProtect; }
  int32_t close() override { return inner_->close(); }

 private:
  std::unique_ptr<MediumFile> inner_;
};

class ProtectedMedium : public Medium {
 public:
  explicit ProtectedMedium(std::unique_ptr<Medium> inner) : inner_(std::move(inner)) {}

  // Opening for writing only reads the directory, as on DOS; the first
  // write meets the protection.
  int32_t open(const MediumPath& path, Access access, std::unique_ptr<MediumFile>* file) override {
    std::unique_ptr<MediumFile> inner;
    int32_t rc = inner_->open(path, access, &inner);
    if (rc < 0) return rc;
    *file = std::make_unique<ProtectedFile>(std::move(inner));
    return rc;
  }
  int32_t create(const MediumPath&, std::unique_ptr<MediumFile>*) override {
    return -kErrWriteProtect;
  }
  int32_t attributes(const MediumPath& path, uint8_t* attr) override {
    return inner_->attributes(path, attr);
  }
  int32_t make_dir(const MediumPath&) override { return -kErrWriteProtect; }
  int32_t remove(const MediumPath&) override { return -kErrWriteProtect; }
  int32_t rename(const MediumPath&, const MediumPath&) override { return -kErrWriteProtect; }
  int32_t list(const MediumPath& dir, std::vector<DirEntry>* entries) override {
    return inner_->list(dir, entries);
  }
  void forget_kept() override { inner_->forget_kept(); }
  int32_t list_matching(const MediumPath& dir, const char pattern[11],
                        std::vector<DirEntry>* entries) override {
    return inner_->list_matching(dir, pattern, entries);
  }
  std::string label() const override { return inner_->label(); }
  int64_t free_bytes() const override { return 0; }
  bool write_protected() const override { return true; }
  void flush() override { inner_->flush(); }
  int32_t commit() override { return inner_->commit(); }
  std::string describe() const override { return inner_->describe(); }
  std::string format() const override {
    const std::string inner = inner_->format();
    if (inner_->write_protected()) return inner;  // it says so itself
    return inner.empty() ? "write-protected" : inner + ", write-protected";
  }
  int32_t stamp(const MediumPath& path, std::string* out) override {
    return inner_->stamp(path, out);
  }
  // The same file as through the medium it protects.
  int32_t entry_id(const MediumPath& path, EntryId* id) override {
    return inner_->entry_id(path, id);
  }

 private:
  std::unique_ptr<Medium> inner_;
};

}  // namespace

std::unique_ptr<Medium> make_write_protected(std::unique_ptr<Medium> inner) {
  return std::make_unique<ProtectedMedium>(std::move(inner));
}

}  // namespace platform
