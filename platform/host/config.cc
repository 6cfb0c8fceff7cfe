#include "platform/host/config.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "platform/dos/dos_name.h"
#include "platform/media/containers/archive_media.h"
#include "platform/media/containers/dsk_image.h"
#include "platform/media/containers/vhd_file.h"
#include "platform/media/fat_image/fat_volume.h"
#include "platform/media/media.h"

namespace platform {

namespace {

std::string upper_case(const std::string& text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Edits (insert, delete, change) from one text to the other.
size_t distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

const MediumOption* find_medium_option(const std::string& name) {
  for (const MediumOption& o : medium_options()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// The option a mistyped one most likely meant, as written: ":label=", ":ro".
std::string nearest_medium_option(const std::string& name) {
  std::string best;
  size_t best_distance = 3;
  for (const MediumOption& o : medium_options()) {
    const size_t d = distance(name, o.name);
    if (d < best_distance && d < std::max<size_t>(std::strlen(o.name), 2)) {
      best_distance = d;
      best = std::string(":") + o.name + (o.value != nullptr ? "=" : "");
    }
  }
  return best;
}

// Every name the table stands for.
std::vector<std::string> setting_names() {
  std::vector<std::string> names;
  for (const Setting& s : settings()) {
    if (!s.letter) {
      names.push_back(s.name);
      continue;
    }
    for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string(s.name) + c);
  }
  return names;
}

// Variables that start like a setting but are none: one line each.
std::string unknown_settings(const std::map<std::string, std::string>& env) {
  std::string lines;
  for (const auto& entry : env) {
    const std::string& name = entry.first;
    if (is_setting(name) || upper_case(name).rfind("DOS_", 0) != 0) continue;
    // A name in another case ("dos_drive_a") is a setting mistyped; one
    // that resembles none is some other program's variable.
    const std::string near = nearest_setting(name);
    if (name.rfind("DOS_", 0) != 0 && near.empty()) continue;
    std::string line = shown_value(name) + ": not a setting";
    if (!near.empty()) line += " (did you mean " + near + "?)";
    lines += (lines.empty() ? "" : "\n") + line;
  }
  return lines;
}

bool parse_count(const std::string& digits, int64_t* value) {
  if (digits.empty() || digits.size() > 15) return false;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// A size named by a diskette format is what that diskette holds: the data
// clusters of the blank volume FORMAT makes, counted in its clusters, so that
// what fits the folder fits the diskette. A byte count stays bytes.
void diskette_capacity(const std::string& text, int64_t* size_bytes, int64_t* cluster_bytes) {
  const std::string upper = upper_case(text);
  if (upper != "360K" && upper != "720K" && upper != "1.2M" && upper != "1.44M") return;
  ImageFormat format;
  uint32_t cluster = 0, clusters = 0;
  if (!parse_image_format(upper, &format) || !format_clusters(format, &cluster, &clusters)) return;
  *size_bytes = int64_t{cluster} * clusters;
  *cluster_bytes = cluster;
}

// What one medium of a list says: its path (or wildcard) and its options.
struct MediumEntry {
  std::string folder, label, format;
  int64_t size_bytes = -1;
  int64_t cluster_bytes = 1;
  bool read_only = false;
};

// Where the options of a medium start (its first ':' that begins a
// "name=" option or a bare flag), or npos.
size_t options_start(const std::string& item) {
  for (size_t i = item.find(':'); i != std::string::npos; i = item.find(':', i + 1)) {
    size_t j = i + 1;
    while (j < item.size() && std::isalpha(static_cast<unsigned char>(item[j]))) ++j;
    const MediumOption* flag = find_medium_option(item.substr(i + 1, j - i - 1));
    const bool bare =
        flag != nullptr && flag->value == nullptr && (j == item.size() || item[j] == ':');
    if ((j > i + 1 && j < item.size() && item[j] == '=') || bare) return i;
  }
  return std::string::npos;
}

// One option of the medium item into entry; given holds the names seen.
bool take_medium_option(const std::string& item, const std::string& option,
                        std::set<std::string>* given, MediumEntry* entry, std::string* error) {
  const size_t eq = option.find('=');
  const std::string name = eq == std::string::npos ? option : option.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
  const MediumOption* known = find_medium_option(name);
  if (known == nullptr || (known->value != nullptr) != (eq != std::string::npos)) {
    *error = "unknown option " + quoted(option) + " in medium " + quoted(item);
    const std::string near = nearest_medium_option(name);
    if (!near.empty()) *error += " (did you mean " + near + "?)";
    return false;
  }
  if (!given->insert(name).second) {
    *error = "option " + quoted(name) + " given twice in medium " + quoted(item);
    return false;
  }
  if (option == "ro") {
    entry->read_only = true;
  } else if (name == "label") {
    std::string why;
    if (!parse_label(value, &entry->label, &why)) {
      *error = "label " + quoted(value) + " " + why;
      return false;
    }
  } else if (name == "new") {
    entry->format = value;
  } else {
    if (!parse_medium_size(value, &entry->size_bytes)) {
      *error = "size " + quoted(value) + " is not a byte count, 360K, 720K, 1.2M or 1.44M";
      return false;
    }
    diskette_capacity(value, &entry->size_bytes, &entry->cluster_bytes);
  }
  return true;
}

// One medium of a DOS_DRIVE_* list: "path[:label=LABEL][:size=SIZE]
// [:new=FORMAT][:ro]". A ':' that does not start a "name=" option or a final
// ":ro" belongs to the path.
bool parse_medium(const std::string& item, MediumEntry* entry, std::string* error) {
  const size_t options = options_start(item);
  entry->folder = item.substr(0, options);
  if (entry->folder.empty()) {
    *error = "medium " + quoted(item) + " has no folder";
    return false;
  }
  if (options == std::string::npos) return true;
  std::set<std::string> given;
  const std::string rest = item.substr(options + 1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    if (!take_medium_option(item, rest.substr(start, end - start), &given, entry, error)) {
      return false;
    }
    if (end == rest.size()) break;
    start = end + 1;
  }
  return true;
}

using MediaList = std::vector<std::unique_ptr<Medium>>;

bool no_size(const std::string& path, int64_t size_bytes, std::string* error) {
  if (size_bytes < 0) return true;
  *error = "image " + quoted(path) + " takes no size (its capacity is its own)";
  return false;
}

// An image's capacity and label are its own: a size is refused, a label must
// be the one it has. With a format, a missing image is made blank first.
std::unique_ptr<Medium> make_image(const std::string& path, const std::string& label,
                                   int64_t size_bytes, const std::string& format, bool read_only,
                                   std::string* error) {
  if (!no_size(path, size_bytes, error)) return nullptr;
  // An image there already is used as it is; one that is only read is
  // shared with other readers.
  std::unique_ptr<Medium> medium = format.empty() || (read_only && is_image_file(path))
                                       ? make_image_medium(path, error, read_only)
                                       : make_new_image_medium(path, format, label, error);
  if (medium && !label.empty() && medium->label() != label) {
    *error = "image " + quoted(path) + " has the label " + quoted(medium->label()) + ", not " +
             quoted(label);
    return nullptr;
  }
  return medium;
}

// A blank image that `:new=` asks for where no file is yet. It is made only
// once every setting has been checked, so that a bad setting leaves no new
// file behind; until then its place in the drive's list is empty.
struct NewImage {
  std::string variable;
  int drive = 0;
  size_t place = 0;
  std::string path, label, format;
  bool read_only = false;
};

bool check_format(const std::string& text, std::string* error) {
  ImageFormat format;
  if (parse_image_format(text, &format)) return true;
  *error = "format " + quoted(text) +
           " is none of 160K, 180K, 320K, 360K, 720K, 1.2M, 1.44M, 2.88M or 1M to 2047M";
  return false;
}

// What can be known of a new image before it is made: its format, and a
// folder to make it in that this user may write.
bool check_new_image(const std::string& path, int64_t size_bytes, const std::string& format,
                     std::string* error) {
  if (!no_size(path, size_bytes, error)) return false;
  if (!check_format(format, error)) return false;
  const std::string cannot = "image " + quoted(path) + " cannot be made: ";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    *error = cannot + std::strerror(EEXIST);
    return false;
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  int why = 0;
  if (::stat(folder.c_str(), &st) != 0) {
    why = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    why = ENOTDIR;
  } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    why = errno;
  }
  if (why != 0) *error = cannot + std::strerror(why);
  return why == 0;
}

// The paths a medium entry stands for: itself, or, when it names no file
// and has a wildcard (*, ?, [...]), the files and folders that match, in
// name order (bytewise). False with the reason when nothing matches.
bool expand_wildcard(const std::string& pattern, std::vector<std::string>* paths,
                     std::string* error) {
  struct stat st {};
  if (pattern.find_first_of("*?[") == std::string::npos || ::lstat(pattern.c_str(), &st) == 0) {
    *paths = {pattern};
    return true;
  }
  glob_t found{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found);
  paths->clear();
  for (size_t i = 0; rc == 0 && i < found.gl_pathc; ++i) paths->push_back(found.gl_pathv[i]);
  ::globfree(&found);
  if (paths->empty()) {
    *error = "no file matches " + quoted(pattern);
    return false;
  }
  std::sort(paths->begin(), paths->end());
  return true;
}

// One path's medium, at the end of the list (or its place kept for a new
// image).
bool add_medium(const std::string& name, const std::string& path, const std::string& label,
                int64_t size_bytes, int64_t cluster_bytes, const std::string& format,
                bool read_only, int drive, MediaList* media, std::vector<NewImage>* new_images,
                std::string* error) {
  const bool image = is_image_file(path);
  if (!format.empty() && !image) {
    if (!check_new_image(path, size_bytes, format, error)) return false;
    new_images->push_back({name, drive, media->size(), path, label, format, read_only});
    media->push_back(nullptr);
    return true;
  }
  if (!format.empty() && !check_format(format, error)) return false;
  if (image) {
    // An archive holds one medium or several, each checked as an image is.
    MediaList found;
    bool known = false;
    if (!make_archive_media(path, label, &found, &known, error) && known) return false;
    for (std::unique_ptr<Medium>& m : found) {
      if (!no_size(path, size_bytes, error)) return false;
      if (!label.empty() && m->label() != label) {
        *error = "image " + quoted(m->describe()) + " has the label " + quoted(m->label()) +
                 ", not " + quoted(label);
        return false;
      }
      media->push_back(std::move(m));
    }
    if (known) return true;
  }
  std::unique_ptr<Medium> medium =
      image ? make_image(path, label, size_bytes, format, read_only, error)
            : make_host_medium(path, label, size_bytes, error, cluster_bytes);
  if (!medium) return false;
  if (read_only) medium = make_write_protected(std::move(medium));
  media->push_back(std::move(medium));
  return true;
}

// One entry of a drive's media list, its wildcard expanded.
struct MediumItem {
  MediumEntry entry;
  std::vector<std::string> paths;
};

bool parse_media(const std::string& value, std::vector<MediumItem>* items, std::string* error) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    std::string item = value.substr(start, end - start);
    if (item.empty()) {
      *error = value.empty() ? "no medium given" : "empty medium in the list " + quoted(value);
      return false;
    }
    MediumItem m;
    if (!parse_medium(item, &m.entry, error) || !expand_wildcard(m.entry.folder, &m.paths, error)) {
      return false;
    }
    if (m.paths.size() > 1 && !m.entry.format.empty()) {
      *error = "medium " + quoted(item) + " names several files; :new= makes only one";
      return false;
    }
    items->push_back(std::move(m));
    if (end == value.size()) break;
    start = end + 1;
  }
  return true;
}

// With all_read_only, every medium is as if given `:ro`.
bool make_media(const std::string& name, const std::string& value, int drive, MediaList* media,
                std::vector<NewImage>* new_images, std::string* error, bool all_read_only = false) {
  std::vector<MediumItem> items;
  if (!parse_media(value, &items, error)) return false;
  // Folders first: one open each tells them from images and mounts them.
  // The archival images of the list are then read all at once, each by a
  // child process of its own, while the media are made in turn.
  std::vector<std::unique_ptr<Medium>> folders;
  std::vector<std::string> existing;
  for (const MediumItem& m : items) {
    const MediumEntry& e = m.entry;
    for (const std::string& path : m.paths) {
      folders.push_back(e.format.empty()
                            ? host_medium_if_folder(path, e.label, e.size_bytes, e.cluster_bytes)
                            : nullptr);
      if (e.format.empty() && !folders.back()) existing.push_back(path);
    }
  }
  if (existing.size() > 1) start_archival_reads(existing);
  size_t at = 0;
  for (const MediumItem& m : items) {
    const MediumEntry& e = m.entry;
    const bool read_only = e.read_only || all_read_only;
    for (const std::string& path : m.paths) {
      std::unique_ptr<Medium> folder = std::move(folders[at++]);
      if (folder) {
        media->push_back(read_only ? make_write_protected(std::move(folder)) : std::move(folder));
      } else if (!add_medium(name, path, e.label, e.size_bytes, e.cluster_bytes, e.format,
                             read_only, drive, media, new_images, error)) {
        return false;
      }
    }
  }
  return true;
}

// The new image as it will be, formatted in memory; no host file is made.
std::unique_ptr<Medium> preview_new_image(const NewImage& n, std::string* error) {
  ImageFormat format;
  if (!parse_image_format(n.format, &format)) {
    *error = "format " + quoted(n.format) + " is not known";
    return nullptr;
  }
  std::string why;
  std::unique_ptr<Medium> medium =
      preview_image_medium(format, n.label, n.path + kNewImageNote, names_vhd(n.path), &why);
  if (!medium) *error = "image " + quoted(n.path) + " cannot be shown: " + why;
  return medium;
}

// The place of a new image in the drives' media lists (both indexes were
// made from positions in them).
std::unique_ptr<Medium>& slot_of(std::vector<MediaList>* drives, int drive, size_t place) {
  return (*drives)[static_cast<size_t>(drive)][place];
}

// Shows each new image in its place, as it will be once made.
bool preview_new_images(const std::vector<NewImage>& new_images, std::vector<MediaList>* drives,
                        std::string* error) {
  for (const NewImage& n : new_images) {
    std::string message;
    std::unique_ptr<Medium> medium = preview_new_image(n, &message);
    if (!medium) {
      *error = n.variable + ": " + message;
      return false;
    }
    if (n.read_only) medium = make_write_protected(std::move(medium));
    slot_of(drives, n.drive, n.place) = std::move(medium);
  }
  return true;
}

// Makes the new images into their places. When one cannot be made, those
// this run made are removed again and the drives are left without them.
bool make_new_images(const std::vector<NewImage>& new_images, std::vector<MediaList>* drives,
                     std::string* error) {
  std::vector<const NewImage*> made;
  for (const NewImage& n : new_images) {
    // A file that is there now is another's (or an earlier entry's of the
    // same path): it is mounted as it is and never removed.
    const bool ours = !is_image_file(n.path);
    std::string message;
    std::unique_ptr<Medium> medium = make_image(n.path, n.label, -1, n.format, false, &message);
    if (!medium) {
      *error = n.variable + ": " + message;
      for (const NewImage* m : made) {
        slot_of(drives, m->drive, m->place).reset();  // closes and unlocks the file first
        if (::unlink(m->path.c_str()) != 0) {
          *error += " (and the new image " + quoted(m->path) +
                    " cannot be removed: " + std::strerror(errno) + ")";
        }
      }
      return false;
    }
    if (ours) made.push_back(&n);
    if (n.read_only) medium = make_write_protected(std::move(medium));
    slot_of(drives, n.drive, n.place) = std::move(medium);
  }
  return true;
}

std::map<std::string, std::string> environment_map(char** envp) {
  std::map<std::string, std::string> env;
  for (char** p = envp; p && *p; ++p) {
    std::string entry = *p;
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// The media of every DOS_DRIVE_* given; with none, the current folder is
// drive A.
bool drive_media(const std::map<std::string, std::string>& env, std::vector<MediaList>* drives,
                 std::vector<NewImage>* new_images, std::string* error) {
  bool any_drive = false;
  for (int drive = 0; drive < 26; ++drive) {
    std::string name = std::string("DOS_DRIVE_") + static_cast<char>('A' + drive);
    auto it = env.find(name);
    if (it == env.end()) continue;
    any_drive = true;
    std::string message;
    if (!make_media(name, it->second, drive, &(*drives)[static_cast<size_t>(drive)], new_images,
                    &message)) {
      *error = name + ": " + message;
      return false;
    }
  }
  if (any_drive) return true;
  std::string message;
  std::unique_ptr<Medium> here = make_host_medium(".", "", -1, &message);
  if (!here) {
    *error = "the current folder cannot be drive A: " + message;
    return false;
  }
  (*drives)[0].push_back(std::move(here));
  return true;
}

// DOS_CURRENT_DRIVE (A when not set), a drive that has media.
bool current_drive(const std::map<std::string, std::string>& env,
                   const std::vector<MediaList>& drives, int* current, std::string* error) {
  *current = 0;
  auto it = env.find("DOS_CURRENT_DRIVE");
  if (it == env.end()) {
    if (!drives[0].empty()) return true;
    *error = "DOS_CURRENT_DRIVE: not set, and drive A: is not configured";
    return false;
  }
  const std::string& v = it->second;
  if (v.size() != 1 || !std::isalpha(static_cast<unsigned char>(v[0]))) {
    *error = "DOS_CURRENT_DRIVE: " + quoted(v) + " is not a drive letter";
    return false;
  }
  *current = std::toupper(static_cast<unsigned char>(v[0])) - 'A';
  if (drives[static_cast<size_t>(*current)].empty()) {
    *error = "DOS_CURRENT_DRIVE: drive " + std::string(1, static_cast<char>('A' + *current)) +
             ": is not configured";
    return false;
  }
  return true;
}

// DOS_BREAK, on or off in any case (off when not set).
bool break_setting(const std::map<std::string, std::string>& env, bool* break_on,
                   std::string* error) {
  *break_on = false;
  auto it = env.find("DOS_BREAK");
  if (it == env.end()) return true;
  std::string v;
  for (char c : it->second) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v != "on" && v != "off") {
    *error = "DOS_BREAK: " + quoted(it->second) + " is neither on nor off";
    return false;
  }
  *break_on = v == "on";
  return true;
}

}  // namespace

const char kNewImageNote[] = " (new, made when the program starts)";

const std::vector<MediumOption>& medium_options() {
  static const std::vector<MediumOption> kOptions = {
      {"label", "LABEL", "the volume label, 1 to 11 characters (an image's must match)"},
      {"size", "SIZE", "a folder's capacity: 360K, 720K, 1.2M, 1.44M or bytes"},
      {"new", "FORMAT", "an image that does not exist is made blank in this format"},
      {"ro", nullptr, "the medium is write-protected"},
  };
  return kOptions;
}

const std::vector<Setting>& settings() {
  static const std::vector<Setting> kSettings = {
      {"DOS_DRIVE_", true, "DOS_DRIVE_A .. DOS_DRIVE_Z",
       "a drive's media: MEDIUM[,MEDIUM...], each a host\n"
       "folder, an image, an archive or a wildcard, then\n"
       "its options (below)"},
      {"DOS_CURRENT_DRIVE", false, "DOS_CURRENT_DRIVE", "the current drive's letter (A)"},
      {"DOS_BREAK", false, "DOS_BREAK", "on or off: Ctrl-Break checked at every DOS call (off)"},
  };
  return kSettings;
}

bool is_setting(const std::string& name) {
  for (const Setting& s : settings()) {
    const std::string prefix = s.name;
    if (!s.letter && name == prefix) return true;
    if (s.letter && name.size() == prefix.size() + 1 && name.rfind(prefix, 0) == 0 &&
        name.back() >= 'A' && name.back() <= 'Z') {
      return true;
    }
  }
  return false;
}

std::string nearest_setting(const std::string& name) {
  const std::string upper = upper_case(name);
  std::string best;
  size_t best_distance = 3;  // more edits than this is no likely typo
  for (const std::string& candidate : setting_names()) {
    if (candidate == upper) return candidate;
    const size_t d = distance(upper, candidate);
    if (d < best_distance) {
      best_distance = d;
      best = candidate;
    }
  }
  return best;
}

bool parse_medium_size(const std::string& text, int64_t* size_bytes) {
  static const std::map<std::string, int64_t> kNamed = {{"1.2M", 1200 * 1024},
                                                        {"1.44M", 1440 * 1024}};
  std::string upper;
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto named = kNamed.find(upper);
  if (named != kNamed.end()) {
    *size_bytes = named->second;
    return true;
  }
  int64_t unit = 1;
  std::string digits = upper;
  if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'M')) {
    unit = digits.back() == 'K' ? 1024 : 1024 * 1024;
    digits.pop_back();
  }
  int64_t count = 0;
  if (!parse_count(digits, &count)) return false;
  if (unit > 1 && count > (int64_t{1} << 40) / unit) return false;
  *size_bytes = count * unit;
  return true;
}

