// Damaged images: what cannot be mounted is refused with a reason; damage met
// later fails the call with a DOS error; in every case the image file's bytes
// stay exactly as they were. The check before a program's first change puts
// right what an interrupted run leaves and refuses to write over the rest.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "platform/media/media.h"
#include "tests/support/fat_tools.h"
#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

using platform::Medium;
using platform::MediumFile;
using testsupport::TempDir;

// A 360K diskette (FAT12, 1 KiB clusters, FATs at sectors 1 and 3, root at
// sector 5) made by mtools: A.TXT (3 clusters), B.TXT (1), SUB\C.TXT.
struct Diskette {
  std::string bytes;

  static constexpr size_t kFat = 512, kFatBytes = 1024, kRoot = 5 * 512;

  uint32_t fat(uint32_t c) const {
    size_t i = kFat + c + c / 2;
    uint32_t v = static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    return c & 1 ? v >> 4 : v & 0xFFF;
  }
  void set_fat(uint32_t c, uint32_t v) {
    for (size_t copy = 0; copy < 2; ++copy) {
      size_t i = kFat + copy * kFatBytes + c + c / 2;
      uint32_t w = static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
      w = c & 1 ? (w & 0x000F) | (v << 4) : (w & 0xF000) | v;
      bytes[i] = static_cast<char>(w);
      bytes[i + 1] = static_cast<char>(w >> 8);
    }
  }
  // Offset of the root entry with the padded 11-character name.
  size_t entry(const char* padded) const {
    for (size_t at = kRoot; at < kRoot + 112 * 32; at += 32) {
      if (bytes.compare(at, 11, padded) == 0) return at;
    }
    ADD_FAILURE() << "no entry " << padded;
    return kRoot;
  }
  uint32_t first(const char* padded) const {
    size_t at = entry(padded) + 26;
    return static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8);
  }
  void set16(size_t at, uint32_t v) {
    bytes[at] = static_cast<char>(v);
    bytes[at + 1] = static_cast<char>(v >> 8);
  }
  std::vector<uint32_t> chain(uint32_t c) const {
    std::vector<uint32_t> out;
    for (; c >= 2 && c < 0xFF8 && out.size() < 10; c = fat(c)) out.push_back(c);
    return out;
  }
};

Diskette make_diskette(int kib = 360) {
  TempDir tmp;
  std::string img = tmp.path() + "/d.img";
  Diskette d;
  if (!testsupport::have_fat_tools()) return d;
  EXPECT_EQ(testsupport::sh("mformat -C -f " + std::to_string(kib) + " -i " +
                            testsupport::shell_quoted(img) + " ::")
                .status,
            0);
  testsupport::mcopy_in(img, "A.TXT", std::string(3000, 'a'));
  testsupport::mcopy_in(img, "B.TXT", std::string(100, 'b'));
  EXPECT_EQ(testsupport::sh("mmd -i " + testsupport::shell_quoted(img) + " ::SUB").status, 0);
  testsupport::mcopy_in(img, "SUB/C.TXT", std::string(10, 'c'));
  d.bytes = TempDir::read_file(img);
  return d;
}

