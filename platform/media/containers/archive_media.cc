// An archive is read whole when it is mounted (it is never written): its
// members' bytes are kept in memory, so a member is mounted as an image
// exactly as a file would be (raw, VHD or an archival format) and the
// archive is not read again.
#include "platform/media/containers/archive_media.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "platform/media/containers/dsk_image.h"
#include "platform/media/containers/image_libs.h"
#include "platform/media/containers/vhd_file.h"
#include "platform/media/fat_image/fat_volume.h"
#include "platform/media/media.h"

namespace platform {

namespace {

// libarchive's calls: make_archive_media and write_zip load the library
// before anything here runs.
const ArchiveCalls& la() {
  return *archive_calls(nullptr);
}

// What is kept of an archive: no member over 64 MiB, 512 MiB in all.
constexpr size_t kMaxMember = 64u << 20;
constexpr size_t kMaxArchive = 512u << 20;

struct Member {
  std::string name;  // as the archive has it, '/' between folders
  std::string bytes;
};

// A member's bytes as an image file, read-only.
class MemberImageFile : public MovingImageFile {
 public:
  MemberImageFile(std::string bytes, std::string name, std::string archive)
      : bytes_(std::move(bytes)), name_(std::move(name)), archive_(std::move(archive)) {}
  uint64_t size_bytes() const override { return bytes_.size(); }
  std::string describe() const override { return name_; }
  std::string container() const override { return "raw image in " + archive_; }

 private:
  bool move(uint64_t offset, char* p, size_t n, bool out) override {
    if (out || offset > bytes_.size() || n > bytes_.size() - offset) return false;
    std::memcpy(p, bytes_.data() + offset, n);
    return true;
  }
  std::string bytes_, name_, archive_;
};

// An archive of plain files: its files in memory, under their DOS names.
class ArchiveFilesMedium : public MemoryMedium {
 public:
  ArchiveFilesMedium(std::string name, std::string archive)
      : MemoryMedium("", 0), name_(std::move(name)), archive_(std::move(archive)) {}
  std::string describe() const override { return name_; }
  std::string format() const override { return "files in " + archive_; }

