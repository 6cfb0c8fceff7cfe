// The machine's screen in real terminals of several sizes (tmux): what
// wraps and scrolls at 80x25 as DOS has it, the swap keys pressed with a
// person's timing, and the terminal as it was after every way out. The
// program is this test binary's helper (host_main_test.cc).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/screen_pattern.h"
#include "tests/support/test_machine.h"
#include "tests/support/tmux_pane.h"

namespace platformtest {
namespace {

using testsupport::line_with;
using testsupport::Pane;
using testsupport::TempDir;

std::string self() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The 80x25 screen DOS shows for teletype output: a character in column 80
// moves the cursor to the next line, a line feed on row 25 scrolls.
std::vector<std::string> dos_rows(const std::string& bytes) {
  std::vector<std::string> rows(25);
  size_t r = 0, c = 0;
  auto down = [&] {
    if (++r == rows.size()) {
      rows.erase(rows.begin());
      rows.emplace_back();
      r = rows.size() - 1;
    }
  };
  for (char ch : bytes) {
    if (ch == '\r') {
      c = 0;
    } else if (ch == '\n') {
      down();
    } else {
      if (rows[r].size() <= c) rows[r].resize(c + 1, ' ');
      rows[r][c] = ch;
      if (++c == 80) {
        c = 0;
        down();
      }
    }
  }
  return rows;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// True when the window shows the top left cols x rows of the DOS screen.
bool shows_dos_screen(const std::string& capture, int cols, int rows) {
  const std::vector<std::string> want = dos_rows(screen_pattern());
  const std::vector<std::string> got = lines_of(capture);
  for (int r = 0; r < std::min(rows, 25); ++r) {
    const std::string line = r < static_cast<int>(got.size()) ? trimmed(got[r]) : "";
    if (line != trimmed(want[r].substr(0, std::min<size_t>(cols, want[r].size())))) return false;
  }
  return true;
}

// A script that runs the helper in the background of the pane's shell (so
// the test can signal it by the pid it leaves in a file), with the terminal
// on its input, or what input says; then shows how the terminal was left.
std::string write_script(const TempDir& tmp, const std::string& mode, const std::string& env,
                         const std::string& input = "<&3") {
  const std::string path = tmp.path() + "/run.sh";
  TempDir::write_file(
      path, "cd " + tmp.path() + "\nprintf '\\033]2;BEFORE\\007'\nexec 3<&0\nexport " + env +
                "\nWL_PLATFORM_HELPER=" + mode + " " + self() + " " + input +
                " & echo $! > pid\nwait $!\necho \"EXIT:$?\"\n"
                "printf 'TTY: '; stty -a | tr ' ;' '\\n\\n' | grep -xE -- '-?(echo|icanon)' | "
                "tr '\\n' ' '; echo\n"
                "echo AFTER\nsleep 60\n");
  return path;
}

#define REQUIRE_TMUX()                                        \
  if (!testsupport::have_tmux())                              \
  FAIL() << "tmux is not installed; these tests need a real " \
            "terminal"

TEST(TerminalScreen, WrapsAndScrollsAt80x25WhateverTheWindow) {
  REQUIRE_TMUX();
  struct Size {
    int cols, rows;
  };
  for (Size size : {Size{60, 20}, Size{80, 25}, Size{132, 50}}) {
    TempDir tmp;
    Pane pane(write_script(tmp, "screen", "WL_X=1"), size.cols, size.rows);
    ASSERT_TRUE(pane.started());
    const bool shown =
        pane.wait([&](const std::string& s) { return shows_dos_screen(s, size.cols, size.rows); });
    EXPECT_TRUE(shown) << size.cols << "x" << size.rows << "\n" << pane.screen();
    const std::vector<std::string> lines = lines_of(pane.screen());
    for (size_t r = 25; r < lines.size(); ++r) {
      EXPECT_EQ(trimmed(lines[r]), "") << "below the screen, row " << r + 1;
    }
    const std::string title = pane.format("#{pane_title}");
    if (size.cols < 80) {
      EXPECT_NE(title.find("[80x25 screen, window 60x20: top left shown]"), std::string::npos)
          << title;
    } else {
      EXPECT_EQ(title, "BEFORE") << "nothing to show, the title stays";
    }
    pane.keys("q", true);
    ASSERT_TRUE(pane.wait_for("AFTER")) << pane.screen();
  }
}

TEST(TerminalScreen, ResizeRepaints) {
  REQUIRE_TMUX();
  TempDir tmp;
  Pane pane(write_script(tmp, "screen", "WL_X=1"), 132, 50);
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait([](const std::string& s) { return shows_dos_screen(s, 132, 50); }))
      << pane.screen();
  pane.resize(60, 20);
  EXPECT_TRUE(pane.wait([](const std::string& s) { return shows_dos_screen(s, 60, 20); }))
      << pane.screen();
  pane.resize(80, 30);
  EXPECT_TRUE(pane.wait([](const std::string& s) { return shows_dos_screen(s, 80, 30); }))
      << pane.screen();
}

// The status line on row 26 of an 80x26 window.
std::string status_row(Pane& pane) {
  const std::vector<std::string> lines = lines_of(pane.screen());
  return lines.size() > 25 ? lines[25] : "";
}

bool wait_status(Pane& pane, const std::string& text) {
  return pane.wait([&](const std::string& s) {
    const std::vector<std::string> lines = lines_of(s);
    return lines.size() > 25 && lines[25].find(text) != std::string::npos;
  });
}

void pause_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(TerminalScreen, EachSwapKeyFormAtAPersonsPace) {
  REQUIRE_TMUX();
  TempDir tmp;
  for (const char* folder : {"one", "two", "three", "b1", "b2"}) tmp.sub(folder);
  Pane pane(write_script(tmp, "keys",
                         "DOS_DRIVE_A=one:label=ONE,two:label=TWO,three:label=THREE "
                         "DOS_DRIVE_B=b1:label=BONE,b2:label=BTWO"),
            80, 26);
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(wait_status(pane, "A: ONE 1/3 Alt+A | B: BONE 1/2 Alt+B | F12 A:")) << pane.screen();

  pane.keys("Escape");
  pause_ms(500);
  pane.keys("b", true);
  EXPECT_TRUE(wait_status(pane, "B: now BTWO")) << "Esc, then the letter\n" << pane.screen();
  pane.keys("M-a");
  EXPECT_TRUE(wait_status(pane, "A: TWO 2/3")) << "Alt as ESC prefix\n" << status_row(pane);
  pane.hex("e1");
  EXPECT_TRUE(wait_status(pane, "A: THREE 3/3")) << "8-bit meta\n" << status_row(pane);
  pane.hex("c3 a1");
  EXPECT_TRUE(wait_status(pane, "A: ONE 1/3")) << "UTF-8 form\n" << status_row(pane);
  pane.keys("F12");
  EXPECT_TRUE(wait_status(pane, "A: now TWO")) << "F12\n" << status_row(pane);
  EXPECT_EQ(line_with(pane.screen(), "1B"), "") << "no swap key reached the program";

  // Too slow: Esc is a key of its own (which the dialogues ignore), the
  // letter another.
  pane.keys("Escape");
  pause_ms(2600);
  pane.keys("b", true);
  EXPECT_TRUE(pane.wait_for("1B 62")) << pane.screen();
  EXPECT_NE(status_row(pane).find("B: BTWO 2/2"), std::string::npos) << status_row(pane);
  pane.keys("q", true);
  EXPECT_TRUE(pane.wait_for("EXIT:0")) << pane.screen();
}

// A window of exactly 25 rows has no row for the status line: it goes into
// the title, which tmux and many terminals do not show, so a swap also shows
// it over the bottom row for two seconds, and then the screen comes back.
TEST(TerminalScreen, At80x25ASwapShowsTheStatusOverTheBottomRowForAWhile) {
  REQUIRE_TMUX();
  TempDir tmp;
  tmp.sub("one");
  tmp.sub("two");
  Pane pane(write_script(tmp, "screen", "DOS_DRIVE_A=one:label=ONE,two:label=TWO"), 80, 25);
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait([](const std::string& s) { return shows_dos_screen(s, 80, 25); }))
      << pane.screen();
  for (const char* key : {"M-a", "F12"}) {
    pane.keys(key);
    ASSERT_TRUE(pane.wait([](const std::string& s) {
      const std::vector<std::string> lines = lines_of(s);
      return lines.size() >= 25 && lines[24].find(": now ") != std::string::npos &&
             lines[24].find("Alt+A | F12 A:") != std::string::npos;
    })) << key
        << "\n"
        << pane.screen();
    EXPECT_TRUE(pane.wait([](const std::string& s) { return shows_dos_screen(s, 80, 25); }))
        << key << ": the bottom row comes back\n"
        << pane.screen();
    EXPECT_NE(pane.format("#{pane_title}").find("Alt+A"), std::string::npos)
        << "the title keeps it";
  }
  pane.keys("q", true);
  ASSERT_TRUE(pane.wait_for("EXIT:0")) << pane.screen();
}

// Row 26 at other widths: at 132 columns the whole status line, at 70 the
// note that only the top left is shown and as many drives as fit, each
// whole. The title forgets the note once the window is large enough.
TEST(TerminalScreen, StatusRowFitsTheWindowAndTheTitleForgetsTheNote) {
  REQUIRE_TMUX();
  TempDir tmp;
  for (const char* folder : {"one", "two", "b1", "b2", "c1", "c2", "d1", "d2"}) tmp.sub(folder);
  Pane pane(write_script(tmp, "screen",
                         "DOS_DRIVE_A=one:label=ONE,two:label=TWO DOS_DRIVE_B=b1:label=BONE,b2 "
                         "DOS_DRIVE_C=c1:label=CONE,c2 DOS_DRIVE_D=d1:label=DONE,d2"),
            132, 30);
  ASSERT_TRUE(pane.started());
  const std::string all =
      "A: ONE 1/2 Alt+A | B: BONE 1/2 Alt+B | C: CONE 1/2 Alt+C | D: DONE 1/2 Alt+D | F12 A:";
  ASSERT_TRUE(wait_status(pane, all)) << status_row(pane);

  pane.resize(70, 30);
  EXPECT_TRUE(pane.wait([](const std::string& s) {
    const std::vector<std::string> lines = lines_of(s);
    return lines.size() > 25 &&
           trimmed(lines[25]) ==
               "A: ONE 1/2 Alt+A | B: BONE 1/2 Alt+B  [window 70x30: top left shown]";
  })) << status_row(pane);

  pane.resize(60, 20);
  EXPECT_TRUE(pane.wait([&](const std::string&) {
    return pane.format("#{pane_title}").find("top left shown]") != std::string::npos;
  })) << pane.format("#{pane_title}");
  pane.resize(100, 30);
  EXPECT_TRUE(wait_status(pane, all)) << status_row(pane);
  EXPECT_TRUE(pane.wait([&](const std::string&) {
    return pane.format("#{pane_title}") == "BEFORE";
  })) << "the title is the terminal's again: "
      << pane.format("#{pane_title}");
  pane.keys("q", true);
  ASSERT_TRUE(pane.wait_for("EXIT:0")) << pane.screen();
}

// A signal ends the program without time to ask where the status line is:
// it is blanked all the same.
TEST(TerminalScreen, SignalsTakeTheStatusRowAway) {
  REQUIRE_TMUX();
  for (int sig : {SIGTERM, SIGHUP}) {
    TempDir tmp;
    tmp.sub("one");
    tmp.sub("two");
    Pane pane(write_script(tmp, "screen", "DOS_DRIVE_A=one:label=ONE,two:label=TWO"), 80, 30);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(wait_status(pane, "A: ONE 1/2 Alt+A")) << pane.screen();
    const std::string pid = TempDir::read_file(tmp.path() + "/pid");
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), sig);
    ASSERT_TRUE(pane.wait_for("AFTER")) << pane.screen();
    EXPECT_EQ(pane.screen().find("Alt+A"), std::string::npos) << sig << "\n" << pane.screen();
  }
}

