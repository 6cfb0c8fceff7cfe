// The FAT layer as a medium: files (FatFile) and the calls of a volume
// (FatMedium) over the state of a mounted volume (fat_state.h). A file's
// writes put its data on the image at once and keep its FAT links and entry
// in memory, with those of the files written before it, until a disk reset,
// a rename, a freeing or another change of a directory's shape
// (FatState::settle): a file written in small pieces writes its metadata
// once, and files written one after another share the syncs between data,
// FAT and entries.
//
// Damage is looked for at mount (every chain reachable from the root is
// walked once; a cluster reached twice, a chain that loops or runs into a
// free or out-of-range cluster marks that cluster damaged) and again on every
// chain a call uses. A call that meets damage fails with kErrGeneralFailure
// before it writes anything, and damaged clusters are never allocated.
#include "platform/media/fat_image/fat_volume.h"

#include <algorithm>
#include <cstring>

#include "platform/media/fat_image/fat_state.h"
#include "platform/media/shown_text.h"

namespace platform {

using namespace fat;

namespace {

class FatFile : public MediumFile {
 public:
  FatFile(std::shared_ptr<FatState> v, std::shared_ptr<FatNode> node, Access access)
      : v_(std::move(v)), node_(std::move(node)), access_(access) {}

  int32_t read(void* buf, uint32_t n) override {
    if (!node_) return -kErrInvalidHandle;
    if (access_ == Access::kWrite) return -kErrAccessDenied;
    int64_t size = entry_size(node_->entry);
    if (pos_ >= size || n == 0) return 0;
    uint32_t count = static_cast<uint32_t>(std::min<int64_t>(n, size - pos_));
    if (int32_t rc =
            transfer(static_cast<uint64_t>(pos_), count, static_cast<uint8_t*>(buf), nullptr);
        rc < 0) {
      return rc;
    }
    pos_ += count;
    return static_cast<int32_t>(count);
  }

  int32_t write(const void* buf, uint32_t n) override {
    if (!node_) return -kErrInvalidHandle;
    if (access_ == Access::kRead) return -kErrAccessDenied;
    if (n == 0) return 0;
    FatState& v = *v_;
    FatNode& node = *node_;
    const uint64_t cb = v.g.cluster_bytes();
    uint64_t size = entry_size(node.entry);
    uint64_t pos = static_cast<uint64_t>(pos_);
    uint64_t end = std::min<uint64_t>(pos + n, kMaxFileBytes);
    uint64_t have = node.chain.size();
    uint64_t need = (std::max(end, size) + cb - 1) / cb;
    std::vector<uint32_t> fresh;
    if (need > have) {
      fresh = v.find_free(static_cast<uint32_t>(need - have));
      end = std::min(end, (have + fresh.size()) * cb);
      if (end <= pos) return 0;
      need = (std::max(end, size) + cb - 1) / cb;
      fresh.resize(need > have ? need - have : 0);
    }
    if (end <= pos) return 0;
    if (!node.dirty) {
      if (int32_t rc = v.make_room(); rc < 0) return rc;
    }
    if (int32_t rc = v.reserve_later(node.slot); rc < 0) return rc;
    // The chain as it will be (copied only when it grows).
    std::vector<uint32_t> grown;
    if (!fresh.empty()) {
      grown = node.chain;
      grown.insert(grown.end(), fresh.begin(), fresh.end());
    }
    const std::vector<uint32_t>& clusters = fresh.empty() ? node.chain : grown;
    // Data first: the gap behind the old end, then the bytes.
    if (int32_t rc = zero_gap(clusters, size, pos); rc < 0) return rc;
    uint32_t count = static_cast<uint32_t>(end - pos);
    if (int32_t rc = transfer_on(clusters, pos, count, nullptr, static_cast<const uint8_t*>(buf));
        rc < 0) {
      return rc;
    }
    // Then the FAT and the entry, in memory until the batch settles.
    if (!fresh.empty()) hold_growth(fresh);
    Raw before = node.entry;
    if (!clusters.empty()) set_entry_first(&node.entry, clusters[0], v.g.fat32);
    put32(node.entry.data() + 28, static_cast<uint32_t>(std::max(end, size)));
    node.entry[11] |= kAttrArchive;
    if (!stamped_) stamp_now(&node.entry);
    if (node.entry != before || !fresh.empty()) v.hold(node_);
    v.held_bytes += count;
    if (!fresh.empty()) node.chain = std::move(grown);
    stamped_ = true;
    pos_ = static_cast<int64_t>(end);
    return static_cast<int32_t>(count);
  }

