// The swap keys as a person presses them, with the terminal's timing played
// on a virtual clock: a gap before a byte is time that passes without input.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/machine.h"
#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

using testsupport::ProgramExit;

// Bytes with the time before each, in ms; a terminal, so waits time out.
class TimedTerminal : public testsupport::ScriptTerminal {
 public:
  explicit TimedTerminal(std::vector<std::pair<int, std::string>> input)
      : ScriptTerminal("", true) {
    for (auto& [gap, bytes] : input) {
      for (size_t i = 0; i < bytes.size(); ++i) {
        input_.push_back({i == 0 ? gap : 0, static_cast<uint8_t>(bytes[i])});
      }
    }
  }
  int get_byte(int timeout_ms) override {
    if (next_ >= input_.size()) return -1;
    auto& [gap, byte] = input_[next_];
    if (timeout_ms >= 0 && gap > timeout_ms) {
      gap -= timeout_ms;
      return -2;
    }
    ++next_;
    return byte;
  }
  void show_status(const std::string& text) override { shown.push_back(text); }
  std::vector<std::string> shown;  // every status line, in order

 private:
  std::vector<std::pair<int, uint8_t>> input_;
  size_t next_ = 0;
};

struct Played {
  std::string keys;                   // delivered keys as hex, then "exit N"
  int a = 0, b = 0;                   // the medium in A: and in B: at the end
  std::vector<std::string> statuses;  // the status line when each key came
  std::vector<std::string> shown;     // every status line shown
};

Played play(std::vector<std::pair<int, std::string>> input) {
  TimedTerminal t(std::move(input));
  platform::Machine m(t);
  m.set_exit_handler([](int code) { throw ProgramExit{code}; });
  for (char drive : {'A', 'B'}) {
    std::vector<std::unique_ptr<platform::Medium>> media;
    for (const char* label : {"ONE", "TWO", "THREE"}) {
      media.push_back(std::make_unique<platform::MemoryMedium>(label));
    }
    m.mount(drive - 'A', std::move(media));
  }
  std::vector<std::unique_ptr<platform::Medium>> one;
  one.push_back(std::make_unique<platform::MemoryMedium>("HARD"));
  m.mount(2, std::move(one));
  Played r;
  char hex[4];
  try {
    for (;;) {
      std::snprintf(hex, sizeof hex, "%02X ", m.con_in());
      r.keys += hex;
      r.statuses.push_back(t.shown.empty() ? "" : t.shown.back());
    }
  } catch (const ProgramExit& e) {
    r.keys += "exit " + std::to_string(e.code);
  }
  r.shown = t.shown;
  r.a = m.medium_index(0);
  r.b = m.medium_index(1);
  return r;
}

TEST(SwapKeyTest, EachFormOnATerminal) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> input;
    const char* keys;
    int a, b;
  };
  const Case cases[] = {
      {"ESC prefix",
       {{0,
         "\x1b"
         "b"},
        {100, "x"}},
       "78 exit 1",
       0,
       1},
      {"Esc, the letter half a second later", {{0, "\x1b"}, {500, "b"}}, "exit 1", 0, 1},
      {"Esc, upper-case letter 1.9 s later", {{0, "\x1b"}, {1900, "B"}}, "exit 1", 0, 1},
      {"a letter after the window is a key", {{0, "\x1b"}, {2500, "b"}}, "1B 62 exit 1", 0, 0},
      {"8-bit meta", {{0, "\xe2"}, {300, "x"}}, "78 exit 1", 0, 1},
      {"8-bit meta with a key right after", {{0, "\xe1x"}}, "78 exit 1", 1, 0},
      {"UTF-8 form", {{0, "\xc3\xa2"}, {300, "x"}}, "78 exit 1", 0, 1},
      {"UTF-8 form of Alt+Shift+A", {{0, "\xc3\x81"}}, "exit 1", 1, 0},
      {"another UTF-8 character stays as typed", {{0, "\xe2\x82\xac"}}, "E2 82 AC exit 1", 0, 0},
      {"F12 before any drive was used: the first changer", {{0, "\x1b[24~"}}, "exit 1", 1, 0},
      {"an arrow is no swap", {{0, "\x1b[A"}}, "00 48 exit 1", 0, 0},
      {"two swaps",
       {{0,
         "\x1b"
         "a"},
        {50, "\xe1"},
        {400, "q"}},
       "71 exit 1",
       2,
       0},
  };
  for (const Case& c : cases) {
    Played r = play(c.input);
    EXPECT_EQ(r.keys, c.keys) << c.what;
    EXPECT_EQ(r.a, c.a) << c.what;
    EXPECT_EQ(r.b, c.b) << c.what;
  }
}

