// libdsk runs in a child process for every read and write of a file, so an
// image that makes it fail in any way (a damaged file may crash it) costs
// the program one clear line, never its life. The child reads every sector
// into memory (or writes the changed ones into a copy of the file) and
// answers in memory it shares with the program, so that a whole diskette
// comes back in one piece, without a copy through a pipe and its round trips
// between the processes; the machine works on the bytes in memory, and a flush
// puts the changed sectors into a fresh copy of the file in its own format,
// made durable and renamed over the file, so that the file is at every
// moment either as it was or complete.
#include "platform/media/containers/dsk_image.h"

#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "platform/media/containers/child_answer.h"
#include "platform/media/containers/image_libs.h"
#include "platform/media/containers/vhd_file.h"
#include "platform/media/fat_image/fat_volume.h"
#include "platform/media/media.h"
#include "platform/media/shown_text.h"

namespace platform {

namespace {

// libdsk's calls: every entry point loads the library before anything here
// runs (a child inherits it loaded).
const DskCalls& dsk() {
  return *dsk_calls(nullptr);
}

// A diskette's sectors, in the memory they were read into.
struct Sectors {
  SharedMemory memory;
  char* data = nullptr;
  size_t size = 0;
};

// The most sectors a diskette has here, and the room a child's answer
// needs for them (a driver's name and a little more besides).
constexpr uint32_t kMostSectors = 16384;
constexpr size_t kReadAnswer = size_t{kMostSectors} * 512 + 4096;
constexpr size_t kMessageAnswer = 4096;

// The drivers that take any file as it is: a file only they know is no
// archival image.
bool raw_driver(const std::string& name) {
  return name == "raw" || name == "rawoo" || name == "rawob" || name == "logical" ||
         name == "floppy" || name == "myz80" || name == "nanowasp" || name == "ydsk";
}

std::string format_name(const std::string& driver) {
  if (driver == "imd") return "ImageDisk (IMD)";
  if (driver == "tele") return "TeleDisk (TD0)";
  if (driver == "copyqm") return "CopyQM (CQM)";
  if (driver == "cfi") return "CFI";
  if (driver == "apridisk") return "ApriDisk";
  if (driver == "dsk" || driver == "edsk") return "CPC DSK";
  return driver;
}

void put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
uint32_t get32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}
uint32_t get32(const std::string& s, size_t at) {
  return get32(s.data() + at);
}

// In the child: opens the file with the driver (autodetected when empty).
bool open_image(const std::string& path, const std::string& driver, DSK_PDRIVER* d, DSK_GEOMETRY* g,
                std::string* out) {
  dsk_err_t e = dsk().dsk_open(d, path.c_str(), driver.empty() ? nullptr : driver.c_str(), nullptr);
  if (e != DSK_ERR_OK) {
    *out = dsk().dsk_strerror(e);
    return false;
  }
  e = dsk().dsk_getgeom(*d, g);
  if (e != DSK_ERR_OK || g->dg_secsize != 512 || g->dg_cylinders == 0 || g->dg_heads == 0 ||
      g->dg_sectors == 0 ||
      uint64_t{g->dg_cylinders} * g->dg_heads * g->dg_sectors > kMostSectors) {
    *out = e != DSK_ERR_OK ? dsk().dsk_strerror(e) : "its geometry is no diskette's";
    dsk().dsk_close(d);
    return false;
  }
  return true;
}

// In the child: whether the driver writes its format, tried on a new file
// of one track (the user's file is never touched for it), in memory where
// there is a memory file system: it is thrown away at once.
bool driver_writes(const std::string& name, DSK_GEOMETRY g) {
  char in_memory[] = "/dev/shm/wl-probe-XXXXXX";
  char on_disk[] = "/tmp/wl-probe-XXXXXX";
  char* temp = in_memory;
  int fd = ::mkstemp(temp);
  if (fd < 0) fd = ::mkstemp(temp = on_disk);
  if (fd < 0) return false;
  ::close(fd);
  DSK_PDRIVER out = nullptr;
  dsk_err_t e = dsk().dsk_creat(&out, temp, name.c_str(), nullptr);
  std::vector<DSK_FORMAT> ids(g.dg_sectors);
  for (dsk_psect_t i = 0; i < g.dg_sectors; ++i) ids[i] = DSK_FORMAT{0, 0, g.dg_secbase + i, 512};
  std::vector<unsigned char> sector(512, 0xF6);
  if (e == DSK_ERR_OK) e = dsk().dsk_pformat(out, &g, 0, 0, ids.data(), 0xE5);
  if (e == DSK_ERR_OK) e = dsk().dsk_pwrite(out, &g, sector.data(), 0, 0, g.dg_secbase);
  if (out != nullptr) {
    const dsk_err_t closed = dsk().dsk_close(&out);
    if (e == DSK_ERR_OK) e = closed;
  }
  ::unlink(temp);
  return e == DSK_ERR_OK;
}

// Whether a driver writes its format, for a geometry: learnt once a run,
// in the program, and seen by every child started after.
std::map<std::string, bool>& known_writers() {
  static std::map<std::string, bool> known;
  return known;
}

std::string writer_key(const std::string& name, const DSK_GEOMETRY& g) {
  return name + "/" + std::to_string(g.dg_cylinders) + "/" + std::to_string(g.dg_heads) + "/" +
         std::to_string(g.dg_sectors) + "/" + std::to_string(g.dg_secbase);
}

// In the child: the driver's name, the key of its writer and whether it
// writes its format ('W' or 'R'), then the diskette's bytes, every sector
// in logical order.
bool read_image(const std::string& path, const std::string& driver, Answer* out) {
  dsk().dsk_reportfunc_set(nullptr, nullptr);
  DSK_PDRIVER d = nullptr;
  DSK_GEOMETRY g{};
  std::string why;
  if (!open_image(path, driver, &d, &g, &why)) {
    out->say(why);
    return false;
  }
  const std::string name = dsk().dsk_drvname(d);
  out->put32(static_cast<uint32_t>(name.size()));
  out->put(name);
  if (raw_driver(name)) {
    dsk().dsk_close(&d);
    return true;
  }
  const std::string key = writer_key(name, g);
  const auto known = known_writers().find(key);
  const bool writes = known != known_writers().end() ? known->second : driver_writes(name, g);
  out->put32(static_cast<uint32_t>(key.size()));
  out->put(key);
  out->put(writes ? "W" : "R");
  const uint32_t sectors = g.dg_cylinders * g.dg_heads * g.dg_sectors;
  char* at = out->room(size_t{sectors} * 512);
  for (uint32_t s = 0; at != nullptr && s < sectors; ++s) {
    dsk_err_t e = dsk().dsk_lread(d, &g, at + size_t{s} * 512, s);
    if (e != DSK_ERR_OK) {
      out->say("sector " + std::to_string(s) + ": " + dsk().dsk_strerror(e));
      dsk().dsk_close(&d);
      return false;
    }
  }
  dsk().dsk_close(&d);
  if (at == nullptr) out->say("its geometry is no diskette's");
  return at != nullptr;
}

// In the child: the sectors (each its number, then 512 bytes) into the file
// in the driver's format.
bool write_image(const std::string& path, const std::string& driver, const std::string& sectors,
                 Answer* out) {
  dsk().dsk_reportfunc_set(nullptr, nullptr);
  DSK_PDRIVER d = nullptr;
  DSK_GEOMETRY g{};
  std::string why;
  if (!open_image(path, driver, &d, &g, &why)) {
    out->say(why);
    return false;
  }
  for (size_t at = 0; at + 4 + 512 <= sectors.size(); at += 4 + 512) {
    dsk_err_t e = dsk().dsk_lwrite(d, &g, &sectors[at + 4], get32(sectors, at));
    if (e != DSK_ERR_OK) {
      out->say(dsk().dsk_strerror(e));
      dsk().dsk_close(&d);
      return false;
    }
  }
  dsk_err_t e = dsk().dsk_close(&d);
  if (e != DSK_ERR_OK) out->say(dsk().dsk_strerror(e));
  return e == DSK_ERR_OK;
}

bool copy_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  bool ok = out >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w;
    }
  }
  if (out >= 0) ok = ::fsync(out) == 0 && ::close(out) == 0 && ok;
  ::close(in);
  return ok;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The diskette in memory, its changed sectors written back at sync().
