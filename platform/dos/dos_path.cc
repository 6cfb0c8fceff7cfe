#include "platform/dos/dos_path.h"

#include <iterator>

#include "platform/dos/dos_error.h"
#include "platform/dos/dos_name.h"

namespace platform {

namespace {

constexpr const char* kDeviceNames[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                        "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};

bool separator(char c) {
  return c == '\\' || c == '/';
}

// Drive letters and the DEV of \DEV\ are ASCII letters: a byte from 80h up
// never names a drive, even where its upper case in names is a letter.
uint8_t upper_at(const std::string& s, size_t i) {
  const uint8_t c = static_cast<uint8_t>(s[i]);
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// A device name alone (or under \DEV\): found without a drive or directory.
bool device_alone(const std::string& alone_text, DosPath* out) {
  std::string alone = alone_text;
  if (alone.size() > 5 && separator(alone[0]) && separator(alone[4]) && upper_at(alone, 1) == 'D' &&
      upper_at(alone, 2) == 'E' && upper_at(alone, 3) == 'V') {
    alone = alone.substr(5);
  }
  std::string name;
  bool wild = false;
  if (!parse_part(alone, &name, &wild) || wild || device_of(name) < 0) return false;
  out->device = device_of(name);
  out->parts.push_back(name);
  return true;
}

// One part of the path into out: '..' goes up, '.' stays, a name is added.
// wild_part is the index of the part that held a wildcard, or -1.
int32_t take_part(const std::string& part, bool last, int* wild_part, DosPath* out) {
  const int32_t bad = last ? -kErrFileNotFound : -kErrPathNotFound;
  if (part == "..") {
    if (out->parts.empty()) return -kErrPathNotFound;
    out->parts.pop_back();
    return 0;
  }
  if (part == ".") return 0;
  std::string name;
  bool wild = false;
  if (!parse_part(part, &name, &wild)) return bad;
  if (*wild_part >= 0) return wild ? bad : -kErrPathNotFound;
  if (wild) *wild_part = static_cast<int>(out->parts.size());
  out->parts.push_back(name);
  return 0;
}

size_t skip_separators(const std::string& text, size_t i) {
  while (i < text.size() && separator(text[i])) ++i;
  return i;
}

// The parts after the drive, from i on.
int32_t resolve_parts(const std::string& text, size_t i, DosPath* out) {
  int wild_part = -1;
  i = skip_separators(text, i);
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    const int32_t rc = take_part(text.substr(i, end - i), end == text.size(), &wild_part, out);
    if (rc < 0) return rc;
    i = skip_separators(text, end);
    out->trailing_separator = i == text.size() && end < text.size() && !out->parts.empty();
  }
  out->wild = wild_part >= 0;
  return 0;
}

}  // namespace

int device_of(const std::string& name) {
  const std::string base = name.substr(0, name.find('.'));
  for (int i = 0; i < static_cast<int>(std::size(kDeviceNames)); ++i) {
    if (base == kDeviceNames[i]) return i;
  }
  return -1;
}

int32_t resolve_dos_path(const std::string& text, int current_drive,
                         const std::function<bool(int)>& drive_exists, DosPath* out) {
  *out = DosPath{};
  out->drive = current_drive;
  size_t i = 0;
  if (text.size() >= 2 && text[1] == ':') {
    const uint8_t letter = upper_at(text, 0);
    out->drive = letter >= 'A' && letter <= 'Z' ? letter - 'A' : -1;
    i = 2;
  }
  // Two separators in front name a network path; this machine has no network.
  if (text.size() >= i + 2 && separator(text[i]) && separator(text[i + 1])) {
    return -kErrPathNotFound;
  }
  if (i == text.size()) return -kErrFileNotFound;
  if (device_alone(text.substr(i), out)) return 0;
  if (!drive_exists(out->drive)) return -kErrPathNotFound;
  return resolve_parts(text, i, out);
}

}  // namespace platform
