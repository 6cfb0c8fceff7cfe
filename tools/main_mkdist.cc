// mkdist DIR: makes a sample distribution set (the install disk and the two
// speller disks, as folders under DIR, and the same as 1.2M and as 360K
// diskette images with their labels under DIR/images/1.2M and
// DIR/images/360K, the 1.2M set also as ImageDisk images under
// DIR/images/imd and as one ZIP, DIR/images/wordloom.zip) and prints the DOS_DRIVE_A setting that
// puts the folders into drive A as a disk changer. mkdist --large DIR: the
// folders only, of a set with a 64 MiB program file and about 6 MiB of fonts.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/version.h"
#include "platform/media/containers/archive_media.h"
#include "platform/media/containers/dsk_image.h"
#include "tools/mkdist_set.h"
#include "tools/mkdist_write.h"

namespace fs = std::filesystem;

namespace {

const char kHelp[] =
    "usage: mkdist [--large] DIR\n"
    "       mkdist --help | --version\n"
    "\n"
    "Makes a sample WORDLOOM distribution set under DIR: the install diskette and\n"
    "the two speller diskettes as the folders DIR/install, DIR/speller1 and\n"
    "DIR/speller2 (made if missing, refused unless empty), then prints the\n"
    "DOS_DRIVE_A setting that puts them into drive A with their labels LOOMS-PC,\n"
    "SPELLER1 and SPELLER2 and their 1.2M size. The same disks also go, as\n"
    "labelled diskette images install.img, speller1.img and speller2.img, into\n"
    "DIR/images/1.2M (1.2M diskettes) and DIR/images/360K (360K diskettes);\n"
    "the 1.2M set also as ImageDisk images install.imd, speller1.imd and\n"
    "speller2.imd in DIR/images/imd, and as the one ZIP DIR/images/wordloom.zip\n"
    "holding its three .img files.\n"
    "\n"
    "With --large the program file LOOMS-PC.EXE holds 64 MiB and the fonts of\n"
    "FONTS.FNT about 6 MiB, and only the folders are made: the install disk no\n"
    "longer fits a diskette, and its folder's size in the setting is a byte\n"
    "count that holds it.\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// DIR as an absolute path without a trailing '/', fit for the drive
// setting; false with the reason.
bool root_folder(const char* arg, std::string* root, std::string* error) {
  std::error_code ec;
  *root = fs::absolute(arg, ec).lexically_normal().string();
  if (ec) {
    *error = std::string(arg) + ": " + ec.message();
    return false;
  }
  while (root->size() > 1 && root->back() == '/') root->pop_back();
  // The drive setting separates media by ',' and options by ':'.
  if (root->find_first_of(",:") != std::string::npos) {
    *error = *root + ": a folder name with ',' or ':' cannot be mapped to a drive";
    return false;
  }
  return true;
}

// One disk as its folder (made if missing, refused unless empty) and, with
// images, as a diskette image of each format.
bool write_disk_forms(const std::string& root, const mkdist::Disk& disk, const std::string& folder,
                      bool images, std::string* error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) {
    *error = "cannot make " + folder;
    return false;
  }
  if (!fs::is_empty(folder, ec)) {
    *error = folder + " is not empty";
    return false;
  }
  if (!mkdist::write_disk(disk, folder, error)) return false;
  if (!images) return true;
  for (const char* format : mkdist::kImageFormats) {
    const std::string dir = root + "/images/" + format;
    fs::create_directories(dir, ec);
    if (ec) {
      *error = "cannot make " + dir;
      return false;
    }
    const std::string image = dir + "/" + disk.folder + ".img";
    if (!mkdist::write_disk_image(disk, format, folder, image, error)) return false;
  }
  return true;
}

// The 1.2M set in the forms software archives keep diskettes in.
bool write_archives(const std::string& root, std::string* error) {
  std::error_code ec;
  const std::string imd = root + "/images/imd";
  fs::create_directories(imd, ec);
  std::vector<std::pair<std::string, std::string>> zipped;
  for (const mkdist::Disk& disk : mkdist::sample_set()) {
    const std::string raw = root + "/images/1.2M/" + disk.folder + ".img";
    if (ec) {
      *error = imd;
      return false;
    }
    if (!platform::write_archival_copy(raw, imd + "/" + disk.folder + ".imd", "imd", error)) {
      return false;
    }
    zipped.emplace_back(disk.folder + ".img", raw);
  }
  return platform::write_zip(root + "/images/wordloom.zip", zipped, error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("mkdist %s\n", platform::kVersion);
    return 0;
  }
  const bool large = argc == 3 && std::string(argv[1]) == "--large";
  const char* dir = argv[argc - 1];
  if ((argc != 2 && !large) || dir[0] == '-') {
    std::fprintf(stderr, "usage: mkdist [--large] DIR (mkdist --help tells more)\n");
    return 2;
  }
  std::string root, error;
  if (!root_folder(dir, &root, &error)) {
    std::fprintf(stderr, "mkdist: %s\n", error.c_str());
    return 1;
  }
  const std::vector<mkdist::Disk> set =
      large ? mkdist::sample_set(mkdist::large_scale()) : mkdist::sample_set();
  std::string setting;
  for (const mkdist::Disk& disk : set) {
    const std::string folder = root + "/" + disk.folder;
    if (!write_disk_forms(root, disk, folder, !large, &error)) {
      std::fprintf(stderr, "mkdist: %s\n", error.c_str());
      return 1;
    }
    if (!setting.empty()) setting += ",";
    setting += folder + ":label=" + disk.label + ":size=" + disk.size;
  }
  if (!large && !write_archives(root, &error)) {
    std::fprintf(stderr, "mkdist: %s\n", error.c_str());
    return 1;
  }
  std::printf("DOS_DRIVE_A=%s\n", setting.c_str());
  return 0;
}
