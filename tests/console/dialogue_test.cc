#include "console/dialogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/support/case_name.h"
#include "tests/support/test_machine.h"

namespace {

using console::Dialogue;
using console::Form;
using testsupport::ProgramExit;
using testsupport::TestMachine;

const char* form_name(Form f) {
  return f == Form::kInstaller ? "installer" : "utility";
}

// ---- The line editor ----

struct EditCase {
  const char* what;
  Form form;
  int16_t len;
  const char* keys;
  const char* want_answer;
  const char* want_row;  // screen row 0 after the answer, trailing blanks cut
};

class EditLine : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditLine, StoresAndShowsTheAnswer) {
  const EditCase& c = GetParam();
  TestMachine tm(c.keys);
  Dialogue d(tm.machine(), c.form);
  char buf[32];
  std::memset(buf, 'x', sizeof buf);
  d.editline(buf, c.len, false, '_');
  EXPECT_STREQ(buf, c.want_answer) << c.what << " (" << form_name(c.form) << ")";
  testsupport::VirtualScreen s = tm.screen();
  EXPECT_EQ(s.row(0), c.want_row) << c.what << " (" << form_name(c.form) << ")";
  EXPECT_EQ(s.cursor_row(), 0);
  EXPECT_EQ(s.cursor_col(), 0);
  // The buffer holds len + 1 bytes at most.
  EXPECT_EQ(buf[c.len + 1], 'x') << c.what;
}

const EditCase kEditCases[] = {
    {"yes into a field of 1", Form::kInstaller, 1, "yes\r", "Y", "Y"},
    {"yes into a field of 1", Form::kUtility, 1, "yes\r", "Y", "Y"},
    {"a, slash, b", Form::kInstaller, 5, "a/b\r", "A\\B", "A\\B"},
    {"a, slash, b", Form::kUtility, 5, "a/b\r", "A\\B", "A\\B__"},
    {"backspace on an empty field", Form::kInstaller, 5, "\b\r", "", ""},
    {"backspace on an empty field", Form::kUtility, 5, "\b\r", "", "_____"},
    {"backspace twice after two letters", Form::kInstaller, 5, "ab\b\b\r", "", ""},
    {"backspace twice after two letters", Form::kUtility, 5, "ab\b\b\r", "", "_____"},
    {"backspace then another letter", Form::kUtility, 5, "ab\bc\r", "AC", "AC___"},
    {"arrow keys change nothing", Form::kUtility, 5, "\x1b[Aa\x1b[B\x1b[C\x1b[Db\r", "AB", "AB___"},
    {"function keys change nothing", Form::kInstaller, 5, "\x1bOPa\x1b[15~\x1b[24~b\r", "AB", "AB"},
    {"extended key in a full field", Form::kUtility, 1, "n\x1b[A\r", "N", "N"},
    {"ENTER at once", Form::kInstaller, 8, "\r", "", ""},
    {"ENTER at once", Form::kUtility, 8, "\r", "", "________"},
    {"control codes are ignored", Form::kUtility, 5,
     "\x01\t\x1a"
     "a\x1f\r",
     "A", "A____"},
    {"only a to z are upper-cased", Form::kUtility, 5, "z{`~1\r", "Z{`~1", "Z{`~1"},
    {"letters past the field are dropped", Form::kUtility, 3, "abcdef\r", "ABC", "ABC"},
    {"backspace after the field was full", Form::kInstaller, 3, "abcd\bx\r", "ABX", "ABX"},
    {"a path answer", Form::kInstaller, 12, "c:/wl/data\r", "C:\\WL\\DATA", "C:\\WL\\DATA"},
};

void PrintTo(const EditCase& c, std::ostream* os) {
  *os << form_name(c.form) << ": " << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, EditLine, ::testing::ValuesIn(kEditCases), [](const auto& info) {
  return testsupport::case_name(form_name(info.param.form)) + "_" +
         testsupport::case_name(info.param.what);
});

TEST(EditLineOutput, WritesTheFieldThenEchoesAndFinishesPerForm) {
  struct {
    Form form;
    bool newline;
    const char* want;
  } cases[] = {
      {Form::kInstaller, true, "...\b\b\bA  \r\n"},
      {Form::kInstaller, false, "...\b\b\bA  \r"},
      {Form::kUtility, true, "...\b\b\bA\r\n"},
      {Form::kUtility, false, "...\b\b\bA\r"},
  };
  for (const auto& c : cases) {
    TestMachine tm("a\r");
    Dialogue d(tm.machine(), c.form);
    char buf[4];
    d.editline(buf, 3, c.newline, '.');
    EXPECT_EQ(tm.terminal().output, c.want) << form_name(c.form) << " newline " << c.newline;
  }
}

