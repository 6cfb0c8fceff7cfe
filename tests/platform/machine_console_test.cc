#include <gtest/gtest.h>

#include <algorithm>

#include "platform/media/media.h"
#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

using testsupport::ProgramExit;
using testsupport::TestMachine;

// Every key con_in delivers for the bytes, as hex, until the program ends;
// then the exit code.
std::string keys_of(TestMachine& tm) {
  std::string out;
  char hex[4];
  try {
    for (;;) {
      std::snprintf(hex, sizeof hex, "%02X ", tm.machine().con_in());
      out += hex;
    }
  } catch (const ProgramExit& e) {
    out += "exit " + std::to_string(e.code);
  }
  return out;
}

TEST(ConsoleInputTest, KeysFromPipedBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* keys;
  };
  const Case cases[] = {
      {"letters and LF", "a\n", "61 0D exit 1"},
      {"CR LF is one Enter", "\r\n", "0D exit 1"},
      {"CR alone", "\rb", "0D 62 exit 1"},
      {"two CRs", "\r\r\n", "0D 0D exit 1"},
      {"two LFs", "\n\n", "0D 0D exit 1"},
      {"LF CR", "\n\r", "0D 0D exit 1"},
      {"backspaces", "\x7f\x08", "08 08 exit 1"},
      {"up", "\x1b[A", "00 48 exit 1"},
      {"down", "\x1b[B", "00 50 exit 1"},
      {"right", "\x1b[C", "00 4D exit 1"},
      {"left", "\x1b[D", "00 4B exit 1"},
      {"SS3 up", "\x1bOA", "00 48 exit 1"},
      {"home", "\x1b[H", "00 47 exit 1"},
      {"end", "\x1b[F", "00 4F exit 1"},
      {"SS3 home", "\x1bOH", "00 47 exit 1"},
      {"home ~", "\x1b[1~", "00 47 exit 1"},
      {"ins", "\x1b[2~", "00 52 exit 1"},
      {"del", "\x1b[3~", "00 53 exit 1"},
      {"end ~", "\x1b[4~", "00 4F exit 1"},
      {"page up", "\x1b[5~", "00 49 exit 1"},
      {"page down", "\x1b[6~", "00 51 exit 1"},
      {"F1", "\x1bOP", "00 3B exit 1"},
      {"F4", "\x1bOS", "00 3E exit 1"},
      {"F1 of the Linux console", "\x1b[[A", "00 3B exit 1"},
      {"F5", "\x1b[15~", "00 3F exit 1"},
      {"F6", "\x1b[17~", "00 40 exit 1"},
      {"F10", "\x1b[21~", "00 44 exit 1"},
      {"F11", "\x1b[23~", "00 85 exit 1"},
      {"F12 is a swap key", "\x1b[24~x", "78 exit 1"},
      {"ctrl+up", "\x1b[1;5A", "00 48 exit 1"},
      {"unknown CSI dropped whole", "\x1b[99~x", "78 exit 1"},
      {"unknown final byte", "\x1b[Zx", "78 exit 1"},
      {"unknown SS3", "\x1bOzx", "78 exit 1"},
      {"broken CSI", "\x1b[1\x01x", "78 exit 1"},
      {"ESC ESC", "\x1b\x1b", "1B 1B exit 1"},
      {"ESC digit",
       "\x1b"
       "1",
       "1B 31 exit 1"},
      {"ESC at the end", "\x1b", "1B exit 1"},
      {"Alt+letter of no drive", "\x1bzx", "78 exit 1"},
      {"Alt+b swaps, delivers nothing",
       "\x1b"
       "bx",
       "78 exit 1"},
      {"Alt+B too",
       "\x1b"
       "Bx",
       "78 exit 1"},
      {"ordinary bytes", "\t \xe9", "09 20 E9 exit 1"},
      {"Ctrl-C", "a\x03z", "61 exit 130"},
  };
  for (const Case& c : cases) {
    TestMachine tm(c.bytes);
    tm.add_medium('A');
    tm.add_medium('B', "ONE");
    tm.add_medium('B', "TWO");
    EXPECT_EQ(keys_of(tm), c.keys) << c.what;
  }
}

