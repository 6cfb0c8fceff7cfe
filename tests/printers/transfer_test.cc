#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/printers/fixtures.h"
#include "tests/support/fault/fault_medium.h"

namespace {

using console::Form;
using printertest::formname;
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
  return printertest::pattern(n, seed, 7);
}

std::string allbytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// A font name list with its end mark.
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

Library target(Rig& rig) {
  std::string b;
  EXPECT_TRUE(rig.c().get_file(kTarget, &b)) << "no " << kTarget;
  return readlib(b);
}

Names livenames(const Library& lib) {
  Names v;
  for (const auto& e : lib.live) v.push_back(e.name);
  return v;
}

// A complete library: no dead entry, no dead block, nothing after the last
// block, the header matching the file.
void expect_tight(const Library& lib) {
  ASSERT_TRUE(lib.ok && lib.longform);
  EXPECT_EQ(lib.dirdead, 0);
  EXPECT_EQ(lib.deleted, 0);
  EXPECT_EQ(lib.datadead, 0);
  EXPECT_EQ(lib.fileend, lib.size);
  EXPECT_EQ(lib.entries, lib.live.size());
  EXPECT_EQ(lib.size, 24 + lib.dircap + lib.blockbytes);
}

const Members kFonts = {
    {"F1", "abc"}, {"F2", allbytes()}, {"F3", ""}, {"BIG", bytes(700, 3)}, {"F4", "zz"}};

TEST(CopyFonts, ExactlyTheListedFontsInListOrder) {
  Rig rig(Form::kInstaller);
  rig.makelib("FONTS.FNT", kFonts);
  const Names want = {"F3", "BIG", "F1", "F2"};
  const std::string list = fontlist(want);
  auto code = rig.run([&] { rig.p().fonts.copyfonts(list.data(), "C:\\WORDLOOM"); });
  ASSERT_FALSE(code.has_value()) << "exit " << *code;
  const Library lib = target(rig);
  expect_tight(lib);
  EXPECT_EQ(livenames(lib), want);
  EXPECT_EQ(lib.dircap, printers::Fonts::fontdirsize(list.data()));
  EXPECT_EQ(lib.dirused, lib.dircap);
  ASSERT_EQ(lib.live.size(), 4u);
  EXPECT_EQ(lib.live[0].data, "");
  EXPECT_EQ(lib.live[1].data, bytes(700, 3));
  EXPECT_EQ(lib.live[2].data, "abc");
  EXPECT_EQ(lib.live[3].data, allbytes());
  EXPECT_EQ(rig.out(), rendered_msg(Form::kInstaller,
                                    "Copying fonts for selected printers\r\n" + progress(want)));
}

TEST(CopyFonts, NoFontsMakeAnEmptyLibraryOf24Bytes) {
  Rig rig(Form::kInstaller);
  rig.makelib("FONTS.FNT", kFonts);
  ASSERT_TRUE(rig.c().put_file(kTarget, std::string(3000, 'J')));  // replaced
  auto code = rig.run([&] { rig.p().fonts.copyfonts("\0", "C:\\WORDLOOM\\"); });
  ASSERT_FALSE(code.has_value());
  std::string b;
  ASSERT_TRUE(rig.c().get_file(kTarget, &b));
  EXPECT_EQ(b, std::string("\0\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x18\0\0\0", 24));
  EXPECT_EQ(rig.out(), rendered_msg(Form::kInstaller, "Copying fonts for selected printers\r\n"));
}

TEST(CopyFonts, NamesDifferingInCaseEndAsOneFont) {
  Rig rig(Form::kInstaller);
  rig.makelib("FONTS.FNT", {{"Font", "xy"}});
  const std::string list = fontlist({"Font", "FONT"});
  auto code = rig.run([&] { rig.p().fonts.copyfonts(list.data(), "C:\\WORDLOOM"); });
  ASSERT_FALSE(code.has_value());
  const Library lib = target(rig);
  ASSERT_TRUE(lib.ok && lib.longform);
  EXPECT_EQ(livenames(lib), Names{"Font"});
  EXPECT_EQ(lib.live[0].data, "xy");
}

