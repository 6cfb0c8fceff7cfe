// Whole installer runs in-process over memory media: the configuration
// passes, then every installation step for each kind of computer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

#include "library/check.h"
#include "tests/installer/rig.h"
#include "tests/support/fat_tools.h"
#include "tests/support/fault/fault_medium.h"

namespace installertest {
namespace {

// Every file of a medium, by path within it.
std::map<std::string, std::string> files_of(platform::MemoryMedium& m,
                                            const platform::MediumPath& dir = {}) {
  std::map<std::string, std::string> out;
  std::vector<platform::DirEntry> entries;
  if (m.list(dir, &entries) < 0) return out;
  for (const platform::DirEntry& e : entries) {
    platform::MediumPath p = dir;
    p.push_back(e.name);
    std::string path;
    for (const std::string& part : p) path += (path.empty() ? "" : "\\") + part;
    if (e.attr & platform::kAttrDirectory) {
      for (auto& [k, v] : files_of(m, p)) out[k] = v;
    } else {
      m.get_file(path, &out[path]);
    }
  }
  return out;
}

std::set<std::string> names(const std::map<std::string, std::string>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.first);
  return out;
}

const char kSwapA[] = "\033A";
const char kSwapB[] = "\033B";

struct FlowRig : Rig {
  explicit FlowRig(const std::string& keys, int64_t blank_capacity = -1) : Rig(keys) {
    load_dist(*this, dist);
    hard = &tm.add_medium('C');
    for (int i = 0; i < 3; ++i) blanks.push_back(&tm.add_medium('B', "", blank_capacity));
    start();
  }
  int go() {
    return run([&] { inst->main(0, nullptr); });
  }
  // The fonts WORDLOOM.FNT must hold for the printers chosen, in order.
  Members fonts_for(const std::vector<int>& chosen) {
    const Members all = readlib(dist.fonts).members();
    Members out;
    std::set<std::string> seen;
    for (int p : chosen) {
      for (const auto& m : readlib(dist.prts[static_cast<size_t>(p)]).members()) {
        if (m.first[0] == '.' || !seen.insert(m.first).second) continue;
        auto it = std::find_if(all.begin(), all.end(), [&](auto& f) { return f.first == m.first; });
        out.push_back(*it);
      }
    }
    return out;
  }
  void expect_font_library(const std::string& bytes, const Members& want) {
    const Library lib = readlib(bytes);
    ASSERT_TRUE(lib.ok);
    EXPECT_EQ(lib.members(), want);
    int32_t size = 0;
    for (const auto& m : want) size += static_cast<int32_t>(m.first.size() + 5);
    EXPECT_EQ(lib.dircap, size);
    EXPECT_EQ(lib.dirused, size);
  }

