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
  rig.p().fonts.usestream(false);             // merged into a copy, then compacted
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
  rig.p().fonts.usestream(false);  // the compaction's renames come first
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

class TemporaryName : public ::testing::TestWithParam<bool> {};

TEST_P(TemporaryName, LibraryLeftUnderATemporaryNameStopsNamingIt) {
  const bool stream = GetParam();
  Rig rig(Form::kUtility, "", -1, false);
  rig.p().fonts.usestream(stream);
  platform::FaultMedium& c = mount_fault_c(rig);
  rig.makelib("FONTS.FNT", kSource);
  rig.makelib(kTargetPath, kInstalled);
  std::string before;
  ASSERT_TRUE(inner(c).get_file(kTarget, &before));
  // The old library steps aside (after the compaction's two renames, for a
  // copy compacted on its own), and then neither the new one nor the old
  // one can take the name.
  c.fail_nth(platform::FaultOp::kRename, stream ? 2 : 4, true);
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

INSTANTIATE_TEST_SUITE_P(MergeFonts, TemporaryName, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "stream" : "copy"; });

// Steps one failing write, close, remove or create over every one the merge
// and its compaction make on the target's disk: the run stops with a message
// naming the library and leaves it as it was, or ends with every font in it.
class TargetFaults : public ::testing::TestWithParam<bool> {};

TEST_P(TargetFaults, EveryTargetFaultIsStopOrComplete) {
  const bool stream = GetParam();
  enum Outcome { kStopped, kNotCompressed, kDone };
  const std::string l = fontlist({"OLD", "NEW"});
  platform::FaultOp arm_op = platform::FaultOp::kMakeDir;  // what the next run fails
  auto once = [&](const std::function<void(platform::FaultMedium&)>& arm, int* calls) {
    Rig rig(Form::kUtility, "", -1, false);
    rig.p().fonts.usestream(stream);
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
  ASSERT_GT(calls[static_cast<int>(platform::FaultOp::kWrite)], stream ? 0 : 3);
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
  // In one stream, a full disk leaves no merged library to compact apart.
  if (!stream) {
    EXPECT_GT(seen[kNotCompressed], 0);
  }
  EXPECT_GT(seen[kDone], 0);
}

INSTANTIATE_TEST_SUITE_P(MergeFonts, TargetFaults, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "stream" : "copy"; });

}  // namespace

