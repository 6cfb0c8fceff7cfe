// What every benchmark shares: programs started directly (no shell between),
// wall-clock timing, and the summary of paired runs (the system and its
// baseline timed back to back, the ratio taken per pair, then the median of
// the ratios with their minimum and maximum).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Summary {
  double median = 0, min = 0, max = 0;
};

inline Summary summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// The ratios a[i] / b[i] of paired runs.
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

inline void print_summary(const char* what, const Summary& s, const char* unit = "") {
  std::printf("%s %.3f%s (min %.3f, max %.3f)\n", what, s.median, unit, s.min, s.max);
}

// How many figures missed their targets in this run (print_ratio).
inline int& missed() {
  static int count = 0;
  return count;
}

// "ratio M (min A, max B; target at most T): met|missed"
inline void print_ratio(const char* what, const Summary& s, double target) {
  const bool met = s.median <= target;
  if (!met) ++missed();
  std::printf("%s: ratio %.2f (min %.2f, max %.2f; target at most %.2f): %s\n", what, s.median,
              s.min, s.max, target, met ? "met" : "missed");
}

// The same for a count against the most it may be.
inline void print_count(const char* what, double value, double target) {
  const bool met = value <= target;
  if (!met) ++missed();
  std::printf("%s: %.2f (target at most %.2f): %s\n", what, value, target, met ? "met" : "missed");
}

// The exit status of a benchmark: 1 when a run failed, 3 when a figure
// missed its target, so that a regression shows; else 0.
inline int exit_status(bool ok) {
  if (!ok) return 1;
  if (missed() > 0) {
    std::printf("%d figure(s) missed their targets\n", missed());
    return 3;
  }
  return 0;
}

// What a started program does with its standard streams and environment.
struct Spawn {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // empty: none at all
  std::string in = "/dev/null";
  std::string out = "/dev/null";
};

// Starts the program directly and waits for it. Returns its pid's exit status
// (-1 when it could not start). With rchar or wchar the child is left a zombie
// long enough to read its I/O counters (/proc/PID/io: rchar, wchar).
inline int run(const Spawn& s, long long* rchar = nullptr, long long* wchar = nullptr) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, s.in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv, env;
  for (const std::string& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : s.env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  if (rchar != nullptr || wchar != nullptr) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
      if (key == "rchar:" && rchar != nullptr) *rchar = value;
      if (key == "wchar:" && wchar != nullptr) *wchar = value;
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Timed run; a negative result means the program failed.
inline double timed(const Spawn& s) {
  auto t0 = std::chrono::steady_clock::now();
  int rc = run(s);
  double t = seconds_since(t0);
  return rc == 0 ? t : -1;
}

// A temporary folder under base ("/tmp", "/dev/shm"); empty on failure.
inline std::string tempdir(const std::string& base, const char* name) {
  std::string pattern = base + "/" + name + ".XXXXXX";
  std::vector<char> tmpl(pattern.begin(), pattern.end());
  tmpl.push_back('\0');
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl.data();
}

// Makes a host file durable: fsync through a descriptor of its own.
inline bool fsync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// The folder of this program's binary, where its sibling programs are.
inline std::string bindir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

// One row of an `strace -c` report: the calls of one system call (or the
// "total" row) and the seconds spent in them. False when the report has no
// such row.
struct StraceRow {
  long calls = 0;
  double seconds = 0;
};
inline bool strace_row(const std::string& report, const std::string& name, StraceRow* row) {
  std::ifstream in(report);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // "% time  seconds  usecs/call  calls  [errors]  syscall", the total
    // row too: "100.00  0.012  12  1985  117  total".
    if (w.size() < 5 || w.back() != name) continue;
    try {
      row->seconds = std::stod(w[1]);
      row->calls = std::stol(w[3]);
      found = true;
    } catch (...) {
      return false;
    }
  }
  return found;
}

}  // namespace bench
