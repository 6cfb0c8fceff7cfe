// The image medium against images that mtools and dosfstools made, and
// images it wrote checked by those tools (fsck.fat -n, mdir, mtype, mlabel).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/machine.h"
#include "platform/media/fat_image/fat_volume.h"
#include "platform/media/host_calls.h"
#include "platform/media/media.h"
#include "platform/media/write_run.h"
#include "tests/support/fat_tools.h"
#include "tests/support/fault/fault_medium.h"
#include "tests/support/host_files.h"
#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

using platform::DirEntry;
using platform::Medium;
using platform::MediumFile;
using testsupport::beyond_lost_clusters;
using testsupport::fsck_complaints;
using testsupport::mcopy_in;
using testsupport::mtype;
using testsupport::open_image;
using testsupport::sh;
using testsupport::shell_quoted;
using testsupport::TempDir;

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

std::vector<std::string> names(Medium& m, const platform::MediumPath& dir) {
  std::vector<DirEntry> entries;
  EXPECT_EQ(m.list(dir, &entries), 0);
  std::vector<std::string> out;
  for (const DirEntry& e : entries) out.push_back(e.name);
  return out;
}

std::string read_file(Medium& m, const platform::MediumPath& path) {
  std::unique_ptr<MediumFile> f;
  int32_t rc = m.open(path, platform::Access::kRead, &f);
  if (rc < 0) return "<error " + std::to_string(-rc) + ">";
  std::string out;
  char buf[700];
  for (int32_t n; (n = f->read(buf, sizeof buf)) > 0;) out.append(buf, n);
  EXPECT_EQ(f->close(), 0);
  return out;
}

bool write_file(Medium& m, const platform::MediumPath& path, const std::string& bytes) {
  std::unique_ptr<MediumFile> f;
  if (m.create(path, &f) < 0) return false;
  size_t at = 0;
  while (at < bytes.size()) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(1000, bytes.size() - at));
    if (f->write(bytes.data() + at, n) != static_cast<int32_t>(n)) return false;
    at += n;
  }
  return f->close() == 0;
}

// Two files open at once, one grown in small writes across many clusters
// while the other grows too, one cut short, one moved into a directory.
bool busy_scenario(Medium& m, int seed) {
  std::unique_ptr<MediumFile> a, b;
  if (m.create({"A.DAT"}, &a) < 0 || m.create({"B.DAT"}, &b) < 0) return false;
  const std::string bytes_a = pattern(9000, seed), bytes_b = pattern(4000, seed + 1);
  bool ok = true;
  for (size_t at = 0; at < bytes_a.size(); at += 300) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(300, bytes_a.size() - at));
    ok = a->write(bytes_a.data() + at, n) == static_cast<int32_t>(n) && ok;
    if (at % 1200 == 0 && at / 3 < bytes_b.size()) {
      ok = b->write(bytes_b.data() + at / 3, 400) == 400 && ok;
    }
  }
  ok = b->resize(1500) == 1500 && ok;
  ok = a->close() == 0 && ok;
  ok = b->close() == 0 && ok;
  ok = m.make_dir({"SUB"}) == 0 && ok;
  ok = m.rename({"B.DAT"}, {"SUB", "B.DAT"}) == 0 && ok;
  return write_file(m, {"SUB", "C.DAT"}, pattern(2500, seed + 2)) && ok;
}

// An image in a memory medium, mounted through a fault medium.
struct FaultImage {
  platform::MemoryMedium* inner = nullptr;
  std::unique_ptr<platform::FaultMedium> fault;
  std::unique_ptr<Medium> medium;
};
FaultImage fault_image(const std::string& bytes) {
  FaultImage f;
  auto mem = std::make_unique<platform::MemoryMedium>();
  f.inner = mem.get();
  f.inner->put_file("F.IMG", bytes);
  f.fault = std::make_unique<platform::FaultMedium>(std::move(mem));
  std::unique_ptr<MediumFile> file;
  EXPECT_EQ(f.fault->open({"F.IMG"}, platform::Access::kReadWrite, &file), 0);
  std::string error;
  f.medium = platform::make_image_medium_on(std::move(file), "F.IMG", &error);
  EXPECT_TRUE(f.medium) << error;
  return f;
}

// The short names of a directory as mdir shows them, in its order.
std::vector<std::string> mdir_names(const std::string& image, const std::string& dir) {
  std::vector<std::string> out;
  for (const testsupport::MdirEntry& e : testsupport::mdir_list(image, dir)) out.push_back(e.name);
  return out;
}

// The free bytes mdir counts on the image's volume, -1 when it says none.
long long mdir_free_bytes(const std::string& img) {
  testsupport::ShellResult r = sh("mdir -i " + shell_quoted(img) + " :: | grep 'bytes free'");
  std::string digits;
  for (char c : r.out) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits.empty() ? -1 : std::stoll(digits);
}

// Puts an MBR with one partition of the type at sector 63 in front of a
// volume of the given sectors: 16 heads, 63 sectors a track.
void write_mbr(const std::string& path, uint8_t type, uint32_t sectors) {
  const std::string mbr = testsupport::mbr_sector(type, 63, sectors);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.write(mbr.data(), 512);
}