TEST(ConsoleInputTest, OnATerminalCrAndLfAreEachEnter) {
  TestMachine tm;
  testsupport::ScriptTerminal& t = tm.terminal();
  t = testsupport::ScriptTerminal("\r\n\r", true);
  tm.add_medium('A');
  EXPECT_EQ(keys_of(tm), "0D 0D 0D exit 1");
}

TEST(ConsoleInputTest, SwapKeyCyclesMediaAndShowsStatus) {
  TestMachine tm(
      "\x1b"
      "a\x1b"
      "a\x1b"
      "ax");
  tm.add_medium('A', "LOOMS-PC");
  tm.add_medium('A', "SPELLER1");
  tm.add_medium('A', "SPELLER2");
  tm.add_medium('B', "DATA");
  tm.add_medium('B');
  tm.add_medium('C', "HARD");
  auto& m = tm.machine();
  m.swap(1);
  EXPECT_EQ(tm.terminal().status,
            "B: now memory medium  A: LOOMS-PC 1/3 Alt+A | B: memory medium 2/2 Alt+B | F12 A:")
      << "the change flashed";
  m.swap(1);
  EXPECT_EQ(m.con_in(), 'x');
  EXPECT_EQ(m.medium_index(0), 0) << "three swaps went round the three media";
  EXPECT_EQ(tm.terminal().status, "A: LOOMS-PC 1/3 Alt+A | B: DATA 1/2 Alt+B | F12 A:")
      << "a key ends the notice";
  EXPECT_EQ(tm.terminal().output, "") << "the swap key never reaches the screen";
  EXPECT_FALSE(m.swap(3));
}

TEST(ConsoleInputTest, SwapChangesWhatPathsReach) {
  TestMachine tm(
      "\x1b"
      "ax");
  tm.add_medium('A', "ONE").put_file("FIRST", "1");
  tm.add_medium('A', "TWO").put_file("SECOND", "2");
  auto& m = tm.machine();
  EXPECT_EQ(m.get_attributes("A:\\FIRST"), platform::kAttrArchive);
  EXPECT_EQ(m.con_in(), 'x');
  EXPECT_EQ(m.get_attributes("A:\\FIRST"), -2);
  EXPECT_EQ(m.get_attributes("A:\\SECOND"), platform::kAttrArchive);
  EXPECT_EQ(tm.terminal().status, "A: TWO 2/2 Alt+A | F12 A:");
}

// What the status line shows at a key wait is what is so then: the space a
// write took, the drive F12 changes after the program used another one, a
// medium that takes no write.
TEST(ConsoleInputTest, StatusAtEachKeyWaitTellsTheTruth) {
  TestMachine tm("xy\x1b[24~z");
  tm.add_medium('A', "ONE");
  tm.add_medium('A', "TWO");
  tm.add_medium('B', "BLANK1", 368640);
  tm.add_medium('B', "BLANK2", 368640);
  auto& m = tm.machine();
  std::vector<std::unique_ptr<platform::Medium>> guarded;
  guarded.push_back(platform::make_write_protected(std::make_unique<platform::MemoryMedium>("RO")));
  guarded.push_back(std::make_unique<platform::MemoryMedium>("RW", 1024));
  m.mount(2, std::move(guarded));
  EXPECT_EQ(m.con_in(), 'x');
  EXPECT_EQ(tm.terminal().status,
            "A: ONE 1/2 Alt+A | B: BLANK1 1/2 360K free Alt+B | C: RO 1/2 write-protected Alt+C | "
            "F12 A:");

  const int32_t h = m.create("B:\\DATA");
  ASSERT_GE(h, 5);
  const std::string bytes(50000, 'd');
  ASSERT_EQ(m.write(h, bytes.data(), static_cast<uint16_t>(bytes.size())), 50000);
  ASSERT_EQ(m.close(h), 0);
  EXPECT_EQ(m.con_in(), 'y');
  EXPECT_EQ(tm.terminal().status,
            "A: ONE 1/2 Alt+A | B: BLANK1 1/2 311K free Alt+B | C: RO 1/2 write-protected Alt+C | "
            "F12 B:")
      << "the write is counted and B: is the drive F12 changes now";
  EXPECT_EQ(m.con_in(), 'z');
  EXPECT_EQ(m.medium_index(1), 1) << "F12 changed the drive it named";
  EXPECT_EQ(m.medium_index(0), 0);
}

