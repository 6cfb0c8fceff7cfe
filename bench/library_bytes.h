// The bytes of a long-form library file made up for a benchmark: n members
// named FONT00000 on, of 200 to 1,400 bytes like fonts, the directory area
// exactly as large as the directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline void put32(std::string* s, int32_t v) {
  for (int i = 0; i < 4; ++i)
    s->push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
}

// With dead, every third member is deleted (its entry and its block stay as
// dead space).
inline std::string make_library(int n, bool dead) {
  std::vector<std::string> names;
  std::vector<std::string> data;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "FONT%05d", i);
    names.push_back(name);
    data.push_back(std::string(200 + (i * 397) % 1200, static_cast<char>('a' + i % 26)));
  }
  auto deleted = [dead](int i) { return dead && i % 3 == 2; };
  int32_t dirused = 0, dirdead = 0, datadead = 0, live = 0;
  for (int i = 0; i < n; ++i) {
    dirused += static_cast<int32_t>(names[i].size()) + 5;
    if (deleted(i)) {
      dirdead += static_cast<int32_t>(names[i].size()) + 5;
      datadead += static_cast<int32_t>(data[i].size());
    } else {
      ++live;
    }
  }
  std::string dir, blocks;
  int32_t at = 24 + dirused;
  for (int i = 0; i < n; ++i) {
    int32_t pos = at + static_cast<int32_t>(blocks.size());
    put32(&blocks, static_cast<int32_t>(data[i].size()));
    blocks += data[i];
    put32(&dir, deleted(i) ? 0 : pos);
    dir += names[i] + "\n";
  }
  std::string out;
  out.push_back('\0');
  out.push_back('\x80');
  out.push_back(static_cast<char>(live & 0xFF));
  out.push_back(static_cast<char>(live >> 8));
  put32(&out, dirused);
  put32(&out, dirused);
  put32(&out, dirdead);
  put32(&out, datadead);
  put32(&out, 24 + dirused + static_cast<int32_t>(blocks.size()));
  return out + dir + blocks;
}

}  // namespace bench