  int64_t seek(int64_t offset, int whence) override {
    if (!node_) return -kErrInvalidHandle;
    if (whence < 0 || whence > 2) return -kErrInvalidFunction;
    int64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : int64_t{entry_size(node_->entry)};
    if (base + offset < 0) return -kErrInvalidFunction;
    pos_ = base + offset;
    return pos_;
  }

  int64_t resize(int64_t length) override {
    if (!node_) return -kErrInvalidHandle;
    if (access_ == Access::kRead) return -kErrAccessDenied;
    FatState& v = *v_;
    FatNode& node = *node_;
    const uint64_t cb = v.g.cluster_bytes();
    const uint64_t size = entry_size(node.entry);
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(length), kMaxFileBytes);
    if (want > size) {
      // Growth is a write of zero bytes from the old end, all or nothing.
      const uint64_t need = (want + cb - 1) / cb;
      if (need > node.chain.size() && need - node.chain.size() > v.free_count) {
        return static_cast<int64_t>(size);
      }
      const int64_t pos = pos_;
      std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(want - size, 65536)), 0);
      pos_ = static_cast<int64_t>(size);
      int32_t rc = 0;
      while (rc >= 0 && static_cast<uint64_t>(pos_) < want) {
        const uint64_t k = std::min<uint64_t>(want - static_cast<uint64_t>(pos_), zeros.size());
        rc = write(zeros.data(), static_cast<uint32_t>(k));
        if (rc == 0) break;
      }
      const int64_t now = static_cast<int64_t>(entry_size(node.entry));
      pos_ = pos;
      return rc < 0 ? rc : now;
    }
    if (want == size) return static_cast<int64_t>(size);
    // Cutting: the entry lets go of the clusters first, then the FAT frees them.
    const size_t keep = static_cast<size_t>((want + cb - 1) / cb);
    std::vector<uint32_t> dropped(node.chain.begin() + static_cast<std::ptrdiff_t>(keep),
                                  node.chain.end());
    Raw before = node.entry;
    put32(node.entry.data() + 28, static_cast<uint32_t>(want));
    if (keep == 0) set_entry_first(&node.entry, 0, v.g.fat32);
    node.entry[11] |= kAttrArchive;
    if (int32_t rc = v.write_node(node); rc < 0) {
      node.entry = before;
      return rc;
    }
    node.chain.resize(keep);
    if (keep > 0) v.fat_set(node.chain.back(), v.g.end_mark());
    if (int32_t rc = v.release(dropped); rc < 0) return rc;
    return static_cast<int64_t>(want);
  }

  // What the file's writes changed stays held with the batch (settle()).
  int32_t close() override {
    if (!node_) return -kErrInvalidHandle;
    node_.reset();
    return 0;
  }

 private:
  // Zeros from the old end of the file (size) up to pos, over clusters.
  int32_t zero_gap(const std::vector<uint32_t>& clusters, uint64_t size, uint64_t pos) {
    if (pos <= size) return 0;
    std::vector<uint8_t> zeros(std::min<uint64_t>(pos - size, 65536), 0);
    for (uint64_t at = size; at < pos;) {
      uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(pos - at, zeros.size()));
      if (int32_t rc = transfer_on(clusters, at, k, nullptr, zeros.data()); rc < 0) return rc;
      at += k;
    }
    return 0;
  }
  // The FAT links of fresh clusters behind the chain, in memory until the
  // batch settles; the first growth since the last settle keeps the chain's
  // end on the image, whose link goes out last.
  void hold_growth(const std::vector<uint32_t>& fresh) {
    FatState& v = *v_;
    const std::vector<uint32_t>& chain = node_->chain;
    if (!node_->grew) {
      node_->grew = true;
      if (!chain.empty()) v.held_tails.insert(chain.back());
    }
    v.set_links(chain.empty() ? 0 : chain.back(), fresh);
  }
  // Reads into in or writes from out, count bytes at file offset at, over
  // the given clusters; runs of adjacent clusters move in one call.
  int32_t transfer_on(const std::vector<uint32_t>& clusters, uint64_t at, uint32_t count,
                      uint8_t* in, const uint8_t* out) {
    FatState& v = *v_;
    const uint64_t cb = v.g.cluster_bytes();
    while (count > 0) {
      size_t k = static_cast<size_t>(at / cb);
      uint64_t within = at % cb;
      size_t run = 1;
      while (k + run < clusters.size() && clusters[k + run] == clusters[k] + run &&
             run * cb - within < count) {
        ++run;
      }
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, run * cb - within));
      uint64_t where = v.g.cluster_at(clusters[k]) + within;
      if (out && !v.file->reserve(where, n)) return -kErrWriteFault;
      int32_t rc = in ? v.read_bytes(where, in, n, false) : v.write_bytes(where, out, n, true);
      if (rc < 0) return rc;
      if (in) in += n;
      if (out) out += n;
      at += n;
      count -= n;
    }
    return 0;
  }
  int32_t transfer(uint64_t at, uint32_t count, uint8_t* in, const uint8_t* out) {
    return transfer_on(node_->chain, at, count, in, out);
  }

  std::shared_ptr<FatState> v_;
  std::shared_ptr<FatNode> node_;  // null once closed
  Access access_;
  int64_t pos_ = 0;
  bool stamped_ = false;  // the entry got this handle's write time
};

