// Runs of the built programs that end early: killed at random moments (on a
// folder or an image), or two of them writing one folder at once. Whatever
// happens, the installed library is whole, a later run completes, and no
// font is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "tests/support/fat_tools.h"
#include "tests/support/host_files.h"
#include "tests/support/libfile.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace interrupte2e {
namespace {

namespace fs = std::filesystem;
using testsupport::Library;
using testsupport::makelib;
using testsupport::Members;
using testsupport::readlib;
using testsupport::TempDir;

const Members kSource = {{"ROMAN10", std::string("new roman\n\x00\x1a\xff", 13)},
                         {"SANS12", std::string(30000, 'S')},
                         {"DRAFT", std::string(9000, 'd')},
                         {"EXTRA", "unused"}};
const Members kInstalled = {{"ROMAN10", "old roman"}, {"OLDFONT", std::string(20000, 'o')}};

// A distribution folder and a hard disk with an installed copy, as in the
// newjet runs: DOT (letter A) needs ROMAN10 and DRAFT, LASER (B) ROMAN10 and
// SANS12, so the library's directory must grow.
struct Tree {
  TempDir tmp;
  std::string dist = tmp.sub("dist");
  std::string hd = tmp.sub("hd");
  std::string data = hd + "/WORDLOOM";
  Tree() {
    TempDir::write_file(dist + "/DOT.PRT", makelib({{"ROMAN10", ""}, {"DRAFT", ""}}));
    TempDir::write_file(dist + "/LASER.PRT", makelib({{"ROMAN10", ""}, {"SANS12", ""}}));
    TempDir::write_file(dist + "/FONTS.FNT", makelib(kSource));
    fs::create_directories(data);
    TempDir::write_file(data + "/WORDLOOM.FNT", makelib(kInstalled));
  }
  testsupport::ProgramRun newjet(int64_t kill_after_us = -1) {
    return testsupport::run_program(
        "newjet", {}, {{"DOS_DRIVE_A", dist}, {"DOS_DRIVE_C", hd}, {"DOS_CURRENT_DRIVE", "A"}},
        "ab\rY\r", tmp.path(), 30, kill_after_us);
  }
};

// Every font of a complete run, with the bytes it must have.
void expect_new(const Library& lib, const std::string& where) {
  ASSERT_TRUE(lib.ok) << where;
  EXPECT_EQ(lib.bytes("ROMAN10"), kSource[0].second) << where;
  EXPECT_EQ(lib.bytes("SANS12"), kSource[1].second) << where;
  EXPECT_EQ(lib.bytes("DRAFT"), kSource[2].second) << where;
  EXPECT_EQ(lib.bytes("OLDFONT"), kInstalled[1].second) << where;
}

// What a killed run leaves: the old library byte for byte, or the new one
// whole, or (killed between the renames) no library under its name but a
// whole one under a temporary name, which the next run puts back.
void expect_old_or_new(const Tree& t, const std::string& where) {
  const std::string path = t.data + "/WORDLOOM.FNT";
  if (fs::exists(path)) {
    const std::string bytes = TempDir::read_file(path);
    if (bytes == makelib(kInstalled)) return;
    expect_new(readlib(bytes), where);
    return;
  }
  bool whole = false;
  for (const auto& e : fs::directory_iterator(t.data)) {
    const std::string name = e.path().filename().string();
    if (name.find('$') == std::string::npos) continue;
    const Library lib = readlib(TempDir::read_file(e.path().string()));
    whole = whole || (lib.ok && lib.find("OLDFONT") != nullptr);
  }
  EXPECT_TRUE(whole) << where << ": no whole library under any name";
}

TEST(InterruptE2E, NewjetKilledAtRandomMomentsNeverLosesTheLibrary) {
  using Clock = std::chrono::steady_clock;
  int64_t full_us = 0;
  {
    Tree t;
    const auto start = Clock::now();
    const testsupport::ProgramRun r = t.newjet();
    full_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_new(readlib(TempDir::read_file(t.data + "/WORDLOOM.FNT")), "uninterrupted");
  }
  std::mt19937 random(20261222);
  // The measured time includes starting the program and collecting it.
  std::uniform_int_distribution<int64_t> when(0, full_us / 2);
  int killed = 0;
  for (int i = 0; i < 20; ++i) {
    Tree t;
    const int64_t at = when(random);
    const std::string where = "kill after " + std::to_string(at) + " us";
    const testsupport::ProgramRun r = t.newjet(at);
    if (r.exit_code == 128 + SIGKILL) ++killed;
    expect_old_or_new(t, where);
    const testsupport::ProgramRun again = t.newjet();
    ASSERT_EQ(again.exit_code, 0) << where << "\n" << again.out << again.err;
    expect_new(readlib(TempDir::read_file(t.data + "/WORDLOOM.FNT")), where + ", then again");
  }
  std::printf("newjet killed %d of 20 times at random moments of a %lld us run\n", killed,
              static_cast<long long>(full_us));
  EXPECT_GT(killed, 0);
}

// The same run onto a diskette image as C:, killed (SIGKILL) at moments
// spread over a whole run or asked to end (SIGTERM, SIGHUP): the next run
// completes with every font, on a volume fsck.fat finds sound.
TEST(InterruptE2E, NewjetOnAnImageCutShortAtAnyMomentCompletesOnTheNextRun) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  using testsupport::sh;
  using testsupport::shell_quoted;
  using Clock = std::chrono::steady_clock;
  auto image = [](Tree& t) {
    const std::string img = t.tmp.path() + "/hd.img";
    EXPECT_EQ(sh("mformat -C -f 1440 -i " + shell_quoted(img) + " :: && mmd -i " +
                 shell_quoted(img) + " ::WORDLOOM")
                  .status,
              0);
    EXPECT_TRUE(testsupport::mcopy_in(img, "WORDLOOM/WORDLOOM.FNT", makelib(kInstalled)));
    return img;
  };
  auto newjet = [](Tree& t, const std::string& img, int64_t stop_after_us, int sig) {
    return testsupport::run_program(
        "newjet", {}, {{"DOS_DRIVE_A", t.dist}, {"DOS_DRIVE_C", img}, {"DOS_CURRENT_DRIVE", "A"}},
        "ab\rY\r", t.tmp.path(), 30, stop_after_us, sig);
  };
  int64_t full_us = 0;
  {
    Tree t;
    const std::string img = image(t);
    const auto start = Clock::now();
    const testsupport::ProgramRun r = newjet(t, img, -1, SIGKILL);
    full_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_new(readlib(testsupport::mtype(img, "WORDLOOM/WORDLOOM.FNT")), "uninterrupted");
  }
  struct Stop {
    int sig;
    int points;
  };
  for (const Stop& stop : {Stop{SIGKILL, 12}, Stop{SIGTERM, 3}, Stop{SIGHUP, 3}}) {
    for (int k = 0; k < stop.points; ++k) {
      Tree t;
      const std::string img = image(t);
      const int64_t at = full_us * k / stop.points;
      const std::string where = "signal " + std::to_string(stop.sig) + " after " +
                                std::to_string(at) + " us of " + std::to_string(full_us);
      const testsupport::ProgramRun cut = newjet(t, img, at, stop.sig);
      if (stop.sig != SIGKILL && cut.exit_code == 128 + stop.sig) {
        EXPECT_EQ(testsupport::fsck_complaints(img), "") << where << " (as left)";
      }
      EXPECT_EQ(testsupport::beyond_lost_clusters(testsupport::fsck_complaints(img)), "") << where;
      const testsupport::ProgramRun again = newjet(t, img, -1, SIGKILL);
      ASSERT_EQ(again.exit_code, 0) << where << "\n" << again.out << again.err;
      expect_new(readlib(testsupport::mtype(img, "WORDLOOM/WORDLOOM.FNT")), where + ", then again");
      EXPECT_EQ(testsupport::fsck_complaints(img), "") << where;
    }
  }
}

