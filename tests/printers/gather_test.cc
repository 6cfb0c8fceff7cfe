#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/printers/fixtures.h"

namespace {

using console::Form;
using printertest::rendered_fatal;
using printertest::Rig;

// The names of a font name list.
std::vector<std::string> listed(const char* list) {
  std::vector<std::string> v;
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) v.emplace_back(p);
  return v;
}

using Names = std::vector<std::string>;

TEST(Gather, SharedFontsOnceInPrinterThenDirectoryOrder) {
  Rig rig(Form::kInstaller);
  rig.makelib("LASER.PRT", {{"COUR10", "c"}, {".DESC", "d"}, {"TIMES12", "t"}});
  rig.makelib("DOT.PRT", {{"DRAFT", "x"}, {"COUR10", "c"}, {"BIG", "b"}});
  char list[printers::kInstallerFontList] = {};
  rig.p().fonts.gatherfonts("LASER.PRT", list);
  rig.p().fonts.gatherfonts("DOT.PRT", list);
  EXPECT_EQ(listed(list), (Names{"COUR10", "TIMES12", "DRAFT", "BIG"}));
  // The end mark follows the last name.
  EXPECT_EQ(std::string(list, 26), std::string("COUR10\0TIMES12\0DRAFT\0BIG\0\0", 26));
  EXPECT_EQ(rig.out(), "");
}

TEST(Gather, OnlyDotMembersAddNothing) {
  Rig rig(Form::kUtility);
  rig.makelib("P.PRT", {{".A", "a"}, {".B", "b"}});
  char list[64] = {};
  rig.p().fonts.gatherfonts("P.PRT", list);
  EXPECT_EQ(list[0], '\0');
}

TEST(Gather, NamesDifferingInCaseAreTwoEntries) {
  Rig rig(Form::kInstaller);
  rig.makelib("A.PRT", {{"Font", "1"}});
  rig.makelib("B.PRT", {{"FONT", "2"}, {"Font", "3"}});
  char list[64] = {};
  rig.p().fonts.gatherfonts("A.PRT", list);
  rig.p().fonts.gatherfonts("B.PRT", list);
  EXPECT_EQ(listed(list), (Names{"Font", "FONT"}));
}

TEST(Gather, DeletedMembersAreNotFonts) {
  Rig rig(Form::kInstaller);
  rig.makelib("A.PRT", {{"GONE", "1"}, {"KEPT", "2"}});
  printers::Program& p = rig.p();
  const int16_t ch = p.channels.chopen("A.PRT", dosio::kModeUpdate);
  ASSERT_GE(ch, 0);
  ASSERT_EQ(p.library.libdelete(ch, "GONE"), 0);
  ASSERT_EQ(p.channels.chclose(ch), 0);
  char list[64] = {};
  p.fonts.gatherfonts("A.PRT", list);
  EXPECT_EQ(listed(list), (Names{"KEPT"}));
}

TEST(Gather, ShortFormDescriptionFile) {
  // Form word 0, a 14-byte header, one entry, a 16-bit length prefix.
  std::string b("\0\0\1\0\12\0\0\0\12\0\0\0\0\0\0\0", 16);
  b += std::string("\32\0\0\0", 4) + "SMALL\n";
  b += std::string("\2\0", 2) + "ab";
  Rig rig(Form::kInstaller);
  ASSERT_TRUE(rig.a().put_file("S.PRT", b));
  char list[64] = {};
  rig.p().fonts.gatherfonts("S.PRT", list);
  EXPECT_EQ(listed(list), (Names{"SMALL"}));
}

TEST(Gather, MissingFileAddsNothing) {
  Rig rig(Form::kInstaller);
  char list[64] = {'X', '\0', '\0'};
  rig.p().fonts.gatherfonts("NONE.PRT", list);
  EXPECT_EQ(listed(list), (Names{"X"}));
  EXPECT_EQ(rig.out(), "");
}

// A description file gives the names its directory walk reads: none when it
// is no library (or its used directory does not fit its area), all of them
// when only member blocks or counts are damaged, those before a damaged
// entry otherwise. The good file read after each shows that nothing was
// left open or half-done.
TEST(Gather, DamagedFilesGiveTheNamesTheirDirectoryHolds) {
  const std::string good = testsupport::makelib({{"F1", "abc"}, {"F2", "de"}});
  auto patch32 = [](std::string b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
  };
  const std::string longname = std::string(20, 'L');
  // good: header 24 bytes, entries at 24 ("F1": pos, name, LF = 7 bytes) and 31.
  struct Case {
    const char* what;
    std::string bytes;
    Names names;
  };
  const Names both = {"F1", "F2"};
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"plain text", "HELLO PRINTER\r\n", {}},
      {"form word with low bits", std::string("\1\x80", 2) + good.substr(2), {}},
      {"header cut short", good.substr(0, 12), {}},
      {"used beyond capacity", patch32(good, 8, 40), {}},
      {"capacity below used", patch32(good, 4, 7), {}},
      {"directory past the end", patch32(good, 4, 100000), both},
      {"dead beyond used", patch32(good, 12, 20), both},
      {"entry past the end", patch32(good, 24, 5000), both},
      {"entry inside the directory", patch32(good, 31, 26), both},
      {"length past the end", patch32(good, static_cast<size_t>(good.size()) - 6, 999), both},
      {"negative length", patch32(good, static_cast<size_t>(good.size()) - 6, 0x80000000u), both},
      {"file cut inside the data", good.substr(0, good.size() - 1), both},
      {"directory cut inside an entry", good.substr(0, 33), {"F1"}},
      {"a name of 20 characters",
       testsupport::makelib({{"F1", "abc"}, {longname, "l"}, {"F2", "de"}}),
       {"F1", longname.substr(0, 14), "F2"}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    Rig rig(Form::kInstaller);
    ASSERT_TRUE(rig.a().put_file("BAD.PRT", t.bytes));
    ASSERT_TRUE(rig.a().put_file("GOOD.PRT", good));
    char list[64] = {};
    for (int round = 0; round < 6; ++round) rig.p().fonts.gatherfonts("BAD.PRT", list);
    EXPECT_EQ(listed(list), t.names);
    list[0] = '\0';
    rig.p().fonts.gatherfonts("GOOD.PRT", list);
    EXPECT_EQ(listed(list), both);
    EXPECT_EQ(rig.out(), "");
  }
}

