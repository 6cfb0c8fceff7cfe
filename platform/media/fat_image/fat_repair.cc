// The check before a program's first change of a volume (FatState::repair):
// what a run cut short by a kill or a power cut can leave is put right, and
// any other damage stops the program before it writes. Writes reach the image
// data, FAT, entry in that order (settle()), so a cut leaves at worst
// clusters no file owns, a chain longer than its file, or entries behind a
// cleared end slot that a new entry there would bring back. Anything else
// (a cluster two chains share, a chain that breaks off, loops, or is shorter
// than its file, a directory inside itself) is not the trace of an
// interruption and is left for a disk checker.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/media/fat_image/fat_state.h"
#include "platform/media/shown_text.h"

namespace platform::fat {

namespace {

// A file cut to its size: its entry's place and form, and its chain.
struct Cut {
  uint64_t at = 0;
  Raw entry{};
  std::vector<uint32_t> chain;
  size_t need = 0;  // clusters the size takes
};

// One walk of every directory from the root: what it finds to put right is
// only noted, and written once the whole volume is known to be otherwise
// sound.
class Check {
 public:
  explicit Check(FatState& v) : v_(v), owned_(size_t{v.g.max_cluster()} + 1, 0) {
    damaged_ = std::find(v.damaged.begin(), v.damaged.end(), 1) != v.damaged.end();
  }

  void walk() {
    std::vector<uint32_t> pending = {0};
    std::set<uint32_t> seen;
    while (!pending.empty()) {
      uint32_t first = pending.back();
      pending.pop_back();
      walk_dir(first, &pending, &seen);
    }
    if (!damaged_) find_lost();
  }
  bool damaged() const { return damaged_; }
  bool any() const { return !cuts_.empty() || !stale_.empty() || !lost_.empty(); }

  // Entries first (the end slots' followers, then the cut files that keep no
  // cluster), a flush, then the FAT.
  int32_t put_right() {
    Raw zero{};
    for (uint64_t at : stale_) {
      if (int32_t rc = v_.write_bytes(at, zero.data(), kEntryBytes); rc < 0) return rc;
    }
    for (Cut& c : cuts_) {
      if (c.need != 0) continue;
      set_entry_first(&c.entry, 0, v_.g.fat32);
      if (int32_t rc = v_.write_bytes(c.at, c.entry.data(), kEntryBytes); rc < 0) return rc;
    }
    if (int32_t rc = v_.barrier(); rc < 0) return rc;
    for (const Cut& c : cuts_) {
      if (c.need != 0) v_.fat_set(c.chain[c.need - 1], v_.g.end_mark());
      for (size_t k = c.need; k < c.chain.size(); ++k) v_.fat_set(c.chain[k], 0);
    }
    for (uint32_t c : lost_) v_.fat_set(c, 0);
    return 0;
  }

  std::string summary() const {
    std::string out;
    auto add = [&](size_t n, const char* one, const char* many) {
      if (n == 0) return;
      out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
    };
    add(lost_.size(), "lost cluster freed", "lost clusters freed");
    add(cuts_.size(), "file cut to its size", "files cut to their size");
    add(stale_.size(), "stale entry cleared", "stale entries cleared");
    return out;
  }

 private:
  void walk_dir(uint32_t first, std::vector<uint32_t>* pending, std::set<uint32_t>* seen) {
    Dir d;
    if (v_.load_dir(first, &d) < 0) {
      damaged_ = true;
      return;
    }
    for (uint32_t c : d.chain) {
      damaged_ |= owned_[c] != 0;
      owned_[c] = 1;
    }
    size_t i = 0;
    for (; i < d.slots.size() && d.slots[i][0] != 0; ++i) {
      const Raw& e = d.slots[i];
      if (e[0] == kDeleted || e[0] == '.' || e[11] == kAttrLongName || (e[11] & kAttrLabel)) {
        continue;
      }
      const uint32_t sub = entry_first(e, v_.g.fat32);
      if (!(e[11] & kAttrDirectory)) {
        check_file(d.at[i], e);
      } else if (sub == 0 || !seen->insert(sub).second) {
        damaged_ = true;  // no cluster, or reached twice (inside itself)
      } else {
        pending->push_back(sub);
      }
    }
    // Behind the end slot everything must be free, so that taking that slot
    // brings nothing back.
    for (size_t k = i + 1; k < d.slots.size(); ++k) {
      if (d.slots[k] != Raw{}) stale_.push_back(d.at[k]);
    }
  }

  void check_file(uint64_t at, const Raw& e) {
    const uint64_t cb = v_.g.cluster_bytes();
    Cut c{at, e, {}, static_cast<size_t>((uint64_t{entry_size(e)} + cb - 1) / cb)};
    if (entry_first(e, v_.g.fat32) == 0) {
      damaged_ |= c.need != 0;
      return;
    }
    if (!clean_chain(entry_first(e, v_.g.fat32), &c.chain) || c.chain.size() < c.need) {
      damaged_ = true;
      return;
    }
    for (size_t k = 0; k < c.need; ++k) owned_[c.chain[k]] = 1;
    // Longer than the file: a growth whose entry never reached the image.
    if (c.chain.size() > c.need) cuts_.push_back(std::move(c));
  }

  // The chain from first, each cluster in range, owned by no other chain,
  // not marked damaged, ended by an end mark; false when it is no such chain.
  bool clean_chain(uint32_t first, std::vector<uint32_t>* chain) const {
    for (uint32_t c = first;;) {
      if (c < 2 || c > v_.g.max_cluster() || v_.damaged[c] || owned_[c] ||
          chain->size() >= v_.g.clusters) {
        return false;
      }
      chain->push_back(c);
      uint32_t next = v_.fat_get(c);
      if (next >= v_.g.eoc()) return true;
      c = next;
    }
  }

  // Clusters in use that no entry reaches: a growth cut short before its
  // link, or the tail of a cut file.
  void find_lost() {
    for (const Cut& c : cuts_) {
      for (size_t k = c.need; k < c.chain.size(); ++k) owned_[c.chain[k]] = 1;
    }
    for (uint32_t c = 2; c <= v_.g.max_cluster(); ++c) {
      uint32_t link = v_.fat_get(c);
      if (!owned_[c] && link != 0 && link != v_.g.bad()) lost_.push_back(c);
    }
  }

  FatState& v_;
  std::vector<uint8_t> owned_;  // by cluster: in a chain an entry reaches
  bool damaged_ = false;
  std::vector<Cut> cuts_;
  std::vector<uint64_t> stale_;  // slots behind an end slot that are not free
  std::vector<uint32_t> lost_;
};

}  // namespace

int32_t FatState::repair(std::string* note) {
  note->clear();
  Check check(*this);
  check.walk();
  if (check.damaged()) {
    *note = "image " + quoted(file->describe()) +
            " is damaged (clusters shared, or chains broken or shorter than their files) and "
            "is not written; check it with a disk checker";
    return -kErrGeneralFailure;
  }
  if (!check.any() && !fats_differ) return 0;
  if (int32_t rc = settle(); rc < 0) return rc;
  if (int32_t rc = check.put_right(); rc < 0) return rc;
  if (fats_differ) {
    for (uint32_t s = 0; s < g.fat_sectors; ++s) dirty.insert(s);
  }
  if (int32_t rc = fat_write({}); rc < 0) return rc;
  if (int32_t rc = barrier(); rc < 0) return rc;
  dirs.clear();
  count_free();
  if (check.any()) {
    *note = "image " + quoted(file->describe()) + ": put right what an interrupted run left (" +
            check.summary() + ")";
  }
  return 0;
}

}  // namespace platform::fat
