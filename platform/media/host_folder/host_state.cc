#include "platform/media/host_folder/host_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/media/host_calls.h"
#include "platform/media/host_folder/host_file.h"
#include "platform/media/host_folder/host_internal.h"

namespace platform::host_folder {

HostRegistry& registry() {
  static auto* shared = new HostRegistry;  // never destroyed: see HostRegistry
  return *shared;
}

bool reset_registry() {
  HostRegistry& r = registry();
  if (!r.states.empty() || !r.open_files.empty()) return false;
  r.held_locks.clear();
  r.clock = 0;
  r.changed_at.clear();
  r.stat_kept_at = 0;
  r.gathering.clear();
  r.short_of_room.clear();
  r.memory_as_disk = false;
  r.in_memory.clear();
  return true;
}

namespace {

// The flock of how on fd: 1 taken, 0 refused by another holder, -1 the host
// cannot lock there.
int try_flock(int fd, int how) {
  if (::flock(fd, how | LOCK_NB) == 0) return 1;
  return errno == EWOULDBLOCK ? 0 : -1;
}

// The folder itself, exclusively. False when another program holds it or a
// folder inside it.
bool lock_own(int root_fd, const FileId& root_id, std::vector<FileId>* taken) {
  HostRegistry& r = registry();
  auto held = r.held_locks.find(root_id);
  if (held != r.held_locks.end()) {
    if (held->second.exclusive) return true;
    // Held shared for a drive inside it: the same descriptor converts. A
    // refused conversion may have dropped the shared lock, which is taken
    // again.
    const int got = try_flock(held->second.fd.get(), LOCK_EX);
    if (got == 0) {
      if (try_flock(held->second.fd.get(), LOCK_SH) != 1) r.held_locks.erase(held);
      return false;
    }
    held->second.exclusive = got == 1;
    return true;
  }
  Fd fd(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return true;
  const int got = try_flock(fd.get(), LOCK_EX);
  if (got == 0) return false;
  if (got == 1) {
    r.held_locks.emplace(root_id, HostRegistry::HeldLock{std::move(fd), true});
    taken->push_back(root_id);
  }
  return true;
}

// Every folder above, shared, up to the host's root. False when another
// program writes one of them.
bool lock_above(int root_fd, const FileId& root_id, std::vector<FileId>* taken) {
  HostRegistry& r = registry();
  Fd up(::openat(root_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FileId below = root_id;
  // Bounded: a host whose '..' never meets itself cannot hold the walk.
  for (int depth = 0; depth < 256 && up.ok(); ++depth) {
    struct stat st {};
    if (::fstat(up.get(), &st) != 0) return true;
    const FileId id = id_of(st);
    if (id == below) return true;  // the root is its own parent
    Fd next(::openat(up.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (r.held_locks.count(id) == 0) {
      const int got = try_flock(up.get(), LOCK_SH);
      if (got == 0) return false;
      if (got == 1) {
        r.held_locks.emplace(id, HostRegistry::HeldLock{std::move(up), false});
        taken->push_back(id);
      }
    }
    below = id;
    up = std::move(next);
  }
  return true;
}

}  // namespace

int32_t lock_domain(int root_fd, const FileId& root_id) {
  std::vector<FileId> taken;
  if (lock_own(root_fd, root_id, &taken) && lock_above(root_fd, root_id, &taken)) return 0;
  // Refused: what this call took is given back, so that the folders it
  // does not write stay free for others.
  for (const FileId& id : taken) registry().held_locks.erase(id);
  return -kErrAccessDenied;
}

void HostState::sync_later(FileId id, std::shared_ptr<const Fd> fd, bool dir, bool named) {
  if (!fd || !fd->ok() || (named && pending(id))) return;
  if (pending_sync.size() >= kMaxPendingSync) {
    if (host_calls().fsync(pending_sync.front().fd->get()) != 0) lost_write = true;
    pending_sync.erase(pending_sync.begin());
  }
  pending_sync.push_back(PendingSync{id, std::move(fd), dir, named});
}

void HostState::dir_changed(const std::shared_ptr<const Fd>& dir, const FileId& id) {
  changed(id);  // its time moves on
  if (!pending(id)) sync_later(id, dir, true);
}

void HostState::written(const HostFile* by, int64_t pos, const char* data, int64_t n,
                        bool on_host) {
  for (HostFile* f : registry().open_files) {
    if (!f->same_file(by)) continue;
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
  for (HostFile* f : registry().open_files) {
    if (f->id() == id) {
      f->forget_ahead();
      f->host_changed();
    }
  }
}

void HostState::emptied(const HostFile* by) {
  if (by->id_known()) {
    emptied(by->id());
    return;
  }
  // Made here and not told apart yet: what shares its file is found without
  // asking the host where it can be.
  by->mark_changed();
  for (HostFile* f : registry().open_files) {
    if (f->same_file(by)) {
      f->forget_ahead();
      f->host_changed();
    }
  }
}

void host_entry_id(const FileId& id, EntryId* out) {
  static const char host_space = 0;
  out->space = &host_space;
  out->key = std::to_string(id.dev) + ":" + std::to_string(id.ino);
}

bool open_and_changed(const FileId& id) {
  return std::any_of(registry().open_files.begin(), registry().open_files.end(),
                     [&](const HostFile* f) { return f->changed_file() && f->id() == id; });
}

}  // namespace platform::host_folder
