#include "platform/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/dos/dos_name.h"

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

// The character devices, found by name in every directory and with any
// extension. CON is the keyboard and the screen; the others take what is
// written and drop it, and reading them gives the end of the file.
constexpr const char* kDeviceNames[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                        "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
constexpr int kConsoleDevice = 0;

// The device a canonical name opens (only the name counts, not the
// extension), or -1.
int device_of(const std::string& name) {
  const std::string base = name.substr(0, name.find('.'));
  for (int i = 0; i < static_cast<int>(std::size(kDeviceNames)); ++i) {
    if (base == kDeviceNames[i]) return i;
  }
  return -1;
}

bool separator(char c) {
  return c == '\\' || c == '/';
}

// The largest file this machine writes: what a FAT16 volume can hold. A
// position past it (a seek below 0 ends near 4 GiB) takes nothing more.
constexpr int64_t kMaxFileBytes = INT32_MAX;
// DOS refuses to make a directory whose full path ("C:\...") passes 66
// characters, so that it can still become the current one.
constexpr size_t kMaxDirPathChars = 66;

}  // namespace

struct Machine::Drive {
  std::vector<std::unique_ptr<Medium>> media;
  int index = 0;
};

// One handle: a file of a medium, or a character device (the five standard
// handles, or one opened by name).
struct Machine::OpenFile {
  std::unique_ptr<MediumFile> file;
  bool reads_keyboard = false;  // handle 0 and CON: a line from the keyboard
  bool writes_screen = false;   // handles 1 and 2 and CON: onto the screen
  int drive = 0;                // of a file
};

struct Machine::Search {
  Medium* medium = nullptr;
  MediumPath dir;
  std::vector<DirEntry> entries;
  size_t next = 0;
  size_t made = 0;  // the first entries were made by the machine (label, '.', '..')
  char pattern[11] = {};
  uint8_t attr = 0;
};

struct Machine::Resolved {
  int drive = 0;
  MediumPath path;
  bool trailing_separator = false;  // a '\' after the last name
  bool wild = false;                // the last name holds '?'
  int device = -1;                  // a character device (kDeviceNames)
};

Machine::Machine(Terminal& terminal) : terminal_(terminal), screen_(terminal), keyboard_(terminal) {
  drives_.resize(kDriveCount);
  handles_.resize(kHandleCount);
  for (int h = 0; h < kFirstFileHandle; ++h) {
    handles_[h] = std::make_unique<OpenFile>();
    handles_[h]->reads_keyboard = h == 0;
    handles_[h]->writes_screen = h == 1 || h == 2;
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
  ++names_;
  update_status(drive_name(drive) + " now " + medium_name(*d.media[d.index]));
  return true;
}

uint64_t Machine::changes_for(int h) const {
  const OpenFile* f = h >= 0 && h < kHandleCount ? handles_[h].get() : nullptr;
  if (f == nullptr || !f->file) return names_;
  return names_ + drive_writes_[f->drive];
}

int Machine::medium_index(int drive) const {
  return has_drive(drive) ? drives_[drive]->index : 0;
}

int Machine::media_count(int drive) const {
  return has_drive(drive) ? static_cast<int>(drives_[drive]->media.size()) : 0;
}

Medium* Machine::medium_at(int drive, int index) {
  if (index < 0 || index >= media_count(drive)) return nullptr;
  return drives_[drive]->media[index].get();
}

std::string Machine::medium_name(const Medium& m) {
  if (!m.label().empty()) return m.label();
  // A medium without a label goes by the last part of its name.
  std::string name = m.describe();
  // "folder '/srv/disk1/'" goes by disk1.
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\'')) name.pop_back();
  size_t slash = name.rfind('/');
  if (slash != std::string::npos && slash + 1 < name.size()) name = name.substr(slash + 1);
  if (name.size() > 14) name = name.substr(0, 13) + "~";
  return name;
}

bool Machine::is_changer(int drive) const {
  return has_drive(drive) && drives_[drive]->media.size() > 1;
}

