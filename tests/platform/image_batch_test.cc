// Files written one after another on an image share the syncs between their
// data, their FAT links and their entries: the links and entries wait in
// memory until a disk reset, a rename or a freeing. These tests hold that
// batching to what a cut, a listing, a second handle and a failing host may
// see.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>

#include "platform/media/host_calls.h"
#include "platform/media/media.h"
#include "tests/support/fat_tools.h"
#include "tests/support/fault/power_cut.h"
#include "tests/support/host_files.h"
#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

using platform::Medium;
using platform::MediumFile;
using testsupport::beyond_lost_clusters;
using testsupport::fsck_complaints;
using testsupport::open_image;
using testsupport::sh;
using testsupport::shell_quoted;
using testsupport::TempDir;

std::string bytes_of(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + seed * 11 + i / 509) & 0xFF);
  return s;
}

// A blank 1.44M diskette image made by mformat at path.
bool blank_diskette(const std::string& path) {
  return sh("mformat -C -f 1440 -i " + shell_quoted(path) + " ::").status == 0;
}

// Writes bytes to an open file in pieces of 700.
bool put(MediumFile& f, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size(); at += 700) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(700, bytes.size() - at));
    if (f.write(bytes.data() + at, n) != static_cast<int32_t>(n)) return false;
  }
  return true;
}

bool write_whole(Medium& m, const platform::MediumPath& path, const std::string& bytes) {
  std::unique_ptr<MediumFile> f;
  return m.create(path, &f) == 0 && put(*f, bytes) && f->close() == 0;
}

