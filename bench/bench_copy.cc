// The installer's copy engine (copyfile over the machine and a host-folder
// medium) against cat, both copying the same 64 MiB file in the same run.
// Target: at most 1.1 times as long as cat.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "platform/batch_terminal.h"
#include "platform/machine.h"
#include "platform/media.h"
#include "printers/program.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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

// The best of the rounds: on a shared machine noise only ever adds time.
double best(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

}  // namespace

int main() {
  // A memory file system keeps the disk's write-back out of the figures.
  std::string pattern =
      std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/bench_copy.XXXXXX";
  std::vector<char> tmpl(pattern.begin(), pattern.end());
  tmpl.push_back('\0');
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = tmpl.data();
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
      return 1;
    }
    machine.mount(drive, std::move(media));
  }
  machine.set_current_drive(0);
  printers::Program program(machine, console::Form::kInstaller);
  installer::Installer inst(program);
  inst.instinit();

  const std::string cat = "cat '" + src + "/BIG.DAT' > '" + dst + "/CAT.DAT'";
  // One untimed round of each warms the page cache and the buffer.
  inst.copyfile("BIG.DAT", "C:\\", nullptr);
  if (std::system(cat.c_str()) != 0) return 1;

  std::vector<double> engine, baseline, plain;
  for (int round = 0; round < 11; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    inst.copyfile("BIG.DAT", "C:\\", nullptr);
    engine.push_back(seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    if (std::system(cat.c_str()) != 0) return 1;
    baseline.push_back(seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    if (!plain_copy(src + "/BIG.DAT", dst + "/PLAIN.DAT")) return 1;
    plain.push_back(seconds_since(t0));
  }
  if (std::filesystem::file_size(dst + "/BIG.DAT") != 64u << 20) {
    std::fprintf(stderr, "bench_copy: the copy has the wrong size\n");
    return 1;
  }
  double e = best(engine), b = best(baseline), p = best(plain);
  std::printf("copy of 64 MiB: copy engine %.1f ms, cat %.1f ms (best of 11)\n", e * 1e3, b * 1e3);
  std::printf("plain host read/write loop with the same buffer: %.1f ms (ratio %.2f to cat)\n",
              p * 1e3, p / b);
  std::printf("ratio %.2f (target at most 1.10): %s\n", e / b, e / b <= 1.10 ? "met" : "missed");
  std::filesystem::remove_all(root);
  return 0;
}
