#include "tests/support/fault/fault_medium.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "platform/machine.h"
#include "platform/media/media.h"
#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

using platform::Access;
using platform::FaultMedium;
using platform::FaultOp;
using platform::MediumFile;
using platform::MemoryMedium;

struct Faulty {
  Faulty() {
    auto inner = std::make_unique<MemoryMedium>("DISK");
    memory = inner.get();
    memory->put_file("OLD", "old bytes");
    fault = std::make_unique<FaultMedium>(std::move(inner));
  }
  MemoryMedium* memory;
  std::unique_ptr<FaultMedium> fault;
};

TEST(FaultMediumTest, NthCallFailsOnceOrFromThenOn) {
  for (bool sticky : {false, true}) {
    Faulty f;
    std::unique_ptr<MediumFile> file;
    ASSERT_EQ(f.fault->create({"NEW"}, &file), 0);
    f.fault->fail_nth(FaultOp::kWrite, 2, sticky);
    EXPECT_EQ(file->write("a", 1), 1);
    EXPECT_EQ(file->write("b", 1), -platform::kErrAccessDenied);
    EXPECT_EQ(file->write("c", 1), sticky ? -platform::kErrAccessDenied : 1) << sticky;
    EXPECT_EQ(file->write("d", 1), sticky ? -platform::kErrAccessDenied : 1) << sticky;
    EXPECT_EQ(f.fault->calls(FaultOp::kWrite), 4);
    EXPECT_EQ(file->close(), 0);
    std::string bytes;
    ASSERT_TRUE(f.memory->get_file("NEW", &bytes));
    EXPECT_EQ(bytes, sticky ? "a" : "acd") << "a failed write writes nothing";
  }
}

TEST(FaultMediumTest, EachOperationCanFailWithoutEffect) {
  struct Case {
    FaultOp op;
    std::function<int32_t(FaultMedium&)> call;
    std::function<bool(MemoryMedium&)> unchanged;
  };
  std::unique_ptr<MediumFile> file;
  const Case cases[] = {
      {FaultOp::kCreate, [&](FaultMedium& m) { return m.create({"NEW"}, &file); },
       [](MemoryMedium& m) { return !m.exists("NEW"); }},
      {FaultOp::kCreate, [&](FaultMedium& m) { return m.create({"OLD"}, &file); },
       [](MemoryMedium& m) {
         std::string b;
         return m.get_file("OLD", &b) && b == "old bytes";
       }},
      {FaultOp::kOpen, [&](FaultMedium& m) { return m.open({"OLD"}, Access::kRead, &file); },
       [](MemoryMedium&) { return true; }},
      {FaultOp::kRemove, [](FaultMedium& m) { return m.remove({"OLD"}); },
       [](MemoryMedium& m) { return m.exists("OLD"); }},
      {FaultOp::kRename, [](FaultMedium& m) { return m.rename({"OLD"}, {"NEW"}); },
       [](MemoryMedium& m) { return m.exists("OLD") && !m.exists("NEW"); }},
      {FaultOp::kMakeDir, [](FaultMedium& m) { return m.make_dir({"DIR"}); },
       [](MemoryMedium& m) { return !m.exists("DIR"); }},
  };
  for (const Case& c : cases) {
    Faulty f;
    f.fault->fail_nth(c.op, 1, false, platform::kErrPathNotFound);
    file.reset();
    EXPECT_EQ(c.call(*f.fault), -platform::kErrPathNotFound) << static_cast<int>(c.op);
    EXPECT_EQ(file, nullptr);
    EXPECT_TRUE(c.unchanged(*f.memory)) << static_cast<int>(c.op);
    EXPECT_EQ(c.call(*f.fault), 0) << "once only: " << static_cast<int>(c.op);
  }
}

TEST(FaultMediumTest, ReadsAndClosesOfItsFilesCount) {
  Faulty f;
  std::unique_ptr<MediumFile> file;
  ASSERT_EQ(f.fault->open({"OLD"}, Access::kRead, &file), 0);
  f.fault->fail_nth(FaultOp::kRead, 2);
  char buf[4];
  EXPECT_EQ(file->read(buf, 3), 3);
  EXPECT_EQ(file->read(buf, 3), -platform::kErrAccessDenied);
  EXPECT_EQ(file->read(buf, 3), 3) << "the failed read did not move the position";
  EXPECT_EQ(std::string(buf, 3), " by");
  f.fault->fail_nth(FaultOp::kClose, 1, false, 6);
  EXPECT_EQ(file->close(), -6);
  EXPECT_EQ(f.fault->calls(FaultOp::kRead), 3);
  EXPECT_EQ(f.fault->calls(FaultOp::kClose), 1);
}