// A medium that counts how often its free space is asked.
class CountingMedium : public platform::MemoryMedium {
 public:
  CountingMedium(const std::string& label, int* asked)
      : MemoryMedium(label, 368640), asked_(asked) {}
  int64_t free_bytes() const override {
    ++*asked_;
    return MemoryMedium::free_bytes();
  }

 private:
  int* asked_;
};

struct NoStatusTerminal : testsupport::ScriptTerminal {
  using ScriptTerminal::ScriptTerminal;
  bool shows_status() const override { return false; }
};

// Where no status can show (output to a pipe), nothing is worked out for it:
// a changer's free space is never asked at a key wait or a swap; where it
// can, it is.
TEST(ConsoleInputTest, NoStatusIsWorkedOutWhereNoneCanShow) {
  for (const bool shows : {false, true}) {
    SCOPED_TRACE(shows ? "status shown" : "no status");
    NoStatusTerminal silent("xy");
    testsupport::ScriptTerminal script("xy");
    platform::Terminal& t = shows ? static_cast<platform::Terminal&>(script) : silent;
    platform::Machine m(t);
    int asked = 0;
    std::vector<std::unique_ptr<platform::Medium>> changer;
    changer.push_back(std::make_unique<CountingMedium>("ONE", &asked));
    changer.push_back(std::make_unique<CountingMedium>("TWO", &asked));
    m.mount(0, std::move(changer));
    EXPECT_EQ(m.con_in(), 'x');
    EXPECT_TRUE(m.swap(0));
    EXPECT_EQ(m.con_in(), 'y');
    if (shows) {
      EXPECT_GT(asked, 0);
      EXPECT_NE(script.status.find("TWO 2/2"), std::string::npos) << script.status;
    } else {
      EXPECT_EQ(asked, 0);
      EXPECT_TRUE(silent.statuses.empty());
    }
  }
}

TEST(ConsoleInputTest, CtrlCWritesCaretCAndEndsWith130) {
  TestMachine tm("\x03");
  tm.add_medium('A');
  try {
    tm.machine().con_in();
    FAIL() << "con_in returned";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 130);
  }
  EXPECT_EQ(tm.terminal().output, "^C\r\n");
  EXPECT_EQ(tm.terminal().restores, 1);
}

TEST(ConsoleInputTest, EndOfInputReportsAndEndsWith1) {
  TestMachine tm("");
  tm.add_medium('A');
  tm.machine().set_program_name("newjet");
  try {
    tm.machine().con_in();
    FAIL() << "con_in returned";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  ASSERT_EQ(tm.terminal().errors.size(), 1u);
  EXPECT_EQ(tm.terminal().errors[0], "newjet: end of input");
}

TEST(InterruptTest, ActedOnAtConsoleInput) {
  TestMachine tm("abc");
  tm.add_medium('A').put_file("F", "x");
  auto& m = tm.machine();
  platform::Machine::note_interrupt();
  // With break checking off, file calls go on.
  int32_t h = m.open("A:\\F", 0);
  EXPECT_GE(h, 5);
  EXPECT_EQ(m.close(h), 0);
  try {
    m.con_in();
    FAIL() << "con_in returned";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 130);
  }
  EXPECT_EQ(tm.terminal().output, "^C\r\n");
}

