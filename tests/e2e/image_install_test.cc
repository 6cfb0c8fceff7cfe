// Complete installations from diskette images onto images, against the same
// installations from and onto folders: the files must be byte for byte the
// same, and the images sound to fsck.fat and readable by a PC emulator.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "tests/e2e/installer_fixture.h"
#include "tests/support/fat_tools.h"

namespace installere2e {
namespace {

using testsupport::sh;
using testsupport::shell_quoted;
using testsupport::TempDir;
using Tree = std::map<std::string, std::string>;

constexpr long long kPartition = testsupport::kNewDiskPartition;

// The distribution disks of an installation as diskette images of the
// format, each with its label; their on-disk order is the folders' order.
struct DistImages {
  std::string drive_a;  // DOS_DRIVE_A over the images
  std::string install;  // the install disk's image
};

DistImages make_dist_images(const Installation& inst, const std::string& dir, int kib) {
  DistImages out;
  size_t start = 0;
  const std::string& a = inst.drive_a();
  while (start < a.size()) {
    size_t end = a.find(',', start);
    if (end == std::string::npos) end = a.size();
    std::string item = a.substr(start, end - start);
    start = end + 1;
    std::string folder = item.substr(0, item.find(':'));
    size_t at = item.find(":label=");
    std::string label = item.substr(at + 7, item.find(':', at + 1) - at - 7);
    std::string img = dir + "/" + label + ".img";
    EXPECT_EQ(sh("mformat -C -f " + std::to_string(kib) + " -v " + shell_quoted(label) + " -i " +
                 shell_quoted(img) + " :: && mcopy -s -i " + shell_quoted(img) + " " +
                 shell_quoted(folder) + "/* ::")
                  .status,
              0)
        << label;
    if (out.install.empty()) out.install = img;
    out.drive_a += (out.drive_a.empty() ? "" : ",") + img;
  }
  return out;
}

using testsupport::image_tree;

testsupport::ProgramRun run(const std::string& program, const std::string& cwd,
                            const std::map<std::string, std::string>& env,
                            const std::string& keys) {
  return testsupport::run_program(program, {}, env, keys, cwd, 60);
}

struct Kind {
  const char* what;
  int blanks;          // blank diskettes in B:
  const char* format;  // their size
};

TEST(ImageInstallE2E, EveryComputerTypeFromImagesOntoImagesAsOnFolders) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  const std::string a = swap_a(), b = swap_b();
  const Kind kinds[] = {
      {"hard disk", 0, ""},
      {"1.2M diskette", 1, "1.2M"},
      {"360K diskettes", 3, "360K"},
  };
  const std::string keys[] = {
      "C\n\nfgi\nY\n\n" + a + "\n" + a + "\n",
      "B\nABCDEFGHIJ\nY\n\n\n" + a + "\n" + a + "\n",
      "A\nABCDEFGHIJ\nY\n\n\n" + b + "\n" + b + "\n" + a + a + "\n",
  };
  for (int k = 0; k < 3; ++k) {
    const Kind& kind = kinds[k];
    // On folders.
    Installation inst;
    if (kind.blanks) inst.set_blanks(kind.blanks, kind.format);
    testsupport::ProgramRun on_folders = inst.run(keys[k]);
    ASSERT_EQ(on_folders.exit_code, 0) << kind.what << on_folders.out << on_folders.err;

    // On images: the same disks as 1.2M images, a new hard-disk image, new
    // blank diskette images.
    TempDir tmp;
    DistImages dist = make_dist_images(inst, tmp.path(), 1200);
    std::string hd = tmp.path() + "/hd.img";
    std::map<std::string, std::string> env = {{"DOS_DRIVE_A", dist.drive_a},
                                              {"DOS_DRIVE_C", hd + ":new=40M"},
                                              {"DOS_CURRENT_DRIVE", "A"}};
    std::vector<std::string> blanks;
    for (int i = 0; i < kind.blanks; ++i) {
      blanks.push_back(tmp.path() + "/blank" + std::to_string(i) + ".img");
      env["DOS_DRIVE_B"] += (i ? "," : "") + blanks.back() + ":new=" + kind.format;
    }
    testsupport::ProgramRun on_images = run("installer", tmp.path(), env, keys[k]);
    ASSERT_EQ(on_images.exit_code, 0) << kind.what << on_images.out << on_images.err;
    EXPECT_EQ(on_images.out, on_folders.out) << kind.what;

    EXPECT_EQ(image_tree(hd, kPartition), host_tree(inst.hard())) << kind.what;
    EXPECT_EQ(host_tree(inst.hard()).empty(), kind.blanks > 0) << kind.what;
    EXPECT_EQ(testsupport::fsck_complaints(hd, kPartition), "") << kind.what;
    for (int i = 0; i < kind.blanks; ++i) {
      EXPECT_EQ(image_tree(blanks[i]), host_tree(inst.blank(i))) << kind.what << " blank " << i;
      EXPECT_EQ(testsupport::fsck_complaints(blanks[i]), "") << kind.what << " blank " << i;
    }
    if (kind.blanks) continue;

    // newjet adds printers to the installed copy, on folders and on the image.
    std::map<std::string, std::string> jet_folders = {
        {"DOS_DRIVE_A", inst.dist("install") + ":label=LOOMS-PC"},
        {"DOS_DRIVE_C", inst.hard()},
        {"DOS_CURRENT_DRIVE", "A"}};
    testsupport::ProgramRun jet1 = run("newjet", tmp.path(), jet_folders, "ab\ry\r");
    ASSERT_EQ(jet1.exit_code, 0) << jet1.out << jet1.err;
    std::map<std::string, std::string> jet_images = {
        {"DOS_DRIVE_A", dist.install}, {"DOS_DRIVE_C", hd}, {"DOS_CURRENT_DRIVE", "A"}};
    testsupport::ProgramRun jet2 = run("newjet", tmp.path(), jet_images, "ab\ry\r");
    ASSERT_EQ(jet2.exit_code, 0) << jet2.out << jet2.err;
    EXPECT_EQ(jet2.out, jet1.out);
    EXPECT_EQ(image_tree(hd, kPartition), host_tree(inst.hard())) << "after newjet";
    EXPECT_EQ(testsupport::fsck_complaints(hd, kPartition), "") << "after newjet";
  }
}

// The boot sector fields that make a diskette's format: the BPB (bytes 11 to
// 35) and the extended fields after the serial and label but the file system
// name (54 to 61).
std::string format_fields(const std::string& img) {
  std::string boot = TempDir::read_file(img).substr(0, 62);
  return boot.substr(11, 25) + boot.substr(36, 3) + boot.substr(54, 8);
}

// mkdist writes the disks also as labelled diskette images, a 1.2M set and a
// 360K set, each a standard diskette of its format holding exactly the files
// of the folders; and an installation from either set is the one from the
// folders.
TEST(ImageInstallE2E, MkdistImagesHoldTheDisks) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  Installation inst;
  struct Set {
    const char* format;
    int kib;  // as mformat -f takes it
  };
  const Set sets[] = {{"1.2M", 1200}, {"360K", 360}};
  for (const Set& set : sets) {
    SCOPED_TRACE(set.format);
    TempDir ref;
    const std::string reference = ref.path() + "/ref.img";
    ASSERT_EQ(
        sh("mformat -C -f " + std::to_string(set.kib) + " -i " + shell_quoted(reference) + " ::")
            .status,
        0);
    const std::string images = inst.dist("images/" + std::string(set.format));
    for (const auto& [disk, label] : {std::pair<const char*, const char*>{"install", "LOOMS-PC"},
                                      {"speller1", "SPELLER1"},
                                      {"speller2", "SPELLER2"}}) {
      SCOPED_TRACE(disk);
      std::string img = images + "/" + disk + ".img";
      EXPECT_EQ(TempDir::read_file(img).size(), set.kib * 1024u);
      EXPECT_EQ(format_fields(img), format_fields(reference));
      Tree folder = host_tree(inst.dist(disk));
      std::map<std::string, unsigned long long> want, listed;
      for (const auto& [name, bytes] : folder) want[name] = bytes.size();
      for (const testsupport::MdirEntry& e : testsupport::mdir_list(img, "/"))
        listed[e.name] = e.directory ? ~0ull : e.size;
      EXPECT_EQ(listed, want);
      for (const auto& [name, bytes] : folder)
        EXPECT_TRUE(testsupport::mtype(img, name) == bytes) << name;
      EXPECT_EQ(
          sh("mlabel -s -i " + shell_quoted(img) + " ::").out,
          std::string(" Volume label is ") + label + std::string(11 - strlen(label), ' ') + "\n");
      EXPECT_EQ(testsupport::fsck_complaints(img), "");
    }
  }

