// The sample distribution set that mkdist makes: the disks it stands for,
// libraries the installer can use, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/e2e/installer_fixture.h"

namespace installere2e {
namespace {

int64_t bytes_in(const std::map<std::string, std::string>& files) {
  int64_t total = 0;
  for (const auto& f : files) total += static_cast<int64_t>(f.second.size());
  return total;
}

TEST(InstallerMkdist, DisksFitTheirDiskettesAndCarryTheirLabels) {
  testsupport::TempDir tmp;
  testsupport::ProgramRun r = testsupport::run_program("mkdist", {tmp.path() + "/set"}, {}, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "DOS_DRIVE_A=" + tmp.path() + "/set/install:label=LOOMS-PC:size=1.2M," +
                       tmp.path() + "/set/speller1:label=SPELLER1:size=1.2M," + tmp.path() +
                       "/set/speller2:label=SPELLER2:size=1.2M\n");
  struct Disk {
    const char* folder;
    std::set<std::string> required;
  } disks[] = {
      {"install",
       {"FONTS.FNT", "WORDLOOM.DEF", "WORDLOOM.FMT", "WORDLOOM.KEY", "WORDLOOM.PCD", "LOOMS-PC.HLP",
        "LOOMS-PC.MSG", "LOOMS-PC.OVL", "LOOMS-PC.EXE", "CONFIG.SYS"}},
      {"speller1", {"LARGELX1.MST"}},
      {"speller2", {"LARGELX2.MST", "SMALLEX.MST", "LARGELEX.RAM", "SMALLEX.RAM", "WORDLOOM.USR"}},
  };
  for (const Disk& d : disks) {
    SCOPED_TRACE(d.folder);
    auto files = host_tree(tmp.path() + "/set/" + d.folder);
    for (const std::string& name : d.required) EXPECT_EQ(files.count(name), 1u) << name;
    EXPECT_LE(bytes_in(files), 1200 * 1024);
  }
}

TEST(InstallerMkdist, PrinterLibrariesShareFontsThatTheFontLibraryHolds) {
  Installation inst;
  std::vector<std::string> prts = inst.printers();
  EXPECT_GE(prts.size(), 8u);
  EXPECT_LE(prts.size(), 12u);
  Library fonts = readlib(inst.dist_file("install", "FONTS.FNT"));
  ASSERT_TRUE(fonts.ok);
  EXPECT_GE(fonts.members().size(), 24u);
  std::set<std::string> font_names;
  for (const auto& m : fonts.members()) {
    font_names.insert(m.first);
    EXPECT_GE(m.second.size(), 1000u) << m.first;
  }
  std::map<std::string, int> users;
  int dot_members = 0;
  for (const std::string& p : prts) {
    Library lib = readlib(inst.dist_file("install", p + ".PRT"));
    ASSERT_TRUE(lib.ok) << p;
    for (const auto& m : lib.members()) {
      if (m.first[0] == '.') {
        ++dot_members;
        continue;
      }
      EXPECT_EQ(font_names.count(m.first), 1u) << p << " needs " << m.first;
      ++users[m.first];
    }
  }
  EXPECT_GT(dot_members, 0);
  EXPECT_TRUE(std::any_of(users.begin(), users.end(), [](const auto& u) { return u.second > 1; }));
  std::vector<std::string> doctypes;
  for (const auto& f : host_tree(inst.dist("install"))) {
    if (f.first.size() > 4 && f.first.substr(f.first.size() - 4) == ".DTP")
      doctypes.push_back(f.first);
  }
  EXPECT_GE(doctypes.size(), 2u);
}

// The large set: the same disks and members, the program file 64 MiB and
// every font 81 times its sample size; folders only, the install disk's
// size a byte count that holds it.
TEST(InstallerMkdist, LargeSetScalesTheProgramAndTheFonts) {
  testsupport::TempDir tmp;
  testsupport::ProgramRun r =
      testsupport::run_program("mkdist", {"--large", tmp.path() + "/large"}, {}, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(testsupport::run_program("mkdist", {tmp.path() + "/sample"}, {}, "").exit_code, 0);
  EXPECT_EQ(r.out, "DOS_DRIVE_A=" + tmp.path() + "/large/install:label=LOOMS-PC:size=72M," +
                       tmp.path() + "/large/speller1:label=SPELLER1:size=1.2M," + tmp.path() +
                       "/large/speller2:label=SPELLER2:size=1.2M\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/large/images"));
  auto large = host_tree(tmp.path() + "/large/install");
  auto sample = host_tree(tmp.path() + "/sample/install");
  EXPECT_EQ(names(large), names(sample));
  const std::string& exe = large["LOOMS-PC.EXE"];
  EXPECT_EQ(exe.size(), 64u << 20);
  EXPECT_EQ(exe.substr(0, 2), "MZ");
  Library fonts = readlib(large["FONTS.FNT"]), small = readlib(sample["FONTS.FNT"]);
  ASSERT_TRUE(fonts.ok);
  ASSERT_TRUE(small.ok);
  const Members bigs = fonts.members(), ones = small.members();
  ASSERT_EQ(bigs.size(), ones.size());
  size_t total = 0;
  for (size_t i = 0; i < bigs.size(); ++i) {
    const auto &big = bigs[i], &one = ones[i];
    EXPECT_EQ(big.first, one.first);
    EXPECT_EQ(big.second.size(), 81 * one.second.size()) << big.first;
    // The same header and glyphs, only more of them.
    EXPECT_EQ(big.second.substr(0, one.second.size()), one.second) << big.first;
    total += big.second.size();
  }
  EXPECT_GT(total, 5u << 20);
  EXPECT_LT(total, 7u << 20);
  for (const char* name : {"LOOMS-PC.HLP", "WORDLOOM.DEF", "LASER.PRT"})
    EXPECT_EQ(large[name], sample[name]) << name;
}

TEST(InstallerMkdist, Refusals) {
  testsupport::TempDir tmp;
  testsupport::TempDir::write_file(tmp.sub("used/install") + "/OLD.TXT", "old");
  const std::string mapped = ": a folder name with ',' or ':' cannot be mapped to a drive\n";
  const std::string usage = "usage: mkdist [--large] DIR (mkdist --help tells more)\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, usage},
      {{tmp.path() + "/a", tmp.path() + "/b"}, 2, usage},
      {{tmp.path() + "/used"}, 1, "mkdist: " + tmp.path() + "/used/install is not empty\n"},
      {{tmp.path() + "/with,comma"}, 1, "mkdist: " + tmp.path() + "/with,comma" + mapped},
      {{tmp.path() + "/with:colon"}, 1, "mkdist: " + tmp.path() + "/with:colon" + mapped},
      {{"--large"}, 2, usage},
      {{"--huge", tmp.path() + "/c"}, 2, usage},
      {{"--large", tmp.path() + "/used"},
       1,
       "mkdist: " + tmp.path() + "/used/install is not empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    testsupport::ProgramRun r = testsupport::run_program("mkdist", c.args, {}, "");
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(testsupport::TempDir::read_file(tmp.path() + "/used/install/OLD.TXT"), "old");
}

}  // namespace
}  // namespace installere2e
