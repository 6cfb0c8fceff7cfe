// A complete hard-disk installation of the sample set by the built installer
// (keys piped in, started directly) against copying the same files with
// cp -r (started directly), in paired runs:
// - on disk (/tmp): cp -r followed by an fsync of exactly the files and
//   folders it made, as the installer makes its files durable at every disk
//   prompt; target at most 1.2 times;
// - on a memory file system (/dev/shm): plain cp -r; target at most 1.5 times.
// The files cp -r copies are those of a first installation: the same names,
// folders and bytes as the installer writes. Also printed: the installer's
// bytes read and written (/proc/PID/io) against the least it reads, and,
// when strace is on the PATH, its system calls for one installation. And the
// cost of one installed font against cp's cost of one file of a font's size
// (paired, on /dev/shm): the same installation with every font dropped from
// the printer descriptions takes the difference.
// With --large the set is mkdist's large one (a 64 MiB program file, about
// 6 MiB of fonts), measured on disk only against cp -r and fsync; target at
// most 1.1 times.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/paired.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 11;
constexpr int kFontRounds = 21;  // a difference of two runs: more pairs

struct Setup {
  std::string root, setting, keys, stage;
};

// The sample set, the keys (every printer, the default directories, the
// install disk already in A:, then the two speller disks) and the staged
// copy of a first installation.
bool prepare(const std::string& base, Setup* s, bool large = false) {
  s->root = bench::tempdir(base, "bench_install");
  if (s->root.empty()) return false;
  const std::string out = s->root + "/setting";
  bench::Spawn mk{{bench::bindir() + "/mkdist", s->root + "/dist"}, {}, "/dev/null", out};
  if (large) mk.argv.insert(mk.argv.begin() + 1, "--large");
  if (bench::run(mk) != 0) return false;
  std::ifstream in(out);
  std::getline(in, s->setting);
  if (s->setting.rfind("DOS_DRIVE_A=", 0) != 0) return false;
  s->keys = s->root + "/keys";
  std::ofstream(s->keys, std::ios::binary) << "C\n\nABCDEFGHIJ\nY\n\n\033A\n\033A\n";
  s->stage = s->root + "/stage";
  fs::create_directories(s->stage);
  return true;
}

bench::Spawn installer(const Setup& s, const std::string& hard) {
  return bench::Spawn{{bench::bindir() + "/installer"},
                      {s.setting, "DOS_DRIVE_C=" + hard, "DOS_CURRENT_DRIVE=A"},
                      s.keys,
                      "/dev/null"};
}

bench::Spawn cp(const Setup& s, const std::string& to) {
  return bench::Spawn{{"cp", "-r", s.stage + "/BIN", s.stage + "/WORDLOOM", to},
                      {"PATH=/usr/bin:/bin"}};
}

bool fresh(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  return fs::create_directories(dir, ec);
}

// fsync of every file and folder under dir, and of dir itself.
bool sync_tree(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path().string());
  paths.push_back(dir);
  bool ok = true;
  for (const std::string& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY);
    ok = fd >= 0 && ::fsync(fd) == 0 && ok;
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

// One installation under strace -c -f; the total number of system calls, or
// -1 when strace is not there or failed.
long strace_calls(const Setup& s) {
  const std::string hard = s.root + "/traced", report = s.root + "/strace";
  if (!fresh(hard)) return -1;
  bench::Spawn traced = installer(s, hard);
  traced.argv.insert(traced.argv.begin(), {"strace", "-f", "-c", "-o", report});
  traced.env.push_back("PATH=/usr/bin:/bin");
  if (bench::run(traced) != 0) return -1;
  bench::StraceRow total;
  if (!bench::strace_row(report, "total", &total)) return -1;
  return total.calls;
}

// Bytes of the regular files below dir (with a name ending in suffix).
long long tree_bytes(const std::string& dir, const std::string& suffix = "") {
  long long sum = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const bool named = name.size() >= suffix.size() &&
                       name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (e.is_regular_file() && named) sum += static_cast<long long>(e.file_size());
  }
  return sum;
}