class FatMedium : public Medium {
 public:
  explicit FatMedium(std::shared_ptr<FatState> v) : v_(std::move(v)) {}

  int32_t open(const MediumPath& path, Access access, std::unique_ptr<MediumFile>* file) override {
    if (path.empty()) return -kErrAccessDenied;
    uint64_t at = 0;
    Raw entry{};
    if (int32_t rc = v_->find_entry(path, &at, &entry); rc < 0) return rc;
    if (at == 0) return -kErrFileNotFound;
    uint8_t attr = entry[11];
    if (attr & kAttrDirectory) return -kErrAccessDenied;
    if (access != Access::kRead && (attr & kAttrReadOnly)) return -kErrAccessDenied;
    std::shared_ptr<FatNode> node;
    if (int32_t rc = v_->node_for(at, entry, &node); rc < 0) return rc;
    *file = std::make_unique<FatFile>(v_, node, access);
    return 0;
  }

  int32_t create(const MediumPath& path, std::unique_ptr<MediumFile>* file) override {
    if (path.empty()) return -kErrAccessDenied;
    Dir d;
    size_t slot = kNoSlot;
    if (int32_t rc = v_->lookup(path, &d, &slot); rc < 0) return rc;
    std::shared_ptr<FatNode> node;
    if (slot != kNoSlot) {
      uint8_t attr = d.slots[slot][11];
      if (attr & (kAttrDirectory | kAttrReadOnly)) return -kErrAccessDenied;
      if (int32_t rc = v_->node_for(d.at[slot], d.slots[slot], &node); rc < 0) return rc;
      // The entry lets go of the clusters before they are freed.
      std::vector<uint32_t> old = node->chain;
      set_entry_first(&node->entry, 0, v_->g.fat32);
      put32(node->entry.data() + 28, 0);
      node->entry[11] = kAttrArchive | (attr & (kAttrHidden | kAttrSystem));
      stamp_now(&node->entry);
      if (int32_t rc = v_->write_node(*node); rc < 0) return rc;
      node->chain.clear();
      if (int32_t rc = v_->release(old); rc < 0) return rc;
    } else {
      if (int32_t rc = v_->make_room(); rc < 0) return rc;
      if (int32_t rc = v_->free_slot(&d, &slot); rc < 0) return rc;
      // Held with the batch: the entry reaches the image with its FAT.
      Raw e{};
      set_entry_name(&e, path.back());
      e[11] = kAttrArchive;
      stamp_created(&e);
      if (int32_t rc = v_->hold_new(d.at[slot], e, &node); rc < 0) return rc;
    }
    *file = std::make_unique<FatFile>(v_, node, Access::kReadWrite);
    return 0;
  }

