// The integrity check, which the fault sweeps, the fuzz target and loomlib
// trust to say "sound": a table of damaged libraries, each with exactly the
// findings it must produce.
#include "library/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/library/fixture.h"
#include "tests/support/fault/fault_medium.h"

namespace libtest {
namespace {

using Findings = std::vector<std::string>;

// Two members: entries AA at 24 and BB at 31 (7 bytes each), the data area
// from 38: AA's block at 38 (4 + 4 bytes), BB's at 46 (4 + 2); 52 bytes.
std::string base() {
  return RawLib().member("AA", "aaaa").member("BB", "bb").bytes();
}

// Header fields by their file offsets.
constexpr size_t kEntries = 2, kDircap = 4, kDirused = 8, kDirdead = 12, kDatadead = 16,
                 kFileend = 20;

std::string with16(std::string s, size_t at, uint16_t v) {
  put16(&s, at, v);
  return s;
}
std::string with32(std::string s, size_t at, int32_t v) {
  put32(&s, at, v);
  return s;
}

TEST(Check, ATableOfDamagedLibraries) {
  struct Case {
    const char* what;
    std::string bytes;
    Findings want;
  } cases[] = {
      {"sound, long form", base(), {}},
      {"sound, short form", RawLib(true).member("AA", "aaaa").deleted("X", "x").bytes(), {}},
      {"sound, with dead entries and blocks and an alias",
       RawLib(false, 9)
           .member("AA", "a")
           .deleted("GONE", "gg")
           .alias("AB", "AA")
           .deadblock("z")
           .bytes(),
       {}},
      {"one byte", "x", {"not a library: the file is shorter than its form word"}},
      {"a foreign form word", with32(base(), 0, 0x1234), {"not a library: the form word is 1234h"}},
      {"a long header cut short",
       base().substr(0, 10),
       {"header incomplete: the file has 10 bytes, the long form needs 24"}},
      {"a short header cut short",
       std::string(5, '\0'),
       {"header incomplete: the file has 5 bytes, the short form needs 16"}},
      {"a negative directory area",
       with32(base(), kDircap, -1),
       {"dircap -1 is negative", "dirused 14 lies outside 0 to dircap -1"}},
      {"a used directory larger than its area",
       with32(base(), kDirused, 20),
       {"dirused 20 lies outside 0 to dircap 14"}},
      {"more deleted than used",
       with32(base(), kDirdead, 20),
       {"dirdead 20 lies outside 0 to dirused 14",
        "dirdead says 20, the deleted entries take 0 bytes"}},
      {"a directory area past the end",
       with32(base(), kDircap, 100),
       {"the directory area ends at offset 124, past the end of the file (52 bytes)"}},
      {"an entry shorter than its position and line feed",
       with32(base(), kDirused, 3),
       {"entry at offset 24 runs past the used directory (27)",
        "entries says 2 live entries, the directory holds 0"}},
      {"an entry without its line feed",
       with32(base(), kDirused, 12),
       {"entry at offset 31 runs past the used directory (36)",
        "entries says 2 live entries, the directory holds 1"}},
      {"a name of 15 characters",
       RawLib().member("ABCDEFGHIJKLMNO", "x").bytes(),
       {"entry at offset 24: its name is not a name of at most 14 characters"}},
      {"a name holding a NUL",
       [] {
         std::string s = base();
         s[28] = '\0';
         return s;
       }(),
       {"entry at offset 24: its name is not a name of at most 14 characters"}},
      {"two entries of one name (case aside)",
       RawLib().member("AA", "a").member("aa", "b").bytes(),
       {"entries at offsets 24 and 31 have the same name aa"}},
      {"a length prefix past the end",
       base() + std::string(2, '\0'),
       {"block at offset 52: its length prefix runs past the end",
        "fileend says 52, the file has 54 bytes"}},
      {"a block length past the end",
       with32(base(), 46, 100),
       {"block at offset 46: length 100 runs past the end of the file (52 bytes)",
        "entry BB at offset 31: position 46 is not the start of a block of the data chain"}},
      {"a negative block length",
       with32(base(), 46, -2),
       {"block at offset 46: length -2 runs past the end of the file (52 bytes)",
        "entry BB at offset 31: position 46 is not the start of a block of the data chain"}},
      {"an entry inside a block",
       with32(base(), 24, 40),
       {"entry AA at offset 24: position 40 is not the start of a block of the data chain"}},
      {"a wrong live count",
       with16(base(), kEntries, 3),
       {"entries says 3 live entries, the directory holds 2"}},
      {"a wrong deleted count",
       with32(RawLib().member("AA", "a").deleted("GONE", "g").bytes(), kDirdead, 0),
       {"dirdead says 0, the deleted entries take 9 bytes"}},
      {"more dead data than the data area holds",
       with32(base(), kDatadead, 100),
       {"datadead says 100, more than the 0 dead bytes in the data area"}},
      {"a stale file end",
       with32(base(), kFileend, 60),
       {"fileend says 60, the file has 52 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.put("D.LIB", c.bytes);
    EXPECT_EQ(rig.problems("D.LIB"), c.want);
  }
}

TEST(Check, AMissingFileCannotBeChecked) {
  Rig rig;
  std::vector<std::string> problems;
  EXPECT_FALSE(library::libcheck(rig.chans, "NONE.LIB", &problems));
  EXPECT_EQ(problems, Findings{"cannot open the file"});
}

TEST(Check, AnUnreadableDirectoryIsAFinding) {
  RawLib raw;
  for (int i = 0; i < 40; ++i) raw.member("M" + std::to_string(10 + i), "m");  // 320 bytes
  Rig rig(true);
  rig.put("D.LIB", raw.bytes());
  ASSERT_EQ(rig.problems("D.LIB"), Findings{});
  // The first block holds the header and the directory's start; the read of
  // the next one fails.
  rig.fault().fail_nth(platform::FaultOp::kRead, 2);
  EXPECT_EQ(rig.problems("D.LIB"),
            (Findings{"the directory cannot be read",
                      "entries says 40 live entries, the directory holds 0"}));
}

}  // namespace
}  // namespace libtest

namespace libtest {
namespace {

// The data area is read in large pieces: blocks as long as a piece or
// longer, and a length prefix split between two pieces, are walked whole,
// and a cut at the very end is still found where it is.
TEST(Check, BlocksLongerThanAReadAndPrefixesAcrossTwoAreWalkedWhole) {
  RawLib raw;
  raw.member("SPLIT", bytes_of(16378, 1))  // the next prefix starts 2 bytes before 16 KiB
      .member("NEXT", bytes_of(5, 2))
      .member("PIECE", bytes_of(16384, 3))
      .deleted("GONE", bytes_of(40000, 4))
      .member("EMPTY", "")
      .member("LAST", bytes_of(16385, 5));
  const std::string whole = raw.bytes();
  const auto size = static_cast<int32_t>(whole.size());
  const int32_t last = size - 16385 - 4;  // where LAST's block begins
  // Its entry, the sixth (at 24 + 10 + 9 + 10 + 9 + 10), then points at no block.
  const std::string lost = "entry LAST at offset 72: position " + std::to_string(last) +
                           " is not the start of a block of the data chain";
  struct Case {
    const char* what;
    std::string bytes;
    Findings want;
  } cases[] = {
      {"whole", whole, {}},
      {"the last block one byte short",
       with32(whole.substr(0, whole.size() - 1), kFileend, size - 1),
       {"block at offset " + std::to_string(last) +
            ": length 16385 runs past the end of the "
            "file (" +
            std::to_string(size - 1) + " bytes)",
        lost}},
      {"only two bytes of the last prefix",
       with32(whole.substr(0, static_cast<size_t>(last) + 2), kFileend, last + 2),
       {"block at offset " + std::to_string(last) + ": its length prefix runs past the end", lost}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.put("D.LIB", c.bytes);
    EXPECT_EQ(rig.problems("D.LIB"), c.want);
  }
  // The compaction's read-back takes the same pieces, bytes and all.
  Rig rig;
  rig.put("D.LIB", whole);
  const Members before = rig.members("D.LIB");
  ASSERT_EQ(rig.lib.libcompact("D.LIB", 0, 1), 0);
  EXPECT_EQ(rig.members("D.LIB"), before);
  EXPECT_EQ(rig.problems("D.LIB"), Findings{});
  EXPECT_LT(rig.get("D.LIB").size(), whole.size());
}

}  // namespace
}  // namespace libtest