// The least an installation reads: each installed byte once from its disk,
// the printer descriptions once more for the catalogue the user chooses
// from, and WORDLOOM.FNT once, read back by the check of what was written.
long long least_read(const Setup& s) {
  return tree_bytes(s.stage) + tree_bytes(s.root + "/dist/install", ".PRT") +
         static_cast<long long>(fs::file_size(s.stage + "/WORDLOOM/WORDLOOM.FNT"));
}

// Paired rounds on one file system; false when a run failed.
bool measure(const char* label, const Setup& s, bool flush, double target) {
  const std::string hard = s.root + "/harddisk", copy = s.root + "/copy";
  // A first installation, untimed: warms the page cache and gives the files
  // that cp -r copies.
  if (!fresh(hard) || bench::run(installer(s, hard)) != 0) return false;
  if (!fs::exists(hard + "/WORDLOOM/LOOMWORD.MST")) return false;
  fs::remove_all(s.stage);
  fs::create_directories(s.stage);
  fs::copy(hard, s.stage, fs::copy_options::recursive);
  std::vector<double> inst, base;
  long long rchar = 0, wchar = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (!fresh(hard) || !fresh(copy)) return false;
    auto t0 = std::chrono::steady_clock::now();
    if (bench::run(installer(s, hard), round == 0 ? &rchar : nullptr,
                   round == 0 ? &wchar : nullptr) != 0)
      return false;
    inst.push_back(bench::seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    if (bench::run(cp(s, copy)) != 0 || (flush && !sync_tree(copy))) return false;
    base.push_back(bench::seconds_since(t0));
  }
  std::printf("%s, %d paired runs:\n", label, kRounds);
  bench::Summary i = bench::summarize(inst), b = bench::summarize(base);
  std::printf("  installer   %.1f ms (min %.1f, max %.1f)\n", i.median * 1e3, i.min * 1e3,
              i.max * 1e3);
  std::printf("  %-11s %.1f ms (min %.1f, max %.1f)\n", flush ? "cp -r+fsync" : "cp -r",
              b.median * 1e3, b.min * 1e3, b.max * 1e3);
  std::printf("  installer bytes read %lld, written %lld (read/written %.2f, target at most 2)\n",
              rchar, wchar, wchar > 0 ? static_cast<double>(rchar) / wchar : 0.0);
  const long long least = least_read(s);
  std::printf("  the least an installation reads: %lld bytes\n", least);
  bench::print_count("  installer bytes read against the least", static_cast<double>(rchar) / least,
                     1.1);
  bench::print_ratio("  installer against the baseline",
                     bench::summarize(bench::ratios(inst, base)), target);
  return true;
}

