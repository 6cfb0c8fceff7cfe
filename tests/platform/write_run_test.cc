// The write gathering over a bare descriptor: what reaches the host and
// when, what a reader sees meanwhile, and the room it reserves and gives back.
#include "platform/media/write_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/host_calls.h"
#include "tests/support/host_files.h"
#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

using platform::WriteRun;
using testsupport::TempDir;

struct HostFile {
  explicit HostFile(const std::string& path)
      : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    EXPECT_GE(fd, 0) << path;
  }
  ~HostFile() {
    if (fd >= 0) ::close(fd);
  }
  struct stat st() const {
    struct stat s {};
    EXPECT_EQ(::fstat(fd, &s), 0);
    return s;
  }
  std::string bytes() const {
    std::string out(static_cast<size_t>(st().st_size), '\0');
    EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }
  int fd;
};

std::string pattern(size_t n, char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

// Writes that continue the run or fall inside it stay in memory; a reader
// sees them through overlay(); write_out() puts them on the host at once.
TEST(WriteRunTest, GathersContiguousWritesAndOverlaysThemOnReads) {
  TempDir tmp;
  HostFile f(tmp.path() + "/F");
  WriteRun run(1024);
  const std::string a = pattern(256, 'a'), b = pattern(256, 'A');
  EXPECT_EQ(run.take(f.fd, 0, 0, a.data(), a.size()), 256);
  EXPECT_EQ(run.take(f.fd, 0, 256, b.data(), b.size()), 256);
  EXPECT_EQ(run.take(f.fd, 0, 100, "xyz", 3), 3) << "inside the run";
  EXPECT_EQ(run.take(f.fd, 0, 600, "gap", 3), 0) << "past the run's end: not gathered";
  EXPECT_EQ(f.st().st_size, 0) << "nothing on the host yet";
  std::string want = a + b;
  want.replace(100, 3, "xyz");

  std::string buf(600, '?');
  EXPECT_EQ(run.overlay(0, buf.data(), 600, 0), 512);
  EXPECT_EQ(buf.substr(0, 512), want);
  EXPECT_EQ(run.overlay(300, buf.data(), 10, 0), 10);
  EXPECT_EQ(buf.substr(0, 10), want.substr(300, 10));
  EXPECT_EQ(run.overlay(512, buf.data(), 10, 0), 0) << "nothing past the run";

  ASSERT_EQ(run.write_out(f.fd), 0);
  EXPECT_TRUE(run.empty());
  EXPECT_EQ(f.bytes(), want);
}

// A run that would pass its limit goes out and goes on from its end; a
// write that overlays the run's bytes but passes the limit is refused.
TEST(WriteRunTest, AFullRunGoesOutAndGoesOn) {
  TempDir tmp;
  HostFile f(tmp.path() + "/F");
  WriteRun run(1024);
  std::string all;
  for (int i = 0; i < 4; ++i) {
    const std::string piece = pattern(256, static_cast<char>('a' + i));
    ASSERT_EQ(run.take(f.fd, 0, i * 256, piece.data(), piece.size()), 256);
    all += piece;
  }
  EXPECT_EQ(run.take(f.fd, 0, 900, all.data(), 200), 0) << "an overlay past the limit";
  EXPECT_EQ(f.st().st_size, 0);
  const std::string fifth = pattern(256, 'Q');
  ASSERT_EQ(run.take(f.fd, 0, 1024, fifth.data(), fifth.size()), 256);
  EXPECT_EQ(f.bytes(), all) << "the full run went out";
  EXPECT_EQ(run.begin(), 1024);
  ASSERT_EQ(run.write_out(f.fd), 0);
  EXPECT_EQ(f.bytes(), all + fifth);
}

// A write that takes a run past its limit fills it up to the limit's last
// whole page (an aligned run: up to the next multiple of the limit), the run
// goes out there, and the rest of the write starts the next run: from a run
// that began inside a page on, every run the host gets ends on a page, and
// the bytes are those written.
TEST(WriteRunTest, AFullRunGoesOutOnAPageAndTheWriteGoesOnInTheNext) {
  using Writes = std::vector<std::pair<off_t, size_t>>;
  struct Case {
    bool aligned;
    Writes want;
  };
  const Case cases[] = {
      {false,
       {{1000, 12288 - 1000},
        {12288, 12288},
        {24576, 12288},
        {36864, 12288},
        {49152, 61000 - 49152}}},
      {true,
       {{5000, 12288 - 5000},
        {12288, 12288},
        {24576, 12288},
        {36864, 12288},
        {49152, 12288},
        {61440, 65000 - 61440}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aligned ? "aligned" : "on pages");
    TempDir tmp;
    HostFile f(tmp.path() + "/F");
    const std::string head = pattern(c.aligned ? 5000 : 1000, 'h');
    ASSERT_EQ(::pwrite(f.fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    Writes writes;
    platform::HostCallsOverride record({[&](int fd, const void* buf, size_t n, off_t at) {
                                          writes.push_back({at, n});
                                          return ::pwrite(fd, buf, n, at);
                                        },
                                        nullptr, nullptr});
    WriteRun run(3 * 4096, c.aligned);
    std::string all = head;
    auto pos = static_cast<int64_t>(head.size());
    for (int i = 0; i < 12; ++i) {
      const std::string piece = pattern(5000, static_cast<char>('a' + i));
      ASSERT_EQ(run.take(f.fd, run.empty() ? pos : run.begin(), pos, piece.data(), piece.size()),
                5000);
      all += piece;
      pos += 5000;
    }
    ASSERT_EQ(run.write_out(f.fd), 0);
    ASSERT_EQ(run.release(f.fd, pos), 0);
    EXPECT_EQ(f.bytes(), all);
    EXPECT_EQ(writes, c.want);
  }
}

// While a run is kept, short overwrites of what the host holds before it
// (a library's header, a member's first block) stay in memory too, merged
// where they touch: a reader sees them at once, and the host gets the run
// and then each merged overwrite, nothing before write_out().
TEST(WriteRunTest, OverwritesBeforeTheRunWaitForItAndGoOutAfterIt) {
  TempDir tmp;
  HostFile f(tmp.path() + "/F");
  const std::string old = pattern(2048, 'a');
  ASSERT_EQ(::pwrite(f.fd, old.data(), old.size(), 0), 2048);
  WriteRun run(1024);
  const std::string tail = pattern(300, 'K');
  ASSERT_EQ(run.take(f.fd, 2048, 2048, tail.data(), tail.size()), 300);
  std::string want = old + tail;
  // Header, a block touching it, one apart, and one over the first again.
  struct Case {
    int64_t pos;
    std::string bytes;
  };
  const Case cases[] = {
      {0, pattern(256, 'H')}, {256, pattern(256, 'D')}, {1536, pattern(256, 'M')}, {10, "patched"}};
  for (const Case& c : cases) {
    ASSERT_EQ(run.take(f.fd, 2048, c.pos, c.bytes.data(), c.bytes.size()),
              static_cast<int64_t>(c.bytes.size()))
        << c.pos;
    want.replace(static_cast<size_t>(c.pos), c.bytes.size(), c.bytes);
  }
  EXPECT_EQ(run.take(f.fd, 2048, 1900, pattern(200, 'X').data(), 200), 0)
      << "across the run's start: the caller's";
  EXPECT_EQ(run.take(f.fd, 2048, 600, pattern(700, 'Y').data(), 700), 0)
      << "past the limit with what is kept";
  EXPECT_EQ(f.bytes(), old) << "nothing on the host yet";

  std::string buf = old + std::string(352, '?');
  EXPECT_EQ(run.overlay(0, buf.data(), 2400, 2048), 2348);
  EXPECT_EQ(buf.substr(0, 2348), want);
  std::string part(100, '?');
  ASSERT_EQ(::pread(f.fd, part.data(), 100, 200), 100);
  EXPECT_EQ(run.overlay(200, part.data(), 100, 100), 100);
  EXPECT_EQ(part, want.substr(200, 100)) << "an overwrite read from its middle";

  std::vector<int64_t> writes;
  platform::HostCalls record;
  record.pwrite = [&](int fd, const void* p, size_t n, off_t at) {
    writes.push_back(at);
    return ::pwrite(fd, p, n, at);
  };
  {
    platform::HostCallsOverride over(record);
    ASSERT_EQ(run.write_out(f.fd), 0);
  }
  EXPECT_EQ(writes, (std::vector<int64_t>{2048, 0, 1536})) << "the run, then in position order";
  EXPECT_EQ(f.bytes(), want);
  EXPECT_TRUE(run.empty());
  buf = want;
  EXPECT_EQ(run.overlay(0, buf.data(), 2348, 2348), 2348);
  EXPECT_EQ(buf, want) << "nothing kept after write_out";
}

// A run that fails to go out drops its overwrites too, and says so.
TEST(WriteRunTest, AFailedWriteOutDropsTheOverwritesWithTheRun) {
  TempDir tmp;
  HostFile f(tmp.path() + "/F");
  const std::string old = pattern(512, 'a');
  ASSERT_EQ(::pwrite(f.fd, old.data(), old.size(), 0), 512);
  WriteRun run(1024);
  ASSERT_EQ(run.take(f.fd, 512, 512, "tail", 4), 4);
  ASSERT_EQ(run.take(f.fd, 512, 0, "head", 4), 4);
  platform::HostCalls failing;
  failing.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  {
    platform::HostCallsOverride over(failing);
    EXPECT_EQ(run.write_out(f.fd), -EIO);
  }
  EXPECT_TRUE(run.empty());
  ASSERT_EQ(run.write_out(f.fd), 0);
  EXPECT_EQ(f.bytes(), old) << "neither reached the host, nor goes later";
}

// Room past the end is reserved before bytes are kept, and release() gives
// back what the file does not use (on this test's disk and on memory).
TEST(WriteRunTest, ReservesRoomAndGivesBackWhatTheFileDoesNotUse) {
  TempDir tmp;
  testsupport::SmallDisk shm("4m");
  ASSERT_TRUE(shm.mounted());
  for (const std::string& dir : {tmp.path(), shm.path()}) {
    SCOPED_TRACE(dir);
    HostFile f(dir + "/F");
    WriteRun run;
    const std::string piece = pattern(3000, 'r');
    ASSERT_EQ(run.take(f.fd, 0, 0, piece.data(), piece.size()), 3000);
    struct stat st = f.st();
    EXPECT_EQ(st.st_size, 0);
    EXPECT_GE(st.st_blocks * 512, WriteRun::kReserveStep) << "room reserved first";
    ASSERT_EQ(run.write_out(f.fd), 0);
    ASSERT_EQ(run.release(f.fd, 3000), 0);
    st = f.st();
    EXPECT_EQ(st.st_size, 3000);
    EXPECT_LE(st.st_blocks * 512, 4096) << "the reservation was given back";
    EXPECT_EQ(f.bytes(), piece);
  }
}

// On a disk without the room to reserve, the kept bytes go out, the
// reservation is given back and nothing more is gathered: the caller's own
// writes then meet the full disk as they would without a run.
TEST(WriteRunTest, NoRoomToReserveHandsTheWritesBack) {
  testsupport::SmallDisk disk("256k");
  ASSERT_TRUE(disk.mounted());
  HostFile f(disk.path() + "/F");
  WriteRun run;
  const std::string big = pattern(60000, 'b');
  int64_t pos = 0;
  int64_t taken = 0;
  while ((taken = run.take(f.fd, pos, pos, big.data(), big.size())) > 0) {
    ASSERT_EQ(run.write_out(f.fd), 0);
    pos += taken;
  }
  ASSERT_EQ(taken, 0);
  EXPECT_TRUE(run.out_of_room());
  EXPECT_TRUE(run.empty());
  EXPECT_EQ(run.reserved(), 0);
  struct stat st = f.st();
  EXPECT_EQ(st.st_size, pos);
  EXPECT_LE(st.st_blocks * 512, (pos + 4095) / 4096 * 4096) << "nothing reserved is left";
  EXPECT_EQ(run.take(f.fd, pos, pos, "x", 1), 0) << "no more gathering";
  // The room that is left is still there for a plain write.
  EXPECT_GT(::pwrite(f.fd, big.data(), 4096, pos), 0);
}

}  // namespace
}  // namespace platformtest
