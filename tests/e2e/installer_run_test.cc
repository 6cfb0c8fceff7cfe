// The built installer over a sample distribution set made by the built
// mkdist: complete installations for each kind of computer, failures, and
// the dialogue as the user sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/e2e/installer_fixture.h"

namespace installere2e {
namespace {

const std::string kHardDisk = "Hard Disk (Korvex 70HD, Korvex 50HD, IBM PC-XT, IBM PC-AT)";

// The fonts library must hold exactly the fonts, with a directory area
// exactly as large as their entries.
void expect_fonts(const std::string& bytes, const Members& want) {
  Library lib = readlib(bytes);
  ASSERT_TRUE(lib.ok);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(lib.members(), want);
  int32_t size = 0;
  for (const auto& m : want) size += static_cast<int32_t>(m.first.size() + 5);
  EXPECT_EQ(lib.dircap, size);
  EXPECT_EQ(lib.dirused, size);
}

TEST(InstallerE2E, HardDisk) {
  Installation inst;
  testsupport::ProgramRun r = inst.run("C\n\nfgi\nY\n\n" + swap_a() + "\n" + swap_a() + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto files = host_tree(inst.hard());
  std::vector<std::string> prts = inst.printers();
  std::set<std::string> want = {
      "BIN/WORDLOOM.EXE",      "BIN/WORDLOOM.OVL",      "WORDLOOM/WORDLOOM.FNT",
      "WORDLOOM/WORDLOOM.DEF", "WORDLOOM/WORDLOOM.FMT", "WORDLOOM/WORDLOOM.KEY",
      "WORDLOOM/WORDLOOM.PCD", "WORDLOOM/WORDLOOM.HLP", "WORDLOOM/WORDLOOM.MSG",
      "WORDLOOM/LOOMWORD.MST", "WORDLOOM/LOOMWORD.RAM", "WORDLOOM/WORDLOOM.USR",
      "WORDLOOM/LETTER.DTP",   "WORDLOOM/MEMO.DTP",     "WORDLOOM/REPORT.DTP",
      "WORDLOOM/LABELS.DTP"};
  for (char c : std::string("FGI")) want.insert("WORDLOOM/" + prts[c - 'A'] + ".PRT");
  EXPECT_EQ(names(files), want);

  struct Copy {
    const char* installed;
    const char* disk;
    const char* source;
  } copies[] = {
      {"BIN/WORDLOOM.EXE", "install", "LOOMS-PC.EXE"},
      {"BIN/WORDLOOM.OVL", "install", "LOOMS-PC.OVL"},
      {"WORDLOOM/WORDLOOM.HLP", "install", "LOOMS-PC.HLP"},
      {"WORDLOOM/WORDLOOM.MSG", "install", "LOOMS-PC.MSG"},
      {"WORDLOOM/WORDLOOM.DEF", "install", "WORDLOOM.DEF"},
      {"WORDLOOM/WORDLOOM.FMT", "install", "WORDLOOM.FMT"},
      {"WORDLOOM/WORDLOOM.KEY", "install", "WORDLOOM.KEY"},
      {"WORDLOOM/WORDLOOM.PCD", "install", "WORDLOOM.PCD"},
      {"WORDLOOM/REPORT.DTP", "install", "REPORT.DTP"},
      {"WORDLOOM/LOOMWORD.RAM", "speller2", "LARGELEX.RAM"},
      {"WORDLOOM/WORDLOOM.USR", "speller2", "WORDLOOM.USR"},
  };
  for (const Copy& c : copies)
    EXPECT_EQ(files[c.installed], inst.dist_file(c.disk, c.source)) << c.installed;
  for (char c : std::string("FGI")) {
    std::string prt = prts[c - 'A'] + ".PRT";
    EXPECT_EQ(files["WORDLOOM/" + prt], inst.dist_file("install", prt));
  }
  EXPECT_EQ(files["WORDLOOM/LOOMWORD.MST"], inst.dist_file("speller1", "LARGELX1.MST") +
                                                inst.dist_file("speller2", "LARGELX2.MST"));
  expect_fonts(files["WORDLOOM/WORDLOOM.FNT"], inst.fonts_for("FGI"));

  const std::string success = "\aWORDLOOM successfully installed on " + kHardDisk + "\r\r\n";
  ASSERT_GE(r.out.size(), success.size());
  EXPECT_EQ(r.out.substr(r.out.size() - success.size()), success);
}

// Large files go through whole: a 64 MiB program file and fonts of many
// blocks each.
TEST(InstallerE2E, LargeSetOnAHardDisk) {
  Installation inst(true);
  testsupport::ProgramRun r =
      inst.run("C\n\nABCDEFGHIJ\nY\n\n" + swap_a() + "\n" + swap_a() + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto files = host_tree(inst.hard());
  EXPECT_EQ(files["BIN/WORDLOOM.EXE"], inst.dist_file("install", "LOOMS-PC.EXE"));
  EXPECT_EQ(files["BIN/WORDLOOM.EXE"].size(), 64u << 20);
  expect_fonts(files["WORDLOOM/WORDLOOM.FNT"], inst.fonts_for("ABCDEFGHIJ"));
}

// A data directory that is the install disk itself, however it is spelled or
// whichever drive shows it: every file of the distribution keeps its bytes.
TEST(InstallerE2E, DataDirectoryOnTheInstallDiskLeavesItsFilesAlone) {
  for (const char* datadir : {"A:\\.", "A:\\X\\..", "A:.", "B:\\", "B:\\SUB\\.."}) {
    SCOPED_TRACE(datadir);
    Installation inst;
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const char* disk : {"install", "speller1", "speller2"})
      before[disk] = host_tree(inst.dist(disk));
    testsupport::ProgramRun r =
        inst.run("C\n\nfgi\nY\n\n" + swap_a() + "\n" + swap_a() + "\n",
                 {{"WORDLOOM", datadir}, {"DOS_DRIVE_B", inst.dist("install")}});
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    for (const auto& [disk, files] : before) {
      auto after = host_tree(inst.dist(disk));
      for (const auto& [name, bytes] : files) EXPECT_EQ(after[name], bytes) << disk << "/" << name;
    }
  }
}

TEST(InstallerE2E, OneAndAHalfMegabyteDiskette) {
  Installation inst;
  inst.set_blanks(1, "1.2M");
  testsupport::ProgramRun r =
      inst.run("B\nABCDEFGHIJ\nY\n\n\n" + swap_a() + "\n" + swap_a() + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto files = host_tree(inst.blank(0));
  std::set<std::string> want = {"WORDLOOM.EXE", "WORDLOOM.OVL", "WORDLOOM.FNT", "WORDLOOM.DEF",
                                "WORDLOOM.FMT", "WORDLOOM.KEY", "WORDLOOM.PCD", "WORDLOOM.HLP",
                                "WORDLOOM.MSG", "CONFIG.SYS",   "LOOMWORD.MST", "LOOMWORD.RAM",
                                "WORDLOOM.USR", "LETTER.DTP",   "MEMO.DTP",     "REPORT.DTP",
                                "LABELS.DTP"};
  for (const std::string& p : inst.printers()) want.insert(p + ".PRT");
  EXPECT_EQ(names(files), want);
  EXPECT_EQ(files["CONFIG.SYS"], inst.dist_file("install", "CONFIG.SYS"));
  EXPECT_EQ(files["WORDLOOM.EXE"], inst.dist_file("install", "LOOMS-PC.EXE"));
  EXPECT_EQ(files["LOOMWORD.MST"], inst.dist_file("speller1", "LARGELX1.MST") +
                                       inst.dist_file("speller2", "LARGELX2.MST"));
  EXPECT_EQ(files["LOOMWORD.RAM"], inst.dist_file("speller2", "LARGELEX.RAM"));
  expect_fonts(files["WORDLOOM.FNT"], inst.fonts_for("ABCDEFGHIJ"));
  EXPECT_TRUE(host_tree(inst.hard()).empty());
}

TEST(InstallerE2E, ThreeSixtyKDiskettesHoldEveryPrinter) {
  Installation inst;
  inst.set_blanks(3, "360K");
  // Blank disk, install disk, boot disk (swap B), speller diskette (swap B),
  // SPELLER2 (two swaps of A).
  testsupport::ProgramRun r = inst.run("A\nABCDEFGHIJ\nY\n\n\n" + swap_b() + "\n" + swap_b() +
                                       "\n" + swap_a() + swap_a() + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto first = host_tree(inst.blank(0));
  auto boot = host_tree(inst.blank(1));
  auto speller = host_tree(inst.blank(2));
  std::set<std::string> want = {"WORDLOOM.OVL", "WORDLOOM.FNT", "WORDLOOM.DEF", "WORDLOOM.FMT",
                                "WORDLOOM.KEY", "WORDLOOM.PCD", "WORDLOOM.HLP", "WORDLOOM.MSG",
                                "LETTER.DTP",   "MEMO.DTP",     "REPORT.DTP",   "LABELS.DTP"};
  for (const std::string& p : inst.printers()) want.insert(p + ".PRT");
  EXPECT_EQ(names(first), want);
  EXPECT_EQ(names(boot), (std::set<std::string>{"CONFIG.SYS", "WORDLOOM.EXE"}));
  EXPECT_EQ(names(speller), (std::set<std::string>{"WORDLOOM.MSG", "LOOMWORD.MST", "LOOMWORD.RAM",
                                                   "WORDLOOM.USR"}));
  EXPECT_EQ(speller["LOOMWORD.MST"], inst.dist_file("speller2", "SMALLEX.MST"));
  EXPECT_EQ(speller["LOOMWORD.RAM"], inst.dist_file("speller2", "SMALLEX.RAM"));
  EXPECT_EQ(speller["WORDLOOM.MSG"], inst.dist_file("install", "LOOMS-PC.MSG"));
  EXPECT_EQ(first["WORDLOOM.OVL"], inst.dist_file("install", "LOOMS-PC.OVL"));
  expect_fonts(first["WORDLOOM.FNT"], inst.fonts_for("ABCDEFGHIJ"));
  EXPECT_EQ(r.out.find("SPELLER1"), std::string::npos);
}

TEST(InstallerE2E, AnsweringNKeepsOnlyTheLastChoice) {
  Installation inst;
  testsupport::ProgramRun r =
      inst.run("C\n\nAG\nN\nC\n\nD\nY\n\n" + swap_a() + "\n" + swap_a() + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto files = host_tree(inst.hard());
  expect_fonts(files["WORDLOOM/WORDLOOM.FNT"], inst.fonts_for("D"));
  std::vector<std::string> prts = inst.printers();
  EXPECT_EQ(files.count("WORDLOOM/" + prts[0] + ".PRT"), 0u);
  EXPECT_EQ(files.count("WORDLOOM/" + prts[6] + ".PRT"), 0u);
  EXPECT_EQ(files.count("WORDLOOM/" + prts[3] + ".PRT"), 1u);
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(InstallerE2E, WrongDiskettesBringThePromptsBack) {
  Installation inst;
  // Install disk wanted: SPELLER1, SPELLER2, then LOOMS-PC. SPELLER1 wanted:
  // SPELLER2, LOOMS-PC, then SPELLER1. SPELLER2 wanted: at once.
  std::string a = swap_a();
  testsupport::ProgramRun r = inst.run("C\n\nA\nY\n" + a + "\n" + a + "\n" + a + "\n" + a + a +
                                       "\n" + a + "\n" + a + "\n" + a + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(count(r.out, "Insert install disk \"LOOMS-PC\" into drive A"), 3);
  EXPECT_EQ(count(r.out, "Insert speller install disk \"SPELLER1\" into drive A"), 3);
  EXPECT_EQ(count(r.out, "Insert speller install disk \"SPELLER2\" into drive A"), 1);
}

TEST(InstallerE2E, MissingLexiconPartStops) {
  Installation inst;
  std::string first = inst.dist_file("speller1", "LARGELX1.MST");
  ASSERT_TRUE(std::filesystem::remove(inst.dist("speller2") + "/LARGELX2.MST"));
  testsupport::ProgramRun r = inst.run("C\n\nA\nY\n\n" + swap_a() + "\n" + swap_a() + "\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(failure("Error opening file", "LARGELX2.MST")), std::string::npos) << r.out;
  EXPECT_EQ(host_tree(inst.hard())["WORDLOOM/LOOMWORD.MST"], first);
}

TEST(InstallerE2E, FullTargetStops) {
  struct Case {
    const char* size;
    const char* reported;
    const char* file;  // the partial file, under the hard disk
    const char* disk;
    const char* source;
  } cases[] = {
      {"150000", "C:\\BIN\\WORDLOOM.EXE", "BIN/WORDLOOM.EXE", "install", "LOOMS-PC.EXE"},
      {"400000", "LOOMWORD.MST", "WORDLOOM/LOOMWORD.MST", "speller1", "LARGELX1.MST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Installation inst;
    inst.set_hard_disk_size(c.size);
    // B is the daisy wheel printer, which needs few fonts.
    testsupport::ProgramRun r = inst.run("C\n\nB\nY\n\n" + swap_a() + "\n" + swap_a() + "\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(failure("Error writing file", c.reported)), std::string::npos) << r.out;
    std::string partial = host_tree(inst.hard())[c.file];
    std::string whole = inst.dist_file(c.disk, c.source);
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), whole.size());
    EXPECT_EQ(partial, whole.substr(0, partial.size()));
  }
}

// The program directory as DOS takes it: a blank stays in the name; '..'
// above the root and a doubled '\' stop with the directory error. The
// directory walk asks about each part: for C:\WL\\BIN it makes C:\WL, then
// asks about C:\WL\ (path not found, as a '\' after a name is in DOS) and
// fails to make it.
TEST(InstallerE2E, ProgramDirectoryAsDosTakesIt) {
  namespace fs = std::filesystem;
  {
    Installation inst;
    testsupport::ProgramRun r =
        inst.run("C\nC:\\MY BIN\nB\nY\n\n" + swap_a() + "\n" + swap_a() + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto files = host_tree(inst.hard());
    EXPECT_EQ(files["MY BIN/WORDLOOM.EXE"], inst.dist_file("install", "LOOMS-PC.EXE"));
    EXPECT_EQ(files["MY BIN/WORDLOOM.OVL"], inst.dist_file("install", "LOOMS-PC.OVL"));
    EXPECT_TRUE(fs::is_directory(inst.hard() + "/MY BIN"));
  }
  struct Case {
    const char* typed;
    const char* made;  // the folder made before the stop, under the hard disk
  } cases[] = {{"C:\\..\\UP", ""}, {"C:\\WL\\\\BIN", "WL"}, {"C:\\WL\\..\\..\\UP", "WL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Installation inst;
    const std::string around = fs::path(inst.hard()).parent_path().string();
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(around)) before.insert(e.path().string());
    testsupport::ProgramRun r =
        inst.run("C\n" + std::string(c.typed) + "\nB\nY\n\n" + swap_a() + "\n" + swap_a() + "\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(failure("Error creating directory", c.typed)), std::string::npos) << r.out;
    EXPECT_TRUE(host_tree(inst.hard()).empty()) << "no file written";
    std::set<std::string> folders;
    for (const auto& e : fs::recursive_directory_iterator(inst.hard())) {
      folders.insert(fs::relative(e.path(), inst.hard()).string());
    }
    EXPECT_EQ(folders, std::string(c.made).empty() ? std::set<std::string>{}
                                                   : std::set<std::string>{c.made});
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(around)) after.insert(e.path().string());
    EXPECT_EQ(after, before) << "nothing outside the hard disk";
  }
}

TEST(InstallerE2E, EndOfInputEndsEveryDialogue) {
  struct Case {
    const char* keys;
    const char* seen;  // on the screen when the input ends
  } cases[] = {
      {"", "Enter the letter corresponding to the type of computer you have :"},
      {"D\n", "'D'  does not correspond to a computer in the list:"},
      {"C\n", "be in your command search path:"},
      {"C\nD\n", "You must specify the drive letter."},
      {"C\nD:\n", "The pathname after the drive must begin with '\\'"},
      {"C\n\n", "WORDLOOM supports the following printers:"},
      {"C\n\nA\n", "Is this correct (Y/N) ?"},
      {"C\n\nA\nY\n", "Insert install disk \"LOOMS-PC\" into drive A and press ENTER :"},
      {"C\n\nA\nY\n\n", "Insert speller install disk \"SPELLER1\" into drive A and press ENTER :"},
  };
  Installation inst;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    testsupport::ProgramRun r = inst.run(c.keys);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.err.empty());
    testsupport::VirtualScreen screen;
    screen.feed(r.out);
    EXPECT_NE(screen.text().find(c.seen), std::string::npos) << screen.text();
  }
}

TEST(InstallerE2E, SummaryAsTheUserSeesIt) {
  Installation inst;
  testsupport::ProgramRun r = inst.run("C\nd:/tools\nBF\n", {{"WORDLOOM", "c:/wp/data;x"}});
  EXPECT_EQ(r.exit_code, 1);
  testsupport::VirtualScreen s;
  s.feed(r.out);
  std::vector<std::string> prts = inst.printers();
  std::string names =
      "       " + prts[1] + std::string(9 - prts[1].size(), ' ') + "       " + prts[5];
  // The first line is 83 characters long and wraps on the 80-column screen.
  EXPECT_EQ(s.text(), "Installing WORDLOOM on " + kHardDisk.substr(0, 57) + "\n" +
                          kHardDisk.substr(57) + ".\n" +
                          "Program files will be installed in D:\\TOOLS\n"
                          "WORDLOOM files will be installed in C:\\WP\\DATA\n"
                          "\n"
                          "The following printers will be installed:\n"
                          "\n" +
                          names +
                          "\n"
                          "\n"
                          "Is this correct (Y/N) ?");
}

TEST(InstallerE2E, ArgumentsAreIgnored) {
  Installation inst;
  std::map<std::string, std::string> env = {{"DOS_DRIVE_A", inst.drive_a()},
                                            {"DOS_DRIVE_C", inst.hard()}};
  testsupport::ProgramRun r = testsupport::run_program("installer", {"/X", "extra"}, env, "Q\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("'Q'  does not correspond"), std::string::npos);
}

}  // namespace
}  // namespace installere2e