TEST(EditLineOutput, BackspaceRestoresTheFillCharacterAndIgnoredKeysEchoNothing) {
  TestMachine tm("ab\b\x1b[A\x02\r");
  Dialogue d(tm.machine(), Form::kUtility);
  char buf[4];
  d.editline(buf, 3, false, '-');
  EXPECT_EQ(tm.terminal().output, "---\b\b\bAB\b-\b\r");
  EXPECT_STREQ(buf, "A");
}

TEST(EditLineOutput, NewlineMovesToTheNextRow) {
  TestMachine tm("ok\r");
  Dialogue d(tm.machine(), Form::kInstaller);
  char buf[6];
  d.editline(buf, 5, true, ' ');
  testsupport::VirtualScreen s = tm.screen();
  EXPECT_EQ(s.row(0), "OK");
  EXPECT_EQ(s.cursor_row(), 1);
  EXPECT_EQ(s.cursor_col(), 0);
}

// ---- Messages and the screen ----

TEST(Messages, PutmsgWritesEveryLineFeedAsCarriageReturnLineFeed) {
  struct {
    const char* msg;
    const char* want;
  } cases[] = {
      {"", ""},           {"plain", "plain"},   {"one\ntwo", "one\r\ntwo"},
      {"\r\n", "\r\r\n"}, {"\n\n", "\r\n\r\n"}, {"\aBell\r\n", "\aBell\r\r\n"},
  };
  for (const auto& c : cases) {
    TestMachine tm;
    Dialogue d(tm.machine(), Form::kInstaller);
    d.putmsg(c.msg);
    EXPECT_EQ(tm.terminal().output, c.want) << '"' << c.msg << '"';
  }
}

TEST(Messages, CarriageReturnLineFeedMovesToTheStartOfTheNextLine) {
  TestMachine tm;
  Dialogue d(tm.machine(), Form::kUtility);
  d.putmsg("Insert disk");
  d.putmsg("\r\n");
  d.putmsg("next");
  testsupport::VirtualScreen s = tm.screen();
  EXPECT_EQ(s.row(0), "Insert disk");
  EXPECT_EQ(s.row(1), "next");
  EXPECT_EQ(s.cursor_row(), 1);
  EXPECT_EQ(s.cursor_col(), 4);
}

TEST(Messages, PutmsgsWritesTheListInOrder) {
  TestMachine tm;
  Dialogue d(tm.machine(), Form::kInstaller);
  const char* list[] = {"A) one\n", "B) two\n", "", "end", nullptr};
  d.putmsgs(list);
  EXPECT_EQ(tm.terminal().output, "A) one\r\nB) two\r\nend");
}

TEST(Messages, PadspacesWritesThatManyBlanks) {
  struct {
    int16_t n;
    const char* want;
  } cases[] = {{0, ""}, {1, " "}, {4, "    "}, {-3, ""}};
  for (const auto& c : cases) {
    TestMachine tm;
    Dialogue d(tm.machine(), Form::kUtility);
    d.padspaces(c.n);
    EXPECT_EQ(tm.terminal().output, c.want) << c.n;
  }
}

TEST(Messages, ClearscreenBlanksInLightGreyAndHomesTheCursor) {
  TestMachine tm;
  Dialogue d(tm.machine(), Form::kInstaller);
  d.putmsg("old text\nmore");
  d.clearscreen();
  EXPECT_EQ(tm.terminal().output.substr(std::string("old text\r\nmore").size()),
            "\x1b[0;37;40m\x1b[2J\x1b[1;1H");
  testsupport::VirtualScreen s = tm.screen();
  EXPECT_EQ(s.text(), "");
  EXPECT_EQ(s.clears(), 1);
  EXPECT_EQ(s.cursor_row(), 0);
  EXPECT_EQ(s.cursor_col(), 0);
}

// ---- The end of a program ----

int exit_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ProgramExit& e) {
    return e.code;
  }
  ADD_FAILURE() << "the program did not end";
  return -1;
}