TEST(InterruptTest, ActedOnAtFileCallsWhileBreakIsOn) {
  TestMachine tm("abc");
  tm.add_medium('A').put_file("F", "x");
  auto& m = tm.machine();
  m.set_break_checking(true);
  platform::Machine::note_interrupt();
  try {
    (void)m.open("A:\\F", 0);  // ends the program
    FAIL() << "open returned";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 130);
  }
  EXPECT_EQ(tm.terminal().output, "^C\r\n");
  // Acted on once: the flag is clear again.
  EXPECT_GE(m.open("A:\\F", 0), 5);
}

TEST(ExitTest, FlushesRestoresThenCallsTheHandler) {
  TestMachine tm;
  tm.add_medium('A');
  try {
    tm.machine().exit(7);
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 7);
  }
  EXPECT_EQ(tm.terminal().restores, 1);
}

TEST(ExitDeathTest, AHandlerThatReturnsAborts) {
  testsupport::ScriptTerminal t;
  platform::Machine m(t);
  m.set_exit_handler([](int) {});
  EXPECT_DEATH(m.exit(0), "");
}

TEST(ExitDeathTest, DefaultHandlerEndsTheProcessWithTheCode) {
  testsupport::ScriptTerminal t;
  platform::Machine m(t);
  EXPECT_EXIT(m.exit(3), ::testing::ExitedWithCode(3), "");
}

TEST(BiosVideoTest, ExactSequences) {
  struct Case {
    uint8_t attr;
    int top, left, bottom, right;
    const char* expected;
  };
  const Case cases[] = {
      {0x07, 0, 0, 24, 79, "\x1b[0;37;40m\x1b[2J"},
      {0x1F, 0, 0, 24, 79, "\x1b[0;1;37;44m\x1b[2J"},
      {0x70, 0, 0, 24, 79, "\x1b[0;30;47m\x1b[2J"},
      {0x07, 2, 3, 3, 5,
       "\x1b[0;37;40m\x1b"
       "7\x1b[3;4H   \x1b[4;4H   \x1b"
       "8"},
  };
  for (const Case& c : cases) {
    TestMachine tm;
    tm.machine().bios_clear_window(c.attr, c.top, c.left, c.bottom, c.right);
    EXPECT_EQ(tm.terminal().output, c.expected) << int(c.attr) << " " << c.top;
  }
  TestMachine tm;
  tm.machine().bios_set_cursor(0, 0);
  tm.machine().bios_set_cursor(24, 79);
  EXPECT_EQ(tm.terminal().output, "\x1b[1;1H\x1b[25;80H");
}

TEST(VirtualScreenTest, FollowsTheConsole) {
  TestMachine tm;
  auto& m = tm.machine();
  for (char c : std::string("junk\r\n")) m.con_out(c);
  m.bios_clear_window(0x07, 0, 0, 24, 79);
  m.bios_set_cursor(0, 0);
  for (char c : std::string("Hello\r\nab\bX\a")) m.con_out(c);
  m.bios_set_cursor(5, 10);
  m.con_out('Z');
  testsupport::VirtualScreen s = tm.screen();
  EXPECT_EQ(s.text(), "Hello\naX\n\n\n\n          Z");
  EXPECT_EQ(s.clears(), 1);
  EXPECT_EQ(s.bells(), 1);
  EXPECT_EQ(s.cursor_row(), 5);
  EXPECT_EQ(s.cursor_col(), 11);
}

TEST(VirtualScreenTest, ScrollsAtTheBottomAndWrapsLongLines) {
  testsupport::VirtualScreen s;
  std::string bytes;
  for (int i = 0; i < 26; ++i) bytes += "line " + std::to_string(i) + "\r\n";
  bytes += std::string(81, 'w');
  s.feed(bytes);
  EXPECT_EQ(s.row(0), "line 3");  // 26 lines and one wrap scrolled three off
  EXPECT_EQ(s.row(23), std::string(80, 'w'));
  EXPECT_EQ(s.row(24), "w");
}