  // Installations: the hard disk from each set, and onto new 360K blanks
  // from the 360K set.
  const std::string a = swap_a(), b = swap_b();
  struct Run {
    const char* set;
    Kind kind;
    std::string keys;
  };
  const Run runs[] = {
      {"1.2M", {"hard disk", 0, ""}, "C\n\nfgi\nY\n\n" + a + "\n" + a + "\n"},
      {"360K", {"hard disk", 0, ""}, "C\n\nfgi\nY\n\n" + a + "\n" + a + "\n"},
      {"360K",
       {"360K diskettes", 3, "360K"},
       "A\nABCDEFGHIJ\nY\n\n\n" + b + "\n" + b + "\n" + a + a + "\n"},
  };
  for (const Run& run_case : runs) {
    SCOPED_TRACE(std::string(run_case.set) + " set, " + run_case.kind.what);
    Installation on_folders;
    if (run_case.kind.blanks) on_folders.set_blanks(run_case.kind.blanks, run_case.kind.format);
    testsupport::ProgramRun want = on_folders.run(run_case.keys);
    ASSERT_EQ(want.exit_code, 0) << want.out << want.err;

    const std::string images = inst.dist("images/" + std::string(run_case.set));
    TempDir tmp;
    std::string hd = tmp.path() + "/hd.img";
    std::map<std::string, std::string> env = {
        {"DOS_DRIVE_A",
         images + "/install.img," + images + "/speller1.img," + images + "/speller2.img"},
        {"DOS_DRIVE_C", hd + ":new=20M"},
        {"DOS_CURRENT_DRIVE", "A"}};
    std::vector<std::string> blanks;
    for (int i = 0; i < run_case.kind.blanks; ++i) {
      blanks.push_back(tmp.path() + "/blank" + std::to_string(i) + ".img");
      env["DOS_DRIVE_B"] += (i ? "," : "") + blanks.back() + ":new=" + run_case.kind.format;
    }
    testsupport::ProgramRun got = run("installer", tmp.path(), env, run_case.keys);
    ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(image_tree(hd, kPartition), host_tree(on_folders.hard()));
    EXPECT_EQ(host_tree(on_folders.hard()).empty(), run_case.kind.blanks > 0);
    for (int i = 0; i < run_case.kind.blanks; ++i) {
      EXPECT_EQ(image_tree(blanks[i]), host_tree(on_folders.blank(i))) << "blank " << i;
      EXPECT_EQ(testsupport::fsck_complaints(blanks[i]), "") << "blank " << i;
    }
  }
}

