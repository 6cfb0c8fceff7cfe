// The speller: the word list joined from the lexicon parts across the
// diskette change, the RAM file and the user file.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/installer/rig.h"
#include "tests/support/fault/fault_medium.h"

namespace installertest {
namespace {

using installer::Installer;

struct SpellerRig : Rig {
  // type: 'A' 360K, 'B' 1.2M, 'C' hard disk; keys answer the prompts.
  SpellerRig(char type, const std::string& keys, int64_t target_capacity = -1)
      : Rig(std::string(1, type) + "\n" + keys) {
    load_dist(*this, dist);
    hard = &tm.add_medium('C', "", target_capacity);
    blank = &tm.add_medium('B', "", target_capacity);
    Installer& i = start();
    i.instinit();
    i.asktype();
    std::strcpy(i.state().datadir, type == 'C' ? "C:\\WORDLOOM" : "B:\\");
    hard->put_file("WORDLOOM\\KEEP", "");
  }
  platform::MemoryMedium& target() { return inst->state().harddisk ? *hard : *blank; }
  std::string file(const std::string& name) {
    std::string bytes;
    std::string path = inst->state().harddisk ? "WORDLOOM\\" + name : name;
    EXPECT_TRUE(target().get_file(path, &bytes)) << name;
    return bytes;
  }
  Dist dist = sample_dist();
  platform::MemoryMedium* hard;
  platform::MemoryMedium* blank;
};

TEST(InstSpeller, LargeLexiconIsJoinedFromBothParts) {
  for (char type : {'C', 'B'}) {
    SCOPED_TRACE(type);
    SpellerRig rig(type, "\033A\n\033A\n");
    EXPECT_EQ(Rig::run([&] { rig.inst->instspeller(); }), -1) << rig.out();
    EXPECT_EQ(rig.file("LOOMWORD.MST"), rig.dist.lx1 + rig.dist.lx2);
    EXPECT_EQ(rig.file("LOOMWORD.RAM"), rig.dist.largeram);
    EXPECT_EQ(rig.file("WORDLOOM.USR"), rig.dist.usr);
    std::string out = rig.out();
    size_t heading = out.find("Copying speller files\r\r\n");
    size_t first =
        out.find("Insert speller install disk \"SPELLER1\" into drive A and press ENTER : \a");
    size_t second =
        out.find("Insert speller install disk \"SPELLER2\" into drive A and press ENTER : \a");
    ASSERT_NE(heading, std::string::npos);
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(heading, first);
    EXPECT_LT(first, second);
    EXPECT_EQ(out.find("blank SPELLER"), std::string::npos);
  }
}

TEST(InstSpeller, SmallLexiconOnASpellerDisketteOfItsOwn) {
  // The install disk is still in A; the speller diskette goes into B.
  SpellerRig rig('A', "\n\033A\033A\n");
  size_t menu = rig.out().size();
  rig.inst->instspeller();
  EXPECT_EQ(rig.file("LOOMWORD.MST"), rig.dist.small);
  EXPECT_EQ(rig.file("LOOMWORD.RAM"), rig.dist.smallram);
  EXPECT_EQ(rig.file("WORDLOOM.USR"), rig.dist.usr);
  EXPECT_EQ(rig.file("WORDLOOM.MSG"), "program part MSG");
  std::string out = rig.out().substr(menu);
  EXPECT_EQ(out.rfind("Insert blank SPELLER diskette into drive B and press ENTER : \a", 0), 0u);
  EXPECT_EQ(out.find("SPELLER1"), std::string::npos);
}

TEST(InstSpeller, DataDirectoryEndingInASeparator) {
  SpellerRig rig('C', "\033A\n\033A\n");
  std::strcpy(rig.inst->state().datadir, "C:\\WORDLOOM\\");
  rig.inst->instspeller();
  EXPECT_EQ(rig.file("LOOMWORD.MST"), rig.dist.lx1 + rig.dist.lx2);
}

TEST(InstSpeller, WrongDiskettesBringThePromptBack) {
  // SPELLER1 wanted: SPELLER2, then the install disk, then SPELLER1.
  // SPELLER2 wanted: the install disk, then SPELLER1, then SPELLER2.
  SpellerRig rig('C',
                 "\033A\033A\n\033A\n\033A\n"
                 "\033A\033A\n\033A\n\033A\n");
  EXPECT_EQ(Rig::run([&] { rig.inst->instspeller(); }), -1) << rig.out();
  std::string out = rig.out();
  auto count = [&](const std::string& s) {
    int n = 0;
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\"SPELLER1\""), 3);
  EXPECT_EQ(count("\"SPELLER2\""), 3);
  EXPECT_EQ(rig.file("LOOMWORD.MST"), rig.dist.lx1 + rig.dist.lx2);
}

TEST(InstSpeller, MissingSecondPartLeavesTheFirst) {
  SpellerRig rig('C', "\033A\n\033A\n");
  rig.tm.medium('A', 2).remove({"LARGELX2.MST"});
  EXPECT_EQ(Rig::run([&] { rig.inst->instspeller(); }), 1);
  EXPECT_NE(rig.out().find(failure("Error opening file", "LARGELX2.MST")), std::string::npos);
  EXPECT_EQ(rig.file("LOOMWORD.MST"), rig.dist.lx1);
}

TEST(InstSpeller, MissingFirstPart) {
  SpellerRig rig('B', "\033A\n");
  rig.tm.medium('A', 1).remove({"LARGELX1.MST"});
  EXPECT_EQ(Rig::run([&] { rig.inst->instspeller(); }), 1);
  EXPECT_NE(rig.out().find(failure("Error opening file", "LARGELX1.MST")), std::string::npos);
  EXPECT_EQ(rig.file("LOOMWORD.MST"), "");
}

TEST(InstSpeller, FullTargetNamesTheWordList) {
  SpellerRig rig('C', "\033A\n\033A\n", 60000);
  EXPECT_EQ(Rig::run([&] { rig.inst->instspeller(); }), 1);
  EXPECT_NE(rig.out().find(failure("Error writing file", "LOOMWORD.MST")), std::string::npos)
      << rig.out();
  std::string partial = rig.file("LOOMWORD.MST");
  std::string whole = rig.dist.lx1 + rig.dist.lx2;
  EXPECT_GT(partial.size(), rig.dist.lx1.size());
  EXPECT_LT(partial.size(), whole.size());
  EXPECT_EQ(partial, whole.substr(0, partial.size()));
}

TEST(InstSpeller, WordListThatCannotBeCreated) {
  SpellerRig rig('C', "\033A\n");
  std::strcpy(rig.inst->state().datadir, "C:\\NOWHERE");
  EXPECT_EQ(Rig::run([&] { rig.inst->instspeller(); }), 1);
  EXPECT_NE(rig.out().find(failure("Error creating file", "C:\\NOWHERE\\LOOMWORD.MST")),
            std::string::npos);
}

}  // namespace
}  // namespace installertest

