#include "tests/support/libfile.h"

#include <map>

namespace testsupport {

void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}

void put32(std::string& b, int32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}

uint16_t get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

int32_t get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return static_cast<int32_t>(v);
}

namespace {

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The blocks live entries reach, by position: their total size, and whether
// they fill the data area back to back up to the end of the file.
void chainof(const std::map<int32_t, int64_t>& blocks, Library* lib) {
  int64_t next = lib->datastart();
  lib->chain = true;
  for (const auto& [pos, len] : blocks) {
    if (pos != next) lib->chain = false;
    next = pos + len;
    lib->blockbytes += len;
  }
  if (next != lib->size) lib->chain = false;
}

}  // namespace

Library readlib(const std::string& b) {
  Library lib;
  lib.size = static_cast<int64_t>(b.size());
  if (b.size() < 2) return lib;
  lib.form = get16(b, 0);
  if ((lib.form & 0x7FFF) != 0) return lib;
  lib.longform = lib.form == 0x8000;
  const int64_t head = lib.dirstart();
  const int64_t prefix = lib.longform ? 4 : 2;
  if (lib.size < head) return lib;
  lib.entries = get16(b, 2);
  lib.dircap = get32(b, 4);
  lib.dirused = get32(b, 8);
  lib.dirdead = get32(b, 12);
  if (lib.longform) {
    lib.datadead = get32(b, 16);
    lib.fileend = get32(b, 20);
  }
  if (lib.dirused < 0 || lib.dircap < lib.dirused || lib.datastart() > lib.size) return lib;
  std::map<int32_t, int64_t> blocks;  // position, bytes with the prefix
  size_t at = static_cast<size_t>(head);
  const size_t end = at + static_cast<size_t>(lib.dirused);
  while (at < end) {
    if (at + 4 > end) return lib;
    const int32_t pos = get32(b, at);
    at += 4;
    const size_t lf = b.find('\n', at);
    if (lf == std::string::npos || lf >= end) return lib;
    std::string name = b.substr(at, lf - at);
    at = lf + 1;
    if (pos == 0) {
      ++lib.deleted;
      continue;
    }
    if (pos < lib.datastart() || pos + prefix > lib.size) return lib;
    const size_t p = static_cast<size_t>(pos);
    const int64_t len = lib.longform ? get32(b, p) : get16(b, p);
    if (len < 0 || pos + prefix + len > lib.size) return lib;
    lib.live.push_back({pos, std::move(name),
                        b.substr(p + static_cast<size_t>(prefix), static_cast<size_t>(len))});
    blocks[pos] = prefix + len;
  }
  chainof(blocks, &lib);
  lib.ok = true;
  return lib;
}

bool Library::compact() const {
  int32_t livedir = 0;
  for (const Entry& e : live) livedir += static_cast<int32_t>(e.name.size()) + 5;
  return ok && longform && chain && deleted == 0 && dirdead == 0 && datadead == 0 &&
         dircap == dirused && dirused == livedir && fileend == size && entries == live.size();
}

Members Library::members() const {
  Members out;
  for (const Entry& e : live) out.emplace_back(e.name, e.data);
  return out;
}

const std::string* Library::find(const std::string& name) const {
  for (const Entry& e : live) {
    if (upper(e.name) == upper(name)) return &e.data;
  }
  return nullptr;
}

std::string Library::bytes(const std::string& name) const {
  const std::string* b = find(name);
  return b != nullptr ? *b : "<none>";
}

int Library::count(const std::string& name) const {
  int k = 0;
  for (const Entry& e : live) k += upper(e.name) == upper(name) ? 1 : 0;
  return k;
}

std::string makelib(const Members& members, const Members& dead, int32_t spare) {
  int32_t dirused = 0;
  int32_t dirdead = 0;
  int32_t datadead = 0;
  for (const auto& [name, bytes] : members) dirused += static_cast<int32_t>(name.size()) + 5;
  for (const auto& [name, bytes] : dead) {
    dirused += static_cast<int32_t>(name.size()) + 5;
    dirdead += static_cast<int32_t>(name.size()) + 5;
    datadead += static_cast<int32_t>(bytes.size());  // the data alone, as a deletion counts it
  }
  const int32_t dircap = dirused + spare;
  std::string dir;
  std::string data;
  int32_t pos = 24 + dircap;
  auto block = [&](const std::string& bytes) {
    put32(data, static_cast<int32_t>(bytes.size()));
    data += bytes;
    const int32_t at = pos;
    pos += 4 + static_cast<int32_t>(bytes.size());
    return at;
  };
  for (const auto& [name, bytes] : dead) {
    block(bytes);
    put32(dir, 0);
    dir += name + "\n";
  }
  for (const auto& [name, bytes] : members) {
    put32(dir, block(bytes));
    dir += name + "\n";
  }
  dir.append(static_cast<size_t>(spare), '\0');
  std::string b;
  put16(b, 0x8000);
  put16(b, static_cast<uint16_t>(members.size()));
  put32(b, dircap);
  put32(b, dirused);
  put32(b, dirdead);
  put32(b, datadead);
  put32(b, 24 + dircap + static_cast<int32_t>(data.size()));
  return b + dir + data;
}

}  // namespace testsupport