  Dist dist = sample_dist();
  platform::MemoryMedium* hard;
  std::vector<platform::MemoryMedium*> blanks;
};

TEST(InstallerFlow, HardDisk) {
  std::string keys =
      std::string("C\n") + "\n" + "ac\n" + "Y\n" + "\n" + kSwapA + "\n" + kSwapA + "\n";
  FlowRig rig(keys);
  ASSERT_EQ(rig.go(), 0) << rig.out();
  auto files = files_of(*rig.hard);
  std::set<std::string> want = {
      "BIN\\WORDLOOM.EXE",      "BIN\\WORDLOOM.OVL",      "WORDLOOM\\WORDLOOM.FNT",
      "WORDLOOM\\WORDLOOM.DEF", "WORDLOOM\\WORDLOOM.FMT", "WORDLOOM\\WORDLOOM.KEY",
      "WORDLOOM\\WORDLOOM.PCD", "WORDLOOM\\WORDLOOM.HLP", "WORDLOOM\\LETTER.DTP",
      "WORDLOOM\\MEMO.DTP",     "WORDLOOM\\LASER.PRT",    "WORDLOOM\\PLOT.PRT",
      "WORDLOOM\\WORDLOOM.MSG", "WORDLOOM\\LOOMWORD.MST", "WORDLOOM\\LOOMWORD.RAM",
      "WORDLOOM\\WORDLOOM.USR",
  };
  EXPECT_EQ(names(files), want);
  EXPECT_EQ(files["BIN\\WORDLOOM.EXE"], "program part EXE");
  EXPECT_EQ(files["BIN\\WORDLOOM.OVL"], "program part OVL");
  EXPECT_EQ(files["WORDLOOM\\WORDLOOM.HLP"], "program part HLP");
  EXPECT_EQ(files["WORDLOOM\\WORDLOOM.MSG"], "program part MSG");
  EXPECT_EQ(files["WORDLOOM\\WORDLOOM.KEY"], "data WORDLOOM.KEY");
  EXPECT_EQ(files["WORDLOOM\\MEMO.DTP"], "doc MEMO.DTP");
  EXPECT_EQ(files["WORDLOOM\\LASER.PRT"], rig.dist.prts[0]);
  EXPECT_EQ(files["WORDLOOM\\PLOT.PRT"], rig.dist.prts[2]);
  EXPECT_EQ(files["WORDLOOM\\LOOMWORD.MST"], rig.dist.lx1 + rig.dist.lx2);
  EXPECT_EQ(files["WORDLOOM\\LOOMWORD.RAM"], rig.dist.largeram);
  rig.expect_font_library(files["WORDLOOM\\WORDLOOM.FNT"], rig.fonts_for({0, 2}));
  for (auto* b : rig.blanks) EXPECT_TRUE(files_of(*b).empty());

  // The steps in their order, and the success line.
  std::string out = rig.out();
  size_t at = 0;
  for (const char* line :
       {"Making needed directories\r\r\n", "Copying fonts for selected printers\r\r\n",
        "Copying WORDLOOM data files\r\r\n", "Copying document types\r\r\n",
        "Copying printer description files\r\r\n",
        "Insert install disk \"LOOMS-PC\" into drive A and press ENTER : \a",
        "Copying message file\r\r\n", "Copying overlay file\r\r\n", "Copying program file\r\r\n",
        "Copying speller files\r\r\n", "\"SPELLER1\"", "\"SPELLER2\"",
        "\aWORDLOOM successfully installed on Hard Disk (Korvex 70HD, Korvex 50HD, IBM PC-XT, "
        "IBM PC-AT)\r\r\n"}) {
    size_t next = out.find(line, at);
    EXPECT_NE(next, std::string::npos) << line;
    if (next != std::string::npos) at = next;
  }
  EXPECT_EQ(out.find("CONFIG.SYS"), std::string::npos);
  EXPECT_EQ(out.find("blank"), std::string::npos);
  EXPECT_EQ(at + std::string("\aWORDLOOM successfully installed on Hard Disk (Korvex 70HD, "
                             "Korvex 50HD, IBM PC-XT, IBM PC-AT)\r\r\n")
                     .size(),
            out.size());
}

// What a run wrote reaches the disk when it ends, also what it wrote after
// its last diskette prompt (the speller's RAM and user files), whether it
// ends in success or in a fatal stop.
TEST(InstallerFlow, EverythingWrittenIsFlushedWhenTheRunEnds) {
  const std::string keys =
      std::string("C\n") + "\n" + "ac\n" + "Y\n" + "\n" + kSwapA + "\n" + kSwapA + "\n";
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "fatal stop" : "success");
    FlowRig rig(keys);
    if (fails) rig.tm.medium('A', 2).remove({"WORDLOOM.USR"});
    auto inner = std::make_unique<platform::MemoryMedium>();
    platform::MemoryMedium* disk = inner.get();
    auto fault = std::make_unique<platform::FaultMedium>(std::move(inner));
    platform::FaultMedium* watched = fault.get();
    std::vector<std::unique_ptr<platform::Medium>> media;
    media.push_back(std::move(fault));
    rig.tm.machine().mount(2, std::move(media));
    EXPECT_EQ(rig.go(), fails ? 1 : 0) << rig.out();
    EXPECT_TRUE(disk->exists("WORDLOOM\\LOOMWORD.RAM"));
    EXPECT_GT(watched->flushes(), 0);
    EXPECT_EQ(watched->changes_since_flush(), 0);
  }
}

