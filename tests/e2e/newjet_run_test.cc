// The built newjet run as a user would: host folders as drives, keys from a
// pipe, the exit code, the screen and every file of the tree checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/newjet/libfile.h"
#include "tests/support/host_files.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace newjete2e {
namespace {

namespace fs = std::filesystem;
using newjettest::Library;
using newjettest::makelib;
using newjettest::Members;
using newjettest::readlib;
using testsupport::host_tree;
using testsupport::shown;
using testsupport::TempDir;

using Tree = std::map<std::string, std::string>;  // relative path, bytes ("<dir>" for folders)

// Counts overlapping matches too, since each search resumes one byte after the last hit: "aa" is
// found twice in "aaa". The tests use it to tell how often a banner or question was printed.
size_t count(const std::string& hay, const std::string& needle) {
  size_t k = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++k;
  return k;
}

// Expected text goes through shown() so that it has the same form as the captured run.out it is
// searched in or compared with.
const std::string kBanner = shown("                       WORDLOOM PRINTER INSTALLATION\r\n\n");
const std::string kSuccess = shown("\aNew printer files successfully installed.\r\n");

// Font names of a description file: its members not starting with '.'.
std::vector<std::string> fontsof(const std::string& prt) {
  // Dot names such as .SETUP are not fonts, so LASER.PRT of the fixture yields ROMAN10 and SANS12.
  // The order of the file is kept.
  std::vector<std::string> names;
  for (const auto& [name, bytes] : readlib(prt).members()) {
    if (name[0] != '.') names.push_back(name);
  }
  return names;
}

// A small distribution folder (drive A:) and a hard disk (drive C:) with an
// installed copy in C:\WORDLOOM, made from library fixtures. A host folder
// lists in DOS name order, so DOT has the letter A and LASER the letter B.
class Fixture {
 public:
  Fixture() : dist_(tmp_.sub("dist")), hd_(tmp_.sub("hd")) {
    // The literal is split after \x1b because a hex escape takes every hex digit that follows, and
    // E is one: unsplit, it would read as the single value 0x1BE.
    put("dist/LASER.PRT", makelib({{".SETUP",
                                    "\x1b"
                                    "E"},
                                   {"ROMAN10", ""},
                                   {"SANS12", ""}}));
    // ROMAN10 is listed by both printers, so choosing both asks for the same font twice and must
    // still leave one copy. The members have no bytes here; the font data comes from FONTS.FNT.
    put("dist/DOT.PRT", makelib({{"ROMAN10", ""}, {"DRAFT", ""}}));
    put("dist/FONTS.FNT", makelib(source()));
    fs::create_directories(hd_ + "/WORDLOOM");
    // ROMAN10 is there to be replaced and OLDFONT to be kept. GONE is passed in the second list,
    // apart from the live members, and must not turn up among them after a run.
    put("hd/WORDLOOM/WORDLOOM.FNT",
        makelib({{"ROMAN10", "old roman"}, {"OLDFONT", "old"}}, {{"GONE", "dead"}}));
    put("hd/WORDLOOM/WORDLOOM.DEF", "settings");
  }
  // Tests take entries by index, [0] for ROMAN10 and [1] for SANS12, so keep the order. No printer
  // lists EXTRA, which shows whether unrequested fonts get copied.
  static Members source() {
    // The length is given because the text holds a NUL: 10 bytes up to the newline, then 00, 1a
    // and ff make 13. Without it the string would end after 10. The 1a is the DOS end-of-file
    // character, which a copy in text mode could stop at.
    return {{"ROMAN10", std::string("new roman\n\x00\x1a\xff", 13)},
            {"SANS12", std::string(5000, 'S')},
            {"DRAFT", "draft"},
            {"EXTRA", "unused"}};
  }
  // Paths here and in get() and has() start at the temporary root, so they begin with "dist/" for
  // drive A: or "hd/" for drive C:.
  void put(const std::string& rel, const std::string& bytes) {
    TempDir::write_file(tmp_.path() + "/" + rel, bytes);
  }
  std::string get(const std::string& rel) { return TempDir::read_file(tmp_.path() + "/" + rel); }
  bool has(const std::string& rel) { return fs::exists(tmp_.path() + "/" + rel); }
  // No value leaves WORDLOOM out of the map, while an empty string sets it to nothing. The data
  // directory cases tell these two apart.
  std::map<std::string, std::string> env(std::optional<std::string> wordloom = {}) {
    std::map<std::string, std::string> e = {
        {"DOS_DRIVE_A", dist_}, {"DOS_DRIVE_C", hd_}, {"DOS_CURRENT_DRIVE", "A"}};
    if (wordloom) e["WORDLOOM"] = *wordloom;
    return e;
  }
  testsupport::ProgramRun run(const std::vector<std::string>& args, const std::string& keys,
                              std::optional<std::string> wordloom = {}) {
    return testsupport::run_program("newjet", args, env(wordloom), keys, tmp_.path(), 30);
  }
  const std::string& root() { return tmp_.path(); }
  const std::string& hd() { return hd_; }

