#include <algorithm>
#include <cstring>

#include "platform/dir_search.h"
#include "platform/dos/dos_name.h"
#include "platform/dos/dos_path.h"
#include "platform/machine.h"
#include "platform/machine_internal.h"

namespace platform {

// ---- Paths ----

int32_t Machine::resolve(const std::string& text, DosPath* out) const {
  return resolve_dos_path(
      text, current_drive_, [this](int drive) { return has_drive(drive); }, out);
}

// What DOS finds walking the directories of a resolved path: a device name
// is a device in the last place (when the directories on the way are there)
// and refused on the way, as is a '\' after the last name.
int32_t Machine::walk(DosPath* r) {
  if (r->device >= 0 || r->parts.empty()) return 0;
  for (size_t k = 0; k + 1 < r->parts.size(); ++k) {
    if (device_of(r->parts[k]) >= 0) return -kErrPathNotFound;
  }
  if (r->trailing_separator) return -kErrPathNotFound;
  if (r->wild || device_of(r->parts.back()) < 0) return 0;
  const MediumPath parent(r->parts.begin(), r->parts.end() - 1);
  uint8_t attr = kAttrDirectory;
  if (!parent.empty() &&
      (medium(r->drive)->attributes(parent, &attr) < 0 || !(attr & kAttrDirectory))) {
    return -kErrPathNotFound;
  }
  r->device = device_of(r->parts.back());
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
                       // DOS does not empty a hidden or system file.
                       uint8_t attr = 0;
                       if (m.attributes(p, &attr) == 0 && (attr & (kAttrHidden | kAttrSystem))) {
                         return -kErrAccessDenied;
                       }
                       return m.create(p, f);
                     });
}

int32_t Machine::open(const std::string& path, uint8_t access) {
  check_break();
  // The access field is the whole low nibble (0 to 2), the sharing field
  // bits 4 to 6 (00h to 40h); bit 7, inheritance, takes either value.
  const bool bad_mode = (access & 0x0F) > 2 || (access & 0x70) > 0x40;
  const int32_t mode_error = bad_mode ? -kErrInvalidAccess : 0;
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
  DosPath r;
  int32_t rc = resolve(path, &r);
  if (rc < 0) return rc;
  if (r.wild) return -kErrFileNotFound;
  if (mode_error < 0) return mode_error;
  rc = walk(&r);
  if (rc < 0) return rc;
  auto opened = std::make_unique<OpenFile>();
  if (r.device >= 0) {
    opened->reads_keyboard = opened->writes_screen = r.device == kConsoleDevice;
  } else {
    opened->drive = r.drive;
    if (writes) claim(r.drive);
    rc = retrying(r.drive, [&] { return open_on(*medium(r.drive), r.parts, &opened->file); });
    if (rc < 0) return rc;
    // A file that can tell is asked only when another call needs to know.
    opened->id_asked = !opened->file->tells_entry();
    if (opened->id_asked)
      (void)medium(r.drive)->entry_id(r.parts, &opened->id);  // none: the file is not refused
  }
  handles_[slot(handle)] = std::move(opened);
  return handle;
}

int Machine::free_handle() const {
  for (int h = kFirstFileHandle; h < kHandleCount; ++h) {
    if (!handles_[slot(h)]) return h;
  }
  return -1;
}

Machine::OpenFile* Machine::handle(int h) {
  if (h < 0 || h >= kHandleCount) return nullptr;
  return handles_[slot(h)].get();
}