TEST(ImageMediumTest, ReadsWhatMtoolsWroteInItsOrder) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  std::string img = tmp.path() + "/disk.img";
  ASSERT_EQ(sh("mformat -C -f 720 -v SPELLER1 -i " + shell_quoted(img) + " ::").status, 0);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"ZED.TXT", "last letter"},      {"Long File Name.txt", pattern(2500, 1)},
      {"ALPHA.DAT", pattern(1024, 2)}, {"DELME.TXT", "to go"},
      {"MID.PRT", pattern(5000, 3)},   {"Another Long One.doc", ""},
  };
  for (const auto& [name, bytes] : files) ASSERT_TRUE(mcopy_in(img, name, bytes));
  ASSERT_EQ(sh("mmd -i " + shell_quoted(img) + " ::SUBDIR").status, 0);
  // 40 entries: the subdirectory spans several clusters.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(mcopy_in(img, "SUBDIR/F" + std::to_string(i) + ".BIN", pattern(i * 97, i)));
  }
  // A deleted entry between live ones, a long name made short, and a file
  // fragmented around a freed gap.
  ASSERT_EQ(sh("mdel -i " + shell_quoted(img) + " ::DELME.TXT ::SUBDIR/F3.BIN").status, 0);
  ASSERT_TRUE(mcopy_in(img, "FRAG.BIN", pattern(9000, 9)));

  auto m = open_image(img);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->label(), "SPELLER1");
  std::vector<std::string> root = names(*m, {});
  EXPECT_EQ(root, mdir_names(img, "/"));
  EXPECT_EQ(std::count(root.begin(), root.end(), "DELME.TXT"), 0);
  EXPECT_EQ(names(*m, {"SUBDIR"}), mdir_names(img, "/SUBDIR"));
  EXPECT_EQ(names(*m, {"SUBDIR"}).size(), 39u);
  for (const std::string& name : root) {
    uint8_t attr = 0;
    ASSERT_EQ(m->attributes({name}, &attr), 0) << name;
    if (attr & platform::kAttrDirectory) continue;
    EXPECT_EQ(read_file(*m, {name}), mtype(img, name)) << name;
  }
  EXPECT_EQ(read_file(*m, {"LONGFI~1.TXT"}), pattern(2500, 1));
  EXPECT_EQ(read_file(*m, {"FRAG.BIN"}), pattern(9000, 9));
  EXPECT_EQ(read_file(*m, {"SUBDIR", "F39.BIN"}), pattern(39 * 97, 39));
  std::vector<DirEntry> entries;
  ASSERT_EQ(m->list({}, &entries), 0);
  for (const DirEntry& e : entries) {
    if (e.name == "MID.PRT") {
      EXPECT_EQ(e.size_bytes, 5000u);
    }
    if (e.name == "SUBDIR") {
      EXPECT_EQ(e.attr & platform::kAttrDirectory, platform::kAttrDirectory);
    }
  }
  EXPECT_EQ(m->free_bytes(), mdir_free_bytes(img));
}

TEST(ImageMediumTest, ReadsDosfstoolsVolumesOfBothFatTypes) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  struct Case {
    const char* what;
    const char* mkfs;
    int kib;
  };
  for (const Case& c : {Case{"FAT12 1.44M", "-F 12", 1440}, Case{"FAT16 20M", "-F 16", 20480}}) {
    TempDir tmp;
    std::string img = tmp.path() + "/v.img";
    ASSERT_EQ(sh(std::string("mkfs.fat -C ") + c.mkfs + " -n WORDLOOM " + shell_quoted(img) + " " +
                 std::to_string(c.kib) + " >/dev/null")
                  .status,
              0)
        << c.what;
    ASSERT_TRUE(mcopy_in(img, "BIG.DAT", pattern(70000, 4)));
    ASSERT_EQ(sh("mmd -i " + shell_quoted(img) + " ::DIR ::DIR/DEEP").status, 0);
    ASSERT_TRUE(mcopy_in(img, "DIR/DEEP/X.TXT", "deep"));
    auto m = open_image(img);
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->label(), "WORDLOOM") << c.what;
    EXPECT_EQ(names(*m, {}), (std::vector<std::string>{"BIG.DAT", "DIR"})) << c.what;
    EXPECT_EQ(read_file(*m, {"BIG.DAT"}), pattern(70000, 4)) << c.what;
    EXPECT_EQ(read_file(*m, {"DIR", "DEEP", "X.TXT"}), "deep") << c.what;
  }
}

TEST(ImageMediumTest, OldDiskettesWithoutBootSectorFieldsAreKnownByMediaByteAndSize) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  for (int kib : {160, 180, 320, 360}) {
    TempDir tmp;
    std::string img = tmp.path() + "/old.img";
    ASSERT_EQ(
        sh("mformat -C -f " + std::to_string(kib) + " -i " + shell_quoted(img) + " ::").status, 0);
    ASSERT_TRUE(mcopy_in(img, "OLD.TXT", pattern(3000, kib)));
    std::string boot = TempDir::read_file(img).substr(0, 512);
    {
      std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
      std::string zeros(512, '\0');
      f.write(zeros.data(), 512);
    }
    {
      auto m = open_image(img);
      ASSERT_TRUE(m) << kib;
      EXPECT_EQ(m->label(), "") << kib;
      EXPECT_EQ(read_file(*m, {"OLD.TXT"}), pattern(3000, kib)) << kib;
      EXPECT_TRUE(write_file(*m, {"NEW.TXT"}, pattern(7000, 1))) << kib;
      m->flush();
    }
    // With its boot sector back, the tools read what was written.
    {
      std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
      f.write(boot.data(), 512);
    }
    EXPECT_EQ(mtype(img, "NEW.TXT"), pattern(7000, 1)) << kib;
    EXPECT_EQ(fsck_complaints(img), "") << kib;
  }
}

TEST(ImageMediumTest, HardDiskImagesUseTheirFirstFatPartition) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  for (uint8_t type : {0x01, 0x04, 0x06, 0x0E}) {
    TempDir tmp;
    std::string img = tmp.path() + "/hd.img";
    const uint32_t cylinders = type == 0x01 ? 10 : 40;
    const uint32_t sectors = cylinders * 16 * 63 - 63;
    ASSERT_EQ(
        sh("truncate -s " + std::to_string(cylinders * 16 * 63 * 512) + " " + shell_quoted(img))
            .status,
        0);
    write_mbr(img, type, sectors);
    std::string vol = testsupport::mtools_image(img, testsupport::kNewDiskPartition);
    ASSERT_EQ(sh("mformat -i " + shell_quoted(vol) + " -T " + std::to_string(sectors) +
                 " -h 16 -s 63 -H 63 -v HARDDISK ::")
                  .status,
              0);
    ASSERT_TRUE(mcopy_in(vol, "README.TXT", "on the hard disk"));
    {
      auto m = open_image(img);
      ASSERT_TRUE(m) << int{type};
      EXPECT_EQ(m->label(), "HARDDISK");
      EXPECT_EQ(read_file(*m, {"README.TXT"}), "on the hard disk");
      ASSERT_EQ(m->make_dir({"WORDLOOM"}), 0);
      EXPECT_TRUE(write_file(*m, {"WORDLOOM", "WL.FNT"}, pattern(40000, 5)));
      m->flush();
    }
    EXPECT_EQ(mtype(vol, "WORDLOOM/WL.FNT"), pattern(40000, 5)) << int{type};
    EXPECT_EQ(fsck_complaints(img, testsupport::kNewDiskPartition), "") << int{type};
  }
}

