// A power cut as a disk has it. What the last flush made durable stays; of
// what came after it, any subset survives, in any order: a write's sectors
// (512 bytes each, aligned in the file) kept or lost one by one, and
// creations, new directories, removals and renames kept or undone. A change
// whose ground is gone in the order chosen (a rename of a name not there, a
// creation in a directory not made) is as if it never reached the disk. The
// same model serves a medium (the fault medium records what is asked of it)
// and a disk image's host file (one file, its writes and its syncs).
//
// A run is recorded once, change by change with its flushes; every cut is
// then worked out from the record, for each point between two changes and
// for each way the changes since the last flush may have reached the disk
// (all ways when they are few, else a bounded sample from a fixed seed). A
// program stopped by a power cut sees no failures, so the record of one
// whole run holds every cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/media/host_calls.h"
#include "platform/media/medium.h"

namespace platform {

// The files and directories of a medium, by path ("DIR\\NAME.EXT").
struct MediumTree {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  bool operator==(const MediumTree&) const = default;
};

// Everything a medium holds, read through its own calls.
MediumTree tree_of(Medium& medium);
// Puts a tree onto an empty medium: its directories, then its files. False
// when the medium refused any.
bool put_tree(Medium& medium, const MediumTree& tree);

class ChangeLog {
 public:
  static constexpr int64_t kSector = 512;

  explicit ChangeLog(MediumTree start = {});

  // Recording, in the order the changes were made. A file is known by a
  // number that stays with it through renames: created() gives it, and
  // file_at() finds the one under a path now (-1: none).
  int64_t created(const std::string& path);
  int64_t file_at(const std::string& path) const;
  void written(int64_t file, int64_t pos, const std::string& bytes);
  void resized(int64_t file, int64_t length);
  void made_dir(const std::string& path);
  void removed(const std::string& path);
  void renamed(const std::string& from, const std::string& to);
  void flushed();

  // The points a cut can fall on: 0 (before the first change) to points()
  // (after the last). A flush counts as a change.
  size_t points() const { return changes_.size(); }
  // How many pieces (sectors of writes, other changes) may still be lost or
  // kept at a cut at point: those since the last flush before it.
  size_t pending(size_t point) const;
  // What the medium holds after a cut at point that kept exactly the
  // pending pieces listed in keep (indices below pending(point)), reaching
  // the disk in that order.
  MediumTree after_cut(size_t point, const std::vector<size_t>& keep) const;
  // What the medium holds with every change applied.
  MediumTree now() const;
  // The pending piece i at point, in words, for a failure's message.
  std::string describe(size_t point, size_t i) const;

 private:
  enum class Kind { kCreate, kWrite, kResize, kMakeDir, kRemove, kRename, kFlush };
  struct Piece {
    Kind kind = Kind::kFlush;
    std::string path, to;
    int64_t file = -1;  // -1 for a directory
    int64_t pos = 0;    // a write's offset, a resize's length
    std::string bytes;
  };
  struct State {
    std::map<std::string, int64_t> names;  // file path -> file
    std::set<std::string> dirs;
    std::map<int64_t, std::string> bytes;  // file -> its bytes
  };
  // One change as the medium was asked: its pieces are pieces_[first, end).
  struct Change {
    size_t first = 0, end = 0;
  };

  void add(std::vector<Piece> pieces);
  static bool apply(State& s, const Piece& p);
  static MediumTree tree(const State& s);
  size_t last_flush(size_t point) const;  // the change index after it, 0 for none

  State start_, now_;
  std::vector<Piece> pieces_;
  std::vector<Change> changes_;
  // The state after each flush, with the index of the change after it.
  std::vector<std::pair<size_t, State>> durable_;
  int64_t next_file_ = 0;
};

// Records what reaches a disk image's host file while it lives: each pwrite
// to the file and each change of its size (ftruncate) as a change
// (ChangeLog, one file called kImage), each fdatasync of it as a flush. The image's bytes when it
// starts are the start; other host files pass through unrecorded.
class ImageFileRecorder {
 public:
  static constexpr const char* kImage = "IMAGE";
  explicit ImageFileRecorder(const std::string& path);
  const ChangeLog& log() const { return log_; }

 private:
  bool is_image(int fd) const;

  ChangeLog log_;
  int64_t file_ = 0;
  uint64_t dev_ = 0, ino_ = 0;
  HostCallsOverride calls_;
};

// The ways the pending pieces of a cut may have reached the disk: each is
// the pieces kept, in the order they landed. With no more than limit ways
// in all (every subset in every order), or four pieces or fewer, all of
// them; else limit of them:
// none kept, all kept in order, and the rest random subsets (half in the
// order made, half shuffled) drawn from seed.
std::vector<std::vector<size_t>> cut_choices(size_t pending, uint64_t seed, size_t limit);
// The same for a disk that writes what it holds in the order it got it: the
// pieces kept are the first j, for every j (limit of them, evenly spread,
// when there are more).
std::vector<std::vector<size_t>> in_order_choices(size_t pending, size_t limit);
enum class CutOrder { kAny, kAsWritten };

// Calls check(tree, what) once for every distinct medium a cut of the
// recorded run can leave: at every point, in each of the cut_choices ways
// (seeded with seed + point), or of the in_order_choices ones; what says
// where the cut fell and what it kept.
void for_each_cut(const ChangeLog& log, uint64_t seed, size_t limit,
                  const std::function<void(const MediumTree&, const std::string&)>& check,
                  CutOrder order = CutOrder::kAny);
// A hash of a whole tree, to tell trees apart.
size_t hash_of(const MediumTree& tree);

}  // namespace platform
