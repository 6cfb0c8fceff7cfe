// The library tool on a library inside a disk image, named ENTRY::PATH (raw,
// VHD, FAT32, ImageDisk, ZIP): it reads what it reads from a folder, what it
// writes the independent tools read back with the bytes it says, a run cut
// short leaves the old library or the new one, and a medium that cannot or
// may not be written is refused with its bytes untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/media/containers/archive_media.h"
#include "tests/support/fat_tools.h"
#include "tests/support/host_files.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"
#include "tests/support/vhd_check.h"

namespace {

using testsupport::ProgramRun;
using testsupport::sh;
using testsupport::shell_quoted;
using testsupport::TempDir;

const char kInside[] = "WL/DATA/LIB.FNT";  // as mtools names it
const char kDosPath[] = "WL\\DATA\\LIB.FNT";

std::string varied(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// How a kind of medium is made from a raw 1.44M diskette image holding the
// library, and turned back into a raw volume for the judges.
enum class Kind { kRaw, kVhd, kFat32, kImd, kZip };
struct Medium {
  const char* what;
  Kind kind;
  const char* file;
  bool writable;
};
const Medium kMedia[] = {
    {"raw image", Kind::kRaw, "disk.img", true},
    {"dynamic VHD", Kind::kVhd, "disk.vhd", true},
    {"FAT32 volume", Kind::kFat32, "f32.img", true},
    {"ImageDisk", Kind::kImd, "disk.imd", true},
    {"ZIP of an image", Kind::kZip, "disk.zip", false},
};

// Waits until no process holds the image's lock: a killed run's libdsk
// helper, which shares it, ends on its own once its write is done.
void wait_unlocked(const std::string& path) {
  for (int tries = 0; tries < 200; ++tries) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return;
    ::usleep(50000);
  }
  ADD_FAILURE() << path << " stays locked";
}

class LoomlibMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::have_fat_tools());
    write("a.bin", "first font");
    write("b.bin", varied(20000, 3));
    write("c.bin", varied(700, 5));
    ASSERT_EQ(run({"make", "LIB.FNT", "0"}).exit_code, 0);
    for (const char* m : {"a", "b", "c"}) {
      ASSERT_EQ(run({"add", "LIB.FNT", std::string("M") + m, std::string(m) + ".bin"}).exit_code,
                0);
    }
    ASSERT_EQ(run({"delete", "LIB.FNT", "MC"}).exit_code, 0) << "a dead entry for compact";
    lib_ = read("LIB.FNT");
  }

  ProgramRun run(const std::vector<std::string>& args) {
    return testsupport::run_program("loomlib", args, {}, "", dir_.path());
  }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  void write(const std::string& name, const std::string& bytes) {
    TempDir::write_file(path(name), bytes);
  }
  std::string read(const std::string& name) const { return TempDir::read_file(path(name)); }
  static std::string on(const Medium& m) { return std::string(m.file) + "::" + kDosPath; }

  // A blank volume with the library in WL\DATA.
  void fill(const std::string& image) {
    ASSERT_EQ(sh("mmd -i " + shell_quoted(image) + " ::WL ::WL/DATA").status, 0);
    ASSERT_TRUE(testsupport::mcopy_in(image, kInside, lib_));
  }
  void make(const Medium& m) {
    const std::string raw = path("raw.img");
    ASSERT_EQ(sh("rm -f " + shell_quoted(raw) + " && mkfs.fat -C " + shell_quoted(raw) +
                 " 1440 >/dev/null")
                  .status,
              0);
    fill(raw);
    const std::string out = path(m.file);
    std::string why;
    switch (m.kind) {
      case Kind::kRaw:
        write(m.file, read("raw.img"));
        break;
      case Kind::kVhd:
        ASSERT_EQ(
            sh("qemu-img convert -f raw -O vpc " + shell_quoted(raw) + " " + shell_quoted(out))
                .status,
            0);
        break;
      case Kind::kFat32:
        ASSERT_EQ(sh("mkfs.fat -F 32 -C " + shell_quoted(out) + " 70000 >/dev/null").status, 0);
        fill(out);
        break;
      case Kind::kImd:
        ASSERT_EQ(sh("dsktrans -itype raw -otype imd " + shell_quoted(raw) + " " +
                     shell_quoted(out) + " >/dev/null 2>&1")
                      .status,
                  0);
        break;
      case Kind::kZip:
        ASSERT_TRUE(platform::write_zip(out, {{"DISK.IMG", raw}}, &why)) << why;
        break;
    }
  }
  // The volume as a raw image the judges read (the file itself where it is
  // one); the container's own structure checked on the way.
  std::string as_raw(const Medium& m) {
    if (m.kind == Kind::kVhd) {
      EXPECT_EQ(testsupport::vhd_complaints(path(m.file)), "");
    }
    if (m.kind == Kind::kImd) {
      EXPECT_EQ(read(m.file).substr(0, 4), "IMD ") << "keeps its format";
    }
    return volume_of(m);
  }
  std::string volume_of(const Medium& m) {
    const std::string out = path(std::string(m.file) + ".raw");
    switch (m.kind) {
      case Kind::kVhd:
        EXPECT_TRUE(testsupport::vhd_to_raw(path(m.file), out));
        return out;
      case Kind::kImd:
        EXPECT_EQ(sh("dsktrans -itype imd -otype raw " + shell_quoted(path(m.file)) + " " +
                     shell_quoted(out) + " >/dev/null 2>&1")
                      .status,
                  0);
        return out;
      default:
        return path(m.file);
    }
  }
  // What list says of the library as mtools copies it out of the medium.
  std::string list_as_mtools_reads(const Medium& m, std::string* bytes) {
    const std::string raw = as_raw(m);
    EXPECT_EQ(testsupport::fsck_complaints(raw), "") << m.what;
    *bytes = testsupport::mtype(raw, kInside);
    write("out.fnt", *bytes);
    return run({"list", "out.fnt"}).out;
  }

  TempDir dir_;
  std::string lib_;
};

