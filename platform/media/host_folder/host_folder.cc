// A host folder as a medium. Every DOS path is resolved one component at a
// time below a descriptor of the medium's folder: each directory is listed,
// the entry whose DOS name matches is chosen, and the next directory is
// opened with O_NOFOLLOW. No host path string from a program ever reaches the
// host, so '..', symbolic links and odd names cannot lead outside.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/dos/dos_name.h"
#include "platform/media/host_calls.h"
#include "platform/media/host_folder/host_file.h"
#include "platform/media/host_folder/host_internal.h"
#include "platform/media/media.h"
#include "platform/media/shown_text.h"

namespace platform {
namespace host_folder {
namespace {

constexpr unsigned kWriteAndWait =
    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

// An open directory of the medium: the root's descriptor, or one kept with
// the listings (or, past those, one of its own).
struct Dir {
  std::shared_ptr<const Fd> handle;
  int fd = -1;
  FileId id;
};

class HostMedium : public Medium {
 public:
  explicit HostMedium(std::shared_ptr<HostState> state) : state_(std::move(state)) {}

  int32_t open(const MediumPath& path, Access access, std::unique_ptr<MediumFile>* file) override {
    if (path.empty()) return -kErrAccessDenied;
    Dir dir;
    int32_t rc = open_dir(path, path.size() - 1, &dir);
    if (rc < 0) return rc;
    if (open_listed_file(dir, path.back(), access, file, &rc)) return rc;
    HostEntry e;
    rc = find_entry(*state_, dir.fd, dir.id, path.back(), &e);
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
    HostEntry e;
    int32_t rc = locate_now(path, &dir, &e);
    if (rc < 0 && rc != -kErrFileNotFound) return rc;
    Fd fd;
    struct stat st {};
    const bool made = rc != 0;
    rc = made ? new_file(dir, path.back(), &fd) : emptied_file(dir, e, &fd, &st);
    if (rc < 0) return rc;
    state_->dir_changed(dir.handle, dir.id);
    if (made)
      *file = std::make_unique<HostFile>(state_, std::move(fd), HostFile::Made{}, dir.id.dev);
    else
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
    HostEntry e;
    int32_t rc = locate_now(path, &dir, &e);
    if (rc == 0) return -kErrAccessDenied;
    if (rc != -kErrFileNotFound) return rc;
    // On a diskette a directory takes a cluster; a full one has none for it.
    const bool takes_room = state_->capacity_bytes >= 0 && state_->cluster_bytes > 1;
    if (takes_room && state_->free_bytes() < state_->cluster_bytes) return -kErrAccessDenied;
    if (::mkdirat(dir.fd, path.back().c_str(), 0777) != 0) return failed_in(dir, errno);
    if (takes_room) state_->add_used(state_->cluster_bytes);
    kept_new_dir(dir, path.back());
    state_->dir_changed(dir.handle, dir.id);
    return 0;
  }

  int32_t remove(const MediumPath& path) override {
    if (path.empty()) return -kErrAccessDenied;
    Dir dir;
    HostEntry e;
    int32_t rc = locate_now(path, &dir, &e);
    if (rc < 0) return rc == -kErrFileNotFound ? failed_in(dir, ENOENT) : rc;
    if (S_ISDIR(e.st.st_mode) || (attr_of(e.st) & kAttrReadOnly)) return -kErrAccessDenied;
    if (::unlinkat(dir.fd, e.host_name.c_str(), 0) != 0) return failed_in(dir, e, errno);
    changed(id_of(e.st));  // one link fewer
    name_removed(dir.id, e.dos_name, e.host_name);
    state_->resized(e.st.st_size, 0);
    state_->dir_changed(dir.handle, dir.id);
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
    state_->dir_changed(from_dir.handle, from_dir.id);
    state_->dir_changed(to_dir.handle, to_dir.id);
    return 0;
  }

  int32_t list(const MediumPath& dir_path, std::vector<DirEntry>* entries) override {
    return list_of(dir_path, nullptr, entries);
  }

  // Only the names that match are asked of the host for their size and date.
  int32_t list_matching(const MediumPath& dir_path, const char pattern[11],
                        std::vector<DirEntry>* entries) override {
    return list_of(dir_path, pattern, entries);
  }

  std::string label() const override { return state_->label; }
  int64_t free_bytes() const override { return state_->free_bytes(); }

  void flush() override { (void)commit(); }

  // The listings and the directories kept with them are read again from
  // here on, so that what changed on the host meanwhile shows. A disk reset
  // keeps them: it makes the program's writes durable, and nothing else
  // happened in between that they do not follow.
  void forget_kept() override {
    state_->names.clear();
    state_->dir_fds.clear();
  }