namespace stream {

// A made-up installed library: live members (some of them under two or
// three names sharing one block), deleted entries between them, the blocks
// in an order of their own and dead blocks among them, and a directory area
// that is full or has room to spare. Blocks are below blockmax bytes.
struct Made {
  std::string bytes;
  Names names;  // every name the directory holds, live or deleted
};

struct Gen {
  uint32_t s;
  uint32_t next() {
    s = s * 1103515245u + 12345u;
    return (s >> 8) & 0xFFFFFF;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
  // A name of 1 to 14 characters, in either case.
  std::string name(int i) {
    std::string n = "F" + std::to_string(i);
    while (static_cast<int>(n.size()) < 1 + below(14)) n += static_cast<char>('A' + below(26));
    for (char& c : n) {
      if (below(3) == 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return n.substr(0, 14);
  }
};

Made makeold(Gen& g, int members, int blockmax = 300) {
  struct Entry {
    std::string name;
    int block;  // -1: deleted
  };
  std::vector<std::string> blocks;
  std::vector<Entry> dir;
  Made m;
  for (int i = 0; i < members; ++i) {
    const std::string n = g.name(i);
    m.names.push_back(n);
    if (g.below(5) == 0) {
      dir.push_back({n, -1});
      blocks.push_back(bytes(static_cast<size_t>(g.below(50)), g.below(200)));  // dead data
    } else if (!blocks.empty() && g.below(6) == 0) {
      dir.push_back({n, g.below(static_cast<int>(blocks.size()))});  // an alias
    } else {
      dir.push_back({n, static_cast<int>(blocks.size())});
      blocks.push_back(bytes(static_cast<size_t>(g.below(blockmax)), g.below(200)));
    }
  }
  std::vector<int> order(blocks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  for (size_t i = order.size(); i > 1; --i)
    std::swap(order[i - 1], order[g.below(static_cast<int>(i))]);
  int32_t dirused = 0, dirdead = 0, live = 0;
  for (const Entry& e : dir) {
    dirused += static_cast<int32_t>(e.name.size()) + 5;
    if (e.block < 0)
      dirdead += static_cast<int32_t>(e.name.size()) + 5;
    else
      ++live;
  }
  const int32_t dircap = dirused + (g.below(2) == 0 ? 0 : g.below(40));
  std::vector<int32_t> at(blocks.size());
  std::string data;
  for (int b : order) {
    at[static_cast<size_t>(b)] = 24 + dircap + static_cast<int32_t>(data.size());
    testsupport::put32(data, static_cast<int32_t>(blocks[static_cast<size_t>(b)].size()));
    data += blocks[static_cast<size_t>(b)];
  }
  // The data dead: blocks no live entry names.
  std::vector<bool> named(blocks.size());
  for (const Entry& e : dir) {
    if (e.block >= 0) named[static_cast<size_t>(e.block)] = true;
  }
  int32_t datadead = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (!named[b]) datadead += static_cast<int32_t>(blocks[b].size());
  }
  std::string d;
  for (const Entry& e : dir) {
    testsupport::put32(d, e.block < 0 ? 0 : at[static_cast<size_t>(e.block)]);
    d += e.name + "\n";
  }
  d.append(static_cast<size_t>(dircap - dirused), '\0');
  std::string b;
  testsupport::put16(b, 0x8000);
  testsupport::put16(b, static_cast<uint16_t>(live));
  testsupport::put32(b, dircap);
  testsupport::put32(b, dirused);
  testsupport::put32(b, dirdead);
  testsupport::put32(b, datadead);
  testsupport::put32(b, 24 + dircap + static_cast<int32_t>(data.size()));
  m.bytes = b + d + data;
  return m;
}

// The made-up library spoiled in one way a disk or another program may
// spoil one: counts that lookups never read set off, the entry count off,
// an entry pointing into the middle of a block, bytes behind the last block
// (the header's file end following them or not), or an entry whose name is
// longer than 14 characters.
std::string spoil(Gen& g, std::string b) {
  const size_t dirused = static_cast<size_t>(testsupport::get32(b, 6));
  switch (g.below(6)) {
    case 0:  // the deleted entries' bytes and the dead data
      b[10] = static_cast<char>(b[10] + 1 + g.below(9));
      b[14] = static_cast<char>(b[14] + 1 + g.below(9));
      break;
    case 1:
      b[2] = static_cast<char>(b[2] + 1);
      break;
    case 2: {  // the first entry two bytes further into its block
      const int32_t pos = testsupport::get32(b, 24);
      if (pos > 0) {
        std::string p;
        testsupport::put32(p, pos + 2);
        b.replace(24, 4, p);
      }
      break;
    }
    case 3:
      b += "tail";
      break;
    case 4: {
      b += std::string(6, '\0');
      std::string end;
      testsupport::put32(end, static_cast<int32_t>(b.size()));
      b.replace(20, 4, end);
      break;
    }
    default: {  // the first line feed turned into a letter: that entry runs on
      const size_t lf = b.find('\n', 28);
      if (lf != std::string::npos && lf < 24 + dirused) b[lf] = 'Z';
      break;
    }
  }
  return b;
}

// A name with its letters' case turned about.
std::string swapcase(std::string n) {
  for (char& c : n) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  }
  return n;
}

// What one run leaves: its output and every file of the library's folder.
struct Left {
  std::string out;
  std::vector<std::pair<std::string, std::string>> files;
  int creates = 0;
  bool operator==(const Left& o) const { return out == o.out && files == o.files; }
};

Left runmerge(bool usestream, const std::string& old, const Members& source, const Names& list) {
  Rig rig(Form::kUtility, "", -1, false);
  rig.p().fonts.usestream(usestream);
  platform::FaultMedium& c = mount_fault_c(rig);
  rig.makelib("FONTS.FNT", source);
  EXPECT_TRUE(inner(c).put_file(kTarget, old));
  const std::string l = fontlist(list);
  auto code = rig.run([&] { rig.p().fonts.mergefonts(l.data(), "C:\\WORDLOOM"); });
  Left left;
  left.out = rig.out() + (code.has_value() ? " exit " + std::to_string(*code) : "");
  left.creates = c.calls(platform::FaultOp::kCreate);
  for (const std::string& n : dirnames(inner(c))) {
    std::string b;
    EXPECT_TRUE(inner(c).get_file("WORDLOOM\\" + n, &b));
    left.files.emplace_back(n, b);
  }
  return left;
}

// The merge written in one stream with its compaction leaves the very bytes
// (and output) that merging into a copy and compacting the copy leaves:
// replacements in place (case variants of a name keeping the spelling first
// written), aliases, deleted entries, a full directory that grows, blocks
// out of directory order, dead blocks, blocks longer than the stream's
// reads and writes; and a spoilt library, which the stream leaves to the
// copy or takes with the same result.
TEST(MergeStream, SameFilesAsMergingIntoACopyAndCompactingIt) {
  int streamed = 0;
  int sound = 0;
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Gen g{seed};
    Made old = makeold(g, 1 + g.below(seed % 10 == 0 ? 200 : 25), seed % 50 == 7 ? 70000 : 300);
    const bool spoilt = seed % 4 == 0;
    if (spoilt) old.bytes = spoil(g, old.bytes);
    Members source;
    Names list;
    const int fonts = g.below(12);
    for (int i = 0; i < fonts; ++i) {
      // An installed name (as it is or in the other case), or a new one.
      std::string n =
          g.below(2) == 0
              ? old.names[static_cast<size_t>(g.below(static_cast<int>(old.names.size())))]
              : g.name(1000 + i);
      if (g.below(3) == 0) n = swapcase(n);
      bool listed = false;
      for (const std::string& x : list) listed = listed || x == n;
      if (listed) continue;
      source.push_back({n, bytes(static_cast<size_t>(g.below(400)), g.below(200))});
      list.push_back(n);
      // Now and then the same name again in another case, later in the list.
      if (g.below(5) == 0 && swapcase(n) != n) {
        source.push_back({swapcase(n), bytes(static_cast<size_t>(g.below(400)), g.below(200))});
        list.push_back(swapcase(n));
      }
    }
    const Left ref = runmerge(false, old.bytes, source, list);
    const Left got = runmerge(true, old.bytes, source, list);
    EXPECT_TRUE(got == ref) << got.out << "\n---\n" << ref.out;
    if (spoilt) continue;  // whichever way it went, it went as the copy's
    ASSERT_EQ(got.files.size(), 1u);
    const Library lib = readlib(got.files[0].second);
    if (lib.live.empty()) continue;  // no compaction takes a library without members
    ++sound;
    EXPECT_TRUE(lib.compact());
    if (got.creates == 1) ++streamed;  // only the new library was made
  }
  EXPECT_GT(sound, 1000);
  EXPECT_EQ(streamed, sound) << "every sound made-up library is one the stream takes";
}

}  // namespace stream
