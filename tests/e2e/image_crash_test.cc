// Installations onto disk images cut short (killed at random moments, ended
// by SIGTERM or SIGHUP, or left as a power cut leaves a volume), then run
// again: the second run completes, the image is sound to fsck.fat, and it
// holds what an installation onto a folder holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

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

const std::string& keys() {
  static const std::string k = "C\n\nfgi\nY\n\n" + swap_a() + "\n" + swap_a() + "\n";
  return k;
}

Tree image_tree(const std::string& img) {
  TempDir out;
  sh("mcopy -s -n -i " + shell_quoted(testsupport::mtools_image(img, kPartition)) + " '::*' " +
     shell_quoted(out.path()) + " 2>&1");
  return testsupport::host_tree(out.path());
}

testsupport::ProgramRun install(const Installation& inst, const std::string& drive_c,
                                const std::string& cwd, int64_t stop_after_us = -1,
                                int sig = SIGKILL) {
  return testsupport::run_program(
      "installer", {},
      {{"DOS_DRIVE_A", inst.drive_a()}, {"DOS_DRIVE_C", drive_c}, {"DOS_CURRENT_DRIVE", "A"}},
      keys(), cwd, 60, stop_after_us, sig);
}

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Killed (SIGKILL) at moments spread over a whole run, or asked to end
// (SIGTERM, SIGHUP): a run asked to end leaves a sound image at once, as a
// disk reset would; after any of them the next run completes on the image.
TEST(ImageCrashE2E, InstallationsCutShortAtAnyMomentCompleteOnTheNextRun) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  Installation inst;
  testsupport::ProgramRun on_folder = inst.run(keys());
  ASSERT_EQ(on_folder.exit_code, 0) << on_folder.out << on_folder.err;
  const Tree want = testsupport::host_tree(inst.hard());
  int64_t whole_us = 0;
  {
    TempDir tmp;
    const int64_t start = now_us();
    testsupport::ProgramRun r = install(inst, tmp.path() + "/hd.img:new=4M", tmp.path());
    whole_us = now_us() - start;
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  struct Stop {
    int sig;
    int points;
  };
  for (const Stop& stop : {Stop{SIGKILL, 16}, Stop{SIGTERM, 6}, Stop{SIGHUP, 6}}) {
    for (int k = 0; k < stop.points; ++k) {
      TempDir tmp;
      const std::string img = tmp.path() + "/hd.img";
      const int64_t at = whole_us * k / stop.points;
      const std::string what = "signal " + std::to_string(stop.sig) + " after " +
                               std::to_string(at) + " us of " + std::to_string(whole_us);
      testsupport::ProgramRun cut = install(inst, img + ":new=4M", tmp.path(), at, stop.sig);
      if (stop.sig != SIGKILL && cut.exit_code != 0) {
        EXPECT_EQ(cut.exit_code, 128 + stop.sig) << what << cut.err;
        if (std::filesystem::exists(img)) {
          EXPECT_EQ(testsupport::fsck_complaints(img, kPartition), "") << what << " (as left)";
        }
      }
      testsupport::ProgramRun again = install(inst, img + ":new=4M", tmp.path());
      ASSERT_EQ(again.exit_code, 0) << what << "\n" << again.out << again.err;
      EXPECT_EQ(testsupport::fsck_complaints(img, kPartition), "") << what;
      EXPECT_EQ(image_tree(img), want) << what;
    }
  }
}

// A directory's end slot (first byte 00h) in front of an entry whose
// cluster the FAT marks free, as a power cut can leave the root: the run
// says it put that right, and reports success only over a sound volume.
TEST(ImageCrashE2E, AStaleEntryBehindTheEndSlotNeverComesBack) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  Installation inst;
  ASSERT_EQ(inst.run(keys()).exit_code, 0);
  const Tree want = testsupport::host_tree(inst.hard());
  TempDir tmp;
  const std::string img = tmp.path() + "/hd.img";
  {
    testsupport::ProgramRun blank = testsupport::run_program(
        "installer", {}, {{"DOS_DRIVE_A", inst.drive_a()}, {"DOS_DRIVE_C", img + ":new=4M"}}, "",
        tmp.path(), 60);
    ASSERT_TRUE(std::filesystem::exists(img)) << blank.err;
  }
  const std::string vol = shell_quoted(testsupport::mtools_image(img, kPartition));
  ASSERT_EQ(sh("mmd -i " + vol + " ::JUNK && mmd -i " + vol + " ::WORDLOOM").status, 0);
  std::string bytes = TempDir::read_file(img);
  auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]) |
                                 (static_cast<uint8_t>(bytes[at + 1]) << 8));
  };
  const size_t base = kPartition;
  const uint32_t reserved = u16(base + 0x0E), fats = static_cast<uint8_t>(bytes[base + 0x10]),
                 fat_sectors = u16(base + 0x16);
  const size_t root = base + (reserved + fats * fat_sectors) * 512;
  ASSERT_EQ(bytes.compare(root, 11, "JUNK       "), 0);
  ASSERT_EQ(bytes.compare(root + 32, 11, "WORDLOOM   "), 0);
  // Slot 0 cleared to the end mark; WORDLOOM's cluster free in every FAT.
  bytes[root] = 0;
  for (uint32_t c : {u16(root + 26), u16(root + 32 + 26)}) {
    for (uint32_t copy = 0; copy < fats; ++copy) {
      const size_t i = base + (reserved + copy * fat_sectors) * 512 + c + c / 2;
      uint32_t w = u16(i);
      w = c & 1 ? (w & 0x000F) : (w & 0xF000);
      bytes[i] = static_cast<char>(w);
      bytes[i + 1] = static_cast<char>(w >> 8);
    }
  }
  TempDir::write_file(img, bytes);
  testsupport::ProgramRun r = install(inst, img, tmp.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("put right what an interrupted run left"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::fsck_complaints(img, kPartition), "");
  EXPECT_EQ(image_tree(img), want);
}

}  // namespace
}  // namespace installere2e