 private:
  // Must stay the first member: members are initialised in declaration order, and dist_ and hd_
  // are made by calling tmp_.sub().
  TempDir tmp_;
  std::string dist_;
  std::string hd_;
};

// Chains three programs: mkdist builds the distribution, installer makes a hard disk copy from it,
// and newjet adds two printers to that copy. Each step is asserted, since the next one works on
// its result.
TEST(NewjetRun, AddsPrintersToACopyMadeByTheInstaller) {
  TempDir tmp;
  const testsupport::ProgramRun made =
      testsupport::run_program("mkdist", {tmp.path() + "/dist"}, {}, "", tmp.path(), 30);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // rfind with position 0 can match only at the start, so this is a prefix test. The prefix has 12
  // characters, hence substr(12) below for the value, which then loses its line end.
  ASSERT_EQ(made.out.rfind("DOS_DRIVE_A=", 0), 0u) << made.out;
  std::string changer = made.out.substr(12);
  while (!changer.empty() && (changer.back() == '\n' || changer.back() == '\r')) changer.pop_back();
  const std::string hd = tmp.sub("hd");
  const std::string install = tmp.path() + "/dist/install";

  // A hard disk installation with the first two printers; Esc and a letter
  // change the diskette for each speller disk.
  const testsupport::ProgramRun inst =
      testsupport::run_program("installer", {}, {{"DOS_DRIVE_A", changer}, {"DOS_DRIVE_C", hd}},
                               "c\r\rab\ry\r\r\ea\r\ea\r", tmp.path(), 60);
  ASSERT_EQ(inst.exit_code, 0) << inst.out << inst.err;
  const std::string data = hd + "/WORDLOOM";
  const Library before = readlib(TempDir::read_file(data + "/WORDLOOM.FNT"));
  ASSERT_TRUE(before.ok);
  // Taken after the installer and before newjet, so the differences found later are newjet's
  // alone.
  const Tree tree = host_tree(hd, true);

  // newjet on the install disk: choose the printers with letters F and G.
  const testsupport::ProgramRun run = testsupport::run_program(
      "newjet", {}, {{"DOS_DRIVE_A", install}, {"DOS_DRIVE_C", hd}}, "fg\ry\r", tmp.path(), 60);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(kSuccess), std::string::npos);