  int32_t attributes(const MediumPath& path, uint8_t* attr) override {
    if (path.empty()) {
      *attr = kAttrDirectory;
      return 0;
    }
    uint64_t at = 0;
    Raw entry{};
    if (int32_t rc = v_->find_entry(path, &at, &entry); rc < 0) return rc;
    if (at == 0) return -kErrFileNotFound;
    *attr = entry[11] & 0x3F;
    return 0;
  }

  // The entry's first cluster (which file, kept through renames), size,
  // write time and date.
  int32_t stamp(const MediumPath& path, std::string* out) override {
    if (path.empty()) return -kErrAccessDenied;
    uint64_t at = 0;
    Raw e{};
    if (int32_t rc = v_->find_entry(path, &at, &e); rc < 0) return rc;
    if (at == 0) return -kErrFileNotFound;
    *out = std::to_string(entry_first(e, v_->g.fat32)) + ":" + std::to_string(entry_size(e)) + ":" +
           std::to_string(get16(e.data() + 22)) + ":" + std::to_string(get16(e.data() + 24));
    return 0;
  }

  int32_t make_dir(const MediumPath& path) override {
    if (path.empty()) return -kErrAccessDenied;
    Dir d;
    size_t slot = kNoSlot;
    if (int32_t rc = v_->lookup(path, &d, &slot); rc < 0) return rc;
    if (slot != kNoSlot) return -kErrAccessDenied;
    uint32_t need = has_free_slot(d) || (d.first == 0 && v_->g.fixed_root()) ? 1 : 2;
    if (v_->free_count < need) return -kErrAccessDenied;
    if (int32_t rc = v_->make_room(); rc < 0) return rc;
    if (int32_t rc = v_->free_slot(&d, &slot); rc < 0) return rc;
    std::vector<uint32_t> fresh = v_->find_free(1);
    if (fresh.empty()) return -kErrAccessDenied;
    // The new directory's cluster: '.' and '..', the rest empty.
    std::vector<uint8_t> bytes(v_->g.cluster_bytes(), 0);
    Raw e{};
    set_entry_name(&e, path.back());
    e[11] = kAttrDirectory;
    stamp_created(&e);  // '.' and '..' are copies of it
    set_entry_first(&e, fresh[0], v_->g.fat32);
    Raw dot = e, dotdot = e;
    std::memset(dot.data(), ' ', 11);
    dot[0] = '.';
    std::memset(dotdot.data(), ' ', 11);
    dotdot[0] = dotdot[1] = '.';
    set_entry_first(&dotdot, d.first, v_->g.fat32);
    std::memcpy(&bytes[0], dot.data(), kEntryBytes);
    std::memcpy(&bytes[kEntryBytes], dotdot.data(), kEntryBytes);
    // The cluster goes out now, into a cluster the image has free, as a
    // file's bytes do; its FAT link and the entry are held with the batch.
    const uint64_t at = v_->g.cluster_at(fresh[0]);
    if (!v_->file->reserve(at, bytes.size())) return -kErrWriteFault;
    if (int32_t rc = v_->reserve_later(d.at[slot]); rc < 0) return rc;
    if (int32_t rc = v_->write_bytes(at, bytes.data(), bytes.size(), true); rc < 0) return rc;
    v_->set_links(0, fresh);
    v_->hold_entry(d.at[slot], e);
    return 0;
  }

