// The demo scripts and the manual's example, run as a new user runs them:
// the installer installs onto folders or images, newjet then adds printers
// to that same installation.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/e2e/installer_fixture.h"
#include "tests/support/fat_tools.h"
#include "tests/support/host_files.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace demotest {
namespace {

using testsupport::run_program;
using testsupport::TempDir;

std::string source_dir() {
  return WL_SOURCE_DIR;
}

// Enter to start, then a hard-disk installation with three printers.
std::string install_keys() {
  const std::string a = installere2e::swap_a();
  return "\nC\n\nfgi\nY\n\n" + a + "\n" + a + "\n";
}

std::map<std::string, std::string> demo_env(const std::string& dir) {
  return {{"DEMO_BIN", testsupport::bin_dir()}, {"DEMO_DIR", dir}};
}

// The printer description files in the installed data directory.
size_t printers_in(const std::map<std::string, std::string>& files) {
  size_t n = 0;
  for (const auto& f : files) {
    if (f.first.size() > 4 && f.first.substr(f.first.size() - 4) == ".PRT") ++n;
  }
  return n;
}

size_t printers_on_image(const std::string& image) {
  size_t n = 0;
  for (const testsupport::MdirEntry& e : testsupport::mdir_list(image, "/WORDLOOM")) {
    if (e.name.size() > 4 && e.name.substr(e.name.size() - 4) == ".PRT") ++n;
  }
  return n;
}

TEST(Demo, NewjetAddsPrintersToTheInstallationOnFoldersAndOnImages) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  for (const std::string option : {"", "--images", "--images=imd", "--images=zip"}) {
    SCOPED_TRACE(option.empty() ? "folders" : option);
    const bool images = !option.empty();
    TempDir tmp;
    const std::string dir = tmp.path() + "/demo";
    std::vector<std::string> args = {source_dir() + "/tools/demo-install.sh"};
    if (images) args.push_back(option);
    auto install = run_program("/bin/sh", args, demo_env(dir), install_keys(), tmp.path(), 120);
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    ASSERT_NE(install.out.find("The installer ended with exit code 0."), std::string::npos)
        << install.out;
    const std::string hd = images ? dir + "/harddisk.img" : dir + "/harddisk";
    const std::string image = testsupport::mtools_image(hd, testsupport::kNewDiskPartition);
    const size_t before =
        images ? printers_on_image(image) : printers_in(testsupport::host_tree(hd + "/WORDLOOM"));
    ASSERT_EQ(before, 3u);

    auto jet = run_program("/bin/sh", {source_dir() + "/tools/demo-newjet.sh"}, demo_env(dir),
                           "ab\ry\r", tmp.path(), 120);
    ASSERT_EQ(jet.exit_code, 0) << jet.out << jet.err;
    EXPECT_NE(jet.out.find("newjet ended with exit code 0"), std::string::npos) << jet.out;
    const size_t after =
        images ? printers_on_image(image) : printers_in(testsupport::host_tree(hd + "/WORDLOOM"));
    EXPECT_EQ(after, 5u) << "two printers added to the same installation";
    if (images) {
      EXPECT_EQ(testsupport::fsck_complaints(hd, testsupport::kNewDiskPartition), "");
      EXPECT_FALSE(std::filesystem::exists(dir + "/harddisk")) << "no folder made on the side";
    }
  }
}

// A folder the user names is never emptied by the demo.
TEST(Demo, AFolderGivenMustBeNewOrEmpty) {
  TempDir tmp;
  const std::string dir = tmp.sub("mine");
  TempDir::write_file(dir + "/KEEP.TXT", "mine");
  auto run = run_program("/bin/sh", {source_dir() + "/tools/demo-install.sh"}, demo_env(dir), "\n",
                         tmp.path(), 60);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("must name a new or empty folder"), std::string::npos) << run.err;
  EXPECT_EQ(testsupport::host_tree(dir).size(), 1u);
}