namespace installertest {
namespace {

// A wrong diskette brings the prompt back with a hint on the status line:
// what is in the drive, and whether any medium there has the label.
TEST(InstSpeller, AWrongDisketteSaysWhatIsInTheDrive) {
  SpellerRig rig('C', "\n\033A\n\033A\n");
  rig.inst->instspeller();
  const std::vector<std::string>& shown = rig.tm.terminal().statuses;
  bool hinted = false;
  for (const std::string& s : shown) {
    hinted = hinted ||
             s.rfind("A: holds LOOMS-PC, not SPELLER1 (Alt+A puts the next medium in)", 0) == 0;
  }
  EXPECT_TRUE(hinted) << (shown.empty() ? "" : shown.back());
  EXPECT_EQ(rig.tm.terminal().status.find("holds"), std::string::npos) << "gone at the next key";
  EXPECT_EQ(rig.file("LOOMWORD.MST"), rig.dist.lx1 + rig.dist.lx2);
}

// The word list's bytes may stay in a buffer until its close: a close that
// fails is a failure, named.
TEST(InstSpeller, FailedCloseOfTheWordListIsReported) {
  SpellerRig rig('C', "\033A\n\033A\n");
  auto inner = std::make_unique<platform::MemoryMedium>();
  inner->make_dir({"WORDLOOM"});
  auto fault = std::make_unique<platform::FaultMedium>(std::move(inner));
  fault->fail_nth(platform::FaultOp::kClose, 1);  // the word list is the first file closed on C:
  std::vector<std::unique_ptr<platform::Medium>> media;
  media.push_back(std::move(fault));
  rig.tm.machine().mount(2, std::move(media));
  EXPECT_EQ(Rig::run([&] { rig.inst->instspeller(); }), 1);
  EXPECT_NE(rig.out().find(failure("Error closing file", "C:\\WORDLOOM\\LOOMWORD.MST")),
            std::string::npos)
      << rig.out();
}

}  // namespace
}  // namespace installertest
