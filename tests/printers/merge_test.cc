#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/printers/fixtures.h"
#include "tests/support/fault/fault_medium.h"

namespace {

using console::Form;
using printertest::Library;
using printertest::Members;
using printertest::readlib;
using printertest::rendered_fatal;
using printertest::rendered_msg;
using printertest::Rig;

using Names = std::vector<std::string>;

using printertest::kTarget;
using printertest::kTargetPath;

std::string bytes(size_t n, int seed) {
  return printertest::pattern(n, seed, 13);
}

std::string fontlist(const Names& names) {
  std::string s;
  for (const auto& n : names) s += n + '\0';
  return s + '\0';
}

std::string progress(const Names& names) {
  std::string s;
  for (const auto& n : names) s += "                \r" + n + "\r";
  return s;
}

Names livenames(const Library& lib) {
  Names v;
  for (const auto& e : lib.live) v.push_back(e.name);
  return v;
}

std::string member(const Library& lib, const std::string& name) {
  for (const auto& e : lib.live) {
    if (e.name == name) return e.data;
  }
  ADD_FAILURE() << "no member " << name;
  return "";
}

const Members kSource = {{"OLD", "new data"}, {"NEW", bytes(500, 1)}, {"OTHER", "x"}};
const Members kInstalled = {{"OLD", "old data"}, {"KEEP", bytes(300, 2)}};

// Drive C: behind a fault wrapper, with the installed library on it.
platform::FaultMedium& mount_fault_c(Rig& rig) {
  auto inner = std::make_unique<platform::MemoryMedium>();
  inner->make_dir({"WORDLOOM"});
  auto fault = std::make_unique<platform::FaultMedium>(std::move(inner));
  platform::FaultMedium& ref = *fault;
  std::vector<std::unique_ptr<platform::Medium>> media;
  media.push_back(std::move(fault));
  rig.machine().mount(2, std::move(media));
  return ref;
}

platform::MemoryMedium& inner(platform::FaultMedium& f) {
  return static_cast<platform::MemoryMedium&>(f.inner());
}

Library read_target(platform::MemoryMedium& m) {
  std::string b;
  EXPECT_TRUE(m.get_file(kTarget, &b)) << "no " << kTarget;
  return readlib(b);
}

TEST(MergeFonts, ReplacesInstalledFontsAndLeavesNoDeadCopy) {
  Rig rig(Form::kUtility);
  rig.makelib("FONTS.FNT", kSource);
  rig.makelib(kTargetPath, kInstalled);
  const Names list = {"OLD", "NEW"};
  const std::string l = fontlist(list);
  auto code = rig.run([&] { rig.p().fonts.mergefonts(l.data(), "C:\\WORDLOOM"); });
  ASSERT_FALSE(code.has_value()) << rig.out();
  const Library lib = read_target(rig.c());
  ASSERT_TRUE(lib.ok && lib.longform);
  EXPECT_EQ(livenames(lib), (Names{"OLD", "KEEP", "NEW"}));
  EXPECT_EQ(member(lib, "OLD"), "new data");
  EXPECT_EQ(member(lib, "KEEP"), bytes(300, 2));
  EXPECT_EQ(member(lib, "NEW"), bytes(500, 1));
  // Compacted: exactly the live directory and each member once.
  EXPECT_EQ(lib.dircap, lib.dirused);
  EXPECT_EQ(lib.dirdead, 0);
  EXPECT_EQ(lib.deleted, 0);
  EXPECT_EQ(lib.datadead, 0);
  EXPECT_EQ(lib.fileend, lib.size);
  EXPECT_EQ(lib.size, 24 + lib.dircap + lib.blockbytes);
  EXPECT_EQ(rig.out(), rendered_msg(Form::kUtility, progress(list) + "Compressing FONTS file\r"));
  // Nothing but the library is left in its directory.
  std::vector<platform::DirEntry> entries;
  ASSERT_EQ(rig.c().list({"WORDLOOM"}, &entries), 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "WORDLOOM.FNT");
}

// Merging into a copy gives the very bytes that merging into the library
// itself and compacting it gives, growth of a full directory included.
TEST(MergeFonts, SameBytesAsAMergeInPlace) {
  Members many;
  for (int i = 0; i < 12; ++i) many.push_back({"F" + std::to_string(i), bytes(40 + i * 30, i)});
  Members source = kSource;
  for (const auto& m : many) source.push_back(m);
  Names list = {"OLD", "NEW"};
  for (const auto& m : many) list.push_back(m.first);
  const std::string l = fontlist(list);

  Rig rig(Form::kUtility);
  rig.makelib("FONTS.FNT", source);
  rig.makelib(kTargetPath, kInstalled);
  auto code = rig.run([&] { rig.p().fonts.mergefonts(l.data(), "C:\\WORDLOOM"); });
  ASSERT_FALSE(code.has_value()) << rig.out();

  Rig ref(Form::kUtility);
  ref.makelib("FONTS.FNT", source);
  ref.makelib(kTargetPath, kInstalled);
  printers::Program& p = ref.p();
  const int16_t dst = p.channels.chopen(kTargetPath, dosio::kModeUpdate);
  const int16_t src = p.channels.chopen("FONTS.FNT", dosio::kModeRead);
  ASSERT_GE(dst, 0);
  ASSERT_GE(src, 0);
  for (const std::string& name : list) {
    ASSERT_EQ(p.library.libfind(src, name.c_str(), 0), 0);
    ASSERT_EQ(p.library.libfind(dst, name.c_str(), 1), 0);
    for (int16_t c; (c = p.channels.chgetc(src)) != -1;) ASSERT_EQ(p.channels.chputc(dst, c), 0);
  }
  ASSERT_EQ(p.channels.chclose(src), 0);
  ASSERT_EQ(p.channels.chclose(dst), 0);
  ASSERT_EQ(p.library.libcompact(kTargetPath, 0, 1), 0);

  std::string got, want;
  ASSERT_TRUE(rig.c().get_file(kTarget, &got));
  ASSERT_TRUE(ref.c().get_file(kTarget, &want));
  EXPECT_EQ(got, want);
}

TEST(MergeFonts, IntoAShortFormLibrary) {
  // A short-form library with one member KEEP of 2 bytes.
  std::string b("\0\0\1\0\11\0\0\0\11\0\0\0\0\0\0\0", 16);
  b += std::string("\31\0\0\0", 4) + "KEEP\n";
  b += std::string("\2\0", 2) + "kk";
  Rig rig(Form::kUtility);
  rig.makelib("FONTS.FNT", kSource);
  ASSERT_TRUE(rig.c().put_file(kTarget, b));
  const std::string l = fontlist({"NEW"});
  auto code = rig.run([&] { rig.p().fonts.mergefonts(l.data(), "C:\\WORDLOOM"); });
  ASSERT_FALSE(code.has_value()) << rig.out();
  const Library lib = read_target(rig.c());
  ASSERT_TRUE(lib.ok && lib.longform);  // compaction writes the long form
  EXPECT_EQ(livenames(lib), (Names{"KEEP", "NEW"}));
  EXPECT_EQ(member(lib, "KEEP"), "kk");
  EXPECT_EQ(member(lib, "NEW"), bytes(500, 1));
}

TEST(MergeFonts, NothingToAddToAnEmptyLibraryIsQuiet) {
  Rig rig(Form::kUtility);
  rig.makelib("FONTS.FNT", kSource);
  rig.makelib(kTargetPath, {});
  auto code = rig.run([&] { rig.p().fonts.mergefonts("\0", "C:\\WORDLOOM"); });
  ASSERT_FALSE(code.has_value()) << rig.out();
  EXPECT_EQ(rig.out(), rendered_msg(Form::kUtility, "Compressing FONTS file\r"));
  std::string after;
  ASSERT_TRUE(rig.c().get_file(kTarget, &after));
  EXPECT_EQ(after.size(), 24u);
}

// The names in the library's directory.
Names dirnames(platform::Medium& m) {
  std::vector<platform::DirEntry> entries;
  EXPECT_EQ(m.list({"WORDLOOM"}, &entries), 0);
  Names v;
  for (const auto& e : entries) v.push_back(e.name);
  return v;
}

// A compaction that fails: nothing is said, and the run goes on with every
// font in the uncompacted library.
TEST(MergeFonts, FailedCompactionIsPassedOverSilently) {
  Rig rig(Form::kUtility, "", -1, false);
  platform::FaultMedium& c = mount_fault_c(rig);
  rig.makelib("FONTS.FNT", kSource);
  rig.makelib(kTargetPath, kInstalled);
  c.fail_nth(platform::FaultOp::kCreate, 2);  // the compaction's new library
  const std::string l = fontlist({"OLD", "NEW"});
  auto code = rig.run([&] { rig.p().fonts.mergefonts(l.data(), "C:\\WORDLOOM"); });
  ASSERT_FALSE(code.has_value()) << rig.out();
  EXPECT_EQ(rig.out(),
            rendered_msg(Form::kUtility, progress({"OLD", "NEW"}) + "Compressing FONTS file\r"));
  const Library lib = read_target(inner(c));
  ASSERT_TRUE(lib.ok && lib.longform);
  EXPECT_EQ(member(lib, "OLD"), "new data");
  EXPECT_EQ(member(lib, "KEEP"), bytes(300, 2));
  EXPECT_EQ(member(lib, "NEW"), bytes(500, 1));
  EXPECT_EQ(lib.fileend, lib.size);
  EXPECT_FALSE(lib.compact());
  EXPECT_EQ(dirnames(inner(c)), Names{"WORDLOOM.FNT"});
}

// No rename works at all: the merged copy cannot take the library's name, so
// the run stops with the library as it was and no copy left behind.
TEST(MergeFonts, NoRenameLeavesTheLibraryAsItWas) {
  Rig rig(Form::kUtility, "", -1, false);
  platform::FaultMedium& c = mount_fault_c(rig);
  rig.makelib("FONTS.FNT", kSource);
  rig.makelib(kTargetPath, kInstalled);
  std::string before;
  ASSERT_TRUE(inner(c).get_file(kTarget, &before));
  c.fail_nth(platform::FaultOp::kRename, 1, true);
  const std::string l = fontlist({"OLD", "NEW"});
  auto code = rig.run([&] { rig.p().fonts.mergefonts(l.data(), "C:\\WORDLOOM"); });
  ASSERT_EQ(code, 1);
  const std::string tail =
      rendered_fatal(Form::kUtility, "Can't rename compressed FONTS file", kTargetPath);
  ASSERT_GE(rig.out().size(), tail.size());
  EXPECT_EQ(rig.out().substr(rig.out().size() - tail.size()), tail) << rig.out();
  std::string after;
  ASSERT_TRUE(inner(c).get_file(kTarget, &after));
  EXPECT_EQ(after, before);
  EXPECT_EQ(dirnames(inner(c)), Names{"WORDLOOM.FNT"});
}

// The library holds every font it should, whether compacted or not.
void expect_all_fonts(const Library& lib) {
  ASSERT_TRUE(lib.ok && lib.longform);
  EXPECT_EQ(lib.fileend, lib.size);
  EXPECT_EQ(member(lib, "OLD"), "new data");
  EXPECT_EQ(member(lib, "KEEP"), bytes(300, 2));
  EXPECT_EQ(member(lib, "NEW"), bytes(500, 1));
}

struct RenameCase {
  const char* what;
  int nth;
  bool sticky;
};

class RenameFaults : public ::testing::TestWithParam<RenameCase> {};

// The compacted copy takes the library's name while the old one waits under
// a temporary name; a rename that fails on the way puts the old one back.
TEST_P(RenameFaults, LibraryKeptUnderItsNameAndReported) {
  const RenameCase& t = GetParam();
  Rig rig(Form::kUtility, "", -1, false);
  platform::FaultMedium& c = mount_fault_c(rig);
  rig.makelib("FONTS.FNT", kSource);
  rig.makelib(kTargetPath, kInstalled);
  c.fail_nth(platform::FaultOp::kRename, t.nth, t.sticky);
  const std::string l = fontlist({"OLD", "NEW"});
  auto code = rig.run([&] { rig.p().fonts.mergefonts(l.data(), "C:\\WORDLOOM"); });
  ASSERT_FALSE(code.has_value()) << rig.out();
  EXPECT_EQ(rig.out(),
            rendered_msg(Form::kUtility, progress({"OLD", "NEW"}) + "Compressing FONTS file\r"));
  expect_all_fonts(read_target(inner(c)));
}

void PrintTo(const RenameCase& c, std::ostream* os) {
  *os << c.what;
}

INSTANTIATE_TEST_SUITE_P(MergeFonts, RenameFaults,
                         ::testing::Values(RenameCase{"first_once", 1, false},
                                           RenameCase{"second_once", 2, false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(MergeFonts, LibraryLeftUnderATemporaryNameStopsNamingIt) {
  Rig rig(Form::kUtility, "", -1, false);
  platform::FaultMedium& c = mount_fault_c(rig);
  rig.makelib("FONTS.FNT", kSource);
  rig.makelib(kTargetPath, kInstalled);
  std::string before;
  ASSERT_TRUE(inner(c).get_file(kTarget, &before));
  // The compaction's two renames work; the old library steps aside, and then
  // neither the new one nor the old one can take the name.
  c.fail_nth(platform::FaultOp::kRename, 4, true);
  const std::string l = fontlist({"OLD", "NEW"});
  auto code = rig.run([&] { rig.p().fonts.mergefonts(l.data(), "C:\\WORDLOOM"); });
  ASSERT_EQ(code, 1);
  ASSERT_FALSE(inner(c).exists(kTarget));
  const std::string work = "WORDLOOM\\C$$$$$$$$.$$$";
  const std::string tail =
      rendered_fatal(Form::kUtility, "Can't rename compressed FONTS file", ("C:\\" + work).c_str());
  ASSERT_GE(rig.out().size(), tail.size());
  EXPECT_EQ(rig.out().substr(rig.out().size() - tail.size()), tail) << rig.out();
  // Both are whole: the new library under the work name, the old one aside.
  std::string b;
  ASSERT_TRUE(inner(c).get_file(work, &b));
  expect_all_fonts(readlib(b));
  ASSERT_TRUE(inner(c).get_file("WORDLOOM\\B$$$$$$$$.$$$", &b));
  EXPECT_EQ(b, before);
}

// Steps one failing write, close, remove or create over every one the merge
// and its compaction make on the target's disk: the run stops with a message
// naming the library and leaves it as it was, or ends with every font in it.
TEST(MergeFonts, EveryTargetFaultIsStopOrComplete) {
  enum Outcome { kStopped, kNotCompressed, kDone };
  const std::string l = fontlist({"OLD", "NEW"});
  platform::FaultOp arm_op = platform::FaultOp::kMakeDir;  // what the next run fails
  auto once = [&](const std::function<void(platform::FaultMedium&)>& arm, int* calls) {
    Rig rig(Form::kUtility, "", -1, false);
    platform::FaultMedium& c = mount_fault_c(rig);
    rig.makelib("FONTS.FNT", kSource);
    rig.makelib(kTargetPath, kInstalled);
    std::string before;
    EXPECT_TRUE(inner(c).get_file(kTarget, &before));
    c.clear_faults();
    arm(c);
    auto code = rig.run([&] { rig.p().fonts.mergefonts(l.data(), "C:\\WORDLOOM"); });
    if (calls != nullptr) {
      for (int op = 0; op < 8; ++op) calls[op] = c.calls(static_cast<platform::FaultOp>(op));
    }
    if (code.has_value()) {
      EXPECT_EQ(*code, 1);
      // The library by its path, or the font that could not be made in it.
      const bool named = rig.out().find(kTargetPath) != std::string::npos ||
                         rig.out().find("Can't create font \"") != std::string::npos;
      EXPECT_TRUE(named) << rig.out();
      std::string after;
      EXPECT_TRUE(inner(c).get_file(kTarget, &after));
      EXPECT_EQ(after, before) << "a stop leaves the library as it was";
      // A temporary file stays only when its removal was what failed.
      if (arm_op != platform::FaultOp::kRemove) {
        EXPECT_EQ(dirnames(inner(c)), Names{"WORDLOOM.FNT"});
      }
      return kStopped;
    }
    expect_all_fonts(read_target(inner(c)));
    for (const std::string& n : dirnames(inner(c))) {
      if (arm_op != platform::FaultOp::kRemove) {
        EXPECT_EQ(n, "WORDLOOM.FNT");
      }
    }
    return read_target(inner(c)).compact() ? kDone : kNotCompressed;
  };
  int calls[8] = {};
  ASSERT_EQ(once([](platform::FaultMedium&) {}, calls), kDone);
  const platform::FaultOp ops[] = {platform::FaultOp::kWrite,  platform::FaultOp::kClose,
                                   platform::FaultOp::kRemove, platform::FaultOp::kCreate,
                                   platform::FaultOp::kOpen,   platform::FaultOp::kRename};
  ASSERT_GT(calls[static_cast<int>(platform::FaultOp::kWrite)], 3);
  for (platform::FaultOp op : ops) {
    for (int n = 1; n <= calls[static_cast<int>(op)]; ++n) {
      SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(n));
      arm_op = op;
      once([op, n](platform::FaultMedium& c) { c.fail_nth(op, n); }, nullptr);
    }
  }
  // A disk that fills up during the merge, during the compaction's copy, or
  // not at all: every outcome is met on the way.
  arm_op = platform::FaultOp::kWrite;
  int seen[3] = {};
  for (int64_t fill = 0; fill < 8000; fill += 13) {
    SCOPED_TRACE("fill " + std::to_string(fill));
    ++seen[once([fill](platform::FaultMedium& c) { c.fill_after(fill); }, nullptr)];
  }
  EXPECT_GT(seen[kStopped], 0);
  EXPECT_GT(seen[kNotCompressed], 0);
  EXPECT_GT(seen[kDone], 0);
}

}  // namespace
