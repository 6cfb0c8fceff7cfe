// Archival diskette images (read through libdsk in child processes): who may
// open one beside whom, a read-only one left as it was, reads started ahead
// of their mounts, and a damaged one that stops the reader costing one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/media/containers/dsk_image.h"
#include "platform/media/media.h"
#include "tests/support/host_files.h"

namespace platformtest {
namespace {

using platform::Medium;
using testsupport::TempDir;

// A blank raw diskette of the format, then its ImageDisk copy at imd.
void make_imd(const TempDir& tmp, const std::string& format, const std::string& imd,
              const std::string& label = "") {
  const std::string raw = tmp.path() + "/blank-" + format + label + ".raw";
  std::string error;
  ASSERT_TRUE(platform::make_new_image_medium(raw, format, label, &error)) << error;
  ASSERT_TRUE(platform::write_archival_copy(raw, imd, "imd", &error)) << error;
}

std::string label_of(const std::string& path) {
  std::string error;
  auto m = platform::make_image_medium(path, &error, true);
  return m ? m->label() : "<" + error + ">";
}

bool writes_a_file(Medium& m) {
  std::unique_ptr<platform::MediumFile> f;
  if (m.create({"NEW.TXT"}, &f) < 0) return false;
  const bool wrote = f->write("new", 3) == 3;
  return f->close() >= 0 && wrote;
}

// Readers share an image; a medium that may be written has it alone, and
// one that is in use by a writer is refused to readers too.
TEST(ArchivalImageTest, ReadersShareAnImageAndAWriterHasItAlone) {
  TempDir tmp;
  const std::string imd = tmp.path() + "/disk.imd";
  make_imd(tmp, "360K", imd);
  struct Case {
    bool first_read_only, second_read_only, second_opens;
  };
  for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                        Case{false, false, false}}) {
    SCOPED_TRACE(std::to_string(c.first_read_only) + " then " + std::to_string(c.second_read_only));
    std::string error;
    auto first = platform::make_image_medium(imd, &error, c.first_read_only);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->format().rfind("ImageDisk (IMD) image", 0), 0u) << first->format();
    auto second = platform::make_image_medium(imd, &error, c.second_read_only);
    EXPECT_EQ(second != nullptr, c.second_opens) << error;
    if (!c.second_opens) {
      EXPECT_EQ(error, "image '" + imd + "' is in use by another program");
    }
  }
}

// Another program's shared or exclusive lock is honoured the same way.
TEST(ArchivalImageTest, AnotherProgramsLockIsHonoured) {
  TempDir tmp;
  const std::string imd = tmp.path() + "/disk.imd";
  make_imd(tmp, "360K", imd);
  const int other = ::open(imd.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  std::string error;
  EXPECT_TRUE(platform::make_image_medium(imd, &error, true)) << error;
  EXPECT_FALSE(platform::make_image_medium(imd, &error, false));
  EXPECT_EQ(error, "image '" + imd + "' is in use by another program");
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_FALSE(platform::make_image_medium(imd, &error, true));
  ::close(other);
  EXPECT_TRUE(platform::make_image_medium(imd, &error, false)) << error;
}

// A medium opened read-only is write-protected and its file stays byte for
// byte; the same image opened to be written takes the file and keeps its
// format, and so does a second image of that format mounted after it.
TEST(ArchivalImageTest, ReadOnlyLeavesTheFileAndWritableImagesKeepTheirFormat) {
  TempDir tmp;
  const std::string one = tmp.path() + "/one.imd", two = tmp.path() + "/two.imd";
  make_imd(tmp, "360K", one);
  make_imd(tmp, "720K", two);
  const std::string before = TempDir::read_file(one);
  std::string error;
  {
    auto ro = platform::make_image_medium(one, &error, true);
    ASSERT_TRUE(ro) << error;
    EXPECT_FALSE(writes_a_file(*ro));
    ro->flush();
  }
  EXPECT_EQ(TempDir::read_file(one), before);
  for (const std::string& path : {one, two}) {
    {
      auto rw = platform::make_image_medium(path, &error, false);
      ASSERT_TRUE(rw) << path << ": " << error;
      EXPECT_TRUE(writes_a_file(*rw)) << path;
      rw->flush();
    }
    EXPECT_EQ(TempDir::read_file(path).rfind("IMD ", 0), 0u) << path;
    auto again = platform::make_image_medium(path, &error, true);
    ASSERT_TRUE(again) << path << ": " << error;
    std::unique_ptr<platform::MediumFile> f;
    ASSERT_GE(again->open({"NEW.TXT"}, platform::Access::kRead, &f), 0) << path;
    char buf[8] = {};
    EXPECT_EQ(f->read(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "new");
  }
}

// Images read ahead of their mounts give the media of the files as they are
// when mounted: a file replaced since is read again.
TEST(ArchivalImageTest, ReadsStartedEarlyGiveTheFilesAsTheyAreWhenMounted) {
  TempDir tmp;
  const std::string one = tmp.path() + "/one.imd", two = tmp.path() + "/two.imd",
                    other = tmp.path() + "/other.imd";
  make_imd(tmp, "360K", one, "FIRST");
  make_imd(tmp, "720K", two, "SECOND");
  make_imd(tmp, "1.2M", other, "THIRD");
  platform::start_archival_reads({one, two, tmp.path() + "/missing.imd"});
  ASSERT_EQ(::rename(other.c_str(), two.c_str()), 0);
  EXPECT_EQ(label_of(one), "FIRST");
  EXPECT_EQ(label_of(two), "THIRD");
}

// A process forked from the program while reads are under way ends as it
// should, though the reads are not its own.
TEST(ArchivalImageTest, AForkedProcessEndsCleanlyBesideReadsUnderWay) {
  TempDir tmp;
  const std::string one = tmp.path() + "/one.imd", two = tmp.path() + "/two.imd";
  make_imd(tmp, "360K", one, "FIRST");
  make_imd(tmp, "360K", two, "SECOND");
  platform::start_archival_reads({one, two});
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) std::exit(0);  // runs the program's exit handlers
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(label_of(one), "FIRST");
  EXPECT_EQ(label_of(two), "SECOND");
}

// An ImageDisk image whose second track holds no sector makes libdsk divide
// by zero: its reader stops, and the program says so in one line, leaves
// the file as it was and holds no lock on it.
TEST(ArchivalImageTest, AnImageThatStopsTheReaderCostsOneLine) {
  TempDir tmp;
  const std::string raw = tmp.path() + "/blank.raw", imd = tmp.path() + "/bad.imd";
  std::string error;
  ASSERT_TRUE(platform::make_new_image_medium(raw, "160K", "", &error)) << error;
  std::string bytes = "IMD 1.18: 01/01/2026 00:00:00\r\n\x1a";
  bytes += std::string("\x05\x00\x00\x08\x02\x01\x02\x03\x04\x05\x06\x07\x08\x01", 14);
  bytes += TempDir::read_file(raw).substr(0, 512);
  bytes += std::string(40, '\0');
  TempDir::write_file(imd, bytes);
  for (bool read_only : {false, true}) {
    EXPECT_FALSE(platform::make_image_medium(imd, &error, read_only));
    EXPECT_EQ(error.rfind("image '" + imd + "' cannot be read: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  EXPECT_EQ(TempDir::read_file(imd), bytes);
  const int fd = ::open(imd.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
}  // namespace platformtest