// An installer stopped by a full disk while it builds WORDLOOM.FNT leaves a
// sound library: the fonts copied so far, each with its length, and the
// header written. Steps the disk's room over the whole font step.
TEST(InstallerFlow, FullDiskDuringTheFontsLeavesASoundLibrary) {
  const std::string keys =
      std::string("C\n") + "\n" + "ac\n" + "Y\n" + "\n" + kSwapA + "\n" + kSwapA + "\n";
  int stopped = 0;
  for (int64_t room = 0; room < 4000; room += 29) {
    SCOPED_TRACE("room " + std::to_string(room));
    FlowRig rig(keys);
    // A disk of that many bytes: once full, growth is cut short while bytes
    // the files already have can still be written over, as on a real disk.
    auto full = std::make_unique<platform::MemoryMedium>("", room);
    platform::MemoryMedium* disk = full.get();
    std::vector<std::unique_ptr<platform::Medium>> media;
    media.push_back(std::move(full));
    rig.tm.machine().mount(2, std::move(media));
    const int code = rig.go();
    const std::string out = rig.out();
    if (code == 0 || out.find("Copying WORDLOOM data files") != std::string::npos) continue;
    std::string bytes;
    if (!disk->get_file("WORDLOOM\\WORDLOOM.FNT", &bytes)) continue;  // not made at all
    ++stopped;
    EXPECT_EQ(code, 1);
    const Library lib = readlib(bytes);
    ASSERT_TRUE(lib.ok) << out;
    // The library's own check finds nothing: the dead block a cut font
    // became is accounted for in the header.
    std::vector<std::string> problems;
    EXPECT_TRUE(library::libcheck(rig.program->channels, "C:\\WORDLOOM\\WORDLOOM.FNT", &problems));
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(lib.fileend, lib.size);
    EXPECT_EQ(lib.entries, lib.live.size());
    const Library source = readlib(rig.dist.fonts);
    for (const auto& e : lib.live) EXPECT_EQ(e.data, source.bytes(e.name)) << e.name;
  }
  EXPECT_GT(stopped, 0);
}

// Power lost at any operation of a hard-disk installation (that operation and
// every later one on C: fail, flushes do nothing): whatever was left, a second
// installation over it completes and leaves exactly what a clean one does.
TEST(InstallerFlow, PowerLossAtEveryOperationAndASecondRunCompletes) {
  const std::string keys =
      std::string("C\n") + "\n" + "ac\n" + "Y\n" + "\n" + kSwapA + "\n" + kSwapA + "\n";
  // Mounts a fault-injecting hard disk over a memory medium in place of C:.
  auto faulty_c = [](FlowRig& rig, platform::MemoryMedium** disk) {
    auto inner = std::make_unique<platform::MemoryMedium>();
    *disk = inner.get();
    auto fault = std::make_unique<platform::FaultMedium>(std::move(inner));
    platform::FaultMedium* f = fault.get();
    std::vector<std::unique_ptr<platform::Medium>> media;
    media.push_back(std::move(fault));
    rig.tm.machine().mount(2, std::move(media));
    return f;
  };
  FlowRig clean(keys);
  ASSERT_EQ(clean.go(), 0) << clean.out();
  const auto want = files_of(*clean.hard);

  FlowRig probe(keys);
  platform::MemoryMedium* probed = nullptr;
  platform::FaultMedium* counter = faulty_c(probe, &probed);
  counter->power_off_at(INT64_MAX);
  ASSERT_EQ(probe.go(), 0) << probe.out();
  const int64_t total = counter->operations();
  ASSERT_GT(total, 20);

  int stopped = 0;
  for (int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("power lost at operation " + std::to_string(n) + " of " + std::to_string(total));
    FlowRig rig(keys);
    platform::MemoryMedium* disk = nullptr;
    faulty_c(rig, &disk)->power_off_at(n);
    const int code = rig.go();
    const auto left = files_of(*disk);
    if (code == 0) {
      EXPECT_EQ(left, want) << "a run that says it succeeded installed everything";
      continue;
    }
    ++stopped;
    EXPECT_EQ(code, 1);
    FlowRig again(keys);
    for (const auto& [path, bytes] : left) ASSERT_TRUE(again.hard->put_file(path, bytes)) << path;
    ASSERT_EQ(again.go(), 0) << again.out();
    EXPECT_EQ(files_of(*again.hard), want);
  }
  std::printf("installer power-loss sweep: %lld stop points, %d stopped the run\n",
              static_cast<long long>(total), stopped);
  EXPECT_GT(stopped, 0);
}