// On 720K: a 360K image with a broken boot sector is still known by its
// size and media byte, as the oldest diskettes are.
TEST(ImageDamageTest, ImagesThatCannotBeMountedAreRefusedUntouched) {
  Diskette base = make_diskette(720);
  ASSERT_EQ(base.bytes.size(), 737280u);
  struct Case {
    const char* what;
    std::function<void(Diskette&)> damage;
    const char* reason;  // part of the message
  };
  const Case cases[] = {
      {"sector size 100", [](Diskette& d) { d.set16(0x0B, 100); }, "sector size 100"},
      {"3 sectors a cluster", [](Diskette& d) { d.bytes[0x0D] = 3; }, "cluster size"},
      {"no FAT", [](Diskette& d) { d.bytes[0x10] = 0; }, "out of range"},
      {"no root entries", [](Diskette& d) { d.set16(0x11, 0); }, "out of range"},
      {"FAT too small", [](Diskette& d) { d.set16(0x16, 0); }, "out of range"},
      {"volume longer than the file", [](Diskette& d) { d.set16(0x13, 1600); }, "past the end"},
      {"no data area", [](Diskette& d) { d.set16(0x13, 10); }, "no data area"},
      {"file cut short", [](Diskette& d) { d.bytes.resize(200000); }, "past the end"},
      {"no boot sector, unknown size",
       [](Diskette& d) {
         std::fill(d.bytes.begin(), d.bytes.begin() + 512, '\0');
         d.bytes.resize(300000);
       },
       "no FAT12, FAT16 or FAT32"},
      {"partition outside the file",
       [](Diskette& d) { d.bytes.replace(0, 512, testsupport::mbr_sector(0x06, 63, 60000)); },
       "partition outside the file"},
      {"partition without a volume",
       [](Diskette& d) { d.bytes.replace(0, 512, testsupport::mbr_sector(0x04, 63, 100)); },
       "partition that holds no usable FAT volume"},
  };
  for (const Case& c : cases) {
    Diskette d = base;
    c.damage(d);
    TempDir tmp;
    std::string img = tmp.path() + "/bad.img";
    TempDir::write_file(img, d.bytes);
    std::string error;
    EXPECT_FALSE(platform::make_image_medium(img, &error)) << c.what;
    EXPECT_NE(error.find(img), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(TempDir::read_file(img), d.bytes) << c.what;
  }
}

TEST(ImageDamageTest, DamageMetLaterFailsTheCallAndChangesNothing) {
  Diskette base = make_diskette();
  ASSERT_EQ(base.bytes.size(), 368640u);
  const uint32_t a = base.first("A       TXT"), b = base.first("B       TXT"),
                 sub = base.first("SUB        ");
  const std::vector<uint32_t> a_chain = base.chain(a);
  ASSERT_EQ(a_chain.size(), 3u);
  struct Case {
    const char* what;
    std::function<void(Diskette&)> damage;
    std::vector<std::string> broken;  // what must fail: "A.TXT", "B.TXT", "SUB"
  };
  const Case cases[] = {
      {"chain loops", [&](Diskette& d) { d.set_fat(a_chain[2], a_chain[0]); }, {"A.TXT"}},
      {"chain leaves the volume", [&](Diskette& d) { d.set_fat(a_chain[1], 0xF00); }, {"A.TXT"}},
      {"chain runs into a free cluster",
       [&](Diskette& d) { d.set_fat(a_chain[1], 300); },
       {"A.TXT"}},
      {"chain marked bad", [&](Diskette& d) { d.set_fat(a_chain[0], 0xFF7); }, {"A.TXT"}},
      {"size longer than the chain",
       [&](Diskette& d) { d.set16(d.entry("A       TXT") + 28, 9000); },
       {"A.TXT"}},
      {"size shorter than the chain",
       [&](Diskette& d) { d.set16(d.entry("A       TXT") + 28, 10); },
       {"A.TXT"}},
      {"first cluster out of range",
       [&](Diskette& d) { d.set16(d.entry("B       TXT") + 26, 5000); },
       {"B.TXT"}},
      {"two files share a cluster",
       [&](Diskette& d) {
         d.set_fat(b, 0);
         d.set16(d.entry("B       TXT") + 26, a_chain[2]);
       },
       {"A.TXT", "B.TXT"}},
      {"directory loops into itself",
       [&](Diskette& d) {
         // SUB's C.TXT entry becomes a directory entry pointing back at SUB.
         size_t at = 12 * 512 + (sub - 2) * 1024 + 2 * 32;
         d.bytes[at + 11] = 0x10;
         d.set16(at + 26, sub);
       },
       {"SUB"}},
      {"directory with no cluster",
       [&](Diskette& d) { d.set16(d.entry("SUB        ") + 26, 0); },
       {"SUB"}},
  };
  for (const Case& c : cases) {
    Diskette d = base;
    c.damage(d);
    TempDir tmp;
    std::string img = tmp.path() + "/bad.img";
    TempDir::write_file(img, d.bytes);
    {
      std::string error;
      std::unique_ptr<Medium> m = platform::make_image_medium(img, &error);
      ASSERT_TRUE(m) << c.what << ": " << error;
      const int32_t damaged = -platform::kErrGeneralFailure;
      for (const std::string& name : c.broken) {
        std::unique_ptr<MediumFile> f;
        if (name == "SUB") {
          std::vector<platform::DirEntry> entries;
          EXPECT_EQ(m->list({"SUB"}, &entries), damaged) << c.what;
          EXPECT_EQ(m->open({"SUB", "C.TXT"}, platform::Access::kRead, &f), damaged) << c.what;
          EXPECT_EQ(m->create({"SUB", "NEW.TXT"}, &f), damaged) << c.what;
          EXPECT_EQ(m->make_dir({"SUB", "NEW"}), damaged) << c.what;
          EXPECT_EQ(m->rename({"B.TXT"}, {"SUB", "B.TXT"}), damaged) << c.what;
          continue;
        }
        EXPECT_EQ(m->open({name}, platform::Access::kRead, &f), damaged) << c.what << " " << name;
        EXPECT_EQ(m->open({name}, platform::Access::kReadWrite, &f), damaged) << c.what;
        EXPECT_EQ(m->create({name}, &f), damaged) << c.what << " " << name;
        EXPECT_EQ(m->remove({name}), damaged) << c.what << " " << name;
        EXPECT_EQ(m->rename({name}, {"SUB", "MOVED.TXT"}), damaged) << c.what << " " << name;
      }
      // The rest of the volume still works, and what it writes never takes
      // a damaged cluster.
      std::vector<platform::DirEntry> root;
      EXPECT_EQ(m->list({}, &root), 0) << c.what;
      m->flush();
    }
    EXPECT_EQ(TempDir::read_file(img), d.bytes) << c.what;
  }
}

// A chain that runs into a free cluster marks that cluster damaged: a new
// file never takes it (it would be cross-linked with the damaged chain), nor
// is it counted free; the files written around it are whole.
TEST(ImageDamageTest, AFreeClusterMarkedDamagedIsNeverHandedOut) {
  Diskette d = make_diskette();
  ASSERT_EQ(d.bytes.size(), 368640u);
  const std::vector<uint32_t> a_chain = d.chain(d.first("A       TXT"));
  ASSERT_EQ(a_chain.size(), 3u);
  uint32_t first_free = 2;
  while (d.fat(first_free) != 0) ++first_free;
  d.set_fat(a_chain[1], first_free);  // A.TXT now runs on into the first free cluster
  TempDir tmp;
  std::string img = tmp.path() + "/bad.img";
  TempDir::write_file(img, d.bytes);
  {
    std::string error;
    std::unique_ptr<Medium> m = platform::make_image_medium(img, &error);
    ASSERT_TRUE(m) << error;
    const int64_t free_before = m->free_bytes();
    uint32_t zero_entries = 0;
    for (uint32_t c = 2; c < 2 + 354; ++c) zero_entries += d.fat(c) == 0 ? 1 : 0;
    EXPECT_EQ(free_before, int64_t{zero_entries - 1} * 1024) << "counted free";
    std::unique_ptr<MediumFile> f;
    ASSERT_EQ(m->create({"NEW.TXT"}, &f), 0);
    const std::string data(2500, 'n');
    ASSERT_EQ(f->write(data.data(), 2500), 2500);
    ASSERT_EQ(f->close(), 0);
    EXPECT_EQ(m->free_bytes(), free_before - 3 * 1024);
    m->flush();
  }
  Diskette after{TempDir::read_file(img)};
  const std::vector<uint32_t> chain = after.chain(after.first("NEW     TXT"));
  EXPECT_EQ(chain.size(), 3u);
  for (uint32_t c : chain) EXPECT_NE(c, first_free) << "the damaged cluster was handed out";
  EXPECT_EQ(after.fat(first_free), 0u) << "the damaged cluster stays as it was";
  EXPECT_EQ(testsupport::mtype(img, "NEW.TXT"), std::string(2500, 'n'));
}

// An image as a kill or a power cut leaves it. The check before the first
// change puts it right and says so in one line; the program's writes then
// leave a volume fsck.fat calls sound, with the files it did not touch whole.
TEST(ImageDamageTest, TheCheckBeforeTheFirstChangePutsRightWhatAnInterruptedRunLeaves) {
  Diskette base = make_diskette();
  ASSERT_EQ(base.bytes.size(), 368640u);
  const uint32_t a = base.first("A       TXT"), b = base.first("B       TXT");
  const std::vector<uint32_t> a_chain = base.chain(a);
  ASSERT_EQ(a_chain.size(), 3u);
  struct Case {
    const char* what;
    std::function<void(Diskette&)> damage;
    const char* note;              // what the line says was put right
    std::set<std::string> listed;  // the root afterwards, NEW.TXT written last
  };
  const std::set<std::string> all = {"A.TXT", "B.TXT", "SUB", "NEW.TXT"};
  const Case cases[] = {
      {"a chain longer than its file (a growth whose entry never came)",
       [&](Diskette& d) { d.set16(d.entry("A       TXT") + 28, 334); }, "(1 file cut to its size)",
       all},
      {"a growth cut short before its link",
       [&](Diskette& d) {
         d.set_fat(300, 301);
         d.set_fat(301, 0xFFF);
       },
       "(2 lost clusters freed)", all},
      {"an empty file whose first cluster never reached its entry",
       [&](Diskette& d) { d.set16(d.entry("B       TXT") + 28, 0); }, "(1 file cut to its size)",
       all},
      {"an end slot in front of entries whose clusters are free",
       [&](Diskette& d) {
         d.bytes[d.entry("A       TXT")] = 0;
         d.set_fat(b, 0);
       },
       "(5 lost clusters freed, 2 stale entries cleared)",
       {"NEW.TXT"}},
  };
  for (const Case& c : cases) {
    Diskette d = base;
    c.damage(d);
    TempDir tmp;
    std::string img = tmp.path() + "/cut.img";
    TempDir::write_file(img, d.bytes);
    {
      std::string error;
      std::unique_ptr<Medium> m = platform::make_image_medium(img, &error);
      ASSERT_TRUE(m) << c.what << ": " << error;
      ASSERT_EQ(m->lock_for_write(), 0) << c.what;
      EXPECT_EQ(m->check_note(),
                "image '" + img + "': put right what an interrupted run left " + c.note)
          << c.what;
      // What the program then does: the file it was writing made again, a
      // new one beside it.
      std::unique_ptr<MediumFile> f;
      if (c.listed.count("A.TXT")) {
        ASSERT_EQ(m->create({"A.TXT"}, &f), 0) << c.what;
        EXPECT_EQ(f->write(std::string(2500, 'A').data(), 2500), 2500) << c.what;
        EXPECT_EQ(f->close(), 0) << c.what;
      }
      ASSERT_EQ(m->create({"NEW.TXT"}, &f), 0) << c.what;
      EXPECT_EQ(f->write(std::string(1500, 'n').data(), 1500), 1500) << c.what;
      EXPECT_EQ(f->close(), 0) << c.what;
      m->flush();
    }
    EXPECT_EQ(testsupport::fsck_complaints(img), "") << c.what;
    std::set<std::string> listed;
    for (const testsupport::MdirEntry& e : testsupport::mdir_list(img, "/")) listed.insert(e.name);
    EXPECT_EQ(listed, c.listed) << c.what;
    if (c.listed.count("SUB")) {
      EXPECT_EQ(testsupport::mtype(img, "SUB/C.TXT"), "cccccccccc") << c.what;
    }
    EXPECT_EQ(testsupport::mtype(img, "NEW.TXT"), std::string(1500, 'n')) << c.what;
  }
}

// An entry with first byte 00h ends the directory: a new entry there brings
// back none of the stale entries behind it, even without the check.
TEST(ImageDamageTest, ANewEntryInTheEndSlotBringsBackNothingBehindIt) {
  Diskette d = make_diskette();
  ASSERT_EQ(d.bytes.size(), 368640u);
  d.bytes[d.entry("A       TXT")] = 0;
  TempDir tmp;
  std::string img = tmp.path() + "/end.img";
  TempDir::write_file(img, d.bytes);
  {
    std::string error;
    std::unique_ptr<Medium> m = platform::make_image_medium(img, &error);
    ASSERT_TRUE(m) << error;
    std::unique_ptr<MediumFile> f;
    ASSERT_EQ(m->create({"NEW.TXT"}, &f), 0);
    EXPECT_EQ(f->close(), 0);
    std::vector<platform::DirEntry> root;
    ASSERT_EQ(m->list({}, &root), 0);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].name, "NEW.TXT");
    m->flush();
  }
  std::vector<testsupport::MdirEntry> listed = testsupport::mdir_list(img, "/");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "NEW.TXT");
}