// While another program holds an image, the installer naming it stops before
// it shows anything, with the reason, and the image is left as it was.
TEST(ImageInstallE2E, AnImageAnotherProgramUsesIsRefused) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  std::string img = tmp.path() + "/busy.img", ready = tmp.path() + "/ready";
  ASSERT_EQ(sh("mformat -C -f 1200 -v LOOMS-PC -i " + shell_quoted(img) + " ::").status, 0);
  const std::string before = TempDir::read_file(img);
  // flock(1) holds the same kind of lock for as long as its command runs.
  ASSERT_EQ(sh("(flock -x " + shell_quoted(img) + " sh -c 'touch " + shell_quoted(ready) +
               "; sleep 5' >/dev/null 2>&1 &) ; for i in $(seq 100); do [ -e " +
               shell_quoted(ready) + " ] && exit 0; sleep 0.05; done; exit 1")
                .status,
            0);
  testsupport::ProgramRun r =
      run("installer", tmp.path(), {{"DOS_DRIVE_A", img}, {"DOS_CURRENT_DRIVE", "A"}}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "installer: DOS_DRIVE_A: image '" + img + "' is in use by another program\n");
  EXPECT_EQ(TempDir::read_file(img), before);
}

// The files DIR lists in a directory, with their sizes: "NAME.EXT" -> size.
std::map<std::string, std::string> dir_listing(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> words;
    std::string word;
    for (char c : line + " ") {
      if (c == ' ' || c == '\r' || c == '\t') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else if (c != ',') {
        word += c;
      }
    }
    if (words.size() < 3 || words[2].find_first_not_of("0123456789") != std::string::npos) continue;
    out[words[0] + "." + words[1]] = words[2];
  }
  return out;
}