  // Which printers those letters are: the catalogue lists in DOS name order.
  std::vector<std::string> prts;
  for (const auto& e : fs::directory_iterator(install)) {
    if (e.path().extension() == ".PRT") prts.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order. Once sorted, index 0 is letter A, so F and G are
  // prts[5] and prts[6].
  std::sort(prts.begin(), prts.end());
  // Seven entries are needed for index 6 to exist, so this has to stop the test.
  ASSERT_GE(prts.size(), 7u);
  const Library source = readlib(TempDir::read_file(install + "/FONTS.FNT"));
  const Library after = readlib(TempDir::read_file(data + "/WORDLOOM.FNT"));
  ASSERT_TRUE(after.ok);
  EXPECT_TRUE(after.compact()) << "deleted " << after.deleted << " dircap " << after.dircap
                               << " dirused " << after.dirused << " datadead " << after.datadead;
  std::vector<std::string> added;
  for (size_t i : {5u, 6u}) {
    const std::string prt = TempDir::read_file(install + "/" + prts[i]);
    EXPECT_EQ(TempDir::read_file(data + "/" + prts[i]), prt) << prts[i];
    for (const std::string& font : fontsof(prt)) added.push_back(font);
  }
  // With an empty list the loop below would pass without checking a font.
  ASSERT_FALSE(added.empty());
  for (const std::string& font : added) {
    EXPECT_EQ(after.count(font), 1) << font;
    EXPECT_TRUE(after.bytes(font) == source.bytes(font)) << font;
  }
  // The fonts installed before are all still there, with their bytes.
  for (const auto& [name, bytes] : before.members())
    EXPECT_TRUE(after.bytes(name) == bytes) << name;
  // Nothing else on the hard disk changed.
  Tree now = host_tree(hd, true);
  for (const auto& [path, bytes] : tree) {
    if (path == "WORDLOOM/WORDLOOM.FNT") continue;
    // The [] operator inserts an empty entry for an absent path, which is why now is not const. A
    // file that lost its content or vanished then differs from its earlier bytes.
    EXPECT_TRUE(now[path] == bytes) << path;
  }
  // The two extra entries are the description files for F and G. A leftover work file would raise
  // the total.
  EXPECT_EQ(now.size(), tree.size() + 2);
}

// Letters A and B choose DOT and LASER, so all three fonts they name come from FONTS.FNT, with
// ROMAN10 overwriting the old one.
TEST(NewjetRun, ReplacesInstalledFontsAndLeavesNoDeadSpace) {
  Fixture t;
  const testsupport::ProgramRun run = t.run({}, "ab\ry\r");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const Library lib = readlib(t.get("hd/WORDLOOM/WORDLOOM.FNT"));
  EXPECT_TRUE(lib.compact());
  const Members want = {{"ROMAN10", Fixture::source()[0].second},
                        {"OLDFONT", "old"},
                        {"SANS12", Fixture::source()[1].second},
                        {"DRAFT", "draft"}};
  // The loop below checks only wanted names; the total of four is what catches a stray EXTRA or a
  // revived GONE.
  EXPECT_EQ(lib.live.size(), want.size());
  for (const auto& [name, bytes] : want) {
    EXPECT_EQ(lib.count(name), 1) << name;
    EXPECT_TRUE(lib.bytes(name) == bytes) << name;
  }
  EXPECT_EQ(t.get("hd/WORDLOOM/LASER.PRT"), t.get("dist/LASER.PRT"));
  EXPECT_EQ(t.get("hd/WORDLOOM/DOT.PRT"), t.get("dist/DOT.PRT"));
  for (const auto& [path, bytes] : host_tree(t.hd(), true)) {
    EXPECT_EQ(path.find('$'), std::string::npos) << "temporary file left: " << path;
  }
}

// One run that ends without installing. With printers false, both .PRT files are removed first.
// The output is raw text that must occur somewhere in the screen output.
struct EarlyEnd {
  // Also used as the suffix of the test name, so it must be unique and hold no blanks or
  // punctuation.
  const char* name;
  std::vector<std::string> args;
  const char* keys;
  bool printers;
  int code;
  std::string output;
};

// googletest finds this by argument type, so it must stay in the namespace of EarlyEnd. Without it
// a failure would print the struct as raw bytes.
void PrintTo(const EarlyEnd& c, std::ostream* os) {
  *os << c.name;
}

class NewjetRunEarlyEnd : public testing::TestWithParam<EarlyEnd> {};

TEST_P(NewjetRunEarlyEnd, LeavesEveryFileOfTheTreeUntouched) {
  const EarlyEnd& e = GetParam();
  Fixture t;
  if (!e.printers) {
    fs::remove(t.root() + "/dist/LASER.PRT");
    fs::remove(t.root() + "/dist/DOT.PRT");
  }
  // Taken after the printer files are removed, so that removal is not counted as a change. It
  // covers the distribution folder as well as the hard disk.
  const Tree before = host_tree(t.root(), true);
  const testsupport::ProgramRun run = t.run(e.args, e.keys);
  EXPECT_EQ(run.exit_code, e.code) << run.out << run.err;
  EXPECT_NE(run.out.find(shown(e.output)), std::string::npos) << run.out;
  EXPECT_EQ(host_tree(t.root(), true), before);
}

// Cases with no keys must end before any answer is needed. The long directory has 3 + 60 = 63
// characters, over the limit of 51. A blank splits an argument into two words, whereas the same
// blank in the WORDLOOM variable is accepted, as the data directory test shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewjetRunEarlyEnd,
    testing::Values(
        EarlyEnd{"NoPrinterChosen", {}, "\r", true, 0, "\r\n\nNo printers installed.\r\n"},
        EarlyEnd{"TooManyArguments",
                 {"C:\\WORDLOOM", "extra"},
                 "",
                 true,
                 1,
                 "\anewjet: too many arguments\r\n"},
        EarlyEnd{"ArgumentHoldingABlankIsTwoWords",
                 {"C:\\MY DIR"},
                 "",
                 true,
                 1,
                 "\anewjet: too many arguments\r\n"},
        EarlyEnd{"NoPrinterFiles", {}, "", false, 1, "\aNo printer description files present\r\n"},
        EarlyEnd{"DataDirectoryTooLong",
                 {"C:\\" + std::string(60, 'X')},
                 "",
                 true,
                 1,
                 "\anewjet: data directory too long (at most 51 characters)\r\n"}),
    [](const testing::TestParamInfo<EarlyEnd>& info) { return std::string(info.param.name); });