// A power cut as a disk has it, anywhere in a hard-disk installation: the
// disk keeps what the last flush made durable and any subset of what came
// after, in any order (power_cut.h). On every such disk a second
// installation completes and leaves exactly what a clean one does.
TEST(InstallerFlow, PowerCutKeepingAnySubsetSinceTheLastFlushAndASecondRunCompletes) {
  const std::string keys =
      std::string("C\n") + "\n" + "ac\n" + "Y\n" + "\n" + kSwapA + "\n" + kSwapA + "\n";
  FlowRig clean(keys);
  ASSERT_EQ(clean.go(), 0) << clean.out();
  const auto want = files_of(*clean.hard);

  FlowRig recorded(keys);
  auto inner = std::make_unique<platform::MemoryMedium>();
  auto fault = std::make_unique<platform::FaultMedium>(std::move(inner));
  platform::FaultMedium* disk = fault.get();
  disk->record_changes();
  std::vector<std::unique_ptr<platform::Medium>> media;
  media.push_back(std::move(fault));
  recorded.tm.machine().mount(2, std::move(media));
  ASSERT_EQ(recorded.go(), 0) << recorded.out();

  int cuts = 0;
  platform::for_each_cut(disk->change_log(), 21, 16,
                         [&](const platform::MediumTree& left, const std::string& what) {
                           ++cuts;
                           FlowRig again(keys);
                           ASSERT_TRUE(platform::put_tree(*again.hard, left)) << what;
                           ASSERT_EQ(again.go(), 0) << what << "\n" << again.out();
                           EXPECT_EQ(files_of(*again.hard), want) << what;
                         });
  std::printf("installer power-cut sweep: %zu changes, %d distinct disks run again\n",
              disk->change_log().points(), cuts);
}

// A power cut at the host file of a hard-disk image: the image keeps what
// its last fdatasync made durable and, of the sectors written after it,
// those up to any one in the order written, or (as a disk's cache may) any
// subset in any order. fsck.fat finds at worst what an interrupted growth
// leaves, also after a second installation onto the image, which completes
// with exactly the files of a clean one.
void power_cut_at_the_image(platform::CutOrder order) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  const std::string keys =
      std::string("C\n") + "\n" + "ac\n" + "Y\n" + "\n" + kSwapA + "\n" + kSwapA + "\n";
  FlowRig clean(keys);
  ASSERT_EQ(clean.go(), 0) << clean.out();
  const auto want = files_of(*clean.hard);

  testsupport::TempDir tmp;
  const std::string img = tmp.path() + "/c.img";
  ASSERT_EQ(
      testsupport::sh("mformat -C -f 1440 -i " + testsupport::shell_quoted(img) + " ::").status, 0);
  platform::ChangeLog log;
  {
    platform::ImageFileRecorder recorder(img);
    FlowRig recorded(keys);
    ASSERT_TRUE(testsupport::mount_image(recorded.tm.machine(), 2, img));
    ASSERT_EQ(recorded.go(), 0) << recorded.out();
    recorded.tm.machine().mount(2, {});  // the image is closed
    log = recorder.log();
  }
  const std::string cut = tmp.path() + "/cut.img";
  // The runs after a cut need not wait for the host's disk.
  platform::HostCallsOverride no_waiting({nullptr, [](int) { return 0; }, [](int) { return 0; }});
  int cuts = 0;
  platform::for_each_cut(
      log, 31, 4,
      [&](const platform::MediumTree& left, const std::string& what) {
        ++cuts;
        testsupport::TempDir::write_file(cut, left.files.at(platform::ImageFileRecorder::kImage));
        EXPECT_EQ(testsupport::beyond_lost_clusters(testsupport::fsck_complaints(cut)), "") << what;
        FlowRig again(keys);
        platform::Medium* c = testsupport::mount_image(again.tm.machine(), 2, cut);
        ASSERT_TRUE(c) << what;
        ASSERT_EQ(again.go(), 0) << what << "\n" << again.out();
        EXPECT_EQ(platform::tree_of(*c).files, want) << what;
        again.tm.machine().mount(2, {});
        EXPECT_EQ(testsupport::fsck_complaints(cut), "") << what;
      },
      order);
  std::printf(
      "installer image power-cut sweep (%s): %zu host writes and syncs, %d distinct images\n",
      order == platform::CutOrder::kAny ? "any order" : "as written", log.points(), cuts);
}

TEST(InstallerFlow, PowerCutAtTheHostFileOfAnImageAndASecondRunCompletes) {
  power_cut_at_the_image(platform::CutOrder::kAsWritten);
}

TEST(InstallerFlow, PowerCutReorderingWritesAtTheHostFileOfAnImageAndASecondRunCompletes) {
  power_cut_at_the_image(platform::CutOrder::kAny);
}

