// A host folder gathers a handle's contiguous writes into one host write:
// while a run is kept in memory every handle, every drive over the folder
// and every call that shows a size sees exactly what was written; a full
// host disk cuts the same writes short as writing each one at once would;
// no reserved room outlives the handle; a run that cannot reach the host is
// reported, not lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/host_calls.h"
#include "platform/media/host_folder/host_state.h"
#include "tests/platform/rig.h"
#include "tests/support/host_files.h"

namespace platformtest {
namespace {

using platform::Machine;
using testsupport::TempDir;

std::string block(int i, size_t n = 256) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>('a' + (i * 7 + k) % 26);
  return s;
}

// While it lives, a memory file system counts as a disk: long writes are
// gathered on it too, as on the disks users have.
struct MemoryAsDisk {
  MemoryAsDisk() { platform::host_folder::registry().memory_as_disk = true; }
  ~MemoryAsDisk() { platform::host_folder::registry().memory_as_disk = false; }
};

int64_t host_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The size a search of the folder shows for name.
int64_t listed_size(Machine& m, const std::string& pattern) {
  if (m.findbegin(pattern.c_str(), 0) != 0) return -1;
  platform::FoundEntry e;
  int64_t size = m.findnext(&e) == 0 ? e.size_bytes : -2;
  m.findend();
  return size;
}

// Mid-run, with the host still behind, another handle, another drive over
// the same folder, a search and a seek from the end all see every byte.
TEST(HostGatherTest, ARunIsSeenExactlyEverywhereBeforeItReachesTheHost) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  const std::string folder = rig.tmp.path() + "/a";
  std::string error;
  rig.mount(2, platform::make_host_medium(folder, "", -1, &error));  // C: the same folder
  int32_t w = m.create("A:\\RUN.DAT");
  ASSERT_GE(w, 5);
  std::string body;
  for (int i = 0; i < 40; ++i) {
    const std::string b = block(i, i == 39 ? 100 : 256);
    ASSERT_EQ(m.write(w, b.data(), static_cast<uint16_t>(b.size())),
              static_cast<int32_t>(b.size()));
    body += b;
  }
  ASSERT_LT(host_size(folder + "/RUN.DAT"), static_cast<int64_t>(body.size()))
      << "the writes are gathered, so the host is behind";
  const int64_t size = static_cast<int64_t>(body.size());
  int32_t r = m.open("A:\\RUN.DAT", 0);
  int32_t c = m.open("C:\\RUN.DAT", 0);
  ASSERT_GE(r, 5);
  ASSERT_GE(c, 5);
  for (int32_t h : {r, c}) {
    EXPECT_EQ(m.seek(h, 0, 2), size);
    EXPECT_EQ(testsupport::read_handle_at(m, h, 0, 10000), body.substr(0, 10000));
    EXPECT_EQ(testsupport::read_handle_at(m, h, 9000, 2000), body.substr(9000));
    EXPECT_EQ(testsupport::read_handle_at(m, h, 100, 256), body.substr(100, 256));
  }
  EXPECT_EQ(listed_size(m, "A:\\RUN.DAT"), size);
  EXPECT_EQ(listed_size(m, "C:\\RUN.DAT"), size);
  EXPECT_EQ(m.get_attributes("C:\\RUN.DAT"), platform::kAttrArchive);
  EXPECT_EQ(m.seek(w, 0, 2), size);

  // Writes inside the run and past it go on showing at once.
  ASSERT_EQ(m.seek(w, 300, 0), 300);
  ASSERT_EQ(m.write(w, "INSIDE", 6), 6);
  body.replace(300, 6, "INSIDE");
  ASSERT_EQ(m.seek(w, 0, 2), size);
  ASSERT_EQ(m.write(w, "TAIL", 4), 4);
  body += "TAIL";
  EXPECT_EQ(testsupport::read_handle_at(m, c, 290, 30), body.substr(290, 30));
  EXPECT_EQ(testsupport::read_handle_at(m, r, size - 2, 100), body.substr(size - 2));
  EXPECT_EQ(listed_size(m, "C:\\RUN.DAT"), size + 4);

