#include <gtest/gtest.h>

#include "tests/platform/rig.h"
#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

using platform::FoundEntry;
using testsupport::TestMachine;

// Every name a search yields, in order, or "<begin N>" when none can begin.
std::string search(platform::Machine& m, const char* pattern, uint8_t attr = 0) {
  int rc = m.findbegin(pattern, attr);
  if (rc != 0) return "<begin " + std::to_string(rc) + ">";
  std::string names;
  FoundEntry e;
  int status;
  while ((status = m.findnext(&e)) == 0) names += std::string(names.empty() ? "" : " ") + e.name;
  m.findend();
  if (status != -1) names += " <status " + std::to_string(status) + ">";
  return names;
}

void fill(platform::MemoryMedium& a) {
  for (const char* name : {"README", "LASER.PRT", "laser2.prt", "DOC.DTP", "A.B", "NOEXT",
                           "LIST.PR", "HID.PRT", "SYS.PRT", "RO.PRT"})
    a.put_file(name, "x");
  a.set_attr("HID.PRT", platform::kAttrHidden);
  a.set_attr("SYS.PRT", platform::kAttrSystem);
  a.set_attr("RO.PRT", platform::kAttrReadOnly | platform::kAttrArchive);
  a.make_dir({"SUBDIR"});
  a.make_dir({"SUB.PRT"});
  a.put_file("SUBDIR\\INNER.PRT", "y");
}

TEST(SearchTest, WildcardMatching) {
  struct Case {
    const char* pattern;
    uint8_t attr;
    const char* expected;
  };
  const Case cases[] = {
      {"*.PRT", 0, "LASER.PRT LASER2.PRT RO.PRT"},
      {"*.prt", 0, "LASER.PRT LASER2.PRT RO.PRT"},
      {"*.*", 0, "README LASER.PRT LASER2.PRT DOC.DTP A.B NOEXT LIST.PR RO.PRT"},
      {"*", 0, "README NOEXT"},                   // no dot: the extension must be blank
      {"LASER?.PRT", 0, "LASER.PRT LASER2.PRT"},  // '?' matches the blank padding
      {"LAS*R.PRT", 0, "LASER.PRT LASER2.PRT"},   // after '*' the field is all '?'
      {"*.PR", 0, "LIST.PR"},
      {"*.PR?", 0, "LASER.PRT LASER2.PRT LIST.PR RO.PRT"},
      {"*.P*", 0, "LASER.PRT LASER2.PRT LIST.PR RO.PRT"},
      {"?.?", 0, "A.B"},
      {"README.*", 0, "README"},
      {"readme", 0, "README"},
      {"LASER.PRTXYZ", 0, "LASER.PRT"},  // over-long fields are cut
      {"NOTHERE.*", 0, ""},
      {"*.PRT", platform::kAttrDirectory, "LASER.PRT LASER2.PRT RO.PRT SUB.PRT"},
      {"*.*", platform::kAttrDirectory,
       "README LASER.PRT LASER2.PRT DOC.DTP A.B NOEXT LIST.PR RO.PRT SUBDIR SUB.PRT"},
      {"*.PRT", platform::kAttrHidden, "LASER.PRT LASER2.PRT HID.PRT RO.PRT"},
      {"SUBDIR\\*.PRT", 0, "INNER.PRT"},
      {"A:\\SUBDIR\\*.*", 0, "INNER.PRT"},
      {"A:*.DTP", 0, "DOC.DTP"},
      {"A.B.C", 0, "<begin 3>"},
      {"*.[RT", 0, "<begin 3>"},
      {"", 0, "<begin 3>"},
      {"NODIR\\*.*", 0, "<begin 3>"},
      {"Q:*.*", 0, "<begin 3>"},
  };
  for (const Case& c : cases) {
    TestMachine tm;
    fill(tm.add_medium('A'));
    EXPECT_EQ(search(tm.machine(), c.pattern, c.attr), c.expected) << c.pattern;
  }
}