// Two installers writing one hard disk at once: the one that comes second
// is refused before it writes, naming the drive; the other completes, and
// the library it made is whole.
TEST(InterruptE2E, TwoInstallersAtOnceNeverShareTheTargetFolder) {
  TempDir tmp;
  const testsupport::ProgramRun made =
      testsupport::run_program("mkdist", {tmp.path() + "/dist"}, {}, "", tmp.path(), 30);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string changer = made.out.substr(12);
  while (!changer.empty() && (changer.back() == '\n' || changer.back() == '\r')) changer.pop_back();
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string hd = tmp.sub("hd" + std::to_string(i));
    testsupport::ProgramRun runs[2];
    auto one = [&](int k) {
      runs[k] =
          testsupport::run_program("installer", {}, {{"DOS_DRIVE_A", changer}, {"DOS_DRIVE_C", hd}},
                                   "c\r\rabcdefghij\ry\r\r\ea\r\ea\r", tmp.path(), 60);
    };
    std::thread a(one, 0), b(one, 1);
    a.join();
    b.join();
    int ok = 0;
    for (const testsupport::ProgramRun& r : runs) {
      if (r.exit_code == 0) {
        ++ok;
        continue;
      }
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("drive C: is being written by another program"), std::string::npos)
          << r.err;
      ++refused;
    }
    EXPECT_GE(ok, 1);
    const Library lib = readlib(TempDir::read_file(hd + "/WORDLOOM/WORDLOOM.FNT"));
    EXPECT_TRUE(lib.ok);
    EXPECT_TRUE(lib.chain) << "every block where the directory says, up to the end";
    EXPECT_EQ(lib.fileend, lib.size);
  }
  std::printf("the second installer was refused in %d of 6 pairs\n", refused);

  // Held by another program all along: refused before anything is written.
  const std::string hd = tmp.sub("held");
  const int fd = ::open(hd.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const testsupport::ProgramRun r =
      testsupport::run_program("installer", {}, {{"DOS_DRIVE_A", changer}, {"DOS_DRIVE_C", hd}},
                               "c\r\rab\ry\r\r\ea\r\ea\r", tmp.path(), 60);
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("installer: drive C: is being written by another program"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(hd));
}

}  // namespace
}  // namespace interrupte2e