struct StopCase {
  Form form;
  const char* what;
  std::function<void(Rig&)> setup;
  Names list;
  const char* msg;
  const char* name;
  Names kept;  // fonts in WORDLOOM.FNT afterwards
  const char* datadir = "C:\\WORDLOOM";
};

class TransferStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(TransferStops, FatalStopWithTheName) {
  const StopCase& t = GetParam();
  Rig rig(t.form);
  t.setup(rig);
  std::string before = "<missing>";
  rig.c().get_file(kTarget, &before);
  const std::string list = fontlist(t.list);
  auto code = rig.run([&] {
    if (t.form == Form::kInstaller) {
      rig.p().fonts.copyfonts(list.data(), t.datadir);
    } else {
      rig.p().fonts.mergefonts(list.data(), t.datadir);
    }
  });
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string tail = rendered_fatal(t.form, t.msg, t.name);
  ASSERT_GE(rig.out().size(), tail.size());
  EXPECT_EQ(rig.out().substr(rig.out().size() - tail.size()), tail) << rig.out();
  if (t.form == Form::kUtility) {
    // The utility changes the installed library only by the fonts merged
    // before the stop, and leaves no file of its own behind.
    std::string after = "<missing>";
    rig.c().get_file(kTarget, &after);
    if (t.kept.size() <= 1) {
      EXPECT_EQ(after, before);
    }
    std::vector<platform::DirEntry> entries;
    ASSERT_EQ(rig.c().list({"WORDLOOM"}, &entries), 0);
    EXPECT_EQ(entries.size(), before == "<missing>" ? 0u : 1u);
  }
  if (!t.kept.empty()) {
    const Library lib = target(rig);
    ASSERT_TRUE(lib.ok && lib.longform);
    EXPECT_EQ(livenames(lib), t.kept);
    EXPECT_EQ(lib.fileend, lib.size);
  }
}

void fonts_ok(Rig& rig) {
  rig.makelib("FONTS.FNT", kFonts);
}
void installed(Rig& rig) {
  rig.makelib("C:\\WORDLOOM\\WORDLOOM.FNT", {{"OLD", "o"}});
}

std::vector<StopCase> stopcases() {
  std::vector<StopCase> v;
  for (Form form : {Form::kInstaller, Form::kUtility}) {
    const bool inst = form == Form::kInstaller;
    auto prep = [inst](std::function<void(Rig&)> f) {
      return [inst, f](Rig& rig) {
        if (!inst) installed(rig);
        f(rig);
      };
    };
    const Names old = inst ? Names{} : Names{"OLD"};
    // Both keep the fonts copied before the stop.
    Names f1kept = old;
    f1kept.push_back("F1");
    v.push_back({form,
                 "no_source",
                 prep([](Rig&) {}),
                 {"F1"},
                 "Can't open input FONTS file",
                 "FONTS.FNT",
                 old});
    v.push_back({form,
                 "source_not_a_library",
                 prep([](Rig& r) { ASSERT_TRUE(r.a().put_file("FONTS.FNT", "NOT A LIBRARY")); }),
                 {"F1"},
                 "Can't find font",
                 "F1",
                 old});
    v.push_back({form,
                 "font_missing",
                 prep(fonts_ok),
                 {"F1", "NOPE", "F2"},
                 "Can't find font",
                 "NOPE",
                 f1kept});
  }
  v.push_back({Form::kInstaller,
               "no_data_directory",
               fonts_ok,
               {"F1"},
               "Can't create FONTS file",
               "C:\\NODIR\\WORDLOOM.FNT",
               {},
               "C:\\NODIR"});
  v.push_back({Form::kUtility,
               "no_installed_library",
               fonts_ok,
               {"F1"},
               "Can't create FONTS file",
               kTargetPath,
               {}});
  v.push_back({Form::kUtility,
               "installed_not_a_library",
               [](Rig& r) {
                 fonts_ok(r);
                 ASSERT_TRUE(r.c().put_file(kTarget, "JUNK"));
               },
               {"F1"},
               "Can't create font",
               "F1",
               {}});
  // A block whose length runs past the end of the file, as a full disk
  // left it before libraries were merged into copies: a font appended there
  // would land inside it.
  v.push_back({Form::kUtility,
               "installed_damaged",
               [](Rig& r) {
                 fonts_ok(r);
                 std::string b = testsupport::makelib({{"OLD", "old data"}});
                 b.resize(b.size() - 3);
                 ASSERT_TRUE(r.c().put_file(kTarget, b));
               },
               {"F1"},
               "Can't create font",
               "F1",
               {}});
  return v;
}

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << formname(c.form) << ": " << c.what;
}