TEST(InstallerFlow, TypedProgramDirectoryAndEnvironmentDataDirectory) {
  std::string keys =
      std::string("C\n") + "c:/tools/wp\\\n" + "B\n" + "Y\n" + "\n" + kSwapA + "\n" + kSwapA + "\n";
  FlowRig rig(keys);
  rig.tm.machine().set_env("WORDLOOM", "\\docs/loom;C:\\OTHER");
  ASSERT_EQ(rig.go(), 0) << rig.out();
  auto files = files_of(*rig.hard);
  EXPECT_EQ(files.count("TOOLS\\WP\\WORDLOOM.EXE"), 1u);
  EXPECT_EQ(files.count("TOOLS\\WP\\WORDLOOM.OVL"), 1u);
  EXPECT_EQ(files.count("DOCS\\LOOM\\WORDLOOM.FNT"), 1u);
  EXPECT_EQ(files.count("DOCS\\LOOM\\LOOMWORD.MST"), 1u);
  EXPECT_EQ(files.count("DOCS\\LOOM\\DOT.PRT"), 1u);
  EXPECT_EQ(files_of(rig.tm.medium('A')).count("WORDLOOM.FNT"), 0u);
}

TEST(InstallerFlow, OneAndAHalfMegabyteFloppy) {
  std::string keys =
      std::string("B\n") + "abc\n" + "Y\n" + "\n" + "\n" + kSwapA + "\n" + kSwapA + "\n";
  FlowRig rig(keys, 1228800);
  ASSERT_EQ(rig.go(), 0) << rig.out();
  auto files = files_of(*rig.blanks[0]);
  std::set<std::string> want = {
      "WORDLOOM.EXE", "WORDLOOM.OVL", "WORDLOOM.FNT", "WORDLOOM.DEF", "WORDLOOM.FMT",
      "WORDLOOM.KEY", "WORDLOOM.PCD", "WORDLOOM.HLP", "LETTER.DTP",   "MEMO.DTP",
      "LASER.PRT",    "DOT.PRT",      "PLOT.PRT",     "WORDLOOM.MSG", "CONFIG.SYS",
      "LOOMWORD.MST", "LOOMWORD.RAM", "WORDLOOM.USR",
  };
  EXPECT_EQ(names(files), want);
  EXPECT_EQ(files["CONFIG.SYS"], "FILES=20\r\n");
  EXPECT_EQ(files["LOOMWORD.MST"], rig.dist.lx1 + rig.dist.lx2);
  rig.expect_font_library(files["WORDLOOM.FNT"], rig.fonts_for({0, 1, 2}));
  EXPECT_TRUE(files_of(*rig.hard).empty());
  std::string out = rig.out();
  EXPECT_NE(out.find("Insert blank WORDLOOM disk into drive B and press ENTER : \a"),
            std::string::npos);
  EXPECT_EQ(out.find("BOOT"), std::string::npos);
  EXPECT_EQ(out.find("Making needed directories"), std::string::npos);
}

TEST(InstallerFlow, ThreeSixtyKFloppies) {
  // Blank disk in B, install disk prompt, boot diskette (swap B), speller
  // diskette (swap B), then SPELLER2 (two swaps of A).
  std::string keys = std::string("A\n") + "B\n" + "Y\n" + "\n" + "\n" + kSwapB + "\n" + kSwapB +
                     "\n" + kSwapA + kSwapA + "\n";
  FlowRig rig(keys, 368640);
  ASSERT_EQ(rig.go(), 0) << rig.out();
  auto first = files_of(*rig.blanks[0]);
  auto boot = files_of(*rig.blanks[1]);
  auto speller = files_of(*rig.blanks[2]);
  EXPECT_EQ(names(first),
            (std::set<std::string>{"WORDLOOM.FNT", "WORDLOOM.DEF", "WORDLOOM.FMT", "WORDLOOM.KEY",
                                   "WORDLOOM.PCD", "WORDLOOM.HLP", "LETTER.DTP", "MEMO.DTP",
                                   "DOT.PRT", "WORDLOOM.MSG", "WORDLOOM.OVL"}));
  EXPECT_EQ(names(boot), (std::set<std::string>{"CONFIG.SYS", "WORDLOOM.EXE"}));
  EXPECT_EQ(names(speller), (std::set<std::string>{"WORDLOOM.MSG", "LOOMWORD.MST", "LOOMWORD.RAM",
                                                   "WORDLOOM.USR"}));
  EXPECT_EQ(speller["LOOMWORD.MST"], rig.dist.small);
  EXPECT_EQ(speller["LOOMWORD.RAM"], rig.dist.smallram);
  EXPECT_EQ(speller["WORDLOOM.MSG"], "program part MSG");
  rig.expect_font_library(first["WORDLOOM.FNT"], rig.fonts_for({1}));
  std::string out = rig.out();
  EXPECT_NE(out.find("Insert blank WORDLOOM BOOT disk into drive B"), std::string::npos);
  EXPECT_NE(out.find("Insert blank SPELLER diskette into drive B"), std::string::npos);
  EXPECT_EQ(out.find("SPELLER1"), std::string::npos);
}