  // A write through another handle puts the run on the host first, and the
  // bytes of both land in their order.
  int32_t w2 = m.open("C:\\RUN.DAT", 1);
  ASSERT_GE(w2, 5);
  ASSERT_EQ(m.seek(w2, 0, 2), size + 4);
  ASSERT_EQ(m.write(w2, "MORE", 4), 4);
  body += "MORE";
  EXPECT_EQ(TempDir::read_file(folder + "/RUN.DAT"), body);
  for (int32_t h : {w, w2, r, c}) EXPECT_EQ(m.close(h), 0);
  EXPECT_EQ(TempDir::read_file(folder + "/RUN.DAT"), body);
}

// Handles opened while a run is kept know the file's size as it grows: when
// the run reaches the host (at its owner's close, when it is full, or when
// a write through another handle goes first), at once through a write of
// another handle, and through a handle on another drive.
TEST(HostGatherTest, HandlesOpenedMidRunFollowTheFileAsTheRunReachesTheHost) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  const std::string folder = rig.tmp.path() + "/a";
  std::string error;
  rig.mount(2, platform::make_host_medium(folder, "", -1, &error));
  int32_t w = m.create("A:\\GROW.DAT");
  ASSERT_GE(w, 5);
  std::string body;
  auto add = [&](int32_t h, int i) {
    const std::string b = block(i);
    ASSERT_EQ(m.write(h, b.data(), 256), 256);
    body += b;
  };
  for (int i = 0; i < 5; ++i) add(w, i);
  int32_t r = m.open("C:\\GROW.DAT", 0);  // opened while the host is behind
  ASSERT_GE(r, 5);
  EXPECT_EQ(testsupport::read_handle_at(m, r, 0, 2000), body);
  for (int i = 5; i < 300; ++i) add(w, i);  // past a full run
  EXPECT_EQ(m.seek(r, 0, 2), static_cast<int64_t>(body.size()));
  EXPECT_EQ(testsupport::read_handle_at(m, r, 70000, 300), body.substr(70000, 300));
  for (int i = 300; i < 310; ++i) add(w, i);
  int32_t r2 = m.open("A:\\GROW.DAT", 2);  // opened with the last run still kept
  ASSERT_GE(r2, 5);
  ASSERT_EQ(m.close(w), 0);  // the run reaches the host
  EXPECT_EQ(testsupport::read_handle_at(m, r, static_cast<int32_t>(body.size()) - 100, 300),
            body.substr(body.size() - 100));
  ASSERT_EQ(m.seek(r2, 0, 2), static_cast<int64_t>(body.size()));
  for (int i = 310; i < 320; ++i) add(r2, i);
  EXPECT_EQ(m.seek(r, 0, 2), static_cast<int64_t>(body.size()));
  EXPECT_EQ(testsupport::read_handle_at(m, r, static_cast<int32_t>(body.size()) - 3000, 4000),
            body.substr(body.size() - 3000));
  for (int32_t h : {r, r2}) EXPECT_EQ(m.close(h), 0);
  EXPECT_EQ(TempDir::read_file(folder + "/GROW.DAT"), body);
}