void Machine::update_status(const std::string& notice, bool sticky) {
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
  screen_.show_status(text, notice, sticky);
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

// As DOS canonicalises a path before it looks at any directory: separators
// ('\' or '/') collapsed, '.' and '..' taken out ('..' above the root is an
// error), every part parsed (dos_name.h), a wildcard allowed in the last
// part only. A bad part gives 3 when a separator follows it, else 2; a path
// that is only a drive gives 2. A device name alone, or under \DEV\, needs no
// drive and no directory.
int32_t Machine::resolve(const std::string& text, Resolved* out) const {
  *out = Resolved{};
  out->drive = current_drive_;
  size_t i = 0;
  if (text.size() >= 2 && text[1] == ':') {
    const uint8_t letter = upper(static_cast<uint8_t>(text[0]));
    out->drive = letter >= 'A' && letter <= 'Z' ? letter - 'A' : -1;
    i = 2;
  }
  // Two separators in front name a network path; this machine has no network.
  if (text.size() >= i + 2 && separator(text[i]) && separator(text[i + 1])) {
    return -kErrPathNotFound;
  }
  if (i == text.size()) return -kErrFileNotFound;
  std::string alone = text.substr(i);
  if (alone.size() > 5 && separator(alone[0]) && separator(alone[4]) && upper(alone[1]) == 'D' &&
      upper(alone[2]) == 'E' && upper(alone[3]) == 'V') {
    alone = alone.substr(5);
  }
  std::string name;
  bool wild = false;
  if (parse_part(alone, &name, &wild) && !wild && device_of(name) >= 0) {
    out->device = device_of(name);
    out->path.push_back(name);
    return 0;
  }
  if (!has_drive(out->drive)) return -kErrPathNotFound;
  int wild_part = -1;  // the index of the part that held a wildcard
  while (i < text.size() && separator(text[i])) ++i;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    const std::string part = text.substr(i, end - i);
    const int32_t bad = end < text.size() ? -kErrPathNotFound : -kErrFileNotFound;
    if (part == "..") {
      if (out->path.empty()) return -kErrPathNotFound;
      out->path.pop_back();
    } else if (part != ".") {
      if (!parse_part(part, &name, &wild)) return bad;
      if (wild_part >= 0) return wild ? bad : -kErrPathNotFound;
      if (wild) wild_part = static_cast<int>(out->path.size());
      out->path.push_back(name);
    }
    i = end;
    while (i < text.size() && separator(text[i])) ++i;
    out->trailing_separator = i == text.size() && end < text.size() && !out->path.empty();
  }
  out->wild = wild_part >= 0;
  return 0;
}

// What DOS finds walking the directories of a resolved path: a device name
// is a device in the last place (when the directories on the way are there)
// and refused on the way, as is a '\' after the last name.
int32_t Machine::walk(Resolved* r) {
  if (r->device >= 0 || r->path.empty()) return 0;
  for (size_t k = 0; k + 1 < r->path.size(); ++k) {
    if (device_of(r->path[k]) >= 0) return -kErrPathNotFound;
  }
  if (r->trailing_separator) return -kErrPathNotFound;
  if (r->wild || device_of(r->path.back()) < 0) return 0;
  const MediumPath parent(r->path.begin(), r->path.end() - 1);
  uint8_t attr = kAttrDirectory;
  if (!parent.empty() &&
      (medium(r->drive)->attributes(parent, &attr) < 0 || !(attr & kAttrDirectory))) {
    return -kErrPathNotFound;
  }
  r->device = device_of(r->path.back());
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
  ++names_;
  return open_handle(path, 0, true,
                     [](Medium& m, const MediumPath& p, std::unique_ptr<MediumFile>* f) {
                       return m.create(p, f);
                     });
}

int32_t Machine::open(const std::string& path, uint8_t access) {
  check_break();
  const int32_t mode_error = (access & 7) > 2 ? -kErrInvalidAccess : 0;
  const Access how = access_of(access);
  return open_handle(path, mode_error, how != Access::kRead,
                     [how](Medium& m, const MediumPath& p, std::unique_ptr<MediumFile>* f) {
                       return m.open(p, how, f);
                     });
}