  // Everything kept and written made durable; -kErrWriteFault when the host
  // could not write some of it, now or at an earlier flush (its error is
  // gone from the descriptor once reported, so every call's answer counts).
  int32_t commit() override {
    bool failed = false;
    // What is kept goes to the host first; a failure also comes back from
    // the handle's next call or its close.
    for (HostFile* f : state_->open_files) failed = f->settle(true) < 0 || failed;
    state_->write_behind.drop();  // what it would start, the syncs do now
    std::vector<int> files, dirs;
    for (HostFile* f : state_->open_files) {
      // A file made here and not told apart from others has no other
      // descriptor pending.
      if (f->dirty_fd() >= 0 && (!f->id_known() || !state_->pending(f->id())))
        files.push_back(f->dirty_fd());
    }
    for (const PendingSync& p : state_->pending_sync) (p.dir ? dirs : files).push_back(p.fd->get());
    // Every file's data written and waited for first, so that the first
    // fsync commits what every file's writing changed and the others find it
    // done: one commit rather than one each (a single file's fsync does all
    // of it itself).
    if (files.size() > 1) {
      for (int fd : files) failed = ::sync_file_range(fd, 0, 0, kWriteAndWait) != 0 || failed;
    }
    for (int fd : files) failed = host_calls().fsync(fd) != 0 || failed;
    for (int fd : dirs) failed = host_calls().fsync(fd) != 0 || failed;
    for (HostFile* f : state_->open_files) f->synced();
    state_->pending_sync.clear();
    state_->lost_write = state_->lost_write || failed;
    return state_->lost_write ? -kErrWriteFault : 0;
  }

  std::string describe() const override { return "folder '" + state_->folder + "'"; }

  // An advisory lock, invisible to DOS, on the folder and the folders above
  // it (lock_domain); the host drops it when the process ends, however it
  // ends.
  int32_t lock_for_write() override { return lock_domain(state_->root.get(), state_->root_id); }

  // What the host says of the file now, not what the listing kept: another
  // program's write moves its size or its modification time, a file put in
  // its place has another inode. Not the change time, which a rename moves.
  int32_t stamp(const MediumPath& path, std::string* out) override {
    if (path.empty()) return -kErrAccessDenied;
    Dir dir;
    HostEntry e;
    int32_t rc = locate_now(path, &dir, &e);
    if (rc < 0) return rc;
    const struct stat& st = e.st;
    *out = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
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
    host_entry_id(id_of(st), id);
    return 0;
  }

 private:
  std::shared_ptr<HostState> state_;

  // The entries of a directory, all of them or those whose names match
  // pattern.
  int32_t list_of(const MediumPath& dir_path, const char* pattern,
                  std::vector<DirEntry>* entries) const {
    Dir dir;
    int32_t rc = open_dir(dir_path, dir_path.size(), &dir);
    if (rc < 0) return rc;
    DirNames* names = listed_names(*state_, dir.fd, dir.id, &rc);
    if (names == nullptr) return rc;
    entries->clear();
    for (auto at = names->begin(); at != names->end();) {
      if (pattern != nullptr && !name_matches(pattern, at->first)) {
        ++at;
        continue;
      }
      const Spelling* sp = visible_spelling(dir.fd, &at->second, true);
      if (sp != nullptr) {
        struct stat st = sp->st;
        DirEntry e;
        e.name = at->first;
        e.attr = attr_of(st);
        if (S_ISREG(st.st_mode)) {
          HostFile::with_run(&st);
          e.size_bytes = static_cast<uint32_t>(std::min<int64_t>(st.st_size, UINT32_MAX));
        }
        dos_stamp(st.st_mtime, &e.time, &e.date);
        entries->push_back(e);
      }
      at = at->second.empty() ? names->erase(at) : std::next(at);
    }
    return 0;
  }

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

