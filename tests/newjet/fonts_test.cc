// The run's font step: the installed library missing or damaged, FONTS.FNT
// missing, and compactions that fail. No description file may be copied
// once the fonts have failed, and the run never claims success when the
// library has been lost.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/media/host_calls.h"
#include "tests/newjet/rig.h"
#include "tests/support/fat_tools.h"
#include "tests/support/fault/fault_medium.h"

namespace newjettest {
namespace {

using platform::FaultOp;

const std::string kSuccess = shown("\aNew printer files successfully installed.\r\n");
const std::string kNotCompleted = shown("\aWORDLOOM install NOT completed!\r\n");

TEST(NewjetFonts, FontStepFailuresStopBeforeAnyDescriptionFileIsCopied) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string report;
  };
  const Case cases[] = {
      {"LibraryMissing",
       [](Rig& r) {
         r.c().remove({"WORDLOOM", "WORDLOOM.FNT"});
       },
       fatal("Can't create FONTS file", "C:\\WORDLOOM\\WORDLOOM.FNT")},
      {"DataDirectoryMissing", [](Rig& r) { r.machine().set_env("WORDLOOM", "c:\\nowhere"); },
       fatal("Can't create FONTS file", "C:\\NOWHERE\\WORDLOOM.FNT")},
      // A library that takes no font stops at the first one, as the
      // creation of a member in it fails: no library, or a last block that
      // runs past the end, where an appended font would land inside it.
      {"LibraryNotALibrary",
       [](Rig& r) { r.c().put_file("WORDLOOM\\WORDLOOM.FNT", "plain text, no library"); },
       fatal("Can't create font", "ROMAN10")},
      {"LibraryDamaged",
       [](Rig& r) {
         std::string b = makelib(kInstalledFonts);
         b.resize(b.size() - 1);  // the last block runs past the end
         r.c().put_file("WORDLOOM\\WORDLOOM.FNT", b);
       },
       fatal("Can't create font", "ROMAN10")},
      {"LibraryReadOnly",
       [](Rig& r) { r.c().set_attr("WORDLOOM\\WORDLOOM.FNT", platform::kAttrReadOnly); },
       fatal("Can't create FONTS file", "C:\\WORDLOOM\\WORDLOOM.FNT")},
      {"SourceMissing", [](Rig& r) { r.a().remove({"FONTS.FNT"}); },
       fatal("Can't open input FONTS file", "FONTS.FNT")},
  };
  for (const Case& c : cases) {
    Rig rig("a\rY\r");
    rig.machine().set_break_checking(true);
    c.setup(rig);
    const auto before = snapshot(rig.c());
    EXPECT_EQ(rig.run(), 1) << c.name;
    EXPECT_EQ(snapshot(rig.c()), before) << c.name << ": nothing is written on C:";
    EXPECT_NE(rig.out().find(c.report), std::string::npos) << c.name << "\n" << rig.out();
    EXPECT_EQ(rig.out().find("Copying printer files"), std::string::npos) << c.name;
    EXPECT_EQ(rig.file('C', "WORDLOOM\\LASER.PRT"), "<missing>") << c.name;
    EXPECT_TRUE(rig.machine().break_checking()) << c.name << ": restored on the way out";
  }
}

// With no font to add, a file that is no library is merged into as into
// any library: nothing is created, its compaction fails, and the run goes
// on, leaving it as it is.
TEST(NewjetFonts, ALibraryThatIsNoneIsLeftAsItIsWhenNoFontIsNeeded) {
  Rig rig("a\rY\r", true);
  rig.a().put_file("PLAIN.PRT", makelib({{".INIT", "x"}}));
  rig.a().put_file("FONTS.FNT", makelib(kSourceFonts));
  rig.c().put_file("WORDLOOM\\WORDLOOM.FNT", "plain text, no library");
  EXPECT_EQ(rig.run(), 0) << rig.out();
  EXPECT_NE(rig.out().find(kSuccess), std::string::npos);
  EXPECT_EQ(rig.out().find("Can't"), std::string::npos) << rig.out();
  EXPECT_EQ(rig.file('C', "WORDLOOM\\PLAIN.PRT"), rig.file('A', "PLAIN.PRT"));
  EXPECT_EQ(rig.file('C', "WORDLOOM\\WORDLOOM.FNT"), "plain text, no library");
}

// A library whose counts are off is merged over as it is; the compaction
// writes the header the new file needs.
TEST(NewjetFonts, ALibraryWhoseCountsAreOffIsMergedAndGetsTheRightHeader) {
  struct Case {
    const char* what;
    size_t at;
    int delta;
  } cases[] = {
      {"entry count one short", 2, -1}, {"entry count one over", 2, +1},
      {"fileend one over", 20, +1},     {"dirdead above dirused", 12, +100},
      {"datadead wrong", 16, +50},
  };
  for (const Case& c : cases) {
    Rig rig("a\rY\r");
    std::string b = makelib(kInstalledFonts, kInstalledDead);
    b[c.at] = static_cast<char>(b[c.at] + c.delta);
    rig.c().put_file("WORDLOOM\\WORDLOOM.FNT", b);
    EXPECT_EQ(rig.run(), 0) << c.what << "\n" << rig.out();
    const Library lib = readlib(rig.file('C', "WORDLOOM\\WORDLOOM.FNT"));
    EXPECT_TRUE(lib.compact()) << c.what;
    EXPECT_EQ(lib.entries, 3) << c.what;
    EXPECT_EQ(lib.bytes("ROMAN10"), kSourceFonts[0].second) << c.what;
    EXPECT_EQ(lib.bytes("SANS12"), kSourceFonts[1].second) << c.what;
    EXPECT_EQ(lib.bytes("OLDFONT"), "old") << c.what;
    EXPECT_EQ(rig.file('C', "WORDLOOM\\LASER.PRT"), rig.file('A', "LASER.PRT")) << c.what;
  }
}

// An installed library larger than the room left on its disk: a merge into
// a copy cannot be made, so the fonts go into the library itself.
const Members kBigInstalled = {{"ROMAN10", "roman ten, old cut"},
                               {"OLDFONT", std::string(6000, 'o')}};