TEST(FaultMediumTest, FillsUpAfterNBytes) {
  Faulty f;
  f.fault->fill_after(10);
  EXPECT_EQ(f.fault->free_bytes(), 10);
  std::unique_ptr<MediumFile> file;
  ASSERT_EQ(f.fault->create({"NEW"}, &file), 0);
  EXPECT_EQ(file->write("123456", 6), 6);
  EXPECT_EQ(file->write("123456", 6), 4);
  EXPECT_EQ(file->write("1", 1), 0);
  EXPECT_EQ(f.fault->free_bytes(), 0);
  f.fault->clear_faults();
  EXPECT_EQ(file->write("1", 1), 1);
  EXPECT_EQ(f.fault->calls(FaultOp::kWrite), 1) << "counting starts again";
}

TEST(FaultMediumTest, StepsThroughEveryWriteOfACopyInTheMachine) {
  // The fault countdown as tests of multi-step operations use it: for every
  // N, the Nth write fails and the caller sees exactly that write fail.
  for (int n = 1; n <= 4; ++n) {
    testsupport::ScriptTerminal t;
    platform::Machine m(t);
    Faulty f;
    f.fault->fail_nth(FaultOp::kWrite, n);
    std::vector<std::unique_ptr<platform::Medium>> list;
    list.push_back(std::move(f.fault));
    m.mount(0, std::move(list));
    int32_t h = m.create("A:\\COPY");
    ASSERT_GE(h, 5);
    int failed_at = 0;
    for (int i = 1; i <= 4; ++i) {
      if (m.write(h, "x", 1) < 0 && failed_at == 0) failed_at = i;
    }
    EXPECT_EQ(failed_at, n);
    EXPECT_EQ(m.close(h), 0);
    std::string bytes;
    ASSERT_TRUE(f.memory->get_file("COPY", &bytes));
    EXPECT_EQ(bytes, "xxx");
  }
}

