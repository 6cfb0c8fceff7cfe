// The host start-up, the host terminal over pipes and the program runner,
// exercised on this test program itself: started with WL_PLATFORM_HELPER set,
// it becomes a small program on the emulated machine before any test runs.
#include "platform/host/host_main.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>

#include "tests/platform/screen_pattern.h"
#include "tests/support/fat_tools.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

// Each HostMainTest runs a second process and checks its exit code and both output streams, since
// settings, signals and pipes can only be seen from outside. A test calls helper(), which starts
// the binary found by self() with a mode in its environment. In that child the initializer of
// kHelperRan calls helper_main(), which picks a program by the mode, runs it under host_main() and
// ends the process with its code. In the test process the variable is unset, helper_main() gives
// -1 and the tests go on. Tests with drives on disk use a fresh temporary folder as the child's
// working folder, so relative paths in settings resolve there.
extern char** environ;

namespace platformtest {
namespace {

// The cast keeps bytes from 0x80 up in the range 0 to 255 where char is signed.
void say(platform::Machine& m, const std::string& text) {
  for (char c : text) m.con_out(static_cast<uint8_t>(c));
}

// Echoes every key as hex until 'q'.
void keys_program(platform::Machine& m) {
  // Two hex digits, a space and the terminating zero fill the buffer exactly, so a key must stay
  // within one byte.
  char hex[4];
  for (;;) {
    int key = m.con_in();
    // The loop has no other way out and relies on exit() not returning: the 'q' itself is never
    // echoed.
    if (key == 'q') m.exit(0);
    std::snprintf(hex, sizeof hex, "%02X ", key);
    say(m, hex);
  }
}

// Clears the screen in bright white on blue, writes the lines of
// screen_pattern(), then echoes keys.
void screen_program(platform::Machine& m) {
  // Rows 0 to 24 and columns 0 to 79 are the whole 25 by 80 screen. The cursor is set home
  // afterwards so that the pattern starts in the top left corner.
  m.bios_clear_window(0x1F, 0, 0, 24, 79);
  m.bios_set_cursor(0, 0);
  say(m, screen_pattern());
  keys_program(m);
}

// Shows the current drive's label and files, then ends with code 5.
void dir_program(platform::Machine& m) {
  // The label is 11 bytes padded with spaces and is used without a terminating zero, so the string
  // below is built with an explicit length. SPELLER1 thus prints with three spaces of padding,
  // then the space put before the first file name.
  char label[11];
  say(m, std::string(1, static_cast<char>('A' + m.current_drive())) + ": ");
  say(m, m.volume_label(label) == 0 ? std::string(label, 11) : "(no label)");
  // The search is ended only if it began; a drive with no match just prints no names.
  if (m.findbegin("*.*", 0) == 0) {
    platform::FoundEntry e;
    while (m.findnext(&e) == 0) say(m, std::string(" ") + e.name);
    m.findend();
  }
  say(m, m.break_checking() ? " break on" : " break off");
  m.exit(5);
}

// Floods both output streams while reading all of its input.
void flood_program(platform::Machine& m) {
  // All output comes before the first key is read. A parent that wrote its whole input before
  // reading would block on a full pipe while this side blocks on its own, and neither would go on.
  std::string line(1000, 'o');
  for (int i = 0; i < 1000; ++i) {
    (void)m.write(1, line.data(),
                  static_cast<uint16_t>(line.size()));  // a flood: what the pipe takes
    // 999 characters and the line end that report() adds make 1000 bytes a round, the same as on
    // standard output, so the test can expect 1000 * 1000 on each.
    m.report(std::string(999, 'e'));
  }
  int count = 0;
  for (;;) {
    if (m.con_in() == 'q') break;
    ++count;
  }
  // The count leaves out the 'q', so it equals the number of filler keys the parent sent.
  say(m, " read " + std::to_string(count));
  m.exit(0);
}

// Writes WL_HELPER_SAY ('|' for CR LF) and ends with code 0, where its text
// leaves the cursor.
void say_program(platform::Machine& m) {
  const char* text = std::getenv("WL_HELPER_SAY");
  // With the variable unset the text is empty and the program ends at once with nothing written.
  for (const char* p = text ? text : ""; *p; ++p) say(m, *p == '|' ? "\r\n" : std::string(1, *p));
  m.exit(0);
}

// Gives -1 when this process is to run the tests, otherwise the exit code for the helper. A mode
// that is not known falls through to keys_program.
int helper_main() {
  const char* mode = std::getenv("WL_PLATFORM_HELPER");
  if (!mode) return -1;
  // Stays outside host_main(), so nothing of the emulated machine takes part when the timeout
  // kills it.
  if (std::strcmp(mode, "sleep") == 0) {
    ::sleep(60);
    return 0;
  }
  if (std::strcmp(mode, "term") == 0) {
    return platform::host_main("helper", environ, [](platform::Machine& m) {
      say(m, "waiting");
      // The text must be in the pipe before the signal ends the process, or the test would find no
      // output. The exit(0) after the raise would give code 0, which the test tells apart from an
      // end by the signal.
      m.terminal().flush();
      ::raise(SIGTERM);
      m.exit(0);
    });
  }
  if (std::strcmp(mode, "throw") == 0) {
    // A file written and closed on an image, then a failure no call of the
    // program catches.
    return platform::host_main("helper", environ, [](platform::Machine& m) {
      // Code 7 marks a failed preparation, so it cannot be taken for the code 1 that the uncaught
      // exception is expected to give. The file is closed before the throw because the test is
      // about files already closed.
      const int32_t h = m.create("A:\\KEPT.DAT");
      if (h < 0 || m.write(h, "kept", 4) != 4 || m.close(h) != 0) m.exit(7);
      throw std::bad_alloc();
    });
  }
  auto run = std::strcmp(mode, "dir") == 0      ? dir_program
             : std::strcmp(mode, "screen") == 0 ? screen_program
             : std::strcmp(mode, "flood") == 0  ? flood_program
             : std::strcmp(mode, "say") == 0    ? say_program
                                                : keys_program;
  return platform::host_main("helper", environ, run);
}

// Runs before the tests start, so the helper never reaches them.
const bool kHelperRan = [] {
  // This runs during static initialization, before main(), so helper programs must not depend on
  // globals of other source files being set up. _Exit then ends the process without static
  // destructors or atexit handlers, and gtest never starts.
  int code = helper_main();
  if (code >= 0) std::_Exit(code);
  return false;
}();

std::string self() {
  char buf[4096];
  // readlink() writes no terminating zero, so the string takes its length from the result. On
  // failure the path is empty.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

testsupport::ProgramRun helper(const std::string& mode, std::map<std::string, std::string> env,
                               const std::string& input, const std::string& cwd = ".",
                               int timeout_s = 30) {
  // env is a copy, so the mode is added for this run only and replaces an entry of the same name.
  env["WL_PLATFORM_HELPER"] = mode;
  return testsupport::run_program(self(), {}, env, input, cwd, timeout_s);
}

TEST(HostMainTest, BadSettingEndsBeforeAnythingIsShown) {
  testsupport::TempDir tmp;
  auto run = helper("keys", {{"DOS_DRIVE_A", "nope"}}, "abc", tmp.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // "helper" is the program name given to host_main(), which starts every message.
  EXPECT_EQ(run.err, "helper: DOS_DRIVE_A: medium folder 'nope' does not exist\n");
}

TEST(HostMainTest, KeysThroughAPipe) {
  testsupport::TempDir tmp;
  // Traced through: a and b give 61 62, CR LF gives a single 0D, the lone LF another 0D, the up
  // arrow sequence 00 48, the page down sequence 00 51, and DEL becomes backspace 08. The q ends
  // the run.
  auto run = helper("keys", {}, "ab\r\n\n\x1b[A\x1b[6~\x7fq", tmp.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "61 62 0D 0D 00 48 00 51 08 ");
  EXPECT_EQ(run.err, "");
}

TEST(HostMainTest, EndOfInputAndCtrlC) {
  testsupport::TempDir tmp;
  // Input without a 'q' runs dry: the key before the end is still handled, then the next read ends
  // the program with code 1.
  auto ended = helper("keys", {}, "x", tmp.path());
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_EQ(ended.out, "78 ");
  EXPECT_EQ(ended.err, "helper: end of input\n");
  auto interrupted = helper("keys", {}, "y\x03z", tmp.path());
  // 130 is 128 + 2, the shell's code for an end by SIGINT. The z after Ctrl-C is never echoed.
  EXPECT_EQ(interrupted.exit_code, 130);
  EXPECT_EQ(interrupted.out, "79 ^C\r\n");
  EXPECT_EQ(interrupted.err, "");
}

TEST(HostMainTest, RelativeFoldersCurrentDriveAndBreakFromTheEnvironment) {
  testsupport::TempDir tmp;
  tmp.sub("disk1");
  tmp.sub("disk2");
  // The lower-case name is written first, yet the listing is expected upper-cased and in name
  // order, so neither the host's spelling nor the order of creation shows through.
  testsupport::TempDir::write_file(tmp.path() + "/disk2/b.prt", "");
  testsupport::TempDir::write_file(tmp.path() + "/disk2/A.PRT", "");
  auto run = helper("dir",
                    {{"DOS_DRIVE_A", "disk1"},
                     {"DOS_DRIVE_B", "disk2:label=Speller1"},
                     {"DOS_CURRENT_DRIVE", "b"},
                     {"DOS_BREAK", "on"}},
                    "", tmp.path());
  EXPECT_EQ(run.exit_code, 5) << run.err;
  EXPECT_EQ(run.out, "B: SPELLER1    A.PRT B.PRT break on") << "a label is upper-cased";
  // Without drive settings the working folder is drive A.
  auto plain = helper("dir", {}, "", tmp.path() + "/disk2");
  EXPECT_EQ(plain.out, "A: (no label) A.PRT B.PRT break off");
}

TEST(HostMainTest, SwapKeyInPipedInputShowsNoStatusOnAPipe) {
  testsupport::TempDir tmp;
  tmp.sub("one");
  tmp.sub("two");
  // The literal is split after \x1b because a hex escape takes every hex digit that follows, and
  // the 'a' would become part of it. Only the x is echoed, as 78: neither escape sequence reaches
  // the program as keys.
  auto run = helper("keys", {{"DOS_DRIVE_A", "one:label=ONE,two:label=TWO"}},
                    "\x1b"
                    "ax\x1bzq",
                    tmp.path());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "78 ") << "no title sequence when output is no terminal";
}

// Files closed before an unexpected failure (memory running out where no
// call checks it) are on the medium afterwards: the run ends as at any
// other end, its media written out, and is reported as a failure.
TEST(HostMainTest, AFailureNoCallCatchesStillWritesTheMediaOut) {
  testsupport::TempDir tmp;
  auto run = helper("throw", {{"DOS_DRIVE_A", "a.img:new=1.44M"}}, "", tmp.path());
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.err, "helper: Not enough memory\n");
  const std::map<std::string, std::string> left = testsupport::image_tree(tmp.path() + "/a.img");
  // An ASSERT, because at() below would throw if the file were absent.
  ASSERT_EQ(left.count("KEPT.DAT"), 1u) << run.err;
  EXPECT_EQ(left.at("KEPT.DAT"), "kept");
  EXPECT_EQ(testsupport::fsck_complaints(tmp.path() + "/a.img"), "");
}

TEST(HostMainTest, TerminationSignalEndsAsTheSignalWould) {
  testsupport::TempDir tmp;
  auto run = helper("term", {}, "", tmp.path());
  // 128 + 15 is 143.
  EXPECT_EQ(run.exit_code, 128 + SIGTERM);
  EXPECT_EQ(run.out, "waiting");
}

TEST(RunProgramTest, ReadsBothStreamsWhileFeedingInput) {
  testsupport::TempDir tmp;
  std::string input(200000, 'k');
  input += 'q';
  auto run = helper("flood", {}, input, tmp.path());
  EXPECT_EQ(run.exit_code, 0) << run.err.substr(0, 200);
  // A million bytes of flood and the 12 characters of " read 200000".
  EXPECT_EQ(run.out.size(), 1000u * 1000u + std::string(" read 200000").size());
  EXPECT_EQ(run.out.substr(run.out.size() - 12), " read 200000");
  EXPECT_EQ(run.err.size(), 1000u * 1000u);
}

TEST(RunProgramTest, KillsAfterTheTimeout) {
  // The helper would sleep 60 seconds; the limit of 1 second ends it with SIGKILL, reported as 128
  // + 9 = 137.
  auto run = helper("sleep", {}, "", ".", 1);
  EXPECT_EQ(run.exit_code, 128 + SIGKILL);
}

TEST(RunProgramTest, OnlyTheGivenEnvironmentAndPath) {
  testsupport::TempDir tmp;
  testsupport::TempDir::write_file(tmp.path() + "/show.sh", "#!/bin/sh\nenv | sort\npwd\n");
  ::chmod((tmp.path() + "/show.sh").c_str(), 0755);
  ::setenv("WL_SHOULD_NOT_LEAK", "1", 1);
  // The marker variable is set in this process and not in the map, so it could reach the script
  // only by inheritance. The script prints its environment first and its working folder last.
  auto run =
      testsupport::run_program(tmp.path() + "/show.sh", {}, {{"ONLY", "this"}}, "", tmp.path());
  ::unsetenv("WL_SHOULD_NOT_LEAK");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("ONLY=this\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("PATH="), std::string::npos);
  EXPECT_EQ(run.out.find("WL_SHOULD_NOT_LEAK"), std::string::npos);
  EXPECT_NE(run.out.find(tmp.path() + "\n"), std::string::npos) << "runs in the given folder";
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

TEST(HostMainTest, EachMistypedSettingGivesItsLineAndExitCode1) {
  struct Case {
    const char* name;
    // The one line expected on standard error, or null where the name must be let through and the
    // run must succeed.
    const char* line;
  };
  const Case cases[] = {
      {"DOS_DRIVE_a", "helper: DOS_DRIVE_a: not a setting (did you mean DOS_DRIVE_A?)"},
      {"DOS_DRIVE_AA", "helper: DOS_DRIVE_AA: not a setting (did you mean DOS_DRIVE_A?)"},
      {"DOS_DRVE_C", "helper: DOS_DRVE_C: not a setting (did you mean DOS_DRIVE_C?)"},
      {"DOS_DRIVE_", "helper: DOS_DRIVE_: not a setting (did you mean DOS_DRIVE_A?)"},
      {"DOS_CURRENTDRIVE",
       "helper: DOS_CURRENTDRIVE: not a setting (did you mean DOS_CURRENT_DRIVE?)"},
      {"dos_break", "helper: dos_break: not a setting (did you mean DOS_BREAK?)"},
      {"dos_drive_a", "helper: dos_drive_a: not a setting (did you mean DOS_DRIVE_A?)"},
      {"Dos_Current_Drive",
       "helper: Dos_Current_Drive: not a setting (did you mean DOS_CURRENT_DRIVE?)"},
      {"dos_history_file", nullptr},  // no setting in another case: some program's own
      {"DOS_BRAKE", "helper: DOS_BRAKE: not a setting (did you mean DOS_BREAK?)"},
      {"DOS_SOMETHING", "helper: DOS_SOMETHING: not a setting"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir tmp;
    // "." is a good folder, so a drive entry can fail only for its name. The q ends the run in the
    // case that gets as far as reading keys.
    auto run = helper("keys", {{c.name, "."}}, "q", tmp.path());
    if (c.line == nullptr) {
      EXPECT_EQ(run.exit_code, 0) << c.name << " " << run.err;
      continue;
    }
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, std::string(c.line) + "\n") << c.name;
  }
  // All of them at once: a line each.
  testsupport::TempDir tmp;
  // DOS_DRIVE_B is spelled correctly and adds no line, which leaves two lines for three settings.
  auto run =
      helper("keys", {{"DOS_DRIVE_a", "."}, {"DOS_X", "."}, {"DOS_DRIVE_B", "."}}, "q", tmp.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "helper: DOS_DRIVE_a: not a setting (did you mean DOS_DRIVE_A?)\n"
            "helper: DOS_X: not a setting\n");
}

TEST(HostMainTest, ValuesInMessagesAreShortAndEscaped) {
  testsupport::TempDir tmp;
  auto run = helper("keys", {{"DOS_BREAK", std::string(100000, 'x')}}, "q", tmp.path());
  EXPECT_EQ(run.exit_code, 1);
  // Of a long value the first 40 and the last 12 characters are shown, with the full count after
  // them.
  EXPECT_EQ(run.err, "helper: DOS_BREAK: '" + std::string(40, 'x') + "..." + std::string(12, 'x') +
                         " (100000 characters)' is neither on nor off\n");
  // The label is 16 characters long, over the limit of 11. Its first and last bytes are control
  // characters that would set a terminal's window title if printed raw, so the message must show
  // them as \x1B and \x07.
  run = helper("keys", {{"DOS_DRIVE_A", ".:label=\x1b]0;owned by me\x07"}}, "q", tmp.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "helper: DOS_DRIVE_A: label '\\x1B]0;owned by me\\x07' must have 1 to 11 characters\n");
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

// The entries of a folder, with the size of each file.
std::map<std::string, uintmax_t> entries(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  // The map sorts by name, so two snapshots compare equal whatever order the host lists the folder
  // in. A subfolder counts as 0 and is not entered.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out[e.path().filename().string()] = e.is_regular_file() ? e.file_size() : 0;
  return out;
}

// A `:new=` image is made only once every setting has been found good: a bad
// one anywhere gives its line and exit code 1 and leaves no new file, also
// when it shows only as the second of two images is made.
TEST(HostMainTest, ABadSettingLeavesNoNewImageBehind) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  struct Case {
    std::map<std::string, std::string> env;
    const char* line;
  };
  // In every row the value for drive A starts with new.img:new=1.2M, so a program that made images
  // while still reading its settings would leave new.img behind and fail the comparison of
  // entries.
  const Case cases[] = {
      {{{"DOS_DRIVE_A", "new.img:new=1.2M,nope"}},
       "DOS_DRIVE_A: medium folder 'nope' does not exist"},
      {{{"DOS_DRIVE_A", "new.img:new=1.2M,two.img:new=1.3M"}},
       "DOS_DRIVE_A: format '1.3M' is none of 160K, 180K, 320K, 360K, 720K, 1.2M, 1.44M, 2.88M or "
       "1M to 2047M"},
      {{{"DOS_DRIVE_A", "new.img:new=1.2M,two.img:new=360K:size=360K"}},
       "DOS_DRIVE_A: image 'two.img' takes no size (its capacity is its own)"},
      {{{"DOS_DRIVE_A", "new.img:new=1.2M"}, {"DOS_DRIVE_C", "nope"}},
       "DOS_DRIVE_C: medium folder 'nope' does not exist"},
      {{{"DOS_DRIVE_A", "new.img:new=1.2M"}, {"DOS_BREAK", "maybe"}},
       "DOS_BREAK: 'maybe' is neither on nor off"},
      {{{"DOS_DRIVE_A", "new.img:new=1.2M"}, {"DOS_CURRENT_DRIVE", "Q"}},
       "DOS_CURRENT_DRIVE: drive Q: is not configured"},
      {{{"DOS_DRIVE_A", "new.img:new=1.2M:label=TWELVE-CHARS"}},
       "DOS_DRIVE_A: label 'TWELVE-CHARS' must have 1 to 11 characters"},
      {{{"DOS_DRIVE_A", "new.img:new=1.2M,old.img:label=OTHER"}},
       "DOS_DRIVE_A: image 'old.img' has the label 'OLD', not 'OTHER'"},
      {{{"DOS_DRIVE_A", "new.img:new=1.2M,nodir/two.img:new=1.2M"}},
       "DOS_DRIVE_A: image 'nodir/two.img' cannot be made: No such file or directory"},
      {{{"DOS_DRIVE_A", "new.img:new=1.2M,old.img/two.img:new=1.2M"}},
       "DOS_DRIVE_A: image 'old.img/two.img' cannot be made: Not a directory"},
      {{{"DOS_DRIVE_A", "new.img:new=1.2M,sub:new=1.2M"}},
       "DOS_DRIVE_A: image 'sub' cannot be made: File exists"},
      // Found only when the second image is made: the first is removed.
      {{{"DOS_DRIVE_A", "new.img:new=1.2M,two.img:new=360K,new.img:new=1.2M"}},
       "DOS_DRIVE_A: image 'new.img' is in use by another program"},
      {{{"DOS_DRIVE_A", "new.img:new=1.2M"}, {"DOS_DRIVE_B", "new.img:new=360K"}},
       "DOS_DRIVE_B: image 'new.img' is in use by another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testsupport::TempDir tmp;
    tmp.sub("sub");
    // old.img and sub exist before the snapshot: rows use them as an image with another label, as
    // a file standing where a folder is needed, and as a folder standing where an image is wanted.
    ASSERT_EQ(testsupport::sh("mformat -C -f 360 -v OLD -i " +
                              testsupport::shell_quoted(tmp.path() + "/old.img") + " ::")
                  .status,
              0);
    const auto before = entries(tmp.path());
    auto run = helper("keys", c.env, "q", tmp.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "helper: " + std::string(c.line) + "\n");
    // Equal snapshots show both that no image was left over and that old.img kept its name and
    // size.
    EXPECT_EQ(entries(tmp.path()), before);
  }

  // Good settings make every new image, an existing one is left as it is.
  testsupport::TempDir tmp;
  ASSERT_EQ(testsupport::sh("mformat -C -f 360 -v OLD -i " +
                            testsupport::shell_quoted(tmp.path() + "/old.img") + " ::")
                .status,
            0);
  const std::string old = testsupport::TempDir::read_file(tmp.path() + "/old.img");
  // old.img names a size of 1.2M but exists at 360K, so it is used as it is, and the label given
  // must match its own. two.img is read-only to the program and is still made with its label.
  auto run = helper("keys",
                    {{"DOS_DRIVE_A", "new.img:new=1.2M,old.img:new=1.2M:label=OLD"},
                     {"DOS_DRIVE_B", "two.img:new=360K:label=TWO:ro"},
                     {"DOS_BREAK", "on"}},
                    "q", tmp.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // 1.2M is 1200 * 1024 = 1228800 bytes and 360K is 360 * 1024 = 368640.
  EXPECT_EQ(entries(tmp.path()),
            (std::map<std::string, uintmax_t>{
                {"new.img", 1228800}, {"old.img", 368640}, {"two.img", 368640}}));
  // The size alone would not show a rewrite in place, so the bytes are compared too.
  EXPECT_EQ(testsupport::TempDir::read_file(tmp.path() + "/old.img"), old);
  // mlabel prints the label field at its full width: TWO and eight spaces make 11.
  EXPECT_EQ(
      testsupport::sh("mlabel -s -i " + testsupport::shell_quoted(tmp.path() + "/two.img") + " ::")
          .out,
      " Volume label is TWO        \n");
  for (const char* img : {"new.img", "two.img"})
    EXPECT_EQ(testsupport::fsck_complaints(tmp.path() + "/" + img), "") << img;
}

}  // namespace
}  // namespace platformtest
