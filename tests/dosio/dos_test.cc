#include "dosio/dos.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/dos/dos_error.h"
#include "platform/media/media.h"
#include "tests/support/test_machine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Drive A: is a fresh host folder; C: a small one that fills up after 10 bytes.
class DosCalls : public ::testing::Test {
 protected:
  DosCalls() : machine_(term_), dos_(machine_) {
    machine_.set_exit_handler([](int code) { throw testsupport::ProgramExit{code}; });
    std::string err;
    auto a = platform::make_host_medium(root_.sub("a"), "", -1, &err);
    auto c = platform::make_host_medium(root_.sub("c"), "", 10, &err);
    EXPECT_TRUE(a && c) << err;
    std::vector<std::unique_ptr<platform::Medium>> la, lc;
    la.push_back(std::move(a));
    lc.push_back(std::move(c));
    machine_.mount(0, std::move(la));
    machine_.mount(2, std::move(lc));
    machine_.set_current_drive(0);
  }

  std::string host(const std::string& rel) const { return root_.path() + "/a/" + rel; }
  void put(const std::string& rel, const std::string& bytes) {
    TempDir::write_file(host(rel), bytes);
  }

  TempDir root_;
  testsupport::ScriptTerminal term_;
  platform::Machine machine_;
  dosio::Dos dos_;
};

