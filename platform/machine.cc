#include "platform/machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos_name.h"

namespace platform {

namespace {

constexpr int kDriveCount = 26;
constexpr int kHandleCount = 20;
constexpr int kFirstFileHandle = 5;

// Set from a signal handler; the only state outside a machine object, since a
// handler cannot reach one.
volatile std::sig_atomic_t g_interrupt = 0;

uint8_t upper(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

// A size for the status line: 1.2M, 360K, 512.
std::string short_size(int64_t bytes) {
  char text[32];
  if (bytes >= 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1fM", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else if (bytes >= 1024) {
    std::snprintf(text, sizeof text, "%lldK", static_cast<long long>(bytes / 1024));
  } else {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(bytes));
  }
  return text;
}

std::string drive_name(int drive) {
  return std::string(1, static_cast<char>('A' + drive)) + ":";
}

}  // namespace

struct Machine::Drive {
  std::vector<std::unique_ptr<Medium>> media;
  int index = 0;
};

// One handle: a file of a medium, or one of the five standard devices.
struct Machine::OpenFile {
  std::unique_ptr<MediumFile> file;
  int device = -1;  // 0 to 4 for the standard devices
  int drive = 0;    // of a file
};

struct Machine::Search {
  Medium* medium = nullptr;
  MediumPath dir;
  std::vector<DirEntry> entries;
  size_t next = 0;
  char pattern[11] = {};
  uint8_t attr = 0;
};

struct Machine::Resolved {
  int drive = 0;
  MediumPath path;
  bool trailing_separator = false;  // the path ended in '\'
};

Machine::Machine(Terminal& terminal) : terminal_(terminal), screen_(terminal), keyboard_(terminal) {
  drives_.resize(kDriveCount);
  handles_.resize(kHandleCount);
  for (int h = 0; h < kFirstFileHandle; ++h) {
    handles_[h] = std::make_unique<OpenFile>();
    handles_[h]->device = h;
  }
  exit_handler_ = [](int code) { std::exit(code); };
  // An interrupt noted before this point (between the terminal going raw and
  // now) is kept: the first key wait acts on it.
}

// A machine made after this one (a test's next case) starts without a
// leftover interrupt.
Machine::~Machine() {
  g_interrupt = 0;
}

// ---- Drives and media ----

void Machine::mount(int drive, std::vector<std::unique_ptr<Medium>> media) {
  if (drive < 0 || drive >= kDriveCount) return;
  search_.reset();  // it may point into the media being replaced
  if (media.empty()) {
    drives_[drive].reset();
    return;
  }
  drives_[drive] = std::make_unique<Drive>();
  drives_[drive]->media = std::move(media);
  if (drives_[drive]->media.size() > 1) update_status();
}

bool Machine::has_drive(int drive) const {
  return drive >= 0 && drive < kDriveCount && drives_[drive] != nullptr;
}

Medium* Machine::medium(int drive) {
  if (!has_drive(drive)) return nullptr;
  if (is_changer(drive)) last_used_drive_ = drive;
  Drive& d = *drives_[drive];
  return d.media[d.index].get();
}

bool Machine::swap(int drive) {
  if (!has_drive(drive)) return false;
  Drive& d = *drives_[drive];
  // A diskette leaves the drive with everything written to it.
  d.media[d.index]->flush();
  d.index = (d.index + 1) % static_cast<int>(d.media.size());
  update_status(drive_name(drive) + " now " + medium_name(*d.media[d.index]));
  return true;
}

int Machine::medium_index(int drive) const {
  return has_drive(drive) ? drives_[drive]->index : 0;
}

std::string Machine::medium_name(const Medium& m) {
  if (!m.label().empty()) return m.label();
  // A medium without a label goes by the last part of its name.
  std::string name = m.describe();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  size_t slash = name.rfind('/');
  if (slash != std::string::npos && slash + 1 < name.size()) name = name.substr(slash + 1);
  if (name.size() > 14) name = name.substr(0, 13) + "~";
  return name;
}

bool Machine::is_changer(int drive) const {
  return has_drive(drive) && drives_[drive]->media.size() > 1;
}

void Machine::update_status(const std::string& notice) {
  std::string text;
  for (int drive = 0; drive < kDriveCount; ++drive) {
    if (!is_changer(drive)) continue;
    const Drive& d = *drives_[drive];
    const Medium& m = *d.media[d.index];
    if (!text.empty()) text += " | ";
    text += drive_name(drive) + " " + medium_name(m) + " " + std::to_string(d.index + 1) + "/" +
            std::to_string(d.media.size());
    if (m.free_bytes() >= 0) text += " " + short_size(m.free_bytes()) + " free";
    text += " Alt+" + std::string(1, static_cast<char>('A' + drive));
  }
  if (!text.empty()) text += " | F12 " + drive_name(swap_target());
  screen_.show_status(text, notice);
}

int Machine::swap_target() const {
  if (is_changer(last_used_drive_)) return last_used_drive_;
  for (int drive = 0; drive < kDriveCount; ++drive) {
    if (is_changer(drive)) return drive;
  }
  return current_drive_;
}

void Machine::swap_key(int drive) {
  if (!has_drive(drive)) {
    update_status("No drive " + drive_name(drive));
  } else if (!is_changer(drive)) {
    update_status(drive_name(drive) + " has only one medium");
  } else {
    swap(drive);
  }
}

// ---- Paths ----

int32_t Machine::resolve(const std::string& path, Resolved* out) const {
  if (path.empty()) return -kErrPathNotFound;
  std::string rest = path;
  out->drive = current_drive_;
  if (rest.size() >= 2 && rest[1] == ':') {
    uint8_t letter = upper(static_cast<uint8_t>(rest[0]));
    if (letter < 'A' || letter > 'Z') return -kErrPathNotFound;
    out->drive = letter - 'A';
    rest = rest.substr(2);
  }
  if (!has_drive(out->drive)) return -kErrPathNotFound;
  out->path.clear();
  out->trailing_separator = false;
  if (rest.empty()) return 0;  // the current directory, which is the root
  size_t start = 0;
  if (rest[0] == '\\') {
    start = 1;  // absolute; the current directory is the root anyway
    if (rest.size() == 1) return 0;
  }
  while (start <= rest.size()) {
    size_t end = rest.find('\\', start);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(start, end - start);
    if (part.empty()) {
      // Only a final '\' may leave an empty part behind it.
      if (end == rest.size() && start > 0 && start == rest.size()) {
        out->trailing_separator = true;
        break;
      }
      return -kErrPathNotFound;
    }
    if (part == ".") {
      // the same directory
    } else if (part == "..") {
      if (!out->path.empty()) out->path.pop_back();
    } else {
      std::string name;
      if (!canonical_part(part, &name)) return -kErrPathNotFound;
      out->path.push_back(name);
    }
    if (end == rest.size()) break;
    start = end + 1;
  }
  return 0;
}

// ---- Handles ----

namespace {

Access access_of(uint8_t code) {
  switch (code & 7) {
    case 0:
      return Access::kRead;
    case 1:
      return Access::kWrite;
    default:
      return Access::kReadWrite;
  }
}

}  // namespace

int32_t Machine::create(const std::string& path) {
  check_break();
  return open_handle(path, [](Medium& m, const MediumPath& p, std::unique_ptr<MediumFile>* f) {
    return m.create(p, f);
  });
}

int32_t Machine::open(const std::string& path, uint8_t access) {
  check_break();
  if ((access & 7) > 2) return -kErrInvalidAccess;
  const Access how = access_of(access);
  return open_handle(path, [how](Medium& m, const MediumPath& p, std::unique_ptr<MediumFile>* f) {
    return m.open(p, how, f);
  });
}

int32_t Machine::open_handle(const std::string& path, const OpenOnMedium& open_on) {
  Resolved r;
  int32_t rc = resolve(path, &r);
  if (rc < 0) return rc;
  if (r.trailing_separator) return -kErrPathNotFound;
  int handle = free_handle();
  if (handle < 0) return -kErrTooManyOpen;
  auto slot = std::make_unique<OpenFile>();
  slot->drive = r.drive;
  rc = retrying(r.drive, [&] { return open_on(*medium(r.drive), r.path, &slot->file); });
  if (rc < 0) return rc;
  handles_[handle] = std::move(slot);
  return handle;
}

int Machine::free_handle() const {
  for (int h = kFirstFileHandle; h < kHandleCount; ++h) {
    if (!handles_[h]) return h;
  }
  return -1;
}

Machine::OpenFile* Machine::handle(int h) {
  if (h < 0 || h >= kHandleCount) return nullptr;
  return handles_[h].get();
}

int32_t Machine::close(int h) {
  check_break();
  OpenFile* f = handle(h);
  if (!f) return -kErrInvalidHandle;
  int32_t rc = f->file ? f->file->close() : 0;
  handles_[h].reset();
  return rc < 0 ? rc : 0;
}

int32_t Machine::read(int h, void* buf, uint16_t count) {
  check_break();
  OpenFile* f = handle(h);
  if (!f) return -kErrInvalidHandle;
  if (f->file) return f->file->read(buf, count);
  if (f->device == 0) return read_console_line(static_cast<uint8_t*>(buf), count);
  return 0;  // nothing ever arrives from the serial port or the printer
}

int32_t Machine::write(int h, const void* buf, uint16_t count) {
  check_break();
  OpenFile* f = handle(h);
  if (!f) return -kErrInvalidHandle;
  if (f->file) return retrying(f->drive, [&] { return f->file->write(buf, count); });
  if (f->device == 1 || f->device == 2) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    for (uint16_t i = 0; i < count; ++i) con_out(p[i]);
  }
  return count;
}