TEST(SwapKeyTest, InPipedInputHighBytesAreKeys) {
  testsupport::TestMachine tm(
      "\xe1\xc3\xa1"
      "\x1b"
      "a");
  tm.add_medium('A', "ONE");
  tm.add_medium('A', "TWO");
  std::string keys;
  try {
    for (;;) keys += std::to_string(tm.machine().con_in()) + " ";
  } catch (const ProgramExit&) {
  }
  EXPECT_EQ(keys, "225 195 161 ");
  EXPECT_EQ(tm.machine().medium_index(0), 1) << "ESC and the letter still swap";
}

TEST(SwapKeyTest, NoticesFlashAndEndAtTheNextKey) {
  Played r = play({{0,
                    "\x1b"
                    "c"},
                   {0, "x"},
                   {0,
                    "\x1b"
                    "z"},
                   {0, "y"},
                   {0,
                    "\x1b"
                    "a"},
                   {0, "w"}});
  EXPECT_EQ(r.keys, "78 79 77 exit 1");
  ASSERT_EQ(r.statuses.size(), 3u);
  const std::string drives = "A: TWO 2/3 Alt+A | B: ONE 1/3 Alt+B | F12 A:";
  EXPECT_EQ(r.statuses[2], drives) << "the key after the swap ended its notice";
  Played one = play({{0,
                      "\x1b"
                      "c"}});
  EXPECT_EQ(one.a + one.b, 0);
}

TEST(SwapKeyTest, WhatTheNoticesSay) {
  struct Case {
    std::string keys;
    const char* notice;
  };
  const Case cases[] = {
      {"\x1b"
       "c",
       "C: has only one medium  A: ONE 1/3 Alt+A | B: ONE 1/3 Alt+B | F12 A:"},
      {"\x1b"
       "z",
       "No drive Z:  A: ONE 1/3 Alt+A | B: ONE 1/3 Alt+B | F12 A:"},
      {"\x1b"
       "b",
       "B: now TWO  A: ONE 1/3 Alt+A | B: TWO 2/3 Alt+B | F12 A:"},
  };
  for (const Case& c : cases) {
    Played r = play({{0, c.keys}});
    ASSERT_GE(r.shown.size(), 2u);
    EXPECT_EQ(r.shown[r.shown.size() - 2], c.notice);
  }
}

TEST(SwapKeyTest, F12ChangesTheChangerDriveLastUsed) {
  testsupport::TestMachine tm("\x1b[24~x");
  tm.add_medium('A', "ONE");
  tm.add_medium('A', "TWO");
  tm.add_medium('B', "ONE").put_file("F", "1");
  tm.add_medium('B', "TWO");
  tm.add_medium('C', "HARD").put_file("G", "2");
  auto& m = tm.machine();
  EXPECT_EQ(m.get_attributes("B:\\F"), platform::kAttrArchive);
  EXPECT_EQ(m.get_attributes("C:\\G"), platform::kAttrArchive)
      << "a drive with one medium is not the target";
  EXPECT_EQ(m.con_in(), 'x');
  EXPECT_EQ(m.medium_index(1), 1);
  EXPECT_EQ(m.medium_index(0), 0);
}

}  // namespace
}  // namespace platformtest
