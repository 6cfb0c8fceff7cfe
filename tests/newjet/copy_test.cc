// The description file copy: byte for byte, in 8192-byte blocks, every
// failure a fatal stop naming the path that failed.
#include <gtest/gtest.h>

#include "tests/newjet/rig.h"
#include "tests/support/fault/fault_medium.h"

namespace newjettest {
namespace {

using platform::FaultOp;

TEST(NewjetCopy, CopiesAnyLengthInBlocksOf8192Bytes) {
  struct Case {
    size_t size;
    int writes;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {8192, 1}, {8193, 2}, {2 * 8192 + 100, 3}};
  for (const Case& c : cases) {
    Rig rig;
    std::string bytes;
    for (size_t i = 0; i < c.size; ++i) bytes += static_cast<char>((i * 7 + i / 251) & 0xFF);
    rig.a().put_file("BIG.PRT", bytes);
    rig.c().put_file("WORDLOOM\\BIG.PRT", "older and longer contents of an earlier copy");
    EXPECT_EQ(rig.call([&] { rig.newjet().copyinto("BIG.PRT", "C:\\WORDLOOM"); }), -1);
    EXPECT_EQ(rig.file('C', "WORDLOOM\\BIG.PRT"), bytes) << c.size;
    EXPECT_EQ(rig.file('A', "BIG.PRT"), bytes);
    EXPECT_EQ(rig.cfault().calls(FaultOp::kWrite), c.writes) << c.size;
    EXPECT_EQ(rig.out(), "                    \rBIG.PRT\r");
  }
}

TEST(NewjetCopy, FailuresNameThePathThatFailed) {
  struct Case {
    const char* name;
    const char* dir;
    std::function<void(Rig&)> fault;
    std::string report;
  };
  const Case cases[] = {
      {"MISSING.PRT", "C:\\WORDLOOM", [](Rig&) {}, fatal("Error opening file", "MISSING.PRT")},
      {"LASER.PRT", "C:\\NOWHERE", [](Rig&) {},
       fatal("Error creating file", "C:\\NOWHERE\\LASER.PRT")},
      {"LASER.PRT", "Q:\\", [](Rig&) {}, fatal("Error creating file", "Q:\\LASER.PRT")},
      {"LASER.PRT", "C:\\WORDLOOM",
       [](Rig& r) { r.c().set_attr("WORDLOOM\\LASER.PRT", platform::kAttrReadOnly); },
       fatal("Error creating file", "C:\\WORDLOOM\\LASER.PRT")},
      {"LASER.PRT", "C:\\WORDLOOM", [](Rig& r) { r.afault().fail_nth(FaultOp::kRead, 1); },
       fatal("Error reading file", "LASER.PRT")},
      {"LASER.PRT", "C:\\WORDLOOM", [](Rig& r) { r.cfault().fail_nth(FaultOp::kWrite, 1); },
       fatal("Error writing file", "C:\\WORDLOOM\\LASER.PRT")},
      {"LASER.PRT", "C:\\WORDLOOM", [](Rig& r) { r.cfault().fill_after(10); },
       fatal("Error writing file", "C:\\WORDLOOM\\LASER.PRT")},
      {"LASER.PRT", "C:\\WORDLOOM", [](Rig& r) { r.cfault().fail_nth(FaultOp::kClose, 1); },
       fatal("Error closing file", "C:\\WORDLOOM\\LASER.PRT")},
      {"LASER.PRT", "C:\\WORDLOOM", [](Rig& r) { r.afault().fail_nth(FaultOp::kClose, 1); },
       fatal("Error closing file", "LASER.PRT")},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.c().put_file("WORDLOOM\\LASER.PRT", "old");
    c.fault(rig);
    EXPECT_EQ(rig.call([&] { rig.newjet().copyinto(c.name, c.dir); }), 1) << c.report;
    const std::string progress = std::string("                    \r") + c.name + "\r";
    EXPECT_EQ(rig.out(), progress + c.report);
  }
}

TEST(NewjetCopy, ATargetPathBeyond64CharactersIsRefused) {
  Rig rig;
  const std::string dir = "C:\\" + std::string(52, 'D');  // 55 + '\' + LASER.PRT = 65
  EXPECT_EQ(rig.call([&] { rig.newjet().copyinto("LASER.PRT", dir.c_str()); }), 1);
  EXPECT_NE(rig.out().find(fatal("Target path too long for file", "LASER.PRT")), std::string::npos);
  EXPECT_EQ(rig.cfault().calls(FaultOp::kCreate), 0);
}

TEST(NewjetCopy, TheCurrentDirectoryAsTargetKeepsTheFile) {
  // Creating the target would empty the very file being read.
  for (const char* dir : {"A:\\", "A:", ".", "\\", "A:\\.\\", "A:SUB\\.."}) {
    Rig rig;
    const std::string laser = rig.file('A', "LASER.PRT");
    EXPECT_EQ(rig.call([&] { rig.newjet().copyinto("LASER.PRT", dir); }), -1) << dir;
    EXPECT_EQ(rig.file('A', "LASER.PRT"), laser) << dir;
    EXPECT_EQ(rig.afault().calls(FaultOp::kCreate), 0) << dir;
  }
  {
    // '..' above the root is no directory in DOS: the create fails, the file stays.
    Rig rig;
    const std::string laser = rig.file('A', "LASER.PRT");
    EXPECT_EQ(rig.call([&] { rig.newjet().copyinto("LASER.PRT", "A:\\.."); }), 1);
    EXPECT_NE(rig.out().find(fatal("Error creating file", "A:\\..\\LASER.PRT")), std::string::npos)
        << rig.out();
    EXPECT_EQ(rig.file('A', "LASER.PRT"), laser);
  }
  // A subdirectory of the current one is another place.
  Rig rig;
  rig.a().make_dir({"SUB"});
  EXPECT_EQ(rig.call([&] { rig.newjet().copyinto("LASER.PRT", "A:\\SUB"); }), -1);
  EXPECT_EQ(rig.file('A', "SUB\\LASER.PRT"), rig.file('A', "LASER.PRT"));
}

TEST(NewjetCopy, RunInTheDataDirectoryItselfLeavesTheDescriptionFilesIntact) {
  Rig rig("a\rY\r");
  rig.a().put_file("WORDLOOM.FNT", makelib(kInstalledFonts, kInstalledDead));
  const std::string laser = rig.file('A', "LASER.PRT");
  EXPECT_EQ(rig.run({"a:\\"}), 0) << rig.out();
  EXPECT_EQ(rig.file('A', "LASER.PRT"), laser);
  const Library lib = readlib(rig.file('A', "WORDLOOM.FNT"));
  EXPECT_TRUE(lib.compact());
  EXPECT_NE(lib.find("SANS12"), nullptr);
}

}  // namespace
}  // namespace newjettest