class DskImageFile : public MovingImageFile {
 public:
  DskImageFile(std::string path, std::string driver, Sectors sectors, int lock_fd)
      : path_(std::move(path)),
        driver_(std::move(driver)),
        sectors_(std::move(sectors)),
        lock_fd_(lock_fd) {}
  ~DskImageFile() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  uint64_t size_bytes() const override { return sectors_.size; }
  std::string describe() const override { return path_; }
  std::string container() const override { return format_name(driver_) + " image"; }
  bool sync() override { return dirty_.empty() || write_back(); }

 private:
  bool move(uint64_t offset, char* p, size_t n, bool out) override {
    if (offset > sectors_.size || n > sectors_.size - offset) return false;
    if (!out) {
      std::memcpy(p, sectors_.data + offset, n);
      return true;
    }
    std::memcpy(sectors_.data + offset, p, n);
    for (uint64_t s = offset / 512; s <= (offset + n - 1) / 512 && n > 0; ++s) {
      dirty_.insert(static_cast<uint32_t>(s));
    }
    return true;
  }

  std::string temp_name() const {
    return folder_of(path_) + "/." + path_.substr(path_.find_last_of('/') + 1) + ".wl-new";
  }

  bool write_back() {
    const std::string copy = temp_name();
    ::unlink(copy.c_str());  // one a run that was cut short left
    std::string sectors;
    for (uint32_t s : dirty_) {
      put32(&sectors, s);
      sectors.append(sectors_.data + size_t{s} * 512, 512);
    }
    bool ok = copy_file(path_, copy) && in_child(kMessageAnswer, [&](Answer* out) {
                                          return write_image(copy, driver_, sectors, out);
                                        }).ok;
    if (ok) {
      int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
      ok = fd >= 0 && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
    }
    if (!ok || ::rename(copy.c_str(), path_.c_str()) != 0) {
      ::unlink(copy.c_str());
      return false;
    }
    int dir = ::open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    // The lock moves to the file that now has the name.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (lock_fd_ >= 0) ::close(lock_fd_);
      lock_fd_ = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
    dirty_.clear();
    return true;
  }

