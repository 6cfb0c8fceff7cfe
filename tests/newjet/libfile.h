// Library files for the printer-add tests, made and read byte by byte
// without the library layer: the long form with a 22-byte header, directory
// entries of a 32-bit position, the name and a line feed, and member blocks of
// a 32-bit length and the data.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace newjettest {

using Members = std::vector<std::pair<std::string, std::string>>;  // name, bytes

inline void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}

inline void put32(std::string& b, int32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}

inline int32_t get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return static_cast<int32_t>(v);
}

inline uint16_t get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

// A long-form library. Members named in dead are written as deleted entries
// whose blocks stay in the file as dead data; spare adds free directory room.
inline std::string makelib(const Members& members, const Members& dead = {}, int32_t spare = 0) {
  int32_t dirused = 0;
  int32_t dirdead = 0;
  int32_t datadead = 0;
  for (const auto& [name, bytes] : members) dirused += static_cast<int32_t>(name.size()) + 5;
  for (const auto& [name, bytes] : dead) {
    dirused += static_cast<int32_t>(name.size()) + 5;
    dirdead += static_cast<int32_t>(name.size()) + 5;
    datadead += static_cast<int32_t>(bytes.size()) + 4;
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

// What a long-form library file holds, read without trusting its header.
struct Library {
  bool ok = false;  // a long-form library whose entries all lie inside the file
  uint16_t entries = 0;
  int32_t dircap = 0, dirused = 0, dirdead = 0, datadead = 0, fileend = 0;
  int32_t deleted = 0;  // entries with position 0
  Members live;         // live entries in directory order, with their bytes
  int64_t size = 0;     // bytes of the file
  int64_t chained = 0;  // bytes of the member blocks that live entries reach
  bool chain = false;   // the data area is exactly those blocks, back to back

  // Nothing dead anywhere, the directory area exactly the live directory,
  // and a header that matches the file.
  bool compact() const {
    int32_t livedir = 0;
    for (const auto& [name, bytes] : live) livedir += static_cast<int32_t>(name.size()) + 5;
    return ok && chain && deleted == 0 && dirdead == 0 && datadead == 0 && dircap == dirused &&
           dirused == livedir && fileend == size && entries == live.size();
  }
  // The bytes of the live member of that name (names compare without case),
  // or nullptr.
  const std::string* find(const std::string& name) const {
    for (const auto& [n, bytes] : live) {
      if (upper(n) == upper(name)) return &bytes;
    }
    return nullptr;
  }
  // Those bytes, or "<none>".
  std::string bytes(const std::string& name) const {
    const std::string* b = find(name);
    return b != nullptr ? *b : "<none>";
  }
  int count(const std::string& name) const {
    int k = 0;
    for (const auto& [n, bytes] : live) k += upper(n) == upper(name) ? 1 : 0;
    return k;
  }
  static std::string upper(std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }
};

inline Library readlib(const std::string& b) {
  Library lib;
  lib.size = static_cast<int64_t>(b.size());
  if (b.size() < 24 || get16(b, 0) != 0x8000) return lib;
  lib.entries = get16(b, 2);
  lib.dircap = get32(b, 4);
  lib.dirused = get32(b, 8);
  lib.dirdead = get32(b, 12);
  lib.datadead = get32(b, 16);
  lib.fileend = get32(b, 20);
  if (lib.dirused < 0 || lib.dircap < lib.dirused || 24 + int64_t{lib.dircap} > lib.size)
    return lib;
  std::map<int32_t, int32_t> blocks;  // position, length
  size_t at = 24;
  const size_t end = 24 + static_cast<size_t>(lib.dirused);
  while (at < end) {
    if (at + 4 > end) return lib;
    const int32_t pos = get32(b, at);
    at += 4;
    const size_t lf = b.find('\n', at);
    if (lf == std::string::npos || lf >= end) return lib;
    const std::string name = b.substr(at, lf - at);
    at = lf + 1;
    if (pos == 0) {
      ++lib.deleted;
      continue;
    }
    if (pos < 24 + lib.dircap || static_cast<size_t>(pos) + 4 > b.size()) return lib;
    const int32_t len = get32(b, static_cast<size_t>(pos));
    if (len < 0 || static_cast<size_t>(pos) + 4 + static_cast<size_t>(len) > b.size()) return lib;
    lib.live.emplace_back(name, b.substr(static_cast<size_t>(pos) + 4, static_cast<size_t>(len)));
    blocks[pos] = len;
  }
  int64_t next = 24 + lib.dircap;
  lib.chain = true;
  for (const auto& [pos, len] : blocks) {
    if (pos != next) lib.chain = false;
    next = pos + 4 + int64_t{len};
    lib.chained += 4 + int64_t{len};
  }
  if (next != lib.size) lib.chain = false;
  lib.ok = true;
  return lib;
}

}  // namespace newjettest
