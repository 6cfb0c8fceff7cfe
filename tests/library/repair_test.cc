// Repair: a damaged library rewritten into a sound one that keeps every
// member whose bytes are whole, and the original untouched until the copy
// is complete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/library/fixture.h"

namespace libtest {
namespace {

using Lines = std::vector<std::string>;

std::string with32(std::string s, size_t at, int32_t v) {
  put32(&s, at, v);
  return s;
}

// AA at entry 24 / block 38 (4 bytes), BB at entry 31 / block 46 (2 bytes).
std::string base() {
  return RawLib().member("AA", "aaaa").member("BB", "bb").bytes();
}

TEST(Repair, KeepsWhatIsWholeAndNamesWhatIsDropped) {
  struct Case {
    const char* what;
    std::string bytes;
    Members want;
    Lines report;
  } cases[] = {
      {"a block running past the end",
       with32(base(), 46, 100),
       {{"AA", "aaaa"}},
       {"dropped 'BB': its bytes are not whole in the file"}},
      {"a member cut short, header not rewritten",
       base().substr(0, 46) + std::string("\x10\x00\x00\x00xy", 6),
       {{"AA", "aaaa"}},
       {"dropped 'BB': its bytes are not whole in the file"}},
      {"two entries of one name",
       RawLib().member("AA", "a").member("aa", "b").bytes(),
       {{"AA", "a"}},
       {"dropped 'aa': a second entry of that name"}},
      {"an alias and a stale file end",
       with32(RawLib().member("AA", "aaaa").alias("AB", "AA").deleted("X", "x").bytes(), 20, 7),
       {{"AA", "aaaa"}, {"AB", "aaaa"}},
       {}},
      {"a directory damaged partway",
       with32(base(), 8, 12),
       {{"AA", "aaaa"}},
       {"the directory is damaged from offset 31; what entries stood there are lost"}},
      {"an entry inside a block",
       with32(base(), 24, 40),
       {{"BB", "bb"}},
       {"dropped 'AA': its bytes are not whole in the file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.put("D.LIB", c.bytes);
    ASSERT_FALSE(rig.problems("D.LIB").empty()) << "damaged to begin with";
    Lines report;
    EXPECT_EQ(rig.lib.librepair("D.LIB", &report), 0);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(rig.problems("D.LIB"), Lines{});
    EXPECT_EQ(rig.members("D.LIB"), c.want);
    EXPECT_EQ(rig.files(), Lines{"D.LIB"}) << "no temporary file left";
  }
}

TEST(Repair, LeavesASoundLibraryAndAForeignFileAlone) {
  Rig rig;
  rig.put("S.LIB", base());
  rig.put("F.DAT", "\x12\x34 not a library");
  Lines report;
  EXPECT_EQ(rig.lib.librepair("S.LIB", &report), 1);
  EXPECT_EQ(rig.get("S.LIB"), base());
  EXPECT_EQ(rig.lib.librepair("F.DAT", &report), -1);
  EXPECT_EQ(rig.get("F.DAT"), "\x12\x34 not a library");
  EXPECT_EQ(rig.lib.librepair("NONE.LIB", &report), -1);
  EXPECT_EQ(rig.files(), (Lines{"S.LIB", "F.DAT"}));
}

// However little room the disk has, the damaged file stays as it was until
// the repaired copy is whole, and no copy cut short is left.
TEST(Repair, AFullDiskAtAnyByteChangesNothing) {
  const std::string damaged =
      with32(RawLib().member("AA", bytes_of(700, 1)).member("BB", "bb").bytes(), 20, 1);
  const int32_t size = static_cast<int32_t>(damaged.size());
  int repaired = 0;
  for (int32_t room = 0; room <= size + 8; ++room) {
    SCOPED_TRACE("room for " + std::to_string(room) + " more bytes");
    Rig rig(false, size + room);
    rig.put("D.LIB", damaged);
    Lines report;
    const int16_t r = rig.lib.librepair("D.LIB", &report);
    if (r == 0) {
      ++repaired;
      EXPECT_EQ(rig.problems("D.LIB"), Lines{});
      EXPECT_EQ(rig.members("D.LIB"), (Members{{"AA", bytes_of(700, 1)}, {"BB", "bb"}}));
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(rig.get("D.LIB"), damaged);
    }
    EXPECT_EQ(rig.files(), Lines{"D.LIB"});
  }
  EXPECT_GT(repaired, 0);
}

}  // namespace
}  // namespace libtest