std::string read_whole(Medium& m, const platform::MediumPath& path) {
  std::unique_ptr<MediumFile> f;
  if (m.open(path, platform::Access::kRead, &f) < 0) return "<none>";
  std::string out;
  char buf[900];
  for (int32_t n; (n = f->read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return f->close() == 0 ? out : "<close failed>";
}

// What a cut may leave of each file: the forms it may have (kAbsent for
// none), its last form and the disk reset after which it has that form.
constexpr const char* kAbsent = "<absent>";
struct Allowed {
  std::set<std::string> forms;
  std::string last;
  int durable_after = 0;
};

// On a 1.44M diskette holding OLD.DAT and LOG.TXT: a batch of new files (one
// empty, one in a new directory) and LOG.TXT grown over two more clusters;
// a rename; two more files, one read through a second handle while held;
// a disk reset; one more file, LOG.TXT replaced by a new file (written as
// NEW.TMP, the old one stepping aside as LOG.OLD), the removal of B.DAT and
// a file that takes its clusters; a disk reset. Returns the points of the record where each
// disk reset ended.
struct Scenario {
  std::string a = bytes_of(3000, 1), b = bytes_of(1200, 2), c = bytes_of(5000, 3);
  std::string e = bytes_of(2000, 5), f = bytes_of(1000, 6), g = bytes_of(1500, 7);
  std::string h = bytes_of(2600, 8), old = bytes_of(2100, 9), log = bytes_of(700, 10);
  std::string more = bytes_of(1100, 11), fresh_log = bytes_of(2300, 12);

  std::map<std::string, Allowed> allowed() const {
    return {
        {"A.DAT", {{kAbsent, a}, a, 0}},
        {"B.DAT", {{kAbsent, b}, kAbsent, 1}},
        {"SUB\\C.DAT", {{kAbsent, c}, c, 0}},
        {"D.DAT", {{kAbsent, ""}, "", 0}},
        {"LOG.TXT", {{log, log + more, kAbsent, fresh_log}, fresh_log, 1}},
        {"LOG.OLD", {{kAbsent, log + more}, log + more, 1}},
        {"NEW.TMP", {{kAbsent, fresh_log}, kAbsent, 1}},
        {"OLD.DAT", {{kAbsent, old}, kAbsent, 0}},
        {"KEPT.DAT", {{kAbsent, old}, old, 0}},
        {"E.DAT", {{kAbsent, e}, e, 0}},
        {"F.DAT", {{kAbsent, f}, f, 0}},
        {"G.DAT", {{kAbsent, g}, g, 1}},
        {"H.DAT", {{kAbsent, h}, h, 1}},
    };
  }

  void run(Medium& m, const platform::ChangeLog& record, std::vector<size_t>* resets) const {
    ASSERT_TRUE(write_whole(m, {"A.DAT"}, a));
    ASSERT_TRUE(write_whole(m, {"B.DAT"}, b));
    ASSERT_EQ(m.make_dir({"SUB"}), 0);
    ASSERT_TRUE(write_whole(m, {"SUB", "C.DAT"}, c));
    ASSERT_TRUE(write_whole(m, {"D.DAT"}, ""));
    {
      std::unique_ptr<MediumFile> grow;
      ASSERT_EQ(m.open({"LOG.TXT"}, platform::Access::kReadWrite, &grow), 0);
      ASSERT_EQ(grow->seek(0, 2), static_cast<int64_t>(log.size()));
      ASSERT_TRUE(put(*grow, more));
      ASSERT_EQ(grow->close(), 0);
    }
    ASSERT_EQ(m.rename({"OLD.DAT"}, {"KEPT.DAT"}), 0);
    ASSERT_TRUE(write_whole(m, {"E.DAT"}, e));
    std::unique_ptr<MediumFile> held;
    ASSERT_EQ(m.create({"F.DAT"}, &held), 0);
    ASSERT_TRUE(put(*held, f));
    // What is held is seen as written: by a listing, and by a second handle.
    std::vector<platform::DirEntry> root;
    ASSERT_EQ(m.list({}, &root), 0);
    std::map<std::string, int64_t> sizes;
    for (const auto& entry : root) sizes[entry.name] = entry.size_bytes;
    EXPECT_EQ(sizes["E.DAT"], 2000);
    EXPECT_EQ(sizes["F.DAT"], 1000);
    EXPECT_EQ(sizes["LOG.TXT"], 1800);
    EXPECT_EQ(sizes.count("OLD.DAT"), 0u);
    EXPECT_EQ(read_whole(m, {"F.DAT"}), f);
    EXPECT_EQ(read_whole(m, {"SUB", "C.DAT"}), c);
    ASSERT_EQ(held->close(), 0);
    ASSERT_EQ(m.commit(), 0);
    resets->push_back(record.points());
    ASSERT_TRUE(write_whole(m, {"G.DAT"}, g));
    ASSERT_TRUE(write_whole(m, {"NEW.TMP"}, fresh_log));
    ASSERT_EQ(m.rename({"LOG.TXT"}, {"LOG.OLD"}), 0);
    ASSERT_EQ(m.rename({"NEW.TMP"}, {"LOG.TXT"}), 0);
    ASSERT_EQ(m.remove({"B.DAT"}), 0);
    ASSERT_TRUE(write_whole(m, {"H.DAT"}, h));
    ASSERT_EQ(m.commit(), 0);
    resets->push_back(record.points());
  }
};

std::string form_in(const platform::MediumTree& tree, const std::string& path) {
  auto it = tree.files.find(path);
  return it == tree.files.end() ? kAbsent : it->second;
}

std::string shown(const std::string& form) {
  return form == kAbsent ? form : std::to_string(form.size()) + " bytes";
}

// The power cut of the model (power_cut.h) at every host write and sync of
// the scenario, keeping any subset of what came after the last sync in any
// order: fsck.fat finds at worst lost clusters or a chain one growth longer
// than its file; every file is absent or whole in a form it had, one made
// before a disk reset is there; exactly one of OLD.DAT and KEPT.DAT holds
// the renamed bytes; the check before a program's first change puts the
// image right, and fsck.fat then finds nothing. On a blank diskette, and on
// one filled so that LOG.TXT ends just before the clusters the second FAT
// sector maps (its growth links across the sector boundary, the batch's new
// chains straddle it).
struct BatchCase {
  const char* what;
  uint32_t filled;  // 512-byte clusters taken by FILL.DAT first
};

void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.what;
}

class ImageBatchTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ImageBatchTest, ACutAnywhereInABatchLeavesFilesWholeOrAbsent) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  const std::string img = tmp.path() + "/b.img";
  ASSERT_TRUE(blank_diskette(img));
  const Scenario s;
  const std::string fill = bytes_of(size_t{GetParam().filled} * 512, 4);
  if (!fill.empty()) {
    ASSERT_TRUE(testsupport::mcopy_in(img, "FILL.DAT", fill));
  }
  ASSERT_TRUE(testsupport::mcopy_in(img, "OLD.DAT", s.old));
  ASSERT_TRUE(testsupport::mcopy_in(img, "LOG.TXT", s.log));
  platform::ChangeLog log;
  std::vector<size_t> resets;
  {
    platform::ImageFileRecorder recorder(img);
    auto m = open_image(img);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->lock_for_write(), 0);
    s.run(*m, recorder.log(), &resets);
    if (HasFatalFailure()) return;
    m.reset();
    log = recorder.log();
  }
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(fsck_complaints(img), "");

  // The runs after a cut need not wait for the host's disk.
  platform::HostCallsOverride no_waiting({nullptr, [](int) { return 0; }, [](int) { return 0; }});
  const std::string cut = tmp.path() + "/cut.img";
  auto allowed = s.allowed();
  if (!fill.empty()) allowed["FILL.DAT"] = {{fill}, fill, 0};
  std::set<size_t> seen;
  int cuts = 0;
  for (size_t point = 0; point <= log.points(); ++point) {
    for (const auto& keep : platform::cut_choices(log.pending(point), 41 + point, 6)) {
      const platform::MediumTree left = log.after_cut(point, keep);
      if (!seen.insert(platform::hash_of(left)).second) continue;
      ++cuts;
      const std::string what =
          "cut after change " + std::to_string(point) + " of " + std::to_string(log.points()) +
          ", keeping " + std::to_string(keep.size()) + " of " + std::to_string(log.pending(point));
      TempDir::write_file(cut, left.files.at(platform::ImageFileRecorder::kImage));
      EXPECT_EQ(beyond_lost_clusters(fsck_complaints(cut)), "") << what;
      auto m = open_image(cut);
      ASSERT_TRUE(m) << what;
      ASSERT_EQ(m->lock_for_write(), 0) << what << ": " << m->check_note();
      const platform::MediumTree tree = platform::tree_of(*m);
      for (const auto& [path, may] : allowed) {
        const std::string form = form_in(tree, path);
        EXPECT_EQ(may.forms.count(form), 1u) << what << ": " << path << " is " << shown(form);
        if (point >= resets[static_cast<size_t>(may.durable_after)]) {
          EXPECT_EQ(shown(form), shown(may.last)) << what << ": " << path << " was made durable";
          EXPECT_TRUE(form == may.last) << what << ": " << path;
        }
      }
      EXPECT_NE(form_in(tree, "OLD.DAT") == kAbsent, form_in(tree, "KEPT.DAT") == kAbsent)
          << what << ": the renamed file is under exactly one name";
      // The replaced file is never lost: under its name or stepped aside.
      if (point >= resets[0]) {
        EXPECT_TRUE(form_in(tree, "LOG.TXT") == s.log + s.more ||
                    form_in(tree, "LOG.OLD") == s.log + s.more)
            << what << ": LOG.TXT is " << shown(form_in(tree, "LOG.TXT")) << ", LOG.OLD is "
            << shown(form_in(tree, "LOG.OLD"));
      }
      for (const auto& [path, bytes] : tree.files) {
        EXPECT_EQ(allowed.count(path), 1u) << what << ": " << path << " appeared";
      }
      m.reset();
      EXPECT_EQ(fsck_complaints(cut), "") << what << ": after the check";
    }
  }
  std::printf("image batch power-cut sweep (%s): %zu host writes and syncs, %d distinct images\n",
              GetParam().what, log.points(), cuts);
}