// Every kind of change, then the tools look: fsck finds nothing, mdir and
// mtype show exactly what was written, mlabel the label.
TEST(ImageMediumTest, WhatItWritesTheToolsReadExactly) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  std::string img = tmp.path() + "/w.img";
  ASSERT_EQ(sh("mformat -C -f 1200 -v LOOMS-PC -i " + shell_quoted(img) + " ::").status, 0);
  ASSERT_TRUE(mcopy_in(img, "A Long Name.txt", "has a long name"));
  ASSERT_TRUE(mcopy_in(img, "KEEP.TXT", "kept"));
  std::map<std::string, std::string> expect = {{"KEEP.TXT", "kept"}};
  {
    auto m = open_image(img);
    ASSERT_TRUE(m);
    for (size_t n : {0, 1, 511, 512, 513, 5000, 100000}) {
      std::string name = "F" + std::to_string(n) + ".DAT";
      ASSERT_TRUE(write_file(*m, {name}, pattern(n, static_cast<int>(n))));
      expect[name] = pattern(n, static_cast<int>(n));
    }
    // Deleting the long-named file takes its long-name entries too; its
    // slots are the first free ones, so the next file lands there.
    ASSERT_EQ(m->remove({"ALONGN~1.TXT"}), 0);
    ASSERT_TRUE(write_file(*m, {"FIRST.TXT"}, "first free slot"));
    expect["FIRST.TXT"] = "first free slot";
    EXPECT_EQ(names(*m, {})[0], "FIRST.TXT");
    // A subdirectory grows past its first cluster.
    ASSERT_EQ(m->make_dir({"SUB"}), 0);
    for (int i = 0; i < 40; ++i) {
      std::string name = "S" + std::to_string(i) + ".TXT";
      ASSERT_TRUE(write_file(*m, {"SUB", name}, pattern(i * 10, i)));
      expect["SUB/" + name] = pattern(i * 10, i);
    }
    ASSERT_EQ(m->make_dir({"SUB", "INNER"}), 0);
    // Moves and renames.
    ASSERT_EQ(m->rename({"F5000.DAT"}, {"SUB", "INNER", "MOVED.DAT"}), 0);
    expect["SUB/INNER/MOVED.DAT"] = expect["F5000.DAT"];
    expect.erase("F5000.DAT");
    ASSERT_EQ(m->rename({"F1.DAT"}, {"ONE.DAT"}), 0);
    expect["ONE.DAT"] = expect["F1.DAT"];
    expect.erase("F1.DAT");
    // Seek past the end, write: zeros in between; overwrite in the middle.
    std::unique_ptr<MediumFile> f;
    ASSERT_EQ(m->open({"F513.DAT"}, platform::Access::kReadWrite, &f), 0);
    ASSERT_EQ(f->seek(3000, 0), 3000);
    ASSERT_EQ(f->write("END", 3), 3);
    ASSERT_EQ(f->seek(100, 0), 100);
    ASSERT_EQ(f->write("MID", 3), 3);
    ASSERT_EQ(f->close(), 0);
    std::string& g = expect["F513.DAT"];
    g.resize(3000, '\0');
    g += "END";
    g.replace(100, 3, "MID");
    // Creating over a file empties it.
    ASSERT_TRUE(write_file(*m, {"F100000.DAT"}, "short now"));
    expect["F100000.DAT"] = "short now";
    ASSERT_EQ(m->remove({"F511.DAT"}), 0);
    expect.erase("F511.DAT");
    m->flush();
    for (const auto& [path, bytes] : expect) {
      platform::MediumPath p;
      size_t slash = path.find('/');
      std::string rest = path;
      while ((slash = rest.find('/')) != std::string::npos) {
        p.push_back(rest.substr(0, slash));
        rest = rest.substr(slash + 1);
      }
      p.push_back(rest);
      EXPECT_EQ(read_file(*m, p), bytes) << path;
    }
  }
  EXPECT_EQ(fsck_complaints(img), "");
  for (const auto& [path, bytes] : expect) EXPECT_EQ(mtype(img, path), bytes) << path;
  std::vector<std::string> root = mdir_names(img, "/");
  // FIRST.TXT took the long name's slot, SUB the short entry's after it.
  EXPECT_EQ(root, (std::vector<std::string>{"FIRST.TXT", "SUB", "KEEP.TXT", "F0.DAT", "ONE.DAT",
                                            "F512.DAT", "F513.DAT", "F100000.DAT"}));
  EXPECT_EQ(mdir_names(img, "/SUB/INNER"), (std::vector<std::string>{"MOVED.DAT"}));
  EXPECT_EQ(sh("mlabel -s -i " + shell_quoted(img) + " ::").out, " Volume label is LOOMS-PC   \n");
}

TEST(ImageMediumTest, FullVolumeGivesAShortWriteAndFullRootRefuses) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  std::string img = tmp.path() + "/small.img";
  ASSERT_EQ(sh("mformat -C -f 160 -i " + shell_quoted(img) + " ::").status, 0);
  std::string data = pattern(200 * 1024, 7);
  int64_t taken = 0;
  {
    auto m = open_image(img);
    ASSERT_TRUE(m);
    int64_t room = m->free_bytes();
    std::unique_ptr<MediumFile> f;
    ASSERT_EQ(m->create({"BIG.DAT"}, &f), 0);
    for (size_t at = 0; at < data.size(); at += 4096) {
      int32_t n = f->write(data.data() + at, 4096);
      ASSERT_GE(n, 0);
      taken += n;
      if (n < 4096) break;
    }
    EXPECT_EQ(taken, room);
    EXPECT_EQ(f->write("x", 1), 0) << "nothing more fits";
    EXPECT_EQ(f->close(), 0);
    EXPECT_EQ(m->free_bytes(), 0);
    // 64 root entries on a 160K diskette: the 64th file still fits, and an
    // empty file needs no cluster.
    int made = 1;
    while (made < 80) {
      std::unique_ptr<MediumFile> e;
      int32_t rc = m->create({"E" + std::to_string(made) + ".TXT"}, &e);
      if (rc < 0) {
        EXPECT_EQ(rc, -platform::kErrAccessDenied);
        break;
      }
      ++made;
    }
    EXPECT_EQ(made, 64);
    EXPECT_EQ(m->make_dir({"NOROOM"}), -platform::kErrAccessDenied);
    m->flush();
  }
  EXPECT_EQ(fsck_complaints(img), "");
  EXPECT_EQ(mtype(img, "BIG.DAT"), data.substr(0, static_cast<size_t>(taken)));
}

