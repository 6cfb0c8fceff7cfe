// --help and --version of the four programs: exactly these words as the only
// argument, and for the two DOS programs the settings and the drive map of
// the environment they are given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace helptest {
namespace {

using testsupport::run_program;
using testsupport::TempDir;

TEST(Help, VersionOfEveryProgram) {
  TempDir tmp;
  for (const char* program : {"installer", "newjet", "loomlib", "mkdist"}) {
    auto run = run_program(program, {"--version"}, {}, "", tmp.path(), 30);
    EXPECT_EQ(run.exit_code, 0) << program;
    EXPECT_EQ(run.out, std::string(program) + " 1.0.0\n");
    EXPECT_EQ(run.err, "") << program;
  }
}

TEST(Help, EveryProgramHasIt) {
  TempDir tmp;
  for (const char* program : {"installer", "newjet", "loomlib", "mkdist"}) {
    auto run = run_program(program, {"--help"}, {}, "", tmp.path(), 30);
    EXPECT_EQ(run.exit_code, 0) << program;
    EXPECT_EQ(run.out.rfind("usage: loomlib", 0) == 0 ||
                  run.out.rfind("usage: " + std::string(program), 0) == 0,
              true)
        << run.out;
    EXPECT_EQ(run.err, "") << program;
  }
}

TEST(Help, InstallerNamesTheSettingsAndTheDriveMapOfTheEnvironment) {
  TempDir tmp;
  const std::string one = tmp.sub("install"), two = tmp.sub("spell1"), hd = tmp.sub("hd");
  auto run = run_program(
      "installer", {"--help"},
      {{"DOS_DRIVE_A", one + ":label=LOOMS-PC:size=1.2M," + two + ":label=SPELLER1:size=360K"},
       {"DOS_DRIVE_C", hd}},
      "", tmp.path(), 30);
  EXPECT_EQ(run.exit_code, 0);
  for (const char* setting : {"DOS_DRIVE_A .. DOS_DRIVE_Z", "DOS_CURRENT_DRIVE", "DOS_BREAK"}) {
    EXPECT_NE(run.out.find("  " + std::string(setting) + " "), std::string::npos) << setting;
  }
  const std::string map =
      "Drives the environment gives now:\n"
      "  A: 2 media, changed with Alt+A (or Esc, then A)\n"
      "      1/2  LOOMS-PC    1.15M free     folder '" +
      one +
      "'\n"
      "      2/2  SPELLER1    354K free      folder '" +
      two +
      "'\n"
      "  C:  (no label)  no size limit  folder '" +
      hd +
      "'\n"
      "  The current drive is A:\n"
      "\n"
      "installer asks for these media in drive A: by their labels:\n"
      "  LOOMS-PC    medium 1 of A:\n"
      "  SPELLER1    medium 2 of A:\n"
      "  SPELLER2    missing: no medium of A: has this label\n";
  EXPECT_NE(run.out.find(map), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("F12"), std::string::npos) << "the swap keys are named";
}

// The map shows a `:new=` image as it will be, and --help makes no file.
TEST(Help, NewImagesAreShownAndNotMade) {
  TempDir tmp;
  auto run = run_program("installer", {"--help"},
                         {{"DOS_DRIVE_A", "."},
                          {"DOS_DRIVE_B", "blank.img:new=360K:label=BLANK"},
                          {"DOS_DRIVE_C", "hd.img:new=2047M"},
                          {"DOS_DRIVE_D", "hd.vhd:new=100M"}},
                         "", tmp.path(), 30);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("  B:  BLANK       354K free      blank.img (new, made when the program "
                         "starts): raw image, FAT12\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  C:  (no label)  "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("hd.img (new, made when the program starts): raw image, FAT16\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("hd.vhd (new, made when the program starts): dynamic VHD, FAT16\n"),
            std::string::npos)
      << run.out;
  for (const char* name : {"blank.img", "hd.img", "hd.vhd"})
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/" + name)) << name;
}

// The help still names what is wrong, and the exit status says it is.
TEST(Help, BadSettingsShowInTheMapAndEndWith1) {
  TempDir tmp;
  for (const char* name : {"DOS_DRIVE_a", "dos_drive_a"}) {
    auto run = run_program("newjet", {"--help"}, {{name, "."}}, "", tmp.path(), 30);
    EXPECT_EQ(run.exit_code, 1) << name;
    EXPECT_NE(run.out.find("  none: " + std::string(name) +
                           ": not a setting (did you mean DOS_DRIVE_A?)\n"),
              std::string::npos)
        << run.out;
  }
}

// Only the exact words as the only argument: anything else is the program's.
// "/?" is no directory name, and the installer takes no argument at all, so
// there they ask for the help as on DOS; newjet's "-h" may be a directory.
TEST(Help, OtherArgumentsKeepTheirDosMeaning) {
  TempDir tmp;
  tmp.sub("hd");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--HELP"}, {"--help", "x"}, {"/?", "x"}}) {
    auto run = run_program("newjet", args, {{"DOS_DRIVE_A", "."}}, "", tmp.path(), 30);
    EXPECT_EQ(run.exit_code, 1) << args[0];
    EXPECT_EQ(run.out.find("usage:"), std::string::npos) << args[0] << run.out;
  }
  struct Case {
    const char* program;
    const char* word;
  };
  for (const Case& c : {Case{"installer", "-h"}, Case{"installer", "/?"}, Case{"newjet", "/?"}}) {
    auto run = run_program(c.program, {c.word}, {{"DOS_DRIVE_A", "."}}, "", tmp.path(), 30);
    EXPECT_EQ(run.exit_code, 0) << c.program << " " << c.word << run.err;
    EXPECT_EQ(run.out.rfind("usage: " + std::string(c.program), 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Drives the environment gives now:"), std::string::npos);
  }
}

// What a user needs to write a setting and read an ending: the formats a
// new image takes and every exit status.
TEST(Help, NamesTheNewFormatsAndTheExitStatuses) {
  TempDir tmp;
  for (const char* program : {"installer", "newjet"}) {
    auto run = run_program(program, {"--help"}, {{"DOS_DRIVE_A", "."}}, "", tmp.path(), 30);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const char* format :
         {"160K", "180K", "320K", "360K", "720K", "1.2M", "1.44M", "2.88M", "1M to 2047M"}) {
      EXPECT_NE(run.out.find(format), std::string::npos) << program << " " << format;
    }
    EXPECT_NE(run.out.find("Exit status: 0 done, 1 a failure or a bad setting, 2 ended by Abort"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("130 ended by Ctrl-C"), std::string::npos) << run.out;
  }
}

// A long name of a new image is cut in its middle; the note that it is new
// stays whole. A write-protected medium says so instead of a free space.
TEST(Help, LongNewImageNamesAndWriteProtection) {
  TempDir tmp;
  const std::string deep = tmp.sub(std::string(40, 'd')) + "/" + std::string(30, 'n') + ".img";
  auto run = run_program("installer", {"--help"},
                         {{"DOS_DRIVE_A", tmp.path() + ":ro"}, {"DOS_DRIVE_B", deep + ":new=720K"}},
                         "", tmp.path(), 30);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const size_t b = run.out.find("  B:");
  ASSERT_NE(b, std::string::npos) << run.out;
  const std::string line = run.out.substr(b, run.out.find('\n', b) - b);
  const std::string note = "nnnn.img (" + std::to_string(deep.size()) +
                           " characters) (new, made when the program starts): raw image, FAT12";
  ASSERT_GT(line.size(), note.size());
  EXPECT_EQ(line.substr(line.size() - note.size()), note) << line;
  EXPECT_NE(line.find("ddd...nnn"), std::string::npos) << line;
  EXPECT_NE(run.out.find("  A:  (no label)  write-protected folder '"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("0 bytes free"), std::string::npos) << run.out;
}

// The drive map names each medium's container and format, for the media
// people keep: ImageDisk diskettes through a wildcard, a ZIP of images, a
// VHD, a FAT32 volume and a write-protected image (said once).
TEST(Help, TheDriveMapNamesEachMediumsContainerAndFormat) {
  TempDir tmp;
  ASSERT_EQ(run_program("mkdist", {tmp.path() + "/set"}, {}, "", tmp.path(), 60).exit_code, 0);
  const std::string sh = "cd '" + tmp.path() +
                         "' && mkfs.fat -C raw.img 20480 >/dev/null && qemu-img convert -f raw -O "
                         "vpc raw.img hd.vhd && mkfs.fat -F 32 -C f32.img 70000 >/dev/null";
  ASSERT_EQ(std::system(sh.c_str()), 0);
  auto run = run_program("installer", {"--help"},
                         {{"DOS_DRIVE_A", tmp.path() + "/set/images/imd/*.imd"},
                          {"DOS_DRIVE_B", tmp.path() + "/set/images/wordloom.zip"},
                          {"DOS_DRIVE_C", tmp.path() + "/hd.vhd"},
                          {"DOS_DRIVE_D", tmp.path() + "/f32.img"},
                          {"DOS_DRIVE_E", tmp.path() + "/raw.img:ro"}},
                         "", tmp.path(), 60);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const std::string& line :
       {std::string("  A: 3 media, changed with Alt+A"), std::string("1/3  LOOMS-PC    "),
        std::string("images/imd/install.imd: ImageDisk (IMD) image, FAT12\n"),
        std::string("3/3  SPELLER2    "),
        std::string("images/imd/speller2.imd: ImageDisk (IMD) image, FAT12\n"),
        std::string("  B: 3 media, changed with Alt+B"),
        std::string("wordloom.zip:speller1.img: raw image in ZIP"),
        std::string("hd.vhd: dynamic VHD, FAT16\n"), std::string("f32.img: raw image, FAT32\n"),
        std::string("raw.img: raw image, FAT16, write-protected\n")}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  for (const char* example : {"DOS_DRIVE_A='disks/*.imd'", "DOS_DRIVE_A=wordloom.zip",
                              "DOS_DRIVE_C=hd.vhd:new=40M", "DOS_DRIVE_C=fat32.img"}) {
    EXPECT_NE(run.out.find(example), std::string::npos) << example;
  }
}

}  // namespace
}  // namespace helptest

namespace helptest {
namespace {

// cmake --install puts the programs and their manual pages under the prefix.
TEST(Help, InstallTargetInstallsProgramsAndPages) {
  TempDir tmp;
  const std::string build = testsupport::bin_dir() + "/..";
  const std::string prefix = tmp.path() + "/prefix";
  auto run = run_program("/usr/bin/env", {"cmake", "--install", build, "--prefix", prefix}, {}, "",
                         tmp.path(), 120);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const char* program : {"installer", "newjet", "loomlib", "mkdist"}) {
    EXPECT_EQ(::access((prefix + "/bin/" + program).c_str(), X_OK), 0) << program;
    const std::string page = TempDir::read_file(prefix + "/share/man/man1/" + program + ".1");
    EXPECT_EQ(page.rfind(".TH ", 0), 0u) << program;
  }
}

}  // namespace
}  // namespace helptest
