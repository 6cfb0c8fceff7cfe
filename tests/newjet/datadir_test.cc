// Where the data directory comes from: the one argument, the WORDLOOM
// variable or the default; cut at ';', upper case, '/' made '\'.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/newjet/rig.h"

namespace newjettest {
namespace {

TEST(NewjetText, UpcaseAndFixslashChangeOnlyTheirOwnCharacters) {
  struct Case {
    const char* in;
    const char* up;
    const char* fixed;
  };
  const Case cases[] = {
      {"c:/wp/data", "C:/WP/DATA", "c:\\wp\\data"},
      {"Az`{@[_\xe4", "AZ`{@[_\xe4", "Az`{@[_\xe4"},
      {"", "", ""},
      {"//a\\b", "//A\\B", "\\\\a\\b"},
  };
  for (const Case& c : cases) {
    char a[32] = {};
    char b[32] = {};
    std::strcpy(a, c.in);
    std::strcpy(b, c.in);
    newjet::upcase(a);
    newjet::fixslash(b);
    EXPECT_STREQ(a, c.up) << c.in;
    EXPECT_STREQ(b, c.fixed) << c.in;
  }
}

TEST(NewjetCommandLine, WordsAreSplitAtBlanksAndTabsWhateverTheHostPassed) {
  struct Case {
    std::vector<std::string> host;  // the arguments as the host passes them
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {{}, {}},
      {{"c:/wp"}, {"c:/wp"}},
      {{"C:\\MY DIR"}, {"C:\\MY", "DIR"}},
      {{"\tC:\\WP  "}, {"C:\\WP"}},
      {{"", "  ", "\t"}, {}},
      {{"\"C:\\A B\""}, {"\"C:\\A", "B\""}},
      {{"a", "b c", "d"}, {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage = c.host;
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    const char* words[8] = {};
    const int n = newjet::commandwords(static_cast<int>(argv.size()), argv.data(), words, 8);
    std::vector<std::string> got(words, words + (n < 8 ? n : 8));
    EXPECT_EQ(got, c.words) << (c.host.empty() ? "" : c.host[0]);
  }
}

TEST(NewjetCommandLine, CountsEveryWordButKeepsOnlyAsManyAsAsked) {
  std::string host = "one two three";
  char* argv[] = {host.data()};
  const char* words[2] = {};
  EXPECT_EQ(newjet::commandwords(1, argv, words, 2), 3);
  EXPECT_STREQ(words[0], "one");
  EXPECT_STREQ(words[1], "two");
}

struct Source {
  const char* name;
  std::optional<std::string> arg;
  std::optional<std::string> env;
  std::string want;
};

void PrintTo(const Source& c, std::ostream* os) {
  *os << c.name;
}

class NewjetDataDir : public testing::TestWithParam<Source> {};

TEST_P(NewjetDataDir, ComesFromArgumentEnvironmentOrDefault) {
  const Source& s = GetParam();
  Rig rig;
  if (s.env) rig.machine().set_env("WORDLOOM", *s.env);
  rig.machine().set_env("wordloom", "E:\\LOWER");  // the name is exact
  EXPECT_EQ(rig.call([&] { rig.newjet().setdatadir(s.arg ? s.arg->c_str() : nullptr); }), -1);
  EXPECT_EQ(std::string(rig.newjet().datadir), s.want);
  EXPECT_EQ(rig.out(), "");
}

const std::string k51(51, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, NewjetDataDir,
    testing::Values(
        Source{"Default", {}, {}, "C:\\WORDLOOM"},
        Source{"Argument", "d:/wp/data", {}, "D:\\WP\\DATA"},
        Source{"ArgumentBeatsEnvironment", "d:\\a", "e:\\b", "D:\\A"},
        Source{"ArgumentCutAtSemicolon", "c:\\wp;x;y", {}, "C:\\WP"},
        Source{"Environment", {}, "c:\\wp;x", "C:\\WP"},
        Source{"EnvironmentWithoutSemicolon", {}, "f:/loom", "F:\\LOOM"},
        // Empty after the cut: as if the source were not there.
        Source{"EmptyArgumentFallsToEnvironment", ";x", "e:\\b", "E:\\B"},
        Source{"EmptyArgumentAndNoEnvironment", "", {}, "C:\\WORDLOOM"},
        Source{"EmptyEnvironment", {}, "", "C:\\WORDLOOM"},
        Source{"EnvironmentOnlySemicolon", {}, ";c:\\other", "C:\\WORDLOOM"},
        Source{"TrailingBackslashKept", "c:\\wp\\", {}, "C:\\WP\\"},
        Source{"LongestAccepted", "c:" + k51.substr(2), {}, "C:" + std::string(49, 'X')},
        Source{"LongestWithTrailingSlash", k51 + "/", {}, std::string(51, 'X') + "\\"},
        Source{
            "LongButCutShortEnough", k51 + ";" + std::string(100, 'y'), {}, std::string(51, 'X')}),
    [](const testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

TEST(NewjetDataDir, TooLongValuesAreRefusedBeforeTheDialogue) {
  const std::string msg = shown("\anewjet: data directory too long (at most 51 characters)\r\n");
  struct Case {
    std::optional<std::string> arg;
    std::optional<std::string> env;
  };
  const Case cases[] = {
      {std::string(52, 'd'), {}},  {std::string(51, 'd') + "\\\\", {}},
      {std::string(300, 'd'), {}}, {{}, std::string(65, 'e') + ";x"},
      {"", std::string(52, 'e')},
  };
  for (const Case& c : cases) {
    Rig rig("a\rY\r");
    if (c.env) rig.machine().set_env("WORDLOOM", *c.env);
    const auto before = snapshot(rig.c());
    std::vector<std::string> args;
    if (c.arg) args.push_back(*c.arg);
    EXPECT_EQ(rig.run(args), 1);
    EXPECT_EQ(rig.out(), msg);
    EXPECT_EQ(snapshot(rig.c()), before);
  }
}

// The paths the run writes, for data directories given in several ways.
TEST(NewjetDataDir, FilesLandInTheDataDirectoryWithOneBackslash) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    const char* shown;
    const char* dir;  // on drive C:
  };
  const Case cases[] = {
      {{}, {}, "C:\\WORDLOOM", "WORDLOOM"},
      {{"c:/wp/data"}, {}, "C:\\WP\\DATA", "WP\\DATA"},
      {{"c:\\wp\\data\\"}, {}, "C:\\WP\\DATA\\", "WP\\DATA"},
      {{}, "c:\\wp\\data;c:\\other", "C:\\WP\\DATA", "WP\\DATA"},
      {{"c:wp\\data"}, {}, "C:WP\\DATA", "WP\\DATA"},
  };
  for (const Case& c : cases) {
    Rig rig("a\rY\r");
    rig.c().put_file("WP\\DATA\\WORDLOOM.FNT", makelib(kInstalledFonts));
    if (c.env) rig.machine().set_env("WORDLOOM", *c.env);
    EXPECT_EQ(rig.run(c.args), 0) << c.shown << "\n" << rig.out();
    const std::string dir = c.dir;
    EXPECT_NE(
        rig.out().find(shown(std::string("New printers will be installed in ") + c.shown + "\r\n")),
        std::string::npos);
    EXPECT_NE(rig.out().find(shown(std::string("Copying printer files to ") + c.shown + "\r\n")),
              std::string::npos);
    EXPECT_EQ(rig.file('C', dir + "\\LASER.PRT"), rig.file('A', "LASER.PRT")) << c.shown;
    EXPECT_TRUE(readlib(rig.file('C', dir + "\\WORDLOOM.FNT")).compact()) << c.shown;
    EXPECT_NE(readlib(rig.file('C', dir + "\\WORDLOOM.FNT")).find("SANS12"), nullptr);
  }
}

TEST(NewjetDataDir, LongestDirectoryStillHoldsEveryPathTheRunWrites) {
  // 51 characters: C: and five levels of 7 characters and one of 8.
  std::string dir = "C:";
  std::string inside;
  for (int i = 0; i < 5; ++i) {
    dir += "\\LEVEL";
    dir += std::to_string(i);
    dir += "X";
    if (i) inside += "\\";
    inside += "LEVEL";
    inside += std::to_string(i);
    inside += "X";
  }
  dir += "\\ABCDEFGH";
  inside += "\\ABCDEFGH";
  ASSERT_EQ(dir.size(), 51u);
  Rig rig("a\rY\r", true);
  rig.a().put_file("ABCDEFGH.PRT", makelib({{"ROMAN10", ""}}));
  rig.a().put_file("FONTS.FNT", makelib(kSourceFonts));
  rig.c().put_file(inside + "\\WORDLOOM.FNT", makelib(kInstalledFonts, kInstalledDead));
  EXPECT_EQ(rig.run({dir}), 0) << rig.out();
  EXPECT_EQ(rig.file('C', inside + "\\ABCDEFGH.PRT"), rig.file('A', "ABCDEFGH.PRT"));
  const Library lib = readlib(rig.file('C', inside + "\\WORDLOOM.FNT"));
  EXPECT_TRUE(lib.compact()) << "the compaction's temporary file fits beside it";
  EXPECT_EQ(lib.bytes("ROMAN10"), kSourceFonts[0].second);
}

}  // namespace
}  // namespace newjettest