// The same with a small member in front, which the directory's growth for
// the second font must move.
const Members kBigMovable = {
    {"SMALL", "x"}, {"ROMAN10", "roman ten, old cut"}, {"OLDFONT", std::string(6000, 'o')}};
constexpr int64_t kLittleRoom = 2500;  // the merge, its undo file, LASER.PRT

// A run whose C: holds installed as WORDLOOM.FNT and the settings file, with
// little room left on it or plenty.
std::unique_ptr<Rig> onedisk(const std::string& keys, const std::string& installed, bool little) {
  const int64_t used = static_cast<int64_t>(installed.size()) + 8;  // "settings"
  auto rig = std::make_unique<Rig>(keys, false, little ? used + kLittleRoom : -1);
  EXPECT_TRUE(rig->c().put_file("WORDLOOM\\WORDLOOM.FNT", installed));
  return rig;
}

// Every file on C: but the library and the settings: what a run left.
std::vector<std::string> leftovers(Rig& rig) {
  std::vector<std::string> v;
  for (const auto& [path, bytes] : snapshot(rig.c())) {
    if (bytes != "<dir>" && path != "WORDLOOM\\WORDLOOM.FNT" && path != "WORDLOOM\\WORDLOOM.DEF" &&
        path.find(".PRT") == std::string::npos) {
      v.push_back(path);
    }
  }
  return v;
}

// With room on the disk or without it, the run completes; without room for
// a second copy, the library is merged in place and stays uncompacted, as
// its compaction needs that room too.
TEST(NewjetFonts, ADiskWithRoomForTheMergeButNotForACopyCompletesTheRun) {
  for (const bool little : {false, true}) {
    SCOPED_TRACE(little ? "little room" : "room");
    const std::string old = makelib(kBigInstalled, kInstalledDead);
    ASSERT_LT(kLittleRoom, static_cast<int64_t>(old.size())) << "no room for a copy";
    auto made = onedisk("a\rY\r", old, little);
    Rig& rig = *made;
    EXPECT_EQ(rig.run(), 0) << rig.out();
    EXPECT_NE(rig.out().find(kSuccess), std::string::npos);
    EXPECT_EQ(rig.out().find("Can't"), std::string::npos) << rig.out();
    EXPECT_EQ(rig.out().find("Error"), std::string::npos) << rig.out();
    const Library lib = readlib(rig.file('C', "WORDLOOM\\WORDLOOM.FNT"));
    ASSERT_TRUE(lib.ok);
    EXPECT_EQ(lib.compact(), !little);
    EXPECT_EQ(lib.fileend, lib.size);
    EXPECT_EQ(lib.bytes("ROMAN10"), kSourceFonts[0].second);
    EXPECT_EQ(lib.bytes("SANS12"), kSourceFonts[1].second);
    EXPECT_EQ(lib.bytes("OLDFONT"), std::string(6000, 'o'));
    if (little) {
      // Only the front of the library and the appended part changed.
      const std::string now = rig.file('C', "WORDLOOM\\WORDLOOM.FNT");
      const size_t front = 24 + 60;
      ASSERT_GE(now.size(), old.size());
      EXPECT_EQ(now.substr(front, old.size() - front), old.substr(front));
    }
    EXPECT_EQ(rig.file('C', "WORDLOOM\\LASER.PRT"), rig.file('A', "LASER.PRT"));
    EXPECT_EQ(leftovers(rig), std::vector<std::string>{});
  }
}