// Compares the whole output, where the table above only looks for the message within it.
TEST(NewjetRun, TooManyArgumentsIsAllThatIsWritten) {
  Fixture t;
  const testsupport::ProgramRun run = t.run({"a", "b"}, "");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, shown("\anewjet: too many arguments\r\n")) << "not even a clear screen";
}

// Keys: A chooses DOT, N rejects it, B chooses LASER, Y accepts. Only LASER may be installed, so
// the first choice must be forgotten.
TEST(NewjetRun, AnswerNShowsTheBannerAndTheListAgain) {
  Fixture t;
  const testsupport::ProgramRun run = t.run({}, "a\rn\rb\ry\r");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(count(run.out, kBanner), 2u);
  EXPECT_EQ(count(run.out, "WORDLOOM supports the following printers:"), 2u);
  EXPECT_TRUE(t.has("hd/WORDLOOM/LASER.PRT"));
  EXPECT_FALSE(t.has("hd/WORDLOOM/DOT.PRT")) << "the second choice replaced the first";
}

// Answers X, then an empty line, then Y. Neither of the first two counts as yes or no, so the
// question appears three times while the banner, unlike after N, appears once.
TEST(NewjetRun, AnyOtherAnswerAsksAgainOnTheNextLine) {
  Fixture t;
  const testsupport::ProgramRun run = t.run({}, "a\rx\r\ry\r");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  testsupport::VirtualScreen before;
  before.feed(run.out.substr(0, run.out.rfind("\x1b[0;37;40m")));  // up to the last clear
  const std::string q = "Is this correct (Y/N) ?";
  int row = -1;
  for (int r = 0; r < 25 && row < 0; ++r) {
    // The key typed was a small x; the screen shows it as a capital.
    if (before.row(r) == q + " X") row = r;
  }
  // Stops here when no row matched, as -1 would make the row checks below meaningless.
  ASSERT_GE(row, 0) << before.text();
  EXPECT_EQ(before.row(row + 1), q);
  EXPECT_EQ(before.row(row + 2), q + " Y");
  EXPECT_EQ(count(run.out, q), 3u);
  EXPECT_EQ(count(run.out, kBanner), 1u);
}

