// What the library tool writes to host files reaches the disk in the order
// that keeps them whole: each new file synced before it is renamed over the
// old one, the folder synced after the rename (once at the end for extract
// --all), and a sync that fails is a failed write that leaves the old file.
#include "tools/loomlib_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/media/host_calls.h"
#include "tests/support/libfile.h"
#include "tests/support/test_machine.h"
#include "tools/loomlib_tool.h"

namespace {

using testsupport::TempDir;

struct Sync {
  std::string path;    // what the descriptor names
  std::string target;  // the bytes of the watched file at that moment
};

std::string fd_path(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

std::string bytes_or_none(const std::string& path) {
  return std::filesystem::exists(path) ? TempDir::read_file(path) : "<none>";
}

// Records every fsync with what watched held then; fail makes them fail.
class SyncRecorder {
 public:
  SyncRecorder(std::string watched, bool fail)
      : watched_(std::move(watched)),
        override_(platform::HostCalls{{},
                                      [this, fail](int fd) {
                                        syncs.push_back({fd_path(fd), bytes_or_none(watched_)});
                                        if (fail) {
                                          errno = EIO;
                                          return -1;
                                        }
                                        return ::fsync(fd);
                                      },
                                      {}}) {}
  std::vector<Sync> syncs;

 private:
  std::string watched_;
  platform::HostCallsOverride override_;
};

TEST(HostWrite, TheFileIsSyncedBeforeItsRenameAndTheFolderAfter) {
  TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  const std::string path = folder + "/out.bin";
  TempDir::write_file(path, "old");
  std::string why;
  {
    SyncRecorder rec(path, false);
    ASSERT_TRUE(loomlib::write_host_file(path, "new bytes", &why)) << why;
    ASSERT_EQ(rec.syncs.size(), 2u);
    EXPECT_NE(rec.syncs[0].path, path) << "a file beside it, not the file itself";
    EXPECT_EQ(std::filesystem::path(rec.syncs[0].path).parent_path(), folder);
    EXPECT_EQ(rec.syncs[0].target, "old") << "synced before the rename";
    EXPECT_EQ(rec.syncs[1].path, folder);
    EXPECT_EQ(rec.syncs[1].target, "new bytes") << "the folder after the rename";
  }
  {
    SyncRecorder rec(path, true);
    EXPECT_FALSE(loomlib::write_host_file(path, "newer", &why));
    EXPECT_EQ(TempDir::read_file(path), "new bytes");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"out.bin"}) << "no temporary file left";
  }
}

// extract --all: every file synced (before its rename), the folder once, last.
TEST(HostWrite, ExtractAllSyncsEachFileAndTheFolderOnceAtTheEnd) {
  TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  TempDir::write_file(folder + "/L.LIB",
                      testsupport::makelib({{"A", "aa"}, {"B", "bbb"}, {"C", "c"}}));
  std::filesystem::create_directories(folder + "/out");
  loomlib::Io io;
  io.out = std::tmpfile();
  io.err = std::tmpfile();
  SyncRecorder rec(folder + "/out/C", false);
  EXPECT_EQ(loomlib::run({"extract", "--all", folder + "/L.LIB", folder + "/out"}, io), 0);
  std::fclose(io.out);
  std::fclose(io.err);
  ASSERT_EQ(rec.syncs.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::filesystem::path(rec.syncs[i].path).parent_path(), folder + "/out");
    EXPECT_EQ(rec.syncs[i].target, "<none>") << "C's file is synced before its rename";
  }
  EXPECT_EQ(rec.syncs[3].path, folder + "/out");
  EXPECT_EQ(rec.syncs[3].target, "c");
  EXPECT_EQ(TempDir::read_file(folder + "/out/B"), "bbb");
}

// A run on a library inside an image ends by making the image durable; an
// image sync that fails from the run's last one on is the command's failure,
// never a success.
TEST(HostWrite, AFailedImageSyncAtTheEndIsAFailure) {
  TempDir dir;
  const std::string img = dir.path() + "/disk.img";
  const std::string lib = img + ":new=1.44M::LIB.FNT";
  TempDir::write_file(dir.path() + "/m.bin", std::string(3000, 'm'));
  auto run = [&](const std::vector<std::string>& args, std::string* err) {
    loomlib::Io io;
    io.out = std::tmpfile();
    io.err = std::tmpfile();
    const int code = loomlib::run(args, io);
    std::rewind(io.err);
    char buf[512] = {};
    err->assign(buf, std::fread(buf, 1, sizeof buf - 1, io.err));
    std::fclose(io.out);
    std::fclose(io.err);
    return code;
  };
  std::string err;
  ASSERT_EQ(run({"make", lib, "0"}, &err), 0) << err;
  const std::string fresh = TempDir::read_file(img);
  int syncs = 0;
  int fail_from = INT32_MAX;
  const platform::HostCalls counting{{}, {}, [&](int fd) {
                                       if (++syncs >= fail_from) {
                                         errno = EIO;
                                         return -1;
                                       }
                                       return ::fdatasync(fd);
                                     }};
  const std::vector<std::string> add = {"add", img + "::LIB.FNT", "M", dir.path() + "/m.bin"};
  {
    platform::HostCallsOverride over(counting);
    ASSERT_EQ(run(add, &err), 0) << err;
  }
  ASSERT_GT(syncs, 0);
  TempDir::write_file(img, fresh);
  fail_from = syncs;
  syncs = 0;
  {
    platform::HostCallsOverride over(counting);
    EXPECT_EQ(run(add, &err), 1);
  }
  EXPECT_NE(err.find("could not all be made durable"), std::string::npos) << err;
}

}  // namespace
