// A complete hard-disk installation of the sample set by the built installer
// (keys piped in) against copying the same disks with cp -r, in the same run.
// Target: at most 2 times as long as cp -r.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of the rounds: on a shared machine noise only ever adds time.
double best(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

std::string shq(const std::string& s) {
  return "'" + s + "'";
}

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) out.clear();
  return out;
}

}  // namespace

int main() {
  const std::string bin = fs::canonical("/proc/self/exe").parent_path().string();
  char tmpl[] = "/tmp/bench_install.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  std::string setting = run_capture(shq(bin + "/mkdist") + " " + shq(root + "/dist"));
  while (!setting.empty() && setting.back() == '\n') setting.pop_back();
  if (setting.rfind("DOS_DRIVE_A=", 0) != 0) {
    std::fprintf(stderr, "bench_install: %s/mkdist did not make the set\n", bin.c_str());
    return 1;
  }
  // Every printer, the default directories, the install disk already in A:,
  // then the two speller disks.
  {
    std::ofstream keys(root + "/keys", std::ios::binary);
    keys << "C\n\nABCDEFGHIJ\nY\n\n\033A\n\033A\n";
  }
  const std::string hard = root + "/harddisk", copy = root + "/copy";
  const std::string install = "env -i " + shq(setting) + " " + shq("DOS_DRIVE_C=" + hard) +
                              " DOS_CURRENT_DRIVE=A " + shq(bin + "/installer") + " < " +
                              shq(root + "/keys") + " > /dev/null";
  const std::string cp = "cp -r " + shq(root + "/dist/install") + " " +
                         shq(root + "/dist/speller1") + " " + shq(root + "/dist/speller2") + " " +
                         shq(copy);

  std::vector<double> installer, baseline;
  for (int round = 0; round < 11; ++round) {
    fs::remove_all(hard);
    fs::remove_all(copy);
    fs::create_directories(hard);
    fs::create_directories(copy);
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(install.c_str()) != 0) {
      std::fprintf(stderr, "bench_install: the installation failed\n");
      return 1;
    }
    double ti = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    if (std::system(cp.c_str()) != 0) return 1;
    double tc = seconds_since(t0);
    if (round == 0) continue;  // warms the page cache
    installer.push_back(ti);
    baseline.push_back(tc);
  }
  if (!fs::exists(hard + "/WORDLOOM/LOOMWORD.MST")) {
    std::fprintf(stderr, "bench_install: the installation is incomplete\n");
    return 1;
  }
  double i = best(installer), c = best(baseline);
  std::printf("hard-disk installation: installer %.1f ms, cp -r %.1f ms (best of 10)\n", i * 1e3,
              c * 1e3);
  std::printf("ratio %.2f (target at most 2.00): %s\n", i / c, i / c <= 2.0 ? "met" : "missed");
  fs::remove_all(root);
  return 0;
}
