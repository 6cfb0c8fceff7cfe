// Compaction: what it keeps and drops, when it declines, and that a failure
// at any step leaves the library whole under its own name.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "library/internal.h"
#include "tests/library/fixture.h"
#include "tests/support/fault/fault_medium.h"

namespace libtest {
namespace {

using dosio::kModeRead;
using dosio::kModeUpdate;
using platform::FaultOp;

int32_t dirbytes(const Members& m) {
  int32_t n = 0;
  for (const auto& [name, data] : m) n += static_cast<int32_t>(name.size()) + 5;
  return n;
}

bool has_temporary(const std::vector<std::string>& files) {
  return std::any_of(files.begin(), files.end(),
                     [](const std::string& f) { return f.find('$') != std::string::npos; });
}

TEST(Compact, ForcedCompactionOfASoundLibraryKeepsEverything) {
  Rig rig;
  Members m = {{"A", "alpha"}, {"BB", bytes_of(600, 1)}, {"EMPTY", ""}, {"D", "delta"}};
  rig.build("F.LIB", 200, m);
  ASSERT_EQ(rig.lib.libcompact("F.LIB", 0, 1), 0);
  EXPECT_EQ(rig.members("F.LIB"), m);
  dosio::LibHeader h = rig.header("F.LIB");
  EXPECT_EQ(h.dircap, dirbytes(m));
  EXPECT_EQ(h.dirused, dirbytes(m));
  EXPECT_EQ(h.dirdead, 0);
  EXPECT_EQ(h.datadead, 0);
  EXPECT_EQ(h.entries, 4);
  EXPECT_EQ(rig.get("F.LIB").size(), 24u + dirbytes(m) + 4 * 4 + 5 + 600 + 5);
  EXPECT_TRUE(rig.problems("F.LIB").empty());
  EXPECT_EQ(rig.files(), std::vector<std::string>{"F.LIB"});
}

// Members longer than the copy's reads and writes, and ones that end just
// short of, on and just past those sizes, behind dead blocks that shift
// where each begins: the new file is exactly the library of the live
// members laid out one behind the other, walking or not.
TEST(Compact, MembersAcrossTheCopysPiecesComeOutByteForByte) {
  const std::string big = bytes_of(300001, 3);
  const std::string fit = bytes_of(28672, 4);
  const std::string under = bytes_of(28671, 5);
  const std::string over = bytes_of(114689, 6);
  const std::string lib = RawLib(false, 7)
                              .member("SMALL", "abc")
                              .deleted("DEAD", bytes_of(70001, 2))
                              .member("BIG", big)
                              .deadblock(bytes_of(4095, 8))
                              .alias("BIGTOO", "BIG")
                              .member("FIT", fit)
                              .member("UNDER", under)
                              .deleted("GONE", "g")
                              .member("OVER", over)
                              .bytes();
  const std::string want = RawLib(false, 0)
                               .member("SMALL", "abc")
                               .member("BIG", big)
                               .alias("BIGTOO", "BIG")
                               .member("FIT", fit)
                               .member("UNDER", under)
                               .member("OVER", over)
                               .bytes();
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "directory read once" : "walking");
    Rig rig;
    rig.lib.useindex(indexed);
    rig.put("F.LIB", lib);
    ASSERT_EQ(rig.lib.libcompact("F.LIB", 0, 1), 0);
    EXPECT_EQ(rig.get("F.LIB"), want);
    EXPECT_EQ(rig.files(), std::vector<std::string>{"F.LIB"});
  }
}