INSTANTIATE_TEST_SUITE_P(Fonts, TransferStops, ::testing::ValuesIn(stopcases()),
                         [](const auto& info) {
                           return std::string(formname(info.param.form)) + "_" + info.param.what;
                         });

// The two fonts of the full-disk and fault runs, and the library they make.
const Members kTwo = {{"F1", bytes(600, 5)}, {"F2", bytes(300, 9)}};
constexpr int64_t kTwoSize = 24 + 14 + 604 + 304;

// Whatever stops the writing of WORDLOOM.FNT, the run never reports success
// over a library that lacks bytes: either it is complete, or the run ends
// with a fatal stop that names the library.
void expect_complete_or_stopped(Rig& rig, platform::MemoryMedium& c, std::optional<int> code) {
  std::string b;
  if (!code.has_value()) {
    ASSERT_TRUE(c.get_file(kTarget, &b));
    const Library lib = readlib(b);
    expect_tight(lib);
    EXPECT_EQ(livenames(lib), (Names{"F1", "F2"}));
    EXPECT_EQ(lib.live[0].data, bytes(600, 5));
    EXPECT_EQ(lib.live[1].data, bytes(300, 9));
    return;
  }
  EXPECT_EQ(*code, 1);
  const std::string& out = rig.out();
  const std::string path = std::string(" \"") + kTargetPath + "\"";
  const bool named = out.find("Error writing file" + path) != std::string::npos ||
                     out.find("Error closing file" + path) != std::string::npos ||
                     out.find("Can't create FONTS file" + path) != std::string::npos ||
                     out.find("Can't create font \"F") != std::string::npos;
  EXPECT_TRUE(named) << out;
}

TEST(CopyFonts, FullTargetNeverPassesForSuccess) {
  const std::string list = fontlist({"F1", "F2"});
  for (int64_t capacity = 0; capacity <= kTwoSize; ++capacity) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    Rig rig(Form::kInstaller, "", capacity);
    rig.makelib("FONTS.FNT", kTwo);
    auto code = rig.run([&] { rig.p().fonts.copyfonts(list.data(), "C:\\WORDLOOM"); });
    if (capacity == kTwoSize) {
      ASSERT_FALSE(code.has_value()) << rig.out();
    } else {
      ASSERT_TRUE(code.has_value()) << "success with " << capacity << " bytes";
    }
    expect_complete_or_stopped(rig, rig.c(), code);
  }
}

TEST(CopyFonts, FullTargetStopsWithErrorWriting) {
  Rig rig(Form::kInstaller, "", 700);
  rig.makelib("FONTS.FNT", kTwo);
  const std::string list = fontlist({"F1", "F2"});
  auto code = rig.run([&] { rig.p().fonts.copyfonts(list.data(), "C:\\WORDLOOM"); });
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string tail = rendered_fatal(Form::kInstaller, "Error writing file", kTargetPath);
  ASSERT_GE(rig.out().size(), tail.size());
  EXPECT_EQ(rig.out().substr(rig.out().size() - tail.size()), tail);
}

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

