// Installations onto hard disks in the containers people keep them in (VHD
// fixed and dynamic, ours and qemu-img's; FAT32 volumes) and from diskettes
// kept as archival images, archives and wildcards: each must give the bytes
// the installation onto folders gives, and the independent tools must find
// the results sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/e2e/installer_fixture.h"
#include "tests/support/fat_tools.h"
#include "tests/support/vhd_check.h"

namespace installere2e {
namespace {

using testsupport::sh;
using testsupport::shell_quoted;
using testsupport::TempDir;
using Tree = std::map<std::string, std::string>;

constexpr long long kPartition = testsupport::kNewDiskPartition;

using testsupport::image_tree;

testsupport::ProgramRun run(const std::string& program, const std::string& cwd,
                            const std::map<std::string, std::string>& env,
                            const std::string& keys) {
  return testsupport::run_program(program, {}, env, keys, cwd, 120);
}

std::string hard_disk_keys() {
  return "C\n\nfgi\nY\n\n" + swap_a() + "\n" + swap_a() + "\n";
}

// mkdist's 1.2M images of the three disks, in drive A's order.
std::vector<std::string> raw_disks(const Installation& inst) {
  const std::string images = inst.dist("images/1.2M");
  return {images + "/install.img", images + "/speller1.img", images + "/speller2.img"};
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// A hard disk the installer writes: how it is made before the run (in the
// test folder, as "hd"), the medium entry, and where its volume starts in
// the raw disk.
struct HardDisk {
  const char* what;
  std::string make;   // shell command, or "" (the entry makes it)
  const char* entry;  // DOS_DRIVE_C
  long long offset;
  bool vhd;
};

// An MBR with one FAT32 (LBA) partition from sector 2048 to the end of an
// 80 MiB disk, written over sector 0.
const std::string kFat32Mbr =
    "printf '\\000\\000\\000\\000\\014\\000\\000\\000\\000\\010\\000\\000\\000\\170\\002\\000' | "
    "dd of=hd bs=1 seek=446 conv=notrunc status=none && "
    "printf '\\125\\252' | dd of=hd bs=1 seek=510 conv=notrunc status=none";

const HardDisk kHardDisks[] = {
    {"new dynamic VHD", "", "hd:new=40M", kPartition, true},
    {"dynamic VHD by qemu-img",
     "mkfs.fat -C raw 40960 >/dev/null && qemu-img convert -f raw -O vpc raw hd", "hd", 0, true},
    {"fixed VHD by qemu-img",
     "mkfs.fat -C raw 20480 >/dev/null && qemu-img convert -f raw -O vpc -o subformat=fixed raw hd",
     "hd", 0, true},
    {"bare FAT32 volume", "mkfs.fat -F 32 -C hd 70000 >/dev/null", "hd", 0, false},
    {"FAT32 partition",
     "truncate -s 80M hd && mkfs.fat -F 32 --offset 2048 hd >/dev/null && " + kFat32Mbr, "hd",
     2048 * 512, false},
};

// The image libraries are loaded when a medium needs one: a program started
// for folders needs neither them nor what they pull in. The installations
// from images and archives below show that they load on use.
TEST(ImageLibraries, NoProgramNeedsThemToStart) {
  for (const char* program : {"installer", "newjet", "loomlib"}) {
    const testsupport::ShellResult dump =
        sh("objdump -p " + shell_quoted(testsupport::bin_dir() + "/" + program));
    ASSERT_EQ(dump.status, 0) << dump.out;
    EXPECT_NE(dump.out.find("NEEDED"), std::string::npos) << program;
    EXPECT_EQ(dump.out.find("libarchive"), std::string::npos) << program;
    EXPECT_EQ(dump.out.find("libdsk"), std::string::npos) << program;
  }
}

TEST(ContainerInstallE2E, HardDisksInEveryContainerTakeTheInstallationAsFolders) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  Installation on_folders;
  testsupport::ProgramRun want = on_folders.run(hard_disk_keys());
  ASSERT_EQ(want.exit_code, 0) << want.out << want.err;
  const Tree want_tree = host_tree(on_folders.hard());
  ASSERT_FALSE(want_tree.empty());
  // newjet adds printers to the copy on folders, then to each disk.
  std::map<std::string, std::string> jet_folders = {
      {"DOS_DRIVE_A", on_folders.dist("install") + ":label=LOOMS-PC"},
      {"DOS_DRIVE_C", on_folders.hard()},
      {"DOS_CURRENT_DRIVE", "A"}};
  TempDir jet_cwd;
  testsupport::ProgramRun jet_want = run("newjet", jet_cwd.path(), jet_folders, "ab\ry\r");
  ASSERT_EQ(jet_want.exit_code, 0) << jet_want.out << jet_want.err;
  const Tree jet_tree = host_tree(on_folders.hard());

  for (const HardDisk& hd : kHardDisks) {
    SCOPED_TRACE(hd.what);
    TempDir tmp;
    if (!hd.make.empty()) {
      ASSERT_EQ(sh("cd " + shell_quoted(tmp.path()) + " && " + hd.make).status, 0);
    }
    const std::string disk = tmp.path() + "/hd", raw = tmp.path() + "/out.raw";
    std::map<std::string, std::string> env = {{"DOS_DRIVE_A", joined(raw_disks(on_folders))},
                                              {"DOS_DRIVE_C", tmp.path() + "/" + hd.entry},
                                              {"DOS_CURRENT_DRIVE", "A"}};
    // A new VHD is made only for a name that ends in .vhd.
    if (hd.vhd && hd.make.empty()) env["DOS_DRIVE_C"] = disk + ".vhd:new=40M";
    const std::string file = hd.vhd && hd.make.empty() ? disk + ".vhd" : disk;
    testsupport::ProgramRun got = run("installer", tmp.path(), env, hard_disk_keys());
    ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
    EXPECT_EQ(got.out, want.out);
    auto judge = [&](const Tree& tree) {
      std::string volume = file;
      if (hd.vhd) {
        EXPECT_EQ(testsupport::vhd_complaints(file), "");
        if (!testsupport::vhd_to_raw(file, raw)) return;
        volume = raw;
      }
      EXPECT_EQ(image_tree(volume, hd.offset), tree);
      EXPECT_EQ(testsupport::fsck_complaints(volume, hd.offset), "");
    };
    judge(want_tree);
    env["DOS_DRIVE_A"] = raw_disks(on_folders)[0];
    env["DOS_DRIVE_C"] = file;
    testsupport::ProgramRun jet = run("newjet", tmp.path(), env, "ab\ry\r");
    ASSERT_EQ(jet.exit_code, 0) << jet.out << jet.err;
    EXPECT_EQ(jet.out, jet_want.out);
    judge(jet_tree);
  }
}

// The installation from the raw 1.2M images of inst's disks onto a new
// hard-disk image: its setting (which the other runs change), its run and
// the tree every other medium must give. The tree is empty when it failed.
struct Reference {
  std::map<std::string, std::string> env;
  testsupport::ProgramRun result;
  Tree tree;
};
Reference raw_reference(const Installation& inst, const TempDir& ref) {
  Reference r;
  r.env = {{"DOS_DRIVE_A", joined(raw_disks(inst))},
           {"DOS_DRIVE_C", ref.path() + "/hd.img:new=20M"},
           {"DOS_CURRENT_DRIVE", "A"}};
  r.result = run("installer", ref.path(), r.env, hard_disk_keys());
  EXPECT_EQ(r.result.exit_code, 0) << r.result.out << r.result.err;
  if (r.result.exit_code == 0) r.tree = image_tree(ref.path() + "/hd.img", kPartition);
  return r;
}

// The archival formats dsktrans writes that a diskette of the sample set is
// kept in, with the first bytes each begins with ("" where it has none).
struct Archival {
  const char* type;  // dsktrans -otype
  const char* magic;
};
const Archival kArchival[] = {{"imd", "IMD "},  {"tele", "TD"},  {"copyqm", "CQ"},    {"cfi", ""},
                              {"qrst", "QRST"}, {"ldbs", "LBS"}, {"edsk", "EXTENDED"}};

std::string converted(const std::string& raw, const std::string& out, const char* type) {
  testsupport::ShellResult r = sh("dsktrans -itype raw -otype " + std::string(type) + " " +
                                  shell_quoted(raw) + " " + shell_quoted(out) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return out;
}

// An installation from the sample disks kept in every archival format gives
// the bytes the one from the raw images gives; the name's extension plays no
// part (each file is named .dat).
TEST(ContainerInstallE2E, ArchivalDiskettesInstallAsRawImages) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  ASSERT_EQ(sh("command -v dsktrans").status, 0) << "dsktrans is needed (libdsk-utils)";
  Installation inst;
  TempDir ref;
  const Reference want = raw_reference(inst, ref);
  ASSERT_FALSE(want.tree.empty());
  std::map<std::string, std::string> env = want.env;
  for (const Archival& a : kArchival) {
    SCOPED_TRACE(a.type);
    TempDir tmp;
    std::vector<std::string> disks;
    for (const std::string& raw : raw_disks(inst)) {
      const std::string name = raw.substr(raw.find_last_of('/') + 1);
      disks.push_back(converted(raw, tmp.path() + "/" + name + ".dat", a.type));
      EXPECT_EQ(TempDir::read_file(disks.back()).rfind(a.magic, 0), 0u);
    }
    env["DOS_DRIVE_A"] = joined(disks);
    env["DOS_DRIVE_C"] = tmp.path() + "/hd.img:new=20M";
    testsupport::ProgramRun got = run("installer", tmp.path(), env, hard_disk_keys());
    ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
    EXPECT_EQ(got.out, want.result.out);
    EXPECT_EQ(image_tree(tmp.path() + "/hd.img", kPartition), want.tree);
  }
}

// A blank diskette kept as an IMD image takes an installation and stays an
// IMD image holding it; a damaged one stops the program with one line.
TEST(ContainerInstallE2E, AnImdDisketteIsWrittenInItsOwnFormat) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  Installation on_folders;
  on_folders.set_blanks(1, "1.2M");
  const std::string keys = "B\nABCDEFGHIJ\nY\n\n\n" + swap_a() + "\n" + swap_a() + "\n";
  testsupport::ProgramRun want = on_folders.run(keys);
  ASSERT_EQ(want.exit_code, 0) << want.out << want.err;
  TempDir tmp;
  const std::string blank = tmp.path() + "/blank.raw", imd = tmp.path() + "/blank.imd";
  ASSERT_EQ(sh("mformat -C -f 1200 -i " + shell_quoted(blank) + " ::").status, 0);
  converted(blank, imd, "imd");
  std::map<std::string, std::string> env = {{"DOS_DRIVE_A", joined(raw_disks(on_folders))},
                                            {"DOS_DRIVE_B", imd},
                                            {"DOS_CURRENT_DRIVE", "A"}};
  testsupport::ProgramRun got = run("installer", tmp.path(), env, keys);
  ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(TempDir::read_file(imd).rfind("IMD ", 0), 0u);
  const std::string back = tmp.path() + "/back.raw";
  ASSERT_EQ(
      sh("dsktrans -otype raw " + shell_quoted(imd) + " " + shell_quoted(back) + " 2>&1").status,
      0);
  EXPECT_EQ(image_tree(back), host_tree(on_folders.blank(0)));
  EXPECT_EQ(testsupport::fsck_complaints(back), "");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/.blank.imd.wl-new"));

