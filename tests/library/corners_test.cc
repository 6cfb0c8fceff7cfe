// Corners of building and recovery that only a failing or unusual medium
// reaches: a library made over a name another channel holds open, an alias
// added into a full directory whose first block is its target, and a
// recovery asked about a library that exists but cannot be opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/library/fixture.h"
#include "tests/support/fault/fault_medium.h"

namespace library {

// The private steps the tests call.
struct LibraryProbe {
  static int16_t addalias(Library& lib, int16_t ch, const char* existing, const char* name) {
    int32_t pos = 0;
    return lib.addalias(ch, existing, name, &pos);
  }
};

}  // namespace library

namespace libtest {
namespace {

using platform::FaultOp;

TEST(LibMake, ANameOpenOnAnotherChannelIsNeitherWrittenNorRemoved) {
  Rig rig;
  rig.build("L.LIB", 0, {{"A", "alpha"}});
  const std::string before = rig.get("L.LIB");
  const int16_t c = rig.chans.chopen("L.LIB", dosio::kModeRead);
  ASSERT_GE(c, 0);
  EXPECT_EQ(rig.lib.libmake("L.LIB", 10), 1);
  EXPECT_EQ(rig.get("L.LIB"), before);
  EXPECT_EQ(rig.chans.record(c).users, 1) << "the other use stays open";
  ASSERT_EQ(rig.chans.chclose(c), 0);
  EXPECT_EQ(rig.members("L.LIB"), (Members{{"A", "alpha"}}));
}

// The directory holds exactly A's entry and A's block comes first: the
// alias's entry needs room, A's block moves to the end, and the alias must
// name it where it went.
TEST(Alias, IntoAFullDirectoryFollowsItsMovedFirstBlock) {
  Rig rig;
  const std::string data = bytes_of(400, 9);
  rig.build("L.LIB", 6, {{"A", data}});
  ASSERT_EQ(rig.header("L.LIB").dirused, 6);
  const int16_t c = rig.chans.chopen("L.LIB", dosio::kModeUpdate);
  ASSERT_GE(c, 0);
  EXPECT_EQ(library::LibraryProbe::addalias(rig.lib, c, "A", "B"), 0);
  ASSERT_EQ(rig.chans.chclose(c), 0);
  EXPECT_EQ(rig.problems("L.LIB"), std::vector<std::string>{});
  EXPECT_EQ(rig.members("L.LIB"), (Members{{"A", data}, {"B", data}}));
}

// Only a library known to be missing is put back: one whose open fails
// for another reason stays as it is, and so does the temporary file.
TEST(Recover, ALibraryThatCannotBeOpenedIsNotReplaced) {
  Rig rig(true);
  rig.build("L.LIB", 0, {{"A", "alpha"}});
  rig.build("A$$$$$$$.$$$", 40, {{"A", "alpha"}, {"B", "beta"}});
  const std::string lib = rig.get("L.LIB");
  const std::string temp = rig.get("A$$$$$$$.$$$");
  for (int32_t error : {platform::kErrAccessDenied, platform::kErrTooManyOpen}) {
    SCOPED_TRACE(error);
    rig.fault().fail_nth(FaultOp::kOpen, 1, false, error);
    char from[dosio::kNameSize + 14] = {};
    EXPECT_EQ(rig.lib.librecover("L.LIB", from), 0);
    EXPECT_STREQ(from, "");
    rig.fault().clear_faults();
    EXPECT_EQ(rig.get("L.LIB"), lib);
    EXPECT_EQ(rig.get("A$$$$$$$.$$$"), temp);
  }
}

}  // namespace
}  // namespace libtest