// When an unforced compaction runs: half the directory area spare, half the
// file dead, or the compact-wanted bit.
TEST(Compact, UsefulnessTest) {
  // Three entries of 17 bytes: dirused 51.
  auto lib = [](int32_t slack) {
    return RawLib(false, slack)
        .member("AAAAAAAAAAAA", "a")
        .member("BBBBBBBBBBBB", "b")
        .member("CCCCCCCCCCCC", "c")
        .bytes();
  };
  auto withdead = [&](bool half) {
    std::string s = lib(0);
    int32_t fileend = static_cast<int32_t>(s.size());
    put32(&s, 16, half ? (fileend + 1) / 2 : fileend / 2 - 1);
    return s;
  };
  auto wanted = [&]() {
    std::string s = lib(0);
    put16(&s, 2, 0x8003);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool compacts;
  } cases[] = {
      {"51 percent of the directory spare", lib(53), true},
      {"50 percent spare", lib(51), true},
      {"49 percent spare", lib(49), false},
      {"nothing spare", lib(0), false},
      {"half the file dead", withdead(true), true},
      {"just under half dead", withdead(false), false},
      {"compact wanted", wanted(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.put("U.LIB", c.bytes);
    dosio::LibHeader h = rig.header("U.LIB");
    EXPECT_EQ(library::Library::worthcompacting(h), c.compacts);
    Members before = rig.members("U.LIB");
    ASSERT_EQ(rig.lib.libcompact("U.LIB", 0, 0), 0);
    EXPECT_EQ(rig.get("U.LIB") != c.bytes, c.compacts);
    EXPECT_EQ(rig.members("U.LIB"), before);
    if (c.compacts) {
      EXPECT_EQ(rig.header("U.LIB").entries, 3) << "compact-wanted cleared";
    }
  }
}

TEST(Compact, ShortFormComesOutInTheLongForm) {
  Rig rig;
  std::string s = RawLib(true, 0).member("A", "aaa").deleted("X", "xx").member("B", "bbbb").bytes();
  put16(&s, 2, 0x8002);
  rig.put("S.LIB", s);
  ASSERT_EQ(rig.lib.libcompact("S.LIB", 0, 0), 0);
  std::string out = rig.get("S.LIB");
  EXPECT_EQ(static_cast<uint8_t>(out[1]), 0x80);
  EXPECT_EQ(rig.members("S.LIB"), (Members{{"A", "aaa"}, {"B", "bbbb"}}));
  EXPECT_EQ(out.size(), 24u + 12 + 4 + 3 + 4 + 4) << "32-bit prefixes";
  EXPECT_TRUE(rig.problems("S.LIB").empty());
}

TEST(Compact, AliasesShareOneCopy) {
  Rig rig;
  std::string font = bytes_of(500, 9);
  rig.put("A.LIB", RawLib(false, 0)
                       .deleted("OLD", "old")
                       .member("FONT", font)
                       .member("OTHER", "other")
                       .alias("SAME", "FONT")
                       .bytes());
  ASSERT_EQ(rig.lib.libcompact("A.LIB", 0, 1), 0);
  EXPECT_EQ(rig.members("A.LIB"), (Members{{"FONT", font}, {"OTHER", "other"}, {"SAME", font}}));
  std::string out = rig.get("A.LIB");
  EXPECT_EQ(out.find(font), out.rfind(font)) << "the data is there once";
  int16_t ch = rig.chans.chopen("A.LIB", kModeRead);
  int32_t start = 0;
  EXPECT_EQ(rig.lib.dirfind(ch, "FONT", &start), rig.lib.dirfind(ch, "SAME", &start));
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  EXPECT_TRUE(rig.problems("A.LIB").empty());
}

TEST(Compact, ReplacedMemberIsKeptOnceWithItsLatestData) {
  Rig rig;
  rig.build("R.LIB", 100, {{"KEEP", "k"}, {"FONT", "v1"}});
  for (const char* v : {"v2", "v3", "latest"}) {
    int16_t ch = rig.chans.chopen("R.LIB", kModeUpdate);
    ASSERT_EQ(rig.lib.libfind(ch, "FONT", 1), 0);
    ASSERT_EQ(rig.chans.chputs(ch, v), 0);
    EXPECT_EQ(rig.chans.chclose(ch), 0);
  }
  EXPECT_EQ(rig.header("R.LIB").datadead, 6);
  ASSERT_EQ(rig.lib.libcompact("R.LIB", 0, 1), 0);
  EXPECT_EQ(rig.members("R.LIB"), (Members{{"KEEP", "k"}, {"FONT", "latest"}}));
  std::string out = rig.get("R.LIB");
  EXPECT_EQ(out.size(), 24u + 9 + 9 + 4 + 1 + 4 + 6);
  EXPECT_EQ(out.find("v1"), std::string::npos);
}

TEST(Compact, RefusesWithoutChangingAnything) {
  struct Case {
    const char* what;
    std::string bytes;
    int32_t dirsize;
  } cases[] = {
      {"every entry deleted", RawLib().deleted("A", "a").deleted("B", "b").bytes(), 0},
      {"directory size below the live directory", RawLib().member("ABC", "x").bytes(), 7},
      {"not a library", std::string("\x01\x00 just text", 12), 0},
      {"entry past the end of the file",
       [] {
         std::string s = RawLib().member("A", "a").member("B", "b").bytes();
         put32(&s, 24 + 6, 9999);
         return s;
       }(),
       0},
      {"two entries of one name", RawLib().member("A", "a").member("a", "b").bytes(), 0},
      {"a damaged entry",
       [] {
         std::string s = RawLib().member("A", "a").member("B", "b").bytes();
         s[24 + 11] = 'x';  // B's line feed
         return s;
       }(),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.put("L.LIB", c.bytes);
    EXPECT_EQ(rig.lib.libcompact("L.LIB", c.dirsize, 1), -1);
    EXPECT_EQ(rig.get("L.LIB"), c.bytes);
    EXPECT_EQ(rig.files(), std::vector<std::string>{"L.LIB"});
  }
  Rig rig;
  EXPECT_EQ(rig.lib.libcompact("MISSING.LIB", 0, 1), -1);
  EXPECT_EQ(rig.lib.libcompact(nullptr, 0, 1), -1);
}

// A library whose counts are off, or which holds a name longer than 14
// characters, is compacted from what its directory holds: the new header
// counts what was written, and its directory area is exactly the live
// directory with the long name cut to 14.
TEST(Compact, CountsAreTakenFromTheDirectory) {
  const std::string longname(20, 'L');
  const std::string base = RawLib()
                               .member("A", "alpha")
                               .deleted("OLD", "xx")
                               .member("B", "beta")
                               .alias("C", "B")
                               .bytes();
  auto patched = [&](size_t at, int32_t v, bool wide) {
    std::string s = base;
    if (wide) {
      put32(&s, at, v);
    } else {
      put16(&s, at, static_cast<uint16_t>(v));
    }
    return s;
  };
  const Members three = {{"A", "alpha"}, {"B", "beta"}, {"C", "beta"}};
  struct Case {
    const char* what;
    std::string bytes;
    Members after;
  } cases[] = {
      {"entry count 0", patched(2, 0, false), three},
      {"entry count 1", patched(2, 1, false), three},
      {"entry count 7", patched(2, 7, false), three},
      {"dirdead above dirused", patched(12, 400, true), three},
      {"negative dirdead", patched(12, -50, true), three},
      {"a name of 20 characters",
       RawLib().member("A", "alpha").member(longname, "long").member("B", "beta").bytes(),
       {{"A", "alpha"}, {longname.substr(0, 14), "long"}, {"B", "beta"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.put("L.LIB", c.bytes);
    ASSERT_EQ(rig.lib.libcompact("L.LIB", 0, 1), 0);
    EXPECT_EQ(rig.members("L.LIB"), c.after);
    const dosio::LibHeader h = rig.header("L.LIB");
    EXPECT_EQ(h.entries, static_cast<uint16_t>(c.after.size()));
    EXPECT_EQ(h.dircap, dirbytes(c.after));
    EXPECT_EQ(h.dirused, dirbytes(c.after));
    EXPECT_EQ(h.dirdead, 0);
    EXPECT_EQ(h.datadead, 0);
    EXPECT_TRUE(rig.problems("L.LIB").empty());
    EXPECT_EQ(rig.files(), std::vector<std::string>{"L.LIB"});
  }
}

TEST(Compact, LargerDirectoryLeavesRoomWithoutGrowth) {
  Rig rig;
  rig.build("L.LIB", 0, {{"A", "a"}});
  ASSERT_EQ(rig.lib.libcompact("L.LIB", 6 + 20, 1), 0);
  EXPECT_EQ(rig.header("L.LIB").dircap, 26);
  int16_t ch = rig.chans.chopen("L.LIB", kModeUpdate);
  ASSERT_EQ(rig.lib.libfind(ch, "B234567890", 1), 0);  // 15 bytes
  ASSERT_EQ(rig.chans.chputs(ch, "b"), 0);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  EXPECT_EQ(rig.header("L.LIB").dircap, 26);
  EXPECT_EQ(rig.members("L.LIB"), (Members{{"A", "a"}, {"B234567890", "b"}}));
}

TEST(Compact, RefusesALibraryStillOpen) {
  Rig rig;
  rig.build("O.LIB", 50, {{"A", "a"}});
  std::string before = rig.get("O.LIB");
  int16_t ch = rig.chans.chopen("O.LIB", kModeUpdate);
  EXPECT_EQ(rig.lib.libcompact("O.LIB", 0, 1), -1);
  EXPECT_EQ(rig.chans.chclose(ch), 0);
  EXPECT_EQ(rig.get("O.LIB"), before);
}

// The temporary library is named by the channel the source opens on; the old
// file steps aside under the letter of the temporary library's channel.
TEST(Compact, TemporaryFilesUseTheChannelLetters) {
  Rig rig(true);
  rig.put("OTHER.LIB", "");
  rig.build("L.LIB", 50, {{"A", "a"}});
  int16_t other = rig.chans.chopen("OTHER.LIB", kModeRead);  // channel 0
  // Keep both temporary files: the old one cannot step aside, and the new
  // one cannot then be removed.
  rig.fault().fail_nth(FaultOp::kRename, 1);
  rig.fault().fail_nth(FaultOp::kRemove, 1);
  EXPECT_EQ(rig.lib.libcompact("L.LIB", 0, 1), -1);
  EXPECT_EQ(rig.chans.chclose(other), 0);
  std::vector<std::string> files = rig.files();
  EXPECT_NE(std::find(files.begin(), files.end(), "B$$$$$$$.$$$"), files.end())
      << "the source opened on channel 1";
  EXPECT_EQ(rig.members("L.LIB"), (Members{{"A", "a"}}));
}

struct Outcome {
  int16_t result;
  std::string library;
  std::vector<std::string> files;
};

// The library every fault run starts from: dead entries, dead data, an
// alias, an empty member and one that spans several buffers.
Members fault_fixture(Rig& rig) {
  RawLib raw(false, 6);
  raw.member("ALPHA", "alpha-bytes")
      .deleted("GONE", "dead data")
      .member("BIG", bytes_of(700, 7))
      .alias("BIGALIAS", "BIG")
      .member("EMPTY", "")
      .deadblock("more dead")
      .member("OMEGA", "omega");
  rig.put("FONTS.LIB", raw.bytes());
  return rig.members("FONTS.LIB");
}

void expect_safe(Rig& rig, const Members& want, const std::string& original, int16_t result,
                 bool removal_failed) {
  EXPECT_EQ(rig.members("FONTS.LIB"), want) << "the library reads with all its members";
  std::vector<std::string> files = rig.files();
  if (result == -1) {
    EXPECT_EQ(rig.get("FONTS.LIB"), original) << "a failed compaction changes nothing";
  } else {
    ASSERT_EQ(result, 0);
    EXPECT_EQ(rig.header("FONTS.LIB").dirdead, 0) << "success means compacted";
    EXPECT_TRUE(rig.problems("FONTS.LIB").empty());
  }
  if (!removal_failed) {
    EXPECT_FALSE(has_temporary(files)) << "no stray temporary file";
  } else {
    // Only the file whose removal failed may stay behind.
    EXPECT_LE(std::count_if(files.begin(), files.end(),
                            [](const std::string& f) { return f.find('$') != std::string::npos; }),
              1);
  }
}

TEST(CompactFaults, EveryFailingOperationLeavesTheLibraryWhole) {
  const FaultOp ops[] = {FaultOp::kCreate, FaultOp::kOpen,   FaultOp::kRead,  FaultOp::kWrite,
                         FaultOp::kClose,  FaultOp::kRemove, FaultOp::kRename};
  const char* names[] = {"create", "open", "read", "write", "close", "remove", "rename"};
  int failures_reported = 0;
  for (int k = 0; k < 7; ++k) {
    int calls = 0;
    {
      Rig clean(true);
      fault_fixture(clean);
      clean.fault().clear_faults();
      ASSERT_EQ(clean.lib.libcompact("FONTS.LIB", 0, 1), 0);
      calls = clean.fault().calls(ops[k]);
    }
    for (int n = 1; n <= calls; ++n) {
      for (bool sticky : {false, true}) {
        SCOPED_TRACE(std::string(names[k]) + " #" + std::to_string(n) + (sticky ? " onwards" : ""));
        Rig rig(true);
        Members want = fault_fixture(rig);
        std::string original = rig.get("FONTS.LIB");
        rig.fault().fail_nth(ops[k], n, sticky);
        int16_t result = rig.lib.libcompact("FONTS.LIB", 0, 1);
        rig.fault().clear_faults();
        if (result == -1) ++failures_reported;
        if (ops[k] == FaultOp::kRename && sticky && n >= 2) {
          // Every rename from the second on fails, so the old library cannot
          // be put back either: it stays whole under its temporary name.
          ASSERT_EQ(result, -1);
          std::vector<std::string> files = rig.files();
          EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                                  [&](const std::string& f) { return rig.get(f) == original; }));
          // The next run puts a whole library back under its name.
          char from[dosio::kNameSize + 14] = {};
          EXPECT_EQ(rig.lib.librecover("FONTS.LIB", from), 1);
          EXPECT_EQ(rig.members("FONTS.LIB"), want);
          EXPECT_EQ(rig.problems("FONTS.LIB"), std::vector<std::string>{});
          continue;
        }
        expect_safe(rig, want, original, result, ops[k] == FaultOp::kRemove);
      }
    }
  }
  EXPECT_GT(failures_reported, 0);
}

// A power cut as a disk has it during a compaction, or during the recovery
// of a library a cut left under a temporary name: the medium keeps what the
// last flush made durable and any subset of what came after, in any order
// (power_cut.h). What the next run finds, once it has recovered what is
// under a temporary name, is the library with all its members, sound; and
// once either returns, all it did is on the medium.
TEST(CompactFaults, PowerCutKeepingAnySubsetSinceTheLastFlushLeavesTheLibraryWhole) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> before;  // the state the run starts from
    std::function<void(Rig&)> run;
  } cases[] = {
      {"compaction", [](Rig&) {},
       [](Rig& r) { ASSERT_EQ(r.lib.libcompact("FONTS.LIB", 0, 1), 0); }},
      {"recovery", [](Rig& r) { ASSERT_EQ(r.mem().rename({"FONTS.LIB"}, {"B$$$$$$$.$$$"}), 0); },
       [](Rig& r) {
         char from[dosio::kNameSize + 14] = {};
         ASSERT_EQ(r.lib.librecover("FONTS.LIB", from), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig recorded(true);
    const Members want = fault_fixture(recorded);
    c.before(recorded);
    recorded.fault().record_changes();
    c.run(recorded);
    // Done is durable: a cut after the return loses nothing of it.
    EXPECT_EQ(recorded.fault().changes_since_flush(), 0);
    int cuts = 0;
    platform::for_each_cut(recorded.fault().change_log(), 23, 24,
                           [&](const platform::MediumTree& left, const std::string& what) {
                             ++cuts;
                             Rig next;
                             for (const auto& [name, bytes] : left.files) next.put(name, bytes);
                             char from[dosio::kNameSize + 14] = {};
                             ASSERT_GE(next.lib.librecover("FONTS.LIB", from), 0) << what;
                             EXPECT_EQ(next.members("FONTS.LIB"), want) << what;
                             EXPECT_EQ(next.problems("FONTS.LIB"), std::vector<std::string>{})
                                 << what;
                             // The run after finds the library there: of what the cut left
                             // under temporary names only sound libraries stay, and nothing
                             // of the library goes.
                             EXPECT_EQ(next.lib.librecover("FONTS.LIB", from), 0) << what;
                             EXPECT_EQ(next.members("FONTS.LIB"), want) << what;
                             for (const std::string& f : next.files()) {
                               EXPECT_EQ(next.problems(f.c_str()), std::vector<std::string>{})
                                   << f << " after " << what;
                             }
                           });
    EXPECT_GE(cuts, 2);  // a recovery has two: the rename kept or not
  }
}

TEST(CompactFaults, AFullDiskAtAnyByteIsReported) {
  int64_t written = 0;
  {
    Rig clean(true);
    fault_fixture(clean);
    clean.fault().clear_faults();
    clean.fault().fill_after(1 << 30);
    ASSERT_EQ(clean.lib.libcompact("FONTS.LIB", 0, 1), 0);
    written = static_cast<int64_t>(clean.get("FONTS.LIB").size());
  }
  for (int64_t budget = 0; budget <= written + 300; ++budget) {
    SCOPED_TRACE("disk full after " + std::to_string(budget) + " bytes");
    Rig rig(true);
    Members want = fault_fixture(rig);
    std::string original = rig.get("FONTS.LIB");
    rig.fault().fill_after(budget);
    int16_t result = rig.lib.libcompact("FONTS.LIB", 0, 1);
    if (budget < written) {
      EXPECT_EQ(result, -1) << "the new library cannot fit";
    }
    rig.fault().clear_faults();
    expect_safe(rig, want, original, result, false);
  }
}

// The new file is read back before it takes the name: a write that stored
// wrong bytes anywhere in it (header, directory, a length, a member) stops
// the compaction with the old library in place, unless a later write put
// the right bytes over them.
TEST(CompactFaults, AWriteThatStoredWrongBytesNeverReplacesTheLibrary) {
  int writes = 0;
  std::string compacted;
  {
    Rig clean(true);
    fault_fixture(clean);
    clean.fault().clear_faults();
    ASSERT_EQ(clean.lib.libcompact("FONTS.LIB", 0, 1), 0);
    writes = clean.fault().calls(FaultOp::kWrite);
    compacted = clean.get("FONTS.LIB");
  }
  int caught = 0;
  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write #" + std::to_string(n) + " garbled");
    Rig rig(true);
    Members want = fault_fixture(rig);
    std::string original = rig.get("FONTS.LIB");
    rig.fault().clear_faults();
    rig.fault().garble_nth_write(n);
    int16_t result = rig.lib.libcompact("FONTS.LIB", 0, 1);
    rig.fault().clear_faults();
    EXPECT_EQ(rig.get("FONTS.LIB"), result == 0 ? compacted : original);
    EXPECT_FALSE(has_temporary(rig.files()));
    if (result == -1) ++caught;
  }
  EXPECT_GT(caught, writes / 2) << "most writes carry bytes the new library keeps";
}

// The read-back's digest: the copy and the read-back cut the stream into
// different pieces, so pieces must not count; every byte must, and so must
// the length, including where a tail shorter than a block lies.
TEST(CompactDigest, PiecesDoNotCountEveryByteDoes) {
  auto digest = [](const std::string& b, size_t cut1, size_t cut2) {
    library::detail::StreamDigest d;
    d.add(b.data(), cut1);
    d.add(b.data() + cut1, cut2 - cut1);
    d.add(b.data() + cut2, b.size() - cut2);
    return d.value();
  };
  const std::string bytes = bytes_of(100, 9);
  const uint64_t whole = digest(bytes, 0, 0);
  for (size_t a = 0; a <= bytes.size(); ++a) {
    for (size_t b = a; b <= bytes.size(); ++b)
      ASSERT_EQ(digest(bytes, a, b), whole) << a << " " << b;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0x10);
    EXPECT_NE(digest(changed, i, i), whole) << "byte " << i;
  }
  for (size_t n : {size_t{0}, size_t{8}, size_t{31}, size_t{32}, size_t{33}, size_t{99}}) {
    EXPECT_NE(digest(bytes.substr(0, n), 0, 0), whole) << n << " bytes";
    EXPECT_NE(digest(bytes.substr(0, n) + std::string(1, '\0'), 0, 0),
              digest(bytes.substr(0, n), 0, 0))
        << "a zero byte behind " << n;
  }
  std::string swapped = bytes.substr(8, 8) + bytes.substr(0, 8) + bytes.substr(16);
  EXPECT_NE(digest(swapped, 0, 0), whole) << "two lanes' words exchanged";
}

TEST(CompactFaults, FailedRenameIntoPlacePutsTheOldLibraryBack) {
  Rig rig(true);
  Members want = fault_fixture(rig);
  std::string original = rig.get("FONTS.LIB");
  rig.fault().fail_nth(FaultOp::kRename, 2);  // the new library onto the name
  EXPECT_EQ(rig.lib.libcompact("FONTS.LIB", 0, 1), -1);
  rig.fault().clear_faults();
  EXPECT_EQ(rig.get("FONTS.LIB"), original);
  EXPECT_EQ(rig.files(), std::vector<std::string>{"FONTS.LIB"});
}

TEST(CompactFaults, SmallMediumRefusesCleanly) {
  Rig probe;
  fault_fixture(probe);
  int64_t size = static_cast<int64_t>(probe.get("FONTS.LIB").size());
  Rig rig(false, size + 100);  // room for the library and a little more
  Members want = fault_fixture(rig);
  std::string original = rig.get("FONTS.LIB");
  EXPECT_EQ(rig.lib.libcompact("FONTS.LIB", 0, 1), -1);
  EXPECT_EQ(rig.get("FONTS.LIB"), original);
  EXPECT_EQ(rig.files(), std::vector<std::string>{"FONTS.LIB"});
}

}  // namespace
}  // namespace libtest