  std::string path_, driver_;
  Sectors sectors_;
  int lock_fd_;
  std::set<uint32_t> dirty_;
};

// What identifies a file's content for a read started early: the same
// file, not changed since.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

bool stamp_of(const std::string& path, FileStamp* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *out = FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

// Reads started before their media are asked for, by path. Those never
// asked for are waited for when the program ends.
struct EarlyRead {
  FileStamp stamp;
  Child child;
};
struct EarlyReads {
  std::map<std::string, EarlyRead> by_path;
  ~EarlyReads() {
    for (auto& [path, read] : by_path) (void)finish_child(&read.child);
  }
};
EarlyReads& early_reads() {
  static EarlyReads reads;
  return reads;
}

// Whether a file starts as one of the archival formats that have a
// signature; only those are read early.
bool has_archival_signature(const std::string& path) {
  char head[16] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n < 4) return false;
  const std::string h(head, static_cast<size_t>(n));
  for (const char* sig : {"IMD ", "TD", "td", "CQ\x14", "ACT Apricot", "MV - CPC", "EXTENDED"}) {
    if (h.rfind(sig, 0) == 0) return true;
  }
  return false;
}

// The answer for path's read with libdsk's own detection: the one started
// early when the file is as it was then, else a new one.
ChildResult detected_read(const std::string& path) {
  auto& reads = early_reads().by_path;
  auto found = reads.find(path);
  if (found != reads.end()) {
    EarlyRead read = std::move(found->second);
    reads.erase(found);
    ChildResult r = finish_child(&read.child);
    FileStamp now;
    if (stamp_of(path, &now) && now == read.stamp) return r;
  }
  return in_child(kReadAnswer, [&](Answer* out) { return read_image(path, "", out); });
}

// Reads an archival image; known false when no archival driver takes it.
bool read_archival(const std::string& path, std::string* driver, Sectors* sectors, bool* known,
                   bool* writes, std::string* error) {
  *known = false;
  // Without the library no file is taken for an archival image.
  if (dsk_calls(nullptr) == nullptr) return false;
  for (const char* type : {"", "cfi"}) {
    ChildResult r = *type == '\0' ? detected_read(path) : in_child(kReadAnswer, [&](Answer* out) {
      return read_image(path, type, out);
    });
    if (!r.ok || r.size < 4) {
      // Without a driver that took it, a failure says only that none did.
      if (*type == '\0' && r.message.find("stopped") != std::string::npos) {
        *known = true;
        *error = r.message;
        return false;
      }
      continue;
    }
    const uint32_t n = get32(r.data);
    if (r.size - 4 < n) continue;
    *driver = std::string(r.data + 4, n);
    size_t at = 4 + size_t{n};
    if (raw_driver(*driver) || r.size - at < 4) continue;
    const uint32_t k = get32(r.data + at);
    at += 4;
    if (r.size - at < size_t{k} + 1) continue;
    const std::string key(r.data + at, k);
    at += k;
    *known = true;
    *writes = r.data[at] == 'W';
    known_writers()[key] = *writes;
    at += 1;
    sectors->data = const_cast<char*>(r.data) + at;
    sectors->size = r.size - at;
    sectors->memory = std::move(r.memory);
    return true;
  }
  return false;
}

}  // namespace

void start_archival_reads(const std::vector<std::string>& paths) {
  auto& reads = early_reads().by_path;
  for (const std::string& path : paths) {
    FileStamp stamp;
    if (reads.count(path) != 0 || !has_archival_signature(path) || !stamp_of(path, &stamp) ||
        dsk_calls(nullptr) == nullptr) {
      continue;
    }
    Child child =
        start_child(kReadAnswer, [path](Answer* out) { return read_image(path, "", out); });
    if (child.pid < 0) continue;  // read when it is asked for
    reads.emplace(path, EarlyRead{stamp, std::move(child)});
  }
}