// 1.44M: the first FAT sector maps clusters 0 to 340 (341 straddles).
INSTANTIATE_TEST_SUITE_P(Diskettes, ImageBatchTest,
                         ::testing::Values(BatchCase{"blank", 0},
                                           BatchCase{"growth across FAT sector 1", 330}),
                         [](const auto& info) {
                           return info.index == 0 ? "Blank" : "AcrossFatSector";
                         });

// The host fails every write and sync once a batch is held: the disk reset
// that would write it reports the failure, and so does every later one (the
// host reports a lost write only once). The image keeps what the last good
// disk reset made durable, and of the batch at worst its bytes in clusters
// no file owns: no file of it, whole or not.
TEST(ImageBatchFailureTest, AHostThatFailsAtADiskResetIsReportedAndLeavesTheDurableFiles) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  const std::string img = tmp.path() + "/w.img";
  ASSERT_TRUE(blank_diskette(img));
  const std::string keep = bytes_of(4000, 21), a = bytes_of(3000, 22), b = bytes_of(9000, 23);
  {
    auto m = open_image(img);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->lock_for_write(), 0);
    ASSERT_TRUE(write_whole(*m, {"KEEP.DAT"}, keep));
    ASSERT_EQ(m->commit(), 0);
    ASSERT_TRUE(write_whole(*m, {"A.DAT"}, a));
    ASSERT_TRUE(write_whole(*m, {"B.DAT"}, b));
    {
      platform::HostCallsOverride failing({[](int, const void*, size_t, off_t) -> ssize_t {
                                             errno = EIO;
                                             return -1;
                                           },
                                           [](int) { return errno = EIO, -1; },
                                           [](int) { return errno = EIO, -1; }});
      EXPECT_LT(m->commit(), 0);
    }
    // The host works again, but what it lost stays lost.
    EXPECT_LT(m->commit(), 0);
  }
  EXPECT_EQ(beyond_lost_clusters(fsck_complaints(img)), "");
  const std::map<std::string, std::string> left = testsupport::image_tree(img);
  EXPECT_EQ(left.size(), 1u);
  ASSERT_EQ(left.count("KEEP.DAT"), 1u);
  EXPECT_TRUE(left.at("KEEP.DAT") == keep);
}

