#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/platform/rig.h"

namespace platformtest {
namespace {

using platform::Machine;

class FilesTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Every medium shows the archive bit on a file, as DOS does on files it
  // wrote (a host file cannot keep it, so it always shows it).
  static int32_t file_attr(int32_t attr) { return attr | platform::kAttrArchive; }
};

// What the common failures give, exactly as DOS reports them.
TEST_P(FilesTest, ErrorCodesOfCommonFailures) {
  struct Case {
    const char* what;
    std::function<int32_t(Machine&)> call;
    int32_t expected;
  };
  const Case cases[] = {
      {"open missing file", [](Machine& m) { return m.open("A:\\NOFILE", 0); }, -2},
      {"open in missing directory", [](Machine& m) { return m.open("A:\\NODIR\\X", 0); }, -3},
      {"open through a file", [](Machine& m) { return m.open("A:\\README\\X", 0); }, -3},
      {"open a directory", [](Machine& m) { return m.open("A:\\WORDLOOM", 0); }, -5},
      {"open the root", [](Machine& m) { return m.open("A:\\", 0); }, -5},
      {"open read-only for writing", [](Machine& m) { return m.open("A:\\RO.TXT", 1); }, -5},
      {"open with a bad access code", [](Machine& m) { return m.open("A:\\README", 3); }, -12},
      {"open on an unknown drive", [](Machine& m) { return m.open("Q:\\README", 0); }, -3},
      {"create in missing directory", [](Machine& m) { return m.create("A:\\NODIR\\X"); }, -3},
      {"create over read-only", [](Machine& m) { return m.create("A:\\RO.TXT"); }, -5},
      {"create over a directory", [](Machine& m) { return m.create("A:\\WORDLOOM"); }, -5},
      {"mkdir existing directory", [](Machine& m) { return m.mkdir("A:\\WORDLOOM"); }, -5},
      {"mkdir over a file", [](Machine& m) { return m.mkdir("A:\\README"); }, -5},
      {"mkdir the root", [](Machine& m) { return m.mkdir("A:\\"); }, -5},
      {"mkdir with missing parent", [](Machine& m) { return m.mkdir("A:\\NODIR\\NEW"); }, -3},
      {"delete missing file", [](Machine& m) { return m.unlink("A:\\NOFILE"); }, -2},
      {"delete in missing directory", [](Machine& m) { return m.unlink("A:\\NODIR\\X"); }, -3},
      {"delete a directory", [](Machine& m) { return m.unlink("A:\\WORDLOOM"); }, -2},
      {"delete read-only", [](Machine& m) { return m.unlink("A:\\RO.TXT"); }, -5},
      {"rename missing file", [](Machine& m) { return m.rename("A:\\NOFILE", "A:\\X"); }, -2},
      {"rename onto existing", [](Machine& m) { return m.rename("A:\\README", "A:\\RO.TXT"); }, -5},
      {"rename into missing dir", [](Machine& m) { return m.rename("A:\\README", "A:\\NODIR\\X"); },
       -3},
      {"rename across drives", [](Machine& m) { return m.rename("A:\\README", "B:\\README"); },
       -17},
      {"rename directory into itself",
       [](Machine& m) { return m.rename("A:\\WORDLOOM", "A:\\WORDLOOM\\SUB\\W"); }, -5},
      {"attributes of missing file", [](Machine& m) { return m.get_attributes("A:\\NOFILE"); }, -2},
      {"attributes in missing dir", [](Machine& m) { return m.get_attributes("A:\\NODIR\\X"); },
       -3},
      {"attributes of a directory", [](Machine& m) { return m.get_attributes("A:\\WORDLOOM"); },
       platform::kAttrDirectory},
      {"attributes of a directory with '\\'",
       [](Machine& m) { return m.get_attributes("A:\\WORDLOOM\\"); }, -3},
      {"attributes of a file with '\\'",
       [](Machine& m) { return m.get_attributes("A:\\README\\"); }, -3},
      {"attributes of the root", [](Machine& m) { return m.get_attributes("A:\\"); },
       platform::kAttrDirectory},
      {"attributes of read-only", [](Machine& m) { return m.get_attributes("A:\\RO.TXT"); },
       platform::kAttrReadOnly},
      {"attributes of a file", [](Machine& m) { return m.get_attributes("A:\\README"); }, 0},
  };
  for (const Case& c : cases) {
    Rig rig(GetParam());
    int32_t expected = c.expected;
    if (expected >= 0 && !(expected & platform::kAttrDirectory)) expected = file_attr(expected);
    EXPECT_EQ(c.call(rig.machine), expected) << c.what;
  }
}

// Paths as programs write them, against a file WORDLOOM\WL.FNT and README.
TEST_P(FilesTest, PathForms) {
  struct Case {
    const char* path;
    const char* expected;  // content, or the error
  };
  const Case cases[] = {
      {"A:\\WORDLOOM\\WL.FNT", "fonts"},
      {"a:\\wordloom\\wl.fnt", "fonts"},
      {"WORDLOOM\\WL.FNT", "fonts"},
      {"A:WORDLOOM\\WL.FNT", "fonts"},
      {"\\WORDLOOM\\.\\WL.FNT", "fonts"},
      {"WORDLOOM\\SUB\\..\\WL.FNT", "fonts"},
      {"..\\..\\WORDLOOM\\WL.FNT", "<error 3>"},  // never above the root
      {"A:\\..\\WORDLOOM\\..\\README", "<error 3>"},
      {"A:\\WORDLOOM\\..\\README", "hello"},
      {"WORDLOOMXYZ\\WL.FNTXYZ", "fonts"},  // over-long parts are cut
      {"README.", "hello"},
      {"WORDLOOM/WL.FNT", "fonts"},     // '/' separates too
      {"WORDLOOM\\\\WL.FNT", "fonts"},  // doubled separators count once
      {"WORDLOOM\\WL.FNT\\", "<error 3>"},
      {"WORDLOOM\\WL.F.NT", "<error 2>"},
      {"WORDLOOM\\W*.FNT", "<error 2>"},
      {"WORDLOOM\\W?.FNT", "<error 2>"},
      {"WORDLOOM\\.FNT", "<error 2>"},
      {"WORDLOOM.X.Y\\WL.FNT", "<error 3>"},
      {"", "<error 2>"},
      {"A:", "<error 2>"},
      {"1:\\README", "<error 3>"},
      {"B:\\README", "<error 2>"},
  };
  for (const Case& c : cases) {
    Rig rig(GetParam());
    EXPECT_EQ(rig.read_all(c.path), c.expected) << c.path;
  }
}

// A character DOS refuses, or a wildcard, is "file not found" in the last
// part of an open or create and "path not found" on the way; make directory
// answers 3 for both.
TEST_P(FilesTest, ForbiddenCharactersAndWildcards) {
  Rig rig(GetParam());
  std::string bad = "\"[]|<>+=;,:*?";
  bad += '\x01';
  bad += '\x1f';
  for (char c : bad) {
    std::string name = std::string("AB") + c + "C";
    EXPECT_EQ(rig.machine.create(name), -2) << "character " << int(static_cast<uint8_t>(c));
    EXPECT_EQ(rig.machine.create(name + "\\X"), -3) << "character " << int(static_cast<uint8_t>(c));
    EXPECT_EQ(rig.machine.mkdir(name), -3) << "character " << int(static_cast<uint8_t>(c));
  }
  EXPECT_EQ(rig.machine.get_attributes("A.B.C"), -3) << "attributes answer 3 for every bad name";
}

TEST_P(FilesTest, AllowedPunctuationAndHighBytesMakeFiles) {
  Rig rig(GetParam());
  const char* names[] = {"$-_!#%&'", "()@^`{}~.$$$", "\x80\xE9\xFF.\xA0", "A B", "\x7f"};
  for (const char* name : names) {
    int32_t h = rig.machine.create(std::string("A:\\") + name);
    ASSERT_GE(h, 5) << name;
    EXPECT_EQ(rig.machine.write(h, "x", 1), 1);
    EXPECT_EQ(rig.machine.close(h), 0);
    EXPECT_EQ(rig.read_all(name), "x") << name;
  }
  // A temporary name with an over-long part is the cut name, both ways.
  int32_t h = rig.machine.create("A:\\A$$$$$$$$.$$$");
  ASSERT_GE(h, 5);
  EXPECT_EQ(rig.machine.close(h), 0);
  EXPECT_EQ(rig.machine.get_attributes("A:\\A$$$$$$$.$$$"), file_attr(0));
  EXPECT_EQ(rig.machine.unlink("A:\\A$$$$$$$.$$$"), 0);
}

TEST_P(FilesTest, ReadWriteSeekAndCreateEmpties) {
  Rig rig(GetParam());
  int32_t h = rig.machine.create("A:\\WORDLOOM\\NEW.DAT");
  ASSERT_EQ(h, 5);
  EXPECT_EQ(rig.machine.write(h, "abcdef", 6), 6);
  EXPECT_EQ(rig.machine.seek(h, 0, 2), 6);
  EXPECT_EQ(rig.machine.seek(h, 10, 0), 10);
  EXPECT_EQ(rig.machine.write(h, "Z", 1), 1);  // the gap reads as zero bytes
  EXPECT_EQ(rig.machine.seek(h, -2, 1), 9);
  char buf[8] = {};
  EXPECT_EQ(rig.machine.read(h, buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), std::string("\0Z", 2));
  EXPECT_EQ(rig.machine.read(h, buf, 8), 0);
  // Below 0 DOS keeps the 32-bit result: reads find nothing there, writes take nothing.
  EXPECT_EQ(rig.machine.seek(h, -1, 0), 0xFFFFFFFF);
  EXPECT_EQ(rig.machine.read(h, buf, 8), 0);
  EXPECT_EQ(rig.machine.write(h, "y", 1), 0);
  EXPECT_EQ(rig.machine.write(h, "y", 0), 0);
  EXPECT_EQ(rig.machine.seek(h, 2, 1), 1) << "and a later seek wraps back";
  EXPECT_EQ(rig.machine.seek(h, 0, 3), -1);
  EXPECT_EQ(rig.machine.close(h), 0);
  EXPECT_EQ(rig.read_all("A:\\WORDLOOM\\NEW.DAT"), std::string("abcdef\0\0\0\0Z", 11));

  h = rig.machine.create("a:\\wordloom\\new.dat");
  ASSERT_GE(h, 5);
  EXPECT_EQ(rig.machine.close(h), 0);
  EXPECT_EQ(rig.read_all("A:\\WORDLOOM\\NEW.DAT"), "");

  h = rig.machine.open("A:\\README", 0);
  EXPECT_EQ(rig.machine.write(h, "x", 1), -5) << "read-only handle";
  EXPECT_EQ(rig.machine.close(h), 0);
  h = rig.machine.open("A:\\README", 1);
  EXPECT_EQ(rig.machine.read(h, buf, 1), -5) << "write-only handle";
  EXPECT_EQ(rig.machine.write(h, "J", 1), 1);
  EXPECT_EQ(rig.machine.close(h), 0);
  EXPECT_EQ(rig.read_all("A:\\README"), "Jello");
}

TEST_P(FilesTest, RenameDeleteAndMakeDirectory) {
  Rig rig(GetParam());
  EXPECT_EQ(rig.machine.mkdir("A:\\DATA"), 0);
  EXPECT_EQ(rig.machine.mkdir("A:\\DATA"), -5) << "exists now";
  EXPECT_EQ(rig.machine.mkdir("A:\\DATA\\"), -3) << "a '\\' after the name";
  EXPECT_EQ(rig.machine.rename("A:\\README", "a:\\data\\readme.txt"), 0);
  EXPECT_EQ(rig.read_all("A:\\DATA\\README.TXT"), "hello");
  EXPECT_EQ(rig.machine.get_attributes("A:\\README"), -2);
  EXPECT_EQ(rig.machine.rename("A:\\DATA", "A:\\WORDLOOM\\DATA"), -5) << "a directory stays";
  EXPECT_EQ(rig.machine.rename("A:\\DATA", "A:\\DATA2"), 0) << "directories can be renamed";
  EXPECT_EQ(rig.machine.unlink("A:\\DATA2\\README.TXT"), 0);
  EXPECT_EQ(rig.machine.unlink("A:\\DATA2\\README.TXT"), -2);
  EXPECT_EQ(rig.machine.rename("A:\\RO.TXT", "A:\\RO2.TXT"), 0) << "read-only files move";
  EXPECT_EQ(rig.machine.get_attributes("A:\\RO2.TXT"), file_attr(platform::kAttrReadOnly));
}

TEST_P(FilesTest, HandleTableLimitsAndInvalidHandles) {
  Rig rig(GetParam());
  std::vector<int32_t> handles;
  for (int i = 0; i < 15; ++i) handles.push_back(rig.machine.open("A:\\README", 0));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(handles[i], 5 + i);
  EXPECT_EQ(rig.machine.open("A:\\README", 0), -4);
  // Out of handles, create must not empty the file it would have opened.
  EXPECT_EQ(rig.machine.create("A:\\WORDLOOM\\WL.FNT"), -4);
  EXPECT_EQ(rig.machine.close(9), 0);
  EXPECT_EQ(rig.machine.close(7), 0);
  EXPECT_EQ(rig.machine.open("A:\\README", 0), 7) << "lowest free number";
  EXPECT_EQ(rig.machine.open("A:\\README", 0), 9);
  for (int h = 5; h < 20; ++h) EXPECT_EQ(rig.machine.close(h), 0);
  EXPECT_EQ(rig.read_all("A:\\WORDLOOM\\WL.FNT"), "fonts");

  char buf[4];
  for (int bad : {-1, 5, 19, 20, 255}) {
    EXPECT_EQ(rig.machine.close(bad), -6) << bad;
    EXPECT_EQ(rig.machine.read(bad, buf, 4), -6) << bad;
    EXPECT_EQ(rig.machine.write(bad, buf, 4), -6) << bad;
    EXPECT_EQ(rig.machine.seek(bad, 0, 0), -6) << bad;
  }
  // A failed open leaves no handle taken.
  EXPECT_EQ(rig.machine.open("A:\\NOFILE", 0), -2);
  EXPECT_EQ(rig.machine.open("A:\\README", 0), 5);
}

TEST_P(FilesTest, StandardOutputHandleWritesToTheConsole) {
  Rig rig(GetParam());
  EXPECT_EQ(rig.machine.write(1, "hi\r\n", 4), 4);
  EXPECT_EQ(rig.terminal.output, "hi\r\n");
  EXPECT_EQ(rig.machine.close(1), 0);
  EXPECT_EQ(rig.machine.write(1, "x", 1), -6) << "closed";
}

// Whether two paths name one file is decided by what they resolve to, never
// by their spelling.
TEST_P(FilesTest, SameFileWhateverTheSpelling) {
  Rig rig(GetParam());
  Machine& m = rig.machine;
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"README", "A:\\README", true},
      {"README", "a:readme", true},
      {"README", "A:\\.\\README", true},
      {"README", "A:.\\README", true},
      {"README", "\\WORDLOOM\\..\\README", true},
      {"README", "A:\\X\\..\\README", true},
      {"README", "A:\\..\\README", false},  // '..' above the root names nothing
      {"NUL", "A:\\NUL", false},            // a device is no file
      {"Q:NUL", "NUL", false},
      {"WORDLOOM\\WL.FNT", "A:\\WORDLOOM\\SUB\\..\\WL.FNT", true},
      {"README", "RO.TXT", false},
      {"README", "B:\\README", false},  // another medium
      {"NOFILE", "A:\\NOFILE", false},  // no file at all
      {"README", "Q:\\README", false},  // no such drive
      {"A:\\", "A:\\.", false},         // a root is no file
      {"README\\", "README", false},    // a file is no directory
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.same_file(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(m.same_file(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

// A file's stamp stays through a rename and moves with every change of its
// bytes, whoever makes it; a name with no file has none.
TEST_P(FilesTest, AFileStampStaysThroughARenameAndMovesWithAChange) {
  Rig rig(GetParam());
  Machine& m = rig.machine;
  std::string before, again, moved, after;
  ASSERT_EQ(m.file_stamp("A:\\README", &before), 0);
  ASSERT_EQ(m.file_stamp("a:readme", &again), 0);
  EXPECT_EQ(again, before);
  ASSERT_EQ(m.rename("A:\\README", "A:\\WORDLOOM\\README"), 0);
  ASSERT_EQ(m.file_stamp("A:\\WORDLOOM\\README", &moved), 0);
  EXPECT_EQ(moved, before) << "a rename keeps it";
  ASSERT_EQ(m.rename("A:\\WORDLOOM\\README", "A:\\README"), 0);
  struct Change {
    const char* what;
    const char* bytes;
    bool image;  // an image's entry tells a change of the same size only by its time
  };
  const Change changes[] = {{"appended to", "hello, world", true}, {"overwritten", "jello", false}};
  for (const Change& c : changes) {
    if (GetParam() == Kind::kImage && !c.image) continue;
    ASSERT_EQ(m.file_stamp("A:\\README", &before), 0);
    // The host's clock for file times may move only every few milliseconds.
    if (GetParam() == Kind::kHost) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int32_t h = m.open("A:\\README", 1);
    ASSERT_GE(h, 0);
    ASSERT_EQ(m.write(h, c.bytes, static_cast<uint16_t>(std::strlen(c.bytes))),
              static_cast<int32_t>(std::strlen(c.bytes)));
    ASSERT_EQ(m.close(h), 0);
    ASSERT_EQ(m.file_stamp("A:\\README", &after), 0);
    EXPECT_NE(after, before) << c.what;
  }
  if (GetParam() == Kind::kHost) {
    // Another program, past the listing the medium keeps.
    ASSERT_EQ(m.file_stamp("A:\\README", &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    testsupport::TempDir::write_file(rig.tmp.path() + "/a/README", "jello, world");
    ASSERT_EQ(m.file_stamp("A:\\README", &after), 0);
    EXPECT_NE(after, before) << "written by another program";
  }
  std::string none;
  EXPECT_EQ(m.file_stamp("A:\\NOFILE", &none), -platform::kErrFileNotFound);
  EXPECT_EQ(m.file_stamp("A:\\NODIR\\README", &none), -platform::kErrPathNotFound);
}

INSTANTIATE_TEST_SUITE_P(EveryMedium, FilesTest,
                         ::testing::Values(Kind::kMemory, Kind::kHost, Kind::kImage),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace
}  // namespace platformtest
