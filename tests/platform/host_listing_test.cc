// A host folder serves searches and lookups from the listing it keeps of each
// directory, with what the host said of every entry: the listing follows the
// program's own creates, writes, cuts, removals, renames and new directories
// through every drive over the folder, and is read again after a key wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/rig.h"

namespace platformtest {
namespace {

using platform::Machine;
using testsupport::TempDir;

// name:size for every file and name/ for every directory a search of pattern
// finds, in the medium's order.
std::string search(Machine& m, const std::string& pattern) {
  if (m.findbegin(pattern.c_str(), platform::kAttrDirectory) != 0) return "<none>";
  std::string out;
  platform::FoundEntry e;
  while (m.findnext(&e) == 0) {
    const std::string name = e.name;
    if (name == "." || name == "..") continue;
    if (!out.empty()) out += " ";
    out += (e.attr & platform::kAttrDirectory) ? name + "/"
                                               : name + ":" + std::to_string(e.size_bytes);
  }
  m.findend();
  return out;
}

// The DOS date and time a search shows for one entry.
uint32_t stamp_of(Machine& m, const std::string& path) {
  if (m.findbegin(path.c_str(), platform::kAttrDirectory) != 0) return 0;
  platform::FoundEntry e;
  const uint32_t got = m.findnext(&e) == 0 ? (uint32_t{e.date} << 16) | e.time : 0;
  m.findend();
  return got;
}

void put(Machine& m, const std::string& path, const std::string& bytes) {
  int32_t h = m.create(path);
  ASSERT_GE(h, 5) << path;
  ASSERT_EQ(m.write(h, bytes.data(), static_cast<uint16_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  ASSERT_EQ(m.close(h), 0);
}

TEST(HostListingTest, SearchesFollowTheProgramsOwnChangesOnEveryDrive) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  const std::string a = rig.tmp.path() + "/a";
  std::string error;
  rig.mount(2, platform::make_host_medium(a, "", -1, &error));  // C: the same folder as A:
  EXPECT_EQ(search(m, "C:\\*.*"), "README:5 RO.TXT:4 WORDLOOM/");
  EXPECT_EQ(search(m, "C:\\WORDLOOM\\*.*"), "SUB/ WL.FNT:5");

  put(m, "A:\\NEW.TXT", "twelve bytes");
  EXPECT_EQ(search(m, "C:\\*.*"), "NEW.TXT:12 README:5 RO.TXT:4 WORDLOOM/");

  // Growing through an open handle, gathered or not, shows at once.
  int32_t h = m.open("C:\\NEW.TXT", 2);
  ASSERT_GE(h, 5);
  ASSERT_EQ(m.seek(h, 0, 2), 12);
  std::string more(256, 'm');
  for (int i = 0; i < 5; ++i) ASSERT_EQ(m.write(h, more.data(), 256), 256);
  EXPECT_EQ(search(m, "A:\\NEW.TXT"), "NEW.TXT:1292");
  ASSERT_EQ(m.seek(h, 100, 0), 100);
  ASSERT_EQ(m.write(h, "", 0), 0);  // cut
  EXPECT_EQ(search(m, "A:\\NEW.TXT"), "NEW.TXT:100");
  ASSERT_EQ(m.close(h), 0);
  EXPECT_EQ(search(m, "C:\\NEW.TXT"), "NEW.TXT:100");

  // Created again over an existing file, renamed, moved, removed.
  put(m, "C:\\README", "hi");
  EXPECT_EQ(search(m, "A:\\README"), "README:2");
  ASSERT_EQ(m.mkdir("A:\\WORDLOOM\\DIR"), 0);
  ASSERT_EQ(m.rename("C:\\NEW.TXT", "C:\\WORDLOOM\\DIR\\MOVED.TXT"), 0);
  ASSERT_EQ(m.rename("A:\\WORDLOOM\\WL.FNT", "A:\\WORDLOOM\\FONTS.FNT"), 0);
  EXPECT_EQ(search(m, "C:\\*.*"), "README:2 RO.TXT:4 WORDLOOM/");
  EXPECT_EQ(search(m, "C:\\WORDLOOM\\*.*"), "DIR/ FONTS.FNT:5 SUB/");
  EXPECT_EQ(search(m, "C:\\WORDLOOM\\DIR\\*.*"), "MOVED.TXT:100");
  ASSERT_EQ(m.unlink("A:\\WORDLOOM\\DIR\\MOVED.TXT"), 0);
  EXPECT_EQ(search(m, "C:\\WORDLOOM\\DIR\\*.*"), "");
  EXPECT_EQ(m.get_attributes("C:\\WORDLOOM\\DIR\\MOVED.TXT"), -platform::kErrFileNotFound);

  EXPECT_EQ(TempDir::read_file(a + "/README"), "hi");
  EXPECT_EQ(TempDir::read_file(a + "/WORDLOOM/FONTS.FNT"), "fonts");
}

// The date a search shows is the host's: it moves on with the program's own
// writes to a file and its changes to a directory.
TEST(HostListingTest, DatesFollowTheProgramsOwnWrites) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  const std::string a = rig.tmp.path() + "/a";
  const struct timespec old_times[2] = {{315532800 + 86400 * 400, 0}, {315532800 + 86400 * 400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (a + "/README").c_str(), old_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (a + "/WORDLOOM").c_str(), old_times, 0), 0);
  const uint32_t file_then = stamp_of(m, "A:\\README");
  const uint32_t dir_then = stamp_of(m, "A:\\WORDLOOM");
  ASSERT_NE(file_then, 0u);
  int32_t h = m.open("A:\\README", 1);
  ASSERT_GE(h, 5);
  ASSERT_EQ(m.write(h, "H", 1), 1);
  EXPECT_GT(stamp_of(m, "A:\\README"), file_then) << "while open";
  ASSERT_EQ(m.close(h), 0);
  EXPECT_GT(stamp_of(m, "A:\\README"), file_then) << "after the close";
  put(m, "A:\\WORDLOOM\\NEW.DAT", "x");
  EXPECT_GT(stamp_of(m, "A:\\WORDLOOM"), dir_then) << "a directory that got a new name";
}

// What changes on the host behind the program shows once the program has
// waited for a key (a person may have changed the folder meanwhile); a
// removal shows at once to every call that acts on the entry.
TEST(HostListingTest, HostChangesShowAfterAKeyWaitAndRemovalsAtOnceWhereActedOn) {
  Rig rig(Kind::kHost, "k");
  Machine& m = rig.machine;
  const std::string a = rig.tmp.path() + "/a";
  ASSERT_EQ(search(m, "A:\\*.*"), "README:5 RO.TXT:4 WORDLOOM/");
  TempDir::write_file(a + "/LATE.TXT", "late");
  TempDir::write_file(a + "/README", "longer now");
  ASSERT_EQ(::unlink((a + "/RO.TXT").c_str()), 0);
  ASSERT_EQ(::mkdir((a + "/GONE").c_str(), 0777), 0);
  ASSERT_EQ(::rmdir((a + "/GONE").c_str()), 0);
  EXPECT_EQ(m.open("A:\\RO.TXT", 0), -platform::kErrFileNotFound);
  EXPECT_EQ(m.unlink("A:\\RO.TXT"), -platform::kErrFileNotFound);
  put(m, "A:\\RO.TXT", "made again");  // the name is free
  EXPECT_EQ(TempDir::read_file(a + "/RO.TXT"), "made again");
  ASSERT_EQ(m.con_in(), 'k');
  EXPECT_EQ(search(m, "A:\\*.*"), "LATE.TXT:4 README:10 RO.TXT:10 WORDLOOM/");

  // A directory removed on the host cannot be made into a file's home, and
  // its name can be taken again.
  ASSERT_EQ(search(m, "A:\\WORDLOOM\\SUB\\*.*"), "");
  ASSERT_EQ(::rmdir((a + "/WORDLOOM/SUB").c_str()), 0);
  EXPECT_EQ(m.create("A:\\WORDLOOM\\SUB\\X.DAT"), -platform::kErrPathNotFound);
  EXPECT_EQ(m.mkdir("A:\\WORDLOOM\\SUB"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(a + "/WORDLOOM/SUB"));
}

// A name the listing holds is opened without a stat first: whatever the
// host put under the name after the listing was read is met as a lookup
// would meet it, and the open's own stat is what is kept.
TEST(HostListingTest, AFileOpenedFromTheListingIsWhatTheHostHasNow) {
  struct Case {
    const char* what;
    void (*change)(const std::string& path);
    int mode;           // DOS open mode: 0 read, 1 write, 2 both
    int32_t rc;         // the open's answer: a handle (5) or -error
    const char* bytes;  // what a read then finds (mode 0 only)
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, 0, 5, "hello"},
      {"grown", [](const std::string& p) { TempDir::write_file(p, "hello, longer now"); }, 0, 5,
       "hello, longer now"},
      {"removed", [](const std::string& p) { ::unlink(p.c_str()); }, 0, -platform::kErrFileNotFound,
       ""},
      {"now a directory",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkdir(p.c_str(), 0777);
       },
       0, -platform::kErrAccessDenied, ""},
      {"now a link",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::symlink("RO.TXT", p.c_str());
       },
       0, -platform::kErrFileNotFound, ""},
      {"now a FIFO",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkfifo(p.c_str(), 0666);
       },
       2, -platform::kErrFileNotFound, ""},
      {"made read-only, for writing", [](const std::string& p) { ::chmod(p.c_str(), 0444); }, 1,
       -platform::kErrAccessDenied, ""},
      {"made read-only, for reading", [](const std::string& p) { ::chmod(p.c_str(), 0444); }, 0, 5,
       "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(Kind::kHost);
    Machine& m = rig.machine;
    const std::string path = rig.tmp.path() + "/a/README";
    ASSERT_EQ(search(m, "A:\\*.ZZZ"), "");  // the listing read, no entry asked about
    c.change(path);
    const int32_t h = m.open("A:\\README", c.mode);
    EXPECT_EQ(h, c.rc);
    if (h < 5) continue;
    if (c.mode == 0) {
      char buf[64] = {};
      EXPECT_EQ(m.read(h, buf, sizeof buf), static_cast<int32_t>(std::strlen(c.bytes)));
      EXPECT_STREQ(buf, c.bytes);
    }
    EXPECT_EQ(m.close(h), 0);
    // What the open found is what a search shows.
    EXPECT_EQ(search(m, "A:\\README"), "README:" + std::to_string(std::strlen(c.bytes)));
  }
}