  int32_t remove(const MediumPath& path) override {
    if (path.empty()) return -kErrAccessDenied;
    Dir d;
    size_t slot = kNoSlot;
    if (int32_t rc = v_->lookup(path, &d, &slot); rc < 0) return rc;
    if (slot == kNoSlot) return -kErrFileNotFound;
    uint8_t attr = d.slots[slot][11];
    if (attr & (kAttrDirectory | kAttrReadOnly)) return -kErrAccessDenied;
    // A freeing settles what is held first, which also lets go of the
    // nodes of files no handle has open.
    if (int32_t rc = v_->settle(); rc < 0) return rc;
    // An open file keeps its clusters: freeing them under its handles would
    // let a later file share them.
    if (v_->open_node(d.at[slot])) return -kErrAccessDenied;
    std::vector<uint32_t> chain;
    if (int32_t rc = v_->entry_chain(d.slots[slot], &chain); rc < 0) return rc;
    if (int32_t rc = v_->delete_slot(&d, slot); rc < 0) return rc;
    return v_->release(chain);
  }

  int32_t rename(const MediumPath& from, const MediumPath& to) override {
    if (from.empty() || to.empty()) return -kErrAccessDenied;
    Dir src;
    size_t slot = kNoSlot;
    if (int32_t rc = v_->lookup(from, &src, &slot); rc < 0) return rc;
    if (slot == kNoSlot) return -kErrFileNotFound;
    Dir dst;
    size_t there = kNoSlot;
    if (int32_t rc = v_->lookup(to, &dst, &there); rc < 0) return rc;
    if (there != kNoSlot) return -kErrAccessDenied;
    Raw e = src.slots[slot];
    bool same_dir = dst.first == src.first;
    if ((e[11] & kAttrDirectory) && !same_dir) return -kErrAccessDenied;
    std::vector<uint32_t> chain;
    if (int32_t rc = v_->entry_chain(e, &chain); rc < 0) return rc;
    if (int32_t rc = v_->settle_before_rename(); rc < 0) return rc;
    std::shared_ptr<FatNode> node = v_->open_node(src.at[slot]);
    set_entry_name(&e, to.back());
    if (same_dir) {
      // The long name in front no longer belongs to the entry.
      if (int32_t rc = v_->drop_long_name(&src, slot); rc < 0) return rc;
      src.slots[slot] = e;
      if (int32_t rc = v_->write_slot(&src, slot); rc < 0) return rc;
      if (node) node->entry = e;
      return 0;
    }
    // Into another directory: the old entry goes first, so a stop midway
    // loses the clusters instead of sharing them between two entries.
    if (int32_t rc = v_->free_slot(&dst, &there); rc < 0) return rc;
    Raw old = src.slots[slot];
    if (int32_t rc = v_->delete_slot(&src, slot); rc < 0) return rc;
    dst.slots[there] = e;
    if (int32_t rc = v_->write_slot(&dst, there); rc < 0) {
      src.slots[slot] = old;
      v_->write_slot(&src, slot);
      return rc;
    }
    if (node) {
      v_->open.erase(node->slot);
      node->slot = dst.at[there];
      node->entry = e;
      v_->open[node->slot] = node;
    }
    return 0;
  }

  int32_t list(const MediumPath& dir, std::vector<DirEntry>* entries) override {
    entries->clear();
    Dir d;
    if (int32_t rc = v_->open_dir(dir, dir.size(), &d); rc < 0) return rc;
    for (size_t i = 0; i < d.slots.size() && d.slots[i][0] != 0; ++i) {
      DirEntry out;
      const Raw& e = d.slots[i];
      if (!visible_name(e, &out.name)) continue;
      out.attr = e[11] & 0x3F;
      out.size_bytes = (e[11] & kAttrDirectory) ? 0 : entry_size(e);
      out.time = get16(e.data() + 22);
      out.date = get16(e.data() + 24);
      entries->push_back(std::move(out));
    }
    return 0;
  }

