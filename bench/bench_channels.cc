// Copying a 16 MiB library member byte by byte through two channels, the way
// the font transfer copies fonts (chgetc on the source window, chputc into a
// new member), against a plain loop that reads and writes the same file in
// 256-byte blocks with read(2) and write(2) and moves the bytes one at a time,
// against stdio's getc/putc, and against the same byte loop over 64 KiB
// blocks (as the channel reaches the host). Host-folder media in a temporary
// folder. Paired runs: prints the times and the median of the ratios with
// their minimum and maximum, each beside its target.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "dosio/channels.h"
#include "dosio/dos.h"
#include "library/library.h"
#include "platform/machine.h"
#include "platform/media/media.h"
#include "platform/terminal/batch_terminal.h"
#include "platform/terminal/terminal.h"

namespace {

constexpr int32_t kMemberBytes = 16 * 1024 * 1024;
constexpr int kRounds = 11;

using bench::seconds_since;

struct Setup {
  platform::BatchTerminal term{nullptr, nullptr};
  platform::Machine machine{term};
  std::unique_ptr<dosio::Dos> dos;
  std::unique_ptr<dosio::Channels> chans;
  std::unique_ptr<library::Library> lib;

  explicit Setup(const std::string& folder) {
    std::string why;
    std::vector<std::unique_ptr<platform::Medium>> media;
    media.push_back(platform::make_host_medium(folder, "", -1, &why));
    if (!media[0]) {
      std::fprintf(stderr, "bench_channels: %s\n", why.c_str());
      std::exit(1);
    }
    machine.mount(0, std::move(media));
    dos = std::make_unique<dosio::Dos>(machine);
    chans = std::make_unique<dosio::Channels>(*dos);
    lib = std::make_unique<library::Library>(*dos, *chans);
  }
};

// Whether each step worked shows in same_member at the end.
bool make_source(Setup& s) {
  bool ok = s.lib->libmake("SRC.FNT", 20) == 0;
  int16_t ch = s.chans->chopen("SRC.FNT", dosio::kModeUpdate);
  ok = ok && s.lib->libfind(ch, "BIG", 1) == 0;
  std::vector<char> block(4096);
  for (int32_t done = 0; ok && done < kMemberBytes; done += 4096) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((done + i) * 31 >> 3);
    ok = s.chans->chwrite(ch, block.data(), 4096) == 4096;
  }
  return s.chans->chclose(ch) == 0 && ok;
}

// The system: one member copied a character at a time between two channels.
double channel_copy(Setup& s) {
  // A failed step shows as a member that differs (same_member).
  (void)s.lib->libmake("DST.FNT", 20);
  auto t0 = std::chrono::steady_clock::now();
  int16_t dst = s.chans->chopen("DST.FNT", dosio::kModeUpdate);
  int16_t src = s.chans->chopen("SRC.FNT", dosio::kModeRead);
  (void)s.lib->libfind(src, "BIG", 0);
  (void)s.lib->libfind(dst, "BIG", 1);
  dosio::Channels& chans = *s.chans;
  int16_t c = 0;
  while ((c = chans.chgetc(src)) != -1) (void)chans.chputc(dst, c);
  (void)s.chans->chclose(src);
  (void)s.chans->chclose(dst);
  return seconds_since(t0);
}

