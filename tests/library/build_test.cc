// Building libraries: new libraries, members created, replaced and deleted,
// growth of the directory area, the hooks the channels call, and the
// temporary name.
#include <gtest/gtest.h>

#include "tests/library/fixture.h"
#include "tests/support/fault/fault_medium.h"

namespace libtest {
namespace {

using dosio::kModeRead;
using dosio::kModeUpdate;

std::string header_bytes(const std::string& file) {
  return file.substr(0, 24);
}

TEST(LibMake, WritesTheEmptyLibraryExactly) {
  for (int32_t size : {0, 1, 255, 256, 700}) {
    SCOPED_TRACE(size);
    Rig rig;
    ASSERT_EQ(rig.lib.libmake("NEW.FNT", size), 0);
    std::string want(24 + static_cast<size_t>(size), '\0');
    put16(&want, 0, 0x8000);
    put32(&want, 4, size);
    put32(&want, 20, size + 24);
    EXPECT_EQ(rig.get("NEW.FNT"), want);
  }
}

TEST(LibMake, ReplacesAnExistingFileAndRefusesWhatCannotBeCreated) {
  Rig rig;
  rig.put("OLD.FNT", std::string(1000, 'z'));
  ASSERT_EQ(rig.lib.libmake("OLD.FNT", 0), 0);
  EXPECT_EQ(rig.get("OLD.FNT").size(), 24u);
  EXPECT_EQ(rig.lib.libmake("NODIR\\X.FNT", 0), 1);
  EXPECT_EQ(rig.lib.libmake("BAD|NAME.FNT", 0), 1);
  EXPECT_EQ(rig.lib.libmake("NEG.FNT", -1), 1);
  EXPECT_FALSE(rig.exists("NEG.FNT"));
}

TEST(Create, FirstMemberInALibraryWithoutDirectoryRoom) {
  Rig rig;
  ASSERT_EQ(rig.lib.libmake("F.LIB", 0), 0);
  int16_t ch = rig.chans.chopen("F.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libfind(ch, "A", 1), 0);
  ASSERT_EQ(rig.chans.chputs(ch, "hi"), 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  // header, entry of 6 bytes (the area grew by zeros), block of 4 + 2
  std::string want(24, '\0');
  put16(&want, 0, 0x8000);
  put16(&want, 2, 1);
  put32(&want, 4, 6);
  put32(&want, 8, 6);
  put32(&want, 20, 36);
  std::string entry(4, '\0');
  put32(&entry, 0, 30);
  want += entry + "A\n";
  std::string prefix(4, '\0');
  put32(&prefix, 0, 2);
  want += prefix + "hi";
  EXPECT_EQ(rig.get("F.LIB"), want);
}

TEST(Create, EmptyMemberStoresALengthOfZero) {
  Rig rig;
  rig.build("E.LIB", 100, {{"NOTHING", ""}, {"SOME", "x"}});
  EXPECT_EQ(rig.members("E.LIB"), (Members{{"NOTHING", ""}, {"SOME", "x"}}));
  EXPECT_TRUE(rig.problems("E.LIB").empty());
}

TEST(Create, ReplacingReusesTheEntryAndAppendsTheData) {
  Rig rig;
  rig.build("R.LIB", 60, {{"FONT", "old-bytes"}, {"OTHER", "o"}});
  dosio::LibHeader before = rig.header("R.LIB");
  size_t size_before = rig.get("R.LIB").size();
  int16_t ch = rig.chans.chopen("R.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libfind(ch, "font", 1), 0);
  ASSERT_EQ(rig.chans.chputs(ch, "new"), 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  dosio::LibHeader after = rig.header("R.LIB");
  EXPECT_EQ(after.dirused, before.dirused) << "the deleted entry is reused";
  EXPECT_EQ(after.dirdead, 0);
  EXPECT_EQ(after.entries, 2);
  EXPECT_EQ(after.datadead, 9);
  EXPECT_EQ(rig.get("R.LIB").size(), size_before + 4 + 3);
  EXPECT_EQ(rig.members("R.LIB"), (Members{{"FONT", "new"}, {"OTHER", "o"}}))
      << "the entry keeps the name as first written";
  EXPECT_TRUE(rig.problems("R.LIB").empty());
}

TEST(Create, ReusesADeletedEntryOfTheSameName) {
  Rig rig;
  rig.put("D.LIB", RawLib(false, 20).member("A", "a").deleted("B", "bb").bytes());
  int16_t ch = rig.chans.chopen("D.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libfind(ch, "B", 1), 0);
  ASSERT_EQ(rig.chans.chputc(ch, 'n'), 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  dosio::LibHeader h = rig.header("D.LIB");
  EXPECT_EQ(h.dirdead, 0);
  EXPECT_EQ(h.dirused, 12);
  EXPECT_EQ(h.entries, 2);
  EXPECT_EQ(rig.members("D.LIB"), (Members{{"A", "a"}, {"B", "n"}}));
}

TEST(Create, NamesAreCutTo14Characters) {
  Rig rig;
  rig.build("N.LIB", 100, {{"ABCDEFGHIJKLMNOP", "first"}});
  EXPECT_EQ(rig.members("N.LIB"), (Members{{"ABCDEFGHIJKLMN", "first"}}));
  // The full name matches no stored entry, so nothing is deleted; the cut
  // entry is re-pointed and the old data is left unreachable, uncounted.
  int16_t ch = rig.chans.chopen("N.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libfind(ch, "ABCDEFGHIJKLMNOQ", 1), 0);
  ASSERT_EQ(rig.chans.chputs(ch, "second"), 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  EXPECT_EQ(rig.members("N.LIB"), (Members{{"ABCDEFGHIJKLMN", "second"}}));
  dosio::LibHeader h = rig.header("N.LIB");
  EXPECT_EQ(h.entries, 1);
  EXPECT_EQ(h.datadead, 0);
  EXPECT_TRUE(rig.problems("N.LIB").empty());
}

// Names go through the channels' character exchange both ways: code 20 is
// stored as 254 and reads back as 20.
TEST(Create, NamesKeepTheirExchangedCharacters) {
  Rig rig;
  rig.build("X.LIB", 40,
            {{"A\x14"
              "B",
              "x"}});
  std::string file = rig.get("X.LIB");
  EXPECT_NE(file.find("A\xfe"
                      "B\n"),
            std::string::npos);
  EXPECT_EQ(rig.members("X.LIB"), (Members{{"A\x14"
                                            "B",
                                            "x"}}));
}

TEST(Delete, CountsTheDeadEntryAndData) {
  Rig rig;
  rig.build("D.LIB", 100, {{"KEEP", "k"}, {"DROP", "12345"}});
  int16_t ch = rig.chans.chopen("D.LIB", kModeUpdate);
  EXPECT_EQ(rig.lib.libdelete(ch, "nothere"), 1);
  EXPECT_EQ(rig.chans.record(ch).flags & dosio::kDirty, 0) << "nothing changed";
  EXPECT_EQ(rig.lib.libdelete(ch, "drop"), 0);
  EXPECT_EQ(rig.lib.libdelete(ch, "DROP"), 1) << "only a deleted entry is left";
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  dosio::LibHeader h = rig.header("D.LIB");
  EXPECT_EQ(h.entries, 1);
  EXPECT_EQ(h.dirdead, 9);
  EXPECT_EQ(h.datadead, 5);
  EXPECT_EQ(h.entries & library::kCompactWanted, 0) << "long form";
  EXPECT_EQ(rig.members("D.LIB"), (Members{{"KEEP", "k"}}));
  EXPECT_TRUE(rig.problems("D.LIB").empty());
}

TEST(Delete, OneOfTwoAliasesLeavesTheDataLive) {
  Rig rig;
  rig.put("A.LIB", RawLib(false, 0).member("FONT", "data").alias("ALIAS", "FONT").bytes());
  int16_t ch = rig.chans.chopen("A.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libdelete(ch, "FONT"), 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  dosio::LibHeader h = rig.header("A.LIB");
  EXPECT_EQ(h.datadead, 0);
  EXPECT_EQ(h.entries, 1);
  EXPECT_EQ(rig.members("A.LIB"), (Members{{"ALIAS", "data"}}));
}

TEST(Delete, ReadOnlyChannelChangesNothing) {
  Rig rig;
  rig.build("R.LIB", 50, {{"A", "a"}});
  std::string before = rig.get("R.LIB");
  int16_t ch = rig.chans.chopen("R.LIB", kModeRead);
  EXPECT_EQ(rig.lib.libdelete(ch, "A"), 1);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  EXPECT_EQ(rig.get("R.LIB"), before);
}

// Growth of the directory area over each kind of block in its way.
TEST(Growth, TakesOverWhateverLiesInTheWay) {
  struct Case {
    const char* what;
    RawLib raw;
    Members before;
    int32_t datadead_change;
  };
  std::string big = bytes_of(700, 3);
  std::vector<Case> cases = {
      {"a dead block",
       RawLib().member("A", "aaaa").deadblock("dead!").member("B", "b"),
       {{"A", "aaaa"}, {"B", "b"}},
       0},
      {"a live member",
       RawLib().member("LIVE", big).member("Z", "z"),
       {{"LIVE", big}, {"Z", "z"}},
       0},
      {"a member with an alias",
       RawLib().member("M", "shared").alias("M2", "M").member("N", "n"),
       {{"M", "shared"}, {"M2", "shared"}, {"N", "n"}},
       0},
      {"an empty member",
       RawLib().member("EMPTY", "").member("NEXT", "nx"),
       {{"EMPTY", ""}, {"NEXT", "nx"}},
       0},
  };
  // The first block of the first case is A; make the dead block come first.
  cases[0].raw = RawLib().deadblock("dead!").member("A", "aaaa").member("B", "b");
  cases[0].datadead_change = -9;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.put("G.LIB", c.raw.bytes());
    ASSERT_EQ(rig.members("G.LIB"), c.before);
    dosio::LibHeader before = rig.header("G.LIB");
    int16_t ch = rig.chans.chopen("G.LIB", kModeUpdate);
    ASSERT_EQ(rig.lib.libfind(ch, "NEWONE", 1), 0);
    ASSERT_EQ(rig.chans.chputs(ch, "fresh"), 0);
    EXPECT_EQ(rig.chans.chclose(ch), 0);
    Members want = c.before;
    want.emplace_back("NEWONE", "fresh");
    EXPECT_EQ(rig.members("G.LIB"), want);
    dosio::LibHeader after = rig.header("G.LIB");
    EXPECT_GE(after.dircap, before.dirused + 11);
    EXPECT_EQ(after.dirused, before.dirused + 11);
    EXPECT_EQ(after.datadead - before.datadead, c.datadead_change);
    EXPECT_EQ(after.entries & library::kCompactWanted, 0);
    EXPECT_TRUE(rig.problems("G.LIB").empty()) << rig.problems("G.LIB")[0];
    EXPECT_FALSE(rig.exists("A$$$$$$$.$$$")) << "the moved member's temporary file is gone";
  }
}

TEST(Growth, AliasesFollowTheirMember) {
  Rig rig;
  RawLib raw;
  raw.member("M", "shared").alias("M2", "M");
  rig.put("G.LIB", raw.bytes());
  int16_t ch = rig.chans.chopen("G.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libfind(ch, "X", 1), 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  ch = rig.chans.chopen("G.LIB", kModeRead);
  char name[15];
  ASSERT_GE(rig.lib.librewind(ch), 0);
  int32_t m = rig.lib.libnext(ch, name);
  int32_t m2 = rig.lib.libnext(ch, name);
  EXPECT_EQ(m, m2);
  EXPECT_GT(m, raw.datastart()) << "moved behind the grown directory";
  EXPECT_EQ(rig.chans.chclose(ch), 0);
}

// A stored name longer than 14 characters (written by another program):
// members behind it are found, deleted and re-pointed at their own entries,
// the directory grows past it, and the deleted entries count what they take.
TEST(Growth, AnEntryWithANameLongerThan14Characters) {
  const std::string longname(20, 'L');
  Rig rig;
  RawLib raw;  // no spare directory room: the new member makes it grow
  raw.member("A", "alpha").member(longname, "long").member("B", "beta").alias("B2", "B");
  rig.put("G.LIB", raw.bytes());
  int16_t ch = rig.chans.chopen("G.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libfind(ch, "NEW", 1), 0);
  ASSERT_EQ(rig.chans.chputs(ch, "fresh"), 0);
  ASSERT_EQ(rig.lib.libfind(ch, "B", 1), 0) << "replaced behind the long name";
  ASSERT_EQ(rig.chans.chputs(ch, "BETA"), 0);
  ASSERT_EQ(rig.lib.libdelete(ch, longname.substr(0, 14).c_str()), 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  EXPECT_EQ(rig.members("G.LIB"),
            (Members{{"A", "alpha"}, {"B", "BETA"}, {"B2", "beta"}, {"NEW", "fresh"}}));
  const dosio::LibHeader h = rig.header("G.LIB");
  EXPECT_EQ(h.entries, 4);
  EXPECT_EQ(h.dirdead, 20 + 5) << "the deleted entry as it lies in the file";
  // What the check still reports is the long name itself.
  for (const std::string& p : rig.problems("G.LIB")) {
    EXPECT_NE(p.find("is not a name of at most 14"), std::string::npos) << p;
  }
}

TEST(Growth, ShortFormSetsCompactWanted) {
  Rig rig;
  rig.put("S.LIB", RawLib(true).member("A", "aaa").member("B", "bbbb").bytes());
  int16_t ch = rig.chans.chopen("S.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libfind(ch, "C", 1), 0);
  ASSERT_EQ(rig.chans.chputs(ch, "cc"), 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  dosio::LibHeader h = rig.header("S.LIB");
  EXPECT_NE(h.entries & library::kCompactWanted, 0);
  EXPECT_EQ(h.entries & 0x7FFF, 3);
  EXPECT_EQ(rig.members("S.LIB"), (Members{{"A", "aaa"}, {"B", "bbbb"}, {"C", "cc"}}));
  EXPECT_TRUE(rig.problems("S.LIB").empty());
  std::string file = rig.get("S.LIB");
  EXPECT_EQ(file[0], '\0');
  EXPECT_EQ(file[1], '\0') << "still the short form";
}

TEST(Delete, ShortFormSetsCompactWanted) {
  Rig rig;
  rig.put("S.LIB", RawLib(true).member("A", "aaa").member("B", "b").bytes());
  int16_t ch = rig.chans.chopen("S.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libdelete(ch, "A"), 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  std::string file = rig.get("S.LIB");
  EXPECT_EQ(static_cast<uint8_t>(file[3]) & 0x80, 0x80);
  EXPECT_EQ(rig.members("S.LIB"), (Members{{"B", "b"}}));
}

// A data area that is no chain of whole blocks cannot be taken over block by
// block: the new entry is refused and every member stays where it was.
TEST(Growth, RefusesADamagedDataChain) {
  RawLib raw;
  raw.member("A", "aaaa").member("B", "bb");
  std::string bytes = raw.bytes();
  std::string deadfirst = RawLib().deadblock("zzzz").member("B", "bb").bytes();
  put32(&deadfirst, static_cast<size_t>(RawLib().deadblock("zzzz").member("B", "bb").datastart()),
        5000);
  std::string cut = RawLib().deadblock("zzzz").bytes();
  cut = cut.substr(0, cut.size() - 2);
  for (const std::string& file : {deadfirst, cut}) {
    Rig rig;
    rig.put("G.LIB", file);
    Members before = rig.members("G.LIB");
    int16_t ch = rig.chans.chopen("G.LIB", kModeUpdate);
    EXPECT_EQ(rig.lib.libfind(ch, "NEW", 1), -1);
    EXPECT_EQ(rig.chans.chclose(ch), 0);
    EXPECT_EQ(rig.members("G.LIB"), before);
  }
}

// A failed session may leave a block cut short at the end of the file; a
// member created later lies behind it, inside the length its prefix claims.
// Growth that reaches that block refuses it and never writes the directory
// over the member.
TEST(Growth, NeverTakesOverABlockThatReachesIntoALiveMember) {
  Rig rig;
  rig.build("G.LIB", 14, {{"M", "m"}});
  std::string file = rig.get("G.LIB");
  std::string cut(4, '\0');
  put32(&cut, 0, 20);  // claims 20 bytes, 3 follow before the next member
  rig.put("G.LIB", file + cut + "zzz");
  int16_t ch = rig.chans.chopen("G.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libfind(ch, "NEW", 1), 0);  // room in the directory: no growth
  ASSERT_EQ(rig.chans.chputs(ch, "new-data"), 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  ASSERT_EQ(rig.members("G.LIB"), (Members{{"M", "m"}, {"NEW", "new-data"}}));

  ch = rig.chans.chopen("G.LIB", kModeUpdate);
  EXPECT_EQ(rig.lib.libfind(ch, "X", 1), -1);  // moves M, then meets the cut block
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  EXPECT_EQ(rig.members("G.LIB"), (Members{{"M", "m"}, {"NEW", "new-data"}}));
}

TEST(Growth, FailedMoveLeavesTheMemberWhereItWas) {
  Rig rig(true);
  rig.put("G.LIB", RawLib().member("A", "aaaa").member("B", "bb").bytes());
  rig.fault().fail_nth(platform::FaultOp::kCreate, 1);  // the temporary file
  int16_t ch = rig.chans.chopen("G.LIB", kModeUpdate);
  EXPECT_EQ(rig.lib.libfind(ch, "NEW", 1), -1);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  rig.fault().clear_faults();
  EXPECT_EQ(rig.members("G.LIB"), (Members{{"A", "aaaa"}, {"B", "bb"}}));
  EXPECT_TRUE(rig.problems("G.LIB").empty());
}

TEST(Entries, A32768thLiveEntryIsRefused) {
  Rig rig;
  RawLib full(false, 16);
  full.member("M", "m");
  for (int i = 1; i < 32767; ++i) full.alias(std::to_string(i), "M");
  rig.put("F.LIB", full.bytes());
  int16_t ch = rig.chans.chopen("F.LIB", kModeUpdate);
  EXPECT_EQ(rig.lib.librewind(ch), 32767);
  EXPECT_EQ(rig.lib.libfind(ch, "ONEMORE", 1), -1);
  EXPECT_EQ(rig.lib.libdelete(ch, "5"), 0);
  EXPECT_EQ(rig.lib.libfind(ch, "ONEMORE", 1), 0) << "room again after a deletion";
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  dosio::LibHeader h = rig.header("F.LIB");
  EXPECT_EQ(h.entries, 32767);
}

// A short-form prefix cannot hold 32768: such a member is not stored, and
// the library stays sound.
TEST(Create, ShortFormRefusesAMemberOf32768BytesOrMore) {
  for (size_t n : {32768u, 32769u, 40000u, 65537u}) {
    SCOPED_TRACE(n);
    Rig rig;
    rig.put("S.LIB", RawLib(true, 30).member("KEEP", "keep").bytes());
    std::string big = bytes_of(n, 4);
    int16_t ch = rig.chans.chopen("S.LIB", kModeUpdate);
    ASSERT_EQ(rig.lib.libfind(ch, "BIG", 1), 0);
    for (size_t at = 0; at < n; at += 1000) {
      size_t k = std::min<size_t>(1000, n - at);
      ASSERT_EQ(rig.chans.chwrite(ch, big.data() + at, static_cast<int16_t>(k)),
                static_cast<int16_t>(k));
    }
    EXPECT_EQ(rig.chans.chclose(ch), 0);
    EXPECT_EQ(rig.members("S.LIB"), (Members{{"KEEP", "keep"}}));
    EXPECT_TRUE(rig.problems("S.LIB").empty()) << rig.problems("S.LIB")[0];
    EXPECT_NE(rig.header("S.LIB").entries & library::kCompactWanted, 0);
  }
}

TEST(Create, ShortFormTakesA32767ByteMember) {
  Rig rig;
  rig.put("S.LIB", RawLib(true, 30).bytes());
  std::string big = bytes_of(32767, 5);
  int16_t ch = rig.chans.chopen("S.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libfind(ch, "MAX", 1), 0);
  for (size_t at = 0; at < big.size(); at += 1000) {
    size_t k = std::min<size_t>(1000, big.size() - at);
    ASSERT_EQ(rig.chans.chwrite(ch, big.data() + at, static_cast<int16_t>(k)),
              static_cast<int16_t>(k));
  }
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  EXPECT_EQ(rig.members("S.LIB"), (Members{{"MAX", big}}));
}

TEST(WriteHead, ShortFormWritesItsFourteenBytesOnly) {
  Rig rig;
  std::string file = RawLib(true, 40).member("A", "a").bytes();
  rig.put("S.LIB", file);
  int16_t ch = rig.chans.chopen("S.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libdelete(ch, "A"), 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  std::string after = rig.get("S.LIB");
  ASSERT_EQ(after.size(), file.size());
  EXPECT_EQ(after.substr(16), file.substr(16).replace(0, 4, std::string(4, '\0')))
      << "beyond the header only the deleted entry's position changed";
  EXPECT_EQ(get32(after, 12), 6) << "dirdead";
  EXPECT_EQ(static_cast<uint8_t>(after[3]), 0x80);
}

TEST(WriteHead, LongFormRecordsTheFileLength) {
  Rig rig;
  rig.build("L.LIB", 10, {{"A", std::string(300, 'a')}});
  std::string file = rig.get("L.LIB");
  EXPECT_EQ(get32(file, 20), static_cast<int32_t>(file.size()));
  EXPECT_EQ(header_bytes(file)[1], '\x80');
}

TEST(TempName, LetterOfTheChannelInTheLibrarysDirectory) {
  Rig rig;
  rig.mem().put_file("WORDLOOM\\WORDLOOM.FNT", "");
  rig.put("FONTS.FNT", "");
  struct Case {
    const char* open_first;  // takes channel 0 (and 1) before the library
    const char* name;
    const char* want;
  } cases[] = {
      {nullptr, "FONTS.FNT", "A$$$$$$$$.$$$"},
      {"FONTS.FNT", "A:\\WORDLOOM\\WORDLOOM.FNT", "A:\\WORDLOOM\\B$$$$$$$$.$$$"},
      {"FONTS.FNT", "A:FONTS.FNT", "A:B$$$$$$$$.$$$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int16_t first = c.open_first ? rig.chans.chopen(c.open_first, kModeRead) : -1;
    int16_t ch = rig.chans.chopen(c.name, kModeRead);
    ASSERT_GE(ch, 0);
    char buf[dosio::kNameSize + 14];
    EXPECT_STREQ(rig.lib.tempname(buf, ch), c.want);
    EXPECT_EQ(rig.chans.chclose(ch), 0);
    if (first >= 0) {
      EXPECT_EQ(rig.chans.chclose(first), 0);
    }
  }
}

TEST(CopyBlock, StopsAtTheMembersEnd) {
  Rig rig;
  rig.build("C.LIB", 40, {{"A", "first"}, {"B", "second"}});
  ASSERT_EQ(rig.lib.libmake("T.LIB", 40), 0);
  int16_t from = rig.chans.chopen("C.LIB", kModeRead);
  int16_t to = rig.chans.chopen("T.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libfind(from, "A", 0), 0);
  ASSERT_EQ(rig.lib.libfind(to, "COPY", 1), 0);
  EXPECT_EQ(rig.lib.copyblock(from, to), 5);
  EXPECT_EQ(rig.chans.chclose(to), 0);
  EXPECT_EQ(rig.chans.chclose(from), 0);
  EXPECT_EQ(rig.members("T.LIB"), (Members{{"COPY", "first"}}));
}

}  // namespace
}  // namespace libtest
