// The library tool run as a user runs it: host files in a temporary folder,
// exit codes, what it prints and what it leaves in the files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <set>

#include "tests/support/host_files.h"
#include "tests/support/libfile.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace {

using testsupport::Members;
using testsupport::ProgramRun;
using testsupport::TempDir;

class Loomlib : public ::testing::Test {
 protected:
  ProgramRun run(const std::vector<std::string>& args) {
    return testsupport::run_program("loomlib", args, {}, "", dir_.path());
  }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  void write(const std::string& name, const std::string& bytes) {
    TempDir::write_file(path(name), bytes);
  }
  std::string read(const std::string& name) const { return TempDir::read_file(path(name)); }

  TempDir dir_;
};

// A row of list: the name, then the size right-aligned.
std::string row(const std::string& name, const std::string& size) {
  char text[64];
  std::snprintf(text, sizeof text, "%-14s %10s", name.c_str(), size.c_str());
  return text;
}

std::string varied(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

TEST_F(Loomlib, BuildsReadsAndCompactsALibrary) {
  write("a.bin", "first font");
  write("b.bin", varied(3000));
  write("c.bin", "replacement");
  ASSERT_EQ(run({"make", "FONTS.FNT", "0"}).exit_code, 0);
  EXPECT_EQ(read("FONTS.FNT").size(), 24u);
  ASSERT_EQ(run({"add", "FONTS.FNT", "HELV12", "a.bin"}).exit_code, 0);
  ASSERT_EQ(run({"add", "FONTS.FNT", "COUR10", "b.bin"}).exit_code, 0);
  ASSERT_EQ(run({"add", "FONTS.FNT", "helv12", "c.bin"}).exit_code, 0) << "replaces";
  ASSERT_EQ(run({"add", "FONTS.FNT", "GONE", "a.bin"}).exit_code, 0);
  ASSERT_EQ(run({"delete", "FONTS.FNT", "gone"}).exit_code, 0);

  ProgramRun list = run({"list", "-v", "FONTS.FNT"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("long form"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(row("COUR10", "3000")), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(row("HELV12", "11")), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(row("GONE", "-") + "          -  (deleted)"), std::string::npos)
      << list.out;
  list = run({"list", "FONTS.FNT"});
  EXPECT_EQ(list.out.find("long form"), std::string::npos) << "the header only with -v";
  EXPECT_EQ(list.out.find("GONE"), std::string::npos) << "deleted entries only with -v";
  EXPECT_NE(list.out.find("\n2 members, 3011 bytes\n"), std::string::npos) << list.out;

  ASSERT_EQ(run({"extract", "FONTS.FNT", "cour10", "OUT.BIN"}).exit_code, 0);
  EXPECT_EQ(read("OUT.BIN"), varied(3000));
  ProgramRun check = run({"check", "FONTS.FNT"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_NE(check.out.find("sound"), std::string::npos);

  ProgramRun compact = run({"compact", "--force", "FONTS.FNT"});
  ASSERT_EQ(compact.exit_code, 0) << compact.err;
  EXPECT_NE(compact.out.find("compacted"), std::string::npos);
  list = run({"list", "-v", "FONTS.FNT"});
  EXPECT_EQ(list.out.find("deleted"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("datadead  0"), std::string::npos) << list.out;
  EXPECT_EQ(run({"check", "FONTS.FNT"}).exit_code, 0);
  ASSERT_EQ(run({"extract", "FONTS.FNT", "HELV12", "H.BIN"}).exit_code, 0);
  EXPECT_EQ(read("H.BIN"), "replacement");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    files.push_back(e.path().filename().string());
  }
  for (const std::string& f : files) EXPECT_EQ(f.find('$'), std::string::npos) << f;
}

TEST_F(Loomlib, CompactsOnlyWhenWorthItUnlessForced) {
  write("a.bin", "aaaa");
  ASSERT_EQ(run({"make", "L.LIB", "0"}).exit_code, 0);
  ASSERT_EQ(run({"add", "L.LIB", "A", "a.bin"}).exit_code, 0);
  std::string before = read("L.LIB");
  ProgramRun r = run({"compact", "L.LIB"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("not worth compacting"), std::string::npos) << r.out;
  EXPECT_EQ(read("L.LIB"), before);
  r = run({"compact", "--dirsize", "3", "L.LIB"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("smaller than the live directory"), std::string::npos) << r.err;
  r = run({"compact", "--dirsize", "100", "--force", "L.LIB"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(run({"list", "-v", "L.LIB"}).out.find("dircap    100"), std::string::npos);
}

TEST_F(Loomlib, ReachesFilesInSeveralFolders) {
  std::filesystem::create_directories(path("libs"));
  std::filesystem::create_directories(path("data"));
  write("data/font.bin", "in another folder");
  ASSERT_EQ(run({"make", "libs/X.FNT", "40"}).exit_code, 0);
  ASSERT_EQ(run({"add", "libs/X.FNT", "F", "data/font.bin"}).exit_code, 0);
  ASSERT_EQ(run({"extract", "libs/X.FNT", "F", "data/back.bin"}).exit_code, 0);
  EXPECT_EQ(read("data/back.bin"), "in another folder") << "the name exactly as given";
}

TEST_F(Loomlib, ShortFormLibraries) {
  // entries 2, dircap 12, dirused 12, dirdead 0; A and its alias B at 28;
  // the block "hi".
  std::string lib = std::string("\0\0\x02\0\x0c\0\0\0\x0c\0\0\0\0\0\0\0", 16);
  lib += std::string("\x1c\0\0\0A\n\x1c\0\0\0B\n", 12) + std::string("\x02\0hi", 4);
  write("S.LIB", lib);
  write("big.bin", std::string(40000, 'x'));
  ProgramRun r = run({"list", "-v", "S.LIB"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("short form"), std::string::npos) << r.out;
  // The data of the block at 28 starts after its 2-byte length.
  EXPECT_NE(r.out.find(row("A", "2") + "         30\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(row("B", "2") + "         30  (alias of A)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n1 member, 2 bytes, 1 alias\n"), std::string::npos) << r.out;
  r = run({"add", "S.LIB", "BIG", "big.bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("short-form"), std::string::npos) << r.err;
  EXPECT_EQ(read("S.LIB"), lib);
  ASSERT_EQ(run({"compact", "--force", "S.LIB"}).exit_code, 0);
  EXPECT_NE(run({"list", "-v", "S.LIB"}).out.find("long form"), std::string::npos);
  EXPECT_EQ(run({"add", "S.LIB", "BIG", "big.bin"}).exit_code, 0);
  EXPECT_EQ(run({"check", "S.LIB"}).exit_code, 0);
}

TEST_F(Loomlib, CheckNamesEachProblem) {
  // A long-form library whose count and dead counts are off and whose only
  // entry points past the end of the file.
  std::string lib(24, '\0');
  lib[1] = '\x80';
  lib[2] = 2;     // entries 2
  lib[4] = 6;     // dircap
  lib[8] = 6;     // dirused
  lib[12] = 3;    // dirdead
  lib[16] = 100;  // datadead
  lib[20] = 30;   // fileend
  lib += std::string("\x50\x01\0\0A\n", 6);
  write("BAD.LIB", lib);
  ProgramRun r = run({"check", "BAD.LIB"});
  EXPECT_EQ(r.exit_code, 1);
  for (const char* want :
       {"not the start of a block", "entries says 2", "dirdead says 3", "datadead says 100"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  EXPECT_EQ(run({"extract", "BAD.LIB", "A", "X.BIN"}).exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(path("X.BIN")));
}

TEST_F(Loomlib, FailuresAndUsageErrors) {
  write("text.txt", "just some text");
  ASSERT_EQ(run({"make", "L.LIB", "10"}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* message;  // on standard error
  } cases[] = {
      {{"list", "MISSING.LIB"}, 1, "no such file"},
      {{"list", "text.txt"}, 1, "not a library"},
      {{"extract", "L.LIB", "NONE", "O.BIN"}, 1, "no member named 'NONE'"},
      {{"delete", "L.LIB", "NONE"}, 1, "no member named"},
      {{"add", "L.LIB", "X", "MISSING.BIN"}, 1, "no such file"},
      {{"add", "L.LIB", "NAMEOFFIFTEENCH", "text.txt"}, 1, "longer than 14"},
      {{"list", "a-long-name.library"}, 1, "no such file"},
      {{"extract", "L.LIB", "NONE", "nofolder/out.bin"}, 1, "no member named"},
      {{"extract", "--all"}, 2, "wrong number of arguments"},
      {{"list", "-v"}, 2, "wrong number of arguments"},
      {{"list", "nofolder/L.LIB"}, 1, "does not exist"},
      {{"make", "L.LIB", "0"}, 1, "exists already"},
      {{"add", "L.LIB", "SELF", "L.LIB"}, 1, "library itself"},
      {{}, 2, "no command"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"list"}, 2, "wrong number of arguments"},
      {{"make", "N.LIB", "-4"}, 2, "DIRSIZE"},
      {{"make", "N.LIB", "12x"}, 2, "DIRSIZE"},
      {{"compact", "--dirsize"}, 2, "--dirsize"},
      {{"compact", "--fast", "L.LIB"}, 2, "unknown option"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    ProgramRun r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(read("L.LIB").size(), 34u) << "no failure touched the library";
  ProgramRun help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* cmd : {"list", "extract", "add", "delete", "compact", "make", "check"}) {
    EXPECT_NE(help.out.find(std::string("  ") + cmd), std::string::npos) << cmd;
  }
}

}  // namespace

namespace {

// A run that ended between the two renames of a replacement left the
// library only under a temporary name: check puts it back and says so.
TEST_F(Loomlib, CheckPutsBackALibraryLeftUnderATemporaryName) {
  write("a.bin", "font bytes");
  ASSERT_EQ(run({"make", "FONTS.FNT", "0"}).exit_code, 0);
  ASSERT_EQ(run({"add", "FONTS.FNT", "HELV12", "a.bin"}).exit_code, 0);
  const std::string lib = read("FONTS.FNT");
  std::filesystem::rename(path("FONTS.FNT"), path("C$$$$$$$.$$$"));
  write("B$$$$$$$.$$$", lib.substr(0, lib.size() - 3));  // a copy cut short
  ProgramRun check = run({"check", "FONTS.FNT"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("FONTS.FNT: put back from"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("C$$$$$$$.$$$"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("FONTS.FNT: sound"), std::string::npos) << check.out;
  EXPECT_EQ(read("FONTS.FNT"), lib);
  EXPECT_FALSE(std::filesystem::exists(path("C$$$$$$$.$$$")));
  EXPECT_TRUE(std::filesystem::exists(path("B$$$$$$$.$$$"))) << "the cut copy is left alone";

  check = run({"check", "FONTS.FNT"});
  EXPECT_EQ(check.out.find("put back"), std::string::npos) << "nothing more to do";
}

}  // namespace

namespace {

std::string le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A library as a full disk left it before the close could seal it: the
// last member's prefix still 0 with part of its bytes behind it, the header
// not rewritten.
TEST_F(Loomlib, RepairKeepsTheWholeMembersAndNamesTheOthers) {
  write("a.bin", "first font");
  write("b.bin", varied(600));
  ASSERT_EQ(run({"make", "FONTS.FNT", "30"}).exit_code, 0);
  ASSERT_EQ(run({"add", "FONTS.FNT", "HELV12", "a.bin"}).exit_code, 0);
  ASSERT_EQ(run({"add", "FONTS.FNT", "COUR10", "b.bin"}).exit_code, 0);
  std::string lib = read("FONTS.FNT");
  // COUR10's block: its prefix is the last one; cut the file inside its bytes.
  const size_t cour = lib.size() - 600 - 4;
  lib = lib.substr(0, cour) + le32(600) + varied(600).substr(0, 100);
  write("FONTS.FNT", lib);
  ASSERT_NE(run({"check", "FONTS.FNT"}).exit_code, 0);

  // add and delete refuse it and write nothing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", "FONTS.FNT", "NEW", "a.bin"},
        std::vector<std::string>{"delete", "FONTS.FNT", "HELV12"}}) {
    ProgramRun r = run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_NE(r.err.find("loomlib repair FONTS.FNT"), std::string::npos) << r.err;
    EXPECT_EQ(read("FONTS.FNT"), lib) << args[0] << " wrote nothing";
  }

  ProgramRun repair = run({"repair", "FONTS.FNT"});
  EXPECT_EQ(repair.exit_code, 0) << repair.out << repair.err;
  EXPECT_NE(repair.out.find("dropped 'COUR10': its bytes are not whole"), std::string::npos)
      << repair.out;
  EXPECT_NE(repair.out.find("FONTS.FNT: repaired"), std::string::npos) << repair.out;
  EXPECT_EQ(run({"check", "FONTS.FNT"}).exit_code, 0);
  ASSERT_EQ(run({"extract", "FONTS.FNT", "HELV12", "H.BIN"}).exit_code, 0);
  EXPECT_EQ(read("H.BIN"), "first font");
  EXPECT_EQ(run({"extract", "FONTS.FNT", "COUR10", "C.BIN"}).exit_code, 1);
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find('$'), std::string::npos) << e.path();
  }

  // Now sound: repair leaves it alone, add works again.
  const std::string repaired = read("FONTS.FNT");
  repair = run({"repair", "FONTS.FNT"});
  EXPECT_EQ(repair.exit_code, 0);
  EXPECT_NE(repair.out.find("sound; left unchanged"), std::string::npos) << repair.out;
  EXPECT_EQ(read("FONTS.FNT"), repaired);
  EXPECT_EQ(run({"add", "FONTS.FNT", "COUR10", "b.bin"}).exit_code, 0);
  EXPECT_EQ(run({"check", "FONTS.FNT"}).exit_code, 0);
}

// Names that are no 8.3 names, in a folder with a blank in its name: used
// exactly as given, and a changed library replaced whole (no temporary file
// left beside it).
TEST_F(Loomlib, HostNamesExactlyAsGiven) {
  std::filesystem::create_directories(path("my fonts"));
  write("my fonts/a font.bin", "font bytes");
  ASSERT_EQ(run({"make", "my fonts/screen fonts.library", "0"}).exit_code, 0);
  ProgramRun r = run({"add", "my fonts/screen fonts.library", "Helv12.fnt", "my fonts/a font.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run({"extract", "my fonts/screen fonts.library", "HELV12.FNT", "my fonts/back.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read("my fonts/back.bin"), "font bytes");
  EXPECT_EQ(run({"check", "my fonts/screen fonts.library"}).exit_code, 0);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path("my fonts"))) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"a font.bin", "back.bin", "screen fonts.library"}));
  r = run(
      {"extract", "my fonts/screen fonts.library", "HELV12.FNT", "my fonts/screen fonts.library"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("library itself"), std::string::npos) << r.err;
}

// Standard input into a member and the member back on standard output, byte
// for byte (NUL, CR LF and all 256 values).
TEST_F(Loomlib, RoundTripThroughStandardInputAndOutput) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 256);
  bytes += "\r\n\0end";
  ASSERT_EQ(run({"make", "L.LIB", "0"}).exit_code, 0);
  ProgramRun r =
      testsupport::run_program("loomlib", {"add", "L.LIB", "DATA", "-"}, {}, bytes, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run({"extract", "L.LIB", "data", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, bytes);
  EXPECT_FALSE(std::filesystem::exists(path("-"))) << "- is no file name";
}

TEST_F(Loomlib, ExtractAllWritesEveryLiveMemberUnderItsName) {
  write("one", "first");
  write("two", "second member");
  ASSERT_EQ(run({"make", "L.LIB", "0"}).exit_code, 0);
  for (const char* m : {"ONE.FNT", "two", "GONE"}) {
    ASSERT_EQ(run({"add", "L.LIB", m, std::string(m) == "two" ? "two" : "one"}).exit_code, 0);
  }
  ASSERT_EQ(run({"delete", "L.LIB", "GONE"}).exit_code, 0);
  ProgramRun r = run({"extract", "--all", "L.LIB", "out/deeper"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read("out/deeper/ONE.FNT"), "first");
  EXPECT_EQ(read("out/deeper/two"), "second member");
  EXPECT_FALSE(std::filesystem::exists(path("out/deeper/GONE")));
  std::filesystem::create_directories(path("here"));
  r = testsupport::run_program("loomlib", {"extract", "--all", "../L.LIB"}, {}, "", path("here"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read("here/two"), "second member") << "the current folder by default";
}

// A member name that would reach outside the folder is no host name: it is
// skipped, said, and the run fails; the others still come out.
TEST_F(Loomlib, ExtractAllRefusesNamesThatLeaveTheFolder) {
  write("x", "x");
  ASSERT_EQ(run({"make", "L.LIB", "0"}).exit_code, 0);
  ASSERT_EQ(run({"add", "L.LIB", "../ESCAPED", "x"}).exit_code, 0);
  ASSERT_EQ(run({"add", "L.LIB", "..", "x"}).exit_code, 0);
  ASSERT_EQ(run({"add", "L.LIB", "FINE", "x"}).exit_code, 0);
  std::filesystem::create_directories(path("out"));
  ProgramRun r = run({"extract", "--all", "L.LIB", "out"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("'../ESCAPED' has a name no host file can take"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(path("ESCAPED")));
  EXPECT_EQ(read("out/FINE"), "x");
}

TEST_F(Loomlib, HelpExplainsTheHeaderAndANegativeDatadead) {
  ProgramRun help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* field : {"entries", "dircap", "dirused", "dirdead", "datadead", "fileend"}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + field + " "), std::string::npos) << field;
  }
  EXPECT_NE(help.out.find("below zero"), std::string::npos);
}

}  // namespace

namespace {

std::string le32s(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A long-form library of one entry A at pos, with nothing behind the
// directory.
std::string one_entry_at(int32_t pos) {
  std::string h =
      std::string("\0\x80\x01\0", 4) + le32s(6) + le32s(6) + le32s(0) + le32s(0) + le32s(30);
  return h + le32s(pos) + "A\n";
}

// list shows what it can and fails on any damage check finds; an offset near
// the top of the range is printed as it is.
TEST_F(Loomlib, ListFailsOnADamagedLibrary) {
  write("TOP.LIB", one_entry_at(INT32_MAX));
  ProgramRun r = run({"list", "-v", "TOP.LIB"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(row("A", "damaged") + " 2147483651\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("see loomlib check"), std::string::npos) << r.err;

  // A member whose block runs past the end of the file, the walk whole.
  std::string cut = testsupport::makelib({{"A", "first"}, {"B", std::string(500, 'b')}});
  write("CUT.LIB", cut.substr(0, cut.size() - 100));
  r = run({"list", "CUT.LIB"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find(row("A", "5")), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("not sound"), std::string::npos) << r.err;

  write("OK.LIB", testsupport::makelib({{"A", "first"}, {"LAST", ""}}));
  r = run({"list", "OK.LIB"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(row("LAST", "0")), std::string::npos) << "an empty last member\n" << r.out;
}

// A 16-bit length prefix holds 32767: a member of that size fits a
// short-form library, one byte more does not.
TEST_F(Loomlib, ShortFormMembersUpTo32767Bytes) {
  const std::string lib =
      std::string("\0\0\0\0\x06\0\0\0\0\0\0\0\0\0\0\0", 16) + std::string(6, '\0');
  for (const auto& [size, code] : std::vector<std::pair<size_t, int>>{{32767, 0}, {32768, 1}}) {
    SCOPED_TRACE(size);
    write("S.LIB", lib);
    write("m.bin", varied(size));
    ProgramRun r = run({"add", "S.LIB", "M", "m.bin"});
    EXPECT_EQ(r.exit_code, code) << r.err;
    if (code != 0) {
      EXPECT_EQ(read("S.LIB"), lib);
      continue;
    }
    EXPECT_EQ(run({"check", "S.LIB"}).exit_code, 0);
    EXPECT_NE(run({"list", "-v", "S.LIB"}).out.find("short form"), std::string::npos);
    ASSERT_EQ(run({"extract", "S.LIB", "M", "back.bin"}).exit_code, 0);
    EXPECT_EQ(read("back.bin"), varied(size));
  }
}

// The largest directory is a size: it fails only for want of room (here a
// small disk), one byte more is a usage error.
TEST_F(Loomlib, TheLargestDirectoryIsASize) {
  testsupport::SmallDisk disk("1m");
  ASSERT_TRUE(disk.mounted());
  ProgramRun r =
      testsupport::run_program("loomlib", {"make", "BIG.LIB", "2147483623"}, {}, "", disk.path());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("writing failed"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(disk.path())) << "nothing left behind";
  r = testsupport::run_program("loomlib", {"make", "BIG.LIB", "2147483624"}, {}, "", disk.path());
  EXPECT_EQ(r.exit_code, 2) << r.err;
}

// Files the tool makes get the mode a new file gets; a library it replaces
// keeps its own, in place and through a copy.
TEST_F(Loomlib, ModesOfTheFilesItWrites) {
  const mode_t old = ::umask(022);
  write("a.bin", "font");
  ASSERT_EQ(run({"make", "FONTS.FNT", "0"}).exit_code, 0);
  ASSERT_EQ(run({"make", "fonts.library", "0"}).exit_code, 0);
  ASSERT_EQ(run({"add", "FONTS.FNT", "A", "a.bin"}).exit_code, 0);
  ASSERT_EQ(run({"add", "fonts.library", "A", "a.bin"}).exit_code, 0);
  ASSERT_EQ(run({"extract", "FONTS.FNT", "A", "one.bin"}).exit_code, 0);
  ASSERT_EQ(run({"extract", "--all", "FONTS.FNT", "all"}).exit_code, 0);
  auto mode = [&](const std::string& name) {
    return static_cast<int>(std::filesystem::status(path(name)).permissions() &
                            std::filesystem::perms::mask);
  };
  for (const char* name : {"FONTS.FNT", "fonts.library", "one.bin", "all/A"}) {
    EXPECT_EQ(mode(name), 0644) << name;
  }
  for (const char* lib : {"FONTS.FNT", "fonts.library"}) {
    SCOPED_TRACE(lib);
    std::filesystem::permissions(path(lib), std::filesystem::perms(0600));
    ASSERT_EQ(run({"add", lib, "B", "a.bin"}).exit_code, 0);
    EXPECT_EQ(mode(lib), 0600);
    ASSERT_EQ(run({"delete", lib, "B"}).exit_code, 0);
    ASSERT_EQ(run({"compact", "--force", lib}).exit_code, 0);
    EXPECT_EQ(mode(lib), 0600);
  }
  ::umask(old);
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Two libraries whose names differ only in case, side by side: each command
// works on the one named, exactly as spelled, and loses neither.
TEST_F(Loomlib, NamesThatDifferOnlyInCase) {
  const std::string lower = testsupport::makelib({{"L1", "lower one"}}, {{"DEAD", "xxxx"}});
  const std::string upper = testsupport::makelib({{"U1", "upper one"}, {"U2", "two"}});
  write("big.FNT", lower);
  write("BIG.FNT", upper);
  ProgramRun r = run({"compact", "--force", "big.FNT"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("compacted"), std::string::npos) << r.out;
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"big.FNT", "BIG.FNT"}));
  EXPECT_EQ(read("BIG.FNT"), upper);
  testsupport::Library got = testsupport::readlib(read("big.FNT"));
  EXPECT_TRUE(got.compact());
  EXPECT_EQ(got.members(), (Members{{"L1", "lower one"}}));

  write("a.bin", "added");
  for (const char* lib : {"big.FNT", "BIG.FNT"}) {
    SCOPED_TRACE(lib);
    const std::string other = read(std::string(lib) == "big.FNT" ? "BIG.FNT" : "big.FNT");
    ASSERT_EQ(run({"add", lib, "NEW", "a.bin"}).exit_code, 0);
    EXPECT_EQ(testsupport::readlib(read(lib)).bytes("NEW"), "added");
    EXPECT_EQ(read(std::string(lib) == "big.FNT" ? "BIG.FNT" : "big.FNT"), other);
    ASSERT_EQ(run({"compact", "--force", lib}).exit_code, 0);
    EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"a.bin", "big.FNT", "BIG.FNT"}));
  }

  // A run left BIG.FNT only under a temporary name: check puts it back
  // under its own, big.FNT untouched.
  const std::string was = read("BIG.FNT");
  const std::string other = read("big.FNT");
  std::filesystem::rename(path("BIG.FNT"), path("A$$$$$$$.$$$"));
  r = run({"check", "BIG.FNT"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("put back from"), std::string::npos) << r.out;
  EXPECT_EQ(read("BIG.FNT"), was);
  EXPECT_EQ(read("big.FNT"), other);
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"a.bin", "big.FNT", "BIG.FNT"}));
}

// A lower-case 8.3 name keeps its spelling through a replacement.
TEST_F(Loomlib, ALowerCaseNameKeepsItsSpelling) {
  write("a.bin", "font");
  ASSERT_EQ(run({"make", "fonts.fnt", "0"}).exit_code, 0);
  ASSERT_EQ(run({"add", "fonts.fnt", "A", "a.bin"}).exit_code, 0);
  ASSERT_EQ(run({"compact", "--force", "fonts.fnt"}).exit_code, 0);
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"a.bin", "fonts.fnt"}));
}

// - as FILE: a library on standard input, for the commands that only read.
TEST_F(Loomlib, ALibraryOnStandardInput) {
  const std::string lib = testsupport::makelib({{"HELV12", "helv"}, {"COUR10", varied(900)}});
  auto piped = [&](const std::vector<std::string>& args, const std::string& in) {
    return testsupport::run_program("loomlib", args, {}, in, dir_.path());
  };
  ProgramRun r = piped({"list", "-"}, lib);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(row("COUR10", "900")), std::string::npos) << r.out;
  r = piped({"check", "-"}, lib);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("-: sound"), std::string::npos) << r.out;
  EXPECT_EQ(piped({"check", "-"}, lib.substr(0, lib.size() - 10)).exit_code, 1);
  EXPECT_EQ(piped({"list", "-"}, lib.substr(0, lib.size() - 10)).exit_code, 1);
  r = piped({"extract", "-", "cour10", "-"}, lib);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, varied(900));
  r = piped({"extract", "--all", "-", "out"}, lib);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read("out/HELV12"), "helv");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"out"})) << "nothing written for -";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"add", "-", "M", "x"},
                                               {"delete", "-", "M"},
                                               {"repair", "-"},
                                               {"compact", "-"},
                                               {"make", "-", "0"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(piped(args, lib).exit_code, 2);
  }
}

// A usage error is one line: what is wrong, and where to read more.
TEST_F(Loomlib, AUsageErrorIsOneLine) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"frobnicate"},
                                               {"list"},
                                               {"make", "L.LIB", "x"},
                                               {"compact", "--fast", "L.LIB"}}) {
    ProgramRun r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("loomlib --help"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

}  // namespace
