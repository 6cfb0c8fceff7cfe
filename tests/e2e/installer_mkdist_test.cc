// The sample distribution set that mkdist makes: the disks it stands for,
// libraries the installer can use, and refusals.
#include <gtest/gtest.h>

#include <algorithm>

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

TEST(InstallerMkdist, Refusals) {
  testsupport::TempDir tmp;
  testsupport::TempDir::write_file(tmp.sub("used/install") + "/OLD.TXT", "old");
  const std::string mapped = ": a folder name with ',' or ':' cannot be mapped to a drive\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, "usage: mkdist DIR (mkdist --help tells more)\n"},
      {{tmp.path() + "/a", tmp.path() + "/b"}, 2, "usage: mkdist DIR (mkdist --help tells more)\n"},
      {{tmp.path() + "/used"}, 1, "mkdist: " + tmp.path() + "/used/install is not empty\n"},
      {{tmp.path() + "/with,comma"}, 1, "mkdist: " + tmp.path() + "/with,comma" + mapped},
      {{tmp.path() + "/with:colon"}, 1, "mkdist: " + tmp.path() + "/with:colon" + mapped},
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
