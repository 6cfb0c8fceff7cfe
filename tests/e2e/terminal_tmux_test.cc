// The programs in a real terminal: a private tmux server runs them in an
// 80x25 pane, keys go in with send-keys and the screen comes back with
// capture-pane. What only a terminal shows: raw mode (no echo by the
// terminal, single keys without Enter), decoding of arrow keys, Backspace,
// the swap key, and the terminal's settings restored when the program ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"
#include "tests/support/tmux_pane.h"

namespace newjetterminal {
namespace {

using testsupport::TempDir;

using testsupport::have_tmux;
using testsupport::line_with;
using testsupport::Pane;

// A script that runs one program in the pane, then shows its exit code and
// whether the terminal has echo and line input again, and stays open.
std::string write_script(const TempDir& tmp, const std::string& env, const std::string& program) {
  const std::string path = tmp.path() + "/run.sh";
  TempDir::write_file(
      path, env + "\n" + testsupport::bin_dir() + "/" + program +
                "\necho \"EXIT:$?\"\n"
                "printf 'TTY: '; stty -a | tr ' ;' '\\n\\n' | grep -xE -- '-?(echo|icanon)' | "
                "tr '\\n' ' '; echo\n"
                "sleep 60\n");
  return path;
}

TEST(Terminal, InstallerInARealTerminal) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed; this test needs a real terminal";
  TempDir tmp;
  const testsupport::ProgramRun made =
      testsupport::run_program("mkdist", {tmp.path() + "/dist"}, {}, "", tmp.path(), 30);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string changer = made.out;
  while (!changer.empty() && changer.back() == '\n') changer.pop_back();
  const std::string hd = tmp.sub("hd");
  const std::string script = write_script(
      tmp, "export " + changer + " DOS_DRIVE_C=" + hd + "\nunset WORDLOOM", "installer");
  Pane pane(script);
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_for("type of computer you have : _")) << pane.screen();

  // One key, no Enter: the program has it at once and echoes it in upper
  // case; the terminal itself echoes nothing (a lower-case c would show).
  pane.keys("c", true);
  ASSERT_TRUE(pane.wait_for("you have : C")) << pane.screen();
  EXPECT_EQ(pane.screen().find("you have : c"), std::string::npos);
  EXPECT_EQ(pane.screen().find("you have : Cc"), std::string::npos);
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("command search path: _")) << pane.screen();

  // Arrow and function keys change nothing in the field; Backspace takes
  // the last character back and restores the fill character.
  pane.keys("dx", true);
  pane.keys("Up Left Right Down Home F1");
  pane.keys("BSpace");
  pane.keys("z", true);
  ASSERT_TRUE(pane.wait_for("search path: DZ___")) << pane.screen();
  const std::string field = line_with(pane.screen(), "search path: ");
  EXPECT_EQ(field.find('['), std::string::npos) << field;
  EXPECT_EQ(field.find('~'), std::string::npos) << field;
  EXPECT_EQ(field.find('X'), std::string::npos) << field;
  pane.keys("BSpace BSpace");
  ASSERT_TRUE(pane.wait([](const std::string& s) {
    return line_with(s, "search path: ").find("search path: ____") != std::string::npos;
  })) << pane.screen();
  pane.keys("Enter");  // the default, C:\BIN

  ASSERT_TRUE(pane.wait_for("then press <ENTER>: ")) << pane.screen();
  pane.keys("a", true);
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("Is this correct (Y/N) ?")) << pane.screen();
  pane.keys("y", true);
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("\"LOOMS-PC\" into drive A")) << pane.screen();
  pane.keys("Enter");

  // The swap key: Escape then the drive letter, and Alt with the letter.
  ASSERT_TRUE(pane.wait_for("\"SPELLER1\" into drive A")) << pane.screen();
  pane.keys("Escape a");
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("\"SPELLER2\" into drive A")) << pane.screen();
  pane.keys("M-a");
  pane.keys("Enter");

  ASSERT_TRUE(pane.wait_for("EXIT:")) << pane.screen();
  ASSERT_TRUE(pane.wait_for("TTY:")) << pane.screen();
  const std::string end = pane.screen();
  EXPECT_NE(end.find("WORDLOOM successfully installed"), std::string::npos) << end;
  EXPECT_NE(end.find("EXIT:0"), std::string::npos) << end;
  // The terminal is back in line mode with echo.
  const std::string tty = line_with(end, "TTY:");
  EXPECT_NE(tty.find(" icanon"), std::string::npos) << tty;
  EXPECT_NE(tty.find(" echo"), std::string::npos) << tty;
  EXPECT_EQ(tty.find("-icanon"), std::string::npos) << tty;
  EXPECT_EQ(tty.find("-echo"), std::string::npos) << tty;
  EXPECT_TRUE(TempDir::read_file(hd + "/WORDLOOM/LOOMWORD.MST").size() > 0);
}

TEST(Terminal, NewjetInARealTerminal) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed; this test needs a real terminal";
  TempDir tmp;
  const testsupport::ProgramRun made =
      testsupport::run_program("mkdist", {tmp.path() + "/dist"}, {}, "", tmp.path(), 30);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string changer = made.out.substr(made.out.find('=') + 1);
  while (!changer.empty() && changer.back() == '\n') changer.pop_back();
  const std::string hd = tmp.sub("hd");
  const testsupport::ProgramRun inst =
      testsupport::run_program("installer", {}, {{"DOS_DRIVE_A", changer}, {"DOS_DRIVE_C", hd}},
                               "c\r\ra\ry\r\r\ea\r\ea\r", tmp.path(), 60);
  ASSERT_EQ(inst.exit_code, 0) << inst.out << inst.err;

  const std::string script = write_script(
      tmp, "export DOS_DRIVE_A=" + tmp.path() + "/dist/install DOS_DRIVE_C=" + hd, "newjet");
  Pane pane(script);
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_for("then press <ENTER>: ")) << pane.screen();
  pane.keys("b", true);
  pane.keys("Left Up F1 PageDown");
  pane.keys("c", true);
  pane.keys("BSpace");
  ASSERT_TRUE(pane.wait_for("<ENTER>: B_")) << pane.screen();
  EXPECT_EQ(line_with(pane.screen(), "<ENTER>: ").find('['), std::string::npos) << pane.screen();
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("Is this correct (Y/N) ?")) << pane.screen();
  // Another answer: the question again on the next line, without Enter
  // echoed by the terminal.
  pane.keys("x", true);
  ASSERT_TRUE(pane.wait_for("(Y/N) ? X")) << pane.screen();
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait([](const std::string& s) {
    const size_t first = s.find("(Y/N) ? X");
    return first != std::string::npos &&
           s.find("Is this correct (Y/N) ?", first + 1) != std::string::npos;
  })) << pane.screen();
  pane.keys("y", true);
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("TTY:")) << pane.screen();
  const std::string end = pane.screen();
  EXPECT_NE(end.find("New printer files successfully installed."), std::string::npos) << end;
  EXPECT_NE(end.find("EXIT:0"), std::string::npos) << end;
  const std::string tty = line_with(end, "TTY:");
  EXPECT_NE(tty.find(" icanon"), std::string::npos) << tty;
  EXPECT_NE(tty.find(" echo"), std::string::npos) << tty;
  EXPECT_EQ(tty.find("-icanon"), std::string::npos) << tty;
  EXPECT_EQ(tty.find("-echo"), std::string::npos) << tty;
}

}  // namespace
}  // namespace newjetterminal