 private:
  std::string name_, archive_;
};

struct Archive {
  archive* a = la().archive_read_new();
  ~Archive() { la().archive_read_free(a); }
};

// What libarchive says, or the fallback when it says nothing.
std::string said(const char* text, const char* fallback) {
  return text != nullptr ? text : fallback;
}

// The current member's bytes into m, counting them into total against the
// limits; false with the reason.
bool read_member_data(archive* a, Member* m, size_t* total, std::string* error) {
  char buf[65536];
  for (;;) {
    const la_ssize_t n = la().archive_read_data(a, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      *error = "member '" + m->name + "': " + said(la().archive_error_string(a), "cannot be read");
      return false;
    }
    m->bytes.append(buf, static_cast<size_t>(n));
    *total += static_cast<size_t>(n);
    if (m->bytes.size() > kMaxMember || *total > kMaxArchive) {
      *error = "member '" + m->name + "' makes it larger than can be kept in memory";
      return false;
    }
  }
}

// Whether the first header read shows an archive libarchive knows, and then
// its format's name.
bool first_header(archive* a, int rc, std::string* format) {
  if (rc < ARCHIVE_WARN || la().archive_format(a) == ARCHIVE_FORMAT_EMPTY) return false;
  *format = said(la().archive_format_name(a), "archive");
  return true;
}

// Reads every regular member; false with the reason.
bool read_members(const std::string& path, std::vector<Member>* members, std::string* format,
                  bool* known, std::string* error) {
  *known = false;
  // Without the library no file is taken for an archive: images still mount.
  if (archive_calls(nullptr) == nullptr) return false;
  Archive ar;
  la().archive_read_support_filter_all(ar.a);
  la().archive_read_support_format_all(ar.a);
  *known = false;
  if (la().archive_read_open_filename(ar.a, path.c_str(), 65536) != ARCHIVE_OK) return false;
  archive_entry* entry = nullptr;
  size_t total = 0;
  for (bool first = true;; first = false) {
    const int rc = la().archive_read_next_header(ar.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (first && !first_header(ar.a, rc, format)) return false;  // not an archive it knows
    *known = true;
    if (rc < ARCHIVE_WARN) {
      *error = said(la().archive_error_string(ar.a), "it is damaged");
      return false;
    }
    if (la().archive_entry_filetype(entry) != AE_IFREG) continue;
    Member m;
    m.name = said(la().archive_entry_pathname(entry), "");
    if (!read_member_data(ar.a, &m, &total, error)) return false;
    members->push_back(std::move(m));
  }
  if (!*known) {
    // An archive without members is still one, but an empty file is none.
    *known = la().archive_format(ar.a) != 0 && la().archive_format(ar.a) != ARCHIVE_FORMAT_EMPTY;
    *format = said(la().archive_format_name(ar.a), "archive");
  }
  return *known;
}

// A member as a disk image, or null.
std::unique_ptr<Medium> member_image(const Member& m, const std::string& name,
                                     const std::string& format) {
  std::string why;
  std::unique_ptr<Medium> medium =
      mount_image_file(std::make_unique<MemberImageFile>(m.bytes, name, format), &why);
  if (!medium) {
    bool known = false;
    medium = make_archival_image_from_bytes(m.bytes, name, &known, &why);
  }
  return medium ? make_write_protected(std::move(medium)) : nullptr;
}

// The files under their DOS names: a single folder that holds everything is
// the diskette itself, so it is left out of the paths.
std::unique_ptr<Medium> files_medium(const std::vector<Member>& members, const std::string& path,
                                     const std::string& format, const std::string& label) {
  std::string top;
  bool one_top = !members.empty();
  for (const Member& m : members) {
    const size_t slash = m.name.find('/');
    const std::string head = slash == std::string::npos ? "" : m.name.substr(0, slash);
    if (head.empty() || (!top.empty() && head != top)) one_top = false;
    if (top.empty()) top = head;
  }
  auto medium = std::make_unique<ArchiveFilesMedium>(path, format);
  medium->set_label(label);
  for (const Member& m : members) {
    std::string name = one_top ? m.name.substr(top.size() + 1) : m.name;
    std::replace(name.begin(), name.end(), '/', '\\');
    // Names DOS cannot show stay invisible, as in a host folder.
    (void)medium->put_file(name, m.bytes);
  }
  return make_write_protected(std::move(medium));
}

}  // namespace

bool make_archive_media(const std::string& path, const std::string& label,
                        std::vector<std::unique_ptr<Medium>>* media, bool* known,
                        std::string* error) {
  std::vector<Member> members;
  std::string format;
  error->clear();
  if (!read_members(path, &members, &format, known, error)) {
    if (*known) *error = "archive '" + path + "' cannot be read: " + *error;
    return false;
  }
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });
  std::vector<std::unique_ptr<Medium>> images;
  for (const Member& m : members) {
    std::unique_ptr<Medium> image = member_image(m, path + ":" + m.name, format);
    if (image) images.push_back(std::move(image));
  }
  if (images.empty()) {
    images.push_back(files_medium(members, path, format, label));
  }
  for (auto& m : images) media->push_back(std::move(m));
  return true;
}

bool write_zip(const std::string& zip_path,
               const std::vector<std::pair<std::string, std::string>>& files, std::string* error) {
  std::string why;
  if (archive_calls(&why) == nullptr) {
    *error = zip_path + ": " + why;
    return false;
  }
  archive* a = la().archive_write_new();
  bool ok = la().archive_write_set_format_zip(a) == ARCHIVE_OK &&
            la().archive_write_open_filename(a, zip_path.c_str()) == ARCHIVE_OK;
  for (const auto& [name, host] : files) {
    if (!ok) break;
    std::string bytes;
    if (FILE* f = std::fopen(host.c_str(), "rb")) {
      char buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
      ok = !std::ferror(f);
      std::fclose(f);
    } else {
      ok = false;
    }
    archive_entry* e = la().archive_entry_new();
    la().archive_entry_set_pathname(e, name.c_str());
    la().archive_entry_set_filetype(e, AE_IFREG);
    la().archive_entry_set_perm(e, 0644);
    la().archive_entry_set_mtime(e, std::time(nullptr), 0);
    la().archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    ok = ok && la().archive_write_header(a, e) == ARCHIVE_OK &&
         la().archive_write_data(a, bytes.data(), bytes.size()) ==
             static_cast<la_ssize_t>(bytes.size());
    la().archive_entry_free(e);
  }
  if (!ok)
    *error = zip_path + ": " +
             (la().archive_error_string(a) ? la().archive_error_string(a) : std::strerror(errno));
  ok = la().archive_write_close(a) == ARCHIVE_OK && ok;
  la().archive_write_free(a);
  if (!ok) {
    if (error->empty()) *error = zip_path + ": cannot be written";
    std::remove(zip_path.c_str());
  }
  return ok;
}

}  // namespace platform
