// The library tool's writing commands with one medium operation failing, or
// the power going, at every point of their run: the library left behind is
// the old one or the complete new one, check finds it sound (putting back
// what a run left under a temporary name), and what a failure says about the
// library is true.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/media/host_calls.h"
#include "tests/support/fault/fault_medium.h"
#include "tests/support/host_files.h"
#include "tests/support/libfile.h"
#include "tests/support/test_machine.h"
#include "tools/loomlib_tool.h"

namespace {

using platform::FaultMedium;
using platform::FaultOp;
using testsupport::Members;
using testsupport::TempDir;

struct Ran {
  int code = -1;
  std::string out, err;
};

std::string slurp(FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// What the fault medium counted in a run.
struct Counts {
  bool wrapped = false;
  int64_t operations = 0;
  int calls[8] = {};
  platform::ChangeLog* log = nullptr;  // gets what the medium recorded
};

// The tool run in the folder dir; arm, when given, sets the faults of the
// medium of drive (0: the library's folder in place, 25: the memory copy).
Ran run_tool(const std::string& dir, std::vector<std::string> args, int drive = -1,
             const std::function<void(FaultMedium&)>& arm = {}, Counts* counts = nullptr) {
  FaultMedium* seen = nullptr;
  loomlib::Io io;
  FILE* in = std::tmpfile();
  io.in = in;
  io.out = std::tmpfile();
  io.err = std::tmpfile();
  io.wrap = [&](int d, std::unique_ptr<platform::Medium> m) -> std::unique_ptr<platform::Medium> {
    if (d != drive) return m;
    auto f = std::make_unique<FaultMedium>(std::move(m));
    if (arm) arm(*f);
    seen = f.get();
    return f;
  };
  io.done = [&] {
    if (counts == nullptr || seen == nullptr) return;
    counts->wrapped = true;
    counts->operations = seen->operations();
    for (int op = 0; op < 8; ++op) counts->calls[op] = seen->calls(static_cast<FaultOp>(op));
    if (counts->log != nullptr) *counts->log = seen->change_log();
  };
  for (std::string& a : args) {
    if (a.find('.') != std::string::npos && a != "-") a = dir + "/" + a;
  }
  Ran r;
  r.code = loomlib::run(args, io);
  std::fclose(in);
  r.out = slurp(io.out);
  r.err = slurp(io.err);
  return r;
}

std::string varied(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

struct Command {
  const char* what;
  std::string name;               // the library's file name
  std::string before;             // its bytes ("" none)
  std::vector<std::string> args;  // the library's name stands for its path
  bool made = false;              // make: the new library is empty
  Members after;                  // the members of the new library
};

void PrintTo(const Command& c, std::ostream* os) {
  *os << c.what << " " << c.name;
}

std::vector<Command> commands() {
  // The first block is the first member's, and the directory is full: an
  // add must move it to grow the directory.
  const Members two = {{"HELV12", varied(700, 1)}, {"COUR10", varied(300, 2)}};
  const std::string lib = testsupport::makelib(two);
  const std::string withdead = testsupport::makelib(two, {{"OLD", varied(900, 3)}});
  const std::string cut = lib.substr(0, lib.size() - 200);  // inside COUR10's bytes
  Members added = two;
  added.push_back({"TMSRMN", varied(1200, 4)});
  std::vector<Command> out;
  for (const std::string& name : {std::string("L.LIB"), std::string("l.lib")}) {
    out.push_back({"add", name, lib, {"add", name, "TMSRMN", "in.bin"}, false, added});
    out.push_back({"delete", name, lib, {"delete", name, "HELV12"}, false, {two[1]}});
    out.push_back({"compact", name, withdead, {"compact", "--force", name}, false, two});
    out.push_back({"repair", name, cut, {"repair", name}, false, {two[0]}});
    out.push_back({"make", name, "", {"make", name, "30"}, true, {}});
  }
  return out;
}

// What a run (or a cut) left, once check has put back what was under a
// temporary name: the old library or the complete new one, or with make no
// file when the run did not succeed.
void expect_left_whole(const std::string& dir, const Command& c, bool succeeded) {
  const std::string path = dir + "/" + c.name;
  // check puts back what a run left under a temporary name.
  Ran check = run_tool(dir, {"check", c.name});
  const bool present = std::filesystem::exists(path);
  if (c.made && !present) {
    EXPECT_FALSE(succeeded) << "a make that succeeded left no library";
    return;
  }
  ASSERT_TRUE(present) << "the library is lost";
  const std::string bytes = TempDir::read_file(path);
  const testsupport::Library got = testsupport::readlib(bytes);
  const bool is_old = !c.before.empty() && bytes == c.before;
  const bool is_new = got.ok && got.members() == c.after;
  // Only repair starts from a library check refuses.
  const bool sound_before = std::string(c.what) != "repair";
  EXPECT_EQ(check.code, is_old && !sound_before ? 1 : 0) << check.out << check.err;
  EXPECT_TRUE(is_old || is_new) << "neither the old library nor the complete new one";
  if (succeeded) {
    EXPECT_TRUE(is_new) << "success over the old library";
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    EXPECT_FALSE(n[0] == '.' && n != "." && n != "..") << "a host temporary file stayed: " << n;
  }
}

// What a run left: the old library or the new one, never anything else; a
// success left the new one; "unchanged" is said only of the old bytes.
void expect_old_or_new(const std::string& dir, const Command& c, const Ran& r,
                       const std::string& trace) {
  SCOPED_TRACE(trace + " " + c.what + " " + c.name + ": " + r.err);
  const std::string path = dir + "/" + c.name;
  const std::string now = std::filesystem::exists(path) ? TempDir::read_file(path) : "";
  if (r.err.find("the library is unchanged") != std::string::npos) {
    EXPECT_EQ(now, c.before) << "said unchanged";
  }
  if (r.code != 0 && c.made) {
    EXPECT_FALSE(std::filesystem::exists(path)) << "a failed make left a file";
  }
  expect_left_whole(dir, c, r.code == 0);
}

class LoomlibFaults : public ::testing::TestWithParam<Command> {
 protected:
  std::string fresh(const Command& c) {
    dir_ = std::make_unique<TempDir>();
    TempDir::write_file(dir_->path() + "/in.bin", varied(1200, 4));
    if (!c.before.empty()) TempDir::write_file(dir_->path() + "/" + c.name, c.before);
    return dir_->path();
  }
  int drive(const Command& c) const { return c.name == "L.LIB" ? 0 : 25; }
  std::unique_ptr<TempDir> dir_;
};

// The power goes at each operation in turn: that one and all after it fail.
TEST_P(LoomlibFaults, PowerLossAtEveryOperation) {
  const Command& c = GetParam();
  int64_t n = 1;
  for (;; ++n) {
    const std::string dir = fresh(c);
    Counts f;
    Ran r = run_tool(
        dir, c.args, drive(c), [&](FaultMedium& m) { m.power_off_at(n); }, &f);
    ASSERT_TRUE(f.wrapped);
    const bool reached = f.operations >= n;
    expect_old_or_new(dir, c, r, "power off at " + std::to_string(n));
    if (!reached) {
      EXPECT_EQ(r.code, 0) << r.err;
      break;
    }
    ASSERT_LT(n, 5000) << "the command never ends";
  }
  EXPECT_GT(n, 5) << "the sweep reached the command's operations";
}

// One operation of each kind fails, once, at each call the command makes.
TEST_P(LoomlibFaults, EachOperationFailingOnce) {
  const Command& c = GetParam();
  Counts clean;
  Ran r0 = run_tool(fresh(c), c.args, drive(c), {}, &clean);
  ASSERT_EQ(r0.code, 0) << r0.err;
  ASSERT_TRUE(clean.wrapped);
  for (FaultOp op : {FaultOp::kCreate, FaultOp::kOpen, FaultOp::kRead, FaultOp::kWrite,
                     FaultOp::kClose, FaultOp::kRemove, FaultOp::kRename}) {
    const int calls = clean.calls[static_cast<int>(op)];
    EXPECT_TRUE(calls > 0 || op == FaultOp::kRemove || op == FaultOp::kRename);
    for (int k = 1; k <= calls; ++k) {
      const std::string d = fresh(c);
      Ran r = run_tool(d, c.args, drive(c), [&](FaultMedium& m) { m.fail_nth(op, k); });
      expect_old_or_new(
          d, c, r,
          "operation " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(k));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, LoomlibFaults, ::testing::ValuesIn(commands()),
                         [](const ::testing::TestParamInfo<Command>& p) {
                           return std::string(p.param.what) +
                                  (p.param.name == "L.LIB" ? "InPlace" : "ThroughACopy");
                         });

// A power cut as a disk has it, at any point of a command on a library in
// place: the folder keeps what the last flush made durable and any subset
// of what came after, in any order (power_cut.h). On every folder a cut can
// leave, check finds the old library or the complete new one.
class LoomlibPowerCuts : public LoomlibFaults {};

TEST_P(LoomlibPowerCuts, PowerCutKeepingAnySubsetSinceTheLastFlush) {
  const Command& c = GetParam();
  platform::ChangeLog log;
  Counts f;
  f.log = &log;
  Ran r = run_tool(
      fresh(c), c.args, drive(c), [](FaultMedium& m) { m.record_changes(); }, &f);
  ASSERT_EQ(r.code, 0) << r.err;
  // The checks after a cut need not wait for the host's disk.
  platform::HostCallsOverride no_waiting({nullptr, [](int) { return 0; }, nullptr});
  int cuts = 0;
  platform::for_each_cut(log, 41, 24,
                         [&](const platform::MediumTree& left, const std::string& what) {
                           ++cuts;
                           SCOPED_TRACE(what);
                           TempDir d;
                           for (const auto& [path, bytes] : left.files)
                             TempDir::write_file(d.path() + "/" + path, bytes);
                           expect_left_whole(d.path(), c, false);
                         });
  EXPECT_GT(cuts, 2);
}

INSTANTIATE_TEST_SUITE_P(InPlace, LoomlibPowerCuts, ::testing::ValuesIn([] {
                           std::vector<Command> in_place;
                           for (const Command& c : commands()) {
                             if (c.name == "L.LIB") in_place.push_back(c);
                           }
                           return in_place;
                         }()),
                         [](const ::testing::TestParamInfo<Command>& p) {
                           return std::string(p.param.what);
                         });

}  // namespace

namespace {

// A library reached through a memory copy on a host disk without room for
// the new file beside the old one: every writing command says the write-back
// failed (exit 1) and leaves the library as it was, with no temporary file.
TEST(LoomlibWriteBack, AFailedWriteBackIsAFailure) {
  testsupport::SmallDisk disk("256k");
  ASSERT_TRUE(disk.mounted());
  const std::string dir = disk.path();
  const Members members = {{"BIG", varied(60000, 5)}, {"SMALL", varied(1000, 6)}};
  const std::string lib = testsupport::makelib(members, {{"OLD", varied(30000, 7)}});
  const std::string damaged = lib.substr(0, lib.size() - 500);
  TempDir::write_file(dir + "/in.bin", "new member");
  struct Case {
    std::vector<std::string> args;
    std::string before;  // "" none
  } cases[] = {
      {{"add", "l.lib", "NEW", "in.bin"}, lib}, {{"delete", "l.lib", "SMALL"}, lib},
      {{"compact", "--force", "l.lib"}, lib},   {{"repair", "l.lib"}, damaged},
      {{"make", "l.lib", "90000"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::filesystem::remove(dir + "/l.lib");
    std::filesystem::remove(dir + "/filler");
    if (!c.before.empty()) TempDir::write_file(dir + "/l.lib", c.before);
    // Leave about 20K free: less than any of the new files.
    const auto space = std::filesystem::space(dir);
    TempDir::write_file(dir + "/filler",
                        std::string(static_cast<size_t>(space.available - 20000), 'f'));
    Ran r = run_tool(dir, c.args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("writing failed"), std::string::npos) << r.err;
    if (c.before.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir + "/l.lib"));
    } else {
      EXPECT_EQ(TempDir::read_file(dir + "/l.lib"), c.before);
    }
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "l.lib" || n == "in.bin" || n == "filler") << n;
    }
  }
}

}  // namespace
