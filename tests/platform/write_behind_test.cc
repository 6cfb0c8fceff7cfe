// The write-behind thread: it works through descriptors of its own, so a
// file closed while its kicks wait leaves nothing open once they are done,
// and the thread stops with kicks still queued.
#include "platform/media/write_behind.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/host_files.h"

namespace platformtest {
namespace {

using platform::WriteBehind;
using testsupport::TempDir;

int open_descriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

TEST(WriteBehindTest, AFileClosedWhileItsKicksWaitLeavesNothingOpen) {
  TempDir tmp;
  const int before = open_descriptors();
  const std::string bytes(1 << 20, 'w');
  {
    WriteBehind behind;
    for (int file = 0; file < 3; ++file) {
      const std::string path = tmp.path() + "/F" + std::to_string(file);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      std::shared_ptr<const platform::Fd> shared = WriteBehind::share(fd);
      ASSERT_NE(shared, nullptr);
      for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), i * bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        behind.kick(shared, i * static_cast<int64_t>(bytes.size()),
                    (i + 1) * static_cast<int64_t>(bytes.size()));
      }
      behind.kick(shared, 4 << 20, WriteBehind::kToEnd);
      ASSERT_EQ(::close(fd), 0);  // before the kicks are done
    }
    behind.wait();
    EXPECT_EQ(open_descriptors(), before) << "every duplicate went with its kicks";
    // Queued when the thread stops: dropped, and nothing hangs.
    int fd = ::open((tmp.path() + "/F0").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    behind.kick(WriteBehind::share(fd), 0, WriteBehind::kToEnd);
    ASSERT_EQ(::close(fd), 0);
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(TempDir::read_file(tmp.path() + "/F2"), bytes + bytes + bytes + bytes);
}

}  // namespace
}  // namespace platformtest
