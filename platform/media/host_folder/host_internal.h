// What the files of the host folder medium share: a medium's state, the
// listings it keeps, and the calls that look names up in them.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dos/dos_error.h"
#include "platform/media/fd.h"
#include "platform/media/host_folder/host_state.h"
#include "platform/media/medium.h"
#include "platform/media/write_behind.h"

namespace platform::host_folder {

constexpr size_t kMaxPendingSync = 256;
constexpr size_t kMaxKeptDirs = 64;

// Regular files and directories; links, FIFOs and devices DOS never sees.
bool visible_kind(const struct stat& st);
// A host file cannot keep the archive bit, so every file shows it, as one
// that DOS wrote does.
uint8_t attr_of(const struct stat& st);
// The DOS time and date of a host time (1-Jan-1980 before it).
void dos_stamp(time_t t, uint16_t* time_out, uint16_t* date_out);

// One visible host entry of a directory.
struct HostEntry {
  std::string dos_name;
  std::string host_name;
  struct stat st {};
  unsigned char type = 0;  // d_type, while only listed
};

// A written file or a changed directory, kept open until a flush makes it
// durable. One per host file: fsync works on the file, not on a descriptor.
// A directory's descriptor is shared with the medium's kept ones (or is
// the medium's root, which the state owns), never a copy of its own.
struct PendingSync {
  FileId id;
  std::shared_ptr<const Fd> fd;
  bool dir = false;
  bool named = true;  // id holds the file (a file made here may go unnamed)
};

// One host spelling of a DOS name, and what the host last said of it.
struct Spelling {
  std::string host;
  struct stat st {};
  uint64_t asked = 0;      // when the stat was taken (change_clock()), 0 not yet
  unsigned char type = 0;  // the listing's d_type (DT_UNKNOWN when it did not say)
};

// The names of a directory as the host last listed them: each DOS name with
// its host spellings in byte order (the upper-case one first).
using DirNames = std::map<std::string, std::vector<Spelling>>;

// One host folder medium's state, shared with its open files.
struct HostState {
  HostState() { registry().states.insert(this); }
  ~HostState() { registry().states.erase(this); }
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  Fd root;
  FileId root_id;
  // The root as a kept directory: no owner, as the state holds it.
  std::shared_ptr<const Fd> root_dir() const { return {std::shared_ptr<const Fd>{}, &root}; }
  std::string folder;
  std::string label;
  int64_t capacity_bytes = -1;
  // A capacity named by a diskette format counts in its clusters: a file
  // takes whole clusters, a directory one, as on that diskette.
  int64_t cluster_bytes = 1;
  std::set<HostFile*> open_files;         // this medium's own, for its flush
  std::vector<PendingSync> pending_sync;  // written files already closed, changed directories
  // Set when the host could not make something written durable (a flush's
  // sync, or a pending one synced early when the list was full). The host
  // forgets such an error once it has said it, and what was lost cannot be
  // written again: every later flush of this medium reports it.
  bool lost_write = false;
  // The listings of the directories looked up, by host directory. They follow
  // the program's own creates, removals and renames, on every medium, and are
  // read again after this medium's flush (a disk reset, or its swap), when a
  // diskette changed meanwhile would show.
  std::map<FileId, DirNames> names;
  // The directories opened on the way to an entry, kept with the listings
  // (and dropped with them), so that a path costs no opening twice.
  std::map<FileId, std::shared_ptr<const Fd>> dir_fds;
  mutable int64_t used_bytes_ = -1;  // -1: not counted yet