// The lines of the manual page's EXAMPLE section, as printed.
std::string man_example(const std::string& page) {
  std::ifstream in(source_dir() + "/man/" + page);
  std::string line, script;
  bool in_example = false, in_lines = false;
  while (std::getline(in, line)) {
    if (line == ".SH EXAMPLE") in_example = true;
    if (!in_example) continue;
    if (line == ".nf") {
      in_lines = true;
    } else if (line == ".fi") {
      break;
    } else if (in_lines) {
      script += line + "\n";
    }
  }
  return script;
}

// mkdist's example, with /tmp standing for a fresh folder: the installer
// reaches its first question with the set and the hard disk in place.
TEST(Demo, MkdistManualExampleRunsAsPrinted) {
  std::string script = man_example("mkdist.1");
  ASSERT_NE(script.find("mkdist /tmp/dist"), std::string::npos) << script;
  TempDir tmp;
  const std::string fresh = tmp.path() + "/";
  for (size_t at = 0; (at = script.find("/tmp/", at)) != std::string::npos; at += fresh.size()) {
    script.replace(at, 5, fresh);
  }
  TempDir::write_file(tmp.path() + "/example.sh", script);
  const std::string path = testsupport::bin_dir() + ":/usr/bin:/bin";
  auto run = run_program("/bin/sh", {tmp.path() + "/example.sh"}, {{"PATH", path}},
                         install_keys().substr(1), tmp.path(), 120);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(printers_in(testsupport::host_tree(tmp.path() + "/hd/WORDLOOM")), 3u);
}

// The words of a text from the first occurrence of start to the first of end.
std::set<std::string> words_between(const std::string& text, const std::string& start,
                                    const std::string& end) {
  std::set<std::string> words;
  const size_t from = text.find(start);
  if (from == std::string::npos) return words;
  const size_t to = text.find(end, from + start.size());
  std::istringstream in(text.substr(from + start.size(), to - from - start.size()));
  for (std::string w; in >> w;) words.insert(w);
  return words;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A new user installs the packages the README names; CI installs its own
// list. The two must be one list.
TEST(Demo, ReadmeNamesThePackagesCiInstalls) {
  const std::set<std::string> readme =
      words_between(file_text(source_dir() + "/README.md"), "sudo apt-get install -y ", "\n");
  const std::set<std::string> ci =
      words_between(file_text(source_dir() + "/.ci/run"), "packages=(", ")");
  EXPECT_GE(ci.size(), 5u);
  EXPECT_EQ(readme, ci);
}

// Labels typed in lower case are the labels DOS would give the disks: the
// installer's prompts find them and the installation ends.
TEST(Demo, LowerCaseLabelsAreTheDisksTheInstallerAsksFor) {
  TempDir tmp;
  auto made = run_program("mkdist", {tmp.path() + "/dist"}, {}, "", tmp.path(), 60);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string drive_a = made.out.substr(made.out.find('=') + 1);
  while (!drive_a.empty() && drive_a.back() == '\n') drive_a.pop_back();
  for (const char* label : {"LOOMS-PC", "SPELLER1", "SPELLER2"}) {
    const size_t at = drive_a.find(label);
    ASSERT_NE(at, std::string::npos) << drive_a;
    for (size_t i = at; i < at + std::strlen(label); ++i) {
      drive_a[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(drive_a[i])));
    }
  }
  const std::string hd = tmp.sub("hd");
  auto run = run_program(
      "installer", {}, {{"DOS_DRIVE_A", drive_a}, {"DOS_DRIVE_C", hd}, {"DOS_CURRENT_DRIVE", "A"}},
      install_keys().substr(1), tmp.path(), 120);
  EXPECT_EQ(run.exit_code, 0) << run.out.substr(run.out.size() > 400 ? run.out.size() - 400 : 0);
  EXPECT_EQ(printers_in(testsupport::host_tree(hd + "/WORDLOOM")), 3u);
}

}  // namespace
}  // namespace demotest
