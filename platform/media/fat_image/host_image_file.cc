// A disk image file of the host as a medium: the host file behind the FAT
// layer (fat_state.h, fat_volume.cc). The image is locked for as long as it
// is mounted, so a second program naming it gets an error instead of writing
// it at the same time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/media/containers/dsk_image.h"
#include "platform/media/containers/vhd_file.h"
#include "platform/media/fat_image/fat_volume.h"
#include "platform/media/fd.h"
#include "platform/media/host_calls.h"
#include "platform/media/media.h"
#include "platform/media/shown_text.h"
#include "platform/media/write_behind.h"
#include "platform/media/write_run.h"

namespace platform {

namespace {

// The image's host file. Short writes are gathered in a few runs
// (WriteRun), each holding writes that fall within it or continue it, and
// go to the host together: at a sync, a long write, or when a write fits no
// run and no run is free. A read lays what the runs hold over the host's bytes. Only bytes whose
// room on the host is reserved are gathered (the image's holes are reserved by the FAT layer before
// a file takes bytes, reserve()), so a full host disk fails the write that meets it, never a later
// one.
//
// The runs go out in the order they were started, and a write is kept only
// where that order gives the host the order the FAT layer needs: a file's
// bytes (write_data_at) may join any run started after the last FAT or
// directory write (so they never reach the host before a change that, say,
// freed the clusters they reuse, and may reach it before their own
// metadata, which is the safe way round); a FAT or directory write joins only
// the newest run. Bytes never sit in two runs at once.
class HostImageFile : public ImageFile {
 public:
  HostImageFile(int fd, std::string path, uint64_t size)
      : fd_(fd), path_(std::move(path)), size_(size), reserved_((size + kChunk - 1) / kChunk) {}
  ~HostImageFile() override {
    // Reached with runs only when no flush followed the last write.
    (void)drain();
    ::close(fd_);
  }

  uint64_t size_bytes() const override { return size_; }
  // The runs stay: what they hold is laid over what the host gives.
  bool read_at(uint64_t offset, void* buf, size_t n) override {
    if (offset > size_ || n > size_ - offset) return false;
    char* p = static_cast<char*>(buf);
    if (!transfer(offset, p, n, false)) return false;
    const auto at = static_cast<int64_t>(offset), len = static_cast<int64_t>(n);
    for (const WriteRun& r : runs_) (void)r.overlay(at, p, len, len);
    return true;
  }
  bool write_at(uint64_t offset, const void* buf, size_t n) override {
    return put(offset, buf, n, false);
  }
  bool write_data_at(uint64_t offset, const void* buf, size_t n) override {
    return put(offset, buf, n, true);
  }
  bool sync() override {
    const bool drained = drain();
    behind_.drop();  // what it would start, the sync does now
    return drained && host_calls().fdatasync(fd_) == 0;
  }
  bool reserve(uint64_t offset, size_t n) override {
    if (n == 0 || offset > size_ || n > size_ - offset) return n == 0;
    for (uint64_t c = offset / kChunk; c <= (offset + n - 1) / kChunk; ++c) {
      if (reserved_[c] || !can_reserve_) continue;
      off_t start = static_cast<off_t>(c * kChunk);
      off_t len = static_cast<off_t>(std::min<uint64_t>(kChunk, size_ - c * kChunk));
      int rc;
      while ((rc = ::fallocate(fd_, 0, start, len)) != 0 && errno == EINTR) {
      }
      if (rc == 0) {
        reserved_[c] = true;
      } else if (errno == EOPNOTSUPP || errno == ENOSYS) {
        can_reserve_ = false;  // writes here go to the host one by one
      } else {
        return false;
      }
    }
    return true;
  }
  std::string describe() const override { return path_; }
  // Grows or cuts the file (a dynamic VHD adds its blocks at the end). What
  // is gathered goes out first, so no run reaches past the new end.
  bool set_size(uint64_t size) override {
    if (!drain()) return false;
    int rc;
    while ((rc = host_calls().ftruncate(fd_, static_cast<off_t>(size))) != 0 && errno == EINTR) {
    }
    if (rc != 0) return false;
    // The chunk the old end fell in is reserved only up to the old end.
    if (size_ % kChunk != 0 && size_ / kChunk < reserved_.size()) reserved_[size_ / kChunk] = false;
    size_ = size;
    reserved_.resize((size + kChunk - 1) / kChunk, false);
    return true;
  }

 private:
  static constexpr uint64_t kChunk = 65536;   // the unit of reservation
  static constexpr size_t kRun = 256 << 10;   // the longest gathered run
  static constexpr size_t kAlone = 16 << 10;  // a write this long goes alone
  static constexpr size_t kRuns = 4;
  static constexpr uint64_t kKick = 128 << 10;