TEST(FontDirSize, SumOfEntrySizes) {
  EXPECT_EQ(printers::Fonts::fontdirsize(""), 0);
  EXPECT_EQ(printers::Fonts::fontdirsize(std::string("A\0FONT2\0", 9).c_str()), 16);
  EXPECT_EQ(printers::Fonts::fontdirsize(std::string("ABCDEFGHIJKLMN\0", 16).c_str()), 19);
}

TEST(AddFontName, AppendsOnceByteForByte) {
  Rig rig(Form::kInstaller);
  char list[64];
  std::memset(list, 'Z', sizeof list);
  list[0] = '\0';  // emptied as the installer does: the first byte only
  printers::Fonts& f = rig.p().fonts;
  for (const char* n : {"B", "A", "B", "b", "A"}) f.addfontname(n, list);
  EXPECT_EQ(std::string(list, 8), std::string("B\0A\0b\0\0Z", 8));
}

struct CapacityCase {
  Form form;
  int capacity;
};

void PrintTo(const CapacityCase& c, std::ostream* os) {
  *os << printertest::formname(c.form) << ", " << c.capacity << " bytes";
}

class Capacity : public ::testing::TestWithParam<CapacityCase> {};

// Names of 14 characters take 15 bytes; the list needs one more for its end
// mark. The name that would cross the capacity stops the run before the
// list is touched.
TEST_P(Capacity, FullListIsAFatalStopNeverAnOverflow) {
  const CapacityCase& t = GetParam();
  Rig rig(t.form);
  printers::Fonts& f = rig.p().fonts;
  std::vector<char> list(static_cast<size_t>(t.capacity) + 32, '\x55');
  list[0] = '\0';
  const int fit = (t.capacity - 1) / 15;
  char name[16];
  for (int i = 0; i < fit; ++i) {
    std::snprintf(name, sizeof name, "FONT%010d", i);
    f.addfontname(name, list.data());
  }
  const int used = fit * 15;
  // A last short name that ends exactly at the capacity still fits.
  const int room = t.capacity - used - 2;
  ASSERT_GT(room, 0);
  const std::string last(static_cast<size_t>(room), 'L');
  f.addfontname(last.c_str(), list.data());
  EXPECT_EQ(list[static_cast<size_t>(t.capacity) - 1], '\0');
  EXPECT_EQ(listed(list.data()).size(), static_cast<size_t>(fit) + 1);
  EXPECT_EQ(rig.out(), "");

  // One byte longer would put the end mark one past the capacity.
  std::vector<char> over(list.size(), '\x55');
  over[0] = '\0';
  Rig fresh(t.form);
  for (int i = 0; i < fit; ++i) {
    std::snprintf(name, sizeof name, "FONT%010d", i);
    fresh.p().fonts.addfontname(name, over.data());
  }
  const std::string longer(static_cast<size_t>(room) + 1, 'L');
  const std::vector<char> full = over;
  auto stopped = fresh.run([&] { fresh.p().fonts.addfontname(longer.c_str(), over.data()); });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(over, full);
  EXPECT_EQ(over[static_cast<size_t>(t.capacity)], '\x55');

  const std::vector<char> before = list;
  auto code = rig.run([&] { f.addfontname("X", list.data()); });
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(list, before);
  EXPECT_EQ(rig.out(), rendered_fatal(t.form, "Too many fonts for the selected printers", "X"));
}

INSTANTIATE_TEST_SUITE_P(Gather, Capacity,
                         ::testing::Values(CapacityCase{Form::kInstaller, 2250},
                                           CapacityCase{Form::kUtility, 2000}),
                         [](const auto& info) {
                           return std::string(printertest::formname(info.param.form));
                         });

TEST(Gather, FullListThroughAFileNamesTheFile) {
  Rig rig(Form::kUtility);
  printertest::Members members;
  char name[16];
  for (int i = 0; i < 140; ++i) {
    std::snprintf(name, sizeof name, "FONT%010d", i);
    members.push_back({name, ""});
  }
  ASSERT_TRUE(rig.a().put_file("BIG.PRT", testsupport::makelib(members)));
  std::vector<char> list(printers::kUtilityFontList, '\0');
  auto code = rig.run([&] { rig.p().fonts.gatherfonts("BIG.PRT", list.data()); });
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(rig.out(),
            rendered_fatal(Form::kUtility, "Too many fonts for the selected printers", "BIG.PRT"));
  EXPECT_EQ(listed(list.data()).size(), 133u);
}

}  // namespace
