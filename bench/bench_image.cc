// A complete hard-disk installation from 1.2M diskette images onto a
// hard-disk image, in paired runs against
// - the same installation from and onto folders: target at most 1.3 times;
// - one `mcopy -s` of the same files (those of a first installation) into the
//   same kind of image: target less than 1 (faster);
// - that `mcopy -s` followed by an fsync of the image, as the installer makes
//   the image durable at every disk prompt and at its end: target less than 1;
// - `mcopy -s` from the same diskette images, one after the other, into the
//   same kind of image, the image fsynced after each diskette as the
//   installer flushes at each disk prompt and at its end: target at most 1.5.
// And two pairs of installations that differ only in their medium:
// - from mkdist's ImageDisk images against from its raw 1.2M images of the
//   same disks, each onto a fresh copy of the blank image: at most 1.3;
// - onto a new dynamic VHD (`:new=40M` on a .vhd) against onto a new raw
//   image (`:new=40M` on a .img), each from the 1.2M images: at most 1.3.
// Both the installer and mcopy write into a fresh copy of one blank image
// (made once as the installer's `:new=40M` makes it), copied untimed before each run
// with its holes kept and flushed, so that neither pays for the copy. Run on
// disk (/tmp) and on a memory file system (/dev/shm). The diskette images
// are made once with mformat and mcopy.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "platform/media/media.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 11;
constexpr const char* kMtoolsEnv[] = {"PATH=/usr/bin:/bin", "MTOOLS_SKIP_CHECK=1",
                                      "MTOOLSRC=/dev/null"};