// A stop in the middle of the merge (a font FONTS.FNT lacks, a font whose
// entry cannot be made) leaves the fonts merged before it in the library,
// in either scheme, uncompacted and whole; no description file is copied.
TEST(NewjetFonts, AStopMidMergeLeavesTheFontsMergedBeforeIt) {
  struct Case {
    const char* what;
    bool little;
    bool missing;  // else the second font cannot be created
    int create;    // the create that fails: the growth's temporary file
  } cases[] = {
      {"font missing, room", false, true, 0},
      {"font missing, little room", true, true, 0},
      {"font not created, room", false, false, 2},
      {"font not created, little room", true, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto made =
        onedisk("a\rY\r", c.missing ? makelib(kBigInstalled, kInstalledDead) : makelib(kBigMovable),
                c.little);
    Rig& rig = *made;
    if (c.missing) rig.a().put_file("FONTS.FNT", makelib({kSourceFonts[0]}));
    if (c.create > 0) {
      rig.program().fonts.usestream(false);  // the creates counted are the copy's
      rig.cfault().fail_nth(FaultOp::kCreate, c.create);
    }
    EXPECT_EQ(rig.run(), 1);
    EXPECT_NE(rig.out().find(fatal(c.missing ? "Can't find font" : "Can't create font", "SANS12")),
              std::string::npos)
        << rig.out();
    EXPECT_EQ(rig.out().find("Compressing"), std::string::npos);
    const Library lib = readlib(rig.file('C', "WORDLOOM\\WORDLOOM.FNT"));
    ASSERT_TRUE(lib.ok);
    EXPECT_EQ(lib.fileend, lib.size);
    EXPECT_EQ(lib.bytes("ROMAN10"), kSourceFonts[0].second);
    EXPECT_EQ(lib.find("SANS12"), nullptr);
    EXPECT_EQ(lib.bytes("OLDFONT"), std::string(6000, 'o'));
    if (!c.missing) {
      EXPECT_EQ(lib.bytes("SMALL"), "x");
    }
    EXPECT_EQ(rig.file('C', "WORDLOOM\\LASER.PRT"), "<missing>");
    EXPECT_EQ(leftovers(rig), std::vector<std::string>{});
  }
}

// Printers that need no font: no false error, the printer files are copied.
TEST(NewjetFonts, NoFontNeededStillCopiesThePrinterFiles) {
  Rig rig("a\rY\r", true);
  rig.a().put_file("PLAIN.PRT", makelib({{".INIT", "x"}}));
  rig.a().put_file("FONTS.FNT", makelib(kSourceFonts));
  rig.c().put_file("WORDLOOM\\WORDLOOM.FNT", makelib(kInstalledFonts));
  EXPECT_EQ(rig.run(), 0) << rig.out();
  EXPECT_NE(rig.out().find(kSuccess), std::string::npos);
  EXPECT_EQ(rig.out().find("Error"), std::string::npos) << rig.out();
  EXPECT_EQ(rig.out().find("Can't"), std::string::npos) << rig.out();
  EXPECT_EQ(rig.file('C', "WORDLOOM\\PLAIN.PRT"), rig.file('A', "PLAIN.PRT"));
  const Library lib = readlib(rig.file('C', "WORDLOOM\\WORDLOOM.FNT"));
  EXPECT_EQ(lib.members(), kInstalledFonts);
}

// A run that ended between the renames left the library only under a
// temporary name: the next run puts it back, says so, and adds the fonts.
TEST(NewjetFonts, ALibraryLeftUnderATemporaryNameIsPutBackFirst) {
  Rig rig("a\rY\r");
  const std::string old = rig.file('C', "WORDLOOM\\WORDLOOM.FNT");
  rig.c().remove({"WORDLOOM", "WORDLOOM.FNT"});
  rig.c().put_file("WORDLOOM\\B$$$$$$$.$$$", old);
  EXPECT_EQ(rig.run(), 0) << rig.out();
  EXPECT_NE(rig.out().find(shown("Recovered FONTS file \"C:\\WORDLOOM\\WORDLOOM.FNT\" from \"")),
            std::string::npos)
      << rig.out();
  const Library lib = readlib(rig.file('C', "WORDLOOM\\WORDLOOM.FNT"));
  EXPECT_TRUE(lib.compact());
  EXPECT_EQ(lib.bytes("SANS12"), kSourceFonts[1].second);
  EXPECT_EQ(lib.bytes("OLDFONT"), "old");
  for (const auto& [path, bytes] : snapshot(rig.c())) {
    EXPECT_EQ(path.find('$'), std::string::npos) << "left behind: " << path;
  }
}

TEST(NewjetFonts, AFailedCompactionSaysNothingAndTheLibraryStaysComplete) {
  // The last file the run creates on C: is the description file; the one
  // before it is the compaction's temporary library.
  // A merge into a copy that is then compacted.
  Rig probe("a\rY\r");
  probe.program().fonts.usestream(false);
  ASSERT_EQ(probe.run(), 0);
  Rig rig("a\rY\r");
  rig.program().fonts.usestream(false);
  rig.cfault().fail_nth(FaultOp::kCreate, probe.cfault().calls(FaultOp::kCreate) - 1);
  EXPECT_EQ(rig.run(), 0) << rig.out();
  EXPECT_EQ(rig.out().find("Can't compress"), std::string::npos) << rig.out();
  EXPECT_NE(rig.out().find(kSuccess), std::string::npos);
  const Library lib = readlib(rig.file('C', "WORDLOOM\\WORDLOOM.FNT"));
  ASSERT_TRUE(lib.ok);
  EXPECT_FALSE(lib.compact()) << "left as it was before the compaction";
  EXPECT_EQ(lib.bytes("ROMAN10"), kSourceFonts[0].second);
  EXPECT_EQ(lib.bytes("SANS12"), kSourceFonts[1].second);
  EXPECT_EQ(lib.bytes("OLDFONT"), "old");
  EXPECT_EQ(rig.file('C', "WORDLOOM\\LASER.PRT"), rig.file('A', "LASER.PRT"));
  for (const auto& [path, bytes] : snapshot(rig.c())) {
    EXPECT_EQ(path.find('$'), std::string::npos) << "no temporary file is left: " << path;
  }
}

TEST(NewjetFonts, ALibraryLeftOnlyUnderItsTemporaryNameIsNoSuccess) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "copy");
    // The old library steps aside (after the compaction's own two renames, for
    // a copy compacted on its own), then the compacted one cannot take its
    // name and the old one cannot come back.
    Rig rig("a\rY\r");
    rig.program().fonts.usestream(stream);
    rig.cfault().fail_nth(FaultOp::kRename, stream ? 2 : 4, true);
    EXPECT_EQ(rig.run(), 1) << rig.out();
    EXPECT_EQ(rig.out().find(kSuccess), std::string::npos) << rig.out();
    EXPECT_NE(rig.out().find(kNotCompleted), std::string::npos);
    EXPECT_EQ(rig.file('C', "WORDLOOM\\LASER.PRT"), "<missing>");
    // The fonts are not lost: the compacted library is under the name reported.
    const std::string lead = "Can't rename compressed FONTS file \"";
    const size_t at = rig.out().find(lead);
    ASSERT_NE(at, std::string::npos) << rig.out();
    const size_t from = at + lead.size();
    const std::string temp = rig.out().substr(from, rig.out().find('"', from) - from);
    const int h = rig.machine().open(temp, 0);
    ASSERT_GE(h, 0) << temp;
    std::string bytes;
    char buf[512];
    int32_t n = 0;
    while ((n = rig.machine().read(h, buf, sizeof buf)) > 0)
      bytes.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(rig.machine().close(h), 0);
    const Library lib = readlib(bytes);
    EXPECT_TRUE(lib.compact());
    EXPECT_NE(lib.find("SANS12"), nullptr);
    EXPECT_NE(lib.find("OLDFONT"), nullptr);
    // The old library is whole too, set aside.
    EXPECT_EQ(rig.file('C', "WORDLOOM\\B$$$$$$$.$$$"), makelib(kInstalledFonts, kInstalledDead));
  }
}