// Damage no interruption leaves is not written over: the check names it,
// the program stops before its first change, and no byte of the image moves.
TEST(ImageDamageTest, TheCheckRefusesDamageNoInterruptionLeaves) {
  Diskette base = make_diskette();
  ASSERT_EQ(base.bytes.size(), 368640u);
  const uint32_t a = base.first("A       TXT"), b = base.first("B       TXT"),
                 sub = base.first("SUB        ");
  const std::vector<uint32_t> a_chain = base.chain(a);
  ASSERT_EQ(a_chain.size(), 3u);
  const std::pair<const char*, std::function<void(Diskette&)>> cases[] = {
      {"two files share a cluster",
       [&](Diskette& d) {
         d.set_fat(b, 0);
         d.set16(d.entry("B       TXT") + 26, a_chain[2]);
       }},
      {"a directory inside itself",
       [&](Diskette& d) {
         size_t at = 12 * 512 + (sub - 2) * 1024 + 2 * 32;
         d.bytes[at + 11] = 0x10;
         d.set16(at + 26, sub);
       }},
      {"a size longer than the chain",
       [&](Diskette& d) { d.set16(d.entry("A       TXT") + 28, 9000); }},
      {"a chain into a free cluster", [&](Diskette& d) { d.set_fat(a_chain[1], 300); }},
      {"a lost cluster beside a broken chain",
       [&](Diskette& d) {
         d.set_fat(a_chain[1], 300);
         d.set_fat(310, 0xFFF);
       }},
  };
  for (const auto& [what, damage] : cases) {
    Diskette d = base;
    damage(d);
    TempDir tmp;
    std::string img = tmp.path() + "/bad.img";
    TempDir::write_file(img, d.bytes);
    {
      std::string error;
      std::unique_ptr<Medium> m = platform::make_image_medium(img, &error);
      ASSERT_TRUE(m) << what << ": " << error;
      EXPECT_EQ(m->lock_for_write(), -platform::kErrGeneralFailure) << what;
      EXPECT_NE(m->check_note().find("is damaged"), std::string::npos) << what << m->check_note();
      EXPECT_EQ(m->lock_for_write(), -platform::kErrGeneralFailure) << what << " (asked again)";
      m->flush();
    }
    EXPECT_EQ(TempDir::read_file(img), d.bytes) << what;
  }
}

}  // namespace
}  // namespace platformtest