std::vector<std::string> run_out(const bench::Spawn& spawn, const std::string& out) {
  bench::Spawn s = spawn;
  s.out = out;
  std::vector<std::string> lines;
  if (bench::run(s) != 0) return lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The installation of the sample set without a single font: a copy of the
// install disk whose printer descriptions name none. Its setting, or "".
std::string fontless_setting(const Setup& s) {
  const std::string from = s.root + "/dist/install", to = s.root + "/fontless/install";
  std::error_code ec;
  fs::create_directories(to, ec);
  fs::copy(from, to, fs::copy_options::recursive, ec);
  if (ec) return "";
  const std::string loomlib = bench::bindir() + "/loomlib";
  for (const auto& e : fs::directory_iterator(to)) {
    const std::string path = e.path().string();
    if (e.path().extension() != ".PRT") continue;
    // "NAME SIZE OFFSET" lines between a heading and the total.
    for (const std::string& line : run_out({{loomlib, "list", path}, {}}, s.root + "/members")) {
      std::istringstream words(line);
      std::string name;
      long size = -1, offset = -1;
      if (!(words >> name >> size >> offset) || name[0] == '.') continue;
      if (bench::run({{loomlib, "delete", path, name}, {}}) != 0) return "";
    }
    if (bench::run({{loomlib, "compact", "--force", path}, {}}) != 0) return "";
  }
  std::string setting = s.setting;
  const size_t at = setting.find(from);
  if (at == std::string::npos) return "";
  return setting.replace(at, from.size(), to);
}

// The cost of one installed font against cp's of one file as large, each
// taken as the difference of two runs (with and without the fonts; a folder
// of the fonts as files and an empty one) over the number of fonts.
bool per_font(const Setup& s) {
  const std::string fontless = fontless_setting(s);
  if (fontless.empty()) return false;
  const std::string hard = s.root + "/harddisk", fonts = s.root + "/fonts",
                    empty = s.root + "/empty", copy = s.root + "/copy";
  const std::string loomlib = bench::bindir() + "/loomlib";
  if (!fresh(fonts) || !fresh(empty) ||
      bench::run({{loomlib, "extract", "--all", s.stage + "/WORDLOOM/WORDLOOM.FNT", fonts}, {}}) !=
          0)
    return false;
  const auto count = std::distance(fs::directory_iterator(fonts), fs::directory_iterator());
  if (count == 0) return false;
  Setup without = s;
  without.setting = fontless;
  std::vector<double> font, file;
  for (int round = 0; round < kFontRounds; ++round) {
    double t[4] = {};
    const bench::Spawn runs[4] = {installer(s, hard), installer(without, hard),
                                  bench::Spawn{{"cp", "-r", fonts, copy}, {"PATH=/usr/bin:/bin"}},
                                  bench::Spawn{{"cp", "-r", empty, copy}, {"PATH=/usr/bin:/bin"}}};
    for (int k = 0; k < 4; ++k) {
      std::error_code ec;
      fs::remove_all(copy, ec);
      if (!fresh(hard)) return false;
      t[k] = bench::timed(runs[k]);
      if (t[k] < 0) return false;
    }
    font.push_back((t[0] - t[1]) / static_cast<double>(count));
    file.push_back((t[2] - t[3]) / static_cast<double>(count));
  }
  std::printf("one installed font against cp of one file of it, %d paired runs, %ld fonts:\n",
              kFontRounds, static_cast<long>(count));
  const bench::Summary f = bench::summarize(font), c = bench::summarize(file);
  std::printf("  per font  %.1f us (min %.1f, max %.1f)\n", f.median * 1e6, f.min * 1e6,
              f.max * 1e6);
  std::printf("  per file  %.1f us (min %.1f, max %.1f)\n", c.median * 1e6, c.min * 1e6,
              c.max * 1e6);
  bench::print_ratio("  per font against per file", bench::summarize(bench::ratios(font, file)),
                     2.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool large = argc == 2 && std::string(argv[1]) == "--large";
  if (argc > 2 || (argc == 2 && !large)) {
    std::fprintf(stderr, "usage: bench_install [--large]\n");
    return 2;
  }
  Setup disk, memory;
  if (large) {
    bool ok = prepare("/tmp", &disk, true) &&
              measure("large set (64 MiB program, 6 MiB of fonts) on disk (/tmp)", disk, true, 1.1);
    if (!ok) std::fprintf(stderr, "bench_install: a run failed (mkdist, installer or cp)\n");
    if (!disk.root.empty()) fs::remove_all(disk.root);
    return bench::exit_status(ok);
  }
  bool ok = prepare("/tmp", &disk) && measure("on disk (/tmp)", disk, true, 1.2);
  ok = ok && prepare("/dev/shm", &memory) &&
       measure("on a memory file system (/dev/shm)", memory, false, 1.5);
  ok = ok && per_font(memory);
  if (ok) {
    long calls = strace_calls(disk);
    if (calls < 0) {
      std::printf("system calls per installation: strace not found or failed\n");
    } else {
      // The least a sample installation needs: start-up, one open/read/close
      // per source, one create/write/close/fsync per file written, two per
      // directory, about 215 calls.
      bench::print_count("system calls per installation (strace -c -f) against 215",
                         static_cast<double>(calls) / 215.0, 1.5);
    }
  } else {
    std::fprintf(stderr, "bench_install: a run failed (installer or cp)\n");
  }
  for (const Setup* s : {&disk, &memory}) {
    if (!s->root.empty()) fs::remove_all(s->root);
  }
  return bench::exit_status(ok);
}
