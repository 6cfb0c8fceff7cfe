#include "platform/host/config.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/fat_tools.h"
#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

using testsupport::TempDir;

struct Configured {
  bool ok = false;
  std::string error;
  std::unique_ptr<testsupport::ScriptTerminal> terminal;
  std::unique_ptr<platform::Machine> machine;
};

// Configures a fresh machine from the variables; "@" in a value stands for
// the temporary folder, which holds the folders d1, d2 and d3.
Configured configure(const TempDir& tmp, const std::map<std::string, std::string>& vars) {
  std::vector<std::string> strings;
  for (const auto& [name, value] : vars) {
    std::string v = value;
    for (size_t at; (at = v.find('@')) != std::string::npos;) v.replace(at, 1, tmp.path());
    strings.push_back(name + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  Configured c;
  c.terminal = std::make_unique<testsupport::ScriptTerminal>();
  c.machine = std::make_unique<platform::Machine>(*c.terminal);
  c.ok = platform::configure_from_environment(*c.machine, envp.data(), &c.error);
  return c;
}

TEST(ParseMediumSizeTest, Forms) {
  struct Case {
    const char* text;
    bool ok;
    int64_t bytes;
  };
  const Case cases[] = {
      {"360K", true, 368640},   {"720K", true, 737280},   {"1.2M", true, 1228800},
      {"1.44M", true, 1474560}, {"1.44m", true, 1474560}, {"12345", true, 12345},
      {"0", true, 0},           {"1K", true, 1024},       {"2M", true, 2097152},
      {"", false, 0},           {"K", false, 0},          {"-1", false, 0},
      {"1.5M", false, 0},       {"1.44", false, 0},       {"12KB", false, 0},
      {"1 K", false, 0},        {"abc", false, 0},        {"99999999999999999999", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    int64_t bytes = -7;
    EXPECT_EQ(platform::parse_medium_size(c.text, &bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST(ConfigTest, BadSettingsNameTheVariable) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* error;
  };
  const Case cases[] = {
      {{{"DOS_DRIVE_B", "@/missing"}}, "DOS_DRIVE_B: medium folder '@/missing' does not exist"},
      {{{"DOS_DRIVE_A", ""}}, "DOS_DRIVE_A: no medium given"},
      {{{"DOS_DRIVE_A", "@/d1,,@/d2"}}, "DOS_DRIVE_A: empty medium in the list '@/d1,,@/d2'"},
      {{{"DOS_DRIVE_A", "@/d1,"}}, "DOS_DRIVE_A: empty medium in the list '@/d1,'"},
      {{{"DOS_DRIVE_A", "@/d1:color=red"}},
       "DOS_DRIVE_A: unknown option 'color=red' in medium '@/d1:color=red'"},
      {{{"DOS_DRIVE_A", "@/d1:label=X:bogus"}},
       "DOS_DRIVE_A: unknown option 'bogus' in medium '@/d1:label=X:bogus'"},
      {{{"DOS_DRIVE_A", "@/d1:lable=X"}},
       "DOS_DRIVE_A: unknown option 'lable=X' in medium '@/d1:lable=X' (did you mean :label=?)"},
      {{{"DOS_DRIVE_A", "@/d1:ro=yes"}},
       "DOS_DRIVE_A: unknown option 'ro=yes' in medium '@/d1:ro=yes' (did you mean :ro?)"},
      {{{"DOS_DRIVE_A", "@/d1:ro:ro"}},
       "DOS_DRIVE_A: option 'ro' given twice in medium '@/d1:ro:ro'"},
      {{{"DOS_DRIVE_A", "@/d1:label=TWELVECHARSX"}},
       "DOS_DRIVE_A: label 'TWELVECHARSX' must have 1 to 11 characters"},
      {{{"DOS_DRIVE_A", "@/d1:label="}}, "DOS_DRIVE_A: label '' must have 1 to 11 characters"},
      {{{"DOS_DRIVE_A", "@/d1:label=   "}},
       "DOS_DRIVE_A: label '   ' must have 1 to 11 characters"},
      {{{"DOS_DRIVE_A", "@/d1:label=T1.2M"}},
       "DOS_DRIVE_A: label 'T1.2M' holds '.', which no DOS label may hold"},
      {{{"DOS_DRIVE_A", "@/d1:label=A*B"}},
       "DOS_DRIVE_A: label 'A*B' holds '*', which no DOS label may hold"},
      {{{"DOS_DRIVE_A", "@/d1:label=X?Y"}},
       "DOS_DRIVE_A: label 'X?Y' holds '?', which no DOS label may hold"},
      {{{"DOS_DRIVE_A", "@/d1:label=A+B"}},
       "DOS_DRIVE_A: label 'A+B' holds '+', which no DOS label may hold"},
      {{{"DOS_DRIVE_A", "@/d1:label=A&B"}},
       "DOS_DRIVE_A: label 'A&B' holds '&', which no DOS label may hold"},
      {{{"DOS_DRIVE_A", "@/d1:label=A\x1b[1m"}},
       "DOS_DRIVE_A: label 'A\\x1B[1m' holds a control character, which no DOS label may hold"},
      {{{"DOS_DRIVE_A", "@/d1.img:new=360K:label=T1.2M"}},
       "DOS_DRIVE_A: label 'T1.2M' holds '.', which no DOS label may hold"},
      {{{"DOS_DRIVE_A", "@/d1:label=A:label=B"}},
       "DOS_DRIVE_A: option 'label' given twice in medium '@/d1:label=A:label=B'"},
      {{{"DOS_DRIVE_A", "@/d1:size=huge"}},
       "DOS_DRIVE_A: size 'huge' is not a byte count, 360K, 720K, 1.2M or 1.44M"},
      {{{"DOS_DRIVE_A", ":label=X"}}, "DOS_DRIVE_A: medium ':label=X' has no folder"},
      {{{"DOS_DRIVE_C", "@/d1"}}, "DOS_CURRENT_DRIVE: not set, and drive A: is not configured"},
      {{{"DOS_DRIVE_A", "@/d1"}, {"DOS_CURRENT_DRIVE", "B"}},
       "DOS_CURRENT_DRIVE: drive B: is not configured"},
      {{{"DOS_DRIVE_A", "@/d1"}, {"DOS_CURRENT_DRIVE", "AB"}},
       "DOS_CURRENT_DRIVE: 'AB' is not a drive letter"},
      {{{"DOS_DRIVE_A", "@/d1"}, {"DOS_CURRENT_DRIVE", "1"}},
       "DOS_CURRENT_DRIVE: '1' is not a drive letter"},
      {{{"DOS_DRIVE_A", "@/d1"}, {"DOS_BREAK", "maybe"}},
       "DOS_BREAK: 'maybe' is neither on nor off"},
      {{{"DOS_DRIVE_A", "@/d1"}, {"DOS_BREAK", ""}}, "DOS_BREAK: '' is neither on nor off"},
      {{{"DOS_DRIVE_A", "@/d1,@/d2"}, {"DOS_DRIVE_B", "@/missing"}},
       "DOS_DRIVE_B: medium folder '@/missing' does not exist"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    tmp.sub("d1");
    tmp.sub("d2");
    Configured got = configure(tmp, c.vars);
    std::string expected = c.error;
    for (size_t at; (at = expected.find('@')) != std::string::npos;)
      expected.replace(at, 1, tmp.path());
    EXPECT_FALSE(got.ok) << expected;
    EXPECT_EQ(got.error, expected);
    EXPECT_TRUE(got.terminal->output.empty()) << "nothing shown before the program starts";
    EXPECT_EQ(got.terminal->status, "");
    for (int d = 0; d < 26; ++d) EXPECT_FALSE(got.machine->has_drive(d)) << "nothing half-mounted";
  }
}

TEST(ConfigTest, DrivesLabelsSizesAndCurrentDrive) {
  TempDir tmp;
  tmp.sub("d1");
  tmp.sub("d2");
  tmp.sub("d3");
  TempDir::write_file(tmp.path() + "/d2/BIG", std::string(1000, 'b'));
  Configured c = configure(tmp, {{"DOS_DRIVE_A", "@/d1:label=LOOMS-PC,@/d2:size=1.44M:label=sp1"},
                                 {"DOS_DRIVE_C", "@/d3"},
                                 {"DOS_CURRENT_DRIVE", "c"},
                                 {"DOS_BREAK", "on"},
                                 {"WORDLOOM", "C:\\WL;x"}});
  ASSERT_TRUE(c.ok) << c.error;
  platform::Machine& m = *c.machine;
  EXPECT_TRUE(m.has_drive(0));
  EXPECT_FALSE(m.has_drive(1));
  EXPECT_TRUE(m.has_drive(2));
  EXPECT_EQ(m.current_drive(), 2);
  EXPECT_TRUE(m.break_checking());
  EXPECT_EQ(m.medium(0)->label(), "LOOMS-PC");
  EXPECT_EQ(m.medium(0)->free_bytes(), -1);
  ASSERT_TRUE(m.swap(0));
  EXPECT_EQ(m.medium(0)->label(), "SP1") << "upper-cased, as DOS LABEL takes it";
  // A 1.44M diskette's 2847 clusters of 512 bytes; the file takes two.
  EXPECT_EQ(m.medium(0)->free_bytes(), 2847 * 512 - 1024);
  EXPECT_EQ(m.medium(2)->label(), "");
  ASSERT_NE(m.get_env("WORDLOOM"), nullptr);
  EXPECT_STREQ(m.get_env("WORDLOOM"), "C:\\WL;x");
  EXPECT_STREQ(m.get_env("DOS_BREAK"), "on") << "the whole environment is copied";
}

TEST(ConfigTest, DefaultsWithoutDriveVariables) {
  TempDir tmp;
  Configured c = configure(tmp, {{"HOME", "/nowhere"}});
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(c.machine->has_drive(0));
  for (int d = 1; d < 26; ++d) EXPECT_FALSE(c.machine->has_drive(d)) << d;
  EXPECT_EQ(c.machine->current_drive(), 0);
  EXPECT_FALSE(c.machine->break_checking());
  EXPECT_EQ(c.machine->get_attributes("A:\\"), platform::kAttrDirectory);
}

TEST(ConfigTest, BreakValuesAndColonsInFolderNames) {
  TempDir tmp;
  tmp.sub("odd:name");
  for (const char* v : {"off", "OFF", "on", "On"}) {
    Configured c = configure(tmp, {{"DOS_DRIVE_A", "@/odd:name:label=X"}, {"DOS_BREAK", v}});
    ASSERT_TRUE(c.ok) << v << ": " << c.error;
    EXPECT_EQ(c.machine->break_checking(), v[1] == 'n' || v[1] == 'N') << v;
    EXPECT_EQ(c.machine->medium(0)->label(), "X");
  }
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

// A regular file is an image: its label and capacity are its own, and one
// that cannot be mounted is a bad setting naming the variable and the file.
TEST(ConfigTest, ImageFilesAsMedia) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  ASSERT_EQ(testsupport::sh("mformat -C -f 360 -v SPELLER1 -i " +
                            testsupport::shell_quoted(tmp.path() + "/s.img") + " ::")
                .status,
            0);
  TempDir::write_file(tmp.path() + "/junk.img", std::string(2048, 'j'));
  TempDir::write_file(tmp.path() + "/tiny.img", "x");
  struct Case {
    const char* value;
    bool ok;
    const char* message;  // part of the error
  };
  const Case cases[] = {
      {"@/s.img", true, ""},
      {"@/s.img:label=SPELLER1", true, ""},
      {"@/s.img:label=SPELLER2", false, "DOS_DRIVE_A: image '@/s.img' has the label 'SPELLER1'"},
      {"@/s.img:size=360K", false, "DOS_DRIVE_A: image '@/s.img' takes no size"},
      {"@/junk.img", false,
       "DOS_DRIVE_A: image '@/junk.img' holds no FAT12, FAT16 or FAT32 volume"},
      {"@/tiny.img", false, "DOS_DRIVE_A: image '@/tiny.img' is too short"},
      {"@/s.img:new=1.2M:label=SPELLER1", true, ""},
      {"@/fresh.img:new=1.2M:label=SPELLER1", true, ""},
      {"@/fresh.img:new=1.2M", true, ""},
      {"@/other.img:new=1.3M", false, "DOS_DRIVE_A: format '1.3M' is none of"},
      {"@/other.img:new=360K:size=360K", false, "DOS_DRIVE_A: image '@/other.img' takes no size"},
      {"@/s.img:label=speller1", true, ""},  // upper-cased as DOS LABEL does
      {"@/n.img:new=360K:label=speller1", true, ""},
  };
  for (const Case& c : cases) {
    Configured got = configure(tmp, {{"DOS_DRIVE_A", c.value}});
    EXPECT_EQ(got.ok, c.ok) << c.value << ": " << got.error;
    std::string message = c.message;
    for (size_t at; (at = message.find('@')) != std::string::npos;)
      message.replace(at, 1, tmp.path());
    EXPECT_EQ(got.error.rfind(message, 0), 0u) << c.value << ": " << got.error;
    if (c.ok) {
      EXPECT_EQ(got.machine->medium(0)->label(), "SPELLER1");
      std::string path = c.value;
      path = tmp.path() + path.substr(1, path.find(':') - 1);
      EXPECT_EQ(got.machine->medium(0)->describe(), path);
    }
  }
}

// A medium entry with a wildcard stands for the files and folders that match,
// in bytewise name order, each with the entry's options; one that matches
// nothing, or a :new= over several, is a bad setting.
TEST(ConfigTest, WildcardsStandForTheMatchesInNameOrder) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  for (const char* folder : {"d1", "d2", "d3"}) tmp.sub(folder);
  const char* labels[] = {"DISK1", "DISK10", "DISK2"};
  for (const char* label : labels) {
    std::string name = label;
    for (char& ch : name) ch = static_cast<char>(std::tolower(ch));
    ASSERT_EQ(testsupport::sh("mformat -C -f 360 -v " + std::string(label) + " -i " +
                              testsupport::shell_quoted(tmp.path() + "/" + name + ".img") + " ::")
                  .status,
              0);
  }
  struct Case {
    const char* value;
    std::vector<std::string> labels;  // of the media in order; empty: a bad setting
    const char* message;
  };
  const Case cases[] = {
      {"@/disk*.img", {"DISK1", "DISK10", "DISK2"}, ""},
      {"@/disk?.img:ro", {"DISK1", "DISK2"}, ""},
      {"@/d1,@/disk[12].img,@/d2", {"", "DISK1", "DISK2", ""}, ""},
      {"@/d?", {"", "", ""}, ""},
      {"@/*.imd", {}, "DOS_DRIVE_A: no file matches '@/*.imd'"},
      {"@/disk*.img:new=360K", {}, "DOS_DRIVE_A: medium '@/disk*.img:new=360K' names several"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Configured got = configure(tmp, {{"DOS_DRIVE_A", c.value}});
    ASSERT_EQ(got.ok, !c.labels.empty()) << got.error;
    if (!got.ok) {
      std::string message = c.message;
      for (size_t at; (at = message.find('@')) != std::string::npos;)
        message.replace(at, 1, tmp.path());
      EXPECT_EQ(got.error.rfind(message, 0), 0u) << got.error;
      continue;
    }
    ASSERT_EQ(got.machine->media_count(0), static_cast<int>(c.labels.size()));
    for (size_t i = 0; i < c.labels.size(); ++i)
      EXPECT_EQ(got.machine->medium_at(0, static_cast<int>(i))->label(), c.labels[i]) << i;
  }
  // :ro reached every match.
  Configured ro = configure(tmp, {{"DOS_DRIVE_A", "@/disk?.img:ro"}});
  ASSERT_TRUE(ro.ok);
  EXPECT_NE(ro.machine->medium_at(0, 1)->format().find("write-protected"), std::string::npos);
}

// Two programs may read one distribution image at once when each takes it
// `:ro`; a program that may write it has it alone.
TEST(ConfigTest, ReadOnlyImagesAreSharedWritersAreNot) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  ASSERT_EQ(testsupport::sh("mformat -C -f 360 -v LOOMS-PC -i " +
                            testsupport::shell_quoted(tmp.path() + "/i.img") + " ::")
                .status,
            0);
  Configured first = configure(tmp, {{"DOS_DRIVE_A", "@/i.img:ro"}});
  ASSERT_TRUE(first.ok) << first.error;
  Configured second = configure(tmp, {{"DOS_DRIVE_A", "@/i.img:ro:label=looms-pc"}});
  EXPECT_TRUE(second.ok) << second.error;
  Configured writer = configure(tmp, {{"DOS_DRIVE_A", "@/i.img"}});
  EXPECT_FALSE(writer.ok);
  EXPECT_NE(writer.error.find("is in use by another program"), std::string::npos) << writer.error;
}

// A folder given a diskette's size holds what that diskette holds: the new
// image of the format shows the same free space and takes files in the same
// clusters. A byte count stays bytes.
TEST(ConfigTest, DisketteSizesCountInThatFormatsClusters) {
  TempDir tmp;
  tmp.sub("d2");
  for (const char* format : {"360K", "720K", "1.2M", "1.44M"}) {
    SCOPED_TRACE(format);
    const std::string img = "@/" + std::string(format) + ".img:new=" + format;
    tmp.sub(std::string("f") + format);
    Configured c = configure(tmp, {{"DOS_DRIVE_A", "@/f" + std::string(format) + ":size=" + format},
                                   {"DOS_DRIVE_B", img}});
    ASSERT_TRUE(c.ok) << c.error;
    platform::Machine& m = *c.machine;
    EXPECT_EQ(m.medium(0)->free_bytes(), m.medium(1)->free_bytes());
    for (const char* drive : {"A:", "B:"}) {
      const int32_t h = m.create(std::string(drive) + "\\ONE");
      ASSERT_GE(h, 5);
      ASSERT_EQ(m.write(h, "x", 1), 1);
      ASSERT_EQ(m.close(h), 0);
      ASSERT_EQ(m.mkdir(std::string(drive) + "\\SUB"), 0);
    }
    EXPECT_EQ(m.medium(0)->free_bytes(), m.medium(1)->free_bytes())
        << "a byte and a directory take a cluster each on both";
    // What does not fit is cut where the diskette's clusters end.
    const int64_t room = m.medium(0)->free_bytes();
    const std::string big(static_cast<size_t>(room) + 4000, 'b');
    for (const char* drive : {"A:", "B:"}) {
      const int32_t h = m.create(std::string(drive) + "\\BIG");
      ASSERT_GE(h, 5);
      int64_t taken = 0;
      for (size_t at = 0; at < big.size(); at += 30000) {
        const uint16_t n = static_cast<uint16_t>(std::min<size_t>(30000, big.size() - at));
        const int32_t put = m.write(h, big.data() + at, n);
        ASSERT_GE(put, 0);
        taken += put;
        if (put < n) break;
      }
      ASSERT_EQ(m.close(h), 0);
      EXPECT_EQ(taken, room) << drive;
      EXPECT_EQ(m.medium(drive[0] - 'A')->free_bytes(), 0) << drive;
    }
  }
  Configured bytes = configure(tmp, {{"DOS_DRIVE_A", "@/d2:size=368640"}});
  ASSERT_TRUE(bytes.ok) << bytes.error;
  EXPECT_EQ(bytes.machine->medium(0)->free_bytes(), 368640) << "a byte count stays bytes";
}

// Every message shows a path with its control characters escaped and a
// long one cut in the middle, whichever medium made the message.
TEST(ConfigTest, MessagesEscapeAndShortenThePaths) {
  TempDir tmp;
  TempDir::write_file(tmp.path() + "/e\x1b[31mx.img", "x");
  // (No '[': that would make the entry a pattern of names.)
  Configured folder = configure(tmp, {{"DOS_DRIVE_A", "@/dir\033A\x07"}});
  EXPECT_EQ(folder.error,
            "DOS_DRIVE_A: medium folder '" + tmp.path() + "/dir\\x1BA\\x07' does not exist");
  Configured image = configure(tmp, {{"DOS_DRIVE_A", "@/e\x1b[31mx.img"}});
  EXPECT_EQ(
      image.error.rfind("DOS_DRIVE_A: image '" + tmp.path() + "/e\\x1B[31mx.img' is too short", 0),
      0u)
      << image.error;
  const std::string deep(305, 'p');
  Configured long_path = configure(tmp, {{"DOS_DRIVE_A", "@/" + deep}});
  EXPECT_FALSE(long_path.ok);
  EXPECT_LT(long_path.error.size(), 160u) << long_path.error;
  EXPECT_NE(long_path.error.find("..."), std::string::npos) << long_path.error;
  for (const std::string& e : {folder.error, image.error, long_path.error}) {
    EXPECT_EQ(e.find('\x1b'), std::string::npos) << "no escape reaches the terminal";
  }
}

}  // namespace
}  // namespace platformtest