struct Setup {
  std::string root, folders, images, keys, stage;
  std::string imd, raw;                // mkdist's ImageDisk and raw 1.2M images
  std::vector<std::string> diskettes;  // the images, in the order asked for
  std::vector<char> blank;             // the blank hard-disk image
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

bool read_all(const std::string& path, std::vector<char>* bytes) {
  std::ifstream in(path, std::ios::binary);
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return in.good() || in.eof();
}

// A copy of the blank image at path: holes where it is zero, flushed.
bool fresh_image(const std::vector<char>& blank, const std::string& path) {
  constexpr size_t kBlock = 4096;
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(blank.size())) == 0;
  static const std::vector<char> zeros(kBlock, 0);
  for (size_t at = 0; ok && at < blank.size(); at += kBlock) {
    size_t n = std::min(kBlock, blank.size() - at);
    if (std::memcmp(&blank[at], zeros.data(), n) == 0) continue;
    ok = ::pwrite(fd, &blank[at], n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

// The sample set as folders (mkdist) and as 1.2M images, the keys (every
// printer, the default directories, then the two speller disks), the files
// of a first installation for mcopy, and the blank hard-disk image.
bool prepare(const std::string& base, Setup* s) {
  s->root = bench::tempdir(base, "bench_image");
  if (s->root.empty()) return false;
  const std::string out = s->root + "/setting";
  bench::Spawn mk{{bench::bindir() + "/mkdist", s->root + "/dist"}, {}, "/dev/null", out};
  if (bench::run(mk) != 0) return false;
  std::ifstream in(out);
  std::getline(in, s->folders);
  if (s->folders.rfind("DOS_DRIVE_A=", 0) != 0) return false;
  s->imd = "DOS_DRIVE_A=";
  s->raw = "DOS_DRIVE_A=";
  for (const char* disk : {"install", "speller1", "speller2"}) {
    const std::string sep = s->imd.size() > 12 ? "," : "";
    s->imd += sep + s->root + "/dist/images/imd/" + disk + ".imd";
    s->raw += sep + s->root + "/dist/images/1.2M/" + disk + ".img";
  }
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
    s->images += (s->images.size() > 12 ? "," : "") + img;
    s->diskettes.push_back(img);
  }
  s->keys = s->root + "/keys";
  std::ofstream(s->keys, std::ios::binary) << "C\n\nABCDEFGHIJ\nY\n\n\033A\n\033A\n";
  // A first installation on folders gives the files mcopy copies.
  const std::string hard = s->root + "/first";
  s->stage = s->root + "/stage";
  if (!fresh(hard) || bench::run(installer(s->folders, hard, *s)) != 0) return false;
  fs::rename(hard, s->stage);
  // The blank image, as the installer's `:new=40M` makes it.
  const std::string blank = s->root + "/blank.img";
  std::string error;
  if (!platform::make_new_image_medium(blank, "40M", "", &error)) {
    std::fprintf(stderr, "bench_image: %s\n", error.c_str());
    return false;
  }
  return read_all(blank, &s->blank) && !s->blank.empty();
}

struct Times {
  std::vector<double> images, folders, mcopy, mcopy_sync, from_images;
  std::vector<double> imd, raw, onto_vhd, onto_raw;
};

// mcopy -s of every diskette image's files into the root of copy (a
// partitioned hard-disk image), through drive letters of an mtools setting
// of its own, with an fsync of copy after each diskette. False on a failure.
// The partition is given by its offset: some mtools builds refuse
// partition=1 with "Big disks not supported on this architecture".
bool mcopy_from_images(const Setup& s, const std::string& copy) {
  const std::string rc = s.root + "/mtoolsrc";
  for (const std::string& img : s.diskettes) {
    std::ofstream(rc, std::ios::trunc) << "drive a: file=\"" << img << "\"\n"
                                       << "drive c: file=\"" << copy << "\" offset=32256\n";
    bench::Spawn m{{"mcopy", "-s", "-o", "a:/*", "c:/"},
                   {"PATH=/usr/bin:/bin", "MTOOLS_SKIP_CHECK=1", "MTOOLSRC=" + rc}};
    if (bench::run(m) != 0 || !bench::fsync_file(copy)) return false;
  }
  return true;
}

// Runs the installer and keeps its time in v; false on a failure.
bool time_into(const bench::Spawn& run, std::vector<double>* v) {
  const double x = bench::timed(run);
  if (x < 0) {
    std::fprintf(stderr, "bench_image: the installer failed with %s %s\n", run.env[0].c_str(),
                 run.env[1].c_str());
    return false;
  }
  v->push_back(x);
  return true;
}

// The pairs that differ only in the medium: ImageDisk against raw diskette
// images, a new dynamic VHD against a new raw hard-disk image.
bool media_pairs(const Setup& s, Times* t) {
  const std::string hd = s.root + "/hd.img", vhd = s.root + "/new.vhd", img = s.root + "/new.img";
  if (!fresh_image(s.blank, hd) || !time_into(installer(s.imd, hd, s), &t->imd)) return false;
  if (!fresh_image(s.blank, hd) || !time_into(installer(s.raw, hd, s), &t->raw)) return false;
  ::unlink(vhd.c_str());
  if (!time_into(installer(s.images, vhd + ":new=40M", s), &t->onto_vhd)) return false;
  ::unlink(img.c_str());
  return time_into(installer(s.images, img + ":new=40M", s), &t->onto_raw);
}

bool round(const Setup& s, Times* t) {
  const std::string hard = s.root + "/harddisk", hd = s.root + "/hd.img",
                    copy = s.root + "/copy.img";
  if (!fresh_image(s.blank, hd)) return false;
  double x = bench::timed(installer(s.images, hd, s));
  if (x < 0) return false;
  t->images.push_back(x);
  if (!fresh(hard)) return false;
  x = bench::timed(installer(s.folders, hard, s));
  if (x < 0) return false;
  t->folders.push_back(x);
  if (!fresh_image(s.blank, copy)) return false;
  bench::Spawn m{
      {"mcopy", "-s", "-i", copy + "@@32256", s.stage + "/BIN", s.stage + "/WORDLOOM", "::"},
      mtools_env()};
  auto t0 = std::chrono::steady_clock::now();
  if (bench::run(m) != 0) return false;
  t->mcopy.push_back(bench::seconds_since(t0));
  if (!bench::fsync_file(copy)) return false;
  t->mcopy_sync.push_back(bench::seconds_since(t0));
  if (!fresh_image(s.blank, copy)) return false;
  t0 = std::chrono::steady_clock::now();
  if (!mcopy_from_images(s, copy)) return false;
  t->from_images.push_back(bench::seconds_since(t0));
  return media_pairs(s, t);
}

void report(const char* where, int rounds, const Times& t) {
  std::printf("hard-disk installation from 1.2M diskette images, %d paired runs (%s):\n", rounds,
              where);
  for (const auto& [what, v] :
       {std::pair<const char*, const std::vector<double>&>{"images", t.images},
        {"folders", t.folders},
        {"mcopy -s", t.mcopy},
        {"mcopy -s + fsync", t.mcopy_sync},
        {"mcopy from images", t.from_images},
        {"from IMD images", t.imd},
        {"from raw images", t.raw},
        {"onto a new VHD", t.onto_vhd},
        {"onto a new image", t.onto_raw}}) {
    bench::Summary x = bench::summarize(v);
    std::printf("  %-17s %.1f ms (min %.1f, max %.1f)\n", what, x.median * 1e3, x.min * 1e3,
                x.max * 1e3);
  }
  bench::print_ratio("  images against folders",
                     bench::summarize(bench::ratios(t.images, t.folders)), 1.3);
  bench::print_ratio("  images against one mcopy -s",
                     bench::summarize(bench::ratios(t.images, t.mcopy)), 1.0);
  bench::print_ratio("  images against mcopy -s + fsync",
                     bench::summarize(bench::ratios(t.images, t.mcopy_sync)), 1.0);
  bench::print_ratio("  images against mcopy from the images, an fsync per diskette",
                     bench::summarize(bench::ratios(t.images, t.from_images)), 1.5);
  bench::print_ratio("  from IMD images against from raw images",
                     bench::summarize(bench::ratios(t.imd, t.raw)), 1.3);
  bench::print_ratio("  onto a new dynamic VHD against onto a new raw image",
                     bench::summarize(bench::ratios(t.onto_vhd, t.onto_raw)), 1.3);
}

// The cost of making the image durable: one installation from the images
// onto a fresh image under `strace -f -c -w`, its fdatasync and fsync calls
// and the wall-clock time they took, beside the median installation's time.
// Every disk prompt and the end sync the image, and so does each change of
// the kind of write that must not overtake the one before (data, the FAT,
// directory entries, a rename).
void report_syncs(const Setup& s, const Times& t) {
  const std::string hd = s.root + "/hd.img", out = s.root + "/strace";
  bench::Spawn traced = installer(s.images, hd, s);
  traced.argv.insert(traced.argv.begin(),
                     {"strace", "-f", "-c", "-w", "-e", "trace=fdatasync,fsync", "-o", out});
  traced.env.push_back("PATH=/usr/bin:/bin");
  bench::StraceRow data, full;
  if (!fresh_image(s.blank, hd) || bench::run(traced) != 0) {
    std::printf("  host syncs per installation: strace not found or failed\n");
    return;
  }
  const bool any = bench::strace_row(out, "fdatasync", &data);
  if (!bench::strace_row(out, "fsync", &full) && !any) {
    std::printf("  host syncs per installation: none\n");
    return;
  }
  const double median = bench::summarize(t.images).median;
  std::printf(
      "  host syncs per installation: %ld fdatasync, %ld fsync, %.1f ms in them "
      "(the median installation %.1f ms: %.0f%%)\n",
      data.calls, full.calls, (data.seconds + full.seconds) * 1e3, median * 1e3,
      median > 0 ? 100 * (data.seconds + full.seconds) / median : 0.0);
}

bool measure(const std::string& base, const char* where, int rounds) {
  Setup s;
  bool ok = prepare(base, &s);
  Times t;
  for (int i = 0; ok && i < rounds; ++i) ok = round(s, &t);
  if (ok) report(where, rounds, t);
  if (ok) report_syncs(s, t);
  if (!ok) std::fprintf(stderr, "bench_image: a run failed (installer, mformat or mcopy)\n");
  if (!s.root.empty()) fs::remove_all(s.root);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = kRounds;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_image [--rounds N]\n");
      return 2;
    }
  }
  bool ok = measure("/tmp", "on disk, /tmp", rounds);
  ok = measure("/dev/shm", "on a memory file system, /dev/shm", rounds) && ok;
  return bench::exit_status(ok);
}