TEST(NewjetFonts, EveryFailingFileCallOnTheDataDriveEndsWithoutAFalseSuccess) {
  // Step a failure over every create, open, write, close, remove and rename
  // the run makes on C:. Whatever fails, the run either reports success with
  // the library and the description file complete, or stops with exit code 1
  // and the not-completed line.
  Rig probe("a\rY\r");
  ASSERT_EQ(probe.run(), 0);
  const FaultOp ops[] = {FaultOp::kCreate, FaultOp::kOpen,   FaultOp::kRead,  FaultOp::kWrite,
                         FaultOp::kClose,  FaultOp::kRemove, FaultOp::kRename};
  for (FaultOp op : ops) {
    const int total = probe.cfault().calls(op);
    for (int n = 1; n <= total; ++n) {
      Rig rig("a\rY\r");
      rig.cfault().fail_nth(op, n);
      const int code = rig.run();
      const std::string where = "operation " + std::to_string(static_cast<int>(op)) + " call " +
                                std::to_string(n) + "\n" + rig.out();
      if (code == 0) {
        EXPECT_NE(rig.out().find(kSuccess), std::string::npos) << where;
        const Library lib = readlib(rig.file('C', "WORDLOOM\\WORDLOOM.FNT"));
        ASSERT_TRUE(lib.ok) << where;
        EXPECT_EQ(lib.bytes("SANS12"), kSourceFonts[1].second) << where;
        EXPECT_EQ(lib.bytes("ROMAN10"), kSourceFonts[0].second) << where;
        EXPECT_EQ(rig.file('C', "WORDLOOM\\LASER.PRT"), rig.file('A', "LASER.PRT")) << where;
      } else {
        EXPECT_EQ(code, 1) << where;
        EXPECT_EQ(rig.out().find(kSuccess), std::string::npos) << where;
        EXPECT_NE(rig.out().find(kNotCompleted), std::string::npos) << where;
        // Stopped before the printer files: the library is the old one. A
        // stop while copying them comes after the new one is in place.
        const std::string lib = rig.file('C', "WORDLOOM\\WORDLOOM.FNT");
        if (rig.out().find("Copying printer files") == std::string::npos) {
          EXPECT_EQ(lib, makelib(kInstalledFonts, kInstalledDead)) << where;
        } else {
          EXPECT_EQ(readlib(lib).bytes("SANS12"), kSourceFonts[1].second) << where;
        }
      }
      if (op != FaultOp::kRemove) {
        for (const auto& [path, bytes] : snapshot(rig.c())) {
          EXPECT_EQ(path.find('$'), std::string::npos) << "left behind: " << path << "\n" << where;
        }
      }
    }
  }
}

// Puts the files of a snapshot onto the rig's drive C:, in place of its own.
void load(Rig& rig, const std::map<std::string, std::string>& files) {
  for (const auto& [path, bytes] : snapshot(rig.c())) {
    if (bytes == "<dir>") continue;
    platform::MediumPath p;
    for (size_t from = 0;;) {
      const size_t cut = path.find('\\', from);
      p.push_back(path.substr(from, cut - from));
      if (cut == std::string::npos) break;
      from = cut + 1;
    }
    ASSERT_EQ(rig.c().remove(p), 0) << path;
  }
  for (const auto& [path, bytes] : files) {
    if (bytes == "<dir>") continue;
    ASSERT_TRUE(rig.c().put_file(path, bytes)) << path;
  }
}

bool all_new_fonts(const Library& lib) {
  return lib.ok && lib.bytes("ROMAN10") == kSourceFonts[0].second &&
         lib.bytes("SANS12") == kSourceFonts[1].second &&
         lib.bytes("DRAFT") == kSourceFonts[2].second && lib.bytes("OLDFONT") == "old";
}

// The kill-point sweep: the power goes at each operation on C: of a run
// that replaces a font and grows the directory, in turn. After each, the
// library is the old one byte for byte or the new one whole (between the
// renames: no library under its name, but a whole one under a temporary
// name), and a second run over what was left completes with every font.
TEST(NewjetFonts, PowerLossAtEveryOperationLeavesALibraryAndALaterRunCompletes) {
  const auto start = std::chrono::steady_clock::now();
  Rig probe("ab\rY\r");
  probe.cfault().power_off_at(INT64_MAX);
  ASSERT_EQ(probe.run(), 0) << probe.out();
  const int64_t total = probe.cfault().operations();
  ASSERT_GT(total, 20);
  const std::string oldlib = makelib(kInstalledFonts, kInstalledDead);
  int kept_old = 0, made_new = 0, between = 0;
  for (int64_t n = 1; n <= total; ++n) {
    const std::string where = "power lost at operation " + std::to_string(n);
    Rig rig("ab\rY\r");
    rig.cfault().power_off_at(n);
    EXPECT_NE(rig.run(), 0) << where;
    const auto left = snapshot(rig.c());
    EXPECT_EQ(left.count("WORDLOOM\\WORDLOOM.$$U"), 0u) << where << ": room for a copy";
    auto lib = left.find("WORDLOOM\\WORDLOOM.FNT");
    if (lib == left.end()) {
      bool whole = false;
      for (const auto& [path, bytes] : left) {
        whole = whole || (path.find('$') != std::string::npos && readlib(bytes).ok &&
                          readlib(bytes).find("OLDFONT") != nullptr);
      }
      EXPECT_TRUE(whole) << where << ": no whole library under any name";
      ++between;
    } else if (lib->second == oldlib) {
      ++kept_old;
    } else {
      EXPECT_TRUE(all_new_fonts(readlib(lib->second))) << where;
      ++made_new;
    }
    Rig again("ab\rY\r");
    load(again, left);
    ASSERT_EQ(again.run(), 0) << where << "\n" << again.out();
    const Library after = readlib(again.file('C', "WORDLOOM\\WORDLOOM.FNT"));
    EXPECT_TRUE(all_new_fonts(after)) << where;
    EXPECT_TRUE(after.compact()) << where;
    EXPECT_EQ(again.file('C', "WORDLOOM\\LASER.PRT"), again.file('A', "LASER.PRT")) << where;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "newjet power-loss sweep: %lld stop points (%d old, %d new, %d between renames) "
      "in %.0f ms\n",
      static_cast<long long>(total), kept_old, made_new, between, ms);
  EXPECT_GT(kept_old, 0);
  EXPECT_GT(made_new, 0);
}

// Each font of a library is whole: the bytes it had before the run or the
// bytes the run brings, and the fonts only the old library had are there.
bool every_font_whole_or_old(const Library& lib) {
  if (!lib.ok || lib.bytes("OLDFONT") != "old") return false;
  for (const auto& e : lib.live) {
    bool known = false;
    for (const Members* from : {&kInstalledFonts, &kSourceFonts}) {
      for (const auto& [name, bytes] : *from) known = known || (e.name == name && e.data == bytes);
    }
    if (!known) return false;
  }
  return true;
}