// An image inside a fault medium: each write of a scenario fails once in
// turn. Whatever failed, after the flush at disk reset the tools find a
// sound volume holding only whole files.
TEST(ImageMediumTest, AFailedWriteMidwayLeavesASoundVolume) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  std::string img = tmp.path() + "/f.img";
  ASSERT_EQ(sh("mformat -C -f 360 -i " + shell_quoted(img) + " ::").status, 0);
  ASSERT_TRUE(mcopy_in(img, "OLD.TXT", pattern(1500, 3)));
  const std::string blank = TempDir::read_file(img);
  auto moves = [](Medium& m, int n) {
    bool ok = write_file(m, {"NEW.DAT"}, pattern(5000, n));
    ok = m.make_dir({"DIR"}) == 0 && ok;
    ok = m.rename({"OLD.TXT"}, {"DIR", "OLD.TXT"}) == 0 && ok;
    return write_file(m, {"DIR", "MORE.DAT"}, pattern(3000, n)) && ok;
  };
  const std::function<bool(Medium&, int)> scenarios[] = {moves, busy_scenario};
  for (const auto& scenario : scenarios) {
    for (int n = 1;; ++n) {
      FaultImage f = fault_image(blank);
      ASSERT_TRUE(f.medium);
      f.fault->fail_nth(platform::FaultOp::kWrite, n);
      bool ok = scenario(*f.medium, n);
      f.fault->clear_faults();
      f.medium->flush();
      std::string bytes;
      ASSERT_TRUE(f.inner->get_file("F.IMG", &bytes));
      TempDir::write_file(img, bytes);
      EXPECT_EQ(fsck_complaints(img), "") << "write " << n << " failed";
      if (ok) break;  // the countdown went past the last write
      ASSERT_LT(n, 400);
    }
  }
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

// `:new=` makes images as DOS FORMAT leaves them: a diskette's boot sector
// fields are those mformat gives the same format; a hard disk has whole
// cylinders of 16 heads and 63 sectors with the volume at sector 63.
TEST(ImageMediumTest, NewImagesAreFormattedAsDosWould) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  struct Case {
    const char* format;
    int mformat_kib;     // diskette: the mformat -f size
    uint32_t cylinders;  // hard disk
  };
  const Case cases[] = {
      {"160K", 160, 0}, {"180K", 180, 0},  {"320K", 320, 0},   {"360K", 360, 0},
      {"720K", 720, 0}, {"1.2M", 1200, 0}, {"1.44M", 1440, 0}, {"2.88M", 2880, 0},
      {"1M", 0, 2},     {"15M", 0, 30},    {"16M", 0, 32},     {"40M", 0, 81},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string img = tmp.path() + "/new.img";
    std::string error;
    {
      auto m = platform::make_new_image_medium(img, c.format, "NEW DISK", &error);
      ASSERT_TRUE(m) << c.format << ": " << error;
      EXPECT_EQ(m->label(), "NEW DISK") << c.format;
      ASSERT_EQ(m->make_dir({"DIR"}), 0) << c.format;
      EXPECT_TRUE(write_file(*m, {"DIR", "FILE.DAT"}, pattern(20000, 2))) << c.format;
      m->flush();
    }
    std::string bytes = TempDir::read_file(img);
    long long offset = c.cylinders ? testsupport::kNewDiskPartition : 0;
    std::string vol = testsupport::mtools_image(img, offset);
    if (c.cylinders) {
      EXPECT_EQ(bytes.size(), c.cylinders * 16 * 63 * 512ull) << c.format;
      uint8_t type = static_cast<uint8_t>(bytes[0x1BE + 4]);
      uint32_t sectors = c.cylinders * 16 * 63 - 63;
      EXPECT_EQ(type, c.cylinders < 32 ? 0x01 : sectors < 65536 ? 0x04 : 0x06) << c.format;
      // FAT12 below 16M, FAT16 from there.
      EXPECT_EQ(bytes.substr(testsupport::kNewDiskPartition + 0x36, 5),
                c.cylinders < 32 ? "FAT12" : "FAT16")
          << c.format;
    } else {
      std::string ref = tmp.path() + "/ref.img";
      ASSERT_EQ(
          sh("mformat -C -f " + std::to_string(c.mformat_kib) + " -i " + shell_quoted(ref) + " ::")
              .status,
          0);
      std::string want = TempDir::read_file(ref);
      EXPECT_EQ(bytes.size(), want.size()) << c.format;
      // Sector size up to the heads: the same geometry and layout.
      EXPECT_EQ(bytes.substr(0x0B, 0x1C - 0x0B), want.substr(0x0B, 0x1C - 0x0B)) << c.format;
    }
    EXPECT_EQ(fsck_complaints(img, offset), "") << c.format;
    EXPECT_EQ(mtype(vol, "DIR/FILE.DAT"), pattern(20000, 2)) << c.format;
    EXPECT_EQ(sh("mlabel -s -i " + shell_quoted(vol) + " ::").out, " Volume label is NEW DISK   \n")
        << c.format;
    // An existing image is left as it is.
    auto again = platform::make_new_image_medium(img, "360K", "", &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(read_file(*again, {"DIR", "FILE.DAT"}), pattern(20000, 2)) << c.format;
  }
  std::string error;
  TempDir tmp;
  for (const char* bad : {"0M", "2048M", "100K", "1.2", "M", "", "01M"}) {
    EXPECT_FALSE(platform::make_new_image_medium(tmp.path() + "/x.img", bad, "", &error)) << bad;
    EXPECT_FALSE(platform::is_image_file(tmp.path() + "/x.img")) << bad;
  }
}

// A second program naming an image that is in use gets a clear error.
TEST(ImageMediumTest, AnImageInUseIsRefused) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  std::string img = tmp.path() + "/busy.img";
  std::string error;
  auto first = platform::make_new_image_medium(img, "360K", "", &error);
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(platform::make_image_medium(img, &error));
  EXPECT_EQ(error, "image '" + img + "' is in use by another program");
  first.reset();
  EXPECT_TRUE(platform::make_image_medium(img, &error)) << error;
}

