// newjet adding one printer's fonts to an installed copy whose WORDLOOM.FNT
// holds 10,000 fonts (its directory area full, as a compaction leaves it),
// keys piped in and the program started directly, against cat of that
// WORDLOOM.FNT to /dev/null, in paired runs; on a memory file system
// (/dev/shm) and on disk (/tmp). Target at most 4 times on each.
// The installed copy is the built installer's hard-disk installation of the
// sample set with two printers; its WORDLOOM.FNT is then replaced by the
// large one. Before each run, untimed, the copy is put back as it was.
// Options: --rounds N (default 11), --fonts N (default 10,000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/library_bytes.h"
#include "bench/paired.h"

namespace fs = std::filesystem;

namespace {

struct Setup {
  std::string root, install, pristine, hard;
  uintmax_t fontbytes = 0;
};

// The sample set, an installation of its first two printers, and that
// installation's large WORDLOOM.FNT, kept as the pristine copy.
bool prepare(const std::string& base, int fonts, Setup* s) {
  s->root = bench::tempdir(base, "bench_newjet");
  if (s->root.empty()) return false;
  const std::string out = s->root + "/setting", keys = s->root + "/install-keys";
  if (bench::run({{bench::bindir() + "/mkdist", s->root + "/dist"}, {}, "/dev/null", out}) != 0)
    return false;
  std::ifstream in(out);
  std::string setting;
  std::getline(in, setting);
  if (setting.rfind("DOS_DRIVE_A=", 0) != 0) return false;
  s->install = s->root + "/dist/install";
  s->pristine = s->root + "/pristine";
  s->hard = s->root + "/harddisk";
  std::ofstream(keys, std::ios::binary) << "c\r\rab\ry\r\r\033a\r\033a\r";
  std::error_code ec;
  fs::create_directories(s->pristine, ec);
  const bench::Spawn inst{{bench::bindir() + "/installer"},
                          {setting, "DOS_DRIVE_C=" + s->pristine, "DOS_CURRENT_DRIVE=A"},
                          keys,
                          "/dev/null"};
  if (bench::run(inst) != 0) return false;
  const std::string fnt = s->pristine + "/WORDLOOM/WORDLOOM.FNT";
  if (!fs::exists(fnt)) return false;
  std::ofstream(fnt, std::ios::binary | std::ios::trunc) << bench::make_library(fonts, false);
  s->fontbytes = fs::file_size(fnt, ec);
  std::ofstream(s->root + "/newjet-keys", std::ios::binary) << "f\ry\r";
  return !ec && s->fontbytes > 0;
}

bool restore(const Setup& s) {
  std::error_code ec;
  fs::remove_all(s.hard, ec);
  fs::copy(s.pristine, s.hard, fs::copy_options::recursive, ec);
  return !ec;
}

// Paired rounds on one file system; false when a run failed.
bool measure(const char* label, const std::string& base, int fonts, int rounds) {
  Setup s;
  if (!prepare(base, fonts, &s)) {
    std::fprintf(stderr, "bench_newjet: setting up on %s failed\n", base.c_str());
    return false;
  }
  const std::string fnt = s.hard + "/WORDLOOM/WORDLOOM.FNT";
  const bench::Spawn newjet{
      {bench::bindir() + "/newjet"},
      {"DOS_DRIVE_A=" + s.install, "DOS_DRIVE_C=" + s.hard, "DOS_CURRENT_DRIVE=A"},
      s.root + "/newjet-keys",
      "/dev/null"};
  const bench::Spawn cat{{"cat", fnt}, {"PATH=/usr/bin:/bin"}, "/dev/null", "/dev/null"};
  const std::string copy = s.hard + "/WORDLOOM/COPY.FNT";
  const bench::Spawn cp{{"cp", fnt, copy}, {"PATH=/usr/bin:/bin"}, "/dev/null", "/dev/null"};
  const bench::Spawn catcopy{{"cat", copy}, {"PATH=/usr/bin:/bin"}, "/dev/null", "/dev/null"};
  std::vector<double> nj, base_s, durable, passes;
  bool ok = true;
  for (int round = 0; ok && round < rounds; ++round) {
    ok = restore(s);
    const double a = ok ? bench::timed(newjet) : -1;
    // The fonts went in: the library grew by them.
    std::error_code ec;
    ok = a >= 0 && fs::file_size(fnt, ec) > s.fontbytes && !ec;
    const double b = ok && restore(s) ? bench::timed(cat) : -1;
    ok = ok && b > 0;
    // The floors, untimed set-up between: a copy made durable, and the
    // passes a merge in one stream makes over the file (read, write, read
    // back) done by cp and cat.
    double c = -1, d = -1;
    if (ok && restore(s)) {
      const auto t0 = std::chrono::steady_clock::now();
      if (bench::run(cp) == 0 && bench::fsync_file(copy)) c = bench::seconds_since(t0);
    }
    if (c > 0 && restore(s)) {
      const auto t0 = std::chrono::steady_clock::now();
      if (bench::run(cp) == 0 && bench::run(catcopy) == 0) d = bench::seconds_since(t0);
    }
    ok = ok && c > 0 && d > 0;
    nj.push_back(a);
    base_s.push_back(b);
    durable.push_back(c);
    passes.push_back(d);
  }
  std::error_code ec;
  fs::remove_all(s.root, ec);
  if (!ok) {
    std::fprintf(stderr, "bench_newjet: a run on %s failed\n", base.c_str());
    return false;
  }
  std::printf("%s: %d fonts, %ju bytes; newjet %.1f ms, cat %.2f ms (medians)\n", label, fonts,
              s.fontbytes, bench::summarize(nj).median * 1e3,
              bench::summarize(base_s).median * 1e3);
  bench::print_ratio("  newjet adding a printer's fonts against cat of WORDLOOM.FNT",
                     bench::summarize(bench::ratios(nj, base_s)), 4.0);
  bench::print_summary("  floor: cp + fsync of WORDLOOM.FNT against cat of it, ratio",
                       bench::summarize(bench::ratios(durable, base_s)));
  bench::print_summary("  floor: cp of WORDLOOM.FNT and cat of the copy against cat of it, ratio",
                       bench::summarize(bench::ratios(passes, base_s)));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  int fonts = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--fonts") fonts = std::atoi(argv[i + 1]);
  }
  if (rounds < 1 || fonts < 1 || fonts > 30000) return 1;
  std::printf("%d paired rounds; ratio: median (min, max)\n", rounds);
  bool ok = measure("memory file system (/dev/shm)", "/dev/shm", fonts, rounds);
  ok = measure("disk (/tmp)", "/tmp", fonts, rounds) && ok;
  return bench::exit_status(ok);
}
