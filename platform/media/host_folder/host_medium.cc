// A host folder as a medium. Every DOS path is resolved one component at a
// time below a descriptor of the medium's folder: each directory is listed,
// the entry whose DOS name matches is chosen, and the next directory is
// opened with O_NOFOLLOW. No host path string from a program ever reaches the
// host, so '..', symbolic links and odd names cannot lead outside.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "platform/dos/dos_name.h"
#include "platform/media/media.h"
#include "platform/media/write_run.h"

namespace platform {

int32_t dos_error_from_errno(int e) {
  switch (e) {
    case ENOENT:
      return -kErrFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return -kErrPathNotFound;
    case EMFILE:
    case ENFILE:
      return -kErrTooManyOpen;
    case EBADF:
      return -kErrInvalidHandle;
    case EXDEV:
      return -kErrNotSameDevice;
    default:  // EACCES, EPERM, EEXIST, EISDIR, EROFS, ELOOP, EIO and the rest
      return -kErrAccessDenied;
  }
}

namespace {

constexpr size_t kMaxPendingSync = 256;
constexpr size_t kMaxKeptDirs = 64;

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool visible_kind(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// A host file cannot keep the archive bit, so every file shows it, as one
// that DOS wrote does.
uint8_t attr_of(const struct stat& st) {
  uint8_t attr = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
  if (!(st.st_mode & S_IWUSR)) attr |= kAttrReadOnly;
  return attr;
}

void dos_stamp(time_t t, uint16_t* time_out, uint16_t* date_out) {
  struct tm tm {};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1980) {
    *time_out = 0;
    *date_out = (1 << 5) | 1;
    return;
  }
  if (year > 2107) year = 2107;
  *time_out = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  *date_out = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// One visible host entry of a directory.
struct HostEntry {
  std::string dos_name;
  std::string host_name;
  struct stat st {};
};

// Calls each(name) for every name of an open directory but '.' and '..'.
// A fresh descriptor of its own, so that nothing needs rewinding. 0, or
// -errno.
template <typename Each>
int for_each_name(int dir_fd, Each each) {
  Fd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return -errno;
  // On the heap: bytes_used walks a folder's whole tree, one level in each.
  std::vector<char> buf(32768);  // aligned for any type, struct dirent64 included
  for (;;) {
    ssize_t got = ::getdents64(fd.get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + at);
      at += d->d_reclen;
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      each(d->d_name);
    }
  }
}

// The names of an open directory that DOS can see by name (valid 8.3
// names), each with its DOS spelling; what kind of entry each is stays open.
int32_t read_names(int dir_fd, std::vector<HostEntry>* out) {
  out->clear();
  int rc = for_each_name(dir_fd, [&](const char* name) {
    HostEntry e;
    e.host_name = name;
    if (host_name_to_dos(e.host_name, &e.dos_name)) out->push_back(std::move(e));
  });
  return rc < 0 ? dos_error_from_errno(-rc) : 0;
}

// Which host file or directory a descriptor refers to.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

FileId id_of(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino};
}

// A written file or a changed directory, kept open until a flush makes it
// durable. One per host file: fsync works on the file, not on a descriptor.
struct PendingSync {
  FileId id;
  Fd fd;
  bool dir = false;
};

class HostFile;
struct HostState;

// The host folders this process holds the write lock of, each with the
// descriptor that holds it. Two drives may show one folder; the process
// locks it once (a second flock on another descriptor would refuse it).
std::map<FileId, Fd>& held_locks() {
  static auto* held = new std::map<FileId, Fd>;  // never destroyed: held to the end
  return *held;
}

// One host spelling of a DOS name, and what the host last said of it.
struct Spelling {
  std::string host;
  struct stat st {};
  uint64_t asked = 0;  // when the stat was taken (change_clock()), 0 not yet
};

// The names of a directory as the host last listed them: each DOS name with
// its host spellings in byte order (the upper-case one first).
using DirNames = std::map<std::string, std::vector<Spelling>>;

// A clock that ticks at every stat kept and every change of a host file or
// directory made here, and when each was last changed: a kept stat taken
// before the last change of its file is asked again.
uint64_t change_clock() {
  static uint64_t now = 0;
  return ++now;
}
std::map<FileId, uint64_t>& changed_at() {
  static auto* at = new std::map<FileId, uint64_t>;  // never destroyed, as all_open_files
  return *at;
}
void changed(const FileId& id) {
  changed_at()[id] = change_clock();
}

// Every host medium's state in this process, so that a listing kept by one
// medium follows the changes made through another over the same folder.
std::set<HostState*>& all_states() {
  static auto* states = new std::set<HostState*>;  // never destroyed, as all_open_files
  return *states;
}

// Every open host file of every host medium in this process. Two media may
// show the same host file (two drives over one folder, a folder inside
// another's, a hard link between them), so a write through one must reach
// what a handle of another has read ahead. It mirrors only which host files
// are open, the host's own state, and is empty once they are closed.
std::set<HostFile*>& all_open_files() {
  // Never destroyed, so that a file closed late in the program's end still
  // finds it.
  static auto* files = new std::set<HostFile*>;
  return *files;
}

// The open host files whose writes are gathered (a run kept in memory, or
// room reserved past the end): a reader of the same host file overlays the
// run, and a writer through another handle writes it out first.
std::set<HostFile*>& gathering() {
  static auto* files = new std::set<HostFile*>;  // never destroyed, as all_open_files
  return *files;
}

// The host devices that refused to reserve room: none of their files is
// gathered while any is open, so that no handle's reservation makes
// another's write come back shorter than the host alone would cut it.
std::set<dev_t>& short_of_room() {
  static auto* devices = new std::set<dev_t>;  // never destroyed, as all_open_files
  return *devices;
}

struct HostState {
  HostState() { all_states().insert(this); }
  ~HostState() { all_states().erase(this); }
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  Fd root;
  FileId root_id;
  std::string folder;
  std::string label;
  int64_t capacity_bytes = -1;
  int64_t used_bytes = 0;
  std::set<HostFile*> open_files;         // this medium's own, for its flush
  std::vector<PendingSync> pending_sync;  // written files already closed, changed directories
  // The listings of the directories looked up, by host directory. They follow
  // the program's own creates, removals and renames, on every medium, and are
  // read again after this medium's flush (a disk reset, or its swap), when a
  // diskette changed meanwhile would show.
  std::map<FileId, DirNames> names;
  // The directories opened on the way to an entry, kept with the listings
  // (and dropped with them), so that a path costs no opening twice.
  std::map<FileId, Fd> dir_fds;