// A run killed at any host write or sync while it makes a new image leaves
// nothing under the image's name, or the whole image; the next run with the
// same setting makes or mounts it, and what it gets is sound.
TEST(ImageMediumTest, AKillWhileANewImageIsMadeLeavesNoHalfImageUnderItsName) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  for (const char* format : {"360K", "4M"}) {
    // The host calls a whole making takes.
    int calls = 0;
    {
      TempDir tmp;
      platform::HostCallsOverride count({
          [&](int fd, const void* buf, size_t n, off_t at) {
            ++calls;
            return ::pwrite(fd, buf, n, at);
          },
          [&](int fd) {
            ++calls;
            return ::fsync(fd);
          },
          [&](int fd) {
            ++calls;
            return ::fdatasync(fd);
          },
      });
      std::string error;
      ASSERT_TRUE(platform::make_new_image_medium(tmp.path() + "/x.img", format, "", &error))
          << error;
    }
    ASSERT_GT(calls, 2) << format;
    for (int kill_at = 1; kill_at <= calls; ++kill_at) {
      TempDir tmp;
      const std::string img = tmp.path() + "/new.img";
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int seen = 0;
        auto stop = [&] {
          if (++seen == kill_at) ::_exit(9);  // as a kill: nothing more reaches the host
        };
        platform::HostCallsOverride cut({
            [&](int fd, const void* buf, size_t n, off_t at) {
              stop();
              return ::pwrite(fd, buf, n, at);
            },
            [&](int fd) {
              stop();
              return ::fsync(fd);
            },
            [&](int fd) {
              stop();
              return ::fdatasync(fd);
            },
        });
        std::string error;
        (void)platform::make_new_image_medium(img, format, "", &error);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << format << " at " << kill_at;
      const std::string what = std::string(format) + " killed at host call " +
                               std::to_string(kill_at) + " of " + std::to_string(calls);
      if (platform::is_image_file(img)) {
        EXPECT_EQ(testsupport::fsck_complaints(
                      img, std::string(format) == "4M" ? testsupport::kNewDiskPartition : 0),
                  "")
            << what;
      }
      std::string error;
      EXPECT_TRUE(platform::make_new_image_medium(img, format, "", &error))
          << what << ": " << error;
      EXPECT_EQ(testsupport::fsck_complaints(
                    img, std::string(format) == "4M" ? testsupport::kNewDiskPartition : 0),
                "")
          << what;
      EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/.new.img.new")) << what;
    }
  }
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

// Small reads come from the image blocks kept; a write through another handle, and
// emptying the file, are seen at once.
TEST(ImageMediumTest, HandlesSeeEachOthersWrites) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  std::string img = tmp.path() + "/r.img";
  ASSERT_EQ(sh("mformat -C -f 360 -i " + shell_quoted(img) + " ::").status, 0);
  ASSERT_TRUE(mcopy_in(img, "DATA.BIN", pattern(10000, 1)));
  auto m = open_image(img);
  ASSERT_TRUE(m);
  std::unique_ptr<MediumFile> reader, writer, again;
  ASSERT_EQ(m->open({"DATA.BIN"}, platform::Access::kRead, &reader), 0);
  char buf[16];
  ASSERT_EQ(reader->read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), pattern(10000, 1).substr(0, 10));
  ASSERT_EQ(m->open({"DATA.BIN"}, platform::Access::kReadWrite, &writer), 0);
  ASSERT_EQ(writer->seek(5000, 0), 5000);
  ASSERT_EQ(writer->write("CHANGED", 7), 7);
  ASSERT_EQ(reader->seek(5000, 0), 5000);
  ASSERT_EQ(reader->read(buf, 7), 7);
  EXPECT_EQ(std::string(buf, 7), "CHANGED");
  ASSERT_EQ(m->create({"DATA.BIN"}, &again), 0);
  ASSERT_EQ(reader->seek(0, 0), 0);
  EXPECT_EQ(reader->read(buf, 10), 0) << "emptied";
  // A size that grew within the last cluster is listed at once and is on
  // the image after a flush, the file still open.
  ASSERT_EQ(again->write("abc", 3), 3);
  ASSERT_EQ(again->write("def", 3), 3);
  std::vector<DirEntry> entries;
  ASSERT_EQ(m->list({}, &entries), 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size_bytes, 6u);
  m->flush();
  EXPECT_EQ(mtype(img, "DATA.BIN"), "abcdef");
  EXPECT_EQ(fsck_complaints(img), "");
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

// The power lost at each operation of the image's host file in turn: what is
// left on the image holds every file with a chain that fits its size, at
// worst with clusters that no file owns (fsck.fat -n finds nothing else).
TEST(ImageMediumTest, PowerLostAtAnyWriteLeavesAtWorstLostClusters) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  std::string img = tmp.path() + "/k.img";
  ASSERT_EQ(sh("mformat -C -f 360 -i " + shell_quoted(img) + " ::").status, 0);
  const std::string blank = TempDir::read_file(img);
  for (int64_t n = 1;; ++n) {
    FaultImage f = fault_image(blank);
    ASSERT_TRUE(f.medium);
    f.fault->power_off_at(n);
    bool ok = busy_scenario(*f.medium, 5);
    f.medium->flush();
    f.medium.reset();
    std::string bytes;
    ASSERT_TRUE(f.inner->get_file("F.IMG", &bytes));
    TempDir::write_file(img, bytes);
    EXPECT_EQ(beyond_lost_clusters(fsck_complaints(img)), "") << "power lost at operation " << n;
    if (ok) break;
    ASSERT_LT(n, 400);
  }
}

// The same on an image file of the host, whose writes are gathered in runs
// that reach the host in an order of their own: the power cut at each pwrite
// in turn (it and every later one never reach the file).
int64_t power_cut_after = -1;  // pwrites that reach the file; -1: all
int64_t pwrites_seen = 0;
ssize_t cut_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  ++pwrites_seen;
  if (power_cut_after >= 0 && pwrites_seen > power_cut_after) {
    return static_cast<ssize_t>(n);  // lost with the power
  }
  return ::pwrite(fd, buf, n, offset);
}

// The order in which gathered writes reach the host: a file's bytes never
// before a FAT or directory write made earlier (its clusters may have been
// freed there), and never after one made later; FAT and directory writes in
// their order; what may be gathered is. Each case is a sequence of writes
// (d: a file's bytes, m: FAT or directory) of 64 bytes at an offset; before
// says which write's bytes must reach the host before which.
struct Pwrite {
  off_t at;
  size_t n;
};
std::vector<Pwrite> pwrites_made;
ssize_t recording_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  pwrites_made.push_back({offset, n});
  return ::pwrite(fd, buf, n, offset);
}