TEST(SearchTest, RecordHoldsUpperCaseNameSizeAndAttribute) {
  TestMachine tm;
  tm.add_medium('A').put_file("laser.prt", "12345");
  tm.medium('A').set_attr("LASER.PRT", platform::kAttrReadOnly);
  tm.medium('A').put_file("noext", "");
  auto& m = tm.machine();
  ASSERT_EQ(m.findbegin("*.*", 0), 0);
  FoundEntry e;
  ASSERT_EQ(m.findnext(&e), 0);
  EXPECT_STREQ(e.name, "LASER.PRT");
  EXPECT_EQ(e.size_bytes, 5u);
  EXPECT_EQ(e.attr, platform::kAttrReadOnly);
  ASSERT_EQ(m.findnext(&e), 0);
  EXPECT_STREQ(e.name, "NOEXT") << "no dot without an extension";
  EXPECT_EQ(m.findnext(&e), -1);
  EXPECT_EQ(m.findnext(&e), -1) << "the end stays the end";
  m.findend();
}

TEST(SearchTest, OneSearchAtATime) {
  TestMachine tm;
  fill(tm.add_medium('A'));
  auto& m = tm.machine();
  ASSERT_EQ(m.findbegin("*.PRT", 0), 0);
  EXPECT_NE(m.findbegin("*.DTP", 0), 0);
  FoundEntry e;
  ASSERT_EQ(m.findnext(&e), 0);
  EXPECT_STREQ(e.name, "LASER.PRT") << "the refused begin left the open search alone";
  m.findend();
  EXPECT_EQ(search(m, "*.DTP"), "DOC.DTP");
}

TEST(SearchTest, SearchesTheCurrentDrive) {
  TestMachine tm;
  tm.add_medium('A').put_file("ONA.PRT", "");
  tm.add_medium('C').put_file("ONC.PRT", "");
  auto& m = tm.machine();
  m.set_current_drive(2);
  EXPECT_EQ(search(m, "*.PRT"), "ONC.PRT");
  EXPECT_EQ(search(m, "A:*.PRT"), "ONA.PRT");
}

TEST(SearchTest, EntryRemovedAfterTheBeginIsSkipped) {
  TestMachine tm;
  fill(tm.add_medium('A'));
  auto& m = tm.machine();
  ASSERT_EQ(m.findbegin("*.PRT", 0), 0);
  ASSERT_EQ(m.unlink("LASER2.PRT"), 0);
  FoundEntry e;
  ASSERT_EQ(m.findnext(&e), 0);
  EXPECT_STREQ(e.name, "LASER.PRT");
  ASSERT_EQ(m.findnext(&e), 0);
  EXPECT_STREQ(e.name, "RO.PRT");
  EXPECT_EQ(m.findnext(&e), -1);
  m.findend();
}

TEST(SearchTest, HostFolderListsInAscendingNameOrder) {
  Rig rig(Kind::kHost);
  for (const char* name : {"ZETA.PRT", "alpha.prt", "Mid.Prt", "BETA.PRT"})
    testsupport::TempDir::write_file(rig.tmp.path() + "/b/" + name, "");
  rig.machine.set_current_drive(1);
  EXPECT_EQ(search(rig.machine, "*.PRT"), "ALPHA.PRT BETA.PRT MID.PRT ZETA.PRT");
}

TEST(VolumeLabelTest, PaddedExactAndAbsent) {
  TestMachine tm;
  tm.add_medium('A', "LOOMS-PC");
  tm.add_medium('A', "looms-pc");
  tm.add_medium('A');
  tm.add_medium('B', "SPELLER1234");
  auto& m = tm.machine();
  char label[12] = {};
  ASSERT_EQ(m.volume_label(label), 0);
  EXPECT_EQ(std::string(label, 11), "LOOMS-PC   ");
  m.swap(0);
  ASSERT_EQ(m.volume_label(label), 0);
  EXPECT_EQ(std::string(label, 11), "looms-pc   ") << "kept exactly as given";
  m.swap(0);
  EXPECT_EQ(m.volume_label(label), -platform::kErrNoMoreFiles);
  m.set_current_drive(1);
  ASSERT_EQ(m.volume_label(label), 0);
  EXPECT_EQ(std::string(label, 11), "SPELLER1234");
}

}  // namespace
}  // namespace platformtest