int64_t Machine::seek(int h, int32_t offset, int whence) {
  check_break();
  OpenFile* f = handle(h);
  if (!f) return -kErrInvalidHandle;
  if (whence < 0 || whence > 2) return -kErrInvalidFunction;
  if (!f->file) return 0;
  return f->file->seek(offset, whence);
}

// Reading the keyboard through handle 0: one line with echo, ended by CR LF.
int32_t Machine::read_console_line(uint8_t* buf, uint16_t count) {
  if (count == 0) return 0;
  std::string line;
  for (;;) {
    int key = con_in();
    if (key == 0) {
      con_in();  // an extended key means nothing on a line
    } else if (key == 0x0D) {
      break;
    } else if (key == 0x08) {
      if (!line.empty()) {
        line.pop_back();
        con_out(0x08);
        con_out(' ');
        con_out(0x08);
      }
    } else if (line.size() < 126) {
      line += static_cast<char>(key);
      con_out(static_cast<uint8_t>(key));
    }
  }
  con_out('\r');
  con_out('\n');
  line += "\r\n";
  size_t n = line.size() < count ? line.size() : count;
  std::memcpy(buf, line.data(), n);
  return static_cast<int32_t>(n);
}

// ---- Names ----

int32_t Machine::unlink(const std::string& path) {
  check_break();
  Resolved r;
  int32_t rc = resolve(path, &r);
  if (rc < 0) return rc;
  if (r.trailing_separator) return -kErrPathNotFound;
  if (r.path.empty()) return -kErrAccessDenied;
  return retrying(r.drive, [&] { return medium(r.drive)->remove(r.path); });
}