  bool is_reserved(uint64_t offset, size_t n) const {
    for (uint64_t c = offset / kChunk; n > 0 && c <= (offset + n - 1) / kChunk; ++c) {
      if (!reserved_[c]) return false;
    }
    return true;
  }
  bool put(uint64_t offset, const void* buf, size_t n, bool data) {
    if (offset > size_ || n > size_ - offset) return false;
    if (n < kAlone && is_reserved(offset, n)) {
      int64_t took = gather(static_cast<int64_t>(offset), buf, n, data);
      if (took == 0 && drain()) took = gather(static_cast<int64_t>(offset), buf, n, data);
      if (took == static_cast<int64_t>(n)) return true;
      if (took < 0) {
        (void)drain();
        return false;
      }
    }
    if (!drain() || !transfer(offset, const_cast<char*>(static_cast<const char*>(buf)), n, true)) {
      return false;
    }
    unkicked_ += n;
    kick();
    return true;
  }
  // Keeps the bytes in a run where the rules above allow: n, 0 (not kept), or
  // -errno when a full run could not be written out.
  int64_t gather(int64_t at, const void* buf, size_t n, bool data) {
    const int64_t to = at + static_cast<int64_t>(n);
    const size_t first = data ? after_meta_ : (runs_.empty() ? 0 : runs_.size() - 1);
    // The whole image is the host's (only set_size() changes it, after the
    // runs went out), so a run reserves nothing itself.
    const auto held = static_cast<int64_t>(size_);
    for (size_t i = runs_.size(); i-- > first;) {
      WriteRun& r = runs_[i];
      // A run that would pass its limit is not written out alone (out of
      // order): the bytes go to a new run, or all runs go out first.
      if (at < r.begin() || at > r.end() || r.passes_limit(to) || overlaps_other(i, at, to)) {
        continue;
      }
      int64_t took = r.take(fd_, held, at, buf, n);
      if (took != 0) {
        if (!data && took > 0) after_meta_ = i + 1;
        return took;
      }
    }
    if (runs_.size() >= kRuns || overlaps_other(runs_.size(), at, to)) return 0;
    runs_.emplace_back(kRun);
    int64_t took = runs_.back().take(fd_, held, at, buf, n);
    if (took <= 0) {
      runs_.pop_back();
      return took;
    }
    if (!data) after_meta_ = runs_.size();
    return took;
  }
  bool overlaps_other(size_t self, int64_t at, int64_t to) const {
    for (size_t i = 0; i < runs_.size(); ++i) {
      if (i != self && at < runs_[i].end() && runs_[i].begin() < to) return true;
    }
    return false;
  }
  // Writes the runs out in the order they were started; false when one did
  // not all reach the host (the runs after it are dropped unwritten, so that
  // nothing the FAT layer ordered behind the lost bytes reaches the host).
  bool drain() {
    bool ok = true;
    for (WriteRun& r : runs_) {
      if (ok && !r.empty()) {
        unkicked_ += static_cast<uint64_t>(r.end() - r.begin());
        ok = r.write_out(fd_) == 0;
      }
    }
    runs_.clear();
    after_meta_ = 0;
    kick();
    return ok;
  }
  // Starts what reached the host on its way to the disk now and then, from
  // the write-behind thread, so that the disk writes while the program goes
  // on and the next sync waits for less (it still waits for all of it).
  void kick() {
    if (unkicked_ < kKick) return;
    if (behind_fd_ == nullptr) behind_fd_ = WriteBehind::share(fd_);
    behind_.kick(behind_fd_, 0, WriteBehind::kToEnd);
    unkicked_ = 0;
  }
  bool transfer(uint64_t offset, char* p, size_t n, bool out) {
    while (n > 0) {
      ssize_t got = out ? host_calls().pwrite(fd_, p, n, static_cast<off_t>(offset))
                        : ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  }

  int fd_;
  std::string path_;
  uint64_t size_;  // changed only by set_size()
  std::vector<bool> reserved_;
  bool can_reserve_ = true;
  std::vector<WriteRun> runs_;  // in the order they were started
  size_t after_meta_ = 0;       // file bytes join only runs from here on
  uint64_t unkicked_ = 0;       // bytes written since the last kick()
  // The image's descriptor for the write-behind thread, which holds the
  // image's lock with it until the thread stops at the end of this object.
  std::shared_ptr<const Fd> behind_fd_;
  WriteBehind behind_;  // last: its thread stops first
};

}  // namespace

bool is_image_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Locks the image for this program; false with the message when another
// program holds it. A program that only reads the image shares it with
// others that only read; one that may write it has it alone.
bool lock_image(int fd, const std::string& path, std::string* error, bool shared = false) {
  if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return true;
  int e = errno;
  *error = e == EWOULDBLOCK ? "image " + quoted(path) + " is in use by another program"
                            : "image " + quoted(path) + " cannot be locked: " + std::strerror(e);
  return false;
}

// Where a new image is made before it takes its name: beside it, hidden.
std::string aside_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t at = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, at) + "." + path.substr(at) + ".new";
}