int32_t Machine::close(int h) {
  check_break();
  OpenFile* f = handle(h);
  if (!f) return -kErrInvalidHandle;
  int32_t rc = f->file ? f->file->close() : 0;
  handles_[slot(h)].reset();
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

// ---- Names ----
// DOS answers 3 for any fault in the text of the path given to delete,
// rename, make directory and get attributes, and for a wildcard in it.

int32_t Machine::unlink(const std::string& path) {
  check_break();
  ++names_;
  DosPath r;
  if (resolve(path, &r) < 0 || r.wild) return -kErrPathNotFound;
  int32_t rc = walk(&r);
  if (rc < 0) return rc;
  if (r.device >= 0 || r.parts.empty()) return -kErrAccessDenied;
  // Delete looks for files only: a directory of the name is not found.
  uint8_t attr = 0;
  if (medium(r.drive)->attributes(r.parts, &attr) == 0 && (attr & kAttrDirectory)) {
    return -kErrFileNotFound;
  }
  if (open_as(r.drive, r.parts) != nullptr) return -kErrAccessDenied;
  claim(r.drive);
  return retrying(r.drive, [&] { return medium(r.drive)->remove(r.parts); });
}

int32_t Machine::rename(const std::string& from, const std::string& to) {
  check_break();
  ++names_;
  DosPath a, b;
  if (resolve(to, &b) < 0 || b.wild) return -kErrPathNotFound;
  if (resolve(from, &a) < 0 || a.wild) return -kErrPathNotFound;
  if (a.drive != b.drive) return -kErrNotSameDevice;
  int32_t rc = walk(&a);
  if (rc < 0) return rc;
  if (a.device >= 0 || a.parts.empty()) return -kErrAccessDenied;
  Medium& m = *medium(a.drive);
  uint8_t attr = 0;
  rc = m.attributes(a.parts, &attr);
  if (rc < 0) return rc;
  rc = walk(&b);
  if (rc < 0) return rc;
  if (b.device >= 0 || b.parts.empty()) return -kErrAccessDenied;
  const MediumPath from_dir(a.parts.begin(), a.parts.end() - 1);
  const MediumPath to_dir(b.parts.begin(), b.parts.end() - 1);
  uint8_t dir_attr = kAttrDirectory;
  if (!to_dir.empty() && (m.attributes(to_dir, &dir_attr) < 0 || !(dir_attr & kAttrDirectory))) {
    return -kErrPathNotFound;
  }
  // Only a file moves to another directory; a directory is only renamed.
  if ((attr & kAttrDirectory) && from_dir != to_dir) return -kErrAccessDenied;
  claim(a.drive);
  EntryId from_id;
  const bool any_open = any_file_open() && m.entry_id(a.parts, &from_id) == 0;
  rc = retrying(a.drive, [&] { return medium(a.drive)->rename(a.parts, b.parts); });
  if (rc == 0 && any_open) follow_rename(from_id, b);
  return rc;
}

bool Machine::any_file_open() const {
  return std::any_of(handles_.begin(), handles_.end(),
                     [](const std::unique_ptr<OpenFile>& f) { return f && f->file; });
}

Machine::OpenFile* Machine::open_as(int drive, const MediumPath& path) {
  if (!any_file_open()) return nullptr;
  EntryId id;
  if (medium(drive)->entry_id(path, &id) < 0) return nullptr;
  for (auto& f : handles_) {
    if (f && f->file && f->entry() == id) return f.get();
  }
  return nullptr;
}

// An entry known by its path (memory, images) is known by its new one; so
// are the files inside a renamed directory. A host file keeps its id.
void Machine::follow_rename(const EntryId& from, const DosPath& to) {
  EntryId now;
  if (medium(to.drive)->entry_id(to.parts, &now) < 0 || now == from) return;
  const std::string inside = from.key + "\\";
  for (auto& f : handles_) {
    if (!f || !f->file || f->entry().space != from.space) continue;
    if (f->id.key == from.key) {
      f->id = now;
    } else if (f->id.key.compare(0, inside.size(), inside) == 0) {
      f->id.key = now.key + f->id.key.substr(from.key.size());
    }
  }
}

int32_t Machine::mkdir(const std::string& path) {
  check_break();
  ++names_;
  DosPath r;
  if (resolve(path, &r) < 0 || r.wild) return -kErrPathNotFound;
  size_t chars = 2 + (r.trailing_separator ? 1 : 0);
  for (const std::string& part : r.parts) chars += 1 + part.size();
  if (chars > kMaxDirPathChars) return -kErrAccessDenied;
  int32_t rc = walk(&r);
  if (rc < 0) return rc;
  if (r.device >= 0 || r.parts.empty()) return -kErrAccessDenied;  // the root is always there
  claim(r.drive);
  return retrying(r.drive, [&] { return medium(r.drive)->make_dir(r.parts); });
}

int32_t Machine::get_attributes(const std::string& path) {
  check_break();
  DosPath r;
  if (resolve(path, &r) < 0 || r.wild) return -kErrPathNotFound;
  int32_t rc = walk(&r);
  if (rc < 0) return rc;
  if (r.device >= 0) return -kErrFileNotFound;
  uint8_t attr = 0;
  rc = medium(r.drive)->attributes(r.parts, &attr);
  if (rc < 0) return rc;
  return attr;
}

int32_t Machine::file_stamp(const std::string& path, std::string* stamp) {
  DosPath r;
  if (resolve(path, &r) < 0 || r.wild) return -kErrPathNotFound;
  int32_t rc = walk(&r);
  if (rc < 0) return rc;
  if (r.device >= 0 || r.parts.empty()) return -kErrFileNotFound;
  return medium(r.drive)->stamp(r.parts, stamp);
}

bool Machine::same_file(const std::string& a, const std::string& b) {
  DosPath ra, rb;
  if (resolve(a, &ra) < 0 || resolve(b, &rb) < 0) return false;
  if (ra.device >= 0 || rb.device >= 0 || ra.wild || rb.wild) return false;  // no file
  if (ra.trailing_separator || rb.trailing_separator) return false;
  if (ra.parts.empty() || rb.parts.empty()) return false;  // a root is no file
  EntryId ia, ib;
  if (medium(ra.drive)->entry_id(ra.parts, &ia) < 0) return false;
  if (medium(rb.drive)->entry_id(rb.parts, &ib) < 0) return false;
  return ia == ib;
}

// ---- Directory search ----

// findbegin and findnext keep the contract the printer catalogue was
// written against (0; -1 for the normal end; a positive DOS code when an
// entry cannot be examined); the search itself answers as the file calls do.
int Machine::findbegin(const char* pattern, uint8_t attr) {
  check_break();
  if (search_) return kErrNoMoreFiles;
  DosPath r;
  // Every fault in the text of the pattern is "path not found" here.
  if (resolve(pattern ? pattern : "", &r) < 0) return kErrPathNotFound;
  // The root has no entry of its own to be found.
  if (r.parts.empty()) return kErrNoMoreFiles;
  if (r.trailing_separator) return kErrPathNotFound;
  // A device is found as one entry of its own, under its bare name, unless
  // the label is asked for.
  if (!(attr & kAttrLabel) && walk(&r) == 0 && r.device >= 0) {
    const std::string& name = r.parts.back();
    search_ = DirSearch::of_device(name.substr(0, name.find('.')), attr);
    return 0;
  }
  const MediumPath dir(r.parts.begin(), r.parts.end() - 1);
  for (const std::string& part : dir) {
    if (device_of(part) >= 0) return kErrPathNotFound;
  }
  const int32_t rc = DirSearch::in_directory(*medium(r.drive), dir, r.parts.back(), attr, &search_);
  return rc < 0 ? -rc : 0;
}

int Machine::findnext(FoundEntry* entry) {
  check_break();
  if (!search_) return -1;
  const int32_t rc = search_->next(entry);
  if (rc == -kErrNoMoreFiles) return -1;
  return rc < 0 ? -rc : 0;
}

void Machine::findend() {
  search_.reset();
}

}  // namespace platform