TEST_F(DosCalls, ReadToTheEndGivesZeroAndKeepsTheErrorCell) {
  put("DATA.TXT", "hello");
  ASSERT_EQ(dos_.sysopen("MISSING.TXT", 32768), -1);
  ASSERT_EQ(dos_.error, platform::kErrFileNotFound);
  int16_t h = dos_.sysopen("DATA.TXT", 32768);
  ASSERT_GE(h, 5);
  char buf[16] = {};
  EXPECT_EQ(dos_.sysread(h, buf, 16), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(dos_.sysread(h, buf, 16), 0);
  EXPECT_EQ(dos_.error, platform::kErrFileNotFound);
  EXPECT_EQ(dos_.sysclose(h), 0);
}

TEST_F(DosCalls, CreateEmptiesAnExistingFileAndGivesANewHandle) {
  put("OLD.DAT", "old contents");
  int16_t keep = dos_.sysopen("OLD.DAT", 0);
  ASSERT_GE(keep, 0);
  int16_t h = dos_.syscreate("OLD.DAT");
  ASSERT_GE(h, 0);
  EXPECT_NE(h, keep);
  EXPECT_EQ(dos_.sysseek(h, 0, 2), 0);
  EXPECT_EQ(dos_.syswrite(h, "abc", 3), 3);
  EXPECT_EQ(dos_.sysseek(h, 0, 0), 0);
  char buf[4] = {};
  EXPECT_EQ(dos_.sysread(h, buf, 3), 3);  // open for reading and writing
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(dos_.sysclose(h), 0);
  EXPECT_EQ(dos_.sysclose(keep), 0);
  EXPECT_EQ(TempDir::read_file(host("OLD.DAT")), "abc");
}

TEST_F(DosCalls, OpenModesUseOnlyTheLowByteAsAccessCode) {
  put("F.DAT", "0123456789");
  struct {
    uint16_t mode;
    bool can_read;
    bool can_write;
  } cases[] = {
      {0, true, false},     {32768, true, false}, {1, false, true},
      {32769, false, true}, {2, true, true},      {32770, true, true},
  };
  for (const auto& c : cases) {
    int16_t h = dos_.sysopen("F.DAT", c.mode);
    ASSERT_GE(h, 0) << c.mode;
    char b = 0;
    dos_.error = 0;
    EXPECT_EQ(dos_.sysread(h, &b, 1), c.can_read ? 1 : -1) << c.mode;
    EXPECT_EQ(dos_.error, c.can_read ? 0 : platform::kErrAccessDenied) << c.mode;
    dos_.error = 0;
    // Puts back the byte that is at the file position already.
    EXPECT_EQ(dos_.syswrite(h, c.can_read ? "1" : "0", 1), c.can_write ? 1 : -1) << c.mode;
    EXPECT_EQ(dos_.error, c.can_write ? 0 : platform::kErrAccessDenied) << c.mode;
    EXPECT_EQ(dos_.sysclose(h), 0);
  }
  EXPECT_EQ(TempDir::read_file(host("F.DAT")), "0123456789");
}

TEST_F(DosCalls, CloseOfAnInvalidHandleStoresErrorSix) {
  for (int16_t h : {19, 99, -1}) {
    dos_.error = 0;
    EXPECT_EQ(dos_.sysclose(h), -1) << h;
    EXPECT_EQ(dos_.error, platform::kErrInvalidHandle) << h;
  }
  int16_t h = dos_.syscreate("ONCE.DAT");
  ASSERT_GE(h, 0);
  EXPECT_EQ(dos_.sysclose(h), 0);
  EXPECT_EQ(dos_.sysclose(h), -1);
  EXPECT_EQ(dos_.error, platform::kErrInvalidHandle);
}

TEST_F(DosCalls, SeekGivesPositionsAndNeverWritesTheErrorCell) {
  put("LEN.DAT", std::string(1000, 'x'));
  int16_t h = dos_.sysopen("LEN.DAT", 32768);
  ASSERT_GE(h, 0);
  EXPECT_EQ(dos_.sysseek(h, 0, 2), 1000);
  EXPECT_EQ(dos_.sysseek(h, 10, 0), 10);
  EXPECT_EQ(dos_.sysseek(h, 5, 1), 15);
  EXPECT_EQ(dos_.sysseek(h, -1, 2), 999);
  EXPECT_EQ(dos_.sysseek(h, 70000, 0), 70000);  // beyond the end is a position too
  ASSERT_EQ(dos_.sysclose(99), -1);
  ASSERT_EQ(dos_.error, platform::kErrInvalidHandle);
  dos_.error = 1234;
  EXPECT_EQ(dos_.sysseek(99, 0, 2), -1);
  EXPECT_EQ(dos_.sysseek(h, -5, 0), -1);
  EXPECT_EQ(dos_.sysseek(h, 0, 3), -1);
  EXPECT_EQ(dos_.error, 1234);
  EXPECT_EQ(dos_.sysclose(h), 0);
}

TEST_F(DosCalls, MakedirCreatesOnlyWhatIsMissingAndNeverWritesTheErrorCell) {
  fs::create_directories(host("HAVE"));
  put("FILE.DAT", "x");
  struct {
    const char* path;
    int16_t want;
    bool dir_after;
  } cases[] = {
      {"HAVE", 0, true},    {"A:\\HAVE", 0, true},   {"FILE.DAT", -1, false},
      {"NEW", 0, true},     {"HAVE\\SUB", 0, true},  {"NONE\\SUB", -1, false},
      {"Q:\\X", -1, false}, {"BAD*NAME", -1, false},
  };
  for (const auto& c : cases) {
    dos_.error = 77;
    EXPECT_EQ(dos_.makedir(c.path), c.want) << c.path;
    EXPECT_EQ(dos_.error, 77) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(host("HAVE")));
  EXPECT_TRUE(fs::is_directory(host("NEW")));
  EXPECT_TRUE(fs::is_directory(host("HAVE/SUB")));
  EXPECT_TRUE(fs::is_regular_file(host("FILE.DAT")));
  EXPECT_FALSE(fs::exists(host("NONE")));
}

TEST_F(DosCalls, CommonFailuresStoreTheDosErrorCode) {
  fs::create_directories(host("DIR"));
  put("ONE.DAT", "1");
  put("TWO.DAT", "2");
  struct {
    const char* what;
    std::function<int16_t(dosio::Dos&)> call;
    int16_t code;
  } cases[] = {
      {"open a missing file", [](dosio::Dos& d) { return d.sysopen("NO.DAT", 0); },
       platform::kErrFileNotFound},
      {"open in a missing folder", [](dosio::Dos& d) { return d.sysopen("NO\\X.DAT", 0); },
       platform::kErrPathNotFound},
      {"open on an unknown drive", [](dosio::Dos& d) { return d.sysopen("Q:\\X.DAT", 0); },
       platform::kErrPathNotFound},
      {"open a folder", [](dosio::Dos& d) { return d.sysopen("DIR", 0); },
       platform::kErrAccessDenied},
      {"create in a missing folder", [](dosio::Dos& d) { return d.syscreate("NO\\X.DAT"); },
       platform::kErrPathNotFound},
      {"create over a folder", [](dosio::Dos& d) { return d.syscreate("DIR"); },
       platform::kErrAccessDenied},
      {"delete a missing file", [](dosio::Dos& d) { return d.sysunlink("NO.DAT"); },
       platform::kErrFileNotFound},
      {"rename onto an existing name",
       [](dosio::Dos& d) { return d.sysrename("ONE.DAT", "TWO.DAT"); }, platform::kErrAccessDenied},
      {"rename a missing file", [](dosio::Dos& d) { return d.sysrename("NO.DAT", "NEW.DAT"); },
       platform::kErrFileNotFound},
      {"rename across drives", [](dosio::Dos& d) { return d.sysrename("ONE.DAT", "C:\\ONE.DAT"); },
       platform::kErrNotSameDevice},
      {"read an invalid handle",
       [](dosio::Dos& d) {
         char b;
         return d.sysread(19, &b, 1);
       },
       platform::kErrInvalidHandle},
      {"write an invalid handle", [](dosio::Dos& d) { return d.syswrite(19, "x", 1); },
       platform::kErrInvalidHandle},
      {"a null name", [](dosio::Dos& d) { return d.sysopen(nullptr, 0); },
       platform::kErrPathNotFound},
  };
  for (const auto& c : cases) {
    dos_.error = 0;
    EXPECT_EQ(c.call(dos_), -1) << c.what;
    EXPECT_EQ(dos_.error, c.code) << c.what;
  }
  EXPECT_EQ(TempDir::read_file(host("ONE.DAT")), "1");
  EXPECT_EQ(TempDir::read_file(host("TWO.DAT")), "2");
}

TEST_F(DosCalls, TooManyOpenFilesGivesErrorFour) {
  put("MANY.DAT", "m");
  std::vector<int16_t> handles;
  int16_t h;
  while ((h = dos_.sysopen("MANY.DAT", 0)) >= 0) handles.push_back(h);
  EXPECT_EQ(dos_.error, platform::kErrTooManyOpen);
  EXPECT_EQ(handles.size(), 15u);  // handles 5 to 19
  for (int16_t x : handles) EXPECT_EQ(dos_.sysclose(x), 0);
}

TEST_F(DosCalls, TheErrorCellKeepsTheLastFailureThroughSuccesses) {
  ASSERT_EQ(dos_.sysunlink("NO.DAT"), -1);
  ASSERT_EQ(dos_.sysclose(99), -1);
  int16_t h = dos_.syscreate("OK.DAT");
  ASSERT_GE(h, 0);
  EXPECT_EQ(dos_.syswrite(h, "abc", 3), 3);
  EXPECT_EQ(dos_.sysseek(h, 0, 0), 0);
  char buf[3];
  EXPECT_EQ(dos_.sysread(h, buf, 3), 3);
  EXPECT_EQ(dos_.sysclose(h), 0);
  EXPECT_EQ(dos_.sysrename("OK.DAT", "FINE.DAT"), 0);
  EXPECT_EQ(dos_.makedir("D"), 0);
  dos_.diskreset();
  EXPECT_EQ(dos_.sysunlink("FINE.DAT"), 0);
  EXPECT_EQ(dos_.error, platform::kErrInvalidHandle);
  EXPECT_FALSE(fs::exists(host("FINE.DAT")));
}

TEST_F(DosCalls, AShortWriteOnAFullDiskIsNoFailure) {
  int16_t h = dos_.syscreate("C:\\BIG.DAT");
  ASSERT_GE(h, 0);
  dos_.error = 0;
  EXPECT_EQ(dos_.syswrite(h, "0123456789abcdef", 16), 10);
  EXPECT_EQ(dos_.syswrite(h, "x", 1), 0);
  EXPECT_EQ(dos_.error, 0);
  EXPECT_EQ(dos_.sysclose(h), 0);
  EXPECT_EQ(TempDir::read_file(root_.path() + "/c/BIG.DAT"), "0123456789");
}

TEST_F(DosCalls, NegativeCountsReachNoDosCall) {
  put("N.DAT", "abc");
  int16_t h = dos_.sysopen("N.DAT", 2);
  ASSERT_GE(h, 0);
  char buf[4] = {'q', 'q', 'q', 'q'};
  EXPECT_EQ(dos_.sysread(h, buf, -1), -1);
  EXPECT_EQ(dos_.syswrite(h, buf, -2), -1);
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(dos_.sysseek(h, 0, 1), 0);
  EXPECT_EQ(dos_.sysclose(h), 0);
  EXPECT_EQ(TempDir::read_file(host("N.DAT")), "abc");
}

}  // namespace
