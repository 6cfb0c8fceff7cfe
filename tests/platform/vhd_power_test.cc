// A power cut at every host write of a dynamic VHD while files are written,
// blocks are added and the volume is flushed: what is left mounts again, the
// independent tools accept the VHD, and its volume has at worst clusters no
// file owns.
#include <gtest/gtest.h>

#include <set>

#include "platform/media/media.h"
#include "tests/support/fat_tools.h"
#include "tests/support/fault/power_cut.h"
#include "tests/support/test_machine.h"
#include "tests/support/vhd_check.h"

namespace platformtest {
namespace {

using testsupport::shell_quoted;
using testsupport::TempDir;

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) % 251);
  return s;
}

bool write_file(platform::Medium& m, const platform::MediumPath& path, const std::string& bytes,
                size_t step) {
  std::unique_ptr<platform::MediumFile> f;
  if (m.create(path, &f) < 0) return false;
  for (size_t at = 0; at < bytes.size(); at += step) {
    const auto n = static_cast<uint32_t>(std::min(step, bytes.size() - at));
    if (f->write(bytes.data() + at, n) != static_cast<int32_t>(n)) return false;
  }
  return f->close() == 0;
}

// Files that take a new block of the disk each, flushed now and then.
bool scenario(platform::Medium& m) {
  bool ok = m.make_dir({"WORDLOOM"}) == 0;
  ok = ok && write_file(m, {"WORDLOOM", "SMALL.TXT"}, pattern(3000, 1), 700);
  m.flush();
  ok = ok && write_file(m, {"WORDLOOM", "BIG.DAT"}, pattern(2500 * 1024, 2), 48 * 1024);
  ok = ok && write_file(m, {"NEXT.DAT"}, pattern(300 * 1024, 3), 5000);
  m.flush();
  ok = ok && m.remove({"WORDLOOM", "SMALL.TXT"}) == 0;
  ok = ok && m.rename({"NEXT.DAT"}, {"WORDLOOM", "NEXT.DAT"}) == 0;
  ok = ok && write_file(m, {"LAST.DAT"}, pattern(2100 * 1024, 4), 64 * 1024);
  m.flush();
  return ok;
}

TEST(VhdPowerTest, ACutAtAnyHostWriteLeavesAVhdTheToolsAcceptWithAtWorstLostClusters) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  const std::string vhd = tmp.path() + "/hd.vhd";
  std::string error;
  ASSERT_TRUE(platform::make_new_image_medium(vhd, "20M", "POWER", &error)) << error;
  platform::ChangeLog log;
  {
    platform::ImageFileRecorder recorder(vhd);
    std::unique_ptr<platform::Medium> m = platform::make_image_medium(vhd, &error);
    ASSERT_TRUE(m) << error;
    ASSERT_TRUE(scenario(*m));
    m.reset();
    log = recorder.log();
  }
  ASSERT_GT(log.points(), 10u);
  size_t cuts = 0;
  const std::string cut = tmp.path() + "/cut.vhd", raw = tmp.path() + "/cut.raw";
  platform::for_each_cut(
      log, 19, 2,
      [&](const platform::MediumTree& tree, const std::string& what) {
        ++cuts;
        TempDir::write_file(cut, tree.files.at(platform::ImageFileRecorder::kImage));
        std::string why;
        // As the cut left it, and again after the first write here.
        ASSERT_EQ(testsupport::sh("qemu-img info -f vpc " + shell_quoted(cut) + " >/dev/null 2>&1")
                      .status,
                  0)
            << what;
        {
          std::unique_ptr<platform::Medium> again = platform::make_image_medium(cut, &why);
          ASSERT_TRUE(again) << what << ": " << why;
          // Its first write puts right what the cut left half done.
          ASSERT_EQ(again->make_dir({"AFTER"}), 0) << what;
          again->flush();
        }
        EXPECT_EQ(testsupport::vhd_complaints(cut), "") << what;
        ASSERT_TRUE(testsupport::vhd_to_raw(cut, raw)) << what;
        EXPECT_EQ(testsupport::beyond_lost_clusters(
                      testsupport::fsck_complaints(raw, testsupport::kNewDiskPartition)),
                  "")
            << what;
      },
      platform::CutOrder::kAsWritten);
  EXPECT_GT(cuts, log.points() / 2);
}

}  // namespace
}  // namespace platformtest