// In DOS's order: a free handle, the path's text, no wildcard, the open
// mode, then the directories and the file.
int32_t Machine::open_handle(const std::string& path, int32_t mode_error, bool writes,
                             const OpenOnMedium& open_on) {
  int handle = free_handle();
  if (handle < 0) return -kErrTooManyOpen;
  Resolved r;
  int32_t rc = resolve(path, &r);
  if (rc < 0) return rc;
  if (r.wild) return -kErrFileNotFound;
  if (mode_error < 0) return mode_error;
  rc = walk(&r);
  if (rc < 0) return rc;
  auto slot = std::make_unique<OpenFile>();
  if (r.device >= 0) {
    slot->reads_keyboard = slot->writes_screen = r.device == kConsoleDevice;
  } else {
    slot->drive = r.drive;
    if (writes) claim(r.drive);
    rc = retrying(r.drive, [&] { return open_on(*medium(r.drive), r.path, &slot->file); });
    if (rc < 0) return rc;
  }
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
  if (f->reads_keyboard) return read_console_line(static_cast<uint8_t*>(buf), count);
  return 0;  // the end of the file: nothing arrives from the other devices
}

int32_t Machine::write(int h, const void* buf, uint16_t count) {
  check_break();
  OpenFile* f = handle(h);
  if (!f) return -kErrInvalidHandle;
  if (f->file) {
    ++drive_writes_[f->drive];
    return retrying(f->drive, [&] { return write_file(*f->file, buf, count); });
  }
  if (f->writes_screen) {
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
  // DOS adds in 32 bits and keeps what comes out: a target below 0 becomes a
  // position near 4 GiB, where reads find the end and writes take nothing.
  const int64_t base = whence == 0 ? 0 : f->file->seek(0, whence);
  if (base < 0) return base;
  return f->file->seek(static_cast<uint32_t>(base + offset), 0);
}

// A write of 0 bytes sets the file's length to the position, cutting or
// extending it, as DOS does; nothing is written past kMaxFileBytes.
int32_t Machine::write_file(MediumFile& file, const void* buf, uint16_t count) {
  const int64_t pos = file.seek(0, 1);
  if (pos < 0) return static_cast<int32_t>(pos);
  if (pos > kMaxFileBytes) return file.write(buf, 0);  // refused only on a read-only handle
  if (count == 0) {
    const int64_t rc = file.resize(pos);
    return rc < 0 ? static_cast<int32_t>(rc) : 0;
  }
  return file.write(buf, static_cast<uint32_t>(std::min<int64_t>(count, kMaxFileBytes - pos)));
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
// DOS answers 3 for any fault in the text of the path given to delete,
// rename, make directory and get attributes, and for a wildcard in it.

int32_t Machine::unlink(const std::string& path) {
  check_break();
  ++names_;
  Resolved r;
  if (resolve(path, &r) < 0 || r.wild) return -kErrPathNotFound;
  int32_t rc = walk(&r);
  if (rc < 0) return rc;
  if (r.device >= 0 || r.path.empty()) return -kErrAccessDenied;
  // Delete looks for files only: a directory of the name is not found.
  uint8_t attr = 0;
  if (medium(r.drive)->attributes(r.path, &attr) == 0 && (attr & kAttrDirectory)) {
    return -kErrFileNotFound;
  }
  claim(r.drive);
  return retrying(r.drive, [&] { return medium(r.drive)->remove(r.path); });
}

int32_t Machine::rename(const std::string& from, const std::string& to) {
  check_break();
  ++names_;
  Resolved a, b;
  if (resolve(to, &b) < 0 || b.wild) return -kErrPathNotFound;
  if (resolve(from, &a) < 0 || a.wild) return -kErrPathNotFound;
  if (a.drive != b.drive) return -kErrNotSameDevice;
  int32_t rc = walk(&a);
  if (rc < 0) return rc;
  if (a.device >= 0 || a.path.empty()) return -kErrAccessDenied;
  Medium& m = *medium(a.drive);
  uint8_t attr = 0;
  rc = m.attributes(a.path, &attr);
  if (rc < 0) return rc;
  rc = walk(&b);
  if (rc < 0) return rc;
  if (b.device >= 0 || b.path.empty()) return -kErrAccessDenied;
  const MediumPath from_dir(a.path.begin(), a.path.end() - 1);
  const MediumPath to_dir(b.path.begin(), b.path.end() - 1);
  uint8_t dir_attr = kAttrDirectory;
  if (!to_dir.empty() && (m.attributes(to_dir, &dir_attr) < 0 || !(dir_attr & kAttrDirectory))) {
    return -kErrPathNotFound;
  }
  // Only a file moves to another directory; a directory is only renamed.
  if ((attr & kAttrDirectory) && from_dir != to_dir) return -kErrAccessDenied;
  claim(a.drive);
  return retrying(a.drive, [&] { return medium(a.drive)->rename(a.path, b.path); });
}

int32_t Machine::mkdir(const std::string& path) {
  check_break();
  ++names_;
  Resolved r;
  if (resolve(path, &r) < 0 || r.wild) return -kErrPathNotFound;
  size_t chars = 2 + (r.trailing_separator ? 1 : 0);
  for (const std::string& part : r.path) chars += 1 + part.size();
  if (chars > kMaxDirPathChars) return -kErrAccessDenied;
  int32_t rc = walk(&r);
  if (rc < 0) return rc;
  if (r.device >= 0 || r.path.empty()) return -kErrAccessDenied;  // the root is always there
  claim(r.drive);
  return retrying(r.drive, [&] { return medium(r.drive)->make_dir(r.path); });
}

int32_t Machine::get_attributes(const std::string& path) {
  check_break();
  Resolved r;
  if (resolve(path, &r) < 0 || r.wild) return -kErrPathNotFound;
  int32_t rc = walk(&r);
  if (rc < 0) return rc;
  if (r.device >= 0) return -kErrFileNotFound;
  uint8_t attr = 0;
  rc = medium(r.drive)->attributes(r.path, &attr);
  if (rc < 0) return rc;
  return attr;
}

bool Machine::same_file(const std::string& a, const std::string& b) {
  Resolved ra, rb;
  if (resolve(a, &ra) < 0 || resolve(b, &rb) < 0) return false;
  if (ra.device >= 0 || rb.device >= 0 || ra.wild || rb.wild) return false;  // no file
  if (ra.trailing_separator || rb.trailing_separator) return false;
  if (ra.path.empty() || rb.path.empty()) return false;  // a root is no file
  EntryId ia, ib;
  if (medium(ra.drive)->entry_id(ra.path, &ia) < 0) return false;
  if (medium(rb.drive)->entry_id(rb.path, &ib) < 0) return false;
  return ia == ib;
}

void Machine::disk_reset() {
  check_break();
  ++names_;
  flush_all();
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

// ---- Directory search ----

namespace {

bool matches(const char pattern[11], const std::string& name) {
  char padded[11];
  padded_name(name, padded);
  for (int i = 0; i < 11; ++i) {
    if (pattern[i] != '?' && pattern[i] != padded[i]) return false;
  }
  return true;
}

// Bits a search never looks at (the device bit is set on no disk entry).
constexpr uint8_t kAttrDevice = 0x40;
constexpr uint8_t kAttrIgnored = kAttrReadOnly | kAttrArchive | kAttrDevice;

// Whether a search with attribute search returns an entry with attribute
// found: the label only when asked for, and with 08h alone nothing else;
// hidden, system and directory entries only when their bits are asked for.
bool selected(uint8_t found, uint8_t search) {
  const uint8_t wanted = search & ~kAttrIgnored;
  if (found & kAttrLabel) return (wanted & kAttrLabel) != 0;
  if (wanted == kAttrLabel) return false;
  return (found & ~search & (kAttrHidden | kAttrSystem | kAttrDirectory)) == 0;
}

// The label as a search returns it: the first 8 characters, then a dot and
// the rest, blanks at the end of each dropped.
DirEntry label_entry(const std::string& label) {
  std::string base = label.substr(0, 8);
  std::string ext = label.size() > 8 ? label.substr(8, 3) : "";
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  DirEntry e;
  e.name = ext.empty() ? base : base + "." + ext;
  e.attr = kAttrLabel;
  e.date = (1 << 5) | 1;  // 1 January 1980
  return e;
}

}  // namespace

int Machine::findbegin(const char* pattern, uint8_t attr) {
  check_break();
  if (search_) return kErrNoMoreFiles;
  Resolved r;
  // Every fault in the text of the pattern is "path not found" here.
  int32_t rc = resolve(pattern ? pattern : "", &r);
  if (rc < 0) return kErrPathNotFound;
  if (r.path.empty() || r.trailing_separator) return kErrPathNotFound;
  auto search = std::make_unique<Search>();
  padded_name(r.path.back(), search->pattern);
  // A device is found as one entry of its own, unless the label is asked for.
  if (!(attr & kAttrLabel) && walk(&r) == 0 && r.device >= 0) {
    DirEntry device;
    device.name = r.path.back();
    device.attr = kAttrDevice;
    device.date = (1 << 5) | 1;  // 1 January 1980
    search->entries.push_back(device);
    search->made = 1;
    search->attr = attr;
    search_ = std::move(search);
    return 0;
  }
  search->dir.assign(r.path.begin(), r.path.end() - 1);
  for (const std::string& part : search->dir) {
    if (device_of(part) >= 0) return kErrPathNotFound;
  }
  // A search for the label alone looks in the root, wherever it was asked.
  const bool label_only = (attr & ~kAttrIgnored) == kAttrLabel;
  if (label_only) search->dir.clear();
  search->medium = medium(r.drive);
  search->attr = attr;
  if (!label_only) {
    rc = search->medium->list(search->dir, &search->entries);
    if (rc < 0) return -rc;
  }
  // What a FAT directory holds besides the listing: the label in the root,
  // '.' and '..' (stamped as the directory itself) in front of a subdirectory.
  std::vector<DirEntry> made;
  if (search->dir.empty()) {
    if ((attr & kAttrLabel) && !search->medium->label().empty()) {
      made.push_back(label_entry(search->medium->label()));
    }
  } else {
    DirEntry dot;
    const MediumPath parent(search->dir.begin(), search->dir.end() - 1);
    std::vector<DirEntry> siblings;
    if (search->medium->list(parent, &siblings) == 0) {
      for (const DirEntry& e : siblings) {
        if (e.name == search->dir.back()) dot = e;
      }
    }
    dot.attr = kAttrDirectory;
    dot.size_bytes = 0;
    dot.name = ".";
    made.push_back(dot);
    dot.name = "..";
    made.push_back(dot);
  }
  search->entries.insert(search->entries.begin(), made.begin(), made.end());
  search->made = made.size();
  search_ = std::move(search);
  return 0;
}

int Machine::findnext(FoundEntry* entry) {
  check_break();
  if (!search_) return -1;
  Search& s = *search_;
  while (s.next < s.entries.size()) {
    const size_t at = s.next++;
    const DirEntry& e = s.entries[at];
    if (!selected(e.attr, s.attr)) continue;
    if (!matches(s.pattern, e.name)) continue;
    if (at >= s.made) {
      // The listing is a snapshot: look at the entry again now.
      MediumPath path = s.dir;
      path.push_back(e.name);
      uint8_t attr = 0;
      int32_t rc = s.medium->attributes(path, &attr);
      if (rc == -kErrFileNotFound || rc == -kErrPathNotFound) continue;  // gone meanwhile
      if (rc < 0) return -rc;
    }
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

void Machine::claim(int drive) {
  Medium* m = medium(drive);
  if (m == nullptr || claimed_.count(m) != 0) return;
  if (m->lock_for_write() < 0) {
    report(program_name_ + ": drive " + std::string(1, static_cast<char>('A' + drive)) +
           ": is being written by another program");
    exit(1);
  }
  claimed_.insert(m);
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
  // What the program wrote reaches the disks however it ends, as at a disk
  // reset; a file still open keeps what it has written so far.
  flush_all();
  screen_.finish();
  terminal_.restore();
  if (exit_handler_) exit_handler_(code);
  std::abort();  // an exit handler must not return
}

}  // namespace platform