// A diskette leaves its drive flushed, a disk reset flushes every medium,
// and so does the end of the program, whichever way it ends.
TEST(FaultMediumTest, SwapResetAndExitFlush) {
  testsupport::ScriptTerminal terminal;
  platform::Machine m(terminal);
  m.set_exit_handler([](int code) { throw testsupport::ProgramExit{code}; });
  std::vector<FaultMedium*> a;
  std::vector<std::unique_ptr<platform::Medium>> alist;
  for (int i = 0; i < 2; ++i) {
    auto f = std::make_unique<FaultMedium>(std::make_unique<MemoryMedium>());
    a.push_back(f.get());
    alist.push_back(std::move(f));
  }
  m.mount(0, std::move(alist));
  auto cf = std::make_unique<FaultMedium>(std::make_unique<MemoryMedium>());
  FaultMedium* c = cf.get();
  std::vector<std::unique_ptr<platform::Medium>> clist;
  clist.push_back(std::move(cf));
  m.mount(2, std::move(clist));
  auto write = [&m](const char* path) {
    const int32_t h = m.create(path);
    ASSERT_GE(h, 5);
    ASSERT_EQ(m.write(h, "x", 1), 1);
    ASSERT_EQ(m.close(h), 0);
  };

  write("A:\\ONE");
  write("C:\\ONE");
  EXPECT_EQ(a[0]->changes_since_flush(), 2);  // created, written
  ASSERT_TRUE(m.swap(0));
  EXPECT_EQ(a[0]->flushes(), 1);
  EXPECT_EQ(a[0]->changes_since_flush(), 0);
  EXPECT_EQ(a[1]->flushes(), 0) << "only the diskette that leaves";
  EXPECT_EQ(c->flushes(), 0);

  write("A:\\TWO");  // the second medium of A:
  m.disk_reset();
  for (FaultMedium* f : {a[0], a[1], c}) {
    EXPECT_EQ(f->changes_since_flush(), 0);
    EXPECT_GT(f->flushes(), 0);
  }

  write("C:\\TWO");
  const int before = c->flushes();
  const int32_t open = m.create("C:\\OPEN");  // still open at the end
  ASSERT_EQ(m.write(open, "y", 1), 1);
  try {
    m.exit(1);
  } catch (const testsupport::ProgramExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_EQ(c->flushes(), before + 1);
  EXPECT_EQ(c->changes_since_flush(), 0);
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

using platform::ChangeLog;
using platform::MediumTree;

// Writes text at the end of a new or existing file of m.
void append(platform::Medium& m, const platform::MediumPath& path, const std::string& text,
            bool fresh) {
  std::unique_ptr<MediumFile> f;
  ASSERT_EQ(fresh ? m.create(path, &f) : m.open(path, Access::kReadWrite, &f), 0);
  ASSERT_GE(f->seek(0, 2), 0);
  ASSERT_EQ(f->write(text.data(), static_cast<uint32_t>(text.size())),
            static_cast<int32_t>(text.size()));
  ASSERT_EQ(f->close(), 0);
}

// Every way of every subset in every order, and a bounded sample from a
// seed that gives the same sample each time.
TEST(PowerCutTest, ChoicesAreAllWaysWhenFewAndASeededSampleWhenMany) {
  EXPECT_EQ(platform::cut_choices(0, 1, 64), (std::vector<std::vector<size_t>>{{}}));
  const std::vector<std::vector<size_t>> two = {{}, {0}, {0, 1}, {1}, {1, 0}};
  EXPECT_EQ(platform::cut_choices(2, 1, 64), two);
  EXPECT_EQ(platform::cut_choices(3, 1, 64).size(), 16u);
  EXPECT_EQ(platform::cut_choices(4, 1, 8).size(), 65u) << "four pieces are taken every way";
  EXPECT_EQ(platform::cut_choices(5, 1, 8).size(), 8u);
  const auto many = platform::cut_choices(300, 7, 40);
  ASSERT_EQ(many.size(), 40u);
  EXPECT_TRUE(many[0].empty());
  EXPECT_EQ(many[1].size(), 300u);
  EXPECT_EQ(many, platform::cut_choices(300, 7, 40));
  EXPECT_NE(many, platform::cut_choices(300, 8, 40));
  bool shuffled = false;
  for (const auto& keep : many) {
    std::set<size_t> once(keep.begin(), keep.end());
    EXPECT_EQ(once.size(), keep.size()) << "a piece lands at most once";
    shuffled = shuffled || !std::is_sorted(keep.begin(), keep.end());
  }
  EXPECT_TRUE(shuffled);
}

// A cut after a flush and then a write, a rename and a new file leaves the
// flushed state plus any of the three, each whole sector kept or lost, in
// any order: never a state the pieces cannot make, and every one they can.
TEST(PowerCutTest, ACutKeepsTheFlushedStateAndAnySubsetOfWhatFollowed) {
  Faulty f;
  f.fault->record_changes();
  append(*f.fault, {"A"}, "one", true);
  f.fault->flush();
  append(*f.fault, {"A"}, std::string(ChangeLog::kSector, 'x'), false);  // two sectors
  ASSERT_EQ(f.fault->rename({"A"}, {"B"}), 0);
  append(*f.fault, {"C"}, "", true);
  const ChangeLog& log = f.fault->change_log();
  EXPECT_EQ(log.now(), platform::tree_of(f.fault->inner()));
  const size_t end = log.points();
  ASSERT_EQ(log.pending(end), 4u);  // two sectors, the rename, the creation
  const std::string x(ChangeLog::kSector - 3, 'x');
  std::set<std::string> seen;
  for (const auto& keep : platform::cut_choices(4, 1, 1000)) {
    const MediumTree t = log.after_cut(end, keep);
    const bool kept_first = std::count(keep.begin(), keep.end(), 0) > 0;
    const bool kept_second = std::count(keep.begin(), keep.end(), 1) > 0;
    const std::string bytes =
        std::string("one") + (kept_first ? x : "") +
        (kept_second ? std::string(kept_first ? 0 : x.size(), '\0') + "xxx" : "");
    const bool renamed = std::count(keep.begin(), keep.end(), 2) > 0;
    EXPECT_EQ(t.files.at(renamed ? "B" : "A"), bytes);
    EXPECT_EQ(t.files.count(renamed ? "A" : "B"), 0u) << "the file is under one name";
    EXPECT_EQ(t.files.count("C"), std::count(keep.begin(), keep.end(), 3) > 0 ? 1u : 0u);
    seen.insert(std::string(renamed ? "B" : "A") + (kept_first ? "1" : "") +
                (kept_second ? "2" : "") + (t.files.count("C") ? "C" : ""));
  }
  EXPECT_EQ(seen.size(), 16u);
  // Before the flush nothing recorded counts; at it, the flushed state.
  EXPECT_EQ(log.after_cut(0, {}), (MediumTree{{{"OLD", "old bytes"}}, {}}));
  EXPECT_EQ(log.after_cut(log.points() - 3, {}),
            (MediumTree{{{"OLD", "old bytes"}, {"A", "one"}}, {}}));
}

// Renames and removals whose ground a reordering took away change nothing,
// and a directory moves with what is in it.
TEST(PowerCutTest, ChangesWithoutTheirGroundAreLostAndDirectoriesMoveWhole) {
  Faulty f;
  f.fault->record_changes();
  ASSERT_EQ(f.fault->make_dir({"D"}), 0);
  append(*f.fault, {"D", "F"}, "f", true);
  ASSERT_EQ(f.fault->rename({"D"}, {"E"}), 0);
  ASSERT_EQ(f.fault->remove({"OLD"}), 0);
  const ChangeLog& log = f.fault->change_log();
  const size_t end = log.points();
  ASSERT_EQ(log.pending(end), 5u);  // directory, file, its byte, rename, removal
  EXPECT_EQ(log.after_cut(end, {2, 1, 0}), (MediumTree{{{"OLD", "old bytes"}}, {"D"}}))
      << "a file made before its directory is not there";
  EXPECT_EQ(log.after_cut(end, {0, 3, 1, 2}), (MediumTree{{{"OLD", "old bytes"}}, {"E"}}))
      << "a file made in the directory's old place after the move is not there";
  EXPECT_EQ(log.after_cut(end, {0, 1, 2, 3, 4}), (MediumTree{{{"E\\F", "f"}}, {"E"}}));
  EXPECT_EQ(log.after_cut(end, {4}), (MediumTree{{}, {}}));
  EXPECT_EQ(log.now(), platform::tree_of(f.fault->inner()));
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

// The image's host file: its pwrites are the changes, its fdatasyncs the
// flushes; another file's writes are not the image's.
TEST(PowerCutTest, AnImageFilesWritesAndSyncsAreRecorded) {
  testsupport::TempDir tmp;
  const std::string img = tmp.path() + "/i.img", other = tmp.path() + "/o";
  testsupport::TempDir::write_file(img, std::string(2048, '.'));
  testsupport::TempDir::write_file(other, "");
  platform::ChangeLog log;
  {
    platform::ImageFileRecorder recorder(img);
    const int fd = ::open(img.c_str(), O_RDWR), ofd = ::open(other.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_GE(ofd, 0);
    const platform::HostCalls& host = platform::host_calls();
    const std::string a(512, 'a'), b(512, 'b'), c(100, 'c');
    EXPECT_EQ(host.pwrite(fd, a.data(), a.size(), 0), 512);
    EXPECT_EQ(host.fdatasync(fd), 0);
    EXPECT_EQ(host.pwrite(ofd, a.data(), a.size(), 0), 512);
    EXPECT_EQ(host.pwrite(fd, b.data(), b.size(), 512), 512);
    EXPECT_EQ(host.pwrite(fd, c.data(), c.size(), 1024), 100);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(::close(ofd), 0);
    log = recorder.log();
  }
  ASSERT_EQ(log.points(), 4u);
  ASSERT_EQ(log.pending(4), 2u);
  const std::string durable = std::string(512, 'a') + std::string(1536, '.');
  auto image = [&](const std::vector<size_t>& keep) {
    return log.after_cut(4, keep).files.at(platform::ImageFileRecorder::kImage);
  };
  EXPECT_EQ(image({}), durable);
  EXPECT_EQ(image({1}), std::string(durable).replace(1024, 100, std::string(100, 'c')));
  EXPECT_EQ(image({0, 1}), testsupport::TempDir::read_file(img));
  EXPECT_EQ(log.after_cut(0, {}).files.at(platform::ImageFileRecorder::kImage),
            std::string(2048, '.'));
  EXPECT_EQ(platform::in_order_choices(2, 10), (std::vector<std::vector<size_t>>{{}, {0}, {0, 1}}));
  const auto spread = platform::in_order_choices(100, 3);
  ASSERT_EQ(spread.size(), 3u);
  EXPECT_EQ(spread[1].size(), 50u);
  EXPECT_EQ(spread[2].size(), 100u);
}

}  // namespace
}  // namespace platformtest