// What a cut left on C: (every file by path): the library under its name,
// or between the renames a whole one under a temporary name, with every
// font whole or old.
void expect_library_whole_or_old(const std::map<std::string, std::string>& files,
                                 const std::string& what, int* between) {
  auto lib = files.find("WORDLOOM\\WORDLOOM.FNT");
  if (lib != files.end()) {
    EXPECT_TRUE(every_font_whole_or_old(readlib(lib->second))) << what;
    return;
  }
  bool whole = false;
  for (const auto& [path, bytes] : files) {
    whole =
        whole || (path.find('$') != std::string::npos && every_font_whole_or_old(readlib(bytes)));
  }
  EXPECT_TRUE(whole) << what << ": no whole library under any name";
  ++*between;
}

// A power cut as a disk has it, anywhere in a run that replaces a font and
// grows the directory: C: keeps what the last flush made durable and any
// subset of what came after, in any order (power_cut.h). After every cut the
// library under its name (or, between the renames, under a temporary one)
// has every font whole or old, and a second run completes with every font.
// Also when the compaction fails and the merged copy itself takes the name.
TEST(NewjetFonts, PowerCutKeepingAnySubsetSinceTheLastFlushLeavesEveryFontWholeOrOld) {
  struct Case {
    const char* what;
    bool compaction_fails;
    bool stream;
  } cases[] = {{"merged and compacted in one stream", false, true},
               {"merged into a copy and compacted", false, false},
               {"merged, the compaction failed", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig recorded("ab\rY\r");
    recorded.program().fonts.usestream(c.stream);
    recorded.cfault().record_changes();
    // The second file made is the compaction's new library.
    if (c.compaction_fails) recorded.cfault().fail_nth(FaultOp::kCreate, 2);
    ASSERT_EQ(recorded.run(), 0) << recorded.out();
    ASSERT_EQ(recorded.out().find("Can't compress"), std::string::npos) << "said nothing";
    ASSERT_EQ(readlib(recorded.file('C', "WORDLOOM\\WORDLOOM.FNT")).compact(), !c.compaction_fails);
    int cuts = 0, between = 0;
    platform::for_each_cut(
        recorded.cfault().change_log(), 22, 24,
        [&](const platform::MediumTree& left, const std::string& what) {
          ++cuts;
          expect_library_whole_or_old(left.files, what, &between);
          Rig again("ab\rY\r");
          load(again, left.files);
          ASSERT_EQ(again.run(), 0) << what << "\n" << again.out();
          const Library after = readlib(again.file('C', "WORDLOOM\\WORDLOOM.FNT"));
          EXPECT_TRUE(all_new_fonts(after)) << what;
          EXPECT_TRUE(after.compact()) << what;
          EXPECT_EQ(again.file('C', "WORDLOOM\\LASER.PRT"), again.file('A', "LASER.PRT")) << what;
        });
    std::printf(
        "newjet power-cut sweep (%s): %zu changes, %d distinct disks (%d between renames)\n",
        c.what, recorded.cfault().change_log().points(), cuts, between);
    EXPECT_GT(between, 0);
  }
}

// Every image a power cut can leave in the recorded run of newjet on drive
// C (six ways per cut point from seed, all of them where there are fewer: a
// few seconds; 120 ways found nothing more), written to cut: fsck.fat finds
// at worst what an interrupted growth leaves, left (unless null) looks at the
// volume as the cut left it, newjet runs again and ends with 0, done looks at
// what it leaves, and fsck.fat then finds the volume clean. The number of
// images.
int rerun_after_each_cut(
    const platform::ChangeLog& log, uint64_t seed, platform::CutOrder order, const std::string& cut,
    const std::function<void(const platform::MediumTree&, const std::string&)>& left,
    const std::function<void(const platform::MediumTree&, Rig&, const std::string&)>& done) {
  // The runs after a cut need not wait for the host's disk.
  platform::HostCallsOverride no_waiting({nullptr, [](int) { return 0; }, [](int) { return 0; }});
  int cuts = 0;
  platform::for_each_cut(
      log, seed, 6,
      [&](const platform::MediumTree& image, const std::string& what) {
        ++cuts;
        testsupport::TempDir::write_file(cut, image.files.at(platform::ImageFileRecorder::kImage));
        EXPECT_EQ(testsupport::beyond_lost_clusters(testsupport::fsck_complaints(cut)), "") << what;
        Rig again("ab\rY\r");
        platform::Medium* c = testsupport::mount_image(again.machine(), 2, cut);
        ASSERT_TRUE(c) << what;
        if (left) left(platform::tree_of(*c), what);
        ASSERT_EQ(again.run(), 0) << what << "\n" << again.out();
        done(platform::tree_of(*c), again, what);
        again.machine().mount(2, {});
        EXPECT_EQ(testsupport::fsck_complaints(cut), "") << what;
      },
      order);
  return cuts;
}

// The same run onto a diskette image, with a power cut at the image's host
// file: it keeps what its last fdatasync made durable and, of the sectors
// written after it, those up to any one in the order written, or (as a
// disk's cache may) any subset in any order. After every cut fsck.fat finds
// at worst what an interrupted growth leaves and the library is whole or
// old; a second run completes with every font and leaves a volume fsck.fat
// finds clean.
void power_cut_at_the_image(platform::CutOrder order) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  testsupport::TempDir tmp;
  const std::string img = tmp.path() + "/c.img";
  ASSERT_EQ(
      testsupport::sh("mformat -C -f 1440 -i " + testsupport::shell_quoted(img) + " ::").status, 0);
  {
    Rig installed;
    std::string error;
    std::unique_ptr<platform::Medium> m = platform::make_image_medium(img, &error);
    ASSERT_TRUE(m) << error;
    ASSERT_TRUE(platform::put_tree(*m, platform::tree_of(installed.c())));
    m->flush();
  }
  platform::ChangeLog log;
  {
    platform::ImageFileRecorder recorder(img);
    Rig recorded("ab\rY\r");
    ASSERT_TRUE(testsupport::mount_image(recorded.machine(), 2, img));
    ASSERT_EQ(recorded.run(), 0) << recorded.out();
    recorded.machine().mount(2, {});  // the image is closed
    log = recorder.log();
  }
  int between = 0;
  const int cuts = rerun_after_each_cut(
      log, 32, order, tmp.path() + "/cut.img",
      [&](const platform::MediumTree& left, const std::string& what) {
        expect_library_whole_or_old(left.files, what, &between);
      },
      [&](const platform::MediumTree& after, Rig& again, const std::string& what) {
        const Library lib = readlib(after.files.at("WORDLOOM\\WORDLOOM.FNT"));
        EXPECT_TRUE(all_new_fonts(lib)) << what;
        EXPECT_TRUE(lib.compact()) << what;
        EXPECT_EQ(after.files.at("WORDLOOM\\LASER.PRT"), again.file('A', "LASER.PRT")) << what;
      });
  std::printf("newjet image power-cut sweep (%s): %zu host writes and syncs, %d distinct images\n",
              order == platform::CutOrder::kAny ? "any order" : "as written", log.points(), cuts);
}