TEST(EnvironmentTest, ExactNames) {
  TestMachine tm;
  auto& m = tm.machine();
  m.set_env("WORDLOOM", "C:\\WL;rest");
  ASSERT_NE(m.get_env("WORDLOOM"), nullptr);
  EXPECT_STREQ(m.get_env("WORDLOOM"), "C:\\WL;rest");
  EXPECT_EQ(m.get_env("wordloom"), nullptr);
  EXPECT_EQ(m.get_env("PATH"), nullptr);
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

TEST(ConsoleInputTest, ReadingHandleZeroTakesOneEchoedLine) {
  TestMachine tm(
      "ab\x7f"
      "c\r\nnext");
  tm.add_medium('A');
  char buf[16] = {};
  EXPECT_EQ(tm.machine().read(0, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ac\r\n");
  EXPECT_EQ(tm.terminal().output, "ab\b \bc\r\n");
  EXPECT_EQ(tm.machine().con_in(), 'n') << "the rest stays for the next read";
}

// A line read through handle 0 takes at most 126 characters, as DOS's: what
// is typed past them is neither echoed nor kept, and Backspace still works.
TEST(ConsoleInputTest, ALineFromHandleZeroTakesAtMost126Characters) {
  struct Case {
    std::string keys;
    std::string line;
  } cases[] = {
      {std::string(125, 'a') + "\r", std::string(125, 'a')},
      {std::string(126, 'a') + "\r", std::string(126, 'a')},
      {std::string(130, 'a') + "\r", std::string(126, 'a')},
      {std::string(130, 'a') + "\x7f" + "bc\r", std::string(125, 'a') + "b"},
  };
  for (const Case& c : cases) {
    TestMachine tm(c.keys + "rest");
    tm.add_medium('A');
    char buf[200] = {};
    const int32_t n = tm.machine().read(0, buf, sizeof buf);
    ASSERT_EQ(n, static_cast<int32_t>(c.line.size() + 2)) << c.keys.size() << " keys";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.line + "\r\n");
    const std::string& shown = tm.terminal().output;
    const auto typed = std::count(c.keys.begin(), c.keys.end(), 'a');
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 'a'), std::min<decltype(typed)>(typed, 126))
        << "echoed";
    EXPECT_EQ(tm.machine().con_in(), 'r') << "the next line's keys stay";
  }
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

// The machine's own screen, as DOS keeps it whatever the terminal: a
// character in column 80 moves the cursor to the next line at once (so 80
// characters and CR LF leave an empty line), the 26th line scrolls.
TEST(DosScreenTest, WrapsAtColumn80AndScrollsAtRow25) {
  TestMachine tm;
  auto& m = tm.machine();
  m.bios_clear_window(0x1F, 0, 0, 24, 79);
  std::string text = std::string(80, 'a') + "\r\n" + std::string(85, 'b') + "\r\n";
  for (int i = 0; i < 21; ++i) text += "line " + std::to_string(i) + "\r\n";
  text += "last";
  for (char c : text) m.con_out(static_cast<uint8_t>(c));
  const platform::Screen& s = m.screen();
  // 26 rows were written to: the first scrolled off.
  EXPECT_EQ(s.row_text(0), "") << "the empty line after the 80 a's";
  EXPECT_EQ(s.row_text(1), std::string(80, 'b'));
  EXPECT_EQ(s.row_text(2), "bbbbb");
  EXPECT_EQ(s.row_text(3), "line 0");
  EXPECT_EQ(s.row_text(24), "last");
  EXPECT_EQ(s.cursor_row(), 24);
  EXPECT_EQ(s.cursor_col(), 4);
  EXPECT_EQ(s.attr_at(24, 70), 0x1F) << "the scrolled-in line keeps the colours";
  EXPECT_EQ(tm.terminal().output.substr(tm.terminal().output.size() - text.size()), text)
      << "the bytes went out unchanged";
}

}  // namespace
}  // namespace platformtest