// More directories made, each with a file, than the volume keeps parsed:
// the directories given up and read again from the image still show the
// entries held for them, so every name resolves before and after the disk
// reset, and the tools find all of it afterwards.
TEST(ImageBatchDirsTest, HeldEntriesSurviveDirectoriesReadAgainFromTheImage) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  TempDir tmp;
  const std::string img = tmp.path() + "/d.img";
  ASSERT_TRUE(blank_diskette(img));
  constexpr int kDirs = 90;
  auto name = [](int i) { return "D" + std::to_string(100 + i); };
  {
    auto m = open_image(img);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->lock_for_write(), 0);
    for (int i = 0; i < kDirs; ++i) {
      ASSERT_EQ(m->make_dir({name(i)}), 0) << name(i);
      ASSERT_TRUE(write_whole(*m, {name(i), "F.DAT"}, bytes_of(600, i))) << name(i);
    }
    for (int i = 0; i < kDirs; ++i) {
      EXPECT_TRUE(read_whole(*m, {name(i), "F.DAT"}) == bytes_of(600, i)) << name(i);
    }
    ASSERT_EQ(m->commit(), 0);
  }
  EXPECT_EQ(fsck_complaints(img), "");
  const std::map<std::string, std::string> left = testsupport::image_tree(img);
  EXPECT_EQ(left.size(), size_t{kDirs});
  for (int i = 0; i < kDirs; ++i) {
    const auto it = left.find(name(i) + "/F.DAT");
    ASSERT_NE(it, left.end()) << name(i);
    EXPECT_TRUE(it->second == bytes_of(600, i)) << name(i);
  }
}

}  // namespace
}  // namespace platformtest