TEST(NewjetFonts, PowerCutAtTheHostFileOfAnImageLeavesEveryFontWholeOrOld) {
  power_cut_at_the_image(platform::CutOrder::kAsWritten);
}

// The renames that put the new library in place reach the disk in the order
// made: a disk keeping the second alone would hold two entries of one name.
TEST(NewjetFonts, PowerCutReorderingWritesAtTheHostFileOfAnImageLeavesEveryFontWholeOrOld) {
  power_cut_at_the_image(platform::CutOrder::kAny);
}

// Another program changes a file the run reads (the installed library on
// C:, FONTS.FNT on A:) just before one operation of the run on that drive,
// for every operation in turn: it cuts the file to half, appends to it, or
// changes a byte in its middle. The run comes out as if the change came
// before it (as a run over the changed file does) or after it, or it stops
// with the file's read error, the library left as the other program left it
// and no copy beside it: never success over bytes it did not read.
TEST(NewjetFonts, AFileChangedByAnotherProgramDuringTheRunStopsItOrCameBeforeOrAfter) {
  const std::string keys = "ab\rY\r";
  const std::string libpath = "WORDLOOM\\WORDLOOM.FNT";
  struct Setup {
    const char* what;
    std::function<std::unique_ptr<Rig>()> make;
  };
  const Setup setups[] = {
      {"merged in one stream", [&] { return std::make_unique<Rig>(keys); }},
      {"merged into a copy",
       [&] {
         auto r = std::make_unique<Rig>(keys);
         r->program().fonts.usestream(false);
         return r;
       }},
      // Without room for a copy the merge goes into the library itself; its
      // own writes move the library's state, so only FONTS.FNT is changed
      // there by the other program.
      {"merged in place",
       [&] { return onedisk(keys, makelib(kBigInstalled, kInstalledDead), true); }},
  };
  struct Change {
    const char* what;
    std::function<std::string(std::string)> apply;
  };
  const Change changes[] = {
      {"cut to half", [](std::string b) { return b.substr(0, b.size() / 2); }},
      {"appended to", [](std::string b) { return b + "another program's bytes"; }},
      {"a byte changed",
       [](std::string b) {
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x5A);
         return b;
       }},
  };
  for (const Setup& setup : setups) {
    for (const char drive : {'C', 'A'}) {
      const bool library = drive == 'C';
      if (library && setup.what == setups[2].what) continue;
      const std::string path = library ? libpath : "FONTS.FNT";
      const std::string shown_path = library ? "C:\\" + libpath : "FONTS.FNT";
      auto medium = [&](Rig& r) -> platform::MemoryMedium& { return library ? r.c() : r.a(); };
      auto fault = [&](Rig& r) -> platform::FaultMedium& {
        return library ? r.cfault() : r.afault();
      };
      auto clean = setup.make();
      ASSERT_EQ(clean->run(), 0) << clean->out();
      const std::string newlib = clean->file('C', libpath);
      const std::string oldlib = setup.make()->file('C', libpath);
      auto probe = setup.make();
      fault(*probe).power_off_at(INT64_MAX);
      ASSERT_EQ(probe->run(), 0);
      const int64_t total = fault(*probe).operations();
      for (const Change& change : changes) {
        const std::string what = std::string(setup.what) + ", " +
                                 (library ? "library" : "FONTS.FNT") + " " + change.what;
        // The outcome of a run over the file as the other program leaves it.
        auto first = setup.make();
        std::string bytes;
        ASSERT_TRUE(medium(*first).get_file(path, &bytes));
        ASSERT_TRUE(medium(*first).put_file(path, change.apply(bytes)));
        const int first_code = first->run();
        const std::string first_lib = first->file('C', libpath);
        int stopped = 0;
        for (int64_t n = 1; n <= total; ++n) {
          const std::string where = what + " before operation " + std::to_string(n);
          auto rig = setup.make();
          bool did = false;
          fault(*rig).before_operation(n, [&] {
            std::string b;
            if (!medium(*rig).get_file(path, &b)) return;  // between the renames
            did = medium(*rig).put_file(path, change.apply(b));
          });
          const int code = rig->run();
          const std::string lib = rig->file('C', libpath);
          if (!did) {
            EXPECT_EQ(code, 0) << where << "\n" << rig->out();
            EXPECT_EQ(lib, newlib) << where;
            continue;
          }
          const bool as_first = code == first_code && lib == first_lib;
          const bool as_after = code == 0 && lib == (library ? change.apply(newlib) : newlib);
          const bool stop =
              code == 1 &&
              rig->out().find(fatal("Error reading file", shown_path)) != std::string::npos &&
              lib == (library ? change.apply(oldlib) : oldlib) && leftovers(*rig).empty();
          EXPECT_TRUE(as_first || as_after || stop) << where << "\n" << rig->out();
          stopped += stop ? 1 : 0;
        }
        std::printf("%s: %lld operations, %d stopped\n", what.c_str(),
                    static_cast<long long>(total), stopped);
        // In one stream, FONTS.FNT cut short under it makes the stream give
        // way to the merge into a copy, which reads the file anew: such a
        // run is one over the cut file from the start.
        const bool gives_way =
            !library && setup.what == setups[0].what && change.what == changes[0].what;
        if (!gives_way) {
          EXPECT_GT(stopped, 0) << what;
        }
      }
    }
  }
}