// A run kept while the file is created again (emptied) or cut by a write of
// no bytes never lands in what follows; a capacity counts what the run adds.
TEST(HostGatherTest, EmptyingOrCuttingTheFileDropsNothingItShouldKeep) {
  TempDir tmp;
  const std::string d = tmp.sub("disk");
  std::string error;
  testsupport::ScriptTerminal t;
  Machine m(t);
  std::vector<std::unique_ptr<platform::Medium>> list;
  list.push_back(platform::make_host_medium(d, "", 20000, &error));
  m.mount(0, std::move(list));
  int32_t w = m.create("F.DAT");
  ASSERT_GE(w, 5);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(m.write(w, block(i).data(), 256), 256);
  EXPECT_EQ(m.medium(0)->free_bytes(), 20000 - 2560);
  int32_t again = m.create("F.DAT");
  ASSERT_GE(again, 5);
  EXPECT_EQ(m.medium(0)->free_bytes(), 20000);
  EXPECT_EQ(m.seek(w, 0, 2), 0);
  ASSERT_EQ(m.write(again, "new", 3), 3);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(m.write(again, block(i).data(), 256), 256);
  ASSERT_EQ(m.seek(again, 1000, 0), 1000);
  ASSERT_EQ(m.write(again, "", 0), 0) << "a write of no bytes cuts the file";
  EXPECT_EQ(m.medium(0)->free_bytes(), 19000);
  for (int32_t h : {w, again}) EXPECT_EQ(m.close(h), 0);
  const std::string want = ("new" + block(0) + block(1) + block(2) + block(3)).substr(0, 1000);
  EXPECT_EQ(TempDir::read_file(d + "/F.DAT"), want);
  EXPECT_EQ(m.medium(0)->free_bytes(), 19000);
}

// What each write of a sequence returns, and the files' bytes, on a full
// host disk: through the machine, or written one by one straight to a host
// disk of the same size, as the machine did before it gathered writes.
struct FullDiskRun {
  std::vector<int32_t> results;
  std::vector<std::string> files;
  std::vector<int64_t> blocks;  // st_blocks of each file at the end
};

// The files F0.DAT ... a run left, with the blocks each takes on the host.
void take_files(const std::string& dir, int files, FullDiskRun* out) {
  for (int f = 0; f < files; ++f) {
    const std::string path = dir + "/F" + std::to_string(f) + ".DAT";
    out->files.push_back(TempDir::read_file(path));
    struct stat st {};
    ::stat(path.c_str(), &st);
    out->blocks.push_back(st.st_blocks);
  }
}

constexpr int kWrites = 1400;

// One full-disk run: files written in turn, small writes or long ones (a
// copy's, gathered too when they stream on a disk; on a memory file system
// they go straight through).
struct FullDiskCase {
  int files;
  bool long_writes;
  bool as_disk;
  size_t size(int i) const {
    return long_writes ? 32767 - static_cast<size_t>(i % 3) : 200 + static_cast<size_t>(i % 3) * 56;
  }
};
constexpr FullDiskCase kFullDiskCases[] = {{1, false, false}, {2, false, false}, {1, true, false},
                                           {2, true, false},  {1, true, true},   {2, true, true}};

FullDiskRun through_machine(const std::string& dir, const FullDiskCase& c) {
  const int files = c.files;
  FullDiskRun out;
  testsupport::ScriptTerminal t;
  Machine m(t);
  std::string error;
  std::vector<std::unique_ptr<platform::Medium>> list;
  list.push_back(platform::make_host_medium(dir, "", -1, &error));
  m.mount(0, std::move(list));
  std::vector<int32_t> h;
  for (int f = 0; f < files; ++f) h.push_back(m.create("F" + std::to_string(f) + ".DAT"));
  for (int i = 0; i < kWrites; ++i) {
    const std::string b = block(i, c.size(i));
    out.results.push_back(m.write(h[i % files], b.data(), static_cast<uint16_t>(b.size())));
  }
  for (int32_t x : h) out.results.push_back(m.close(x));
  take_files(dir, files, &out);
  return out;
}