// A baseline: the same file read and written in blocks of block bytes, the
// bytes moved one at a time.
double plain_copy(const std::string& folder, size_t block) {
  std::vector<unsigned char> from(block), to(block);
  auto t0 = std::chrono::steady_clock::now();
  int in = ::open((folder + "/SRC.FNT").c_str(), O_RDONLY);
  int out = ::open((folder + "/PLAIN.OUT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ssize_t n = 0;
  while ((n = ::read(in, from.data(), block)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      *static_cast<volatile unsigned char*>(&to[static_cast<size_t>(i)]) =
          from[static_cast<size_t>(i)];
    }
    if (::write(out, to.data(), static_cast<size_t>(n)) != n) break;
  }
  ::close(in);
  ::close(out);
  return seconds_since(t0);
}

// A baseline: the same file copied a character at a time with stdio.
double stdio_copy(const std::string& folder) {
  auto t0 = std::chrono::steady_clock::now();
  FILE* in = std::fopen((folder + "/SRC.FNT").c_str(), "rb");
  FILE* out = std::fopen((folder + "/STDIO.OUT").c_str(), "wb");
  if (in != nullptr && out != nullptr) {
    for (int c; (c = std::getc(in)) != EOF;) std::putc(c, out);
  }
  if (in != nullptr) std::fclose(in);
  if (out != nullptr) std::fclose(out);
  return seconds_since(t0);
}

bool same_member(Setup& s) {
  const dosio::ReadChannel a(*s.chans, "SRC.FNT");
  const dosio::ReadChannel b(*s.chans, "DST.FNT");
  bool ok = s.lib->libfind(a.get(), "BIG", 0) == 0 && s.lib->libfind(b.get(), "BIG", 0) == 0 &&
            s.chans->record(b.get()).winleft == kMemberBytes;
  char x[256], y[256];
  int16_t n = 0;
  while (ok && (n = s.chans->chread(a.get(), x, 256)) > 0) {
    ok = s.chans->chread(b.get(), y, 256) == n && std::equal(x, x + n, y);
  }
  return ok;
}

}  // namespace

// --system-only runs just the channel copy (for a profiler).
int main(int argc, char** argv) {
  bool system_only = argc > 1 && std::string(argv[1]) == "--system-only";
  char pattern[] = "/tmp/bench-channels-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  std::string folder = pattern;
  std::vector<double> system, plain, stdio, wide;
  {
    Setup s(folder);
    if (!make_source(s)) {
      std::fprintf(stderr, "bench_channels: the source library cannot be written\n");
      std::filesystem::remove_all(folder);
      return 1;
    }
    if (system_only) {
      std::printf("channel copy %.3f s\n", channel_copy(s));
      std::filesystem::remove_all(folder);
      return 0;
    }
    channel_copy(s);  // warms the page cache
    for (int round = 0; round < kRounds; ++round) {
      plain.push_back(plain_copy(folder, 256));
      system.push_back(channel_copy(s));
      stdio.push_back(stdio_copy(folder));
      wide.push_back(plain_copy(folder, 64 * 1024));
    }
    if (!same_member(s)) {
      std::fprintf(stderr, "bench_channels: the copied member differs\n");
      std::filesystem::remove_all(folder);
      return 1;
    }
  }
  std::filesystem::remove_all(folder);
  const bench::Summary sys = bench::summarize(system);
  std::printf("%d paired runs, 16 MiB each\n", kRounds);
  bench::print_summary("member copy through channels (chgetc/chputc), s:", sys);
  std::printf("  %.2f ns per byte\n", sys.median * 1e9 / kMemberBytes);
  for (const auto& [what, v] : {std::pair<const char*, const std::vector<double>*>{
                                    "plain 256-byte read/write, byte moves, s:", &plain},
                                {"stdio getc/putc, s:", &stdio},
                                {"plain 64 KiB read/write, byte moves, s:", &wide}}) {
    bench::print_summary(what, bench::summarize(*v));
    std::printf("  %.2f ns per byte\n", bench::summarize(*v).median * 1e9 / kMemberBytes);
  }
  bench::print_ratio("channel copy against the 256-byte loop",
                     bench::summarize(bench::ratios(system, plain)), 1.5);
  bench::print_ratio("channel copy against stdio getc/putc",
                     bench::summarize(bench::ratios(system, stdio)), 1.5);
  bench::print_ratio("channel copy against the 64 KiB loop",
                     bench::summarize(bench::ratios(system, wide)), 2.0);
  return bench::exit_status(true);
}
