// One table of DOS calls with what MS-DOS answers to each (carry flag and
// AX), run against every kind of medium, so that a host folder, memory and
// a FAT image answer alike. The answers follow the MS-DOS kernel's path
// canonicalisation, directory walk and file calls (see platform/README.md).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/platform/rig.h"

namespace platformtest {
namespace {

using platform::Machine;

struct Call {
  // open (mode in arg), create, delete, mkdir, attr, rename, find (the
  // first name found in arg, attribute 16h), delete-open (a delete while
  // the file is open)
  const char* op;
  const char* path;
  const char* arg;  // the open mode, the new name of a rename, the name found
  bool carry;
  uint32_t ax;
  // The row needs a medium that keeps the hidden and system bits (not a host
  // folder, whose files can hold neither).
  bool needs_bits = false;
};

// Drive A: README, RO.TXT (read-only), WORDLOOM\WL.FNT, WORDLOOM\SUB\, and
// on media that keep the bits HIDDEN.SYS (hidden) and SYSTEM.SYS (system).
// The rows run in order on one machine; a row that makes something is
// followed by the rows that look at it and take it away again.
const Call kCalls[] = {
    // Paths: separators, '.', '..', drives.
    {"open", "A:\\README", "0", false, 5},
    {"open", "a:/readme", "0", false, 5},
    {"open", "A:\\WORDLOOM\\\\WL.FNT", "0", false, 5},
    {"open", "A:\\\\WORDLOOM\\WL.FNT", "0", true, 3},  // a network path
    {"open", "A:WORDLOOM\\.\\WL.FNT", "0", false, 5},
    {"open", "A:\\WORDLOOM\\..\\README", "0", false, 5},
    {"open", "A:\\..\\README", "0", true, 3},
    {"open", "..\\WORDLOOM\\WL.FNT", "0", true, 3},
    {"open", "A:\\WORDLOOM\\", "0", true, 3},
    {"open", "A:\\README\\", "0", true, 3},
    {"open", "A:\\WORDLOOM", "0", true, 5},
    {"open", "A:\\", "0", true, 5},
    {"open", "", "0", true, 2},
    {"open", "A:", "0", true, 2},
    {"open", "Q:\\README", "0", true, 3},
    {"open", "1:\\README", "0", true, 3},
    {"open", "A:\\NOFILE", "0", true, 2},
    {"open", "A:\\NODIR\\README", "0", true, 3},
    {"open", "A:\\README\\X", "0", true, 3},
    // Names: cut, blanks, bad characters, wildcards.
    {"open", "README.", "0", false, 5},
    {"open", "README  ", "0", false, 5},
    {"open", "README .  ", "0", false, 5},
    {"open", "WORDLOOMXYZ\\WL.FNTXYZ", "0", false, 5},
    {"open", "READ ME", "0", true, 2},
    {"open", " README", "0", true, 2},
    {"open", ".README", "0", true, 2},
    {"open", "...", "0", true, 2},
    {"open", "A.B.C", "0", true, 2},
    {"open", "A.B.C\\README", "0", true, 3},
    {"open", "RE+DME", "0", true, 2},
    {"open", "RE+DME\\X", "0", true, 3},
    {"open", "RE*", "0", true, 2},
    {"open", "READM?", "0", true, 2},
    {"open", "W*\\WL.FNT", "0", true, 3},
    {"open", "W*\\*.FNT", "0", true, 2},
    {"open", "A.B.C", "3", true, 2},  // the path before the open mode
    {"open", "README", "3", true, 12},
    {"open", "RO.TXT", "1", true, 5},
    // The open mode: the access field is the whole low nibble, the sharing
    // field takes 00h to 40h, the inherit bit anything.
    {"open", "README", "0x08", true, 12},
    {"open", "README", "0x0A", true, 12},
    {"open", "README", "0x50", true, 12},
    {"open", "README", "0x70", true, 12},
    {"open", "README", "0x52", true, 12},
    {"open", "A:\\NOFILE", "0x50", true, 12},  // the mode before the directory walk
    {"open", "README", "0x40", false, 5},
    {"open", "README", "0x12", false, 5},
    {"open", "README", "0x80", false, 5},
    {"open", "README", "0xC2", false, 5},
    {"create", "A.B.C", nullptr, true, 2},
    {"create", "NEW*.TXT", nullptr, true, 2},
    {"create", "A:\\NODIR\\NEW", nullptr, true, 3},
    {"create", "A:\\WORDLOOM", nullptr, true, 5},
    {"create", "A:\\RO.TXT", nullptr, true, 5},
    // Create over a hidden or system file is refused; the file stays.
    {"create", "A:\\HIDDEN.SYS", nullptr, true, 5, true},
    {"create", "A:\\system.sys", nullptr, true, 5, true},
    {"attr", "A:\\HIDDEN.SYS", nullptr, false, 0x22, true},
    {"attr", "A:\\SYSTEM.SYS", nullptr, false, 0x24, true},
    {"open", "A:\\HIDDEN.SYS", "0", false, 5, true},
    // Bytes from 80h go through the code page 437 upper-case table: e acute
    // (82h) is E, u umlaut (81h) is its capital (9Ah).
    // ... but never in a drive letter: 85h (a grave, A in names) is no A:.
    {"open", "\x85:\\README", "0", true, 3},
    {"create", "A:\\caf\x82.txt", nullptr, false, 5},
    {"attr", "A:\\CAFE.TXT", nullptr, false, 0x20},
    {"find", "A:\\CAF\x82.*", "CAFE.TXT", false, 0},
    {"create",
     "A:\\\x81"
     "ber",
     nullptr, false, 5},
    {"attr",
     "A:\\\x9A"
     "BER",
     nullptr, false, 0x20},
    {"find", "A:\\?BER",
     "\x9A"
     "BER",
     false, 0},
    {"open",
     "A:\\\x81"
     "BER",
     "0", false, 5},
    {"delete",
     "A:\\\x81"
     "BER",
     nullptr, false, 0},
    {"delete", "A:\\caf\x82.txt", nullptr, false, 0},
    {"attr", "A:\\CAFE.TXT", nullptr, true, 2},
    {"mkdir", "A:\\\x84\x94", nullptr, false, 0},  // a umlaut, o umlaut: 8Eh, 99h
    {"attr", "A:\\\x8E\x99", nullptr, false, 0x10},
    {"create", "A:\\\x8E\x99\\\xA4\xA0\x87\x98", nullptr, false, 5},  // A5h, A, 80h, Y
    {"attr",
     "A:\\\x84\x94\\\xA5"
     "A\x80Y",
     nullptr, false, 0x20},
    // A blank inside a name is kept; trailing blanks go.
    {"create", "A:\\MY FILE.TXT", nullptr, false, 5},
    {"attr", "A:\\my file.txt  ", nullptr, false, 0x20},
    {"delete", "A:\\MY FILE.TXT", nullptr, false, 0},
    {"mkdir", "A:\\MY BIN", nullptr, false, 0},
    {"mkdir", "A:\\MY BIN ", nullptr, true, 5},
    {"create", "A:\\MY BIN\\A FILE", nullptr, false, 5},
    {"delete", "A:\\MY BIN\\A FILE", nullptr, false, 0},
    {"attr", "A:\\MY BIN", nullptr, false, 0x10},
    // Attributes: the archive bit on files; every fault of the text is 3.
    {"attr", "A:\\README", nullptr, false, 0x20},
    {"attr", "A:\\RO.TXT", nullptr, false, 0x21},
    {"attr", "A:\\WORDLOOM", nullptr, false, 0x10},
    {"attr", "A:\\WORDLOOM\\", nullptr, true, 3},
    {"attr", "A:\\", nullptr, false, 0x10},
    {"attr", "A:\\NOFILE", nullptr, true, 2},
    {"attr", "A:\\NODIR\\X", nullptr, true, 3},
    {"attr", "A.B.C", nullptr, true, 3},
    {"attr", "RE*", nullptr, true, 3},
    {"attr", "", nullptr, true, 3},
    {"attr", "A:\\..", nullptr, true, 3},
    // Delete: files only.
    {"delete", "A:\\WORDLOOM", nullptr, true, 2},
    {"delete", "A:\\NOFILE", nullptr, true, 2},
    {"delete", "A:\\NODIR\\X", nullptr, true, 3},
    {"delete", "A:\\RO.TXT", nullptr, true, 5},
    {"delete", "A:\\WORDLOOM\\WL.FNT\\", nullptr, true, 3},
    {"delete", "A.B.C", nullptr, true, 3},
    {"delete", "RE*", nullptr, true, 3},
    {"delete", "A:\\", nullptr, true, 5},
    // An open file is not deleted, through whatever name.
    {"delete-open", "A:\\README", nullptr, true, 5},
    {"attr", "A:\\README", nullptr, false, 0x20},
    {"create", "A:\\OPENED.TMP", nullptr, false, 5},
    {"delete-open", "a:/opened.tmp", nullptr, true, 5},
    {"delete", "A:\\OPENED.TMP", nullptr, false, 0},
    {"delete-open", "A:\\OPENED.TMP", nullptr, true, 2},
    // Make directory.
    {"mkdir", "A:\\WORDLOOM", nullptr, true, 5},
    {"mkdir", "A:\\README", nullptr, true, 5},
    {"mkdir", "A:\\WORDLOOM\\", nullptr, true, 3},
    {"mkdir", "A:\\NODIR\\NEW", nullptr, true, 3},
    {"mkdir", "A:\\..\\UP", nullptr, true, 3},
    {"mkdir", "A:\\", nullptr, true, 5},
    {"mkdir", "A:", nullptr, true, 3},
    {"mkdir", "NEW*", nullptr, true, 3},
    {"mkdir", "A.B.C", nullptr, true, 3},
    {"mkdir", "A:\\WORDLOOM\\SUB\\TWELVE.CHR\\THIRTEEN.XYZ\\FOURTEEN.ABC\\F.G\\HI.JKL\\MNOPQ",
     nullptr, true, 5},  // past 66 characters
    {"mkdir", "A:\\DIR12345.678", nullptr, false, 0},
    {"mkdir", "A:\\DIR12345.678\\DIR22345.678", nullptr, false, 0},
    {"mkdir", "A:\\DIR12345.678\\DIR22345.678\\DIR32345.678", nullptr, false, 0},
    {"mkdir", "A:\\DIR12345.678\\DIR22345.678\\DIR32345.678\\DIR42345.678", nullptr, false, 0},
    {"mkdir", "A:\\DIR12345.678\\DIR22345.678\\DIR32345.678\\DIR42345.678\\DIR5234.678", nullptr,
     false, 0},  // exactly 66 characters
    {"attr", "A:\\DIR12345.678\\DIR22345.678\\DIR32345.678\\DIR42345.678\\DIR5234.678", nullptr,
     false, 0x10},
    {"mkdir", "A:\\DIR12345.678\\DIR22345.678\\DIR32345.678\\DIR42345.678\\DIR52345.678", nullptr,
     true, 5},  // 67
    {"mkdir", "DIR12345.678\\.\\DIR22345.678\\DIR32345.678\\DIR42345.678\\DIR6234.678", nullptr,
     false, 0},  // counted as the full path DOS makes of it
    // Rename.
    {"rename", "A:\\NOFILE", "A:\\X", true, 2},
    {"rename", "A:\\NODIR\\X", "A:\\X", true, 3},
    {"rename", "A:\\README", "A:\\RO.TXT", true, 5},
    {"rename", "A:\\README", "A:\\WORDLOOM", true, 5},
    {"rename", "A:\\README", "A:\\NODIR\\X", true, 3},
    {"rename", "A:\\README", "B:\\README", true, 17},
    {"rename", "A:\\README", "A:\\X*", true, 3},
    {"rename", "RE*", "A:\\X", true, 3},
    {"rename", "A.B.C", "A:\\X", true, 3},
    {"rename", "A:\\WORDLOOM\\SUB", "A:\\SUB", true, 5},  // a directory stays where it is
    {"rename", "A:\\WORDLOOM\\SUB", "A:\\WORDLOOM\\SUB2", false, 0},
    {"rename", "A:\\WORDLOOM\\SUB2", "A:\\WORDLOOM\\SUB", false, 0},
    {"rename", "A:\\README", "A:\\WORDLOOM\\README", false, 0},  // a file moves
    {"rename", "A:\\WORDLOOM\\README", "A:\\README", false, 0},
    // Devices: any directory that is there, any extension.
    {"open", "NUL", "2", false, 5},
    {"open", "nul.txt", "0", false, 5},
    {"open", "A:\\WORDLOOM\\NUL", "1", false, 5},
    {"open", "A:\\NODIR\\NUL", "0", true, 3},
    {"open", "A:\\NUL\\X", "0", true, 3},
    {"open", "A:\\NUL\\", "0", true, 3},
    {"open", "\\DEV\\PRN", "1", false, 5},
    {"open", "Q:NUL", "0", false, 5},
    {"open", "NUL", "3", true, 12},
    {"open", "CLOCK$", "0", false, 5},
    {"open", "LPT3.DAT", "1", false, 5},
    {"open", "COM4", "1", false, 5},
    {"open", "AUX", "2", false, 5},
    {"open", "COM5", "0", true, 2},
    {"create", "A:\\WORDLOOM\\CON", nullptr, false, 5},
    {"create", "PRN.TXT", nullptr, false, 5},
    {"attr", "NUL", nullptr, true, 2},
    {"delete", "NUL", nullptr, true, 5},
    {"mkdir", "A:\\LPT1", nullptr, true, 5},
    {"rename", "A:\\AUX", "A:\\X", true, 5},
    {"rename", "A:\\README", "A:\\COM1.TXT", true, 5},
    // Searches: a device is found under its bare name; the root itself has
    // no entry to find.
    {"find", "A:\\WORDLOOM\\CON.TXT", "CON", false, 0},
    {"find", "con.txt", "CON", false, 0},
    {"find", "LPT1.DAT", "LPT1", false, 0},
    {"find", "A:\\NODIR\\CON.TXT", nullptr, true, 3},
    {"find", ".", nullptr, true, 18},
    {"find", "A:\\", nullptr, true, 18},
    {"find", "\\", nullptr, true, 18},
    {"find", "WORDLOOM\\..", nullptr, true, 18},
    {"find", "A:\\WORDLOOM\\SUB\\..\\..", nullptr, true, 18},
    {"find", "A:\\WORDLOOM\\", nullptr, true, 3},
    {"find", "A:\\WORDLOOM\\.", "WORDLOOM", false, 0},
};

class DosCallsTest : public ::testing::TestWithParam<Kind> {};

int32_t perform(Machine& m, const Call& c) {
  const std::string op = c.op;
  int32_t r = 0;
  if (op == "open") {
    r = m.open(c.path, static_cast<uint8_t>(std::stoi(c.arg, nullptr, 0)));
  } else if (op == "create") {
    r = m.create(c.path);
  } else if (op == "delete") {
    r = m.unlink(c.path);
  } else if (op == "mkdir") {
    r = m.mkdir(c.path);
  } else if (op == "attr") {
    r = m.get_attributes(c.path);
  } else if (op == "rename") {
    r = m.rename(c.path, c.arg);
  } else if (op == "find") {
    r = -m.findbegin(c.path, 0x16);
    platform::FoundEntry e;
    if (r == 0) {
      const int next = m.findnext(&e);
      r = next == 0 ? 0 : next < 0 ? -platform::kErrNoMoreFiles : -next;
      m.findend();
    }
    if (r == 0) {
      EXPECT_STREQ(e.name, c.arg) << "found for " << c.path;
    }
  } else if (op == "delete-open") {
    const int32_t h = m.open(c.path, 0);
    r = m.unlink(c.path);
    if (h >= 0) {
      EXPECT_EQ(m.close(h), 0);
    }
  }
  if ((op == "open" || op == "create") && r >= 0) {
    EXPECT_EQ(m.close(r), 0);
  }
  return r;
}

// Puts HIDDEN.SYS (hidden) and SYSTEM.SYS (system) on drive A: of a medium
// that keeps the bits; false for a host folder.
bool add_hidden_files(Rig& rig, Kind kind) {
  if (kind == Kind::kMemory) {
    auto* a = dynamic_cast<platform::MemoryMedium*>(rig.machine.medium(0));
    a->put_file("HIDDEN.SYS", "hidden");
    a->set_attr("HIDDEN.SYS", platform::kAttrHidden | platform::kAttrArchive);
    a->put_file("SYSTEM.SYS", "system");
    a->set_attr("SYSTEM.SYS", platform::kAttrSystem | platform::kAttrArchive);
    return true;
  }
  if (kind == Kind::kHost) return false;
  // The image is let go while mtools adds the files, then mounted again.
  const std::string a = rig.tmp.path() + "/a.img";
  rig.mount(0, std::make_unique<platform::MemoryMedium>());
  testsupport::mcopy_in(a, "HIDDEN.SYS", "hidden");
  testsupport::mcopy_in(a, "SYSTEM.SYS", "system");
  EXPECT_EQ(testsupport::sh("mattrib -i " + testsupport::shell_quoted(a) + " +h ::HIDDEN.SYS && " +
                            "mattrib -i " + testsupport::shell_quoted(a) + " +s ::SYSTEM.SYS")
                .status,
            0);
  std::string error;
  auto image = platform::make_image_medium(a, &error);
  EXPECT_TRUE(image) << error;
  rig.mount(0, std::move(image));
  return true;
}

TEST_P(DosCallsTest, EveryCallAnswersAsMsDos) {
  Rig rig(GetParam());
  const bool keeps_bits = add_hidden_files(rig, GetParam());
  for (const Call& c : kCalls) {
    if (c.needs_bits && !keeps_bits) continue;
    const int32_t r = perform(rig.machine, c);
    const bool carry = r < 0;
    const uint32_t ax = static_cast<uint32_t>(carry ? -r : r);
    EXPECT_EQ(carry, c.carry) << c.op << " " << c.path;
    EXPECT_EQ(ax, c.ax) << c.op << " " << c.path << (c.arg ? std::string(" ") + c.arg : "");
  }
  // Nothing of the device names became a file or a directory.
  EXPECT_EQ(rig.machine.get_attributes("A:\\WORDLOOM\\README"), -2);
  EXPECT_EQ(rig.read_all("A:\\README"), "hello");
  EXPECT_EQ(rig.read_all("A:\\WORDLOOM\\WL.FNT"), "fonts");
  if (keeps_bits) {
    EXPECT_EQ(rig.read_all("A:\\HIDDEN.SYS"), "hidden");
    EXPECT_EQ(rig.read_all("A:\\SYSTEM.SYS"), "system");
  }
}

// An open file is not deleted under any name it has: after a rename of the
// file or of its directory, through another drive over the same folder. A
// new file under the old name is another file.
TEST_P(DosCallsTest, AnOpenFileIsNotDeletedUnderAnyName) {
  Rig rig(GetParam());
  Machine& m = rig.machine;
  const int32_t readme = m.open("A:\\README", 0);
  ASSERT_EQ(readme, 5);
  ASSERT_EQ(m.rename("A:\\README", "A:\\MOVED"), 0);
  EXPECT_EQ(m.unlink("A:\\MOVED"), -platform::kErrAccessDenied);
  const int32_t fresh = m.create("A:\\README");
  ASSERT_GE(fresh, 5);
  EXPECT_EQ(m.close(fresh), 0);
  EXPECT_EQ(m.unlink("A:\\README"), 0) << "another file";
  const int32_t font = m.open("A:\\WORDLOOM\\WL.FNT", 2);
  ASSERT_GE(font, 5);
  ASSERT_EQ(m.rename("A:\\WORDLOOM", "A:\\FONTS"), 0);
  EXPECT_EQ(m.unlink("A:\\FONTS\\WL.FNT"), -platform::kErrAccessDenied);
  if (GetParam() == Kind::kHost) {
    std::string error;
    rig.mount(2, platform::make_host_medium(rig.tmp.path() + "/a", "", -1, &error));
    EXPECT_EQ(m.unlink("C:\\MOVED"), -platform::kErrAccessDenied);
    EXPECT_EQ(m.unlink("C:\\FONTS\\WL.FNT"), -platform::kErrAccessDenied);
  }
  char buf[8] = {};
  EXPECT_EQ(m.read(readme, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(m.close(readme), 0);
  EXPECT_EQ(m.close(font), 0);
  EXPECT_EQ(m.unlink("A:\\MOVED"), 0);
  EXPECT_EQ(m.unlink("A:\\FONTS\\WL.FNT"), 0);
  EXPECT_EQ(m.get_attributes("A:\\MOVED"), -platform::kErrFileNotFound);
}

// Names through the code page 437 upper-case table are kept in their upper
// case: a search lists them so, and a host folder holds the host name so.
TEST_P(DosCallsTest, NamesAreStoredInCodePage437UpperCase) {
  Rig rig(GetParam());
  Machine& m = rig.machine;
  for (const char* name : {"caf\x82.txt",
                           "\x81"
                           "ber",
                           "\x87\x91\xA4"}) {
    const int32_t h = m.create(std::string("A:\\WORDLOOM\\") + name);
    ASSERT_GE(h, 0) << name;
    EXPECT_EQ(m.close(h), 0);
  }
  std::string names;
  platform::FoundEntry e;
  ASSERT_EQ(m.findbegin("A:\\WORDLOOM\\*.*", 0), 0);
  while (m.findnext(&e) == 0) names += std::string(names.empty() ? "" : " ") + e.name;
  m.findend();
  const std::string upper[] = {"CAFE.TXT",
                               "\x9A"
                               "BER",
                               "\x80\x92\xA5"};
  for (const std::string& name : upper) {
    EXPECT_NE((" " + names + " ").find(" " + name + " "), std::string::npos) << names;
  }
  if (GetParam() == Kind::kHost) {
    m.disk_reset();
    for (const std::string& name : upper) {
      EXPECT_TRUE(std::filesystem::exists(rig.tmp.path() + "/a/WORDLOOM/" + name)) << name;
    }
  }
}

// DOS takes a handle before it looks at the path: with the table full, every
// open and create answers 4 whatever its path.
TEST_P(DosCallsTest, FullHandleTableAnswersBeforeThePath) {
  Rig rig(GetParam());
  for (int i = 0; i < 15; ++i) ASSERT_EQ(rig.machine.open("A:\\README", 0), 5 + i);
  for (const char* path : {"A.B.C", "A:\\NODIR\\X", "Q:\\X", "RE*", "NUL", "A:\\NOFILE"}) {
    EXPECT_EQ(rig.machine.open(path, 0), -4) << path;
    EXPECT_EQ(rig.machine.create(path), -4) << path;
  }
  EXPECT_EQ(rig.machine.open("A:\\README", 3), -4);
}

// NUL takes every byte and gives the end of the file; CON is the console;
// no host file of a device name appears.
TEST_P(DosCallsTest, DevicesTakeWritesAndNeverBecomeFiles) {
  Rig rig(GetParam());
  int32_t h = rig.machine.create("A:\\WORDLOOM\\NUL.DAT");
  ASSERT_EQ(h, 5);
  char buf[4];
  EXPECT_EQ(rig.machine.write(h, "gone", 4), 4);
  EXPECT_EQ(rig.machine.read(h, buf, 4), 0);
  EXPECT_EQ(rig.machine.write(h, "", 0), 0);
  EXPECT_EQ(rig.machine.close(h), 0);
  h = rig.machine.open("PRN", 1);
  EXPECT_EQ(rig.machine.write(h, "page", 4), 4);
  EXPECT_EQ(rig.machine.close(h), 0);
  h = rig.machine.open("CON", 2);
  EXPECT_EQ(rig.machine.write(h, "seen", 4), 4);
  EXPECT_EQ(rig.machine.close(h), 0);
  EXPECT_EQ(rig.terminal.output, "seen");
  if (GetParam() == Kind::kHost) {
    for (const char* name : {"NUL", "NUL.DAT", "PRN", "CON", "WORDLOOM/NUL.DAT"}) {
      EXPECT_FALSE(std::filesystem::exists(rig.tmp.path() + "/a/" + name)) << name;
    }
  }
  std::string names;
  platform::FoundEntry e;
  ASSERT_EQ(rig.machine.findbegin("A:\\WORDLOOM\\*.*", 0), 0);
  while (rig.machine.findnext(&e) == 0) names += std::string(e.name) + " ";
  rig.machine.findend();
  EXPECT_EQ(names, "WL.FNT ");
}

// A write of 0 bytes sets the length to the position: it cuts the file or
// extends it with zero bytes; the position stays.
TEST_P(DosCallsTest, ZeroLengthWriteSetsTheLength) {
  Rig rig(GetParam());
  int32_t h = rig.machine.open("A:\\WORDLOOM\\WL.FNT", 2);
  ASSERT_EQ(h, 5);
  EXPECT_EQ(rig.machine.seek(h, 2, 0), 2);
  EXPECT_EQ(rig.machine.write(h, "", 0), 0);
  EXPECT_EQ(rig.machine.seek(h, 0, 1), 2);
  EXPECT_EQ(rig.machine.seek(h, 0, 2), 2);
  EXPECT_EQ(rig.machine.seek(h, 6, 0), 6);
  EXPECT_EQ(rig.machine.write(h, "", 0), 0);
  EXPECT_EQ(rig.machine.seek(h, 0, 2), 6);
  EXPECT_EQ(rig.machine.write(h, "!", 1), 1);
  EXPECT_EQ(rig.machine.close(h), 0);
  EXPECT_EQ(rig.read_all("A:\\WORDLOOM\\WL.FNT"), std::string("fo\0\0\0\0!", 7));
  h = rig.machine.open("A:\\WORDLOOM\\WL.FNT", 0);
  EXPECT_EQ(rig.machine.write(h, "", 0), -5) << "read-only handle";
  EXPECT_EQ(rig.machine.close(h), 0);
  h = rig.machine.open("A:\\WORDLOOM\\WL.FNT", 1);
  EXPECT_EQ(rig.machine.write(h, "", 0), 0) << "at 0: the file is emptied";
  EXPECT_EQ(rig.machine.close(h), 0);
  EXPECT_EQ(rig.read_all("A:\\WORDLOOM\\WL.FNT"), "");
  EXPECT_EQ(rig.machine.get_attributes("A:\\WORDLOOM\\WL.FNT"), platform::kAttrArchive);
}

// A seek below 0 is taken: DOS returns the 32-bit result, reads there find
// the end and writes take nothing, and the file is left as it was.
TEST_P(DosCallsTest, SeekBelowZeroWrapsAround) {
  Rig rig(GetParam());
  int32_t h = rig.machine.open("A:\\README", 2);
  ASSERT_EQ(h, 5);
  EXPECT_EQ(rig.machine.seek(h, -10, 0), 0xFFFFFFF6);
  EXPECT_EQ(rig.machine.seek(h, -1, 2), 4);
  EXPECT_EQ(rig.machine.seek(h, -6, 1), 0xFFFFFFFE);
  char buf[4];
  EXPECT_EQ(rig.machine.read(h, buf, 4), 0);
  EXPECT_EQ(rig.machine.write(h, "xyz", 3), 0);
  EXPECT_EQ(rig.machine.write(h, "", 0), 0);
  EXPECT_EQ(rig.machine.close(h), 0);
  EXPECT_EQ(rig.read_all("A:\\README"), "hello");
}

// Every name a search yields, in order, with the attribute of the first.
std::string search(Machine& m, const char* pattern, uint8_t attr, uint8_t* first_attr = nullptr) {
  if (int rc = m.findbegin(pattern, attr); rc != 0) return "<begin " + std::to_string(rc) + ">";
  std::string names;
  platform::FoundEntry e;
  while (m.findnext(&e) == 0) {
    if (names.empty() && first_attr) *first_attr = e.attr;
    names += std::string(names.empty() ? "" : " ") + e.name;
  }
  m.findend();
  return names;
}

// The label comes only when asked for, alone for 08h; '.' and '..' lead a
// subdirectory when directories are asked for; files show the archive bit.
TEST_P(DosCallsTest, SearchesReturnLabelDotsAndArchiveBit) {
  Rig rig(GetParam());
  Machine& m = rig.machine;
  uint8_t attr = 0;
  EXPECT_EQ(search(m, "*.*", platform::kAttrLabel, &attr), "LOOMS-PC");
  EXPECT_EQ(attr, platform::kAttrLabel);
  EXPECT_EQ(search(m, "WORDLOOM\\*.*", platform::kAttrLabel), "LOOMS-PC") << "always the root";
  EXPECT_EQ(search(m, "*.*", platform::kAttrLabel | platform::kAttrDirectory),
            "LOOMS-PC README RO.TXT WORDLOOM");
  EXPECT_EQ(search(m, "*.*", 0, &attr), "README RO.TXT");
  EXPECT_EQ(attr, platform::kAttrArchive);
  EXPECT_EQ(search(m, "WORDLOOM\\*", platform::kAttrDirectory, &attr), ". .. SUB");
  EXPECT_EQ(attr, platform::kAttrDirectory);
  EXPECT_EQ(search(m, "WORDLOOM\\*", platform::kAttrDirectory | platform::kAttrLabel), ". .. SUB");
  EXPECT_EQ(search(m, "WORDLOOM\\*.*", 0), "WL.FNT");
  EXPECT_EQ(search(m, "*", platform::kAttrDirectory), "README WORDLOOM") << "no dots in the root";
  EXPECT_EQ(search(m, "WORDLOOM\\", 0), "<begin 3>");
  // A device name is found as the device (attribute 40h), in any directory that is there.
  EXPECT_EQ(search(m, "WORDLOOM\\NUL", 0, &attr), "NUL");
  EXPECT_EQ(attr, 0x40);
  EXPECT_EQ(search(m, "con.txt", 0), "CON");
  EXPECT_EQ(search(m, "WORDLOOM\\CON.TXT", 0, &attr), "CON");
  EXPECT_EQ(attr, 0x40);
  EXPECT_EQ(search(m, "NODIR\\NUL", 0), "<begin 3>");
  EXPECT_EQ(search(m, "NUL", platform::kAttrLabel), "") << "not when the label is asked for";
}

INSTANTIATE_TEST_SUITE_P(EveryMedium, DosCallsTest,
                         ::testing::Values(Kind::kMemory, Kind::kHost, Kind::kImage),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace
}  // namespace platformtest