TEST_F(LoomlibMedia, ReadsALibraryInEveryMediumAsFromAFolder) {
  const ProgramRun want = run({"list", "-v", "LIB.FNT"});
  ASSERT_EQ(want.exit_code, 0) << want.err;
  const std::string rows = want.out.substr(want.out.find('\n'));  // past the name
  ASSERT_EQ(run({"extract", "--all", "LIB.FNT", "want"}).exit_code, 0);
  for (const Medium& m : kMedia) {
    SCOPED_TRACE(m.what);
    make(m);
    const std::string before = read(m.file);
    const ProgramRun list = run({"list", "-v", on(m)});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out.substr(0, list.out.find('\n')), on(m) + ": long form library");
    EXPECT_EQ(list.out.substr(list.out.find('\n')), rows);
    const ProgramRun one = run({"extract", on(m), "mb", "-"});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.out, varied(20000, 3));
    const std::string got = std::string("got-") + m.file;
    EXPECT_EQ(run({"extract", "--all", on(m), got}).exit_code, 0);
    EXPECT_EQ(testsupport::host_tree(path(got)), testsupport::host_tree(path("want")));
    const ProgramRun check = run({"check", on(m)});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.out, on(m) + ": sound\n");
    // Forward slashes and a leading one name the same file.
    EXPECT_EQ(run({"list", std::string(m.file) + "::/wl/data/lib.fnt"}).out,
              run({"list", on(m)}).out);
    EXPECT_EQ(read(m.file), before) << "reading changes nothing";
  }
}