  // The existing entry e of dir opened empty for a create: fd and its stat.
  int32_t emptied_file(const Dir& dir, const HostEntry& e, Fd* fd, struct stat* st) const {
    if (S_ISDIR(e.st.st_mode) || (attr_of(e.st) & kAttrReadOnly)) return -kErrAccessDenied;
    HostFile::settle_all(id_of(e.st));  // nothing kept may land in the emptied file
    if (e.st.st_nlink > 1) {
      // Another name shares the file: it keeps the old bytes, and this
      // name gets a new file (the old one's bytes stay in use).
      const int32_t rc = fresh_file(dir.fd, e.host_name, fd);
      if (rc < 0) return rc;
      changed(id_of(e.st));  // one link fewer
      if (!regular_file(fd->get(), st)) return -kErrAccessDenied;
    } else {
      *fd = Fd(::openat(dir.fd, e.host_name.c_str(),
                        O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!fd->ok()) return failed_in(dir, e, errno);
      if (!regular_file(fd->get(), st)) return -kErrAccessDenied;
      state_->resized(e.st.st_size, 0);
      state_->emptied(id_of(*st));
    }
    name_added(dir.id, e.host_name, st);
    return 0;
  }

  // A new file name in dir, made for a create. O_EXCL: an invisible entry
  // (a link, say) of that name is never reused, and what the call makes is
  // a new, empty regular file, so nothing is asked of it: the listing holds
  // it as a file not asked about, and opening it again tells the rest.
  int32_t new_file(const Dir& dir, const std::string& name, Fd* fd) const {
    *fd = Fd(
        ::openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd->ok()) return failed_in(dir, errno);
    name_added(dir.id, name, nullptr, DT_REG);
    return 0;
  }

  // Opens a name the listing holds as a regular file without asking the
  // host about it first: the open's own stat is kept for the entry. False
  // when the name needs the full lookup (asked before, not listed as a
  // file, or the open found otherwise); else the open's result is in *rc.
  bool open_listed_file(const Dir& dir, const std::string& name, Access access,
                        std::unique_ptr<MediumFile>* file, int32_t* rc) const {
    std::string host;
    if (!listed_as_file(*state_, dir.fd, dir.id, name, &host)) return false;
    int flags = access == Access::kRead ? O_RDONLY : access == Access::kWrite ? O_WRONLY : O_RDWR;
    Fd fd(::openat(dir.fd, host.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.ok() || !regular_file(fd.get(), &st)) return false;
    name_added(dir.id, host, &st);
    if (access != Access::kRead && (attr_of(st) & kAttrReadOnly)) {
      *rc = -kErrAccessDenied;
      return true;
    }
    *file = std::make_unique<HostFile>(state_, std::move(fd), access, st);
    *rc = 0;
    return true;
  }

  // A directory just made is opened at once and kept with an empty
  // listing, so that its first use (as a file's home, say) asks the host
  // nothing more.
  void kept_new_dir(const Dir& dir, const std::string& name) const {
    Fd made(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.ok()) dir_opened(made.get());
    struct stat st {};
    if (!made.ok() || ::fstat(made.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      name_added(dir.id, name);  // looked up when first used
      return;
    }
    name_added(dir.id, name, &st);
    const FileId id = id_of(st);
    state_->names.insert_or_assign(id, DirNames{});
    if (state_->dir_fds.size() < kMaxKeptDirs || state_->dir_fds.count(id) != 0)
      state_->dir_fds.insert_or_assign(id, std::make_shared<const Fd>(std::move(made)));
  }

  // True when fd is a regular file; what the host says of it goes to st.
  static bool regular_file(int fd, struct stat* st) {
    return ::fstat(fd, st) == 0 && S_ISREG(st->st_mode);
  }

  // Opens the directory named by the first count components of path.
  int32_t open_dir(const MediumPath& path, size_t count, Dir* out) const {
    Dir dir;
    dir.handle = state_->root_dir();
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
        dir.handle = kept->second;
        dir.fd = dir.handle->get();
        continue;
      }
      Fd next(
          ::openat(dir.fd, e.host_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.ok()) return errno == ENOENT ? -kErrPathNotFound : dos_error_from_errno(errno);
      dir_opened(next.get());
      dir.handle = std::make_shared<const Fd>(std::move(next));
      dir.fd = dir.handle->get();
      if (state_->dir_fds.size() < kMaxKeptDirs) state_->dir_fds.emplace(dir.id, dir.handle);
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
  // The same, the entry's stat asked of the host itself (find_entry_now):
  // -kErrFileNotFound only when the directory is there and the name free.
  int32_t locate_now(const MediumPath& path, Dir* dir, HostEntry* e) const {
    int32_t rc = open_dir(path, path.size() - 1, dir);
    if (rc < 0) return rc;
    return find_entry_now(*state_, dir->fd, dir->id, path.back(), e);
  }
};

}  // namespace
}  // namespace host_folder

std::unique_ptr<Medium> host_medium_if_folder(const std::string& folder, const std::string& label,
                                              int64_t capacity_bytes, int64_t cluster_bytes,
                                              int* open_errno) {
  using namespace host_folder;
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) {
    if (open_errno != nullptr) *open_errno = errno;
    return nullptr;
  }
  dir_opened(root.get());
  auto state = std::make_shared<HostState>();
  state->root = std::move(root);
  state->folder = folder;
  state->label = label;
  state->capacity_bytes = capacity_bytes;
  state->cluster_bytes = std::max<int64_t>(cluster_bytes, 1);
  struct stat st {};
  if (::fstat(state->root.get(), &st) == 0) state->root_id = id_of(st);
  return std::make_unique<HostMedium>(std::move(state));
}

std::unique_ptr<Medium> make_host_medium(const std::string& folder, const std::string& label,
                                         int64_t capacity_bytes, std::string* error,
                                         int64_t cluster_bytes) {
  int e = 0;
  std::unique_ptr<Medium> medium =
      host_medium_if_folder(folder, label, capacity_bytes, cluster_bytes, &e);
  if (medium || error == nullptr) return medium;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    *error = "medium folder " + quoted(folder) + " is not a folder";
  else if (e == ENOENT || e == ENOTDIR)
    *error = "medium folder " + quoted(folder) + " does not exist";
  else
    *error = "medium folder " + quoted(folder) + " cannot be opened: " + std::strerror(e);
  return nullptr;
}

}  // namespace platform