// A PC emulator reads what the installer wrote: dosbox, without a display
// or sound, mounts the hard-disk image and a 1.2M diskette image, and its DIR
// of the installed directories lists every installed file with its size.
TEST(ImageInstallE2E, APcEmulatorListsTheInstalledFiles) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  ASSERT_EQ(sh("command -v dosbox").status, 0) << "dosbox is needed; .ci/run installs it";
  const std::string a = swap_a();
  Installation inst;
  TempDir tmp;
  DistImages dist = make_dist_images(inst, tmp.path(), 1200);
  std::string hd = tmp.path() + "/hd.img", floppy = tmp.path() + "/floppy.img";
  std::map<std::string, std::string> env = {{"DOS_DRIVE_A", dist.drive_a},
                                            {"DOS_DRIVE_B", floppy + ":new=1.2M"},
                                            {"DOS_DRIVE_C", hd + ":new=40M"},
                                            {"DOS_CURRENT_DRIVE", "A"}};
  testsupport::ProgramRun hd_run =
      run("installer", tmp.path(), env, "C\n\nfgi\nY\n\n" + a + "\n" + a + "\n");
  ASSERT_EQ(hd_run.exit_code, 0) << hd_run.out << hd_run.err;
  testsupport::ProgramRun fd_run =
      run("installer", tmp.path(), env, "B\nABCDEFGHIJ\nY\n\n\n" + a + "\n" + a + "\n");
  ASSERT_EQ(fd_run.exit_code, 0) << fd_run.out << fd_run.err;

  std::string out = tmp.path() + "/out";
  ASSERT_EQ(sh("mkdir -p " + shell_quoted(out)).status, 0);
  const long long cylinders = static_cast<long long>(TempDir::read_file(hd).size() / 516096);
  std::string conf = tmp.path() + "/dosbox.conf";
  TempDir::write_file(conf,
                      "[sdl]\nfullscreen=false\n[mixer]\nnosound=true\n[speaker]\n"
                      "pcspeaker=false\ntandy=off\ndisney=false\n[sblaster]\nsbtype=none\n"
                      "[gus]\ngus=false\n[midi]\nmpu401=none\nmididevice=none\n"
                      "[autoexec]\n"
                      "imgmount c " +
                          hd + " -t hdd -size 512,63,16," + std::to_string(cylinders) +
                          "\nimgmount a " + floppy +
                          " -t floppy\n"
                          "mount e " +
                          out +
                          "\n"
                          "dir c:\\wordloom > e:\\wordloom.txt\n"
                          "dir c:\\bin > e:\\bin.txt\n"
                          "dir a:\\ > e:\\floppy.txt\n"
                          "exit\n");
  testsupport::ShellResult r = sh("cd " + shell_quoted(tmp.path()) +
                                  " && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy "
                                  "HOME=" +
                                  shell_quoted(tmp.path()) + " timeout 60 dosbox -conf " +
                                  shell_quoted(conf) + " -exit >/dev/null 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  struct Listing {
    const char* file;
    Tree want;
  };
  Tree wordloom, bin;
  for (const auto& [path, bytes] : image_tree(hd, kPartition)) {
    (path.rfind("BIN/", 0) == 0 ? bin : wordloom)[path.substr(path.find('/') + 1)] = bytes;
  }
  const Listing listings[] = {
      {"WORDLOOM.TXT", wordloom}, {"BIN.TXT", bin}, {"FLOPPY.TXT", image_tree(floppy)}};
  for (const Listing& l : listings) {
    // dosbox may give the host file a lower-case name.
    std::string lower = l.file;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string path = out + "/" + l.file;
    if (!std::filesystem::exists(path)) path = out + "/" + lower;
    std::string text = std::filesystem::exists(path) ? TempDir::read_file(path) : "";
    std::map<std::string, std::string> listed = dir_listing(text);
    ASSERT_FALSE(l.want.empty()) << l.file;
    for (const auto& [name, bytes] : l.want) {
      EXPECT_EQ(listed[name], std::to_string(bytes.size())) << l.file << " " << name << "\n"
                                                            << text;
    }
  }
}

}  // namespace
}  // namespace installere2e
