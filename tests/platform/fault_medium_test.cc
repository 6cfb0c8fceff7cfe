#include "tests/support/fault/fault_medium.h"

#include <gtest/gtest.h>

#include <functional>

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
    file->close();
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