int32_t Machine::rename(const std::string& from, const std::string& to) {
  check_break();
  Resolved a, b;
  int32_t rc = resolve(from, &a);
  if (rc < 0) return rc;
  rc = resolve(to, &b);
  if (rc < 0) return rc;
  if (a.drive != b.drive) return -kErrNotSameDevice;
  if (a.trailing_separator || b.trailing_separator) return -kErrPathNotFound;
  if (a.path.empty() || b.path.empty()) return -kErrAccessDenied;
  return retrying(a.drive, [&] { return medium(a.drive)->rename(a.path, b.path); });
}

int32_t Machine::mkdir(const std::string& path) {
  check_break();
  Resolved r;
  int32_t rc = resolve(path, &r);
  if (rc < 0) return rc;
  if (r.path.empty()) return -kErrAccessDenied;  // the root is always there
  return retrying(r.drive, [&] { return medium(r.drive)->make_dir(r.path); });
}

int32_t Machine::get_attributes(const std::string& path) {
  check_break();
  Resolved r;
  int32_t rc = resolve(path, &r);
  if (rc < 0) return rc;
  uint8_t attr = 0;
  rc = medium(r.drive)->attributes(r.path, &attr);
  if (rc < 0) return rc;
  if (r.trailing_separator && !(attr & kAttrDirectory)) return -kErrPathNotFound;
  return attr;
}

