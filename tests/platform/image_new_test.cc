// New blank images as other tools and a PC see them: the times of the
// entries written on them, each volume's own serial, the boot code of a
// disk without a system; and images that several programs only read at once.
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <set>

#include "platform/media/media.h"
#include "tests/support/fat_tools.h"
#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

using platform::Medium;
using platform::MediumFile;
using testsupport::TempDir;

uint16_t get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

std::unique_ptr<Medium> new_image(const std::string& path, const std::string& format,
                                  const std::string& label = "") {
  std::string error;
  auto m = platform::make_new_image_medium(path, format, label, &error);
  EXPECT_TRUE(m) << error;
  return m;
}

// The 32-byte entry of a name ("NAME    EXT") in a run of directory bytes.
std::string entry_in(const std::string& dir, const std::string& padded) {
  for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
    if (dir.compare(at, 11, padded) == 0) return dir.substr(at, 32);
  }
  return "";
}

// Today as a directory entry's packed date, and a packed time's minutes.
uint16_t today() {
  time_t now = ::time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  return static_cast<uint16_t>(((t.tm_year + 1900 - 1980) << 9) | ((t.tm_mon + 1) << 5) |
                               t.tm_mday);
}

// A 360K diskette: root directory at sector 5, 7 sectors; data from sector
// 12, two sectors a cluster.
TEST(NewImageTest, EntriesCarryCreationWriteAndAccessTimesFromOneClock) {
  TempDir tmp;
  const std::string img = tmp.path() + "/d.img";
  {
    auto m = new_image(img, "360K");
    ASSERT_TRUE(m);
    std::unique_ptr<MediumFile> f;
    ASSERT_EQ(m->create({"FILE.TXT"}, &f), 0);
    ASSERT_EQ(f->write("text", 4), 4);
    ASSERT_EQ(f->close(), 0);
    ASSERT_EQ(m->make_dir({"SUB"}), 0);
    m->flush();
  }
  const std::string bytes = TempDir::read_file(img);
  const std::string root = bytes.substr(5 * 512, 7 * 512);
  const uint16_t date = today();
  for (const char* name : {"FILE    TXT", "SUB        "}) {
    const std::string e = entry_in(root, name);
    ASSERT_FALSE(e.empty()) << name;
    EXPECT_EQ(get16(e, 16), date) << name << ": creation date";
    EXPECT_EQ(get16(e, 18), date) << name << ": last access date";
    EXPECT_EQ(get16(e, 24), date) << name << ": write date";
    EXPECT_LE(static_cast<uint8_t>(e[13]), 199) << name;
    // Written within a second or two of being made: the same clock.
    EXPECT_LE(get16(e, 22) - get16(e, 14), 1) << name;
  }
  const std::string sub = entry_in(root, "SUB        ");
  const size_t cluster = get16(sub, 26);
  const std::string dots = bytes.substr((12 + (cluster - 2) * 2) * 512, 64);
  for (size_t at : {size_t{0}, size_t{32}}) {
    EXPECT_EQ(get16(dots, at + 16), date) << "'.' and '..' carry their creation date too";
    EXPECT_EQ(get16(dots, at + 24), date);
  }
  ASSERT_TRUE(testsupport::have_fat_tools());
  EXPECT_EQ(testsupport::fsck_complaints(img), "");
}

TEST(NewImageTest, EachVolumeMadeInOneRunHasItsOwnSerial) {
  TempDir tmp;
  std::set<std::string> serials;
  for (const char* format : {"360K", "360K", "1.2M", "1.2M", "1.44M"}) {
    const std::string img = tmp.path() + "/v" + std::to_string(serials.size()) + ".img";
    ASSERT_TRUE(new_image(img, format));
    serials.insert(TempDir::read_file(img).substr(0x27, 4));
  }
  EXPECT_EQ(serials.size(), 5u);
  EXPECT_EQ(serials.count(std::string(4, '\0')), 0u);
}

// The boot code, disassembled by an independent tool: the message through
// the BIOS teletype, a key wait, a new boot; the message is where the code
// looks for it.
TEST(NewImageTest, BootCodeShowsTheNonSystemDiskMessageAndWaitsForAKey) {
  TempDir tmp;
  const std::string img = tmp.path() + "/boot.img";
  ASSERT_TRUE(new_image(img, "1.44M"));
  const std::string boot = TempDir::read_file(img).substr(0, 512);
  ASSERT_EQ(static_cast<uint8_t>(boot[0]), 0xEB);
  ASSERT_EQ(static_cast<uint8_t>(boot[1]), 0x3C) << "the jump goes to 3Eh";
  const std::string sector = tmp.path() + "/sector.bin";
  TempDir::write_file(sector, boot);
  const testsupport::ShellResult dis =
      testsupport::sh("objdump -D -b binary -mi8086 --start-address=0x3e --stop-address=0x61 " +
                      testsupport::shell_quoted(sector));
  ASSERT_EQ(dis.status, 0) << dis.out;
  size_t at = 0;
  for (const char* step : {"mov    %ax,%ds", "mov    %ax,%ss", "mov    $0x7c00,%sp",
                           "mov    $0x7c61,%si", "lods", "je     0x5b", "mov    $0xe,%ah",
                           "int    $0x10", "jmp    0x4d", "int    $0x16", "int    $0x19"}) {
    const size_t found = dis.out.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " in order\n" << dis.out;
    at = found;
  }
  const std::string message = "\r\nNon-system disk or disk error\r\n";
  EXPECT_EQ(boot.substr(0x61, message.size()), message);
  EXPECT_NE(boot.find("press any key", 0x61), std::string::npos);
  EXPECT_EQ(boot.substr(510), "\x55\xAA");
}

// Readers share an image, a writer has it alone, either way round.
TEST(NewImageTest, ReadersShareAnImageAndAWriterHasItAlone) {
  TempDir tmp;
  const std::string img = tmp.path() + "/dist.img";
  { ASSERT_TRUE(new_image(img, "720K", "DIST")); }
  std::string error;
  {
    auto one = platform::make_image_medium(img, &error, true);
    ASSERT_TRUE(one) << error;
    auto two = platform::make_image_medium(img, &error, true);
    ASSERT_TRUE(two) << "a second reader: " << error;
    EXPECT_TRUE(one->write_protected());
    EXPECT_EQ(two->label(), "DIST");
    EXPECT_FALSE(platform::make_image_medium(img, &error));
    EXPECT_NE(error.find("is in use by another program"), std::string::npos) << error;
  }
  auto writer = platform::make_image_medium(img, &error);
  ASSERT_TRUE(writer) << error;
  EXPECT_FALSE(platform::make_image_medium(img, &error, true)) << "no reader beside a writer";
}

}  // namespace
}  // namespace platformtest