  // Cut short in the middle of its tracks.
  const std::string bytes = TempDir::read_file(imd);
  TempDir::write_file(imd, bytes.substr(0, bytes.size() / 3));
  testsupport::ProgramRun bad = run("installer", tmp.path(), env, keys);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  EXPECT_NE(bad.err.find("DOS_DRIVE_B: image '" + imd + "'"), std::string::npos) << bad.err;
}

// mkdist's ZIP of the 1.2M images, its IMD images named by a wildcard, and an
// archive of the disks' files (each disk a folder in its own tar) each give
// the installation the raw images give; the archives are never written.
TEST(ContainerInstallE2E, ArchivesAndWildcardsInstallAsRawImages) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  Installation inst;
  TempDir ref;
  const Reference want = raw_reference(inst, ref);
  ASSERT_FALSE(want.tree.empty());
  std::map<std::string, std::string> env = want.env;

  TempDir tars;
  std::string files;
  for (const auto& [disk, label] : {std::pair<const char*, const char*>{"install", "LOOMS-PC"},
                                    {"speller1", "SPELLER1"},
                                    {"speller2", "SPELLER2"}}) {
    const std::string tar = tars.path() + "/" + disk + ".tar.gz";
    ASSERT_EQ(
        sh("tar -C " + shell_quoted(inst.dist("")) + " -czf " + shell_quoted(tar) + " " + disk)
            .status,
        0);
    files += (files.empty() ? "" : ",") + tar + ":label=" + label;
  }
  const std::string zip = inst.dist("images/wordloom.zip");
  const std::string zip_before = TempDir::read_file(zip);
  struct Source {
    const char* what;
    std::string drive_a;
  };
  const Source sources[] = {
      {"ZIP of images", zip},
      {"wildcard of IMD images", inst.dist("images/imd") + "/*.imd"},
      {"archives of files", files},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.what);
    TempDir tmp;
    env["DOS_DRIVE_A"] = source.drive_a;
    env["DOS_DRIVE_C"] = tmp.path() + "/hd.img:new=20M";
    testsupport::ProgramRun got = run("installer", tmp.path(), env, hard_disk_keys());
    ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
    EXPECT_EQ(got.out, want.result.out);
    EXPECT_EQ(image_tree(tmp.path() + "/hd.img", kPartition), want.tree);
  }
  EXPECT_EQ(TempDir::read_file(zip), zip_before);
}

}  // namespace
}  // namespace installere2e