  int64_t free_bytes() const {
    if (capacity_bytes < 0) return -1;
    return std::max<int64_t>(0, capacity_bytes - used());
  }
  // What the folder's files take, counted when first asked (a drive that is
  // only read never walks its folder) and followed by every change since.
  int64_t used() const;
  // Only a folder with a capacity counts; before the first count a change
  // needs none, as the count finds it on the host.
  void add_used(int64_t n) {
    if (capacity_bytes >= 0 && used_bytes_ >= 0)
      used_bytes_ = std::max<int64_t>(0, used_bytes_ + n);
  }
  // The room a file of size bytes takes.
  int64_t on_disk(int64_t size) const {
    return (size + cluster_bytes - 1) / cluster_bytes * cluster_bytes;
  }
  // The size a file of size bytes may grow to in the room that is free.
  int64_t room_to(int64_t size) const {
    return on_disk(size) + free_bytes() / cluster_bytes * cluster_bytes;
  }
  // A file of the medium went from one size to another (0 when removed).
  void resized(int64_t from, int64_t to) { add_used(on_disk(to) - on_disk(from)); }
  bool pending(const FileId& id) const {
    return std::any_of(pending_sync.begin(), pending_sync.end(),
                       [&](const PendingSync& p) { return p.named && p.id == id; });
  }
  // Keeps a descriptor until the next flush makes its file durable.
  // Unnamed (named false): a file made here that no other descriptor can
  // share, kept apart from every other.
  void sync_later(FileId id, std::shared_ptr<const Fd> fd, bool dir, bool named = true);
  // id null: a file made here that no other descriptor can share.
  void file_written(const FileId* id, Fd fd) {
    if (fd.ok())
      sync_later(id != nullptr ? *id : FileId{}, std::make_shared<const Fd>(std::move(fd)), false,
                 id != nullptr);
  }
  // Every open file of the host file id, on any medium, sees bytes written
  // through any of them, and forgets what it read ahead when the file is
  // emptied.
  // on_host: the bytes reached the host (not kept in a run).
  void written(const HostFile* by, int64_t pos, const char* data, int64_t n, bool on_host);
  void emptied(const FileId& id);
  void emptied(const HostFile* by);
  // A directory got or lost a name: its time moves on, and the next flush
  // makes it durable.
  void dir_changed(const std::shared_ptr<const Fd>& dir, const FileId& id);

  // Starts what the medium's long writes put on the host on its way to the
  // disk. Last, so that its thread stops before the rest goes.
  WriteBehind write_behind;
};

// The listing of an open directory, kept in state; null with *rc on failure.
DirNames* listed_names(HostState& state, int dir_fd, const FileId& dir_id, int32_t* rc);
// A new host name in a directory, with its stat when it is known, or the
// kind of entry it is (a d_type) when only that is.
void name_added(const FileId& dir_id, const std::string& host_name, const struct stat* st = nullptr,
                unsigned char type = DT_UNKNOWN);
void name_removed(const FileId& dir_id, const std::string& dos_name, const std::string& host_name);
// The first of a name's host spellings that DOS can see, its stat asked of
// the host only when what is kept may be old; a spelling the host no longer
// has is dropped. Null when none is visible.
Spelling* visible_spelling(int dir_fd, std::vector<Spelling>* hosts, bool sized);
// The host name of name's first spelling when the listing said it is a
// regular file and nothing has been asked of it since: opening it tells
// the rest, so that no stat is needed before. False otherwise.
bool listed_as_file(HostState& state, int dir_fd, const FileId& dir_id, const std::string& name,
                    std::string* host_name);
// Finds the entry called name in an open directory. 0, or -kErrFileNotFound.
// Of the host spellings of the name, the first that DOS can see is the one.
// Its size and times are exact only when sized.
int32_t find_entry(HostState& state, int dir_fd, const FileId& dir_id, const std::string& name,
                   HostEntry* found, bool sized = false);

// find_entry, the entry's stat asked of the host itself, so that before a
// name is made or emptied a host removal counts at once.
int32_t find_entry_now(HostState& state, int dir_fd, const FileId& dir_id, const std::string& name,
                       HostEntry* found);

// A directory descriptor just opened, so at its start: its first listing
// needs no rewind.
void dir_opened(int dir_fd);

// Bytes taken by the regular files below an open folder (links not followed).
int64_t bytes_used(int dir_fd, int64_t cluster_bytes = 1);

// What Medium::entry_id says of the host file id: one namespace for every
// host medium, as two of them may show one file.
void host_entry_id(const FileId& id, EntryId* out);

// True while a handle that changed the regular file id is open: its size and
// time move on with every write.
bool open_and_changed(const FileId& id);

}  // namespace platform::host_folder