TEST(InstallerFlow, AnsweringNStartsAgainAndOnlyTheLastChoiceCounts) {
  std::string keys = std::string("C\n") + "\n" + "A\n" + "N\n" +  // first pass: LASER
                     "C\n" + "\n" + "B\n" + "Y\n" +               // second pass: DOT
                     "\n" + kSwapA + "\n" + kSwapA + "\n";
  FlowRig rig(keys);
  ASSERT_EQ(rig.go(), 0) << rig.out();
  auto files = files_of(*rig.hard);
  rig.expect_font_library(files["WORDLOOM\\WORDLOOM.FNT"], rig.fonts_for({1}));
  EXPECT_EQ(files.count("WORDLOOM\\LASER.PRT"), 0u);
  EXPECT_EQ(files.count("WORDLOOM\\DOT.PRT"), 1u);
}

TEST(InstallerFlow, WrongInstallDiskBringsThePromptBack) {
  // SPELLER1 and SPELLER2 are refused before the install disk comes back.
  std::string keys = std::string("C\n") + "\n" + "A\n" + "Y\n" + kSwapA + "\n" + kSwapA + "\n" +
                     kSwapA + "\n" + kSwapA + "\n" + kSwapA + "\n";
  FlowRig rig(keys);
  ASSERT_EQ(rig.go(), 0) << rig.out();
  std::string out = rig.out();
  int prompts = 0;
  const std::string prompt = "Insert install disk \"LOOMS-PC\" into drive A";
  for (size_t at = out.find(prompt); at != std::string::npos; at = out.find(prompt, at + 1)) {
    ++prompts;
  }
  EXPECT_EQ(prompts, 3);
}

TEST(InstallerFlow, NoDocumentTypesCopiesNone) {
  std::string keys =
      std::string("C\n") + "\n" + "A\n" + "Y\n" + "\n" + kSwapA + "\n" + kSwapA + "\n";
  FlowRig rig(keys);
  for (const std::string& t : rig.dist.doctypes) rig.tm.medium('A').remove({t});
  ASSERT_EQ(rig.go(), 0) << rig.out();
  auto files = files_of(*rig.hard);
  EXPECT_EQ(files.count("WORDLOOM\\LETTER.DTP"), 0u);
  EXPECT_EQ(files.count("WORDLOOM\\WORDLOOM.USR"), 1u);
}

TEST(InstallerFlow, BreakCheckingIsRestoredAfterTheInstallation) {
  for (bool on : {true, false}) {
    std::string keys =
        std::string("C\n") + "\n" + "A\n" + "Y\n" + "\n" + kSwapA + "\n" + kSwapA + "\n";
    FlowRig rig(keys);
    rig.tm.machine().set_break_checking(on);
    ASSERT_EQ(rig.go(), 0);
    EXPECT_EQ(rig.tm.machine().break_checking(), on);
  }
}

TEST(InstallerFlow, MissingHelpFileStops) {
  std::string keys = std::string("C\n") + "\n" + "A\n" + "Y\n";
  FlowRig rig(keys);
  rig.tm.medium('A').remove({"LOOMS-PC.HLP"});
  EXPECT_EQ(rig.go(), 1);
  std::string out = rig.out();
  EXPECT_NE(out.find(failure("Error opening file", "LOOMS-PC.HLP")), std::string::npos) << out;
  EXPECT_EQ(out.find("successfully"), std::string::npos);
}

TEST(InstallerFlow, EndOfInputAtTheSummaryEndsTheRun) {
  FlowRig rig(std::string("C\n") + "\n" + "A\n");
  EXPECT_EQ(rig.go(), 1);
  EXPECT_FALSE(rig.tm.terminal().errors.empty());
  EXPECT_TRUE(files_of(*rig.hard).empty());
}

}  // namespace
}  // namespace installertest
