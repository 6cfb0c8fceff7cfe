// Installations onto hard disks in the containers people keep them in (VHD
// fixed and dynamic, ours and qemu-img's; FAT32 volumes) and from diskettes
// kept as archival images, archives and wildcards: each must give the bytes
// the installation onto folders gives, and the independent tools must find
// the results sound.
#include <gtest/gtest.h>

#include "tests/e2e/installer_fixture.h"
#include "tests/support/fat_tools.h"
#include "tests/support/vhd_check.h"

namespace installere2e {
namespace {

using testsupport::sh;
using testsupport::shell_quoted;
using testsupport::TempDir;
using Tree = std::map<std::string, std::string>;

constexpr long long kPartition = 32256;  // sector 63

// Every file of an image's volume with its bytes, as mtools copies them out.
Tree image_tree(const std::string& img, long long offset = 0) {
  TempDir out;
  testsupport::ShellResult r =
      sh("mcopy -s -n -i " + shell_quoted(testsupport::mtools_image(img, offset)) + " '::*' " +
         shell_quoted(out.path()) + " 2>&1; true");
  EXPECT_TRUE(r.out.find("rror") == std::string::npos) << r.out;
  return testsupport::host_tree(out.path());
}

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

}  // namespace
}  // namespace installere2e
