// The installer's copy engine (copyfile over the machine and a host-folder
// medium) against cat started directly (no shell), both copying the same
// 64 MiB file, on a memory file system and on the disk the build folder is
// on, in paired runs: the median of the ratios with their minimum and
// maximum. Target: at most 1.1 times cat on each; and the same with each copy
// made durable (the engine's disk reset against an fsync after cat).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "installer/installer.h"
#include "platform/machine.h"
#include "platform/media/media.h"
#include "platform/terminal/batch_terminal.h"
#include "printers/program.h"

namespace {

// The same 32767-byte read and write loop straight on the host, without the
// machine: what the buffer size alone costs against cat.
bool plain_copy(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  static char buf[installer::kCopyBufSize];
  bool ok = in >= 0 && out >= 0;
  for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
    ok = n > 0 && ::write(out, buf, static_cast<size_t>(n)) == n;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

constexpr int kRounds = 11;

// fsync of the file or folder at path.
bool fsync_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  const bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Before each run, untimed: what the runs before wrote is made durable and
// removed, with the machine's own files (a disk reset), so that every run
// writes a new file and none pays for another's write-back or truncation.
bool drain(platform::Machine& machine, const std::string& dst) {
  machine.disk_reset();
  bool ok = true;
  for (const char* name : {"/BIG.DAT", "/CAT.DAT", "/PLAIN.DAT"}) {
    const std::string path = dst + name;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    ok = ::unlink(path.c_str()) == 0 && ok;
  }
  const int dir = ::open(dst.c_str(), O_RDONLY | O_DIRECTORY);
  ok = dir >= 0 && ::fsync(dir) == 0 && ok;
  if (dir >= 0) ::close(dir);
  return ok;
}

// The timed runs of every round, each after a drain.
struct Times {
  std::vector<double> engine, baseline, plain, engine_durable, cat_durable;
};

bool timed_rounds(platform::Machine& machine, installer::Installer& inst, const bench::Spawn& cat,
                  const std::string& src, const std::string& dst, Times* t) {
  for (int round = 0; round < kRounds; ++round) {
    if (!drain(machine, dst)) return false;
    auto t0 = std::chrono::steady_clock::now();
    inst.copyfile("BIG.DAT", "C:\\", nullptr);
    t->engine.push_back(bench::seconds_since(t0));
    if (std::filesystem::file_size(dst + "/BIG.DAT") != 64u << 20) {
      std::fprintf(stderr, "bench_copy: the copy has the wrong size\n");
      return false;
    }
    if (!drain(machine, dst)) return false;
    double c = bench::timed(cat);
    if (c < 0) return false;
    t->baseline.push_back(c);
    if (!drain(machine, dst)) return false;
    t0 = std::chrono::steady_clock::now();
    if (!plain_copy(src + "/BIG.DAT", dst + "/PLAIN.DAT")) return false;
    t->plain.push_back(bench::seconds_since(t0));
    // The same made durable, as an installation makes what it copied at its
    // disk reset: the file and its folder.
    if (!drain(machine, dst)) return false;
    t0 = std::chrono::steady_clock::now();
    inst.copyfile("BIG.DAT", "C:\\", nullptr);
    machine.disk_reset();
    t->engine_durable.push_back(bench::seconds_since(t0));
    if (!drain(machine, dst)) return false;
    t0 = std::chrono::steady_clock::now();
    if (bench::run(cat) != 0 || !fsync_path(dst + "/CAT.DAT") || !fsync_path(dst)) return false;
    t->cat_durable.push_back(bench::seconds_since(t0));
  }
  return true;
}

void report(const char* where, const Times& t) {
  bench::Summary e = bench::summarize(t.engine), b = bench::summarize(t.baseline);
  std::printf(
      "copy of 64 MiB %s, %d paired runs: copy engine %.1f ms (min %.1f, max %.1f), cat %.1f ms "
      "(min %.1f, max %.1f)\n",
      where, kRounds, e.median * 1e3, e.min * 1e3, e.max * 1e3, b.median * 1e3, b.min * 1e3,
      b.max * 1e3);
  bench::print_summary("  plain host read/write loop with the same buffer against cat: ratio",
                       bench::summarize(bench::ratios(t.plain, t.baseline)));
  bench::print_ratio("  copy engine against cat",
                     bench::summarize(bench::ratios(t.engine, t.baseline)), 1.10);
  bench::Summary ed = bench::summarize(t.engine_durable), cd = bench::summarize(t.cat_durable);
  std::printf(
      "  made durable: copy engine and disk reset %.1f ms (min %.1f, max %.1f), cat and "
      "fsync %.1f ms (min %.1f, max %.1f)\n",
      ed.median * 1e3, ed.min * 1e3, ed.max * 1e3, cd.median * 1e3, cd.min * 1e3, cd.max * 1e3);
  bench::print_ratio("  copy engine and disk reset against cat and fsync",
                     bench::summarize(bench::ratios(t.engine_durable, t.cat_durable)), 1.10);
}

// Paired rounds in a fresh folder under base; false when a run failed.
bool measure(const std::string& base, const char* where) {
  const std::string root = bench::tempdir(base, "bench_copy");
  if (root.empty()) return false;
  const std::string src = root + "/src", dst = root + "/dst";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(dst);
  {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + i / 977);
    std::ofstream out(src + "/BIG.DAT", std::ios::binary);
    for (int i = 0; i < 64; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  platform::BatchTerminal terminal(nullptr, stderr);
  platform::Machine machine(terminal);
  machine.set_exit_handler([](int code) {
    std::fprintf(stderr, "bench_copy: the copy stopped (exit %d)\n", code);
    std::exit(1);
  });
  std::string error;
  for (auto [drive, folder] : {std::pair{0, src}, std::pair{2, dst}}) {
    std::vector<std::unique_ptr<platform::Medium>> media;
    media.push_back(platform::make_host_medium(folder, "", -1, &error));
    if (!media.back()) {
      std::fprintf(stderr, "bench_copy: %s\n", error.c_str());
      return false;
    }
    machine.mount(drive, std::move(media));
  }
  machine.set_current_drive(0);
  printers::Program program(machine, console::Form::kInstaller);
  installer::Installer inst(program);
  inst.instinit();

  const bench::Spawn cat{{"cat", src + "/BIG.DAT"}, {}, "/dev/null", dst + "/CAT.DAT"};
  // One untimed round of each warms the page cache and the buffer.
  inst.copyfile("BIG.DAT", "C:\\", nullptr);
  if (bench::run(cat) != 0) return false;

  Times t;
  if (!timed_rounds(machine, inst, cat, src, dst, &t)) return false;
  report(where, t);
  std::filesystem::remove_all(root);
  return true;
}

}  // namespace

int main() {
  // A memory file system keeps the disk's write-back out of the figures; the
  // build folder's disk is where a user's files are.
  bool ok = true;
  if (access("/dev/shm", W_OK) == 0) ok = measure("/dev/shm", "on a memory file system");
  const std::string disk = std::filesystem::path(bench::bindir()).parent_path().string();
  ok = measure(disk, ("on the build folder's disk (" + disk + ")").c_str()) && ok;
  return bench::exit_status(ok);
}