// Opens and locks a new file at aside. One left there by a run that was cut
// short is removed first; one another program is making now (locked) is an
// error. -1 with the message.
int open_aside(const std::string& aside, const std::string& path, std::string* error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(aside.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      if (lock_image(fd, path, error)) return fd;
      ::close(fd);
      ::unlink(aside.c_str());  // the empty file made just now is ours
      return -1;
    }
    if (errno != EEXIST || attempt > 0) break;
    Fd left(::open(aside.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!left.ok()) break;
    if (::flock(left.get(), LOCK_EX | LOCK_NB) != 0) {
      *error = "image " + quoted(path) + " is being made by another program";
      return -1;
    }
    ::unlink(aside.c_str());
  }
  *error = "image " + quoted(path) + " cannot be made: " + std::strerror(errno);
  return -1;
}

// Gives the whole new image its name, never over a file made there since,
// and makes the name durable.
bool put_in_place(const std::string& aside, const std::string& path, std::string* error) {
  int rc = ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without that kind of rename: a second name, then the
    // first goes.
    rc = ::link(aside.c_str(), path.c_str());
    if (rc == 0) ::unlink(aside.c_str());
  }
  if (rc != 0) {
    *error = "image " + quoted(path) + " cannot be made: " + std::strerror(errno);
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.ok() && host_calls().fsync(d.get()) != 0) {
    *error = "image " + quoted(path) + " cannot be made: " + std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Medium> make_new_image_medium(const std::string& path,
                                              const std::string& format_text,
                                              const std::string& label, std::string* error) {
  ImageFormat format;
  if (!parse_image_format(format_text, &format)) {
    *error = "format '" + format_text +
             "' is none of 160K, 180K, 320K, 360K, 720K, 1.2M, 1.44M, 2.88M or 1M to 2047M";
    return nullptr;
  }
  if (is_image_file(path)) return make_image_medium(path, error);
  // Made aside and renamed into place once whole, so that a run cut short
  // leaves no half-made image under the name.
  const std::string aside = aside_name(path);
  int fd = open_aside(aside, path, error);
  if (fd < 0) return nullptr;
  std::string why;
  std::unique_ptr<ImageFile> file = make_blank_image(std::make_unique<HostImageFile>(fd, path, 0),
                                                     format, label, names_vhd(path), &why);
  if (!file) {
    *error = "image " + quoted(path) + " " + why + ": " + std::strerror(errno);
    ::unlink(aside.c_str());
    return nullptr;
  }
  if (!put_in_place(aside, path, error)) {
    ::unlink(aside.c_str());
    return nullptr;
  }
  std::unique_ptr<Medium> medium = mount_fat_image(std::move(file), &why);
  if (!medium) {
    *error = "image " + quoted(path) + " " + why;
    ::unlink(path.c_str());  // a new image that does not mount is of no use
  }
  return medium;
}

std::unique_ptr<ImageFile> open_host_image_file(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "image " + quoted(path) + " cannot be opened: " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::make_unique<HostImageFile>(fd, path, static_cast<uint64_t>(st.st_size));
}

std::unique_ptr<Medium> make_image_medium(const std::string& path, std::string* error,
                                          bool read_only) {
  int fd = read_only ? -1 : ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (read_only || (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    read_only = fd >= 0;
  }
  if (fd < 0) {
    *error = "image " + quoted(path) + " cannot be opened: " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = "image " + quoted(path) + " is not a regular file";
    return nullptr;
  }
  if (!lock_image(fd, path, error, read_only)) {
    ::close(fd);
    // An archival image that is only read is shared with other readers even
    // where this open would write: its medium takes the lock it needs.
    bool known = false;
    std::string archival_error;
    std::unique_ptr<Medium> medium;
    if (!read_only) medium = make_archival_image_medium(path, false, &known, &archival_error);
    if (known && !medium) *error = archival_error;
    return medium;
  }
  auto file = std::make_unique<HostImageFile>(fd, path, static_cast<uint64_t>(st.st_size));
  std::string why;
  std::unique_ptr<Medium> medium = mount_image_file(std::move(file), &why);
  if (!medium) {
    // Not a raw image (its file is closed and unlocked again): perhaps an
    // archival diskette image, known by its content.
    bool known = false;
    std::string archival_error;
    medium = make_archival_image_medium(path, read_only, &known, &archival_error);
    if (!known) *error = "image " + quoted(path) + " " + why;
    if (known && !medium) *error = archival_error;
    return medium;
  }
  return read_only ? make_write_protected(std::move(medium)) : std::move(medium);
}

}  // namespace platform