TEST_F(LoomlibMedia, ChangesReachTheMediumAsTheToolsReadIt) {
  write("new.bin", varied(5000, 11));
  for (const Medium& m : kMedia) {
    if (!m.writable) continue;
    SCOPED_TRACE(m.what);
    make(m);
    ASSERT_EQ(run({"add", on(m), "NEW", "new.bin"}).exit_code, 0);
    ASSERT_EQ(run({"delete", on(m), "ma"}).exit_code, 0);
    const ProgramRun compact = run({"compact", "--force", on(m)});
    ASSERT_EQ(compact.exit_code, 0) << compact.err;
    const ProgramRun made = run({"make", std::string(m.file) + "::WL\\EMPTY.LIB", "64"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const ProgramRun says = run({"list", on(m)});
    ASSERT_EQ(says.exit_code, 0) << says.err;
    EXPECT_NE(says.out.find("NEW "), std::string::npos);
    EXPECT_EQ(says.out.find("MA "), std::string::npos);
    std::string bytes;
    EXPECT_EQ(list_as_mtools_reads(m, &bytes), says.out);
    EXPECT_EQ(run({"extract", "out.fnt", "NEW", "-"}).out, varied(5000, 11));
    EXPECT_EQ(run({"extract", "out.fnt", "MB", "-"}).out, varied(20000, 3));
    EXPECT_EQ(testsupport::mtype(as_raw(m), "WL/EMPTY.LIB").size(), 24u + 64u);
  }
}

TEST_F(LoomlibMedia, AMediumThatCannotBeWrittenIsRefusedUntouched) {
  const std::vector<std::vector<std::string>> changes = {
      {"add", "X", "a.bin"}, {"delete", "MA"}, {"compact", "--force"}, {"repair"}};
  struct Case {
    const char* what;
    Medium medium;
    std::string entry;  // the medium as named on the command line
    const char* says;
  };
  const Case cases[] = {
      {"ZIP", kMedia[4], "disk.zip", "is read-only; nothing written"},
      {":ro", kMedia[0], "disk.img:ro", "is read-only; nothing written"},
      {"ImageDisk :ro", kMedia[3], "disk.imd:ro", "is read-only; nothing written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.medium);
    const std::string before = read(c.medium.file);
    const std::string file = c.entry + "::" + kDosPath;
    for (std::vector<std::string> args : changes) {
      args.insert(args.begin() + (args[0] == "compact" ? 2 : 1), file);
      const ProgramRun r = run(args);
      EXPECT_EQ(r.exit_code, 1) << args[0];
      EXPECT_NE(r.err.find(c.says), std::string::npos) << args[0] << ": " << r.err;
    }
    const ProgramRun check = run({"check", file});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(read(c.medium.file), before);
  }
  // Another program writing the image: nothing is written.
  make(kMedia[0]);
  const std::string before = read("disk.img");
  const int fd = ::open(path("disk.img").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const ProgramRun r = run({"add", on(kMedia[0]), "X", "a.bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
  // Another program that only reads it: loomlib reads beside it, and still
  // writes only alone.
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  const ProgramRun list = run({"list", on(kMedia[0])});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(run({"add", on(kMedia[0]), "X", "a.bin"}).exit_code, 1);
  ::close(fd);
  EXPECT_EQ(read("disk.img"), before);
}

TEST_F(LoomlibMedia, NamesThatReachNoLibrary) {
  make(kMedia[0]);
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"list", "disk.img::NOPE.FNT"}, "disk.img::NOPE.FNT: no such file"},
      {{"list", "gone.img::LIB.FNT"}, "'gone.img' does not exist"},
      {{"list", "disk.img::"}, "needs both a medium and a path inside it"},
      {{"list", "::LIB.FNT"}, "needs both a medium and a path inside it"},
      {{"list", "disk.img:nosuch=1::LIB.FNT"}, "unknown option"},
      {{"delete", "disk.img::WL\\DATA\\LIB.FNT", "NOPE"}, "no member named 'NOPE'"},
      {{"extract", "disk.img::WL\\DATA\\LIB.FNT", "MA", "disk.img"}, "is the image holding"},
  };
  const std::string before = read("disk.img");
  for (const auto& c : cases) {
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[1] << ": " << r.err;
  }
  EXPECT_EQ(read("disk.img"), before);
}

// An entry that stands for several media (a wildcard) takes the first that
// holds the library, and a change goes to that one alone.
TEST_F(LoomlibMedia, AWildcardTakesTheMediumThatHoldsTheLibrary) {
  ASSERT_EQ(sh("cd " + shell_quoted(dir_.path()) +
               " && mkfs.fat -C set1.img 1440 >/dev/null && mkfs.fat -C set2.img 1440 >/dev/null")
                .status,
            0);
  fill(path("set2.img"));
  const std::string first = read("set1.img");
  const std::string file = std::string("set?.img::") + kDosPath;
  const ProgramRun list = run({"list", file});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, run({"list", "LIB.FNT"}).out);
  ASSERT_EQ(run({"add", file, "NEW", "a.bin"}).exit_code, 0);
  EXPECT_EQ(read("set1.img"), first);
  EXPECT_EQ(testsupport::fsck_complaints(path("set2.img")), "");
  write("out.fnt", testsupport::mtype(path("set2.img"), kInside));
  EXPECT_EQ(run({"extract", "out.fnt", "NEW", "-"}).out, "first font");
  // A new library goes to the first medium.
  ASSERT_EQ(run({"make", "set?.img::FRESH.LIB", "0"}).exit_code, 0);
  EXPECT_EQ(testsupport::mtype(path("set1.img"), "FRESH.LIB").size(), 24u);
}

// A file whose own name holds "::" is that file.
TEST_F(LoomlibMedia, AHostFileNamedWithTwoColonsIsThatFile) {
  write("odd::LIB.FNT", lib_);
  const ProgramRun r = run({"list", "odd::LIB.FNT"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, run({"list", "LIB.FNT"}).out);
}

TEST_F(LoomlibMedia, AFullImageLeavesTheOldLibrary) {
  make(kMedia[0]);
  write("big.bin", varied(1500000, 7));  // more than the diskette holds
  const ProgramRun r = run({"add", on(kMedia[0]), "BIG", "big.bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unchanged"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::mtype(path("disk.img"), kInside), lib_);
  EXPECT_EQ(testsupport::fsck_complaints(path("disk.img")), "");
  EXPECT_EQ(run({"check", on(kMedia[0])}).exit_code, 0);
}

// Killed at moments spread over an add's run: what check then finds (after
// putting back what a run left under a temporary name) is the old library or
// the complete new one, and the volume has at worst clusters no file owns. A
// VHD left so is put right by the next change.
TEST_F(LoomlibMedia, AKilledChangeLeavesTheOldOrTheNewLibrary) {
  write("new.bin", varied(300000, 13));
  const struct {
    Medium medium;
    int kills;  // the last few past the run's own length
  } cases[] = {{kMedia[0], 40}, {kMedia[1], 40}, {kMedia[3], 16}};
  for (const auto& c : cases) {
    const Medium& m = c.medium;
    SCOPED_TRACE(m.what);
    make(m);
    const std::string fresh = read(m.file);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"add", on(m), "NEW", "new.bin"}).exit_code, 0);
    const int64_t took = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    const std::string after = testsupport::mtype(volume_of(m), kInside);
    ASSERT_NE(after, lib_);
    int cut = 0;
    for (int k = 0; k < c.kills; ++k) {
      const int64_t us = took * k / (c.kills - 4);
      SCOPED_TRACE("killed after " + std::to_string(us) + " us");
      write(m.file, fresh);
      const ProgramRun killed = testsupport::run_program(
          "loomlib", {"add", on(m), "NEW", "new.bin"}, {}, "", dir_.path(), 60, us);
      // Killed or finished: either way the library must be whole.
      wait_unlocked(path(m.file));
      const ProgramRun check = run({"check", on(m)});
      EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
      const std::string raw = volume_of(m);
      EXPECT_EQ(testsupport::beyond_lost_clusters(testsupport::fsck_complaints(raw)), "");
      const std::string left = testsupport::mtype(raw, kInside);
      EXPECT_TRUE(left == lib_ || left == after) << left.size() << " bytes";
      cut += killed.exit_code == 128 + 9;
    }
    EXPECT_GT(cut, 0) << "no run was cut short";
    ASSERT_EQ(run({"add", on(m), "LAST", "a.bin"}).exit_code, 0);
    EXPECT_EQ(testsupport::fsck_complaints(as_raw(m)), "");
  }
}

// A host disk too full for an ImageDisk file's new copy: the change fails,
// nothing is left beside the file, and the library in it is the old one.
TEST_F(LoomlibMedia, AnImageThatCannotBeWrittenBackKeepsTheOldLibrary) {
  make(kMedia[3]);
  testsupport::SmallDisk disk(std::to_string(read("disk.imd").size() + 64 * 1024));
  ASSERT_TRUE(disk.mounted());
  const std::string imd = disk.path() + "/disk.imd";
  TempDir::write_file(imd, read("disk.imd"));
  write("big.bin", varied(200000, 17));
  const std::string file = imd + "::" + kDosPath;
  const ProgramRun r = run({"add", file, "BIG", "big.bin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unchanged"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::host_tree(disk.path()).size(), 1u) << "no copy left beside it";
  EXPECT_EQ(run({"check", file}).exit_code, 0);
  // What earlier flushes took in may stay (the copy begun, which nothing
  // could then remove), the library is the old one.
  write("disk.imd", TempDir::read_file(imd));
  const std::string raw = volume_of(kMedia[3]);
  EXPECT_EQ(testsupport::beyond_lost_clusters(testsupport::fsck_complaints(raw)), "");
  EXPECT_EQ(testsupport::mtype(raw, kInside), lib_);
}

// check and repair put right a library on a medium as in a folder: one an
// interrupted run left under a temporary name is put back (named on the
// medium), a damaged one rewritten; mtools then reads the sound one.
TEST_F(LoomlibMedia, CheckAndRepairPutALibraryOnAMediumRight) {
  const Medium& m = kMedia[0];
  make(m);
  const std::string img = path(m.file);
  ASSERT_EQ(sh("mdel -i " + shell_quoted(img) + " ::WL/DATA/LIB.FNT").status, 0);
  ASSERT_TRUE(testsupport::mcopy_in(img, "WL/DATA/A$$$$$$$.$$$", lib_));
  const ProgramRun check = run({"check", on(m)});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find("put back from disk.img::WL\\DATA\\A$$$$$$$.$$$"), std::string::npos)
      << check.out;
  EXPECT_EQ(testsupport::mtype(img, kInside), lib_);

  std::string damaged = lib_;
  damaged.resize(damaged.size() - 100);  // the last member cut short
  ASSERT_EQ(sh("mdel -i " + shell_quoted(img) + " ::WL/DATA/LIB.FNT").status, 0);
  ASSERT_TRUE(testsupport::mcopy_in(img, kInside, damaged));
  EXPECT_EQ(run({"check", on(m)}).exit_code, 1);
  const ProgramRun repair = run({"repair", on(m)});
  EXPECT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_NE(repair.out.find("repaired"), std::string::npos) << repair.out;
  std::string bytes;
  EXPECT_EQ(list_as_mtools_reads(m, &bytes), run({"list", on(m)}).out);
  EXPECT_EQ(run({"check", "out.fnt"}).exit_code, 0);
  EXPECT_EQ(run({"extract", "out.fnt", "MA", "-"}).out, "first font");
}

}  // namespace