// A disk that fills up at every few hundred bytes of a run: the failure is
// always reported, the library is never damaged, and no copy is left.
TEST(NewjetFonts, AFullDiskAnywhereIsReportedAndNeverDamagesTheLibrary) {
  Rig probe("ab\rY\r");
  ASSERT_EQ(probe.run(), 0);
  int64_t total = 0;
  for (const auto& [path, bytes] : snapshot(probe.c())) total += static_cast<int64_t>(bytes.size());
  const std::string oldlib = makelib(kInstalledFonts, kInstalledDead);
  int reported = 0;
  for (int64_t room = 0; room < 3 * total; room += 97) {
    const std::string where = "room " + std::to_string(room);
    Rig rig("ab\rY\r");
    rig.cfault().fill_after(room);
    const int code = rig.run();
    const std::string lib = rig.file('C', "WORDLOOM\\WORDLOOM.FNT");
    if (code == 0) {
      EXPECT_TRUE(all_new_fonts(readlib(lib))) << where;
      EXPECT_EQ(rig.file('C', "WORDLOOM\\DOT.PRT"), rig.file('A', "DOT.PRT")) << where;
    } else {
      ++reported;
      EXPECT_EQ(code, 1) << where;
      EXPECT_NE(rig.out().find(kNotCompleted), std::string::npos) << where;
      EXPECT_TRUE(lib == oldlib || all_new_fonts(readlib(lib))) << where;
    }
    for (const auto& [path, bytes] : snapshot(rig.c())) {
      EXPECT_EQ(path.find('$'), std::string::npos) << where << ": left behind " << path;
    }
  }
  EXPECT_GT(reported, 0);
}

bool all_new_big(const Library& lib) {
  return lib.ok && lib.fileend == lib.size && lib.bytes("ROMAN10") == kSourceFonts[0].second &&
         lib.bytes("SANS12") == kSourceFonts[1].second &&
         lib.bytes("DRAFT") == kSourceFonts[2].second &&
         lib.bytes("OLDFONT") == std::string(6000, 'o');
}

// The kill-point sweep of a merge in place (no room for a copy): the power
// goes at each operation on C:. What is left, once its undo file has been
// undone (as the next run does first), is the old library byte for byte; a
// library left without an undo file has every new font. A second run over
// what was left completes.
TEST(NewjetFonts, PowerLossAtEveryOperationOfAMergeInPlaceLeavesOldOrNew) {
  const std::string oldlib = makelib(kBigInstalled, kInstalledDead);
  const char* undofile = "WORDLOOM\\WORDLOOM.$$U";
  auto probe = onedisk("ab\rY\r", oldlib, true);
  probe->cfault().power_off_at(INT64_MAX);
  ASSERT_EQ(probe->run(), 0) << probe->out();
  const int64_t total = probe->cfault().operations();
  int undone = 0, made_new = 0;
  for (int64_t n = 1; n <= total; ++n) {
    const std::string where = "power lost at operation " + std::to_string(n);
    auto rig = onedisk("ab\rY\r", oldlib, true);
    rig->cfault().power_off_at(n);
    EXPECT_NE(rig->run(), 0) << where;
    const auto left = snapshot(rig->c());
    // Plenty of room for the second run: a compaction's temporary file that
    // the power loss left takes room of its own.
    auto again = onedisk("ab\rY\r", oldlib, false);
    load(*again, left);
    const bool pending = left.count(undofile) != 0;
    if (pending) {
      ASSERT_GE(again->program().library.libundo("C:\\WORDLOOM\\WORDLOOM.FNT"), 0) << where;
      EXPECT_EQ(again->file('C', undofile), "<missing>") << where;
      EXPECT_EQ(again->file('C', "WORDLOOM\\WORDLOOM.FNT"), oldlib) << where;
      ++undone;
    } else {
      const std::string lib = again->file('C', "WORDLOOM\\WORDLOOM.FNT");
      const bool isnew = all_new_big(readlib(lib));
      EXPECT_TRUE(lib == oldlib || isnew) << where;
      made_new += isnew ? 1 : 0;
    }
    ASSERT_EQ(again->run(), 0) << where << "\n" << again->out();
    EXPECT_TRUE(all_new_big(readlib(again->file('C', "WORDLOOM\\WORDLOOM.FNT")))) << where;
    EXPECT_EQ(again->file('C', "WORDLOOM\\DOT.PRT"), again->file('A', "DOT.PRT")) << where;
  }
  EXPECT_GT(undone, 0) << "the merge in place was taken";
  EXPECT_GT(made_new, 0);
}