// An argument wins over the variable, and C:\WORDLOOM is used when neither gives a value. Text
// from a semicolon on is dropped, slashes become backslashes, letters become capitals, and a
// trailing backslash is kept in the messages.
TEST(NewjetRun, DataDirectoryFromArgumentEnvironmentOrDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> wordloom;
    const char* shown;
    const char* folder;  // under the hard disk
  };
  const Case cases[] = {
      {"Default", {}, {}, "C:\\WORDLOOM", "WORDLOOM"},
      {"EmptyVariable", {}, "", "C:\\WORDLOOM", "WORDLOOM"},
      {"Argument", {"c:/wp/data"}, "c:\\other", "C:\\WP\\DATA", "WP/DATA"},
      {"ArgumentWithSemicolon", {"c:\\wp\\data;rest"}, {}, "C:\\WP\\DATA", "WP/DATA"},
      {"EnvironmentWithSemicolon", {}, "c:\\wp\\data;c:\\other", "C:\\WP\\DATA", "WP/DATA"},
      {"TrailingBackslash", {"c:\\wp\\data\\"}, {}, "C:\\WP\\DATA\\", "WP/DATA"},
      {"EnvironmentWithBlank", {}, "c:\\my data", "C:\\MY DATA", "MY DATA"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so files installed by one cannot satisfy the next. Each target
    // folder needs its own WORDLOOM.FNT, because a run without an installed library fails.
    Fixture t;
    fs::create_directories(t.hd() + "/WP/DATA");
    t.put("hd/WP/DATA/WORDLOOM.FNT", makelib({{"OLDFONT", "old"}}));
    fs::create_directories(t.hd() + "/MY DATA");
    t.put("hd/MY DATA/WORDLOOM.FNT", makelib({{"OLDFONT", "old"}}));
    const testsupport::ProgramRun run = t.run(c.args, "b\ry\r", c.wordloom);  // B: LASER
    ASSERT_EQ(run.exit_code, 0) << c.name << "\n" << run.out << run.err;
    EXPECT_NE(
        run.out.find(shown(std::string("New printers will be installed in ") + c.shown + "\r\n")),
        std::string::npos)
        << c.name;
    EXPECT_NE(run.out.find(shown(std::string("Copying printer files to ") + c.shown + "\r\n")),
              std::string::npos)
        << c.name;
    const std::string dir = std::string("hd/") + c.folder;
    EXPECT_TRUE(t.has(dir + "/LASER.PRT") && t.get(dir + "/LASER.PRT") == t.get("dist/LASER.PRT"))
        << c.name;
    const Library lib = readlib(t.get(dir + "/WORDLOOM.FNT"));
    EXPECT_TRUE(lib.compact()) << c.name;
    EXPECT_TRUE(lib.bytes("SANS12") == Fixture::source()[1].second) << c.name;
    // Only the chosen data directory was written.
    const std::string other = std::string(c.folder) == "WORDLOOM" ? "hd/WP/DATA" : "hd/WORDLOOM";
    // The folder looked at is WP/DATA for the two cases that use the default, and WORDLOOM for the
    // rest.
    EXPECT_FALSE(t.has(other + "/LASER.PRT")) << c.name;
  }
}

// The choice is valid and confirmed, so only the absent library can end the run. LASER.PRT must
// not be there afterwards, which pins the order: library first, description files later.
TEST(NewjetRun, MissingInstalledLibraryStopsBeforeAnyDescriptionFileIsCopied) {
  Fixture t;
  fs::remove(t.hd() + "/WORDLOOM/WORDLOOM.FNT");
  const testsupport::ProgramRun run = t.run({}, "b\ry\r");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find(shown("Can't create FONTS file \"C:\\WORDLOOM\\WORDLOOM.FNT\"\r\n"
                               "\aWORDLOOM install NOT completed!\r\n")),
            std::string::npos)
      << run.out;
  EXPECT_FALSE(t.has("hd/WORDLOOM/LASER.PRT"));
}

}  // namespace
}  // namespace newjete2e