bool configure_from_environment(Machine& machine, char** envp, std::string* error,
                                NewImages new_images_mode) {
  const std::map<std::string, std::string> env = environment_map(envp);
  if (std::string unknown = unknown_settings(env); !unknown.empty()) {
    *error = unknown;
    return false;
  }
  // Everything is checked before anything is mounted, so a bad setting
  // leaves the machine (and the terminal's title) untouched.
  std::vector<MediaList> drives(26);
  std::vector<NewImage> new_images;
  int current = 0;
  bool break_on = false;
  if (!drive_media(env, &drives, &new_images, error) ||
      !current_drive(env, drives, &current, error) || !break_setting(env, &break_on, error)) {
    return false;
  }
  const bool made = new_images_mode == NewImages::kMake
                        ? make_new_images(new_images, &drives, error)
                        : preview_new_images(new_images, &drives, error);
  if (!made) return false;
  for (int drive = 0; drive < 26; ++drive) {
    if (auto& media = drives[static_cast<size_t>(drive)]; !media.empty()) {
      machine.mount(drive, std::move(media));
    }
  }
  machine.set_current_drive(current);
  machine.set_break_checking(break_on);

  for (const auto& [name, value] : env) machine.set_env(name, value);
  return true;
}

bool media_of_entry(const std::string& entry, std::vector<std::unique_ptr<Medium>>* media,
                    std::string* error, bool read_only) {
  std::vector<MediaList> drives(1);
  std::vector<NewImage> new_images;
  if (!make_media(quoted(entry), entry, 0, &drives[0], &new_images, error, read_only) ||
      !make_new_images(new_images, &drives, error)) {
    return false;
  }
  *media = std::move(drives[0]);
  return true;
}

}  // namespace platform