// A merge in place onto a diskette image with no room for a copy, under a
// power cut at the image's host file that keeps any subset of the writes
// since the last sync, in any order. After every cut fsck.fat finds at worst
// what an interrupted growth leaves; a second run (undoing what the cut left
// first) completes with every font and leaves a volume fsck.fat finds clean.
TEST(NewjetFonts, PowerCutReorderingWritesOfAMergeInPlaceOnAnImageAndASecondRunCompletes) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  testsupport::TempDir tmp;
  const std::string img = tmp.path() + "/c.img";
  const std::string oldlib = makelib(kBigInstalled, kInstalledDead);
  ASSERT_EQ(
      testsupport::sh("mformat -C -f 1440 -i " + testsupport::shell_quoted(img) + " ::").status, 0);
  {
    auto installed = onedisk("", oldlib, false);
    std::string error;
    std::unique_ptr<platform::Medium> m = platform::make_image_medium(img, &error);
    ASSERT_TRUE(m) << error;
    ASSERT_TRUE(platform::put_tree(*m, platform::tree_of(installed->c())));
    // Room for the merge, its undo file and the description files, not for
    // a copy of the library (4 KiB, eight clusters, of this room).
    platform::MediumTree filler;
    filler.files["FILLER.BIN"] = std::string(static_cast<size_t>(m->free_bytes() - 4096), 'f');
    ASSERT_TRUE(platform::put_tree(*m, filler));
    m->flush();
  }
  platform::ChangeLog log;
  {
    platform::ImageFileRecorder recorder(img);
    Rig recorded("ab\rY\r");
    platform::Medium* c = testsupport::mount_image(recorded.machine(), 2, img);
    ASSERT_TRUE(c);
    ASSERT_EQ(recorded.run(), 0) << recorded.out();
    const Library lib = readlib(platform::tree_of(*c).files.at("WORDLOOM\\WORDLOOM.FNT"));
    ASSERT_TRUE(all_new_big(lib));
    ASSERT_FALSE(lib.compact()) << "merged in place: no room to compact either";
    recorded.machine().mount(2, {});  // the image is closed
    log = recorder.log();
  }
  const int cuts = rerun_after_each_cut(
      log, 33, platform::CutOrder::kAny, tmp.path() + "/cut.img", nullptr,
      [&](const platform::MediumTree& after, Rig& again, const std::string& what) {
        EXPECT_TRUE(all_new_big(readlib(after.files.at("WORDLOOM\\WORDLOOM.FNT")))) << what;
        EXPECT_EQ(after.files.at("WORDLOOM\\DOT.PRT"), again.file('A', "DOT.PRT")) << what;
        EXPECT_EQ(after.files.count("WORDLOOM\\WORDLOOM.$$U"), 0u) << what;
      });
  std::printf(
      "newjet in-place image power-cut sweep: %zu host writes and syncs, %d distinct images\n",
      log.points(), cuts);
}

// A merge in place on a disk that fills up anywhere: the run completes, or
// stops with the library as it was. The medium here refuses even writes
// over bytes a file has once it is full, so an undo may itself fail: then
// its undo file stays, and undoing it later gives the old library.
TEST(NewjetFonts, AFullDiskAnywhereInAMergeInPlaceLeavesTheOldLibrary) {
  const std::string oldlib = makelib(kBigInstalled, kInstalledDead);
  const char* undofile = "WORDLOOM\\WORDLOOM.$$U";
  int stopped = 0, done = 0, pending = 0;
  // The bytes written count, the failed copy's and the failed compaction's
  // among them (each fills the disk).
  for (int64_t room = 0; room < 4 * kLittleRoom; room += 23) {
    const std::string where = "room " + std::to_string(room);
    auto rig = onedisk("ab\rY\r", oldlib, true);
    rig->program().fonts.usestream(false);  // no stream's failed write among them
    rig->cfault().fill_after(room);
    const int code = rig->run();
    const auto left = snapshot(rig->c());
    std::string lib = rig->file('C', "WORDLOOM\\WORDLOOM.FNT");
    if (left.count(undofile) != 0) {
      ++pending;
      EXPECT_NE(code, 0) << where;
      auto again = onedisk("", oldlib, false);
      load(*again, left);
      ASSERT_EQ(again->program().library.libundo("C:\\WORDLOOM\\WORDLOOM.FNT"), 1) << where;
      lib = again->file('C', "WORDLOOM\\WORDLOOM.FNT");
    }
    if (code == 0) {
      ++done;
      EXPECT_TRUE(all_new_big(readlib(lib))) << where;
    } else {
      ++stopped;
      EXPECT_NE(rig->out().find(kNotCompleted), std::string::npos) << where;
      // Stopped before the printer files: the old library.
      if (rig->out().find("Copying printer files") == std::string::npos) {
        EXPECT_EQ(lib, oldlib) << where << "\n" << rig->out();
      } else {
        EXPECT_TRUE(all_new_big(readlib(lib))) << where;
      }
    }
    for (const auto& [path, bytes] : left) {
      if (path == undofile) continue;
      EXPECT_EQ(path.find('$'), std::string::npos) << where << ": left behind " << path;
    }
  }
  EXPECT_GT(stopped, 0);
  EXPECT_GT(done, 0);
  std::printf("merge in place, full disk: %d stopped (%d with the undo pending), %d done\n",
              stopped, pending, done);
}

// The same power cuts over a merge in place (no room for a copy): once an
// undo file that a cut left is undone, the library is the old one byte for
// byte; without one, it is the old one or has every font; a second run
// completes.
TEST(NewjetFonts, PowerCutKeepingAnySubsetLeavesAMergeInPlaceOldOrNew) {
  const std::string oldlib = makelib(kBigInstalled, kInstalledDead);
  const char* undofile = "WORDLOOM\\WORDLOOM.$$U";
  auto recorded = onedisk("ab\rY\r", oldlib, true);
  recorded->cfault().record_changes();
  ASSERT_EQ(recorded->run(), 0) << recorded->out();
  int cuts = 0, undone = 0;
  platform::for_each_cut(
      recorded->cfault().change_log(), 31, 12,
      [&](const platform::MediumTree& left, const std::string& what) {
        ++cuts;
        auto again = onedisk("ab\rY\r", oldlib, false);
        load(*again, left.files);
        if (left.files.count(undofile) != 0) {
          ++undone;
          // 0: one cut short, written before the library's first change.
          ASSERT_GE(again->program().library.libundo("C:\\WORDLOOM\\WORDLOOM.FNT"), 0) << what;
          EXPECT_EQ(again->file('C', undofile), "<missing>") << what;
          EXPECT_EQ(again->file('C', "WORDLOOM\\WORDLOOM.FNT"), oldlib) << what;
        } else {
          const std::string lib = again->file('C', "WORDLOOM\\WORDLOOM.FNT");
          EXPECT_TRUE(lib == oldlib || all_new_big(readlib(lib))) << what;
        }
        ASSERT_EQ(again->run(), 0) << what << "\n" << again->out();
        EXPECT_TRUE(all_new_big(readlib(again->file('C', "WORDLOOM\\WORDLOOM.FNT")))) << what;
      });
  std::printf("newjet power-cut sweep, merge in place: %d distinct disks (%d undone)\n", cuts,
              undone);
  EXPECT_GT(undone, 0);
}

}  // namespace
}  // namespace newjettest