// A file made here is told apart from other handles and kept stats without
// asking the host, until something needs to: a name the host gave it since
// (a hard link another program made) is the same file to every call.
TEST(HostListingTest, ANameTheHostGaveAFileMadeHereIsThatFile) {
  Rig rig(Kind::kHost, "kk");
  Machine& m = rig.machine;
  const std::string a = rig.tmp.path() + "/a";

  // The other name's size, kept before the write, is asked again after it.
  int32_t made = m.create("A:\\MADE.DAT");
  ASSERT_GE(made, 5);
  ASSERT_EQ(::link((a + "/MADE.DAT").c_str(), (a + "/ALIAS.DAT").c_str()), 0);
  ASSERT_EQ(m.con_in(), 'k');  // the host's new name shows
  EXPECT_EQ(search(m, "A:\\ALIAS.DAT"), "ALIAS.DAT:0");
  ASSERT_EQ(m.write(made, "0123456789", 10), 10);
  ASSERT_EQ(m.close(made), 0);
  EXPECT_EQ(search(m, "A:\\ALIAS.DAT"), "ALIAS.DAT:10");

  // Opened under the other name while it is open: writes show at once, and
  // the other name cannot be deleted while the file is open.
  made = m.create("A:\\TWO.DAT");
  ASSERT_GE(made, 5);
  ASSERT_EQ(::link((a + "/TWO.DAT").c_str(), (a + "/ALIAS2.DAT").c_str()), 0);
  ASSERT_EQ(m.con_in(), 'k');
  const int32_t r = m.open("A:\\ALIAS2.DAT", 0);
  ASSERT_GE(r, 5);
  EXPECT_EQ(testsupport::read_handle_at(m, r, 0, 4), "");
  ASSERT_EQ(m.write(made, "abcdef", 6), 6);
  EXPECT_EQ(testsupport::read_handle_at(m, r, 0, 4), "abcd");
  ASSERT_EQ(m.close(r), 0);
  EXPECT_EQ(m.unlink("A:\\ALIAS2.DAT"), -platform::kErrAccessDenied);
  ASSERT_EQ(m.close(made), 0);
  EXPECT_EQ(m.unlink("A:\\ALIAS2.DAT"), 0);
  EXPECT_EQ(rig.read_all("A:\\TWO.DAT"), "abcdef");
  EXPECT_FALSE(std::filesystem::exists(a + "/ALIAS2.DAT"));
}

}  // namespace
}  // namespace platformtest
