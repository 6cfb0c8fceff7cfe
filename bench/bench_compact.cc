// Forced compaction of libraries of 500, 2,000, 8,000, 16,000 and 32,000 live
// members with half as many again deleted (dead entries and dead blocks), on
// a host-folder medium in a temporary folder, repeated at each size. Prints
// per size the median time per member with its minimum and maximum, and the
// per-member time against that at 500 (target at 32,000: at most 1.5); then
// the same compaction walking the directories instead of using its index,
// paired with it round by round, and the median ratio walk/index; and,
// paired the same way, a plain copy of the same file made durable (cp, then
// fsync of the copy), with the median ratio compaction/copy (target at
// 16,000 live: at most 3).
// Options: --rounds R (default 11), --max LIVE (the largest size to run),
// --walk-max LIVE (the largest size the walk runs at, default 8,000: it is
// quadratic, some 40 s a run at 16,000 and 160 s at 32,000).
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/library_bytes.h"
#include "bench/paired.h"
#include "dosio/channels.h"
#include "dosio/dos.h"
#include "library/library.h"
#include "platform/machine.h"
#include "platform/media/media.h"
#include "platform/terminal/batch_terminal.h"
#include "platform/terminal/terminal.h"

namespace {

// One forced compaction of the library bytes as LIB.FNT in folder: its time
// in seconds, or -1 when it failed.
double compact_once(const std::string& folder, const std::string& bytes, bool walk) {
  std::ofstream(folder + "/LIB.FNT", std::ios::binary | std::ios::trunc) << bytes;
  platform::BatchTerminal term(nullptr, nullptr);
  platform::Machine machine(term);
  std::string why;
  std::vector<std::unique_ptr<platform::Medium>> media;
  media.push_back(platform::make_host_medium(folder, "", -1, &why));
  machine.mount(0, std::move(media));
  dosio::Dos dos(machine);
  dosio::Channels chans(dos);
  library::Library lib(dos, chans);
  lib.useindex(!walk);
  auto t0 = std::chrono::steady_clock::now();
  int16_t r = lib.libcompact("LIB.FNT", 0, 1);
  double t = bench::seconds_since(t0);
  return r == 0 ? t : -1;
}

// The baseline: cp of the library bytes in folder, then an fsync of the
// copy. Its time in seconds, or -1.
double durable_copy(const std::string& folder) {
  auto t0 = std::chrono::steady_clock::now();
  bench::Spawn cp;
  cp.argv = {"cp", folder + "/LIB.FNT", folder + "/COPY.FNT"};
  if (bench::run(cp) != 0 || !bench::fsync_file(folder + "/COPY.FNT")) return -1;
  return bench::seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  int max = 32000;
  int walkmax = 8000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--max") max = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--walk-max") walkmax = std::atoi(argv[i + 1]);
  }
  const std::string folder = bench::tempdir("/tmp", "bench-compact");
  if (folder.empty() || rounds < 1) return 1;
  std::printf("%d rounds per size; us per member: median (min, max)\n", rounds);
  std::printf("%8s %8s %10s %24s %7s %24s %22s %22s\n", "live", "entries", "bytes",
              "index us/member", "vs 500", "walk us/member", "walk/index", "index/copy");
  double at500 = 0, at32000 = 0;
  bench::Summary copy16000;
  for (int live : {500, 2000, 8000, 16000, 32000}) {
    if (live > max) break;
    int n = live * 3 / 2;
    std::string bytes = bench::make_library(n, true);
    std::vector<double> per, walkper, index_s, copy_s;
    for (int r = 0; r < rounds; ++r) {
      for (bool walk : {false, true}) {
        if (walk && live > walkmax) continue;
        double t = compact_once(folder, bytes, walk);
        if (t < 0) {
          std::fprintf(stderr, "bench_compact: compaction of %d members failed\n", n);
          std::filesystem::remove_all(folder);
          return 1;
        }
        (walk ? walkper : per).push_back(t * 1e6 / live);
        if (!walk) index_s.push_back(t);
      }
      const double c = durable_copy(folder);
      if (c < 0) {
        std::fprintf(stderr, "bench_compact: the plain copy failed\n");
        std::filesystem::remove_all(folder);
        return 1;
      }
      copy_s.push_back(c);
    }
    bench::Summary s = bench::summarize(per);
    if (live == 500) at500 = s.median;
    if (live == 32000) at32000 = s.median;
    auto cell = [](const bench::Summary& x, const char* f) {
      char c[64];
      std::snprintf(c, sizeof c, f, x.median, x.min, x.max);
      return std::string(c);
    };
    std::string w = "-", ratio = "-";
    if (!walkper.empty()) {
      w = cell(bench::summarize(walkper), "%.1f (%.1f, %.1f)");
      ratio = cell(bench::summarize(bench::ratios(walkper, per)), "%.1f (%.1f, %.1f)");
    }
    const bench::Summary vs_copy = bench::summarize(bench::ratios(index_s, copy_s));
    std::printf("%8d %8d %10zu %24s %7.2f %24s %22s %22s\n", live, n, bytes.size(),
                cell(s, "%.1f (%.1f, %.1f)").c_str(), s.median / at500, w.c_str(), ratio.c_str(),
                cell(vs_copy, "%.1f (%.1f, %.1f)").c_str());
    if (live == 16000) copy16000 = vs_copy;
  }
  if (copy16000.median > 0)
    bench::print_ratio("compaction at 16,000 live against cp + fsync of the file", copy16000, 3.0);
  if (at500 > 0 && at32000 > 0)
    bench::print_count("per member at 32,000 live against 500", at32000 / at500, 1.5);
  std::filesystem::remove_all(folder);
  return bench::exit_status(true);
}
