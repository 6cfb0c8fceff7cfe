#include "platform/dos_name.h"

#include <cstring>

namespace platform {

bool dos_name_char(uint8_t c) {
  if (c >= 128) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("$-_!#%&'()@^`{}~", c) != nullptr && c != 0;
}

namespace {

uint8_t upper(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

// Splits at the single dot; false on a second dot or a bad character.
bool split_part(const std::string& part, std::string* base, std::string* ext) {
  size_t dot = part.find('.');
  if (dot != std::string::npos && part.find('.', dot + 1) != std::string::npos) return false;
  *base = part.substr(0, dot);
  *ext = dot == std::string::npos ? "" : part.substr(dot + 1);
  if (base->empty()) return false;
  for (char c : *base + *ext) {
    if (!dos_name_char(static_cast<uint8_t>(c))) return false;
  }
  for (char& c : *base) c = static_cast<char>(upper(static_cast<uint8_t>(c)));
  for (char& c : *ext) c = static_cast<char>(upper(static_cast<uint8_t>(c)));
  return true;
}

}  // namespace

bool canonical_part(const std::string& part, std::string* name) {
  std::string base, ext;
  if (!split_part(part, &base, &ext)) return false;
  if (base.size() > 8) base.resize(8);
  if (ext.size() > 3) ext.resize(3);
  *name = ext.empty() ? base : base + "." + ext;
  return true;
}

bool host_name_to_dos(const std::string& host_name, std::string* name) {
  std::string base, ext;
  if (!split_part(host_name, &base, &ext)) return false;
  // "NAME." has no DOS spelling that leads back to it.
  if (base.size() > 8 || ext.size() > 3) return false;
  if (ext.empty() && host_name.back() == '.') return false;
  *name = ext.empty() ? base : base + "." + ext;
  return true;
}

void padded_name(const std::string& name, char out[11]) {
  std::memset(out, ' ', 11);
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (size_t i = 0; i < base.size() && i < 8; ++i) out[i] = base[i];
  for (size_t i = 0; i < ext.size() && i < 3; ++i) out[8 + i] = ext[i];
}

}  // namespace platform
