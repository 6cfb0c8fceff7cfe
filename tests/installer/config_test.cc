// The configuration dialogue: computer type menu, program and data
// directories, drive letters and the summary.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/installer/rig.h"

namespace installertest {
namespace {

using installer::Installer;

TEST(InstInit, DriveLettersFollowTheCurrentDrive) {
  struct Case {
    int current;
    char source, target;
  } cases[] = {{0, 'A', 'B'}, {1, 'B', 'A'}, {2, 'C', 'D'}, {3, 'D', 'C'}};
  for (const Case& c : cases) {
    Rig rig;
    rig.tm.add_medium(static_cast<char>('A' + c.current));
    rig.tm.machine().set_current_drive(c.current);
    Installer& inst = rig.start();
    inst.instinit();
    SCOPED_TRACE(c.source);
    EXPECT_EQ(inst.state().source, c.source);
    EXPECT_EQ(inst.state().target, c.target);
    EXPECT_EQ(std::string(inst.state().targetroot), std::string(1, c.target) + ":\\");
    ASSERT_NE(inst.state().fontlist, nullptr);
    EXPECT_EQ(inst.state().fontlist[0], '\0');
  }
}

void* no_memory(size_t) {
  return nullptr;
}

TEST(InstInit, NoMemoryForTheFontListStopsBeforeAnythingIsShown) {
  Rig rig;
  rig.tm.add_medium('A');
  Installer& inst = rig.start(no_memory);
  EXPECT_EQ(Rig::run([&] { inst.instinit(); }), 1);
  EXPECT_EQ(rig.out(), failure("Not enough memory", ""));
}

TEST(AskType, AnswersChooseTheirRow) {
  struct Case {
    const char* keys;
    const char* label;
    int16_t harddisk, k360;
  } cases[] = {
      {"A\n", "360K Floppy (Korvex 50 Dual Floppy, IBM PC)", 0, 1},
      {"b\n", "1.2M Floppy (Korvex 70, IBM PC-AT)", 0, 0},
      {"c\n", "Hard Disk (Korvex 70HD, Korvex 50HD, IBM PC-XT, IBM PC-AT)", 1, 0},
      {"D\n\nC\n", "Hard Disk (Korvex 70HD, Korvex 50HD, IBM PC-XT, IBM PC-AT)", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Rig rig(c.keys);
    rig.tm.add_medium('A');
    Installer& inst = rig.start();
    inst.instinit();
    EXPECT_EQ(Rig::run([&] { inst.asktype(); }), -1);
    EXPECT_STREQ(inst.state().typelabel, c.label);
    EXPECT_STREQ(inst.state().disklabel, "LOOMS-PC");
    EXPECT_EQ(inst.state().harddisk, c.harddisk);
    EXPECT_EQ(inst.state().k360, c.k360);
  }
}

TEST(AskType, MenuAsTheUserSeesIt) {
  Rig rig("C\n");
  rig.tm.add_medium('A');
  Installer& inst = rig.start();
  inst.instinit();
  inst.asktype();
  testsupport::VirtualScreen s = rig.screen();
  EXPECT_EQ(s.text(),
            "WORDLOOM can be installed on the following types of computers:\n"
            "\n"
            "          (A) 360K Floppy (Korvex 50 Dual Floppy, IBM PC)\n"
            "          (B) 1.2M Floppy (Korvex 70, IBM PC-AT)\n"
            "          (C) Hard Disk (Korvex 70HD, Korvex 50HD, IBM PC-XT, IBM PC-AT)\n"
            "\n"
            "Enter the letter corresponding to the type of computer you have : C");
  EXPECT_EQ(s.cursor_row(), 7);
}

TEST(AskType, WrongAnswerShowsTheMessageAboveTheMenu) {
  struct Case {
    const char* keys;
    const char* top;
  } cases[] = {
      {"D\nA\n", "'D'  does not correspond to a computer in the list:"},
      {"\nA\n", "''  does not correspond to a computer in the list:"},
      {"1\nA\n", "'1'  does not correspond to a computer in the list:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Rig rig(c.keys);
    rig.tm.add_medium('A');
    Installer& inst = rig.start();
    inst.instinit();
    inst.asktype();
    testsupport::VirtualScreen s = rig.screen();
    EXPECT_EQ(s.row(0), c.top);
    EXPECT_EQ(s.row(1), "WORDLOOM can be installed on the following types of computers:");
    EXPECT_EQ(s.row(7), "Enter the letter corresponding to the type of computer you have : A");
    EXPECT_EQ(s.clears(), 2);
    EXPECT_EQ(s.bells(), 1);
    EXPECT_STREQ(inst.state().typelabel, "360K Floppy (Korvex 50 Dual Floppy, IBM PC)");
  }
}

TEST(AskType, EndOfInputEndsTheProgram) {
  Rig rig("Q\n");
  rig.tm.add_medium('A');
  Installer& inst = rig.start();
  inst.instinit();
  EXPECT_EQ(Rig::run([&] { inst.asktype(); }), 1);
  EXPECT_FALSE(rig.tm.terminal().errors.empty());
}

// Runs asktype with the given type answer, then askprogdir with keys.
struct ProgDir {
  std::string dir;
  testsupport::VirtualScreen screen;
};

ProgDir ask_progdir(const std::string& type, const std::string& keys) {
  Rig rig(type + keys);
  rig.tm.add_medium('A');
  Installer& inst = rig.start();
  inst.instinit();
  inst.asktype();
  inst.askprogdir();
  return {inst.state().progdir, rig.screen()};
}

TEST(AskProgDir, TypedAnswers) {
  struct Case {
    const char* keys;
    const char* dir;
    const char* shown;    // the last answer as echoed
    const char* message;  // shown above the last prompt, "" for none
  } cases[] = {
      {"\n", "C:\\BIN", "", ""},
      {"D\nD:\\\n", "D:\\", "D:\\", "You must specify the drive letter."},
      {"D:\nD:\\\n", "D:\\", "D:\\", "The pathname after the drive must begin with '\\'"},
      {"D:\\\n", "D:\\", "D:\\", ""},
      {"d:/tools\n", "D:\\TOOLS", "D:\\TOOLS", ""},
      {"C:\\\n", "C:\\", "C:\\", ""},
      {"C:\\BIN\\\n", "C:\\BIN\\", "C:\\BIN\\", ""},
      {"1:\\X\n", "1:\\X", "1:\\X", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    ProgDir r = ask_progdir("C\n", c.keys);
    EXPECT_EQ(r.dir, c.dir);
    int prompt = c.message[0] ? 2 : 0;
    if (c.message[0]) {
      EXPECT_EQ(r.screen.row(0), c.message);
      EXPECT_EQ(r.screen.row(1), "");
    }
    EXPECT_EQ(r.screen.row(prompt),
              "Type the name of the directory where the actual WORDLOOM program file should");
    EXPECT_EQ(r.screen.row(prompt + 1),
              "be placed.  If you just press ENTER, it will be placed in C:\\BIN.  This should");
    std::string last = std::string("be in your command search path: ") + c.shown;
    while (last.back() == ' ') last.pop_back();  // the screen's rows end without blanks
    EXPECT_EQ(r.screen.row(prompt + 2), last);
  }
}

TEST(AskProgDir, FieldTakesAtMost39Characters) {
  std::string typed = "C:\\" + std::string(40, 'X');
  ProgDir r = ask_progdir("C\n", typed + "\n");
  EXPECT_EQ(r.dir, typed.substr(0, 39));
}

TEST(AskProgDir, FloppiesUseTheTargetRootWithoutAPrompt) {
  for (const char* type : {"A\n", "B\n"}) {
    ProgDir r = ask_progdir(type, "");
    EXPECT_EQ(r.dir, "B:\\");
    EXPECT_EQ(r.screen.row(0).rfind("WORDLOOM can be installed", 0), 0u);
  }
}

struct DataDir {
  int exit_code;
  std::string dir;
  std::string out;
};

DataDir data_dir(const char* type, const char* value) {
  Rig rig(type);
  rig.tm.add_medium('A');
  if (value) rig.tm.machine().set_env("WORDLOOM", value);
  Installer& inst = rig.start();
  inst.instinit();
  inst.asktype();
  int code = Rig::run([&] { inst.setdatadir(); });
  return {code, inst.state().datadir, rig.out()};
}

TEST(SetDataDir, FromTheEnvironment) {
  std::string longest = "C:\\" + std::string(49, 'D');  // 52 characters
  struct Case {
    std::string value;
    std::string dir;
    bool set = true;
  } cases[] = {
      {"", "C:\\WORDLOOM", false},
      {"c:/wp;d:\\x", "C:\\WP"},
      {"D:\\WORD\\LOOM", "D:\\WORD\\LOOM"},
      {"", "C:\\WORDLOOM"},
      {";D:\\X", "C:\\WORDLOOM"},
      // Without a drive the directory is the one makepath makes on C:.
      {"\\wp", "C:\\WP"},
      {"/wp", "C:\\WP"},
      {"wp\\data", "C:\\WP\\DATA"},
      {"E:", "E:"},
      {longest, longest},
      {longest + ";" + std::string(100, 'x'), longest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set ? c.value : "(unset)");
    DataDir r = data_dir("C\n", c.set ? c.value.c_str() : nullptr);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.dir, c.dir);
  }
}

TEST(SetDataDir, TooLongIsRefused) {
  std::string values[] = {
      "C:\\" + std::string(50, 'D'),  // 53 characters
      std::string(50, 'D'),           // 53 with the C:\ it gets
      "C:\\" + std::string(300, 'D') + ";X",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    DataDir r = data_dir("C\n", v.c_str());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(failure("The WORDLOOM directory is too long (at most 52 characters)", "")),
              std::string::npos);
    EXPECT_LT(r.dir.size(), 64u);
  }
}

TEST(SetDataDir, FloppiesIgnoreTheEnvironment) {
  DataDir r = data_dir("B\n", "C:\\ELSEWHERE");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.dir, "B:\\");
}

struct Summary {
  int16_t answer;
  testsupport::VirtualScreen screen;
};

Summary summary(const char* type, const std::string& keys, std::vector<const char*> chosen) {
  Rig rig(std::string(type) + keys);
  rig.tm.add_medium('A');
  Installer& inst = rig.start();
  inst.instinit();
  inst.asktype();
  std::strcpy(inst.state().progdir, "C:\\BIN");
  std::strcpy(inst.state().datadir, "C:\\WORDLOOM");
  for (size_t i = 0; i < chosen.size(); ++i) inst.state().chosen[i] = chosen[i];
  inst.state().chosen[chosen.size()] = nullptr;
  inst.state().chosen_count = static_cast<int16_t>(chosen.size());
  int16_t answer = inst.confirm();
  return {answer, rig.screen()};
}

TEST(Confirm, HardDiskSummary) {
  Summary s = summary("C\n", "y\n", {"LASER", "INKJET"});
  EXPECT_EQ(s.answer, 1);
  // The first line is 83 characters long and wraps on the 80-column screen.
  EXPECT_EQ(s.screen.text(),
            "Installing WORDLOOM on Hard Disk (Korvex 70HD, Korvex 50HD, IBM PC-XT, IBM PC-AT\n"
            ").\n"
            "Program files will be installed in C:\\BIN\n"
            "WORDLOOM files will be installed in C:\\WORDLOOM\n"
            "\n"
            "The following printers will be installed:\n"
            "\n"
            "       LASER           INKJET\n"
            "\n"
            "Is this correct (Y/N) ? Y");
}

TEST(Confirm, FloppySummaryHasNoDirectoryLines) {
  Summary s = summary("A\n", "N\n", {"DOT"});
  EXPECT_EQ(s.answer, 0);
  EXPECT_EQ(s.screen.row(0), "Installing WORDLOOM on 360K Floppy (Korvex 50 Dual Floppy, IBM PC).");
  EXPECT_EQ(s.screen.row(1), "");
  EXPECT_EQ(s.screen.row(2), "The following printers will be installed:");
}

TEST(Confirm, UnusableAnswersAskAgainOnTheSameLine) {
  Summary s = summary("C\n", "X\n\n?\nn\n", {"LASER"});
  EXPECT_EQ(s.answer, 0);
  EXPECT_EQ(s.screen.row(9), "Is this correct (Y/N) ? N");
  EXPECT_EQ(s.screen.row(10), "");
}

}  // namespace
}  // namespace installertest
