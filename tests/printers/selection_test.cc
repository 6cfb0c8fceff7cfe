#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/printers/fixtures.h"
#include "tests/support/case_name.h"

namespace {

using console::Form;
using printertest::formname;
using printertest::rendered_msg;
using printertest::Rig;

const char* const kNames[] = {"P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8",
                              "P9", "Q0", "Q1", "Q2", "Q3", "Q4", "Q5", "Q6", "Q7",
                              "Q8", "Q9", "R0", "R1", "R2", "R3", "R4", "R5", nullptr};

// n printer files P0.PRT ... in drive A:, catalogued for the utility form by
// the caller's step, as its main flow does.
void putprinters(Rig& rig, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(rig.a().put_file(std::string(kNames[i]) + ".PRT", ""));
}

std::vector<std::string> names(const char* const* table) {
  std::vector<std::string> v;
  for (; *table != nullptr; ++table) v.emplace_back(*table);
  return v;
}

struct Chosen {
  std::optional<int> exit;
  int16_t count = -1;
  std::vector<std::string> chosen;
};

Chosen choose(Rig& rig, Form form, int n, char* fontlist) {
  printers::Catalogue& cat = rig.p().catalogue;
  Chosen r;
  const char* table[printers::kMaxPrinters + 1];
  for (auto& e : table) e = "unset";
  r.exit = rig.run([&] {
    if (form == Form::kUtility) {
      cat.printer_count = cat.scanprinters();
      EXPECT_EQ(cat.printer_count, n);
    }
    r.count = rig.p().selection.chooseprinters(table, fontlist);
  });
  if (!r.exit) r.chosen = names(table);
  return r;
}

struct AnswerCase {
  int printers;
  const char* keys;
  std::vector<std::string> chosen;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.printers << " printers, keys " << testsupport::case_name(c.keys);
}

class Answers : public ::testing::TestWithParam<std::tuple<Form, AnswerCase>> {};

TEST_P(Answers, ChooseInLetterOrder) {
  const auto& [form, t] = GetParam();
  Rig rig(form, t.keys);
  putprinters(rig, t.printers);
  char fontlist[16] = {};
  Chosen r = choose(rig, form, t.printers, fontlist);
  ASSERT_FALSE(r.exit.has_value()) << "exit " << *r.exit;
  EXPECT_EQ(r.chosen, t.chosen);
  EXPECT_EQ(r.count, static_cast<int16_t>(t.chosen.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Selection, Answers,
    ::testing::Combine(::testing::Values(Form::kInstaller, Form::kUtility),
                       ::testing::Values(
                           // The field holds three characters: "A, " is all that is stored.
                           AnswerCase{3, "A, B\r", {"P0"}}, AnswerCase{3, "b\r", {"P1"}},
                           AnswerCase{3, "CAC\r", {"P0", "P2"}},
                           AnswerCase{5, "E,D\r", {"P3", "P4"}}, AnswerCase{5, "  c\r", {"P2"}},
                           AnswerCase{26, "zA\r", {"P0", "R5"}}, AnswerCase{1, "A\r", {"P0"}},
                           // An invalid letter drops the marks of that answer.
                           AnswerCase{3, "A1\rB\r", {"P1"}}, AnswerCase{5, "F\rA\r", {"P0"}})),
    [](const auto& info) {
      const AnswerCase& c = std::get<1>(info.param);
      return std::string(formname(std::get<0>(info.param))) + "_" + std::to_string(c.printers) +
             "Printers_" + testsupport::case_name(c.keys);
    });

TEST(Selection, InstallerEmptyAnswerAsksAgain) {
  for (const char* keys : {"\rB\r", " , ,\rB\r"}) {
    SCOPED_TRACE(keys);
    Rig rig(Form::kInstaller, keys);
    putprinters(rig, 5);
    char fontlist[16] = {};
    Chosen r = choose(rig, Form::kInstaller, 5, fontlist);
    ASSERT_FALSE(r.exit.has_value());
    EXPECT_EQ(r.chosen, std::vector<std::string>{"P1"});
    const testsupport::VirtualScreen s = rig.screen();
    EXPECT_EQ(s.row(0), "You must specify at least one printer.");
    EXPECT_EQ(s.row(1), "");
    EXPECT_EQ(s.row(2), "       A P0              C P2              D P3              E P4");
    EXPECT_NE(rig.out().find(
                  rendered_msg(Form::kInstaller, "\aYou must specify at least one printer.\r\n\n")),
              std::string::npos);
  }
}

TEST(Selection, InstallerFirstPassScreen) {
  Rig rig(Form::kInstaller, "A\r");
  putprinters(rig, 6);
  char fontlist[16] = {};
  Chosen r = choose(rig, Form::kInstaller, 6, fontlist);
  ASSERT_FALSE(r.exit.has_value());
  const testsupport::VirtualScreen s = rig.screen();
  EXPECT_EQ(s.clears(), 1);
  EXPECT_EQ(s.text(),
            "WORDLOOM supports the following printers:\n"
            "\n"
            "       A P0              C P2              E P4              F P5\n"
            "       B P1              D P3\n"
            "\n"
            "Type the letter(s) corresponding to the printer(s) you want installed,\n"
            "then press <ENTER>: A");
  EXPECT_EQ(rig.p().catalogue.printer_count, 6);
}

TEST(Selection, InstallerMakesTheCatalogueOnce) {
  Rig rig(Form::kInstaller, "A\rC\r");
  putprinters(rig, 3);
  char fontlist[16] = {};
  Chosen first = choose(rig, Form::kInstaller, 3, fontlist);
  ASSERT_FALSE(first.exit.has_value());
  ASSERT_TRUE(rig.a().put_file("ZZ.PRT", ""));
  Chosen second = choose(rig, Form::kInstaller, 3, fontlist);
  ASSERT_FALSE(second.exit.has_value());
  EXPECT_EQ(second.chosen, std::vector<std::string>{"P2"});
  EXPECT_EQ(rig.p().catalogue.printer_count, 3);
  EXPECT_EQ(rig.p().catalogue.printers[3], nullptr);
}

TEST(Selection, InstallerWithoutPrintersStops) {
  Rig rig(Form::kInstaller);
  char fontlist[16] = {};
  Chosen r = choose(rig, Form::kInstaller, 0, fontlist);
  ASSERT_TRUE(r.exit.has_value());
  EXPECT_EQ(*r.exit, 1);
}

// An invalid letter: the installer clears the screen and puts the message in
// place of the heading; the utility clears it too, but lists the printers
// again below the message, which loses its first character to the bell's
// place.
TEST(Selection, InvalidLetterIsSaidAndThePrintersListedAgain) {
  const char* const kRow = "       A P0              C P2              D P3              E P4";
  struct Case {
    Form form;
    int clears;
    std::vector<std::string> rows;  // from the top
    const char* said;               // in the output
  } cases[] = {
      {Form::kInstaller,
       2,
       {"'F' is not a valid printer letter.", "", kRow},
       "\a'F' is not a valid printer letter.\r\n\n       A P0       "},
      {Form::kUtility,
       1,
       {"F' is not a valid printer letter.", "", "WORDLOOM supports the following printers:", "",
        kRow},
       "F' \ais not a valid printer letter.\r\n\r\nWORDLOOM supports the following "
       "printers:\r\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(formname(c.form));
    Rig rig(c.form, "F\rA\r");
    putprinters(rig, 5);
    char fontlist[16] = {};
    Chosen r = choose(rig, c.form, 5, fontlist);
    ASSERT_FALSE(r.exit.has_value());
    EXPECT_EQ(r.chosen, std::vector<std::string>{"P0"});
    const testsupport::VirtualScreen s = rig.screen();
    EXPECT_EQ(s.clears(), c.clears);
    for (size_t i = 0; i < c.rows.size(); ++i)
      EXPECT_EQ(s.row(static_cast<int>(i)), c.rows[i]) << i;
    EXPECT_EQ(s.bells(), 1);
    EXPECT_NE(rig.out().find(rendered_msg(c.form, c.said)), std::string::npos);
  }
}

TEST(Selection, UtilityFirstPassWritesNoClear) {
  Rig rig(Form::kUtility, "A\r");
  putprinters(rig, 2);
  char fontlist[16] = {};
  Chosen r = choose(rig, Form::kUtility, 2, fontlist);
  ASSERT_FALSE(r.exit.has_value());
  const testsupport::VirtualScreen s = rig.screen();
  EXPECT_EQ(s.clears(), 0);
  EXPECT_EQ(s.row(0), "");
  EXPECT_EQ(s.row(1), "WORDLOOM supports the following printers:");
  EXPECT_EQ(s.row(3), "       A P0              B P1");
  EXPECT_EQ(s.row(5), "Type the letter(s) corresponding to the printer(s) you want installed,");
  EXPECT_EQ(
      rig.out().rfind(
          rendered_msg(Form::kUtility, "\r\nWORDLOOM supports the following printers:\r\n\n"), 0),
      0u);
}

TEST(Selection, UtilityEmptyAnswerEndsWithZero) {
  for (const char* keys : {"\r", ", ,\r"}) {
    SCOPED_TRACE(keys);
    Rig rig(Form::kUtility, keys);
    putprinters(rig, 3);
    char fontlist[16] = {};
    Chosen r = choose(rig, Form::kUtility, 3, fontlist);
    ASSERT_TRUE(r.exit.has_value());
    EXPECT_EQ(*r.exit, 0);
    const std::string tail = rendered_msg(Form::kUtility, "\r\n\nNo printers installed.\r\n");
    ASSERT_GE(rig.out().size(), tail.size());
    EXPECT_EQ(rig.out().substr(rig.out().size() - tail.size()), tail);
  }
}

// The installer gathers the fonts of the chosen printers into the font
// list (each once, in the order of the printers and their libraries); the
// utility leaves the list alone.
TEST(Selection, OnlyTheInstallerGathersTheFontsOfTheChosenPrinters) {
  const struct {
    Form form;
    std::string list;
  } cases[] = {{Form::kInstaller, std::string("F1\0F2\0F4\0\0", 10)},
               {Form::kUtility, std::string(10, '\0')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(formname(c.form));
    Rig rig(c.form, "CA\r");
    rig.makelib("P0.PRT", {{"F1", "1"}, {"F2", "2"}});
    rig.makelib("P1.PRT", {{"F9", "9"}});
    rig.makelib("P2.PRT", {{".INFO", "i"}, {"F2", "2"}, {"F4", "4"}});
    char fontlist[printers::kInstallerFontList] = {};
    Chosen r = choose(rig, c.form, 3, fontlist);
    ASSERT_FALSE(r.exit.has_value());
    EXPECT_EQ(r.chosen, (std::vector<std::string>{"P0", "P2"}));
    EXPECT_EQ(std::string(fontlist, 10), c.list);
  }
}

TEST(SkipBlanks, FirstOtherCharacter) {
  EXPECT_EQ(printers::skipblanks(""), '\0');
  EXPECT_EQ(printers::skipblanks(" ,, "), '\0');
  EXPECT_EQ(printers::skipblanks(" , A"), 'A');
  EXPECT_EQ(printers::skipblanks("1"), '1');
}

struct ColumnCase {
  int n;
  std::vector<std::string> rows;  // the letters of each row
};

void PrintTo(const ColumnCase& c, std::ostream* os) {
  *os << c.n << " printers";
}

class Columns : public ::testing::TestWithParam<ColumnCase> {};

// Each lettered entry of a name of up to 8 characters takes 18 columns: the
// letter at column 7 of its slot, the name at column 9.
TEST_P(Columns, LettersFillColumnsTopToBottom) {
  const ColumnCase& t = GetParam();
  Rig rig(Form::kInstaller);
  printers::listcolumns(rig.p().dialogue, kNames, static_cast<int16_t>(t.n), true);
  const testsupport::VirtualScreen s = rig.screen();
  for (size_t k = 0; k < t.rows.size(); ++k) {
    const std::string row = s.row(static_cast<int>(k));
    ASSERT_EQ(row.size(), 18 * (t.rows[k].size() - 1) + 11) << row;
    for (size_t c = 0; c < t.rows[k].size(); ++c) {
      const char letter = t.rows[k][c];
      EXPECT_EQ(row.substr(18 * c, 9), std::string(7, ' ') + letter + ' ') << row;
      EXPECT_EQ(row.substr(18 * c + 9, 2), kNames[letter - 'A']) << row;
    }
  }
  EXPECT_EQ(s.row(static_cast<int>(t.rows.size())), "");
  EXPECT_EQ(s.cursor_row(), static_cast<int>(t.rows.size()) + 1);
  EXPECT_EQ(s.cursor_col(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Selection, Columns,
    ::testing::Values(ColumnCase{0, {}}, ColumnCase{1, {"A"}}, ColumnCase{4, {"ABCD"}},
                      ColumnCase{5, {"ACDE", "B"}}, ColumnCase{6, {"ACEF", "BD"}},
                      ColumnCase{7, {"ACEG", "BDF"}}, ColumnCase{8, {"ACEG", "BDFH"}},
                      ColumnCase{26, {"AHOU", "BIPV", "CJQW", "DKRX", "ELSY", "FMTZ", "GN"}}),
    [](const auto& info) { return std::to_string(info.param.n) + "Printers"; });

TEST(Columns, BytesOfALetteredAndAnUnletteredList) {
  Rig rig(Form::kUtility);
  printers::listcolumns(rig.p().dialogue, kNames, 6, true);
  printers::listcolumns(rig.p().dialogue, kNames, 3, false);
  EXPECT_EQ(rig.out(),
            rendered_msg(Form::kUtility,
                         "       A P0              C P2              E P4              F P5       "
                         "\r\n"
                         "       B P1              D P3       \r\n"
                         "\r\n"
                         "       P0              P1              P2       \r\n"
                         "\r\n"));
}

TEST(Columns, LongNamesPushTheRowRight) {
  const char* const table[] = {"NINECHARS", "TENCHARSXX", "C", "D", nullptr};
  Rig rig(Form::kInstaller);
  printers::listcolumns(rig.p().dialogue, table, 4, true);
  EXPECT_EQ(rig.out(), rendered_msg(Form::kInstaller,
                                    "       A NINECHARS       B TENCHARSXX       C C        "
                                    "       D D        \r\n\r\n"));
}

TEST(Columns, NothingButTheEmptyLine) {
  Rig rig(Form::kInstaller);
  printers::listcolumns(rig.p().dialogue, kNames, 0, false);
  EXPECT_EQ(rig.out(), rendered_msg(Form::kInstaller, "\r\n"));
}

}  // namespace