// Whether the colours in force where text starts in a capture with
// attributes (capture-pane -e) are the terminal's defaults.
bool default_colours_at(const std::string& codes, const std::string& text) {
  const size_t end = codes.find(text);
  if (end == std::string::npos) return false;
  bool fg = true, bg = true, attrs = true;  // each at the terminal's default
  for (size_t at = codes.find("\x1b[", 0); at < end; at = codes.find("\x1b[", at + 2)) {
    const size_t m = codes.find('m', at);
    if (m == std::string::npos || m > end) break;
    const std::string params = codes.substr(at + 2, m - at - 2);
    size_t start = 0;
    while (start <= params.size()) {
      size_t semi = params.find(';', start);
      if (semi == std::string::npos) semi = params.size();
      const int p = std::atoi(params.substr(start, semi - start).c_str());
      if (p == 0) {
        fg = bg = attrs = true;
      } else if (p == 39) {
        fg = true;
      } else if (p == 49) {
        bg = true;
      } else if ((p >= 30 && p <= 38) || (p >= 90 && p <= 97)) {
        fg = false;
      } else if ((p >= 40 && p <= 48) || (p >= 100 && p <= 107)) {
        bg = false;
      } else if (p >= 22 && p <= 29) {
        attrs = true;
      } else {
        attrs = false;
      }
      start = semi + 1;
    }
  }
  return fg && bg && attrs;
}