std::unique_ptr<Medium> make_archival_image_medium(const std::string& path, bool read_only,
                                                   bool* known, std::string* error) {
  error->clear();
  std::string driver;
  Sectors bytes;
  bool writes = false;
  if (!read_archival(path, &driver, &bytes, known, &writes, error)) {
    if (*known) *error = "image " + quoted(path) + " cannot be read: " + *error;
    return nullptr;
  }
  const bool writable = !read_only && writes && ::access(path.c_str(), W_OK) == 0 &&
                        ::access(folder_of(path).c_str(), W_OK | X_OK) == 0;
  // A medium that is only read shares its file with other readers; one that
  // may be written has it alone.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || ::flock(fd, (writable ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    *error = "image " + quoted(path) + " is in use by another program";
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  auto file = std::make_unique<DskImageFile>(path, driver, std::move(bytes), fd);
  std::string why;
  std::unique_ptr<Medium> medium = mount_fat_image(std::move(file), &why);
  if (!medium) {
    *error = "image " + quoted(path) + " " + why;
    return nullptr;
  }
  return writable ? std::move(medium) : make_write_protected(std::move(medium));
}

std::unique_ptr<Medium> make_archival_image_from_bytes(const std::string& bytes,
                                                       const std::string& name, bool* known,
                                                       std::string* error) {
  error->clear();
  *known = false;
  char temp[] = "/tmp/wl-image-XXXXXX";
  int fd = ::mkstemp(temp);
  if (fd < 0) return nullptr;
  bool written = true;
  for (size_t done = 0; written && done < bytes.size();) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    written = w > 0;
    done += static_cast<size_t>(w > 0 ? w : 0);
  }
  ::close(fd);
  std::string driver;
  Sectors sectors;
  bool writes = false;
  const bool ok = written && read_archival(temp, &driver, &sectors, known, &writes, error);
  ::unlink(temp);
  if (!ok) {
    if (*known) *error = "image " + quoted(name) + " cannot be read: " + *error;
    return nullptr;
  }
  std::string why;
  std::unique_ptr<Medium> medium =
      mount_fat_image(std::make_unique<DskImageFile>(name, driver, std::move(sectors), -1), &why);
  if (!medium) {
    *error = "image " + quoted(name) + " " + why;
    return nullptr;
  }
  return make_write_protected(std::move(medium));
}

bool write_archival_copy(const std::string& raw_path, const std::string& out_path,
                         const std::string& driver, std::string* error) {
  std::string why;
  if (dsk_calls(&why) == nullptr) {
    *error = out_path + ": " + why;
    return false;
  }
  DSK_PDRIVER in = nullptr, out = nullptr;
  DSK_GEOMETRY g{};
  if (!open_image(raw_path, "raw", &in, &g, &why)) {
    *error = raw_path + ": " + why;
    return false;
  }
  dsk_err_t e = dsk().dsk_creat(&out, out_path.c_str(), driver.c_str(), nullptr);
  std::vector<unsigned char> sector(512);
  for (dsk_pcyl_t c = 0; e == DSK_ERR_OK && c < g.dg_cylinders; ++c) {
    for (dsk_phead_t h = 0; e == DSK_ERR_OK && h < g.dg_heads; ++h) {
      std::vector<DSK_FORMAT> ids(g.dg_sectors);
      for (dsk_psect_t i = 0; i < g.dg_sectors; ++i) {
        ids[i] = DSK_FORMAT{c, h, g.dg_secbase + i, g.dg_secsize};
      }
      e = dsk().dsk_pformat(out, &g, c, h, ids.data(), 0xE5);
      for (dsk_psect_t i = 0; e == DSK_ERR_OK && i < g.dg_sectors; ++i) {
        e = dsk().dsk_pread(in, &g, sector.data(), c, h, g.dg_secbase + i);
        if (e == DSK_ERR_OK) e = dsk().dsk_pwrite(out, &g, sector.data(), c, h, g.dg_secbase + i);
      }
    }
  }
  dsk().dsk_close(&in);
  if (out != nullptr) {
    const dsk_err_t closed = dsk().dsk_close(&out);
    if (e == DSK_ERR_OK) e = closed;
  }
  if (e != DSK_ERR_OK) {
    *error = out_path + ": " + dsk().dsk_strerror(e);
    ::unlink(out_path.c_str());
  }
  return e == DSK_ERR_OK;
}

}  // namespace platform