FullDiskRun written_at_once(const std::string& dir, const FullDiskCase& c) {
  const int files = c.files;
  FullDiskRun out;
  std::vector<int> fd;
  std::vector<int64_t> pos(files, 0);
  for (int f = 0; f < files; ++f)
    fd.push_back(::open((dir + "/F" + std::to_string(f) + ".DAT").c_str(),
                        O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  for (int i = 0; i < kWrites; ++i) {
    const std::string b = block(i, c.size(i));
    const int f = i % files;
    int64_t done = 0;
    while (done < static_cast<int64_t>(b.size())) {
      ssize_t put = ::pwrite(fd[f], b.data() + done, b.size() - done, pos[f] + done);
      if (put <= 0) break;
      done += put;
    }
    pos[f] += done;
    out.results.push_back(static_cast<int32_t>(done));
  }
  for (int x : fd) out.results.push_back(::close(x));
  take_files(dir, files, &out);
  return out;
}

TEST(HostGatherTest, AFullHostDiskCutsTheSameWritesShortAndKeepsNoReservedRoom) {
  for (const FullDiskCase& c : kFullDiskCases) {
    SCOPED_TRACE(std::to_string(c.files) + " files written in turn, " +
                 (c.long_writes ? "long" : "small") + " writes" + (c.as_disk ? ", as a disk" : ""));
    std::optional<MemoryAsDisk> as_disk;
    if (c.as_disk) as_disk.emplace();
    testsupport::SmallDisk ours("256k"), plain("256k");
    ASSERT_TRUE(ours.mounted() && plain.mounted());
    const FullDiskRun got = through_machine(ours.path(), c);
    const FullDiskRun want = written_at_once(plain.path(), c);
    ASSERT_EQ(got.results.size(), want.results.size());
    int shorts = 0;
    for (size_t i = 0; i < got.results.size(); ++i) {
      ASSERT_EQ(got.results[i], want.results[i]) << "call " << i;
      if (i < kWrites && got.results[i] < static_cast<int32_t>(c.size(static_cast<int>(i))))
        ++shorts;
    }
    EXPECT_GT(shorts, 0) << "the disk filled";
    EXPECT_EQ(got.files, want.files);
    EXPECT_EQ(got.blocks, want.blocks) << "no reserved room left after close";
  }
}

// A library as its writer builds it: each member's first block and body
// appended, then the first block patched with the length and the header at
// the start rewritten. While the run is kept the patches wait in memory with
// it, so the host gets a few writes, not several per member; a handle open
// for reading sees every patch at once, and the host file ends exact.
TEST(HostGatherTest, PatchesOfTheStartWaitWithTheRunAndAreSeenAtOnce) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  const std::string path = rig.tmp.path() + "/a/LIB.DAT";
  int writes = 0;
  platform::HostCallsOverride record({[&](int fd, const void* buf, size_t n, off_t at) {
                                        ++writes;
                                        return ::pwrite(fd, buf, n, at);
                                      },
                                      nullptr, nullptr});
  int32_t w = m.create("A:\\LIB.DAT");
  ASSERT_GE(w, 5);
  std::string want = block(0) + block(1);
  auto put = [&](int32_t pos, const std::string& bytes) {
    ASSERT_EQ(m.seek(w, pos, 0), pos);
    ASSERT_EQ(m.write(w, bytes.data(), static_cast<uint16_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    if (want.size() < pos + bytes.size()) want.resize(pos + bytes.size());
    want.replace(static_cast<size_t>(pos), bytes.size(), bytes);
  };
  put(0, want.substr(0, 512));
  int32_t r = m.open("A:\\LIB.DAT", 0);
  ASSERT_GE(r, 5);
  for (int member = 0; member < 30; ++member) {
    const int32_t first = static_cast<int32_t>(want.size());
    put(first, block(100 + member));
    for (int k = 0; k < 4; ++k) put(static_cast<int32_t>(want.size()), block(member * 4 + k));
    put(first, block(200 + member));                                         // its length
    put(0, block(300 + member));                                             // the header
    put(256 + member * 8, std::string(8, static_cast<char>('A' + member)));  // its entry
    for (int32_t at : {0, 256, first})
      ASSERT_EQ(testsupport::read_handle_at(m, r, at, 256), want.substr(at, 256))
          << "member " << member << " at " << at;
  }
  EXPECT_EQ(m.close(r), 0);
  EXPECT_EQ(m.close(w), 0);
  EXPECT_EQ(TempDir::read_file(path), want);
  // 150 DOS writes; two before the run began, then the run and its patches.
  EXPECT_LE(writes, 8);
}

// A run whose room was taken from under it (the host file cut and the disk
// filled by another program) cannot reach the host: the close says so.
TEST(HostGatherTest, ARunThatCannotReachTheHostFailsTheClose) {
  testsupport::SmallDisk disk("256k");
  ASSERT_TRUE(disk.mounted());
  testsupport::ScriptTerminal t;
  Machine m(t);
  std::string error;
  std::vector<std::unique_ptr<platform::Medium>> list;
  list.push_back(platform::make_host_medium(disk.path(), "", -1, &error));
  m.mount(0, std::move(list));
  int32_t w = m.create("LOST.DAT");
  ASSERT_GE(w, 5);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(m.write(w, block(i).data(), 256), 256);
  const std::string path = disk.path() + "/LOST.DAT";
  const int64_t on_host = host_size(path);
  ASSERT_LT(on_host, 20 * 256);
  ASSERT_EQ(::truncate(path.c_str(), on_host), 0);  // gives the reserved room back
  int filler = ::open((disk.path() + "/filler").c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(filler, 0);
  const std::string chunk(4096, 'f');
  while (::write(filler, chunk.data(), chunk.size()) > 0) {
  }
  ::close(filler);
  EXPECT_EQ(m.close(w), -platform::kErrAccessDenied);
  EXPECT_LT(host_size(path), 20 * 256) << "the host did not get it all";
}

// A stream of long writes that are no whole pages (a copy moves 32,767
// bytes a time) reaches the host in few long writes, one after the other,
// each ending on a page of the file but the last: the host keeps a file
// written so in large pieces of memory and writes it to the disk for less.
// Meanwhile another handle sees the file's size after every write, and the
// short write that ends the copy joins the last piece, out at the close.
TEST(HostGatherTest, AStreamOfOddWritesReachesTheHostInLongWritesThatEndOnAPage) {
  MemoryAsDisk as_disk;  // wherever the test's folder lies
  Rig rig(Kind::kHost);
  const std::string path = rig.tmp.path() + "/a/COPY.DAT";
  std::vector<std::pair<off_t, size_t>> writes;
  platform::HostCallsOverride record({[&](int fd, const void* buf, size_t n, off_t at) {
                                        writes.push_back({at, n});
                                        return ::pwrite(fd, buf, n, at);
                                      },
                                      nullptr, nullptr});
  constexpr int kCopyWrites = 100;  // a little over 3 MiB
  constexpr uint16_t kBytes = 32767;
  int32_t h = rig.machine.create("A:\\COPY.DAT");
  ASSERT_GE(h, 5);
  int32_t r = rig.machine.open("A:\\COPY.DAT", 0);
  ASSERT_GE(r, 5);
  std::string body;
  for (int i = 0; i < kCopyWrites; ++i) {
    const std::string b = block(i, kBytes);
    ASSERT_EQ(rig.machine.write(h, b.data(), kBytes), kBytes);
    body += b;
    ASSERT_EQ(rig.machine.seek(r, 0, 2), static_cast<int64_t>(body.size())) << "write " << i;
  }
  const std::string tail = block(99, 2048);
  ASSERT_EQ(rig.machine.write(h, tail.data(), 2048), 2048);
  body += tail;
  // The last bytes, not on the host yet.
  const int64_t from = static_cast<int64_t>(body.size()) - 40000;
  std::string last(40000, '\0');
  ASSERT_EQ(rig.machine.seek(r, from, 0), from);
  ASSERT_EQ(rig.machine.read(r, last.data(), 40000), 40000);
  EXPECT_EQ(last, body.substr(static_cast<size_t>(from))) << "read back before it reached the host";
  EXPECT_LT(host_size(path), static_cast<int64_t>(body.size()));
  ASSERT_EQ(rig.machine.close(r), 0);
  ASSERT_EQ(rig.machine.close(h), 0);
  EXPECT_EQ(TempDir::read_file(path), body);

  ASSERT_GE(writes.size(), 3u);
  EXPECT_LT(writes.size(), static_cast<size_t>(kCopyWrites / 10)) << "long host writes";
  const auto end_of = [&](size_t i) {
    return writes[i].first + static_cast<off_t>(writes[i].second);
  };
  EXPECT_EQ(end_of(writes.size() - 1), static_cast<off_t>(body.size()));
  for (size_t i = 1; i < writes.size(); ++i) {
    EXPECT_LE(writes[i].first, end_of(i - 1)) << "write " << i << " leaves no gap";
    EXPECT_GE(end_of(i), end_of(i - 1)) << "write " << i;
  }
  // Past the first few writes (written as they came, before the stream
  // showed), every piece but the last ends on a page.
  for (size_t i = writes.size() - 3; i + 1 < writes.size(); ++i)
    EXPECT_EQ(end_of(i) % 4096, 0) << "write " << i << " ends at " << end_of(i);
}

// A piece of a copy's stream that the host refuses (an I/O error) fails the
// DOS write that sent it out, and what the file then holds, on the host and
// as DOS sees it, is exactly what came before that piece: no hole, no bytes
// of the lost piece, nothing past it.
TEST(HostGatherTest, APieceOfAStreamTheHostRefusesFailsTheWriteAndLeavesWhatCameBefore) {
  MemoryAsDisk as_disk;
  Rig rig(Kind::kHost);
  const std::string path = rig.tmp.path() + "/a/COPY.DAT";
  bool refused = false;
  platform::HostCallsOverride refuse({[&](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
                                        if (!refused && at >= (1 << 20)) {
                                          refused = true;
                                          errno = EIO;
                                          return -1;
                                        }
                                        return ::pwrite(fd, buf, n, at);
                                      },
                                      nullptr, nullptr});
  constexpr uint16_t kBytes = 32767;
  int32_t h = rig.machine.create("A:\\COPY.DAT");
  ASSERT_GE(h, 5);
  std::string body;
  int failed_at = -1;
  for (int i = 0; i < 80 && failed_at < 0; ++i) {
    const std::string b = block(i, kBytes);
    if (rig.machine.write(h, b.data(), kBytes) != kBytes) failed_at = i;
    body += b;
  }
  ASSERT_TRUE(refused);
  ASSERT_GE(failed_at, 0) << "the write that sent the piece out failed";
  const int64_t held = host_size(path);
  EXPECT_LT(held, static_cast<int64_t>(failed_at) * kBytes);
  EXPECT_GT(held, 0);
  EXPECT_EQ(rig.machine.seek(h, 0, 2), held) << "DOS sees what the host holds";
  ASSERT_EQ(rig.machine.close(h), 0);
  EXPECT_EQ(TempDir::read_file(path), body.substr(0, static_cast<size_t>(held)));
}

// What another handle writes into that partial page between two long writes
// stays: the page the next write begins with follows every write of the file.
TEST(HostGatherTest, APageALongWriteBeginsWithKeepsWhatAnotherHandleWroteThere) {
  Rig rig(Kind::kHost);
  constexpr uint16_t kBytes = 32767;
  int32_t w = rig.machine.create("A:\\COPY.DAT");
  ASSERT_GE(w, 5);
  std::string body = block(1, kBytes);
  ASSERT_EQ(rig.machine.write(w, body.data(), kBytes), kBytes);
  const int32_t other = rig.machine.open("A:\\COPY.DAT", 2);
  ASSERT_GE(other, 5);
  ASSERT_EQ(rig.machine.seek(other, kBytes - 10, 0), kBytes - 10);
  ASSERT_EQ(rig.machine.write(other, "0123456789", 10), 10);
  ASSERT_EQ(rig.machine.close(other), 0);
  body.replace(kBytes - 10, 10, "0123456789");
  const std::string more = block(2, kBytes);
  ASSERT_EQ(rig.machine.write(w, more.data(), kBytes), kBytes);
  ASSERT_EQ(rig.machine.close(w), 0);
  EXPECT_EQ(TempDir::read_file(rig.tmp.path() + "/a/COPY.DAT"), body + more);
}

}  // namespace
}  // namespace platformtest
