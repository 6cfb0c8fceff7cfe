// Whole runs of the printer-add utility over memory media: what the user
// sees, what ends up in the data directory, and the early ends that must
// leave every file as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

#include "tests/newjet/rig.h"
#include "tests/support/fault/fault_medium.h"

namespace newjettest {
namespace {

const std::string kClear = "\x1b[0;37;40m\x1b[2J\x1b[1;1H";
const std::string kBanner = shown("                       WORDLOOM PRINTER INSTALLATION\r\n\n");

TEST(NewjetFlow, AddsOnePrinterWithItsFontsAndDescriptionFile) {
  Rig rig("a\rY\r");
  const std::string laser = rig.file('A', "LASER.PRT");
  EXPECT_EQ(rig.run(), 0);

  const std::string summary = kClear +
                              shown(
                                  "New printers will be installed in C:\\WORDLOOM\r\n"
                                  "\r\nThe following printers will be installed:\r\n"
                                  "       LASER    \r\n\r\n"
                                  "Is this correct (Y/N) ? ") +
                              " \b" + "Y\r\n";
  const std::string install = kClear + shown(
                                           "Extracting fonts for installed printers\r\n"
                                           "                \rROMAN10\r"
                                           "                \rSANS12\r"
                                           "Compressing FONTS file\r"
                                           "Copying printer files to C:\\WORDLOOM\r\n"
                                           "                    \rLASER.PRT\r"
                                           "\aNew printer files successfully installed.\r\n");
  EXPECT_EQ(rig.out().rfind(kClear + kBanner, 0), 0u) << "the run starts with the banner";
  EXPECT_NE(rig.out().find(summary + install), std::string::npos) << rig.out();

  EXPECT_EQ(rig.file('C', "WORDLOOM\\LASER.PRT"), laser);
  EXPECT_EQ(rig.file('C', "WORDLOOM\\DOT.PRT"), "<missing>");
  const Library lib = readlib(rig.file('C', "WORDLOOM\\WORDLOOM.FNT"));
  ASSERT_TRUE(lib.ok);
  EXPECT_TRUE(lib.compact()) << "dead entries " << lib.deleted << ", dircap " << lib.dircap
                             << ", dirused " << lib.dirused;
  const Members want = {
      {"ROMAN10", kSourceFonts[0].second}, {"OLDFONT", "old"}, {"SANS12", kSourceFonts[1].second}};
  for (const auto& [name, bytes] : want) {
    EXPECT_EQ(lib.count(name), 1) << name;
    ASSERT_NE(lib.find(name), nullptr) << name;
    EXPECT_EQ(*lib.find(name), bytes) << name;
  }
  EXPECT_EQ(lib.live.size(), want.size());
  EXPECT_EQ(lib.find("GONE"), nullptr);
  EXPECT_EQ(lib.find(".SETUP"), nullptr) << "members starting with '.' are no fonts";
}

TEST(NewjetFlow, SeveralPrintersShareAFontThatIsCopiedOnce) {
  Rig rig("cba\rY\r");
  EXPECT_EQ(rig.run(), 0);
  // Letter order, not typing order.
  EXPECT_NE(rig.out().find(shown("       LASER           DOT             INK      \r\n\r\n")),
            std::string::npos);
  EXPECT_NE(
      rig.out().find("\rLASER.PRT\r                    \rDOT.PRT\r                    \rINK.PRT\r"),
      std::string::npos);
  for (const char* prt : {"LASER.PRT", "DOT.PRT", "INK.PRT"}) {
    EXPECT_EQ(rig.file('C', std::string("WORDLOOM\\") + prt), rig.file('A', prt)) << prt;
  }
  const Library lib = readlib(rig.file('C', "WORDLOOM\\WORDLOOM.FNT"));
  EXPECT_TRUE(lib.compact());
  for (const auto& [name, bytes] : kSourceFonts) {
    if (name == "EXTRA") {
      EXPECT_EQ(lib.find(name), nullptr);
      continue;
    }
    EXPECT_EQ(lib.count(name), 1) << name;
    ASSERT_NE(lib.find(name), nullptr) << name;
    EXPECT_EQ(*lib.find(name), bytes) << name;
  }
  EXPECT_EQ(rig.out().find("\rROMAN10\r"), rig.out().rfind("\rROMAN10\r")) << "copied once";
  // The files of the distribution are read, never changed.
  EXPECT_EQ(rig.file('A', "FONTS.FNT"), makelib(kSourceFonts));
}

// Every early end leaves both drives byte for byte as they were.
struct EarlyEnd {
  const char* name;
  std::vector<std::string> args;
  const char* keys;
  bool printers;
  int code;
  std::string output;  // the whole output when exact, else a part of it
  bool exact;
};

void PrintTo(const EarlyEnd& c, std::ostream* os) {
  *os << c.name;
}

class NewjetEarlyEnd : public testing::TestWithParam<EarlyEnd> {};

TEST_P(NewjetEarlyEnd, LeavesEveryFileUntouched) {
  const EarlyEnd& e = GetParam();
  Rig rig(e.keys);
  if (!e.printers) {
    for (const char* f : {"LASER.PRT", "DOT.PRT", "INK.PRT"}) rig.a().remove({f});
  }
  rig.machine().set_break_checking(true);
  const auto a = snapshot(rig.a());
  const auto c = snapshot(rig.c());
  EXPECT_EQ(rig.run(e.args), e.code);
  if (e.exact) {
    EXPECT_EQ(rig.out(), shown(e.output));
  } else {
    EXPECT_NE(rig.out().find(shown(e.output)), std::string::npos) << rig.out();
  }
  EXPECT_EQ(snapshot(rig.a()), a);
  EXPECT_EQ(snapshot(rig.c()), c);
  EXPECT_TRUE(rig.machine().break_checking()) << "the Ctrl-Break state is left alone";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewjetEarlyEnd,
    testing::Values(
        EarlyEnd{
            "TwoArguments", {"C:\\WP", "X"}, "", true, 1, "\anewjet: too many arguments\r\n", true},
        EarlyEnd{"ThreeArguments",
                 {"a", "b", "c"},
                 "",
                 true,
                 1,
                 "\anewjet: too many arguments\r\n",
                 true},
        // The catalogue comes before the command line.
        EarlyEnd{"NoPrinterFiles",
                 {"C:\\WP", "X"},
                 "",
                 false,
                 1,
                 "\aNo printer description files present\r\n",
                 true},
        EarlyEnd{"NoPrinterChosen", {}, "\r", true, 0, "\r\n\nNo printers installed.\r\n", false},
        EarlyEnd{"OnlySeparators", {}, " ,\r", true, 0, "\r\n\nNo printers installed.\r\n", false},
        EarlyEnd{"NothingChosenAfterN",
                 {},
                 "a\rN\r\r",
                 true,
                 0,
                 "\r\n\nNo printers installed.\r\n",
                 false},
        EarlyEnd{"DataDirectoryTooLong",
                 {std::string(60, 'D')},
                 "",
                 true,
                 1,
                 "\anewjet: data directory too long (at most 51 characters)\r\n",
                 true}),
    [](const testing::TestParamInfo<EarlyEnd>& info) { return std::string(info.param.name); });

TEST(NewjetFlow, TooManyPrinterFilesEndsWithTheCataloguesMessage) {
  Rig rig("", true);
  for (int i = 0; i < 27; ++i) {
    std::string name = "P";
    name += std::to_string(i);
    rig.a().put_file(name + ".PRT", makelib({}));
  }
  EXPECT_EQ(rig.run(), 1);
  EXPECT_EQ(rig.out(), shown("\aToo many printer description files\r\n"));
}

TEST(NewjetFlow, EmptyAnswerNeedsNoInstalledLibrary) {
  Rig rig("\r");
  rig.c().remove({"WORDLOOM", "WORDLOOM.FNT"});
  EXPECT_EQ(rig.run(), 0);
  EXPECT_EQ(rig.cfault().calls(platform::FaultOp::kOpen), 0);
}

TEST(NewjetFlow, AnswerNRestartsAtTheBannerAndTheNewChoiceReplacesTheOld) {
  Rig rig("a\rN\rb\rY\r");
  EXPECT_EQ(rig.run(), 0);
  const std::string& out = rig.out();
  const size_t first = out.find(kClear + kBanner);
  const size_t second = out.find(kClear + kBanner, first + 1);
  ASSERT_NE(second, std::string::npos) << "the banner is shown again";
  EXPECT_NE(out.find(shown("\r\nWORDLOOM supports the following printers:\r\n\n"), second),
            std::string::npos);
  EXPECT_NE(out.find(shown("       DOT      \r\n\r\n"), second), std::string::npos);
  EXPECT_EQ(rig.file('C', "WORDLOOM\\DOT.PRT"), rig.file('A', "DOT.PRT"));
  EXPECT_EQ(rig.file('C', "WORDLOOM\\LASER.PRT"), "<missing>");
  const Library lib = readlib(rig.file('C', "WORDLOOM\\WORDLOOM.FNT"));
  EXPECT_NE(lib.find("DRAFT"), nullptr);
  EXPECT_EQ(lib.find("SANS12"), nullptr) << "only the fonts of the final choice";
}

TEST(NewjetFlow, OtherAnswersAskAgainOnTheNextLine) {
  // X, an empty answer and a second letter that the one-character field drops.
  Rig rig("a\rX\r\rnq\ra\ryes\r");
  EXPECT_EQ(rig.run(), 0);
  const std::string& out = rig.out();
  const std::string q = "Is this correct (Y/N) ? ";
  EXPECT_NE(out.find(q + " \bX\r\n" + q + " \b\r\n" + q + " \bN\r\n"), std::string::npos) << out;
  // N restarted the dialogue; the second choice (A again) is confirmed by "yes".
  EXPECT_NE(out.find(q + " \bY\r\n" + kClear + "Extracting"), std::string::npos);
}

TEST(NewjetFlow, QuestionsStandOnConsecutiveScreenLines) {
  Rig rig("a\rX\rX\r");
  EXPECT_EQ(rig.run(), 1) << "the input ends while the question waits";
  const testsupport::VirtualScreen s = rig.screen();
  int row = -1;
  for (int r = 0; r < 25; ++r) {
    if (s.row(r) == "Is this correct (Y/N) ? X") {
      row = r;
      break;
    }
  }
  ASSERT_GE(row, 0) << s.text();
  EXPECT_EQ(s.row(row + 1), "Is this correct (Y/N) ? X");
  EXPECT_EQ(s.row(row + 2), "Is this correct (Y/N) ?");
}

TEST(NewjetFlow, InvalidLetterShowsTheListAgainBelowTheMessage) {
  Rig rig("d\ra\rY\r");
  EXPECT_EQ(rig.run(), 0);
  EXPECT_NE(rig.out().find(kClear +
                           shown("D' \ais not a valid printer letter.\r\n\r\nWORDLOOM supports")),
            std::string::npos);
  EXPECT_EQ(rig.file('C', "WORDLOOM\\LASER.PRT"), rig.file('A', "LASER.PRT"));
}

TEST(NewjetFlow, BreakCheckingIsOffWhileFilesAreWrittenAndRestoredAtTheEnd) {
  for (bool on : {true, false}) {
    Rig rig("a\rY\r");
    rig.machine().set_break_checking(on);
    EXPECT_EQ(rig.run(), 0);
    EXPECT_TRUE(rig.newjet().fontlist[0] != '\0');
    EXPECT_EQ(rig.program().dialogue.saved_break, on ? 1 : 0);
    EXPECT_TRUE(rig.program().dialogue.breakoff_flag);
    EXPECT_EQ(rig.machine().break_checking(), on);
  }
}

TEST(NewjetFlow, FontsNeededByNoChosenPrinterLeaveTheLibraryCompacted) {
  // A printer without fonts still compacts WORDLOOM.FNT: the dead entry goes.
  Rig rig("a\rY\r");
  rig.a().remove({"LASER.PRT"});
  rig.a().remove({"DOT.PRT"});
  rig.a().remove({"INK.PRT"});
  rig.a().put_file("PLAIN.PRT", makelib({{".INIT", "x"}}));
  EXPECT_EQ(rig.run(), 0);
  const Library lib = readlib(rig.file('C', "WORDLOOM\\WORDLOOM.FNT"));
  EXPECT_TRUE(lib.compact());
  EXPECT_EQ(lib.members(), kInstalledFonts);
}

TEST(NewjetFlow, MoreFontsThanTheListHoldsStopBeforeAnythingIsWritten) {
  // 140 names of 14 characters need 2101 bytes; the list holds 2000.
  Members fonts;
  Members source;
  for (int i = 0; i < 140; ++i) {
    char name[24];  // room for any int, so the format cannot be cut
    std::snprintf(name, sizeof name, "FONTNUMBER%04d", i);
    fonts.emplace_back(name, "");
    source.emplace_back(name, "x");
  }
  Rig rig("a\rY\r", true);
  rig.a().put_file("BIG.PRT", makelib(fonts));
  rig.a().put_file("FONTS.FNT", makelib(source));
  rig.c().put_file("WORDLOOM\\WORDLOOM.FNT", makelib(kInstalledFonts));
  const auto before = snapshot(rig.c());
  EXPECT_EQ(rig.run(), 1);
  EXPECT_NE(rig.out().find(fatal("Too many fonts for the selected printers", "BIG.PRT")),
            std::string::npos)
      << rig.out();
  EXPECT_EQ(snapshot(rig.c()), before);
}

}  // namespace
}  // namespace newjettest