TEST(ImageMediumTest, GatheredWritesReachTheHostInTheOrderTheFatLayerNeeds) {
  struct Write {
    char kind;
    off_t at;
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
    std::vector<std::pair<int, int>> before;  // (i, j): write i lands before write j
    size_t pwrites;                           // how many reach the host
  } cases[] = {
      {"file bytes that continue a run started before a FAT write wait for it",
       {{'d', 40960}, {'m', 1024}, {'d', 41024}},
       {{0, 1}, {1, 2}},
       3},
      {"a FAT write after file bytes waits for them",
       {{'m', 1024}, {'d', 40960}, {'m', 1088}},
       {{0, 1}, {1, 2}},
       3},
      {"file bytes gather in any run started after the last FAT write",
       {{'m', 1024}, {'d', 40960}, {'d', 81920}, {'d', 41024}, {'d', 81984}},
       {{0, 1}, {0, 2}},
       3},
      {"a FAT write that joins a run of file bytes closes it to the bytes after it",
       {{'d', 40960}, {'d', 41024}, {'m', 41088}, {'d', 41152}},
       {{1, 3}, {2, 3}},
       2},
      {"FAT writes that continue each other gather",
       {{'m', 1024}, {'m', 1088}, {'m', 1152}},
       {},
       1},
      {"more runs than are kept: all go out first",
       {{'d', 40960}, {'d', 81920}, {'d', 122880}, {'d', 163840}, {'d', 204800}, {'m', 1024}},
       {{0, 5}, {4, 5}},
       6},
  };
  platform::HostCallsOverride recording({recording_pwrite, nullptr, nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string img = tmp.path() + "/o.img";
    TempDir::write_file(img, std::string(360 * 1024, '\0'));
    std::string error;
    std::unique_ptr<platform::ImageFile> f = platform::open_host_image_file(img, &error);
    ASSERT_TRUE(f) << error;
    ASSERT_TRUE(f->reserve(0, 360 * 1024));
    pwrites_made.clear();
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const std::string bytes(64, static_cast<char>('A' + i));
      const Write& w = c.writes[i];
      ASSERT_TRUE(w.kind == 'd' ? f->write_data_at(w.at, bytes.data(), 64)
                                : f->write_at(w.at, bytes.data(), 64));
    }
    ASSERT_TRUE(f->sync());
    EXPECT_EQ(pwrites_made.size(), c.pwrites);
    // The pwrite that carried each write's bytes.
    auto carrier = [&](size_t i) {
      for (size_t k = 0; k < pwrites_made.size(); ++k) {
        const Pwrite& p = pwrites_made[k];
        if (p.at <= c.writes[i].at && c.writes[i].at + 64 <= p.at + static_cast<off_t>(p.n)) {
          return static_cast<int>(k);
        }
      }
      return -1;
    };
    for (auto [i, j] : c.before) {
      EXPECT_LT(carrier(static_cast<size_t>(i)), carrier(static_cast<size_t>(j)))
          << "write " << i << " before write " << j;
    }
    f.reset();
    const std::string held = TempDir::read_file(img);
    for (size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(held.substr(static_cast<size_t>(c.writes[i].at), 64),
                std::string(64, static_cast<char>('A' + i)));
    }
  }
}

// A file grown in small writes from the last clusters that one FAT sector
// maps on into the next sector's, while a second file grows beside it, on an
// image whose first free cluster is a few before that sector boundary.
bool grow_across_fat_sector(Medium& m, uint32_t cluster_bytes, int seed) {
  std::unique_ptr<MediumFile> a, b;
  if (m.create({"GROW.DAT"}, &a) < 0 || m.create({"BESIDE.DAT"}, &b) < 0) return false;
  const std::string bytes_a = pattern(14 * cluster_bytes, seed);
  const std::string bytes_b = pattern(3 * cluster_bytes, seed + 1);
  const size_t step = cluster_bytes / 2 + 100;
  bool ok = true;
  for (size_t at = 0, k = 0; at < bytes_a.size(); at += step, ++k) {
    uint32_t n = static_cast<uint32_t>(std::min(step, bytes_a.size() - at));
    ok = a->write(bytes_a.data() + at, n) == static_cast<int32_t>(n) && ok;
    if (k % 8 == 7)
      ok = b->write(bytes_b.data(), cluster_bytes) == static_cast<int32_t>(cluster_bytes) && ok;
  }
  ok = a->close() == 0 && ok;
  return b->close() == 0 && ok;
}

// The power cut at each pwrite of the image's host file in turn (it and every
// later one never reach the file): at worst clusters no file owns. On a blank
// 360K diskette with the busy scenario, and with a file growing from one FAT
// sector into the next on each kind of FAT: a FAT12 diskette of 1 KiB and one
// of 512-byte clusters (where entry 341 straddles the first two sectors) and
// a FAT16 volume with 64 FAT sectors (256 entries each).
TEST(ImageMediumTest, PowerLostAtAnyHostWriteLeavesAtWorstLostClusters) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  struct Case {
    const char* what;
    const char* make;  // the command that formats $IMG
    uint32_t cluster_bytes;
    uint32_t filled;  // clusters taken by FILL.DAT before the run (0: none)
  } cases[] = {
      {"360K blank, busy", "mformat -C -f 360 -i \"$IMG\" ::", 1024, 0},
      {"360K, across FAT sector 1", "mformat -C -f 360 -i \"$IMG\" ::", 1024, 333},
      {"1.44M, across FAT sector 1", "mformat -C -f 1440 -i \"$IMG\" ::", 512, 333},
      {"1.44M, across FAT sector 2", "mformat -C -f 1440 -i \"$IMG\" ::", 512, 675},
      {"32M FAT16, across FAT sector 1", "mkfs.fat -F 16 -C \"$IMG\" 32768 >/dev/null", 2048, 248},
  };
  platform::HostCallsOverride cut({cut_pwrite, nullptr, nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::string img = tmp.path() + "/h.img";
    ASSERT_EQ(sh("IMG=" + shell_quoted(img) + "; " + c.make).status, 0);
    const std::string fill = pattern(size_t{c.filled} * c.cluster_bytes, 3);
    if (c.filled > 0) {
      ASSERT_TRUE(mcopy_in(img, "FILL.DAT", fill));
    }
    const std::string blank = TempDir::read_file(img);
    for (int64_t n = 0;; ++n) {
      TempDir::write_file(img, blank);
      power_cut_after = n;
      pwrites_seen = 0;
      std::string error;
      std::unique_ptr<Medium> m = platform::make_image_medium(img, &error);
      ASSERT_TRUE(m) << error;
      ASSERT_TRUE(c.filled ? grow_across_fat_sector(*m, c.cluster_bytes, 7) : busy_scenario(*m, 7));
      m->flush();
      m.reset();
      EXPECT_EQ(beyond_lost_clusters(fsck_complaints(img)), "") << "power lost at pwrite " << n;
      if (n >= pwrites_seen) break;  // the whole run reached the file
      ASSERT_LT(n, 400);
    }
    // Whole, the scenario's files are there.
    EXPECT_EQ(fsck_complaints(img), "");
    if (c.filled) {
      EXPECT_EQ(mtype(img, "GROW.DAT"), pattern(14 * c.cluster_bytes, 7));
      EXPECT_EQ(mtype(img, "FILL.DAT"), fill);
    } else {
      EXPECT_EQ(mtype(img, "A.DAT"), pattern(9000, 7));
      EXPECT_EQ(mtype(img, "SUB/C.DAT"), pattern(2500, 9));
    }
  }
}

