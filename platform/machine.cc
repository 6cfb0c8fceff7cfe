#include "platform/machine.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/machine_internal.h"

namespace platform {

Machine::Machine(Terminal& terminal) : terminal_(terminal), screen_(terminal), keyboard_(terminal) {
  drives_.resize(kDriveCount);
  handles_.resize(kHandleCount);
  for (int h = 0; h < kFirstFileHandle; ++h) {
    handles_[slot(h)] = std::make_unique<OpenFile>();
    handles_[slot(h)]->reads_keyboard = h == 0;
    handles_[slot(h)]->writes_screen = h == 1 || h == 2;
  }
  exit_handler_ = [](int code) { std::exit(code); };
  // An interrupt noted before this point (between the terminal going raw and
  // now) is kept: the first key wait acts on it.
}

void Machine::mount(int drive, std::vector<std::unique_ptr<Medium>> media) {
  if (drive < 0 || drive >= kDriveCount) return;
  search_.reset();  // it may point into the media being replaced
  if (media.empty()) {
    drives_[slot(drive)].reset();
    return;
  }
  drives_[slot(drive)] = std::make_unique<Drive>();
  drives_[slot(drive)]->media = std::move(media);
  if (drives_[slot(drive)]->media.size() > 1) update_status();
}

bool Machine::has_drive(int drive) const {
  return drive >= 0 && drive < kDriveCount && drives_[slot(drive)] != nullptr;
}

Medium* Machine::medium(int drive) {
  if (!has_drive(drive)) return nullptr;
  if (is_changer(drive)) last_used_drive_ = drive;
  Drive& d = *drives_[slot(drive)];
  return d.media[slot(d.index)].get();
}

bool Machine::swap(int drive) {
  if (!has_drive(drive)) return false;
  Drive& d = *drives_[slot(drive)];
  // A diskette leaves the drive with everything written to it.
  d.media[slot(d.index)]->flush();
  d.media[slot(d.index)]->forget_kept();  // read afresh when it comes back
  d.index = (d.index + 1) % static_cast<int>(d.media.size());
  ++names_;
  update_status(drive_name(drive) + " now " + medium_name(*d.media[slot(d.index)]));
  return true;
}

uint64_t Machine::changes_for(int h) const {
  const OpenFile* f = h >= 0 && h < kHandleCount ? handles_[slot(h)].get() : nullptr;
  if (f == nullptr || !f->file) return names_;
  return names_ + drive_writes_[f->drive];
}

int Machine::medium_index(int drive) const {
  return has_drive(drive) ? drives_[slot(drive)]->index : 0;
}

int Machine::media_count(int drive) const {
  return has_drive(drive) ? static_cast<int>(drives_[slot(drive)]->media.size()) : 0;
}

Medium* Machine::medium_at(int drive, int index) {
  if (index < 0 || index >= media_count(drive)) return nullptr;
  return drives_[slot(drive)]->media[slot(index)].get();
}

void Machine::disk_reset() {
  check_break();
  ++names_;
  commit_all();
}

// A write the host could not make durable gets the critical-error prompt,
// as a buffer DOS cannot write out at a reset does: Retry asks again, Fail
// goes on without it.
void Machine::commit_all() {
  for (int drive = 0; drive < static_cast<int>(drives_.size()); ++drive) {
    if (!drives_[slot(drive)]) continue;
    for (auto& m : drives_[slot(drive)]->media) {
      while (m->commit() < 0 && critical_error(drive, "Write fault") == 'R') {
      }
    }
  }
}

void Machine::forget_kept_all() {
  for (auto& d : drives_) {
    if (!d) continue;
    for (auto& m : d->media) {
      if (m) m->forget_kept();
    }
  }
}

void Machine::flush_all() {
  for (auto& d : drives_) {
    if (!d) continue;
    for (auto& m : d->media) m->flush();
  }
}

int32_t Machine::volume_label(char label[11]) {
  check_break();
  Medium* m = medium(current_drive_);
  if (!m || m->label().empty()) return -kErrNoMoreFiles;
  std::string text = m->label();
  std::memset(label, ' ', 11);
  for (size_t i = 0; i < text.size() && i < 11; ++i) label[i] = text[i];
  return 0;
}

// ---- Environment and end ----

void Machine::set_env(const std::string& name, const std::string& value) {
  env_[name] = value;
}

const char* Machine::get_env(const std::string& name) const {
  auto it = env_.find(name);
  return it == env_.end() ? nullptr : it->second.c_str();
}

void Machine::claim(int drive) {
  Medium* m = medium(drive);
  if (m == nullptr || claimed_.count(m) != 0) return;
  const std::string name =
      program_name_ + ": drive " + std::string(1, static_cast<char>('A' + drive)) + ": ";
  int32_t rc = m->lock_for_write();
  if (rc == -kErrAccessDenied) {
    report(name + "is being written by another program");
    exit(1);
  }
  if (!m->check_note().empty()) report(name + m->check_note());
  if (rc < 0) exit(1);
  claimed_.insert(m);
}

void Machine::exit(int code) {
  // A run asked to end by a signal ends as that signal, whatever its code.
  if (termination_pending()) terminated();
  // What the program wrote reaches the disks however it ends, as at a disk
  // reset; a file still open keeps what it has written so far. Once: an end
  // reached from the prompt (its keys run out) only flushes.
  if (!std::exchange(exiting_, true)) {
    commit_all();
  } else {
    flush_all();
  }
  screen_.finish();
  terminal_.restore();
  if (exit_handler_) exit_handler_(code);
  std::abort();  // an exit handler must not return
}

}  // namespace platform
