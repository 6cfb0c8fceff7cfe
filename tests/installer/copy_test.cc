// Diskette prompts, the label test, the copy engine and directory making.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/installer/rig.h"
#include "tests/support/fault/fault_medium.h"

namespace installertest {
namespace {

using installer::Installer;

// Drive A holds the sources, C the destinations (unless a test mounts more).
struct CopyRig : Rig {
  explicit CopyRig(std::string keys = "", int64_t c_capacity = -1) : Rig(std::move(keys)) {
    src = &tm.add_medium('A', "LOOMS-PC");
    dst = &tm.add_medium('C', "", c_capacity);
    tm.add_medium('B');
  }
  Installer& begin(installer::Allocate allocate = nullptr) {
    Installer& i = start(allocate);
    i.instinit();
    return i;
  }
  std::string file(const std::string& path) {
    std::string bytes;
    EXPECT_TRUE(dst->get_file(path, &bytes)) << path;
    return bytes;
  }
  platform::MemoryMedium* src;
  platform::MemoryMedium* dst;
};

TEST(InsertDisk, PromptIsBlankedAfterEnter) {
  struct Case {
    const char* what;
    const char* label;
    char drive;
    const char* prompt;
    int count;
  } cases[] = {
      {"install disk", "LOOMS-PC", 'A',
       "Insert install disk \"LOOMS-PC\" into drive A and press ENTER : \a", 63},
      {"blank WORDLOOM disk", nullptr, 'B',
       "Insert blank WORDLOOM disk into drive B and press ENTER : \a", 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CopyRig rig("xyz\n");
    Installer& inst = rig.begin();
    inst.insertdisk(c.what, c.label, c.drive);
    std::string out = rig.out();
    EXPECT_EQ(out.rfind(c.prompt, 0), 0u);
    std::string tail = std::string(static_cast<size_t>(c.count), ' ') + "\r";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    testsupport::VirtualScreen s = rig.screen();
    EXPECT_EQ(s.row(0), "");
    EXPECT_EQ(s.cursor_row(), 0);
    EXPECT_EQ(s.cursor_col(), 0);
  }
}

// The prompt flushes first: the diskette may leave the drive while the
// program waits.
TEST(InsertDisk, EverythingWrittenIsFlushedBeforeThePrompt) {
  CopyRig rig("\n");
  Installer& inst = rig.begin();
  auto fault = std::make_unique<platform::FaultMedium>(std::make_unique<platform::MemoryMedium>());
  platform::FaultMedium* watched = fault.get();
  std::vector<std::unique_ptr<platform::Medium>> media;
  media.push_back(std::move(fault));
  rig.tm.machine().mount(1, std::move(media));
  platform::Machine& m = rig.tm.machine();
  const int32_t h = m.create("B:\\WRITTEN");
  ASSERT_GE(h, 5);
  ASSERT_EQ(m.write(h, "bytes", 5), 5);
  ASSERT_EQ(m.close(h), 0);
  ASSERT_GT(watched->changes_since_flush(), 0);
  inst.insertdisk("blank WORDLOOM disk", nullptr, 'B');
  EXPECT_EQ(watched->flushes(), 1);
  EXPECT_EQ(watched->changes_since_flush(), 0);
}

TEST(CheckLabel, ComparesExactly) {
  struct Case {
    const char* label;  // of the disk in the current drive
    const char* expected;
    const char* seen;  // volumelabel's text
    int16_t result;
  } cases[] = {
      {"LOOMS-PC", "LOOMS-PC", "LOOMS-PC", 1},
      {"looms-pc", "LOOMS-PC", "looms-pc", 0},
      {"", "LOOMS-PC", "", 0},
      {"SPELLER2", "SPELLER1", "SPELLER2", 0},
      {"LOOMS-PC", "LOOMS-PC ", "LOOMS-PC", 0},
      {"LOOMS", "LOOMS-PC", "LOOMS", 0},
      {"MY  DISK 11", "MY  DISK 11", "MY  DISK 11", 1},
      {" LEAD", " LEAD", " LEAD", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig;
    rig.tm.add_medium('A', c.label);
    Installer& inst = rig.start();
    inst.instinit();
    EXPECT_STREQ(inst.volumelabel(), c.seen);
    EXPECT_EQ(inst.checklabel(c.expected), c.result);
  }
}

TEST(CopyFile, DestinationNames) {
  struct Case {
    const char* source;
    const char* dir;
    const char* newname;
    const char* drive_path;  // on the destination medium
    const char* shown;       // the progress line
  } cases[] = {
      {"CONFIG.SYS", "B:\\", nullptr, "B:CONFIG.SYS", "CONFIG.SYS"},
      {"LOOMS-PC.EXE", "C:\\BIN", "WORDLOOM", "C:BIN\\WORDLOOM.EXE", "WORDLOOM.EXE"},
      {"LOOMS-PC.EXE", "C:\\BIN\\", "WORDLOOM", "C:BIN\\WORDLOOM.EXE", "WORDLOOM.EXE"},
      {"LOOMS-PC.EXE", "C:\\BIN", "NEW.COM", "C:BIN\\NEW.COM", "NEW.COM"},
      {"README", "C:\\BIN", "NOTES", "C:BIN\\NOTES", "NOTES"},
      {"README", "C:\\BIN", nullptr, "C:BIN\\README", "README"},
      {"CONFIG.SYS", "C:", nullptr, "C:CONFIG.SYS", "CONFIG.SYS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive_path);
    CopyRig rig;
    rig.src->put_file(c.source, std::string("bytes of ") + c.source);
    rig.dst->put_file("BIN\\KEEP", "");
    Installer& inst = rig.begin();
    EXPECT_EQ(Rig::run([&] { inst.copyfile(c.source, c.dir, c.newname); }), -1) << rig.out();
    std::string where = c.drive_path;
    platform::MemoryMedium& m = where[0] == 'B' ? rig.tm.medium('B') : *rig.dst;
    std::string bytes;
    EXPECT_TRUE(m.get_file(where.substr(2), &bytes));
    EXPECT_EQ(bytes, std::string("bytes of ") + c.source);
    EXPECT_EQ(rig.out(), std::string("                    \r") + c.shown + "\r");
  }
}

TEST(CopyFile, ContentsOfAnySize) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{32767}, size_t{32768}, size_t{70000}}) {
    SCOPED_TRACE(n);
    CopyRig rig;
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    rig.src->put_file("DATA.BIN", bytes);
    Installer& inst = rig.begin();
    inst.copyfile("DATA.BIN", "C:\\", nullptr);
    EXPECT_EQ(rig.file("DATA.BIN"), bytes);
  }
}

TEST(CopyFile, ReadsInBufferSizedPieces) {
  // 70000 bytes: reads of 32767, 32767 and 4466, then the read of 0.
  Rig rig;
  auto fault = std::make_unique<platform::FaultMedium>(std::make_unique<platform::MemoryMedium>());
  platform::FaultMedium* src = fault.get();
  static_cast<platform::MemoryMedium&>(src->inner()).put_file("BIG.DAT", std::string(70000, 'b'));
  rig.tm.add_medium('C');
  std::vector<std::unique_ptr<platform::Medium>> media;
  media.push_back(std::move(fault));
  rig.tm.machine().mount(0, std::move(media));
  Installer& inst = rig.start();
  inst.instinit();
  inst.copyfile("BIG.DAT", "C:\\", nullptr);
  EXPECT_EQ(src->calls(platform::FaultOp::kRead), 4);
  std::string got;
  ASSERT_TRUE(rig.tm.medium('C').get_file("BIG.DAT", &got));
  EXPECT_EQ(got, std::string(70000, 'b'));
}

TEST(CopyFile, ReplacesAnExistingFile) {
  CopyRig rig;
  rig.src->put_file("WORDLOOM.DEF", "new");
  rig.dst->put_file("WORDLOOM.DEF", "an older and longer file");
  Installer& inst = rig.begin();
  inst.copyfile("WORDLOOM.DEF", "C:\\", nullptr);
  EXPECT_EQ(rig.file("WORDLOOM.DEF"), "new");
}

TEST(CopyFile, FullDiskStopsAndLeavesThePartialFile) {
  CopyRig rig("", 1000);
  std::string bytes(5000, 'x');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  rig.src->put_file("BIG.DAT", bytes);
  Installer& inst = rig.begin();
  EXPECT_EQ(Rig::run([&] { inst.copyfile("BIG.DAT", "C:\\", nullptr); }), 1);
  EXPECT_NE(rig.out().find(failure("Error writing file", "C:\\BIG.DAT")), std::string::npos);
  std::string partial = rig.file("BIG.DAT");
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LE(partial.size(), 1000u);
  EXPECT_EQ(partial, bytes.substr(0, partial.size()));
}

TEST(CopyFile, FailuresNameTheRightFile) {
  struct Case {
    const char* name;
    const char* source;
    const char* dir;
    std::string report;
  } cases[] = {
      {"missing source", "LOOMS-PC.HLP", "C:\\", failure("Error opening file", "LOOMS-PC.HLP")},
      {"missing directory", "WORDLOOM.DEF", "C:\\NODIR",
       failure("Error creating file", "C:\\NODIR\\WORDLOOM.DEF")},
      {"unknown drive", "WORDLOOM.DEF", "Q:\\", failure("Error creating file", "Q:\\WORDLOOM.DEF")},
      {"directory in the way", "WORDLOOM.DEF", "C:\\D",
       failure("Error creating file", "C:\\D\\WORDLOOM.DEF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyRig rig;
    rig.src->put_file("WORDLOOM.DEF", "def");
    rig.dst->put_file("D\\WORDLOOM.DEF\\X", "");
    Installer& inst = rig.begin();
    EXPECT_EQ(Rig::run([&] { inst.copyfile(c.source, c.dir, nullptr); }), 1);
    EXPECT_NE(rig.out().find(c.report), std::string::npos) << rig.out();
  }
}

TEST(CopyFile, TooLongDestinationIsRefusedNotOverrun) {
  CopyRig rig;
  rig.src->put_file("WORDLOOM.DEF", "def");
  Installer& inst = rig.begin();
  std::string dir = "C:\\" + std::string(8, 'A') + "\\" + std::string(8, 'B') + "\\" +
                    std::string(8, 'C') + "\\" + std::string(8, 'D') + "\\" + std::string(8, 'E') +
                    "\\" + std::string(8, 'F') + "\\" + std::string(8, 'G');
  EXPECT_EQ(Rig::run([&] { inst.copyfile("WORDLOOM.DEF", dir.c_str(), nullptr); }), 1);
  std::string cut = (dir + "\\WORDLOOM.DEF").substr(0, 65);
  EXPECT_NE(rig.out().find(failure("Error creating file", cut)), std::string::npos) << rig.out();
}

TEST(CopyFile, TooLongNewNameIsRefused) {
  CopyRig rig;
  rig.src->put_file("LOOMS-PC.EXE", "exe");
  Installer& inst = rig.begin();
  EXPECT_EQ(Rig::run([&] { inst.copyfile("LOOMS-PC.EXE", "C:\\", "ABCDEFGHIJKL"); }), 1);
  EXPECT_NE(rig.out().find(failure("Error creating file", "C:\\ABCDEFGHIJKL.E")), std::string::npos)
      << rig.out();
}

// The faults of a medium the machine holds in drive A, the sources' drive.
struct FaultRig : Rig {
  FaultRig() {
    auto f = std::make_unique<platform::FaultMedium>(std::make_unique<platform::MemoryMedium>());
    fault = f.get();
    static_cast<platform::MemoryMedium&>(fault->inner()).put_file("SRC.DAT", "source bytes");
    tm.add_medium('C');
    std::vector<std::unique_ptr<platform::Medium>> media;
    media.push_back(std::move(f));
    tm.machine().mount(0, std::move(media));
    start().instinit();
  }
  platform::FaultMedium* fault;
};

TEST(CopyFile, SourceFaults) {
  struct Case {
    platform::FaultOp op;
    std::string report;
  } cases[] = {
      {platform::FaultOp::kRead, failure("Error reading file", "SRC.DAT")},
      {platform::FaultOp::kClose, failure("Error closing file", "SRC.DAT")},
      {platform::FaultOp::kOpen, failure("Error opening file", "SRC.DAT")},
  };
  for (const Case& c : cases) {
    FaultRig rig;
    rig.fault->fail_nth(c.op, 1);
    EXPECT_EQ(Rig::run([&] { rig.inst->copyfile("SRC.DAT", "C:\\", nullptr); }), 1);
    EXPECT_NE(rig.out().find(c.report), std::string::npos) << rig.out();
  }
}

TEST(CopyFile, DestinationCloseFault) {
  FaultRig rig;
  // Copy onto the faulty medium itself: its first close is the output's.
  rig.fault->fail_nth(platform::FaultOp::kClose, 1);
  EXPECT_EQ(Rig::run([&] { rig.inst->copyfile("SRC.DAT", "A:\\", "DST.DAT"); }), 1);
  EXPECT_NE(rig.out().find(failure("Error closing file", "A:\\DST.DAT")), std::string::npos)
      << rig.out();
}

int g_buffers = 0;  // copy buffers asked for by the counting allocator

void* count_buffers(size_t bytes) {
  if (bytes == installer::kCopyBufSize) ++g_buffers;
  return std::calloc(1, bytes);
}

void* no_copy_buffer(size_t bytes) {
  return bytes == installer::kCopyBufSize ? nullptr : std::calloc(1, bytes);
}

TEST(CopyBytes, BufferIsTakenOnceForTheWholeRun) {
  g_buffers = 0;
  CopyRig rig;
  rig.src->put_file("ONE", "1");
  rig.src->put_file("TWO", std::string(40000, '2'));
  Installer& inst = rig.begin(count_buffers);
  EXPECT_EQ(g_buffers, 0);
  inst.copyfile("ONE", "C:\\", nullptr);
  inst.copyfile("TWO", "C:\\", nullptr);
  inst.copyfile("ONE", "C:\\", "THREE");
  EXPECT_EQ(g_buffers, 1);
  EXPECT_EQ(rig.file("TWO"), std::string(40000, '2'));
}

TEST(CopyBytes, NoMemoryForTheBuffer) {
  CopyRig rig;
  rig.src->put_file("ONE", "1");
  Installer& inst = rig.begin(no_copy_buffer);
  EXPECT_EQ(Rig::run([&] { inst.copyfile("ONE", "C:\\", nullptr); }), 1);
  EXPECT_NE(rig.out().find(failure("Not enough memory", "")), std::string::npos) << rig.out();
}

struct PathCase {
  std::string path;
  std::string after;              // the argument after makepath
  std::vector<std::string> dirs;  // directories on C: or D: afterwards
};

TEST(MakePath, MakesEveryMissingDirectory) {
  PathCase cases[] = {
      {"C:\\", "C:", {}},
      {"C:", "C:", {}},
      {"\\X", "\\X", {"C:X"}},
      {"X\\Y", "X\\Y", {"C:X", "C:X\\Y"}},
      {"C:\\A\\B", "C:\\A\\B", {"C:A", "C:A\\B"}},
      {"C:\\BIN\\", "C:\\BIN", {"C:BIN"}},
      {"D:\\WP", "D:\\WP", {"D:WP"}},
      {"C:\\OLD\\NEW", "C:\\OLD\\NEW", {"C:OLD", "C:OLD\\NEW", "C:OLD\\KEEP"}},
  };
  for (PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    CopyRig rig;
    rig.tm.add_medium('D');
    rig.dst->put_file("OLD\\KEEP\\FILE", "kept");
    Installer& inst = rig.begin();
    char path[installer::kDirSize] = {};
    std::snprintf(path, sizeof path, "%s", c.path.c_str());
    EXPECT_EQ(Rig::run([&] { inst.makepath(path); }), -1) << rig.out();
    EXPECT_EQ(std::string(path), c.after);
    for (const std::string& d : c.dirs) {
      platform::MemoryMedium& m = d[0] == 'C' ? *rig.dst : rig.tm.medium('D');
      uint8_t attr = 0;
      platform::MediumPath mp;
      std::string rest = d.substr(2);
      for (size_t at = 0; at <= rest.size();) {
        size_t bs = rest.find('\\', at);
        if (bs == std::string::npos) bs = rest.size();
        mp.push_back(rest.substr(at, bs - at));
        at = bs + 1;
      }
      EXPECT_EQ(m.attributes(mp, &attr), 0) << d;
      EXPECT_TRUE(attr & platform::kAttrDirectory) << d;
    }
    std::string kept;
    EXPECT_TRUE(rig.dst->get_file("OLD\\KEEP\\FILE", &kept));
  }
}

TEST(MakePath, FileInTheWayNamesTheWholePath) {
  CopyRig rig;
  rig.dst->put_file("A", "a file");
  Installer& inst = rig.begin();
  char path[installer::kDirSize] = "C:\\A\\B\\";
  EXPECT_EQ(Rig::run([&] { inst.makepath(path); }), 1);
  EXPECT_NE(rig.out().find(failure("Error creating directory", "C:\\A\\B")), std::string::npos)
      << rig.out();
}

}  // namespace
}  // namespace installertest

namespace installertest {
namespace {

TEST(CopyFile, OntoItselfLeavesTheSourceIntact) {
  // The sources lie in the root of the current drive, A:.
  for (const char* dir :
       {"A:\\", "a:", "\\", "A:\\.", "A:.", "A:\\X\\..", ".", "A:\\.\\", "\\SUB\\..\\"}) {
    SCOPED_TRACE(dir);
    CopyRig rig;
    rig.src->put_file("WORDLOOM.DEF", "the only copy");
    Installer& inst = rig.begin();
    EXPECT_EQ(Rig::run([&] { inst.copyfile("WORDLOOM.DEF", dir, nullptr); }), -1) << rig.out();
    std::string bytes;
    ASSERT_TRUE(rig.src->get_file("WORDLOOM.DEF", &bytes));
    EXPECT_EQ(bytes, "the only copy");
  }
}

}  // namespace
}  // namespace installertest