// The FAT entry of cluster c, read from the image's first FAT copy.
uint32_t image_fat_entry(const std::string& bytes, size_t fat_at, bool fat12, uint32_t c) {
  auto byte = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[fat_at + i]));
  };
  if (!fat12) return byte(2 * size_t{c}) | byte(2 * size_t{c} + 1) << 8;
  const size_t i = c + c / 2;
  const uint32_t v = byte(i) | byte(i + 1) << 8;
  return c & 1 ? v >> 4 : v & 0xFFF;
}

// A FAT12 entry of 12 bits that begins in one FAT sector and ends in the next
// (341, 682 and 1365 on 512-byte sectors): a file whose chain ends there leaves the end mark
// whole in both sectors, on the image the tools read.
TEST(ImageMediumTest, AChainEndingOnAnEntryAcrossTwoFatSectorsIsWrittenWhole) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  struct Case {
    int kib;
    uint32_t cluster_bytes;
    uint32_t last;  // the chain's last cluster, from 2 on a blank diskette
  } cases[] = {{360, 1024, 341}, {1440, 512, 341}, {1440, 512, 682}, {1440, 512, 1365}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kib) + "K, chain ending on " + std::to_string(c.last));
    TempDir tmp;
    std::string img = tmp.path() + "/s.img";
    ASSERT_EQ(
        sh("mformat -C -f " + std::to_string(c.kib) + " -i " + shell_quoted(img) + " ::").status,
        0);
    const std::string data = pattern(size_t{c.last - 1} * c.cluster_bytes - 10, c.kib);
    {
      auto m = open_image(img);
      ASSERT_TRUE(m);
      ASSERT_TRUE(write_file(*m, {"LAST.DAT"}, data));
      m->flush();
    }
    const std::string bytes = TempDir::read_file(img);
    const size_t i = c.last + c.last / 2;
    ASSERT_NE(i / 512, (i + 1) / 512) << "the entry lies in one sector";
    EXPECT_GE(image_fat_entry(bytes, 512, true, c.last), 0xFF8u);
    EXPECT_EQ(image_fat_entry(bytes, 512, true, c.last + 1), 0u) << "the chain ends there";
    EXPECT_EQ(fsck_complaints(img), "");
    EXPECT_EQ(mtype(img, "LAST.DAT"), data);
  }
}

// What a delete, a cut and a create over a file free is counted free again
// at once: the free space the medium reports (the room checks' and the
// status line's figure) comes back to where it was, and agrees with what the
// tools count on the image and with a count made afresh at the next mount.
TEST(ImageMediumTest, FreedClustersCountFreeAgain) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  struct Case {
    const char* what;
    const char* make;
    int64_t cluster_bytes;
  } cases[] = {
      {"360K", "mformat -C -f 360 -i \"$IMG\" ::", 1024},
      {"1.44M", "mformat -C -f 1440 -i \"$IMG\" ::", 512},
      {"32M FAT16", "mkfs.fat -F 16 -C \"$IMG\" 32768 >/dev/null", 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::string img = tmp.path() + "/f.img";
    ASSERT_EQ(sh("IMG=" + shell_quoted(img) + "; " + c.make).status, 0);
    const int64_t k = c.cluster_bytes;
    int64_t blank = 0;
    {
      auto m = open_image(img);
      ASSERT_TRUE(m);
      blank = m->free_bytes();
      ASSERT_TRUE(write_file(*m, {"A.DAT"}, pattern(static_cast<size_t>(5 * k + 1), 1)));
      ASSERT_TRUE(write_file(*m, {"B.DAT"}, pattern(static_cast<size_t>(300 * k), 2)));
      EXPECT_EQ(m->free_bytes(), blank - 306 * k);
      ASSERT_EQ(m->remove({"A.DAT"}), 0);
      EXPECT_EQ(m->free_bytes(), blank - 300 * k) << "after a delete";
      std::unique_ptr<MediumFile> f;
      ASSERT_EQ(m->open({"B.DAT"}, platform::Access::kReadWrite, &f), 0);
      ASSERT_EQ(f->resize(k + 1), k + 1);
      ASSERT_EQ(f->close(), 0);
      EXPECT_EQ(m->free_bytes(), blank - 2 * k) << "after a cut";
      ASSERT_TRUE(write_file(*m, {"B.DAT"}, ""));
      EXPECT_EQ(m->free_bytes(), blank) << "after a create over the file";
      ASSERT_TRUE(write_file(*m, {"C.DAT"}, pattern(static_cast<size_t>(3 * k), 3)));
      EXPECT_EQ(m->free_bytes(), blank - 3 * k);
      m->flush();
    }
    EXPECT_EQ(fsck_complaints(img), "");
    EXPECT_EQ(mdir_free_bytes(img), blank - 3 * k);
    auto again = open_image(img);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->free_bytes(), blank - 3 * k);
  }
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