bool Machine::same_file(const std::string& a, const std::string& b) {
  Resolved ra, rb;
  if (resolve(a, &ra) < 0 || resolve(b, &rb) < 0) return false;
  if (ra.trailing_separator || rb.trailing_separator) return false;
  if (ra.path.empty() || rb.path.empty()) return false;  // a root is no file
  EntryId ia, ib;
  if (medium(ra.drive)->entry_id(ra.path, &ia) < 0) return false;
  if (medium(rb.drive)->entry_id(rb.path, &ib) < 0) return false;
  return ia == ib;
}

void Machine::disk_reset() {
  check_break();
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

// ---- Directory search ----

namespace {

// "*.prt" -> "????????PRT": each field separately, '*' filling the rest of
// its field. False for a malformed pattern.
bool parse_pattern(const std::string& text, char out[11]) {
  std::memset(out, ' ', 11);
  size_t dot = text.find('.');
  if (dot != std::string::npos && text.find('.', dot + 1) != std::string::npos) return false;
  std::string base = text.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (base.empty()) return false;
  auto fill = [](const std::string& field, char* dest, size_t width) {
    size_t pos = 0;
    for (char c : field) {
      uint8_t u = static_cast<uint8_t>(c);
      if (u == '*') {
        while (pos < width) dest[pos++] = '?';
        return true;
      }
      if (u != '?' && !dos_name_char(u)) return false;
      if (pos < width) dest[pos++] = static_cast<char>(upper(u));
    }
    return true;
  };
  return fill(base, out, 8) && fill(ext, out + 8, 3);
}

bool matches(const char pattern[11], const std::string& name) {
  char padded[11];
  padded_name(name, padded);
  for (int i = 0; i < 11; ++i) {
    if (pattern[i] != '?' && pattern[i] != padded[i]) return false;
  }
  return true;
}

}  // namespace

int Machine::findbegin(const char* pattern, uint8_t attr) {
  check_break();
  if (search_) return kErrNoMoreFiles;
  std::string text = pattern ? pattern : "";
  // A pattern may carry a drive and directories in front of its last part.
  size_t cut = text.rfind('\\');
  if (cut == std::string::npos && text.size() >= 2 && text[1] == ':') cut = 1;
  std::string where = cut == std::string::npos ? "" : text.substr(0, cut + 1);
  std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  auto search = std::make_unique<Search>();
  if (!parse_pattern(last, search->pattern)) return kErrPathNotFound;
  Resolved r;
  if (where.size() > 1 && where.back() == '\\' && where[where.size() - 2] != ':') where.pop_back();
  r.drive = current_drive_;
  if (!where.empty() && resolve(where, &r) < 0) return kErrPathNotFound;
  if (!has_drive(r.drive)) return kErrPathNotFound;
  search->medium = medium(r.drive);
  search->dir = r.path;
  search->attr = attr;
  int32_t rc = search->medium->list(search->dir, &search->entries);
  if (rc < 0) return -rc;
  search_ = std::move(search);
  return 0;
}

int Machine::findnext(FoundEntry* entry) {
  check_break();
  if (!search_) return -1;
  Search& s = *search_;
  constexpr uint8_t kSpecial = kAttrHidden | kAttrSystem | kAttrDirectory | kAttrLabel;
  while (s.next < s.entries.size()) {
    const DirEntry& e = s.entries[s.next++];
    if ((e.attr & kSpecial) & ~s.attr) continue;
    if (!matches(s.pattern, e.name)) continue;
    // The listing is a snapshot: look at the entry again now.
    MediumPath path = s.dir;
    path.push_back(e.name);
    uint8_t attr = 0;
    int32_t rc = s.medium->attributes(path, &attr);
    if (rc == -kErrFileNotFound || rc == -kErrPathNotFound) continue;  // gone meanwhile
    if (rc < 0) return -rc;
    *entry = FoundEntry{};
    entry->attr = e.attr;
    entry->time = e.time;
    entry->date = e.date;
    entry->size_bytes = e.size_bytes;
    std::snprintf(entry->name, sizeof entry->name, "%s", e.name.c_str());
    return 0;
  }
  return -1;
}

void Machine::findend() {
  search_.reset();
}

// ---- Console ----

void Machine::con_out(uint8_t c) {
  screen_.put(c);
}

void Machine::bios_clear_window(uint8_t attr, int top, int left, int bottom, int right) {
  screen_.clear_window(attr, top, left, bottom, right);
}

void Machine::bios_set_cursor(int row, int col) {
  screen_.set_cursor(row, col);
}

int Machine::con_in() {
  if (g_interrupt) interrupted();
  if (!keyboard_.has_pending()) screen_.flush();
  for (;;) {
    // A notice on the status line goes at the next key or when its time is up.
    const int notice = screen_.notice_left_ms();
    if (notice == 0) {
      screen_.end_notice();
      screen_.flush();
    }
    Key key = keyboard_.next(notice > 0 ? notice : -1);
    if (g_interrupt) interrupted();
    if (key.kind != Key::Kind::kNothing && !keyboard_.has_pending()) screen_.end_notice();
    switch (key.kind) {
      case Key::Kind::kChar:
        return key.value;
      case Key::Kind::kNothing:
        break;
      case Key::Kind::kEnd:
        screen_.finish();
        report(program_name_ + ": end of input");
        exit(1);
      case Key::Kind::kBreak:
        interrupted();
      case Key::Kind::kSwap:
        swap_key(key.value);
        break;
      case Key::Kind::kSwapLast:
        swap_key(swap_target());
        break;
    }
    screen_.flush();  // a swap's notice, a repaint after the window changed size
  }
}

[[noreturn]] void Machine::interrupted() {
  g_interrupt = 0;
  screen_.put_text("^C\r\n");
  exit(130);
}

void Machine::check_break() {
  if (break_on_ && g_interrupt) interrupted();
}

void Machine::note_interrupt() {
  g_interrupt = 1;
}

void Machine::report(const std::string& line) {
  terminal_.report(line);
}

// ---- Environment and end ----

void Machine::set_env(const std::string& name, const std::string& value) {
  env_[name] = value;
}

const char* Machine::get_env(const std::string& name) const {
  auto it = env_.find(name);
  return it == env_.end() ? nullptr : it->second.c_str();
}

int32_t Machine::retrying(int drive, const std::function<int32_t()>& call) {
  for (;;) {
    int32_t rc = call();
    if (rc != -kErrWriteProtect) return rc;
    // No program installs a critical-error handler, so DOS's own asks.
    const std::string prompt = "\r\nWrite protect error writing drive " +
                               std::string(1, static_cast<char>('A' + drive)) +
                               "\r\nAbort, Retry, Fail?";
    for (char c : prompt) con_out(static_cast<uint8_t>(c));
    int answer = 0;
    while (answer != 'A' && answer != 'R' && answer != 'F') {
      int key = con_in();
      answer = key == 0 ? (con_in(), 0) : upper(static_cast<uint8_t>(key));
    }
    con_out(static_cast<uint8_t>(answer));
    con_out('\r');
    con_out('\n');
    if (answer == 'F') return rc;
    if (answer == 'A') exit(kExitCriticalAbort);
  }
}

void Machine::exit(int code) {
  // What was written is on the host before the program goes, whichever way.
  for (auto& d : drives_) {
    if (!d) continue;
    for (auto& m : d->media) m->flush();
  }
  screen_.finish();
  terminal_.restore();
  if (exit_handler_) exit_handler_(code);
  std::abort();  // an exit handler must not return
}

}  // namespace platform