// Steps a single failing write, close or fill point over every one the
// copy makes on the target.
TEST(CopyFonts, EveryTargetFaultIsStopOrComplete) {
  const std::string list = fontlist({"F1", "F2"});
  auto once = [&](const std::function<void(platform::FaultMedium&)>& arm) {
    Rig rig(Form::kInstaller, "", -1, false);
    platform::FaultMedium& c = mount_fault_c(rig);
    rig.makelib("FONTS.FNT", kTwo);
    arm(c);
    auto code = rig.run([&] { rig.p().fonts.copyfonts(list.data(), "C:\\WORDLOOM"); });
    expect_complete_or_stopped(rig, static_cast<platform::MemoryMedium&>(c.inner()), code);
    return code;
  };
  int writes = 0;
  int closes = 0;
  {
    Rig rig(Form::kInstaller, "", -1, false);
    platform::FaultMedium& c = mount_fault_c(rig);
    rig.makelib("FONTS.FNT", kTwo);
    auto code = rig.run([&] { rig.p().fonts.copyfonts(list.data(), "C:\\WORDLOOM"); });
    ASSERT_FALSE(code.has_value());
    writes = c.calls(platform::FaultOp::kWrite);
    closes = c.calls(platform::FaultOp::kClose);
  }
  ASSERT_GT(writes, 3);
  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    auto code = once([n](platform::FaultMedium& c) { c.fail_nth(platform::FaultOp::kWrite, n); });
    EXPECT_TRUE(code.has_value()) << "a failed write passed unnoticed";
  }
  for (int n = 1; n <= closes; ++n) {
    SCOPED_TRACE("close " + std::to_string(n));
    once([n](platform::FaultMedium& c) { c.fail_nth(platform::FaultOp::kClose, n); });
  }
  for (int64_t fill = 0; fill < kTwoSize; fill += 7) {
    SCOPED_TRACE("fill " + std::to_string(fill));
    auto code = once([fill](platform::FaultMedium& c) { c.fill_after(fill); });
    EXPECT_TRUE(code.has_value());
  }
}

// FONTS.FNT on a disk whose reads fail: a font is never installed short.
TEST(CopyFonts, SourceReadFaultsNeverInstallAShortFont) {
  const std::string list = fontlist({"F1", "F2"});
  auto once = [&](const std::function<void(platform::FaultMedium&)>& arm, int* reads) {
    Rig rig(Form::kInstaller);
    auto inner = std::make_unique<platform::MemoryMedium>();
    auto fault = std::make_unique<platform::FaultMedium>(std::move(inner));
    platform::FaultMedium& d = *fault;
    std::vector<std::unique_ptr<platform::Medium>> media;
    media.push_back(std::move(fault));
    rig.machine().mount(3, std::move(media));
    rig.machine().set_current_drive(3);
    rig.makelib("FONTS.FNT", kTwo);
    d.clear_faults();
    arm(d);
    auto code = rig.run([&] { rig.p().fonts.copyfonts(list.data(), "C:\\WORDLOOM"); });
    if (reads != nullptr) *reads = d.calls(platform::FaultOp::kRead);
    if (code.has_value()) {
      EXPECT_EQ(*code, 1);
      const bool named = rig.out().find("Error reading file \"FONTS.FNT\"") != std::string::npos ||
                         rig.out().find("Can't find font \"F") != std::string::npos;
      EXPECT_TRUE(named) << rig.out();
    } else {
      expect_complete_or_stopped(rig, rig.c(), code);
    }
    return code.has_value();
  };
  int reads = 0;
  ASSERT_FALSE(once([](platform::FaultMedium&) {}, &reads));
  ASSERT_GT(reads, 3);
  int stopped = 0;
  for (int n = 1; n <= reads; ++n) {
    SCOPED_TRACE("read " + std::to_string(n));
    stopped += once(
        [n](platform::FaultMedium& d) { d.fail_nth(platform::FaultOp::kRead, n, true); }, nullptr);
  }
  EXPECT_GT(stopped, 0);
}

TEST(CopyFonts, DataDirectoryTooLongForAPath) {
  Rig rig(Form::kInstaller);
  rig.makelib("FONTS.FNT", kTwo);
  std::string dir = "C:\\WORDLOOM";
  for (int i = 0; i < 6; ++i) dir += "\\ABCDEFGH";
  ASSERT_GT(dir.size() + 13, 65u);
  auto code = rig.run([&] { rig.p().fonts.copyfonts(fontlist({"F1"}).data(), dir.c_str()); });
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string tail = rendered_fatal(Form::kInstaller, "Can't create FONTS file", dir.c_str());
  ASSERT_GE(rig.out().size(), tail.size());
  EXPECT_EQ(rig.out().substr(rig.out().size() - tail.size()), tail);
}

}  // namespace
