// Reading libraries: the header, the walk, lookup by name, the member window,
// and files that are no libraries or are damaged.
#include <gtest/gtest.h>

#include "tests/library/fixture.h"

namespace libtest {
namespace {

using dosio::kModeRead;

TEST(LibHead, ReadsBothFormsLittleEndian) {
  Rig rig;
  std::string longform = RawLib(false, 7).member("A", "xyz").deleted("OLD", "0123").bytes();
  put16(&longform, 2, 0x8001);  // compact wanted, one entry
  rig.put("L.LIB", longform);
  rig.put("S.LIB", RawLib(true, 3).member("A", "xyz").bytes());

  int16_t ch = rig.chans.chopen("L.LIB", kModeRead);
  dosio::LibHeader* h = rig.lib.libhead(ch);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->entries, 0x8001);
  EXPECT_EQ(h->dircap, 6 + 8 + 7);
  EXPECT_EQ(h->dirused, 6 + 8);
  EXPECT_EQ(h->dirdead, 8);
  EXPECT_EQ(h->datadead, 4);
  EXPECT_EQ(h->fileend, static_cast<int32_t>(longform.size()));
  EXPECT_EQ(rig.lib.hdrsize(ch), 22);
  EXPECT_EQ(rig.lib.libhead(ch), h) << "loaded once per channel";
  EXPECT_EQ(rig.chans.record(ch).flags & dosio::kShortForm, 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);

