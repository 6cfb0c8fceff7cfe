#include "platform/dos/dos_name.h"

#include <cstring>

namespace platform {

bool dos_name_char(uint8_t c) {
  if (c >= 127) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("$-_!#%&'()@^`{}~", c) != nullptr && c != 0;
}

namespace {

// Code page 437's file upper-case table from 80h on: accented small letters
// become their capitals where the code page has one (81h u umlaut is 9Ah),
// the plain capital where it has none (82h e acute is E); the rest stay.
constexpr uint8_t kUpper437[128] = {
    0x80, 0x9A, 0x45, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49, 0x8E, 0x8F,
    0x90, 0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x59, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

}  // namespace

uint8_t dos_upper(uint8_t c) {
  if (c >= 0x80) return kUpper437[c - 0x80];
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

bool name_matches(const char pattern[11], const std::string& name) {
  char padded[11];
  padded_name(name, padded);
  for (int i = 0; i < 11; ++i) {
    if (pattern[i] != '?' && pattern[i] != padded[i]) return false;
  }
  return true;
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