TEST(TerminalScreen, TheTerminalAsFoundAfterEveryWayOut) {
  REQUIRE_TMUX();
  struct Way {
    const char* what;
    const char* input;  // the helper's standard input
    const char* key;    // sent when the screen is up, or null
    int sig;            // sent when the screen is up, or 0
    const char* exit;
  };
  const Way ways[] = {
      {"normal end", "<&3", "q", 0, "EXIT:0"},
      {"Ctrl-C", "<&3", "C-c", 0, "EXIT:130"},
      {"end of input", "</dev/null", nullptr, 0, "EXIT:1"},
      {"SIGTERM", "<&3", nullptr, SIGTERM, "EXIT:143"},
      {"SIGHUP", "<&3", nullptr, SIGHUP, "EXIT:129"},
  };
  for (const Way& way : ways) {
    TempDir tmp;
    tmp.sub("one");
    tmp.sub("two");
    // 25 rows: the status line goes into the title, which must come back.
    Pane pane(write_script(tmp, "screen", "DOS_DRIVE_A=one:label=ONE,two:label=TWO", way.input), 80,
              25);
    ASSERT_TRUE(pane.started());
    // The end of input may come before the screen is up; the rest wait for it.
    if (way.key != nullptr || way.sig != 0) {
      ASSERT_TRUE(pane.wait([](const std::string& s) { return shows_dos_screen(s, 80, 25); }))
          << way.what << "\n"
          << pane.screen();
    }
    if (way.key != nullptr) pane.keys(way.key);
    if (way.sig != 0) {
      const std::string pid = TempDir::read_file(tmp.path() + "/pid");
      ASSERT_FALSE(pid.empty()) << way.what;
      ::kill(std::stoi(pid), way.sig);
    }
    ASSERT_TRUE(pane.wait_for("AFTER")) << way.what << "\n" << pane.screen();
    const std::string screen = pane.screen();
    EXPECT_NE(screen.find(way.exit), std::string::npos) << way.what << "\n" << screen;
    const std::string tty = line_with(screen, "TTY:");
    EXPECT_NE(tty.find(" icanon"), std::string::npos) << way.what << " " << tty;
    EXPECT_NE(tty.find(" echo"), std::string::npos) << way.what << " " << tty;
    EXPECT_EQ(pane.format("#{pane_title}"), "BEFORE") << way.what;
    EXPECT_EQ(pane.format("#{cursor_flag}"), "1") << way.what;
    // The shell's own text after the program comes in the terminal's
    // colours.
    EXPECT_TRUE(default_colours_at(pane.screen_codes(), "AFTER")) << way.what;
  }
}