  int64_t free_bytes() const {
    if (capacity_bytes < 0) return -1;
    return std::max<int64_t>(0, capacity_bytes - used_bytes);
  }
  bool pending(const FileId& id) const {
    return std::any_of(pending_sync.begin(), pending_sync.end(),
                       [&](const PendingSync& p) { return p.id == id; });
  }
  // Keeps a descriptor until the next flush makes its file durable.
  void sync_later(FileId id, Fd fd, bool dir) {
    if (!fd.ok() || pending(id)) return;
    if (pending_sync.size() >= kMaxPendingSync) {
      ::fsync(pending_sync.front().fd.get());
      pending_sync.erase(pending_sync.begin());
    }
    pending_sync.push_back(PendingSync{id, std::move(fd), dir});
  }
  void file_written(const FileId& id, Fd fd) { sync_later(id, std::move(fd), false); }
  // Every open file of the host file id, on any medium, sees bytes written
  // through any of them, and forgets what it read ahead when the file is
  // emptied.
  // on_host: the bytes reached the host (not kept in a run).
  void written(const HostFile* by, const FileId& id, int64_t pos, const char* data, int64_t n,
               bool on_host);
  void emptied(const FileId& id);
  void dir_changed(int dir_fd, const FileId& id) {
    changed(id);  // its time moves on
    if (!pending(id)) sync_later(id, Fd(::dup(dir_fd)), true);
  }
};

DirNames* listed_names(HostState& state, int dir_fd, const FileId& dir_id, int32_t* rc) {
  auto at = state.names.find(dir_id);
  if (at != state.names.end()) return &at->second;
  std::vector<HostEntry> names;
  *rc = read_names(dir_fd, &names);
  if (*rc < 0) return nullptr;
  DirNames listed;
  for (HostEntry& e : names) listed[e.dos_name].push_back(Spelling{std::move(e.host_name)});
  for (auto& [dos, hosts] : listed) {
    std::sort(hosts.begin(), hosts.end(),
              [](const Spelling& a, const Spelling& b) { return a.host < b.host; });
  }
  return &state.names.emplace(dir_id, std::move(listed)).first->second;
}

// A new host name in a directory, with its stat when it is known.
void name_added(const FileId& dir_id, const std::string& host_name,
                const struct stat* st = nullptr) {
  std::string dos;
  if (!host_name_to_dos(host_name, &dos)) return;
  for (HostState* state : all_states()) {
    auto at = state->names.find(dir_id);
    if (at == state->names.end()) continue;
    std::vector<Spelling>& hosts = at->second[dos];
    auto pos = std::lower_bound(hosts.begin(), hosts.end(), host_name,
                                [](const Spelling& a, const std::string& b) { return a.host < b; });
    if (pos == hosts.end() || pos->host != host_name) pos = hosts.insert(pos, Spelling{host_name});
    pos->asked = 0;
    if (st != nullptr) {
      pos->st = *st;
      pos->asked = change_clock();
    }
  }
}

void name_removed(const FileId& dir_id, const std::string& dos_name, const std::string& host_name) {
  for (HostState* state : all_states()) {
    auto at = state->names.find(dir_id);
    if (at == state->names.end()) continue;
    auto hosts = at->second.find(dos_name);
    if (hosts == at->second.end()) continue;
    std::erase_if(hosts->second, [&](const Spelling& x) { return x.host == host_name; });
    if (hosts->second.empty()) at->second.erase(hosts);
  }
}

// True while a handle that changed the regular file id is open: its size and
// time move on with every write. (Defined after HostFile.)
bool open_and_changed(const FileId& id);
// The size and time DOS sees for a host file: a run kept for it counts.
void with_run(struct stat* st);

// Whether a kept stat still holds. The program's own changes never change an
// entry's kind, identity or permissions (a new file under the name comes with
// its own stat), only sizes, times and link counts: so for what a lookup
// needs any kept stat holds, and for a size or a time (sized) none taken
// before the entry's last change.
bool still_holds(const Spelling& sp, bool sized) {
  if (sp.asked == 0) return false;
  if (!sized) return true;
  const FileId id = id_of(sp.st);
  auto at = changed_at().find(id);
  if (at != changed_at().end() && at->second > sp.asked) return false;
  return !(S_ISREG(sp.st.st_mode) && open_and_changed(id));
}

// The first of a name's host spellings that DOS can see, its stat asked of
// the host only when what is kept may be old; a spelling the host no longer
// has is dropped. Null when none is visible.
Spelling* visible_spelling(int dir_fd, std::vector<Spelling>* hosts, bool sized) {
  for (size_t i = 0; i < hosts->size();) {
    Spelling& sp = (*hosts)[i];
    if (!still_holds(sp, sized)) {
      if (::fstatat(dir_fd, sp.host.c_str(), &sp.st, AT_SYMLINK_NOFOLLOW) != 0) {
        hosts->erase(hosts->begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      sp.asked = change_clock();
    }
    if (visible_kind(sp.st)) return &sp;
    ++i;
  }
  return nullptr;
}

// Finds the entry called name in an open directory. 0, or -kErrFileNotFound.
// Of the host spellings of the name, the first that DOS can see is the one.
// Its size and times are exact only when sized.
int32_t find_entry(HostState& state, int dir_fd, const FileId& dir_id, const std::string& name,
                   HostEntry* found, bool sized = false) {
  int32_t rc = 0;
  DirNames* names = listed_names(state, dir_fd, dir_id, &rc);
  if (names == nullptr) return rc;
  auto at = names->find(name);
  if (at == names->end()) return -kErrFileNotFound;
  const Spelling* sp = visible_spelling(dir_fd, &at->second, sized);
  if (at->second.empty()) names->erase(at);
  if (sp == nullptr) return -kErrFileNotFound;
  found->dos_name = name;
  found->host_name = sp->host;
  found->st = sp->st;
  if (S_ISREG(found->st.st_mode)) with_run(&found->st);
  return 0;
}

// find_entry, the entry's stat asked of the host itself, so that before a
// name is made or emptied a host removal counts at once.
int32_t find_entry_now(HostState& state, int dir_fd, const FileId& dir_id, const std::string& name,
                       HostEntry* found) {
  for (;;) {
    int32_t rc = find_entry(state, dir_fd, dir_id, name, found);
    if (rc < 0) return rc;
    struct stat st {};
    if (::fstatat(dir_fd, found->host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        visible_kind(st)) {
      name_added(dir_id, found->host_name, &st);
      found->st = st;
      if (S_ISREG(st.st_mode)) with_run(&found->st);
      return 0;
    }
    name_removed(dir_id, name, found->host_name);
  }
}

// Reads of up to kSmallReadBytes (a channel reads 256 at a time) are served
// from what was read ahead; larger ones go straight to the host. A handle
// keeps kAheadWindows windows, each aligned to kAheadMin: one that the reads
// run on past grows (doubling up to kAheadMax) and moves on, while a jump
// fills the least recently used one with kAheadMin bytes. So a library's
// directory, walked again for every lookup, stays at hand beside the member
// being read, and neither fetches much more than is used.
constexpr uint32_t kSmallReadBytes = 4096;
constexpr uint32_t kAheadMin = 4096;
constexpr uint32_t kAheadMax = 64 * 1024;
constexpr int kAheadWindows = 4;

// Bytes read ahead: [pos, pos + len) of the file.
struct Ahead {
  std::vector<char> bytes;
  int64_t pos = 0;
  uint32_t len = 0;
  uint32_t size = kAheadMin;  // what the last fill asked for
  uint64_t used = 0;          // when it last served a read
  bool holds(int64_t at, uint32_t n) const {
    return at >= pos && at + n <= pos + static_cast<int64_t>(len);
  }
  bool reaches(int64_t at) const {
    return len > 0 && at >= pos && at <= pos + static_cast<int64_t>(len);
  }
};

class HostFile : public MediumFile {
 public:
  HostFile(std::shared_ptr<HostState> state, Fd fd, Access access, const struct stat& st)
      : state_(std::move(state)),
        fd_(std::move(fd)),
        access_(access),
        id_(id_of(st)),
        size_(st.st_size) {
    state_->open_files.insert(this);
    all_open_files().insert(this);
  }
  ~HostFile() override { close(); }

  int32_t read(void* buf, uint32_t n) override {
    if (!fd_.ok()) return -kErrInvalidHandle;
    if (access_ == Access::kWrite) return -kErrAccessDenied;
    // The size is known without asking the host while nothing else changes
    // the file: at the end nothing is read, and a read that runs past the end
    // is served from a window that holds what the file has.
    const int64_t file_size = size_now();
    if (file_size < 0) return static_cast<int32_t>(file_size);
    if (pos_ >= file_size || n == 0) return 0;
    const uint32_t has = static_cast<uint32_t>(std::min<int64_t>(n, file_size - pos_));
    for (Ahead& w : ahead_) {
      if (w.holds(pos_, has)) {
        std::memcpy(buf, w.bytes.data() + (pos_ - w.pos), has);
        pos_ += has;
        w.used = ++tick_;
        return static_cast<int32_t>(has);
      }
    }
    if (n > kSmallReadBytes) return read_at(buf, n);
    const int64_t at = pos_;
    Ahead* w = &ahead_[0];
    for (Ahead& x : ahead_) {
      if (x.used < w->used) w = &x;
    }
    uint32_t size = kAheadMin;
    for (Ahead& x : ahead_) {
      if (x.reaches(at)) {  // the reads run on past it
        w = &x;
        size = std::min(x.size * 2, kAheadMax);
        break;
      }
    }
    const int64_t start = at / kAheadMin * kAheadMin;
    // The window covers the whole request, which may begin late in its
    // first aligned block.
    const int64_t cover = (at + n - start + kAheadMin - 1) / kAheadMin * kAheadMin;
    const int64_t want = std::max<int64_t>(size, cover);
    // The bytes read ahead mirror the file: every write through any handle
    // of the same host file goes into them too (HostState::written).
    w->bytes.resize(static_cast<size_t>(want));
    w->len = 0;
    w->size = static_cast<uint32_t>(want);
    w->used = ++tick_;
    pos_ = start;
    int32_t got = read_at(w->bytes.data(), static_cast<uint32_t>(want));
    pos_ = at;
    if (got < 0) return got;
    w->pos = start;
    w->len = static_cast<uint32_t>(got);
    const uint32_t k = static_cast<uint32_t>(std::clamp<int64_t>(start + got - at, 0, n));
    if (k > 0) std::memcpy(buf, w->bytes.data() + (at - start), k);
    pos_ = at + k;
    return static_cast<int32_t>(k);
  }

  // Puts bytes just written to [pos, pos + n) of the file into what was read
  // ahead. A window that the write reaches the end of takes the bytes past
  // it too, while it has room (a fill that met the end of the file), so that
  // a file read back as it grows (a library's last block) is not read again.
  void patch(int64_t pos, const char* data, int64_t n) {
    for (Ahead& w : ahead_) {
      if (w.len == 0) continue;
      const int64_t end = w.pos + static_cast<int64_t>(w.len);
      const int64_t from = std::max(pos, w.pos);
      const int64_t to = std::min(pos + n, end);
      if (from < to) std::memcpy(w.bytes.data() + (from - w.pos), data + (from - pos), to - from);
      const int64_t room = w.pos + static_cast<int64_t>(w.bytes.size());
      if (pos <= end && pos + n > end && end < room) {
        const int64_t upto = std::min(pos + n, room);
        std::memcpy(w.bytes.data() + (end - w.pos), data + (end - pos), upto - end);
        w.len = static_cast<uint32_t>(upto - w.pos);
      }
    }
  }
  void forget_ahead() {
    for (Ahead& w : ahead_) w.len = 0;
  }
  const FileId& id() const { return id_; }

  int32_t write(const void* buf, uint32_t n) override {
    if (!fd_.ok()) return -kErrInvalidHandle;
    if (access_ == Access::kRead) return -kErrAccessDenied;
    if (lost_ < 0) return report_lost();
    settle_others();
    int64_t end = pos_ + n;
    // The size matters only to a medium with a capacity: only growth takes
    // room; overwriting what is there always fits.
    int64_t size = -1;
    if (state_->capacity_bytes >= 0) {
      size = size_now();
      if (size < 0) return static_cast<int32_t>(size);
      int64_t free = state_->free_bytes();
      if (end > size) end = std::max(std::min(end, size + free), std::min(pos_, size));
    }
    if (end <= pos_) return 0;
    const char* p = static_cast<const char*>(buf);
    int64_t done = gather(p, end - pos_);
    if (done < 0) return static_cast<int32_t>(done);
    const bool on_host = done == 0;
    if (on_host) {
      // Straight to the host, after what is kept, so that the host always
      // gets this handle's writes in their order.
      if (settle(false) < 0) return report_lost();
      done = write_through(p, end);
      if (done < 0) return static_cast<int32_t>(done);
    }
    if (done > 0) {
      dirty_ = changed_ = true;
      state_->written(this, id_, pos_, p, done, on_host);
    }
    if (size >= 0 && pos_ + done > size) state_->used_bytes += pos_ + done - size;
    pos_ += done;
    return static_cast<int32_t>(done);
  }

  // Reads at the file position, from the host and from the run any handle of
  // the file keeps, and advances it.
  int32_t read_at(void* buf, uint32_t n) {
    int64_t got = 0;
    for (;;) {
      ssize_t r = ::pread(fd_.get(), buf, n, pos_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return dos_error_from_errno(errno);
      got = r;
      break;
    }
    if (HostFile* g = gatherer()) got = g->run_.overlay(pos_, static_cast<char*>(buf), n, got);
    pos_ += got;
    return static_cast<int32_t>(got);
  }

  int64_t seek(int64_t offset, int whence) override {
    if (!fd_.ok()) return -kErrInvalidHandle;
    int64_t base = 0;
    if (whence == 1) {
      base = pos_;
    } else if (whence == 2) {
      base = size_now();
      if (base < 0) return base;
    } else if (whence != 0) {
      return -kErrInvalidFunction;
    }
    if (base + offset < 0) return -kErrInvalidFunction;
    pos_ = base + offset;
    return pos_;
  }

  int64_t resize(int64_t length) override {
    if (!fd_.ok()) return -kErrInvalidHandle;
    if (access_ == Access::kRead) return -kErrAccessDenied;
    if (lost_ < 0) return report_lost();
    settle_others();
    if (settle(true) < 0) return report_lost();
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return dos_error_from_errno(errno);
    const int64_t size = st.st_size;
    if (state_->capacity_bytes >= 0 && length - size > state_->free_bytes()) return size;
    if (::ftruncate(fd_.get(), length) != 0) return dos_error_from_errno(errno);
    dirty_ = changed_ = true;
    state_->emptied(id_);  // what any handle read ahead may lie past the new end
    size_ = length;
    if (state_->capacity_bytes >= 0) {
      state_->used_bytes = std::max<int64_t>(0, state_->used_bytes + length - size);
    }
    return length;
  }

  // A failed write of what was kept comes back here: from this handle's
  // next write or resize, or at the latest from its close.
  int32_t close() override {
    if (!fd_.ok()) return -kErrInvalidHandle;
    (void)settle(true);
    const int32_t lost = report_lost();
    state_->open_files.erase(this);
    all_open_files().erase(this);
    gathering().erase(this);
    if (changed_) changed(id_);  // a kept stat of the file is asked again
    // With no file of the device open, no room is reserved on it: gathering
    // may start again.
    if (short_of_room().count(id_.dev) != 0 &&
        std::none_of(all_open_files().begin(), all_open_files().end(),
                     [&](const HostFile* f) { return f->id_.dev == id_.dev; }))
      short_of_room().erase(id_.dev);
    if (dirty_) {
      state_->file_written(id_, std::move(fd_));
      return lost;
    }
    int fd = fd_.release();
    if (::close(fd) != 0 && errno != EINTR && lost == 0) return dos_error_from_errno(errno);
    return lost;
  }

  // The descriptor of an open file written since the last flush, or -1.
  int dirty_fd() const { return dirty_ && fd_.ok() ? fd_.get() : -1; }
  void synced() { dirty_ = false; }

  // Writes out what this handle keeps and, with release, gives back the
  // room reserved past the end. 0, or the error, which is also kept for this
  // handle's own next call (report_lost), so that it is never lost.
  int32_t settle(bool release) {
    int32_t rc = 0;
    if (!run_.empty()) {
      const int64_t end = run_.end();
      const int e = run_.write_out(fd_.get());
      if (e < 0) {
        rc = dos_error_from_errno(-e);
        forget_unwritten(std::max(size_, end));
      } else {
        size_ = std::max(size_, end);
        for (HostFile* f : all_open_files()) {
          if (f != this && f->id_ == id_) f->host_reaches(end);
        }
      }
    }
    if (release && run_.reserved() > 0) {
      // The size is asked of the host here, whatever this handle knows: a
      // wrong one would cut the file.
      struct stat st {};
      const int e = ::fstat(fd_.get(), &st) != 0 ? -errno : run_.release(fd_.get(), st.st_size);
      if (e < 0 && rc == 0) rc = dos_error_from_errno(-e);
    }
    if (run_.empty() && run_.reserved() == 0) gathering().erase(this);
    if (rc < 0 && lost_ == 0) lost_ = rc;
    return rc;
  }
  // What any other handle changes of the file: the size this one knew may
  // be old, or the host's file now reaches at least to end.
  void host_changed() { size_ = -1; }
  void host_reaches(int64_t end) {
    if (size_ >= 0) size_ = std::max(size_, end);
  }
  // Whether this handle changed the file (its size, its time).
  bool changed_file() const { return changed_; }
  // The size and time DOS sees for the file whose host stat is st: the run
  // kept for it, if any, counts.
  static void with_run(struct stat* st) {
    const FileId id = id_of(*st);
    for (HostFile* f : gathering()) {
      if (f->id_ != id || f->run_.empty()) continue;
      st->st_size = std::max<int64_t>(st->st_size, f->run_.end());
      st->st_mtime = std::max(st->st_mtime, f->taken_at_);
    }
  }
  // Writes out every run kept for the host file id (before it is emptied).
  static void settle_all(const FileId& id) {
    std::vector<HostFile*> files(gathering().begin(), gathering().end());
    for (HostFile* f : files) {
      if (f->id_ == id) (void)f->settle(true);
    }
  }

 private:
  // Writes shorter than this are gathered: longer ones gain little.
  static constexpr int64_t kGatherBelow = 8192;
  // A run starts at the third write in a row that continues the last one,
  // so that a file written in one or two writes costs no more than before.
  static constexpr int kGatherAfter = 2;

  // Keeps n bytes at the position in this handle's run, or 0 when they go
  // straight to the host (or -error).
  int64_t gather(const char* p, int64_t n) {
    const bool follows = pos_ == last_end_;
    streak_ = follows ? streak_ + 1 : 0;
    last_end_ = pos_ + n;
    if (n >= kGatherBelow || run_.out_of_room() || short_of_room().count(id_.dev) != 0) return 0;
    if (!run_.empty() && size_ < 0) return 0;  // not to be: the run goes out first
    if (run_.empty()) {
      if (streak_ < kGatherAfter && !gathered_) return 0;
      const int64_t size = host_size();
      if (size < 0 || pos_ != size) return 0;  // a run always continues what the host holds
    }
    const int64_t logical = run_.empty() ? size_ : std::max(size_, run_.end());
    const int64_t begin = run_.empty() ? -1 : run_.begin();
    const int64_t kept = run_.take(fd_.get(), size_, pos_, p, static_cast<size_t>(n));
    if (begin >= 0 && (run_.empty() || run_.begin() != begin)) {
      // The run went out (full, or no room left): the host file grew under
      // every other handle.
      for (HostFile* f : all_open_files()) {
        if (f != this && f->id_ == id_) f->host_changed();
      }
    }
    if (kept < 0) {
      forget_unwritten(logical);
      return dos_error_from_errno(static_cast<int>(-kept));
    }
    if (kept == 0) {
      // No room to promise: nobody's reservation may stand in the way of
      // the host's own answer to the writes that follow.
      if (run_.out_of_room()) {
        size_ = -1;
        short_of_room().insert(id_.dev);
        std::vector<HostFile*> others(gathering().begin(), gathering().end());
        for (HostFile* f : others) {
          if (f->id_.dev == id_.dev) (void)f->settle(true);
        }
      }
      return 0;
    }
    size_ = run_.begin();  // the host holds what comes before the run
    gathering().insert(this);
    gathered_ = true;
    taken_at_ = ::time(nullptr);
    return kept;
  }

  // Writes [pos_, end) to the host: short when the host disk is full.
  int64_t write_through(const char* p, int64_t end) {
    int64_t done = 0;
    while (pos_ + done < end) {
      ssize_t put =
          ::pwrite(fd_.get(), p + done, static_cast<size_t>(end - pos_ - done), pos_ + done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) break;  // full: short
      if (put < 0) {
        if (done == 0) return dos_error_from_errno(errno);
        break;
      }
      if (put == 0) break;
      done += put;
    }
    if (size_ >= 0) size_ = std::max(size_, pos_ + done);
    return done;
  }

  // The file's size as the host has it, known without asking while nothing
  // else changes it.
  int64_t host_size() {
    if (size_ >= 0) return size_;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return dos_error_from_errno(errno);
    size_ = st.st_size;
    return size_;
  }
  // The file's size as DOS sees it: the host's, and any run kept for it.
  int64_t size_now() {
    HostFile* g = gatherer();
    if (g != nullptr && !g->run_.empty()) return std::max(g->host_size(), g->run_.end());
    return host_size();
  }
  // The handle of the same host file that keeps a run or room, if any.
  HostFile* gatherer() const {
    for (HostFile* f : gathering()) {
      if (f->id_ == id_) return f;
    }
    return nullptr;
  }
  // Another handle of the file writes: what this one keeps goes first.
  void settle_others() {
    if (gathering().empty()) return;
    HostFile* g = gatherer();
    if (g == nullptr || g == this) return;
    (void)g->settle(true);
    size_ = -1;
  }
  // A run that did not reach the host: no handle may show its bytes, and
  // the room a capacity counted for them (up to logical, the size DOS saw)
  // is counted again from what the host holds.
  void forget_unwritten(int64_t logical) {
    size_ = -1;
    state_->emptied(id_);
    const int64_t held = host_size();
    if (state_->capacity_bytes < 0 || held < 0) return;
    state_->used_bytes -= std::clamp<int64_t>(logical - held, 0, state_->used_bytes);
  }
  int32_t report_lost() {
    const int32_t rc = lost_;
    lost_ = 0;
    return rc;
  }

  std::shared_ptr<HostState> state_;
  Fd fd_;
  Access access_;
  FileId id_;
  int64_t pos_ = 0;
  bool dirty_ = false;
  Ahead ahead_[kAheadWindows];
  uint64_t tick_ = 0;
  WriteRun run_;
  int64_t size_ = -1;      // the host file's size, -1 when not known
  bool changed_ = false;   // written or cut through this handle
  int64_t last_end_ = -1;  // where the last write through this handle ended
  int streak_ = 0;         // writes in a row that continued the last one
  bool gathered_ = false;  // a run was kept before: the next starts at once
  time_t taken_at_ = 0;    // when the run last took bytes
  int32_t lost_ = 0;       // a failed write of a run, not yet reported
};

void HostState::written(const HostFile* by, const FileId& id, int64_t pos, const char* data,
                        int64_t n, bool on_host) {
  for (HostFile* f : all_open_files()) {
    if (f->id() != id) continue;
    f->patch(pos, data, n);
    if (f == by) continue;
    if (on_host)
      f->host_reaches(pos + n);
    else
      f->host_changed();
  }
}

void HostState::emptied(const FileId& id) {
  changed(id);
  for (HostFile* f : all_open_files()) {
    if (f->id() == id) {
      f->forget_ahead();
      f->host_changed();
    }
  }
}

bool open_and_changed(const FileId& id) {
  return std::any_of(all_open_files().begin(), all_open_files().end(),
                     [&](const HostFile* f) { return f->id() == id && f->changed_file(); });
}

void with_run(struct stat* st) {
  HostFile::with_run(st);
}

// An open directory of the medium: the root's descriptor, or one of its own.
struct Dir {
  Fd owned;
  int fd = -1;
  FileId id;
};

class HostMedium : public Medium {
 public:
  explicit HostMedium(std::shared_ptr<HostState> state) : state_(std::move(state)) {}

  int32_t open(const MediumPath& path, Access access, std::unique_ptr<MediumFile>* file) override {
    if (path.empty()) return -kErrAccessDenied;
    Dir dir;
    HostEntry e;
    int32_t rc = locate(path, &dir, &e);
    if (rc < 0) return rc;
    if (S_ISDIR(e.st.st_mode)) return -kErrAccessDenied;
    if (access != Access::kRead && (attr_of(e.st) & kAttrReadOnly)) return -kErrAccessDenied;
    int flags = access == Access::kRead ? O_RDONLY : access == Access::kWrite ? O_WRONLY : O_RDWR;
    Fd fd(::openat(dir.fd, e.host_name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) return failed_in(dir, e, errno);
    struct stat st {};
    if (!regular_file(fd.get(), &st)) return -kErrAccessDenied;
    *file = std::make_unique<HostFile>(state_, std::move(fd), access, st);
    return 0;
  }

  int32_t create(const MediumPath& path, std::unique_ptr<MediumFile>* file) override {
    if (path.empty()) return -kErrAccessDenied;
    Dir dir;
    int32_t rc = open_dir(path, path.size() - 1, &dir);
    if (rc < 0) return rc;
    HostEntry e;
    rc = find_entry_now(*state_, dir.fd, dir.id, path.back(), &e);
    if (rc < 0 && rc != -kErrFileNotFound) return rc;
    Fd fd;
    struct stat st {};
    if (rc == 0) {
      if (S_ISDIR(e.st.st_mode) || (attr_of(e.st) & kAttrReadOnly)) return -kErrAccessDenied;
      HostFile::settle_all(id_of(e.st));  // nothing kept may land in the emptied file
      if (e.st.st_nlink > 1) {
        // Another name shares the file: it keeps the old bytes, and this
        // name gets a new file (the old one's bytes stay in use).
        rc = fresh_file(dir.fd, e.host_name, &fd);
        if (rc < 0) return rc;
        changed(id_of(e.st));  // one link fewer
        if (!regular_file(fd.get(), &st)) return -kErrAccessDenied;
      } else {
        fd = Fd(::openat(dir.fd, e.host_name.c_str(),
                         O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd.ok()) return failed_in(dir, e, errno);
        if (!regular_file(fd.get(), &st)) return -kErrAccessDenied;
        state_->used_bytes -= std::min<int64_t>(state_->used_bytes, e.st.st_size);
        state_->emptied(id_of(st));
      }
      name_added(dir.id, e.host_name, &st);
    } else {
      // O_EXCL: an invisible entry (a link, say) of that name is never reused.
      fd = Fd(::openat(dir.fd, path.back().c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!fd.ok()) return failed_in(dir, errno);
      if (!regular_file(fd.get(), &st)) {
        name_added(dir.id, path.back());
        return -kErrAccessDenied;
      }
      name_added(dir.id, path.back(), &st);
    }
    state_->dir_changed(dir.fd, dir.id);
    *file = std::make_unique<HostFile>(state_, std::move(fd), Access::kReadWrite, st);
    return 0;
  }

  int32_t attributes(const MediumPath& path, uint8_t* attr) override {
    if (path.empty()) {
      *attr = kAttrDirectory;
      return 0;
    }
    Dir dir;
    HostEntry e;
    int32_t rc = locate(path, &dir, &e);
    if (rc < 0) return rc;
    *attr = attr_of(e.st);
    return 0;
  }

  int32_t make_dir(const MediumPath& path) override {
    if (path.empty()) return -kErrAccessDenied;
    Dir dir;
    int32_t rc = open_dir(path, path.size() - 1, &dir);
    if (rc < 0) return rc;
    HostEntry e;
    rc = find_entry_now(*state_, dir.fd, dir.id, path.back(), &e);
    if (rc == 0) return -kErrAccessDenied;
    if (rc != -kErrFileNotFound) return rc;
    if (::mkdirat(dir.fd, path.back().c_str(), 0777) != 0) return failed_in(dir, errno);
    name_added(dir.id, path.back());
    state_->dir_changed(dir.fd, dir.id);
    return 0;
  }

  int32_t remove(const MediumPath& path) override {
    if (path.empty()) return -kErrAccessDenied;
    Dir dir;
    int32_t rc = open_dir(path, path.size() - 1, &dir);
    if (rc < 0) return rc;
    HostEntry e;
    rc = find_entry_now(*state_, dir.fd, dir.id, path.back(), &e);
    if (rc < 0) return rc == -kErrFileNotFound ? failed_in(dir, ENOENT) : rc;
    if (S_ISDIR(e.st.st_mode) || (attr_of(e.st) & kAttrReadOnly)) return -kErrAccessDenied;
    if (::unlinkat(dir.fd, e.host_name.c_str(), 0) != 0) return failed_in(dir, e, errno);
    changed(id_of(e.st));  // one link fewer
    name_removed(dir.id, e.dos_name, e.host_name);
    state_->used_bytes -= std::min<int64_t>(state_->used_bytes, e.st.st_size);
    state_->dir_changed(dir.fd, dir.id);
    return 0;
  }

  int32_t rename(const MediumPath& from, const MediumPath& to) override {
    if (from.empty() || to.empty()) return -kErrAccessDenied;
    Dir from_dir, to_dir;
    HostEntry e;
    int32_t rc = locate(from, &from_dir, &e);
    if (rc < 0) return rc;
    rc = open_dir(to, to.size() - 1, &to_dir);
    if (rc < 0) return rc;
    HostEntry existing;
    rc = find_entry_now(*state_, to_dir.fd, to_dir.id, to.back(), &existing);
    if (rc == 0) return -kErrAccessDenied;
    if (rc != -kErrFileNotFound) return rc;
    if (S_ISDIR(e.st.st_mode) && to.size() > from.size() &&
        std::equal(from.begin(), from.end(), to.begin()))
      return -kErrAccessDenied;  // a directory cannot move into itself
    // A file shows under its new name with all its bytes on the host.
    if (S_ISREG(e.st.st_mode)) HostFile::settle_all(id_of(e.st));
    // RENAME_NOREPLACE: an invisible entry of the new name is never replaced.
    if (::renameat2(from_dir.fd, e.host_name.c_str(), to_dir.fd, to.back().c_str(),
                    RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return failed_in(from_dir, e, errno);
      struct stat st {};
      if (::fstatat(to_dir.fd, to.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return -kErrAccessDenied;
      if (::renameat(from_dir.fd, e.host_name.c_str(), to_dir.fd, to.back().c_str()) != 0)
        return failed_in(from_dir, e, errno);
    }
    name_removed(from_dir.id, e.dos_name, e.host_name);
    struct stat moved {};
    if (::fstatat(to_dir.fd, to.back().c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0)
      name_added(to_dir.id, to.back(), &moved);
    else
      name_added(to_dir.id, to.back());
    state_->dir_changed(from_dir.fd, from_dir.id);
    state_->dir_changed(to_dir.fd, to_dir.id);
    return 0;
  }

  int32_t list(const MediumPath& dir_path, std::vector<DirEntry>* entries) override {
    Dir dir;
    int32_t rc = open_dir(dir_path, dir_path.size(), &dir);
    if (rc < 0) return rc;
    DirNames* names = listed_names(*state_, dir.fd, dir.id, &rc);
    if (names == nullptr) return rc;
    entries->clear();
    for (auto at = names->begin(); at != names->end();) {
      const Spelling* sp = visible_spelling(dir.fd, &at->second, true);
      if (sp != nullptr) {
        struct stat st = sp->st;
        DirEntry e;
        e.name = at->first;
        e.attr = attr_of(st);
        if (S_ISREG(st.st_mode)) {
          with_run(&st);
          e.size_bytes = static_cast<uint32_t>(std::min<int64_t>(st.st_size, UINT32_MAX));
        }
        dos_stamp(st.st_mtime, &e.time, &e.date);
        entries->push_back(e);
      }
      at = at->second.empty() ? names->erase(at) : std::next(at);
    }
    return 0;
  }

  std::string label() const override { return state_->label; }
  int64_t free_bytes() const override { return state_->free_bytes(); }

  void flush() override {
    // What is kept goes to the host first; a failure comes back from the
    // handle's next call or its close.
    for (HostFile* f : state_->open_files) (void)f->settle(true);
    std::vector<int> files, dirs;
    for (HostFile* f : state_->open_files) {
      if (f->dirty_fd() >= 0 && !state_->pending(f->id())) files.push_back(f->dirty_fd());
    }
    for (const PendingSync& p : state_->pending_sync) (p.dir ? dirs : files).push_back(p.fd.get());
    // Start the data of every file on its way first, so that the fsyncs that
    // follow wait for one round of writes rather than one each.
    for (int fd : files) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (int fd : files) ::fsync(fd);
    for (int fd : dirs) ::fsync(fd);
    for (HostFile* f : state_->open_files) f->synced();
    state_->pending_sync.clear();
    state_->names.clear();  // a diskette changed meanwhile shows from here on
    state_->dir_fds.clear();
  }

  std::string describe() const override { return "folder '" + state_->folder + "'"; }

  // An advisory lock on the folder itself, invisible to DOS; the host drops
  // it when the process ends, however it ends. A host that cannot lock
  // (some network file systems) leaves the medium unlocked.
  int32_t lock_for_write() override {
    if (held_locks().count(state_->root_id) != 0) return 0;
    Fd fd(::openat(state_->root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return 0;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      return errno == EWOULDBLOCK ? -kErrAccessDenied : 0;
    }
    held_locks().emplace(state_->root_id, std::move(fd));
    return 0;
  }

  // The host file itself: two drives over one folder, or a folder inside
  // another's, show one entry under two paths.
  int32_t entry_id(const MediumPath& path, EntryId* id) override {
    struct stat st {};
    if (path.empty()) {
      if (::fstat(state_->root.get(), &st) != 0) return dos_error_from_errno(errno);
    } else {
      Dir dir;
      HostEntry e;
      int32_t rc = locate(path, &dir, &e);
      if (rc < 0) return rc;
      st = e.st;
    }
    static const char host_space = 0;
    id->space = &host_space;
    id->key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    return 0;
  }

 private:
  std::shared_ptr<HostState> state_;

  // A new, empty file under host_name in place of the one there, made under
  // a name DOS cannot see and renamed over it in one step, so that the name
  // always holds a file.
  static int32_t fresh_file(int dir_fd, const std::string& host_name, Fd* out) {
    const std::string temp = ".~" + host_name;
    (void)::unlinkat(dir_fd, temp.c_str(), 0);  // left by a run that ended here
    Fd fd(::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.ok()) return dos_error_from_errno(errno);
    if (::renameat(dir_fd, temp.c_str(), dir_fd, host_name.c_str()) != 0) {
      const int e = errno;
      (void)::unlinkat(dir_fd, temp.c_str(), 0);
      return dos_error_from_errno(e);
    }
    *out = std::move(fd);
    return 0;
  }

  // True when fd is a regular file; what the host says of it goes to st.
  static bool regular_file(int fd, struct stat* st) {
    return ::fstat(fd, st) == 0 && S_ISREG(st->st_mode);
  }

  // Opens the directory named by the first count components of path.
  int32_t open_dir(const MediumPath& path, size_t count, Dir* out) const {
    Dir dir;
    dir.fd = state_->root.get();
    dir.id = state_->root_id;
    for (size_t i = 0; i < count; ++i) {
      HostEntry e;
      int32_t rc = find_entry(*state_, dir.fd, dir.id, path[i], &e);
      if (rc == -kErrFileNotFound || (rc == 0 && !S_ISDIR(e.st.st_mode))) return -kErrPathNotFound;
      if (rc < 0) return rc;
      dir.id = id_of(e.st);
      auto kept = state_->dir_fds.find(dir.id);
      if (kept != state_->dir_fds.end()) {
        dir.fd = kept->second.get();
        continue;
      }
      Fd next(
          ::openat(dir.fd, e.host_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.ok()) return errno == ENOENT ? -kErrPathNotFound : dos_error_from_errno(errno);
      if (state_->dir_fds.size() < kMaxKeptDirs) {
        dir.fd = next.get();
        state_->dir_fds.emplace(dir.id, std::move(next));
      } else {
        dir.owned = std::move(next);
        dir.fd = dir.owned.get();
      }
    }
    *out = std::move(dir);
    return 0;
  }

  // What a host call in dir that failed with err means to DOS. The host may
  // have removed what the listings still hold: a directory removed on the
  // way (no links left) makes the path not found, and the listings are read
  // again from here on.
  int32_t failed_in(const Dir& dir, int err) const {
    struct stat st {};
    if (err == ENOENT && ::fstat(dir.fd, &st) == 0 && st.st_nlink == 0) {
      state_->names.clear();
      state_->dir_fds.clear();
      return -kErrPathNotFound;
    }
    return dos_error_from_errno(err);
  }
  // The same for the entry e of dir, which the host may have removed.
  int32_t failed_in(const Dir& dir, const HostEntry& e, int err) const {
    const int32_t rc = failed_in(dir, err);
    if (err == ENOENT && rc != -kErrPathNotFound) name_removed(dir.id, e.dos_name, e.host_name);
    return rc;
  }

  // The parent directory of path and path's own entry.
  int32_t locate(const MediumPath& path, Dir* dir, HostEntry* e) const {
    int32_t rc = open_dir(path, path.size() - 1, dir);
    if (rc < 0) return rc;
    return find_entry(*state_, dir->fd, dir->id, path.back(), e);
  }
};

// Bytes taken by the regular files below an open folder (links not followed).
int64_t bytes_used(int dir_fd) {
  int64_t sum = 0;
  (void)for_each_name(dir_fd, [&](const char* name) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(st.st_mode)) {
      sum += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.ok()) sum += bytes_used(sub.get());
    }
  });
  return sum;
}

}  // namespace

std::unique_ptr<Medium> make_host_medium(const std::string& folder, const std::string& label,
                                         int64_t capacity_bytes, std::string* error) {
  auto state = std::make_shared<HostState>();
  state->root = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state->root.ok()) {
    int e = errno;
    struct stat st {};
    if (error) {
      if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        *error = "medium folder '" + folder + "' is not a folder";
      else if (e == ENOENT || e == ENOTDIR)
        *error = "medium folder '" + folder + "' does not exist";
      else
        *error = "medium folder '" + folder + "' cannot be opened: " + std::strerror(e);
    }
    return nullptr;
  }
  state->folder = folder;
  state->label = label;
  state->capacity_bytes = capacity_bytes;
  struct stat st {};
  if (::fstat(state->root.get(), &st) == 0) state->root_id = id_of(st);
  if (capacity_bytes >= 0) state->used_bytes = bytes_used(state->root.get());
  return std::make_unique<HostMedium>(std::move(state));
}

}  // namespace platform
