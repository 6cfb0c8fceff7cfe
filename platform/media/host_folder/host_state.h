// What every host folder medium of the process shares: the registry.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>

#include "platform/media/fd.h"

namespace platform::host_folder {

// Which host file or directory a descriptor refers to.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

inline FileId id_of(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino};
}

class HostFile;
struct HostState;

// The host's files, folders and locks belong to the process, not to one
// medium: two drives may show one folder, a folder may lie inside another's,
// a hard link may join two of them, and a host lock is held by the process.
// So what the media must agree on lives here, once per process, and mirrors
// only the host's own state and the media and files that are open. Never
// destroyed, so that a file closed late in the program's end still finds it.
struct HostRegistry {
  // The host folders this process holds a lock on (lock_domain), each with
  // the descriptor that holds it. Two drives may show one folder, or one
  // folder lie inside another's; the process locks each folder once (a
  // second flock on another descriptor would refuse it). Held to the end of
  // the process.
  struct HeldLock {
    Fd fd;
    bool exclusive = false;
  };
  std::map<FileId, HeldLock> held_locks;
  // A clock that ticks at every stat kept and every change of a host file or
  // directory made here, and when each was last changed: a kept stat taken
  // before the last change of its file is asked again.
  uint64_t clock = 0;
  std::map<FileId, uint64_t> changed_at;
  uint64_t stat_kept_at = 0;  // when the last stat was kept
  // Every host medium's state, so that a listing kept by one medium follows
  // the changes made through another over the same folder.
  std::set<HostState*> states;
  // Every open host file of every host medium. Two media may show the same
  // host file, so a write through one must reach what a handle of another
  // has read ahead. Empty once they are closed.
  std::set<HostFile*> open_files;
  // The open host files whose writes are gathered (a run kept in memory, or
  // room reserved past the end): a reader of the same host file overlays the
  // run, and a writer through another handle writes it out first.
  std::set<HostFile*> gathering;
  // The host devices that refused to reserve room: none of their files is
  // gathered while any is open, so that no handle's reservation makes
  // another's write come back shorter than the host alone would cut it.
  std::set<dev_t> short_of_room;
  // A memory file system writes nothing back, so long writes to it go
  // straight through (HostFile::writes_back); a test of what gathering them
  // does on a full disk sets this to have one of given size treated as a disk.
  bool memory_as_disk = false;
  // Whether each host device asked about keeps its files in memory.
  std::map<dev_t, bool> in_memory;
};

HostRegistry& registry();

// Takes the write lock of the folder open as root_fd: the folder itself
// exclusively and every folder above it up to the host's root shared. Two
// programs writing folders of which one lies inside the other (C: = X,
// D: = X\WORDLOOM) so never both hold theirs, while folders side by side
// stay independent; the drives of one program share what it holds. 0, or
// -kErrAccessDenied when another program holds an overlapping folder. A
// folder the host cannot lock (some network file systems) stays unlocked.
int32_t lock_domain(int root_fd, const FileId& root_id);

// For tests, between cases, with no host medium or file left open: gives
// up the locks held and forgets the change clock, as a new process would
// start. False (and nothing changed) while a medium or file is still open.
bool reset_registry();

// Ticks the change clock and says the time.
inline uint64_t change_clock() {
  return ++registry().clock;
}
// Ticks the change clock for a stat kept now and says the time.
inline uint64_t stat_kept() {
  return registry().stat_kept_at = change_clock();
}
// A host file or directory changed here: kept stats of it are asked again.
inline void changed(const FileId& id) {
  registry().changed_at[id] = change_clock();
}

}  // namespace platform::host_folder