// What the medium keeps in memory (image blocks, a file's growth not yet on
// the image) never differs from what it reports: a second handle reads what
// the first wrote, long reads and short ones agree, and names created,
// renamed and deleted show at once, in a directory grown past one cluster;
// after a flush the tools find the same.
TEST(ImageMediumTest, WhatIsKeptInMemoryAgreesWithEveryLaterCall) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  std::string img = tmp.path() + "/c.img";
  ASSERT_EQ(sh("mformat -C -f 1440 -i " + shell_quoted(img) + " ::").status, 0);
  auto m = open_image(img);
  ASSERT_TRUE(m);
  const std::string data = pattern(70000, 9);
  std::unique_ptr<MediumFile> w, r;
  ASSERT_EQ(m->create({"GROW.DAT"}, &w), 0);
  ASSERT_EQ(m->open({"GROW.DAT"}, platform::Access::kRead, &r), 0);
  size_t written = 0;
  for (uint32_t n : {100u, 5000u, 20000u, 256u, 44644u}) {
    ASSERT_EQ(w->write(data.data() + written, n), static_cast<int32_t>(n));
    written += n;
    // The growth is not yet on the image; the reader and the listing see it.
    std::vector<DirEntry> entries;
    ASSERT_EQ(m->list({}, &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size_bytes, written);
    ASSERT_EQ(r->seek(0, 0), 0);
    std::string got(written, '\0');
    ASSERT_EQ(r->read(got.data(), static_cast<uint32_t>(written)), static_cast<int32_t>(written));
    EXPECT_EQ(got, data.substr(0, written)) << "one long read after " << written;
  }
  // Rewritten in the middle by the writer: the reader's short reads see it.
  ASSERT_EQ(w->seek(30000, 0), 30000);
  ASSERT_EQ(w->write("NEW BYTES", 9), 9);
  std::string want = data;
  want.replace(30000, 9, "NEW BYTES");
  ASSERT_EQ(r->seek(29990, 0), 29990);
  char buf[40];
  ASSERT_EQ(r->read(buf, 30), 30);
  EXPECT_EQ(std::string(buf, 30), want.substr(29990, 30));
  ASSERT_EQ(w->close(), 0);
  ASSERT_EQ(r->close(), 0);
  EXPECT_EQ(read_file(*m, {"GROW.DAT"}), want);

  // A directory past its first cluster (16 entries of 512 bytes).
  ASSERT_EQ(m->make_dir({"DIR"}), 0);
  std::vector<std::string> made;
  for (int i = 0; i < 40; ++i) {
    std::string name = "F" + std::to_string(i) + ".TXT";
    ASSERT_TRUE(write_file(*m, {"DIR", name}, pattern(10 + i, i))) << name;
    made.push_back(name);
  }
  ASSERT_EQ(m->rename({"DIR", "F3.TXT"}, {"DIR", "THREE.TXT"}), 0);
  made[3] = "THREE.TXT";
  ASSERT_EQ(m->remove({"DIR", "F7.TXT"}), 0);
  made.erase(made.begin() + 7);
  ASSERT_EQ(m->rename({"DIR", "F9.TXT"}, {"MOVED.TXT"}), 0);
  made.erase(made.begin() + 8);
  EXPECT_EQ(names(*m, {"DIR"}), made);
  EXPECT_EQ(names(*m, {}), (std::vector<std::string>{"GROW.DAT", "DIR", "MOVED.TXT"}));
  EXPECT_EQ(read_file(*m, {"MOVED.TXT"}), pattern(19, 9));
  EXPECT_EQ(read_file(*m, {"DIR", "THREE.TXT"}), pattern(13, 3));
  uint8_t attr = 0;
  EXPECT_EQ(m->attributes({"DIR", "F7.TXT"}, &attr), -platform::kErrFileNotFound);
  // A new file takes the slot the deleted one left.
  ASSERT_TRUE(write_file(*m, {"DIR", "LATE.TXT"}, "late"));
  made.insert(made.begin() + 7, "LATE.TXT");
  EXPECT_EQ(names(*m, {"DIR"}), made);

  // The directory renamed: found under its new name only.
  ASSERT_EQ(m->rename({"DIR"}, {"FOLDER"}), 0);
  EXPECT_EQ(read_file(*m, {"FOLDER", "LATE.TXT"}), "late");
  EXPECT_EQ(m->attributes({"DIR", "LATE.TXT"}, &attr), -platform::kErrPathNotFound);
  EXPECT_EQ(names(*m, {"FOLDER"}), made);

  m->flush();
  EXPECT_EQ(fsck_complaints(img), "");
  EXPECT_EQ(mdir_names(img, "FOLDER"), made);
  EXPECT_EQ(mtype(img, "GROW.DAT"), want);
  EXPECT_EQ(mtype(img, "FOLDER/LATE.TXT"), "late");
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

// A sparse image on a host disk with less room than the volume: the write
// that meets the full host disk is the one that fails (its room is reserved
// before it takes bytes, so no gathered write fails later), close and the
// flush succeed, and the image holds a sound volume with exactly the bytes
// the writes took.
TEST(ImageMediumTest, AFullHostDiskFailsTheWriteThatMeetsIt) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  testsupport::SmallDisk disk("1m");
  ASSERT_TRUE(disk.mounted());
  const std::string img = disk.path() + "/hd.img";
  std::string error;
  auto m = platform::make_new_image_medium(img, "4M", "", &error);
  ASSERT_TRUE(m) << error;
  const std::string data = pattern(4 << 20, 4);
  std::unique_ptr<MediumFile> f;
  ASSERT_EQ(m->create({"BIG.DAT"}, &f), 0);
  size_t taken = 0;
  int32_t rc = 0;
  for (uint32_t n = 700; taken + n <= data.size(); taken += static_cast<size_t>(rc)) {
    rc = f->write(data.data() + taken, n);
    if (rc != static_cast<int32_t>(n)) break;
  }
  EXPECT_EQ(rc, -platform::kErrWriteFault) << "after " << taken << " bytes";
  EXPECT_GT(taken, 256u << 10);
  EXPECT_LT(taken, 1u << 20);
  EXPECT_EQ(f->close(), 0);
  m->flush();
  m.reset();
  EXPECT_EQ(fsck_complaints(img, testsupport::kNewDiskPartition), "");
  const std::string got =
      mtype(testsupport::mtools_image(img, testsupport::kNewDiskPartition), "BIG.DAT");
  EXPECT_TRUE(got == data.substr(0, taken)) << got.size() << " bytes read, " << taken << " taken";
}

}  // namespace
}  // namespace platformtest