  std::string label() const override { return v_->label; }
  // DOS answers for a FAT32 volume as for the largest FAT16 one: at most
  // 65524 clusters of 32 KiB.
  int64_t free_bytes() const override {
    const int64_t free = int64_t{v_->free_count} * v_->g.cluster_bytes();
    return v_->g.fat32 ? std::min<int64_t>(free, int64_t{65524} * 32768) : free;
  }
  void flush() override { (void)commit(); }
  int32_t commit() override {
    if (int32_t rc = v_->settle(); rc < 0) return rc;
    if (int32_t rc = v_->write_fsinfo(); rc < 0) return rc;
    return v_->unsynced || v_->lost_write ? v_->barrier() : 0;
  }
  std::string describe() const override { return v_->file->describe(); }
  std::string format() const override { return v_->file->container() + ", " + v_->g.type_name(); }
  // The check runs once, before the program's first change.
  int32_t lock_for_write() override {
    if (!checked_) {
      checked_ = true;
      check_rc_ = v_->repair(&check_note_);
      if (check_rc_ < 0 && check_note_.empty()) {
        check_note_ = "image " + quoted(describe()) + " cannot be checked: its host file fails";
      }
    }
    return check_rc_;
  }
  std::string check_note() const override { return check_note_; }

 private:
  static bool has_free_slot(const Dir& d) {
    for (const Raw& e : d.slots) {
      if (e[0] == 0 || e[0] == kDeleted) return true;
    }
    return false;
  }

  std::shared_ptr<FatState> v_;
  bool checked_ = false;
  int32_t check_rc_ = 0;
  std::string check_note_;
};

}  // namespace

namespace {

// Every copy of the FAT into v->fat (the first; the others only compared).
bool read_fats(ImageFile& file, FatState* v) {
  const Layout& g = v->g;
  const size_t fat_bytes = size_t{g.fat_sectors} * g.sector_bytes;
  v->fat.resize(fat_bytes);
  if (!file.read_at(g.fat_at(0), v->fat.data(), fat_bytes)) return false;
  std::vector<uint8_t> copy(fat_bytes);
  for (uint32_t i = 1; i < g.fat_count; ++i) {
    if (!file.read_at(g.fat_at(i), copy.data(), fat_bytes)) return false;
    if (copy != v->fat) v->fats_differ = true;
  }
  return true;
}

// The FSInfo's count is taken as it is only if it is right.
void take_fsinfo_count(FatState* v) {
  const Layout& g = v->g;
  if (!g.fat32 || g.fsinfo == 0) return;
  uint8_t info[512];
  if (v->read_bytes(g.base + uint64_t{g.fsinfo} * g.sector_bytes, info, sizeof info) == 0 &&
      get32(info + 488) == v->free_count) {
    v->fsinfo_free = v->free_count;
  }
}

// The root's label entry, without its trailing blanks; "" for none.
std::string root_label(const Dir& root) {
  for (const Raw& e : root.slots) {
    if (e[0] == 0) break;
    if (e[0] == kDeleted || e[11] == kAttrLongName || !(e[11] & kAttrLabel)) continue;
    std::string text(reinterpret_cast<const char*>(e.data()), 11);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  return "";
}

}  // namespace

std::unique_ptr<Medium> mount_fat_image(std::unique_ptr<ImageFile> file, std::string* error) {
  auto v = std::make_shared<FatState>();
  if (!find_volume(*file, &v->g, error)) return nullptr;
  if (!read_fats(*file, v.get())) {
    *error = "cannot be read";
    return nullptr;
  }
  v->file = std::move(file);
  v->damaged.assign(size_t{v->g.max_cluster()} + 1, 0);
  if (v->scan() < 0) {
    *error = "cannot be read";
    return nullptr;
  }
  v->count_free();
  take_fsinfo_count(v.get());
  Dir root;
  if (v->read_dir(0, &root) < 0) {
    *error = "cannot be read";
    return nullptr;
  }
  v->label = root_label(root);
  return std::make_unique<FatMedium>(v);
}

}  // namespace platform
