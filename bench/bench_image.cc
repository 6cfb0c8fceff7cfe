// A complete hard-disk installation from 1.2M diskette images onto a new
// hard-disk image (`:new=40M`), in paired runs against
// - the same installation from and onto folders: target at most 1.3 times;
// - one `mcopy -s` of the same files (those of a first installation) into a
//   fresh image of the same format: target less than 1 (faster).
// Everything on disk (/tmp). The images of the distribution disks are made
// once with mformat and mcopy; each timed image installation makes its own
// hard-disk image; the fresh image for mcopy is copied from a blank one
// before its run, untimed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/paired.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 11;
constexpr const char* kMtoolsEnv[] = {"PATH=/usr/bin:/bin", "MTOOLS_SKIP_CHECK=1",
                                      "MTOOLSRC=/dev/null"};

struct Setup {
  std::string root, folders, images, keys, install_image, blank, stage;
};

std::vector<std::string> mtools_env() {
  return {std::begin(kMtoolsEnv), std::end(kMtoolsEnv)};
}

// One distribution folder as a labelled 1.2M image, its files in the
// folder's (ascending) order.
bool make_image(const std::string& folder, const std::string& label, const std::string& img) {
  bench::Spawn fmt{{"mformat", "-C", "-f", "1200", "-v", label, "-i", img, "::"}, mtools_env()};
  if (bench::run(fmt) != 0) return false;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  bench::Spawn copy{{"mcopy", "-s", "-i", img}, mtools_env()};
  copy.argv.insert(copy.argv.end(), files.begin(), files.end());
  copy.argv.push_back("::");
  return bench::run(copy) == 0;
}

bool prepare(const std::string& base, Setup* s) {
  s->root = bench::tempdir(base, "bench_image");
  if (s->root.empty()) return false;
  const std::string out = s->root + "/setting";
  bench::Spawn mk{{bench::bindir() + "/mkdist", s->root + "/dist"}, {}, "/dev/null", out};
  if (bench::run(mk) != 0) return false;
  std::ifstream in(out);
  std::getline(in, s->folders);
  if (s->folders.rfind("DOS_DRIVE_A=", 0) != 0) return false;
  // "DOS_DRIVE_A=folder:label=L:size=S,..." -> the images of the same disks.
  std::string list = s->folders.substr(12);
  s->images = "DOS_DRIVE_A=";
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    start = end + 1;
    size_t at = item.find(":label=");
    if (at == std::string::npos) return false;
    std::string folder = item.substr(0, item.find(':'));
    std::string label = item.substr(at + 7, item.find(':', at + 1) - at - 7);
    std::string img = s->root + "/" + label + ".img";
    if (!make_image(folder, label, img)) return false;
    if (s->install_image.empty()) s->install_image = img;
    s->images += (s->images.size() > 12 ? "," : "") + img;
  }
  s->keys = s->root + "/keys";
  std::ofstream(s->keys, std::ios::binary) << "C\n\nABCDEFGHIJ\nY\n\n\033A\n\033A\n";
  s->stage = s->root + "/stage";
  s->blank = s->root + "/blank.img";
  return true;
}

bench::Spawn installer(const std::string& drive_a, const std::string& drive_c, const Setup& s) {
  return bench::Spawn{{bench::bindir() + "/installer"},
                      {drive_a, "DOS_DRIVE_C=" + drive_c, "DOS_CURRENT_DRIVE=A"},
                      s.keys,
                      "/dev/null"};
}

bool fresh(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  return fs::create_directories(dir, ec);
}

bool measure(const Setup& s) {
  const std::string hard = s.root + "/harddisk", hd = s.root + "/hd.img",
                    copy = s.root + "/copy.img";
  // Untimed: a first installation on folders gives the files mcopy copies; a
  // blank image of the format gives the fresh images.
  if (!fresh(hard) || bench::run(installer(s.folders, hard, s)) != 0) return false;
  fs::remove_all(s.stage);
  fs::create_directories(s.stage);
  fs::copy(hard, s.stage, fs::copy_options::recursive);
  {
    // The blank image: one the installer makes at start, when it mounts
    // `:new=40M`; with no keys it then ends at the end of its input.
    fs::remove(s.blank);
    bench::Spawn make{{bench::bindir() + "/installer"},
                      {"DOS_DRIVE_A=" + s.blank + ":new=40M"},
                      "/dev/null",
                      "/dev/null"};
    bench::run(make);
  }
  if (!fs::exists(s.blank)) return false;
  std::vector<double> images, folders, mcopy;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(hd);
    if (!fresh(hard)) return false;
    auto t0 = std::chrono::steady_clock::now();
    if (bench::run(installer(s.images, hd + ":new=40M", s)) != 0) return false;
    images.push_back(bench::seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    if (bench::run(installer(s.folders, hard, s)) != 0) return false;
    folders.push_back(bench::seconds_since(t0));
    fs::remove(copy);
    fs::copy_file(s.blank, copy);
    bench::Spawn m{
        {"mcopy", "-s", "-i", copy + "@@32256", s.stage + "/BIN", s.stage + "/WORDLOOM", "::"},
        mtools_env()};
    t0 = std::chrono::steady_clock::now();
    if (bench::run(m) != 0) return false;
    mcopy.push_back(bench::seconds_since(t0));
  }
  std::printf("hard-disk installation from 1.2M diskette images, %d paired runs (on disk, /tmp):\n",
              kRounds);
  for (const auto& [what, v] :
       {std::pair<const char*, const std::vector<double>&>{"images", images},
        {"folders", folders},
        {"mcopy -s", mcopy}}) {
    bench::Summary x = bench::summarize(v);
    std::printf("  %-9s %.1f ms (min %.1f, max %.1f)\n", what, x.median * 1e3, x.min * 1e3,
                x.max * 1e3);
  }
  bench::print_ratio("  images against folders", bench::summarize(bench::ratios(images, folders)),
                     1.3);
  bench::print_ratio("  images against one mcopy -s",
                     bench::summarize(bench::ratios(images, mcopy)), 1.0);
  return true;
}

}  // namespace

int main() {
  Setup s;
  bool ok = prepare("/tmp", &s) && measure(s);
  if (!ok) std::fprintf(stderr, "bench_image: a run failed (installer, mformat or mcopy)\n");
  if (!s.root.empty()) fs::remove_all(s.root);
  return ok ? 0 : 1;
}
