#include "platform/dos/dos_name.h"

#include <cstring>

namespace platform {

bool dos_name_char(uint8_t c) {
  if (c >= 127) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("$-_!#%&'()@^`{}~", c) != nullptr && c != 0;
}

uint8_t dos_upper(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

namespace {

// Takes one field (name or extension) from part at *i: name characters,
// wildcards and blanks, the first only where first_blank allows it. What
// passes the width is taken and dropped, as DOS does.
std::string take_field(const std::string& part, size_t* i, size_t width, bool first_blank,
                       bool* wild) {
  std::string field;
  for (size_t start = *i; *i < part.size(); ++*i) {
    const uint8_t c = static_cast<uint8_t>(part[*i]);
    const bool blank = c == ' ' && (first_blank || *i > start);
    if (!dos_name_char(c) && c != '*' && c != '?' && !blank) break;
    if (field.size() >= width) continue;
    if (c == '*') {
      *wild = true;
      field.resize(width, '?');
      continue;
    }
    if (c == '?') *wild = true;
    field += static_cast<char>(dos_upper(c));
  }
  while (!field.empty() && field.back() == ' ') field.pop_back();
  return field;
}

}  // namespace

bool parse_part(const std::string& part, std::string* name, bool* wild) {
  *wild = false;
  size_t i = 0;
  std::string base = take_field(part, &i, 8, false, wild);
  std::string ext;
  if (i < part.size() && part[i] == '.') {
    ++i;
    ext = take_field(part, &i, 3, true, wild);
  }
  if (base.empty() || i != part.size()) return false;
  *name = ext.empty() ? base : base + "." + ext;
  return true;
}

bool canonical_part(const std::string& part, std::string* name) {
  bool wild = false;
  return parse_part(part, name, &wild) && !wild;
}

bool host_name_to_dos(const std::string& host_name, std::string* name) {
  if (!canonical_part(host_name, name)) return false;
  std::string spelled = host_name;
  for (char& c : spelled) c = static_cast<char>(dos_upper(static_cast<uint8_t>(c)));
  return *name == spelled;
}

void padded_name(const std::string& name, char out[11]) {
  std::memset(out, ' ', 11);
  if (name == "." || name == "..") {  // a directory's own entries
    std::memcpy(out, name.data(), name.size());
    return;
  }
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (size_t i = 0; i < base.size() && i < 8; ++i) out[i] = base[i];
  for (size_t i = 0; i < ext.size() && i < 3; ++i) out[8 + i] = ext[i];
}

bool parse_label(const std::string& given, std::string* label, std::string* why) {
  std::string out;
  for (char ch : given) out += static_cast<char>(dos_upper(static_cast<uint8_t>(ch)));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty() || out.size() > 11) {
    *why = "must have 1 to 11 characters";
    return false;
  }
  for (char ch : out) {
    const auto c = static_cast<uint8_t>(ch);
    const bool refused = c < 0x20 || c == 0x7F || std::strchr("()&^", c) != nullptr ||
                         (c != ' ' && !dos_name_char(c));
    if (!refused) continue;
    if (c < 0x20 || c == 0x7F) {
      *why = "holds a control character, which no DOS label may hold";
    } else {
      *why = std::string("holds '") + ch + "', which no DOS label may hold";
    }
    return false;
  }
  *label = out;
  return true;
}

}  // namespace platform