  ch = rig.chans.chopen("S.LIB", kModeRead);
  h = rig.lib.libhead(ch);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(rig.chans.record(ch).flags & dosio::kShortForm, 0);
  EXPECT_EQ(rig.lib.hdrsize(ch), 14);
  EXPECT_EQ(h->entries, 1);
  EXPECT_EQ(h->dircap, 6 + 3);
  EXPECT_EQ(h->datadead, 0);
  EXPECT_EQ(h->fileend, rig.chans.chtell(ch, 2));
  EXPECT_EQ(rig.chans.chclose(ch), 0);
}

// Files no library operation may treat as a library.
TEST(LibHead, RefusesWhatIsNoLibrary) {
  std::string good = RawLib(false, 4).member("A", "abc").bytes();
  std::string goodshort = RawLib(true).member("A", "abc").bytes();
  auto patched = [&](size_t at, int32_t v) {
    std::string s = good;
    put32(&s, at, v);
    return s;
  };
  std::string badform = good;
  put16(&badform, 0, 0x8001);
  std::string lowform = good;
  put16(&lowform, 0, 0x0100);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"one byte", std::string(1, '\0')},
      {"form word 8001h", badform},
      {"form word 0100h", lowform},
      {"long header cut short", good.substr(0, 20)},
      {"short header cut short", goodshort.substr(0, 12)},
      {"negative dircap", patched(4, -1)},
      {"dirused above dircap", patched(8, 100)},
      {"negative dirused", patched(8, -3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.put("X.LIB", c.bytes);
    int16_t ch = rig.chans.chopen("X.LIB", kModeRead);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(rig.lib.libhead(ch), nullptr);
    EXPECT_EQ(rig.lib.librewind(ch), -1);
    char name[15];
    EXPECT_EQ(rig.lib.libnext(ch, name), -1);
    int32_t start = 0;
    EXPECT_EQ(rig.lib.dirfind(ch, "A", &start), -1);
    EXPECT_EQ(rig.lib.libfind(ch, "A", 0), 1);
    EXPECT_EQ(rig.chans.record(ch).flags & dosio::kWindow, 0);
    EXPECT_EQ(rig.chans.chclose(ch), 0);
  }
}

// Counts that no lookup reads, and a directory area longer than the file:
// the library is read as it is (its entries, its member), but a directory
// area past the end takes no new member, which would land inside it.
TEST(LibHead, CountsLookupsNeverReadLeaveTheLibraryReadable) {
  const std::string good = RawLib(false, 0).member("A", "abc").deleted("OLD", "xy").bytes();
  auto patched = [&](size_t at, int32_t v, bool wide = true) {
    std::string s = good;
    if (wide) {
      put32(&s, at, v);
    } else {
      put16(&s, at, static_cast<uint16_t>(v));
    }
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool takes_members;
  } cases[] = {
      {"dirdead above dirused", patched(12, 500), true},
      {"negative dirdead", patched(12, -8), true},
      {"entry count 0", patched(2, 0, false), true},
      {"entry count 9", patched(2, 9, false), true},
      {"datadead and fileend off", patched(20, 3, true), true},
      {"directory area past the end", patched(4, 5000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.put("X.LIB", c.bytes);
    int16_t ch = rig.chans.chopen("X.LIB", dosio::kModeUpdate);
    ASSERT_GE(ch, 0);
    ASSERT_NE(rig.lib.libhead(ch), nullptr);
    ASSERT_GE(rig.lib.librewind(ch), 0);
    char name[15];
    ASSERT_GT(rig.lib.libnext(ch, name), 0);
    EXPECT_STREQ(name, "A");
    EXPECT_EQ(rig.lib.libnext(ch, name), 0);
    int32_t start = 0;
    EXPECT_EQ(rig.lib.dirfind(ch, "OLD", &start), 0) << "the deleted entry";
    EXPECT_EQ(rig.lib.libfind(ch, "A", 0), c.takes_members ? 0 : -1);
    if (c.takes_members) {
      EXPECT_EQ(rig.chans.record(ch).winleft, 3);
    }
    EXPECT_EQ(rig.lib.libfind(ch, "NEW", 1), c.takes_members ? 0 : -1);
    EXPECT_EQ(rig.chans.chclose(ch), 0);
    if (!c.takes_members) {
      EXPECT_EQ(rig.get("X.LIB"), c.bytes) << "nothing written";
    }
  }
}

TEST(LibHead, NoChannelGivesNull) {
  Rig rig;
  EXPECT_EQ(rig.lib.libhead(-1), nullptr);
  EXPECT_EQ(rig.lib.libhead(3), nullptr);  // not open
  EXPECT_EQ(rig.lib.librewind(-1), -1);
}

TEST(Walk, EmptyLibraryEndsAtOnce) {
  Rig rig;
  ASSERT_EQ(rig.lib.libmake("E.LIB", 40), 0);
  int16_t ch = rig.chans.chopen("E.LIB", kModeRead);
  char name[15];
  EXPECT_EQ(rig.lib.librewind(ch), 0);
  EXPECT_EQ(rig.lib.libnext(ch, name), 0);
  EXPECT_EQ(rig.lib.libnext(ch, name), -1);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
}

TEST(Walk, SkipsDeletedEntriesAndDeliversAliases) {
  Rig rig;
  RawLib raw(false, 10);
  raw.member("ONE", "1").deleted("GONE", "gg").member("TWO", "22").alias("BIS", "TWO");
  rig.put("W.LIB", raw.bytes());
  int16_t ch = rig.chans.chopen("W.LIB", kModeRead);
  char name[15];
  EXPECT_EQ(rig.lib.librewind(ch), 3);
  int32_t one = rig.lib.libnext(ch, name);
  EXPECT_STREQ(name, "ONE");
  int32_t two = rig.lib.libnext(ch, name);
  EXPECT_STREQ(name, "TWO");
  int32_t bis = rig.lib.libnext(ch, name);
  EXPECT_STREQ(name, "BIS");
  EXPECT_EQ(two, bis);
  EXPECT_GT(two, one);
  EXPECT_EQ(rig.lib.libnext(ch, name), 0);
  EXPECT_EQ(rig.lib.libnext(ch, name), -1);

  int32_t start = -5;
  EXPECT_EQ(rig.lib.dirfind(ch, "GONE", &start), 0) << "a deleted entry's position is 0";
  EXPECT_EQ(start, raw.dirstart() + 8);
  EXPECT_EQ(rig.lib.libfind(ch, "GONE", 0), 1);
  // The first entry carrying the shared position is TWO's.
  EXPECT_EQ(rig.lib.findentry(two, ch), raw.dirstart() + 8 + 9);
  EXPECT_EQ(rig.lib.findentry(12345, ch), -1);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
}

TEST(Walk, LookupLeavesTheWalkBehindTheEntryFound) {
  Rig rig;
  rig.put("W.LIB", RawLib().member("A", "a").member("B", "b").member("C", "c").bytes());
  int16_t ch = rig.chans.chopen("W.LIB", kModeRead);
  char name[15];
  ASSERT_EQ(rig.lib.libfind(ch, "B", 0), 0);
  EXPECT_GT(rig.lib.libnext(ch, name), 0);
  EXPECT_STREQ(name, "C");
  EXPECT_EQ(rig.chans.chclose(ch), 0);
}

TEST(NameCmp, IgnoresTheCaseOfLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"HELV12", "helv12", true},  {"Helv12", "hELV12", true}, {"", "", true},
      {"HELV12", "HELV13", false}, {"HELV", "HELV12", false},  {"[", "{", false},
      {"A\xfe", "a\xfe", true},    {"A\xfe", "A\xde", false},  {"@", "`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(library::Library::namecmp(c.a, c.b) == 0, c.equal);
    EXPECT_EQ(library::Library::namecmp(c.b, c.a) == 0, c.equal);
  }
  EXPECT_EQ(library::Library::namecmp("ABD", "abc"), 1);
  EXPECT_EQ(library::Library::namecmp("AB", "abc"), -'C');
}

TEST(Find, MatchesNamesAsStored) {
  Rig rig;
  rig.put("F.LIB", RawLib().member("COURIER10", "c10").member("ABCDEFGHIJKLMN", "long").bytes());
  int16_t ch = rig.chans.chopen("F.LIB", kModeRead);
  struct Case {
    const char* name;
    int16_t result;
  } cases[] = {
      {"courier10", 0},      {"COURIER10", 0},       {"COURIER1", 1}, {"COURIER100", 1},
      {"ABCDEFGHIJKLMN", 0}, {"ABCDEFGHIJKLMNO", 1}, {"", 1},         {nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(rig.lib.libfind(ch, c.name, 0), c.result);
  }
  EXPECT_EQ(rig.chans.chclose(ch), 0);
}

TEST(Find, WindowDeliversExactlyTheMember) {
  Rig rig;
  std::string big = bytes_of(300, 1);
  std::string shortmax = bytes_of(32767, 2);
  rig.put("L.LIB", RawLib().member("EMPTY", "").member("BIG", big).member("NEXT", "after").bytes());
  rig.put("S.LIB", RawLib(true).member("MAX", shortmax).member("NEXT", "x").bytes());
  int16_t ch = rig.chans.chopen("L.LIB", kModeRead);
  ASSERT_EQ(rig.lib.libfind(ch, "EMPTY", 0), 0);
  EXPECT_EQ(rig.chans.record(ch).winleft, 0);
  EXPECT_EQ(rig.chans.chgetc(ch), -1);
  EXPECT_EQ(rig.chans.chclose(ch), 0);

  Members got = rig.members("L.LIB");
  EXPECT_EQ(got, (Members{{"EMPTY", ""}, {"BIG", big}, {"NEXT", "after"}}));
  got = rig.members("S.LIB");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second.size(), 32767u);
  EXPECT_EQ(got[0].second, shortmax);
}

TEST(Find, NullNameIsTheEmptyName) {
  Rig rig;
  rig.put("N.LIB", RawLib().member("", "nameless").bytes());
  EXPECT_EQ(rig.members("N.LIB"), (Members{{"", "nameless"}}));
  int16_t ch = rig.chans.chopen("N.LIB", kModeRead);
  EXPECT_EQ(rig.lib.libfind(ch, nullptr, 0), 0);
  EXPECT_EQ(rig.chans.record(ch).winleft, 8);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
}

// Damage in a library that otherwise loads: no window of a wrong length ever
// opens, and walks end.
TEST(Damaged, NeverOpensAWindowOfAWrongLength) {
  RawLib raw(false, 0);
  raw.member("A", "aaaa").member("B", "bbbbbbbb");
  const std::string good = raw.bytes();
  const size_t entryb = static_cast<size_t>(raw.dirstart()) + 6;  // B's entry
  const int32_t posb = get32(good, entryb);
  auto with = [&](size_t at, int32_t v) {
    std::string s = good;
    put32(&s, at, v);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"position past the end", with(entryb, static_cast<int32_t>(good.size()) + 100)},
      {"position on the last byte", with(entryb, static_cast<int32_t>(good.size()) - 1)},
      {"position inside the directory", with(entryb, raw.dirstart() + 1)},
      {"position inside the header", with(entryb, 3)},
      {"length past the end", with(static_cast<size_t>(posb), 9)},
      {"negative length", with(static_cast<size_t>(posb), -2)},
      {"file cut inside the member", good.substr(0, good.size() - 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.put("D.LIB", c.bytes);
    int16_t ch = rig.chans.chopen("D.LIB", kModeRead);
    EXPECT_EQ(rig.lib.libfind(ch, "B", 0), -1);
    EXPECT_EQ(rig.chans.record(ch).flags & dosio::kWindow, 0);
    EXPECT_EQ(rig.lib.libfind(ch, "A", 0), 0) << "the sound member still reads";
    EXPECT_EQ(rig.chans.record(ch).winleft, 4);
    EXPECT_EQ(rig.chans.chclose(ch), 0);
    EXPECT_FALSE(rig.problems("D.LIB").empty());
  }
}

TEST(Damaged, ShortFormLengthOf32768OrMoreIsRefused) {
  Rig rig;
  RawLib raw(true);
  raw.member("BIG", std::string(10, 'b'));
  std::string bytes = raw.bytes() + std::string(40000, 'x');
  put16(&bytes, static_cast<size_t>(raw.datastart()), 40000);  // reads as -25536
  rig.put("S.LIB", bytes);
  int16_t ch = rig.chans.chopen("S.LIB", kModeRead);
  EXPECT_EQ(rig.lib.libfind(ch, "BIG", 0), -1);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
}

// Directories whose entries do not end where they should: the walk stops at
// the damage instead of reading on into member data, and never loops. A
// name longer than 14 characters, or one holding a NUL, is no damage: it is
// read cut (at 14, or at the NUL) and the walk goes on behind its line feed.
TEST(Damaged, WalksEndAtBrokenEntries) {
  RawLib raw(false, 0);
  raw.member("A", "a").member("B", "b").member("C", "c");
  const std::string good = raw.bytes();
  const size_t dir = static_cast<size_t>(raw.dirstart());
  std::string nolf = good;
  nolf[dir + 17] = 'X';  // C's line feed: its line runs to the end of the directory
  std::string nul = good;
  nul[dir + 4] = '\0';  // A's name
  std::string overlong = good;
  {
    // B's entry replaced by one with a 20-character name, dirused to match.
    std::string e(4, '\0');
    put32(&e, 0, get32(good, dir + 6));
    e += std::string(20, 'N') + "\n";
    overlong = good.substr(0, dir + 6) + e + good.substr(dir + 12);
    put32(&overlong, 4, 6 * 3 + 19);
    put32(&overlong, 8, 6 * 3 + 19);
    // The member positions move up with the data area.
    for (size_t at : {dir, dir + 6, dir + 31}) put32(&overlong, at, get32(overlong, at) + 19);
  }
  std::string negative = good;
  put32(&negative, dir, -7);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> walked;  // the names before the end or the damage
  } cases[] = {
      {"entry without its line feed", nolf, {"A", "B"}},
      {"name holding a NUL", nul, {"", "B", "C"}},
      {"name of 20 characters", overlong, {"A", std::string(14, 'N'), "C"}},
      {"negative position", negative, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.put("D.LIB", c.bytes);
    int16_t ch = rig.chans.chopen("D.LIB", kModeRead);
    char name[15];
    std::vector<std::string> walked;
    ASSERT_GE(rig.lib.librewind(ch), 0);
    while (rig.lib.libnext(ch, name) > 0 && walked.size() < 100) walked.emplace_back(name);
    EXPECT_EQ(walked, c.walked);
    EXPECT_EQ(rig.lib.libnext(ch, name), -1) << "the walk is over";
    if (!c.walked.empty()) {
      // The last one read ("B" or "C") is found, behind the entry before it.
      const std::string last = c.walked.back();
      EXPECT_EQ(rig.lib.libfind(ch, last.c_str(), 0), 0);
      EXPECT_EQ(rig.chans.chgetc(ch), last[0] - 'A' + 'a');
    }
    EXPECT_EQ(rig.chans.chclose(ch), 0);
  }
}

TEST(GetLen, SignExtendsTheShortForm) {
  Rig rig;
  std::string s = RawLib(true).bytes() + std::string("\xff\x7f\x00\x80", 4);
  rig.put("S.LIB", s);
  int16_t ch = rig.chans.chopen("S.LIB", kModeRead);
  ASSERT_NE(rig.lib.libhead(ch), nullptr);
  ASSERT_GE(rig.chans.chseek(ch, 16, 0), 0);
  EXPECT_EQ(rig.lib.getlen(ch), 32767);
  EXPECT_EQ(rig.lib.getlen(ch), -32768);
  EXPECT_EQ(rig.lib.getlen(ch), -1) << "nothing left to read";
  EXPECT_EQ(rig.chans.chclose(ch), 0);
}

}  // namespace
}  // namespace libtest
