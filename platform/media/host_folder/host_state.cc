#include "platform/media/host_folder/host_state.h"

#include <unistd.h>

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
  r.gathering.clear();
  r.short_of_room.clear();
  return true;
}

void HostState::sync_later(FileId id, Fd fd, bool dir) {
  if (!fd.ok() || pending(id)) return;
  if (pending_sync.size() >= kMaxPendingSync) {
    (void)host_calls().fsync(pending_sync.front().fd.get());
    pending_sync.erase(pending_sync.begin());
  }
  pending_sync.push_back(PendingSync{id, std::move(fd), dir});
}

void HostState::dir_changed(int dir_fd, const FileId& id) {
  changed(id);  // its time moves on
  if (!pending(id)) sync_later(id, Fd(::dup(dir_fd)), true);
}

void HostState::written(const HostFile* by, const FileId& id, int64_t pos, const char* data,
                        int64_t n, bool on_host) {
  for (HostFile* f : registry().open_files) {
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
  for (HostFile* f : registry().open_files) {
    if (f->id() == id) {
      f->forget_ahead();
      f->host_changed();
    }
  }
}

bool open_and_changed(const FileId& id) {
  return std::any_of(registry().open_files.begin(), registry().open_files.end(),
                     [&](const HostFile* f) { return f->id() == id && f->changed_file(); });
}

}  // namespace platform::host_folder