// Where the program's text leaves the cursor, the shell goes on at the start
// of a row of its own: below a line ended mid-way, right at the cursor when
// it already stands at the start of an empty row.
TEST(TerminalScreen, TheShellGoesOnAtTheStartOfAFreshRow) {
  REQUIRE_TMUX();
  struct Case {
    const char* text;   // '|' for CR LF
    const char* above;  // the row above the shell's first
  } cases[] = {
      {"ONE|ENDS MID-LINE", "ENDS MID-LINE"},
      {"ONE|ENDS AT A LINE END|", "ENDS AT A LINE END"},
      {"ONE|MID-LINE, THE CURSOR BACK AT COLUMN 0\r", "MID-LINE, THE CURSOR BACK AT COLUMN 0"},
      {"ONE|XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
       "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
       "XXXXXXXXXXXXXXXX"},  // a full row of 80: the cursor is on the next row already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir tmp;
    Pane pane(write_script(tmp, "say", std::string("WL_HELPER_SAY='") + c.text + "'"), 80, 30);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_for("AFTER")) << pane.screen();
    const std::vector<std::string> lines = lines_of(pane.screen());
    size_t exit_row = 0;
    while (exit_row < lines.size() && lines[exit_row].find("EXIT:") == std::string::npos)
      ++exit_row;
    ASSERT_LT(exit_row, lines.size()) << pane.screen();
    EXPECT_EQ(trimmed(lines[exit_row]), "EXIT:0") << pane.screen();
    ASSERT_GT(exit_row, 0u);
    EXPECT_EQ(trimmed(lines[exit_row - 1]), c.above) << pane.screen();
  }
}

}  // namespace
}  // namespace platformtest
