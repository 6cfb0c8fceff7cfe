// Cases the fuzz target found, kept as plain tests.
#include <gtest/gtest.h>

#include "tests/library/fixture.h"

namespace libtest {
namespace {

TEST(Regress, DeleteThenCreateALongMemberWithGrowth) {
  Rig rig;
  rig.put("F.LIB", RawLib(false, 5)
                       .member("HELV12", std::string(40, 'h'))
                       .deleted("OLD", std::string(9, 'o'))
                       .member("COUR10", std::string(300, 'c'))
                       .alias("COURIER", "COUR10")
                       .member("EMPTY", "")
                       .deadblock(std::string(20, 'd'))
                       .bytes());
  std::string big = bytes_of(40800, 3);
  int16_t ch = rig.chans.chopen("F.LIB", dosio::kModeUpdate);
  ASSERT_EQ(rig.lib.libdelete(ch, "EMPTY"), 0);
  ASSERT_EQ(rig.lib.libfind(ch, "LONGNAMEOFSEVENTEEN", 1), 0);
  for (size_t at = 0; at < big.size(); at += 200) {
    ASSERT_EQ(rig.chans.chwrite(ch, big.data() + at, 200), 200);
  }
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  EXPECT_EQ(rig.members("F.LIB"), (Members{{"HELV12", std::string(40, 'h')},
                                           {"COUR10", std::string(300, 'c')},
                                           {"COURIER", std::string(300, 'c')},
                                           {"LONGNAMEOFSEVE", big}}));
  EXPECT_TRUE(rig.problems("F.LIB").empty());
}

}  // namespace
}  // namespace libtest

namespace libtest {
namespace {

// The dead-data count is read from the file unchecked; deleting a member of a
// file whose count is already huge must not overflow it.
TEST(Regress, DeadDataCountSaturates) {
  Rig rig;
  std::string file = RawLib().member("A", std::string(100, 'a')).member("B", "b").bytes();
  put32(&file, 16, 2147483600);
  rig.put("F.LIB", file);
  int16_t ch = rig.chans.chopen("F.LIB", dosio::kModeUpdate);
  ASSERT_EQ(rig.lib.libdelete(ch, "A"), 0);
  EXPECT_EQ(rig.lib.libhead(ch)->datadead, INT32_MAX);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  EXPECT_EQ(rig.members("F.LIB"), (Members{{"B", "b"}}));
}

}  // namespace
}  // namespace libtest

namespace libtest {
namespace {

// A damaged dircap may put the data area past any 32-bit position. The
// names still walk, a member's block lies outside the data area, nothing
// is added, and closing the file leaves it as it was.
TEST(Regress, DirectoryAreaPastAnyPosition) {
  for (bool shortform : {false, true}) {
    SCOPED_TRACE(shortform ? "short form" : "long form");
    Rig rig;
    std::string file = RawLib(shortform).member("A", "aaa").member("B", "b").bytes();
    put32(&file, 4, INT32_MAX);
    rig.put("F.LIB", file);
    EXPECT_EQ(rig.members("F.LIB"), (Members{{"A", "<damaged>"}, {"B", "<damaged>"}}));
    int16_t ch = rig.chans.chopen("F.LIB", dosio::kModeUpdate);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(rig.lib.datastart(ch), int64_t{INT32_MAX} + (shortform ? 16 : 24));
    EXPECT_EQ(rig.lib.libfind(ch, "A", 0), -1);
    EXPECT_NE(rig.lib.libfind(ch, "C", 1), 0);
    (void)rig.chans.chclose(ch);
    EXPECT_EQ(rig.get("F.LIB"), file);
  }
}

}  // namespace
}  // namespace libtest
