// Growth under faults: moving members out of the directory's way when the
// temporary file or the medium fails part way.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/library/fixture.h"
#include "tests/support/fault/fault_medium.h"

namespace libtest {
namespace {

using platform::FaultOp;

Members growth_fixture(Rig& rig) {
  rig.put("G.LIB",
          RawLib().member("M", bytes_of(600, 2)).alias("M2", "M").member("N", "nn").bytes());
  return rig.members("G.LIB");
}

int16_t grow(Rig& rig) {
  int16_t ch = rig.chans.chopen("G.LIB", dosio::kModeUpdate);
  int16_t r = rig.lib.libfind(ch, "NEW", 1);
  // Under a fault these may fail; what the library holds afterwards tells.
  if (r == 0) (void)rig.chans.chputs(ch, "fresh");
  (void)rig.chans.chclose(ch);
  return r;
}

// A failing create, open, read, write, close or removal at any step of a
// growth never costs a member: a member moves only once its bytes are back
// from the temporary file and in the library, and the old block becomes
// directory space only once every entry points at the copy.
TEST(GrowthFaults, EveryFailingOperationKeepsEveryMember) {
  const FaultOp ops[] = {FaultOp::kCreate, FaultOp::kOpen,  FaultOp::kClose,
                         FaultOp::kRemove, FaultOp::kWrite, FaultOp::kRead};
  for (FaultOp op : ops) {
    int calls = 0;
    {
      Rig clean(true);
      growth_fixture(clean);
      clean.fault().clear_faults();
      ASSERT_EQ(grow(clean), 0);
      calls = clean.fault().calls(op);
    }
    for (int step = 0; step < 2 * calls; ++step) {
      const int n = step / 2 + 1;
      const bool sticky = step % 2 == 1;
      SCOPED_TRACE("operation " + std::to_string(static_cast<int>(op)) + " #" + std::to_string(n) +
                   (sticky ? " onwards" : ""));
      Rig rig(true);
      Members want = growth_fixture(rig);
      const int old_end = static_cast<int>(rig.get("G.LIB").size());
      rig.fault().fail_nth(op, n, sticky);
      int16_t r = grow(rig);
      rig.fault().clear_faults();
      Members got = rig.members("G.LIB");
      if (got.size() == want.size() + 1) want.emplace_back("NEW", "fresh");
      EXPECT_EQ(got, want);
      if (r != 0) {
        EXPECT_EQ(got.size(), 3u) << "a refused creation adds nothing";
      }
      // What a failure may leave: bytes appended behind the old end that no
      // entry reaches, and a header that does not know of them.
      for (const std::string& p : rig.problems("G.LIB")) {
        int offset = -1;
        std::sscanf(p.c_str(), "block at offset %d", &offset);
        EXPECT_TRUE(p.find("fileend") != std::string::npos || offset >= old_end) << p;
      }
      if (op != FaultOp::kRemove) {
        EXPECT_EQ(rig.files(), std::vector<std::string>{"G.LIB"}) << "no temporary file left";
      }
    }
  }
}

// A library with no members grows its directory area by zero bytes at the
// end. A full disk may cut that extension short at any byte; once there is
// room again, the same creation succeeds and the library is sound.
TEST(GrowthFaults, AnExtensionCutShortByAFullDiskLeavesTheLibraryUsable) {
  for (int room = 0; room <= 15; ++room) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    Rig rig(true);
    ASSERT_EQ(rig.lib.libmake("E.LIB", 0), 0);
    // The block holding the header goes back whole with the zero bytes.
    rig.fault().fill_after(24 + room);
    int16_t ch = rig.chans.chopen("E.LIB", dosio::kModeUpdate);
    EXPECT_EQ(rig.lib.libfind(ch, "FIRST-FONT", 1), -1) << "15 bytes of room are needed";
    EXPECT_EQ(rig.chans.chclose(ch), -1) << "the extension cut short is reported";
    rig.fault().clear_faults();
    EXPECT_EQ(rig.members("E.LIB"), Members{});

    for (const char* name : {"FIRST-FONT", "B"}) {
      ch = rig.chans.chopen("E.LIB", dosio::kModeUpdate);
      ASSERT_EQ(rig.lib.libfind(ch, name, 1), 0) << name;
      ASSERT_EQ(rig.chans.chputs(ch, name), 0);
      EXPECT_EQ(rig.chans.chclose(ch), 0);
    }
    EXPECT_EQ(rig.members("E.LIB"), (Members{{"FIRST-FONT", "FIRST-FONT"}, {"B", "B"}}));
    EXPECT_EQ(rig.problems("E.LIB"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace libtest
