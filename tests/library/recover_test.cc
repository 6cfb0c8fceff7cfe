// Leftovers of runs that ended early: temporary files of any channel letter
// never block a compaction, and a library left only under a temporary name
// is put back under its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/library/fixture.h"
#include "tests/support/fault/fault_medium.h"

namespace libtest {
namespace {

using platform::FaultOp;

const Members kOld = {{"ALPHA", "alpha"}, {"BETA", bytes_of(300, 3)}};
const Members kNew = {{"ALPHA", "alpha"}, {"BETA", bytes_of(300, 3)}, {"GAMMA", "g"}};

std::string temp(char letter) {
  return std::string(1, letter) + "$$$$$$$.$$$";  // as DOS cuts the temporary name
}

// A library of these members, as bytes.
std::string library_of(const Members& members) {
  Rig scratch;
  scratch.build("X.LIB", 0, members);
  return scratch.get("X.LIB");
}

TEST(StaleTemporary, NoLetterBlocksACompaction) {
  const std::string sound = library_of(kOld);
  for (char letter = 'A'; letter <= 'E'; ++letter) {
    for (const std::string& stale : {std::string("junk"), sound}) {
      SCOPED_TRACE(temp(letter) + (stale == sound ? " (a sound library)" : " (junk)"));
      Rig rig;
      rig.build("FONTS.LIB", 40, kNew);
      rig.put(temp(letter), stale);
      ASSERT_EQ(rig.lib.libcompact("FONTS.LIB", 0, 1), 0);
      EXPECT_EQ(rig.members("FONTS.LIB"), kNew);
      EXPECT_EQ(rig.problems("FONTS.LIB"), std::vector<std::string>{});
      EXPECT_EQ(rig.header("FONTS.LIB").dircap, 29) << "compacted";
      // The source's own temporary name (channel 0) is the compaction's
      // scratch; every other file is left as it was.
      if (letter != 'A') {
        EXPECT_EQ(rig.get(temp(letter)), stale);
        EXPECT_EQ(rig.files().size(), 2u);
      } else {
        EXPECT_EQ(rig.files(), std::vector<std::string>{"FONTS.LIB"});
      }
    }
  }
}

TEST(StaleTemporary, EveryNameTakenFailsAndChangesNothing) {
  Rig rig;
  rig.build("FONTS.LIB", 40, kNew);
  const std::string before = rig.get("FONTS.LIB");
  for (char letter : {'B', 'C', 'D', 'E'}) rig.put(temp(letter), "keep");
  EXPECT_EQ(rig.lib.libcompact("FONTS.LIB", 0, 1), -1);
  EXPECT_EQ(rig.get("FONTS.LIB"), before);
  for (char letter : {'B', 'C', 'D', 'E'}) EXPECT_EQ(rig.get(temp(letter)), "keep");
  EXPECT_EQ(rig.files().size(), 5u) << "the compaction's own temporary file is gone";
}

TEST(Recover, PutsTheLibraryBackOnlyWhenItIsMissing) {
  const std::string oldlib = library_of(kOld);
  const std::string newlib = library_of(kNew);
  const std::string cut = newlib.substr(0, newlib.size() - 7);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    int16_t want;
    std::string from;  // the file put back, as the library layer names it
    Members members;   // of FONTS.LIB afterwards
  } cases[] = {
      {"the library is there", {{"FONTS.LIB", oldlib}, {temp('C'), newlib}}, 0, "", kOld},
      {"only under one temporary name", {{temp('C'), newlib}}, 1, "C$$$$$$$$.$$$", kNew},
      {"old and new: the one with more members",
       {{temp('B'), oldlib}, {temp('C'), newlib}},
       1,
       "C$$$$$$$$.$$$",
       kNew},
      {"a copy cut short is never taken", {{temp('B'), cut}}, 0, "", {}},
      {"a cut copy beside a whole one",
       {{temp('A'), cut}, {temp('E'), oldlib}},
       1,
       "E$$$$$$$$.$$$",
       kOld},
      {"nothing at all", {}, 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    for (const auto& [name, bytes] : c.files) rig.put(name, bytes);
    char from[dosio::kNameSize + 14] = "unset";
    EXPECT_EQ(rig.lib.librecover("FONTS.LIB", from), c.want);
    EXPECT_EQ(std::string(from), c.from);
    EXPECT_EQ(rig.members("FONTS.LIB"), c.members);
    if (c.want == 1) {
      EXPECT_EQ(rig.problems("FONTS.LIB"), std::vector<std::string>{});
      EXPECT_FALSE(rig.exists(c.from.substr(0, 8) + ".$$$")) << "renamed, not copied";
    }
    // Nothing else changed: every other file is as it was.
    for (const auto& [name, bytes] : c.files) {
      if (c.want == 1 && name.substr(0, 1) == c.from.substr(0, 1)) continue;
      EXPECT_EQ(rig.get(name), bytes) << name;
    }
  }
}

// Beside a library that is there and sound, a leftover that is no sound
// library is removed (no recovery takes it; it would only take the disk's
// room). A sound one stays, even a copy of the library's members: the
// temporary names are shared by the directory, and it may be another
// library's only whole copy. Beside a damaged library everything stays.
TEST(Recover, RemovesOnlyLeftoversNoRecoveryTakes) {
  Rig shaped;
  shaped.build("FONTS.LIB", 40, kOld);
  const std::string library = shaped.get("FONTS.LIB");
  const std::string copy = library_of(kOld);  // the same members, compacted
  const std::string aside = RawLib()
                                .member("ALPHA", "alpha")
                                .deleted("GONE", "dead data")
                                .member("BETA", bytes_of(300, 3))
                                .deadblock("more dead")
                                .bytes();
  const std::string other = library_of(kNew);
  const std::string cut = copy.substr(0, copy.size() - 7);
  struct Case {
    const char* what;
    std::string lib;  // FONTS.LIB
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> kept;  // of files
  } cases[] = {
      {"a copy cut short", library, {{temp('C'), cut}}, {}},
      {"bytes that are no library", library, {{temp('E'), "member bytes"}}, {}},
      {"a compacted copy of its members", library, {{temp('A'), copy}}, {temp('A')}},
      {"the old file a compaction set aside", library, {{temp('B'), aside}}, {temp('B')}},
      {"another library", library, {{temp('C'), other}}, {temp('C')}},
      {"every letter at once",
       library,
       {{temp('A'), cut},
        {temp('B'), aside},
        {temp('C'), other},
        {temp('D'), copy},
        {temp('E'), "x"}},
       {temp('B'), temp('C'), temp('D')}},
      {"beside a damaged library",
       cut,
       {{temp('B'), cut}, {temp('C'), copy}},
       {temp('B'), temp('C')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.put("FONTS.LIB", c.lib);
    for (const auto& [name, bytes] : c.files) rig.put(name, bytes);
    char from[dosio::kNameSize + 14] = "unset";
    EXPECT_EQ(rig.lib.librecover("FONTS.LIB", from), 0);
    EXPECT_STREQ(from, "");
    EXPECT_EQ(rig.get("FONTS.LIB"), c.lib);
    EXPECT_EQ(rig.files().size(), 1 + c.kept.size());
    for (const auto& [name, bytes] : c.files) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end();
      EXPECT_EQ(rig.exists(name), kept) << name;
      if (kept) {
        EXPECT_EQ(rig.get(name), bytes) << name;
      }
    }
  }
}

TEST(Recover, ALeftoverThatCannotBeReadStays) {
  const std::string copy = library_of(kOld);
  const std::string cut = copy.substr(0, copy.size() - 7);
  int libreads = 0;  // what checking the library itself reads
  {
    Rig clean(true);
    clean.put("FONTS.LIB", copy);
    clean.fault().clear_faults();
    char from[dosio::kNameSize + 14] = {};
    ASSERT_EQ(clean.lib.librecover("FONTS.LIB", from), 0);
    libreads = clean.fault().calls(FaultOp::kRead);
  }
  Rig rig(true);
  rig.put("FONTS.LIB", copy);
  rig.put(temp('B'), cut);
  rig.fault().fail_nth(FaultOp::kRead, libreads + 1, true);
  char from[dosio::kNameSize + 14] = {};
  EXPECT_EQ(rig.lib.librecover("FONTS.LIB", from), 0);
  rig.fault().clear_faults();
  EXPECT_EQ(rig.get(temp('B')), cut) << "a read error tells nothing of what it holds";
  EXPECT_EQ(rig.get("FONTS.LIB"), copy);
}

TEST(Recover, AFailedRenameChangesNothing) {
  Rig rig(true);
  const std::string newlib = library_of(kNew);
  rig.put(temp('B'), newlib);
  rig.fault().fail_nth(FaultOp::kRename, 1);
  char from[dosio::kNameSize + 14] = {};
  EXPECT_EQ(rig.lib.librecover("FONTS.LIB", from), -1);
  EXPECT_STREQ(from, "B$$$$$$$$.$$$");
  rig.fault().clear_faults();
  EXPECT_EQ(rig.files(), std::vector<std::string>{temp('B')});
  EXPECT_EQ(rig.get(temp('B')), newlib);
  EXPECT_EQ(rig.lib.librecover("FONTS.LIB", from), 1) << "a later run puts it back";
  EXPECT_EQ(rig.members("FONTS.LIB"), kNew);
}

TEST(Recover, FindsTheLibraryInItsOwnDirectory) {
  Rig rig;
  ASSERT_EQ(rig.dos.makedir("DATA"), 0);
  rig.put("DATA\\" + temp('D'), library_of(kOld));
  rig.put(temp('D'), "a file of another directory");
  char from[dosio::kNameSize + 14] = {};
  EXPECT_EQ(rig.lib.librecover("DATA\\FONTS.LIB", from), 1);
  EXPECT_STREQ(from, "DATA\\D$$$$$$$$.$$$");
  EXPECT_EQ(rig.members("DATA\\FONTS.LIB"), kOld);
  EXPECT_EQ(rig.get(temp('D')), "a file of another directory");
}

}  // namespace
}  // namespace libtest
