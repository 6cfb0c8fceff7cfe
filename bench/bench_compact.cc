// Forced compaction of libraries of 500, 2,000 and 8,000 members, a third of
// them deleted (dead entries and dead blocks), on a host-folder medium in a
// temporary folder. For each size: the compaction's time, its time per
// member, and the ratio against copying the same file with cp. Compaction
// looks every member up by a walk of the directory and searches its
// duplicate table linearly, so its time per member grows with the size.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dosio/channels.h"
#include "dosio/dos.h"
#include "library/library.h"
#include "platform/batch_terminal.h"
#include "platform/machine.h"
#include "platform/media.h"
#include "platform/terminal.h"

namespace {

void put32(std::string* s, int32_t v) {
  for (int i = 0; i < 4; ++i)
    s->push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
}

// A long-form library of n members, every third one deleted; members of 200
// to 1,400 bytes, like fonts.
std::string make_library(int n) {
  std::vector<std::string> names;
  std::vector<std::string> data;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "FONT%05d", i);
    names.push_back(name);
    data.push_back(std::string(200 + (i * 397) % 1200, static_cast<char>('a' + i % 26)));
  }
  int32_t dirused = 0, dirdead = 0, datadead = 0, live = 0;
  for (int i = 0; i < n; ++i) {
    dirused += static_cast<int32_t>(names[i].size()) + 5;
    if (i % 3 == 2) {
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
    put32(&dir, i % 3 == 2 ? 0 : pos);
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

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/bench-compact-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;
  std::printf("%8s %10s %12s %14s %10s %10s\n", "members", "bytes", "compact s", "us per member",
              "cp s", "ratio");
  double previous = 0;
  for (int n : {500, 2000, 8000}) {
    std::string bytes = make_library(n);
    const std::string path = folder + "/LIB.FNT";
    std::ofstream(path, std::ios::binary) << bytes;

    // cp of the same file, best of three.
    double cp = 1e9;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      std::string cmd = "cp '" + path + "' '" + folder + "/COPY.FNT'";
      if (std::system(cmd.c_str()) != 0) return 1;
      cp = std::min(cp, seconds_since(t0));
    }

    platform::BatchTerminal term(nullptr, nullptr);
    platform::Machine machine(term);
    std::string why;
    std::vector<std::unique_ptr<platform::Medium>> media;
    media.push_back(platform::make_host_medium(folder, "", -1, &why));
    machine.mount(0, std::move(media));
    dosio::Dos dos(machine);
    dosio::Channels chans(dos);
    library::Library lib(dos, chans);
    auto t0 = std::chrono::steady_clock::now();
    int16_t r = lib.libcompact("LIB.FNT", 0, 1);
    double t = seconds_since(t0);
    if (r != 0) {
      std::fprintf(stderr, "bench_compact: compaction of %d members failed\n", n);
      std::filesystem::remove_all(folder);
      return 1;
    }
    double per = t * 1e6 / n;
    std::printf("%8d %10zu %12.3f %14.1f %10.4f %10.1f", n, bytes.size(), t, per, cp, t / cp);
    if (previous > 0) std::printf("   (x%.1f per member)", per / previous);
    std::printf("\n");
    previous = per;
  }
  std::filesystem::remove_all(folder);
  return 0;
}