TEST(FatalStop, ReportsTheFailureAndEndsWithCodeOne) {
  struct {
    Form form;
    const char* name;
    const char* want;
  } cases[] = {
      {Form::kInstaller, "A:\\FONTS.FNT",
       "Error reading file \"A:\\FONTS.FNT\"\r\r\nWORDLOOM Install NOT completed!\r\r\n"},
      {Form::kInstaller, nullptr, "Error reading file\r\r\nWORDLOOM Install NOT completed!\r\r\n"},
      {Form::kUtility, "LASER.PRT",
       "Error reading file \"LASER.PRT\"\r\r\n\aWORDLOOM install NOT completed!\r\r\n"},
      {Form::kUtility, nullptr, "Error reading file\r\r\n\aWORDLOOM install NOT completed!\r\r\n"},
  };
  for (const auto& c : cases) {
    TestMachine tm;
    Dialogue d(tm.machine(), c.form);
    EXPECT_EQ(exit_code_of([&] { d.fatalstop("Error reading file", c.name); }), 1);
    EXPECT_EQ(tm.terminal().output, c.want) << form_name(c.form);
  }
}

TEST(FatalStop, ScreenShowsMessageAndNotCompletedLine) {
  TestMachine tm;
  Dialogue d(tm.machine(), Form::kUtility);
  d.putmsg("Adding fonts\n");
  exit_code_of([&] { d.fatalstop("\aError writing file", "C:\\WL\\WORDLOOM.FNT"); });
  testsupport::VirtualScreen s = tm.screen();
  EXPECT_EQ(s.text(),
            "Adding fonts\nError writing file \"C:\\WL\\WORDLOOM.FNT\"\n"
            "WORDLOOM install NOT completed!");
  EXPECT_EQ(s.bells(), 2);
  EXPECT_EQ(s.cursor_row(), 3);
  EXPECT_EQ(s.cursor_col(), 0);
}

TEST(Leave, ClosesChannelsFirstThenRestoresTheBreakStateThenExits) {
  TestMachine tm;
  platform::Machine& m = tm.machine();
  m.set_break_checking(true);
  Dialogue d(m, Form::kInstaller);
  int closes = 0;
  bool break_while_closing = true;
  d.set_closeall([&] {
    ++closes;
    break_while_closing = m.break_checking();
  });
  d.breakoff();
  d.breakoff_flag = true;
  EXPECT_FALSE(m.break_checking());
  EXPECT_EQ(exit_code_of([&] { d.leave(0); }), 0);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(break_while_closing);
  EXPECT_TRUE(m.break_checking());
}

TEST(Leave, PassesTheExitCodeAndWorksWithoutAChannelLayer) {
  for (int16_t code : {0, 1, 7}) {
    TestMachine tm;
    Dialogue d(tm.machine(), Form::kUtility);
    EXPECT_EQ(exit_code_of([&] { d.leave(code); }), code);
    EXPECT_EQ(tm.terminal().output, "");
  }
}

// The break state as the program found it, through the ways a program ends.
TEST(BreakState, IsRestoredOnlyAfterBreakoff) {
  struct {
    const char* what;
    bool at_start;
    bool call_breakoff;
    bool set_flag;
    bool fatal;
    bool want_at_end;
  } cases[] = {
      {"fatal stop before breakoff, checking on", true, false, false, true, true},
      {"fatal stop before breakoff, checking off", false, false, false, true, false},
      {"fatal stop after breakoff, checking on", true, true, true, true, true},
      {"fatal stop after breakoff, checking off", false, true, true, true, false},
      {"leave after breakoff, checking on", true, true, true, false, true},
      {"breakoff without the flag stays off", true, true, false, false, false},
  };
  for (const auto& c : cases) {
    TestMachine tm;
    platform::Machine& m = tm.machine();
    m.set_break_checking(c.at_start);
    Dialogue d(m, Form::kInstaller);
    if (c.call_breakoff) {
      d.breakoff();
      EXPECT_FALSE(m.break_checking()) << c.what;
      EXPECT_EQ(d.saved_break, c.at_start ? 1 : 0) << c.what;
    }
    d.breakoff_flag = c.set_flag;
    exit_code_of([&] {
      if (c.fatal) d.fatalstop("Cannot create directory", nullptr);
      d.leave(0);
    });
    EXPECT_EQ(m.break_checking(), c.want_at_end) << c.what;
  }
}

TEST(BreakState, BreakrestoreSetsTheSavedState) {
  TestMachine tm;
  platform::Machine& m = tm.machine();
  Dialogue d(m, Form::kUtility);
  d.saved_break = 1;
  d.breakrestore();
  EXPECT_TRUE(m.break_checking());
  d.saved_break = 0;
  d.breakrestore();
  EXPECT_FALSE(m.break_checking());
}

}  // namespace
