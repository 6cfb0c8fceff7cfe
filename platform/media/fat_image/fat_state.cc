// The FAT, the image's bytes, directories and open files' entries of a
// mounted volume (fat_state.h).
#include "platform/media/fat_image/fat_state.h"

#include <algorithm>
#include <cstring>

namespace platform::fat {

uint32_t FatState::fat_get(uint32_t c) const {
  if (g.fat12) {
    // A FAT12 entry takes a byte and a half, so two entries share three bytes. Cluster 4 starts at
    // byte 6 and is the low 12 bits of bytes 6 and 7; cluster 5 starts at byte 7 and is the high
    // 12 bits of bytes 7 and 8.
    size_t i = c + c / 2;
    uint32_t v = uint32_t{fat[i]} | (uint32_t{fat[i + 1]} << 8);
    return c & 1 ? v >> 4 : v & 0xFFF;
  }
  // Only 28 bits are the link: with the top four left in, a free cluster or an end mark could fail
  // the comparisons made on this value.
  if (g.fat32) return get32(&fat[4 * size_t{c}]) & 0x0FFFFFFF;
  return get16(&fat[2 * size_t{c}]);
}

// Changes the FAT in memory and notes its sectors in dirty; fat_write() takes them to the image.
// free_count is not touched here: set_links() and release() adjust it, and repair() counts anew.
void FatState::fat_set(uint32_t c, uint32_t v) {
  if (v == 0) freed_since_sync = true;
  size_t i;
  if (g.fat12) {
    i = c + c / 2;
    // The half byte that belongs to the neighbouring entry is kept. Setting cluster 5 to ABCh puts
    // Ch in the high half of byte 7 and ABh in byte 8; setting cluster 4 to it puts BCh in byte 6
    // and Ah in the low half of byte 7.
    if (c & 1) {
      fat[i] = static_cast<uint8_t>((fat[i] & 0x0F) | ((v << 4) & 0xF0));
      fat[i + 1] = static_cast<uint8_t>(v >> 4);
    } else {
      fat[i] = static_cast<uint8_t>(v);
      fat[i + 1] = static_cast<uint8_t>((fat[i + 1] & 0xF0) | ((v >> 8) & 0x0F));
    }
    // The second byte may lie in the next sector: with 512-byte sectors, cluster 341 has bytes 511
    // and 512, so sectors 0 and 1 both become dirty.
    dirty.insert(static_cast<uint32_t>((i + 1) / g.sector_bytes));
  } else if (g.fat32) {
    // The top four bits are not the entry's: they stay as they are.
    i = 4 * size_t{c};
    put32(&fat[i], (get32(&fat[i]) & 0xF0000000u) | (v & 0x0FFFFFFF));
  } else {
    i = 2 * size_t{c};
    put16(&fat[i], v);
  }
  dirty.insert(static_cast<uint32_t>(i / g.sector_bytes));
}

std::pair<uint32_t, uint32_t> FatState::fat_sectors_of(uint32_t c) const {
  // FAT16 and FAT32 entries are aligned to their size, so both numbers are then the same sector;
  // only a FAT12 entry can give two.
  size_t i = g.fat12 ? c + c / 2 : g.fat32 ? 4 * size_t{c} : 2 * size_t{c};
  return {static_cast<uint32_t>(i / g.sector_bytes),
          static_cast<uint32_t>((i + 1) / g.sector_bytes)};
}

FatState::~FatState() {
  // A volume given up without a flush still gets what its files' closes
  // would have written; only a disk reset makes it durable.
  (void)settle();
}

// The syncs between the steps come from write_bytes(), which sees the kind of write change. An
// early return leaves held and what is left of unwritten in place, so a later call takes up the
// rest.
int32_t FatState::settle() {
  if (held.empty() && unwritten.empty()) return 0;
  if (int32_t rc = fat_write_tails_last(held_tails); rc < 0) return rc;
  held_tails.clear();
  for (const std::shared_ptr<FatNode>& n : held) n->grew = false;
  // The newest form of every entry held, in slot order, so that
  // neighbouring entries reach the host together.
  std::map<uint64_t, const Raw*> entries;
  // A new file is in both lists. The node's entry is laid over the one in unwritten because it may
  // have changed since hold_new(), and each slot is written once.
  for (const auto& [at, e] : unwritten) entries[at] = &e;
  for (const std::shared_ptr<FatNode>& n : held) {
    if (n->dirty) entries[n->slot] = &n->entry;
  }
  for (const auto& [at, e] : entries) {
    if (int32_t rc = write_bytes(at, e->data(), kEntryBytes); rc < 0) return rc;
    // An entry counts as written only after its own write succeeded. entries points into
    // unwritten, so the element goes after its bytes were used; erasing it leaves the other
    // pointers valid.
    if (std::shared_ptr<FatNode> n = open_node(at)) n->dirty = false;
    unwritten.erase(at);
  }
  held.clear();
  held_bytes = 0;
  return 0;
}

// A new file is counted in both lists, so the larger size is taken, not the sum: ten new files and
// three new directories give 10 held and 13 unwritten, which counts as 13.
int32_t FatState::make_room() {
  // New directories count by their entries, files by their nodes.
  const size_t files = std::max(held.size(), unwritten.size());
  return files >= kMaxHeldFiles || held_bytes >= kMaxHeldBytes ? settle() : 0;
}

void FatState::hold(const std::shared_ptr<FatNode>& n) {
  // dirty also tells that the node is already in held, so repeated writes to one file do not add
  // it again.
  if (n->dirty) return;
  n->dirty = true;
  held.push_back(n);
}

void FatState::hold_entry(uint64_t at, const Raw& entry) {
  // Nothing goes to the image yet, but the directories already kept must show the entry; those
  // loaded later get it from lay_unwritten().
  dirs_written(at, entry.data(), kEntryBytes, true);
  unwritten[at] = entry;
}

int32_t FatState::hold_new(uint64_t at, const Raw& entry, std::shared_ptr<FatNode>* out) {
  hold_entry(at, entry);
  // Fails when the entry's chain does not fit its size. The kept directories already show the
  // entry by then, so they are dropped and read again without it.
  if (int32_t rc = node_for(at, entry, out); rc < 0) {
    unwritten.erase(at);
    dirs.clear();
    return rc;
  }
  hold(*out);
  return 0;
}

int32_t FatState::fat_flush() {
  if (int32_t rc = settle(); rc < 0) return rc;
  // settle() returns at once when nothing is held, yet sectors may still be dirty, as after the
  // fat_set() calls of release().
  return fat_write({});
}

// A disk may keep the sector with the link from a chain's old end and lose
// those of the clusters it leads to, which would leave a chain into free
// clusters: when both must go out, the others are made durable first.
int32_t FatState::fat_write_tails_last(const std::set<uint32_t>& tails) {
  // With sectors 3 and 7 dirty and the tail's entry in 7, the first pass writes 3, the size drops
  // from 2 to 1, and a sync comes before 7. When only the tail's sector is dirty, the first pass
  // writes nothing and no sync is needed.
  const size_t before = dirty.size();
  if (int32_t rc = fat_write(tails); rc < 0) return rc;
  if (dirty.empty()) return 0;
  if (dirty.size() != before) {
    if (int32_t rc = barrier(); rc < 0) return rc;
  }
  return fat_write({});
}

int32_t FatState::fat_write(const std::set<uint32_t>& keep) {
  // The first real change marks every sector dirty, so that all copies end up equal to the one in
  // memory. Without a change the differing copies are left as they are.
  if (fats_differ && !dirty.empty()) {
    for (uint32_t s = 0; s < g.fat_sectors; ++s) dirty.insert(s);
    fats_differ = false;
  }
  std::set<uint32_t> hold;
  for (uint32_t c : keep) {
    const auto [a, b] = fat_sectors_of(c);
    hold.insert(a);
    hold.insert(b);
  }
  auto held_back = [&](uint32_t s) { return hold.count(s) != 0; };
  // Sectors that follow each other go in one write to each copy, so that a
  // FAT12 entry across two of them never reaches the image half old, half
  // new (a cut between the halves would leave a link to nowhere).
  for (auto it = dirty.begin(); it != dirty.end();) {
    const uint32_t first = *it;
    if (held_back(first)) {
      ++it;
      continue;
    }
    auto end = it;
    uint32_t count = 0;
    // Dirty sectors 4, 5, 6 and 9 become two writes for each copy: three sectors from 4, then one
    // from 9. A held-back sector ends a run too.
    while (end != dirty.end() && *end == first + count && !held_back(*end)) {
      ++end;
      ++count;
    }
    for (uint32_t copy = 0; copy < g.fat_count; ++copy) {
      uint64_t at = g.fat_at(copy) + uint64_t{first} * g.sector_bytes;
      if (int32_t rc =
              write_bytes(at, &fat[size_t{first} * g.sector_bytes], size_t{count} * g.sector_bytes);
          rc < 0) {
        return rc;
      }
    }
    // Sectors leave dirty only when every copy has them; after a failed write the run stays dirty
    // and is written again by the next call.
    it = dirty.erase(it, end);
  }
  return 0;
}

// An empty file has first 0 and gets an empty chain without error. After a failure chain holds the
// clusters read up to that point, so callers must not use it.
int32_t FatState::walk(uint32_t first, std::vector<uint32_t>* chain) const {
  chain->clear();
  if (first == 0) return 0;
  for (uint32_t c = first;;) {
    // No sound chain has more clusters than the volume, so reaching that length means a loop. A
    // link to a free cluster (0) is caught here on the next turn, being below 2.
    if (!cluster_ok(c) || chain->size() >= g.clusters) return -kErrGeneralFailure;
    chain->push_back(c);
    uint32_t next = fat_get(c);
    if (next >= g.eoc()) return 0;
    c = next;
  }
}

// Searches onward from where the last search ended and wraps around. The clusters are not
// reserved: they stay free in the FAT until set_links() runs. next_free must be at least 2.
std::vector<uint32_t> FatState::find_free(uint32_t n) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < g.clusters && out.size() < n; ++i) {
    // With 100 clusters and next_free 100, the candidates are 100, 101, then 2, 3 and so on, each
    // cluster once.
    uint32_t c = 2 + (next_free - 2 + i) % g.clusters;
    if (fat_get(c) == 0 && !damaged[c]) out.push_back(c);
  }
  if (!out.empty()) next_free = out.back() + 1 > g.max_cluster() ? 2 : out.back() + 1;
  return out;
}

int32_t FatState::link(uint32_t tail, const std::vector<uint32_t>& fresh) {
  if (fresh.empty()) return 0;
  if (int32_t rc = settle(); rc < 0) return rc;
  // The kept directories hold chains and slots of the old length. Pointers got from kept_dir() or
  // kept_path() are invalid from here on.
  dirs.clear();
  set_links(tail, fresh);
  // A new chain has no old end on the image that could lead into unwritten links, so no sector has
  // to wait.
  if (tail == 0) return fat_write_tails_last({});
  return fat_write_tails_last({tail});
}

void FatState::set_links(uint32_t tail, const std::vector<uint32_t>& fresh) {
  for (size_t i = 0; i < fresh.size(); ++i) {
    // For tail 7 and fresh 10, 11, 15 the links become 10 to 11, 11 to 15, 15 to the end mark, and
    // 7 to 10.
    fat_set(fresh[i], i + 1 < fresh.size() ? fresh[i + 1] : g.end_mark());
  }
  if (tail != 0 && !fresh.empty()) fat_set(tail, fresh[0]);
  free_count -= static_cast<uint32_t>(fresh.size());
}

// The entry that led to these clusters must be written before this call, as freeing goes entry
// first; write_bytes() then puts a sync between that entry and the FAT.
int32_t FatState::release(const std::vector<uint32_t>& chain) {
  if (int32_t rc = settle(); rc < 0) return rc;
  for (uint32_t c : chain) fat_set(c, 0);
  free_count += static_cast<uint32_t>(chain.size());
  return fat_flush();
}

int32_t FatState::read_bytes(uint64_t at, void* buf, size_t n, bool keep) {
  return cache.read(*file, at, static_cast<uint8_t*>(buf), n, keep) ? 0 : -kErrReadFault;
}

// The kind follows from data and the offset: whatever lies before the end of the last FAT copy
// counts as FAT, which includes the FSInfo sector, and the rest without data counts as directory.
int32_t FatState::write_bytes(uint64_t at, const void* buf, size_t n, bool data) {
  // A disk may reorder what it was given since the last flush: where the
  // kind of write changes (a file's bytes, the FAT, directories), what came
  // before is made durable first. A file's bytes may go ahead of the FAT
  // and entries before them unless those freed clusters: bytes in clusters
  // that were free at the last sync belong to no file the disk knows.
  const WriteKind kind = data                         ? WriteKind::kData
                         : at < g.fat_at(g.fat_count) ? WriteKind::kFat
                                                      : WriteKind::kEntry;
  // An entry followed by a FAT sector needs a sync; a FAT sector followed by file bytes needs one
  // only if a cluster was freed since the last sync.
  if (since_sync != WriteKind::kNone && since_sync != kind &&
      (kind != WriteKind::kData || freed_since_sync)) {
    if (int32_t rc = barrier(); rc < 0) return rc;
  }
  since_sync = kind;
  const auto* in = static_cast<const uint8_t*>(buf);
  bool ok = cache.write(*file, at, in, n, data);
  // Called on failure too, so that a directory the write reached is dropped rather than kept with
  // bytes the image may not hold.
  dirs_written(at, in, n, ok);
  if (!ok) return -kErrWriteFault;
  unsynced = true;
  return 0;
}

int32_t FatState::reserve_later(uint64_t slot) {
  // The flag is set only on success, so a refused reservation is tried again by the next call.
  if (!metadata_reserved) {
    if (!file->reserve(g.fat_at(0), g.data_at() - g.fat_at(0))) return -kErrWriteFault;
    metadata_reserved = true;
  }
  return file->reserve(slot, kEntryBytes) ? 0 : -kErrWriteFault;
}

int32_t FatState::write_fsinfo() {
  // Only a changed free count causes a write; a next_free that moved alone does not.
  if (!g.fat32 || g.fsinfo == 0 || fsinfo_free == free_count) return 0;
  uint8_t sector[512];
  const uint64_t at = g.base + uint64_t{g.fsinfo} * g.sector_bytes;
  // The sector is read and written back whole, so the fields other than the two counts keep their
  // bytes.
  if (int32_t rc = read_bytes(at, sector, sizeof sector); rc < 0) return rc;
  // Only a sector that is an FSInfo sector is written.
  if (get32(sector) != 0x41615252 || get32(sector + 484) != 0x61417272) return 0;
  put32(sector + 488, free_count);
  put32(sector + 492, next_free);
  if (int32_t rc = write_bytes(at, sector, sizeof sector); rc < 0) return rc;
  fsinfo_free = free_count;
  return 0;
}

int32_t FatState::zero_cluster(uint32_t c) {
  std::vector<uint8_t> zeros(g.cluster_bytes(), 0);
  // Written as directory bytes, not as file data, so the FAT sectors that link the cluster follow
  // only after a sync.
  return write_bytes(g.cluster_at(c), zeros.data(), zeros.size());
}

// The pointer given out lies in dirs and lasts only until the next call that may drop directories:
// a later kept_dir() when dirs is full, a link(), or a failed write.
int32_t FatState::kept_dir(uint32_t first, const Dir** out) {
  auto it = dirs.find(first);
  if (it == dirs.end()) {
    Dir d;
    if (int32_t rc = load_dir(first, &d); rc < 0) return rc;
    if (dirs.size() >= kMaxDirs) dirs.clear();
    it = dirs.emplace(first, std::move(d)).first;
  }
  *out = &it->second;
  return 0;
}

int32_t FatState::load_dir(uint32_t first, Dir* d) {
  // The root keeps 0 here even on FAT32, where its chain starts at root_cluster; each_stretch()
  // and free_slot() test for it. d must come in empty, since offsets are appended to at.
  d->first = first;
  if (first == 0 && g.fixed_root()) {
    d->slots.resize(g.root_entries);
    for (uint32_t i = 0; i < g.root_entries; ++i) d->at.push_back(g.root_at() + i * kEntryBytes);
    int32_t rc = read_bytes(g.root_at(), d->slots.data(), size_t{g.root_entries} * kEntryBytes);
    if (rc == 0) lay_unwritten(d);
    return rc;
  }
  if (int32_t rc = walk(first == 0 ? g.root_cluster : first, &d->chain); rc < 0) return rc;
  if (d->chain.empty()) return -kErrGeneralFailure;
  const uint32_t per = g.cluster_bytes() / kEntryBytes;
  // Slots run on across clusters while at holds the true offset of each. With 2048-byte clusters
  // there are 64 slots in each, so slot 70 is the seventh of the second cluster in the chain.
  d->slots.resize(d->chain.size() * per);
  d->at.reserve(d->slots.size());
  for (size_t k = 0; k < d->chain.size(); ++k) {
    uint64_t at = g.cluster_at(d->chain[k]);
    if (int32_t rc = read_bytes(at, &d->slots[k * per], g.cluster_bytes()); rc < 0) return rc;
    for (uint32_t i = 0; i < per; ++i) d->at.push_back(at + i * kEntryBytes);
  }
  lay_unwritten(d);
  return 0;
}

void FatState::lay_unwritten(Dir* d) const {
  if (unwritten.empty()) return;
  each_stretch(*d, [&](size_t from, size_t n) {
    const uint64_t start = d->at[from], end = start + n * kEntryBytes;
    // unwritten is sorted by offset, so only the entries inside this stretch are visited. One 96
    // bytes past the start goes to the stretch's fourth slot, from + 3.
    for (auto it = unwritten.lower_bound(start); it != unwritten.end() && it->first < end; ++it) {
      if ((it->first - start) % kEntryBytes != 0) continue;
      d->slots[from + (it->first - start) / kEntryBytes] = it->second;
    }
  });
}

template <typename F>
void FatState::each_stretch(const Dir& d, F f) const {
  // A fixed root is one stretch as it has no chain. Clusters of a chain need not be neighbours, so
  // offsets may be computed from a stretch's start only within that stretch.
  const size_t per =
      d.first == 0 && g.fixed_root() ? d.slots.size() : g.cluster_bytes() / kEntryBytes;
  for (size_t from = 0; from < d.slots.size(); from += per) f(from, per);
}

void FatState::dirs_written(uint64_t at, const uint8_t* in, size_t n, bool ok) {
  for (auto it = dirs.begin(); it != dirs.end();) {
    Dir& d = it->second;
    bool reached = false;
    each_stretch(d, [&](size_t from, size_t count) {
      // The part of the write that falls in this stretch. For a stretch of 2048 bytes at 4096 and
      // 32 bytes written at 4192, it is 4192 to 4224, copied to byte 96 of the stretch.
      uint64_t start = std::max(at, d.at[from]);
      uint64_t end = std::min(at + n, d.at[from] + count * kEntryBytes);
      if (start >= end) return;
      reached = true;
      auto* bytes = reinterpret_cast<uint8_t*>(d.slots.data()) + from * kEntryBytes;
      if (ok) std::memcpy(bytes + (start - d.at[from]), in + (start - at), end - start);
    });
    it = reached && !ok ? dirs.erase(it) : std::next(it);
  }
}

int32_t FatState::read_dir(uint32_t first, Dir* d) {
  const Dir* kept = nullptr;
  if (int32_t rc = kept_dir(first, &kept); rc < 0) return rc;
  *d = *kept;
  // The newer entries go into the caller's copy only; the kept directory stays as the image and
  // the held new entries have it.
  each_stretch(*d, [&](size_t from, size_t count) { newer_entries(d, from, count); });
  return 0;
}

void FatState::newer_entries(Dir* d, size_t from, size_t n) {
  if (open.empty() || n == 0) return;
  const uint64_t start = d->at[from], end = start + n * kEntryBytes;
  for (auto it = open.lower_bound(start); it != open.end() && it->first < end; ++it) {
    if ((it->first - start) % kEntryBytes != 0) continue;
    // A node whose last handle is gone has expired and is passed over; open_node() is what removes
    // it from the map.
    if (std::shared_ptr<FatNode> node = it->second.lock()) {
      d->slots[from + (it->first - start) / kEntryBytes] = node->entry;
    }
  }
}

size_t FatState::find_in(const Dir& d, const std::string& name) {
  Raw want{};
  set_entry_name(&want, name);
  for (size_t i = 0; i < d.slots.size() && d.slots[i][0] != 0; ++i) {
    if (std::memcmp(d.slots[i].data(), want.data(), 11) != 0) continue;
    std::string n;
    if (visible_name(d.slots[i], &n) && n == name) return i;
  }
  return kNoSlot;
}

int32_t FatState::kept_path(const MediumPath& path, size_t depth, const Dir** out) {
  if (int32_t rc = kept_dir(0, out); rc < 0) return rc;
  for (size_t k = 0; k < depth; ++k) {
    size_t i = find_in(**out, path[k]);
    if (i == kNoSlot || !((*out)->slots[i][11] & kAttrDirectory)) return -kErrPathNotFound;
    uint32_t first = entry_first((*out)->slots[i], g.fat32);
    // kept_dir() takes 0 for the root, so a directory entry without a cluster would lead back
    // there instead of failing.
    if (first == 0) return -kErrGeneralFailure;
    if (int32_t rc = kept_dir(first, out); rc < 0) return rc;
  }
  return 0;
}

int32_t FatState::open_dir(const MediumPath& path, size_t depth, Dir* d) {
  const Dir* kept = nullptr;
  if (int32_t rc = kept_path(path, depth, &kept); rc < 0) return rc;
  return read_dir(kept->first, d);
}

// A missing name is no error: the result is 0 with *at set to 0 and entry untouched, so callers
// must look at *at.
int32_t FatState::find_entry(const MediumPath& path, uint64_t* at, Raw* entry) {
  const Dir* kept = nullptr;
  if (int32_t rc = kept_path(path, path.size() - 1, &kept); rc < 0) return rc;
  size_t i = find_in(*kept, path.back());
  *at = i == kNoSlot ? 0 : kept->at[i];
  if (i == kNoSlot) return 0;
  std::shared_ptr<FatNode> node = open_node(*at);
  *entry = node ? node->entry : kept->slots[i];
  return 0;
}

int32_t FatState::lookup(const MediumPath& path, Dir* d, size_t* slot) {
  if (int32_t rc = open_dir(path, path.size() - 1, d); rc < 0) return rc;
  *slot = find_in(*d, path.back());
  return 0;
}

// d must be a copy, not a directory in dirs, because growing it calls link(), which drops those.
// The slot is only found here; the caller fills and writes it.
int32_t FatState::free_slot(Dir* d, size_t* slot) {
  for (size_t i = 0; i < d->slots.size(); ++i) {
    // A deleted slot lies before the end slot, so taking it moves no end and nothing behind it has
    // to be cleared.
    if (d->slots[i][0] == kDeleted) {
      *slot = i;
      return 0;
    }
    if (d->slots[i][0] == 0) {
      *slot = i;
      return clear_behind(d, i);
    }
  }
  if (d->first == 0 && g.fixed_root()) return -kErrAccessDenied;
  std::vector<uint32_t> fresh = find_free(1);
  if (fresh.empty()) return -kErrAccessDenied;
  if (int32_t rc = zero_cluster(fresh[0]); rc < 0) return rc;
  if (int32_t rc = link(d->chain.back(), fresh); rc < 0) return rc;
  d->chain.push_back(fresh[0]);
  *slot = d->slots.size();
  uint64_t at = g.cluster_at(fresh[0]);
  // d is extended by hand to match the grown chain, so the caller can go on without loading it
  // again.
  for (uint32_t i = 0; i < g.cluster_bytes() / kEntryBytes; ++i) {
    d->at.push_back(at + i * kEntryBytes);
    d->slots.push_back(Raw{});
  }
  return 0;
}

int32_t FatState::clear_behind(Dir* d, size_t end) {
  bool cleared = false;
  // With slots A, B, end, X, a new entry in the third would make X visible again. X is zeroed
  // first, and the barrier keeps the new entry from reaching the disk before that.
  for (size_t k = end + 1; k < d->slots.size(); ++k) {
    if (d->slots[k] == Raw{}) continue;
    d->slots[k] = Raw{};
    if (int32_t rc = write_bytes(d->at[k], d->slots[k].data(), kEntryBytes); rc < 0) return rc;
    cleared = true;
  }
  return cleared ? barrier() : 0;
}

int32_t FatState::write_slot(Dir* d, size_t slot) {
  if (int32_t rc = fat_flush(); rc < 0) return rc;
  return write_bytes(d->at[slot], d->slots[slot].data(), kEntryBytes);
}

int32_t FatState::drop_long_name(Dir* d, size_t slot) {
  // Long-name entries stand directly in front of their short entry, so the walk goes backwards and
  // stops at the first slot that is something else or already deleted.
  for (size_t i = slot;
       i > 0 && d->slots[i - 1][11] == kAttrLongName && d->slots[i - 1][0] != kDeleted; --i) {
    d->slots[i - 1][0] = kDeleted;
    if (int32_t rc = write_slot(d, i - 1); rc < 0) return rc;
  }
  return 0;
}

int32_t FatState::delete_slot(Dir* d, size_t slot) {
  // The entry goes before its long name: a run stopped between the two leaves long-name slots
  // without a file, not a file with part of its name.
  d->slots[slot][0] = kDeleted;
  if (int32_t rc = write_slot(d, slot); rc < 0) return rc;
  return drop_long_name(d, slot);
}

int32_t FatState::entry_chain(const Raw& e, std::vector<uint32_t>* chain) const {
  if (int32_t rc = walk(entry_first(e, g.fat32), chain); rc < 0) return rc;
  if (e[11] & kAttrDirectory) return chain->empty() ? -kErrGeneralFailure : 0;
  // Rounded up to whole clusters: 5000 bytes in 2048-byte clusters need 3, and an empty file needs
  // 0. The sum is made in 64 bits so that a size near 4 GiB does not wrap.
  uint64_t need = (uint64_t{entry_size(e)} + g.cluster_bytes() - 1) / g.cluster_bytes();
  return chain->size() == need ? 0 : -kErrGeneralFailure;
}

std::shared_ptr<FatNode> FatState::open_node(uint64_t slot) {
  auto it = open.find(slot);
  if (it == open.end()) return nullptr;
  std::shared_ptr<FatNode> node = it->second.lock();
  if (!node) open.erase(it);
  return node;
}

int32_t FatState::node_for(uint64_t at, const Raw& entry, std::shared_ptr<FatNode>* out) {
  // An open file's node wins over the entry passed in, which may be older. open holds only weak
  // pointers, so a node lives as long as a handle or held keeps it.
  if (auto node = open_node(at)) {
    *out = node;
    return 0;
  }
  auto node = std::make_shared<FatNode>();
  node->slot = at;
  node->entry = entry;
  if (int32_t rc = entry_chain(node->entry, &node->chain); rc < 0) return rc;
  open[node->slot] = node;
  *out = node;
  return 0;
}

int32_t FatState::write_node(FatNode& n) {
  // A dirty node is part of the held batch, so the whole batch is written with it.
  if (n.dirty) return settle();
  if (int32_t rc = fat_flush(); rc < 0) return rc;
  return write_bytes(n.slot, n.entry.data(), kEntryBytes);
}

// Two renames in a row (a file stepping aside, another taking its name) are
// two entry writes a disk may keep in either order: the second alone would
// leave two entries of one name. What came before a rename is made durable
// first, so a cut keeps renames only in the order they were made.
int32_t FatState::settle_before_rename() {
  if (int32_t rc = settle(); rc < 0) return rc;
  // settle() may have written entries without a sync after them; when nothing was written since
  // the last one, the sync is saved.
  return unsynced ? barrier() : 0;
}

int32_t FatState::barrier() {
  if (lost_write || !file->sync()) {
    lost_write = true;
    return -kErrWriteFault;
  }
  since_sync = WriteKind::kNone;
  freed_since_sync = false;
  unsynced = false;
  return 0;
}

void FatState::count_free() {
  free_count = 0;
  for (uint32_t c = 2; c <= g.max_cluster(); ++c) {
    if (fat_get(c) == 0 && !damaged[c]) ++free_count;
  }
}

namespace {

// scan()'s record of which chain owns each cluster.
class Claims {
 public:
  explicit Claims(FatState& v) : v_(v), owner_(size_t{v.g.max_cluster()} + 1, 0) {}

  // Claims the chain from first for an owner of its own (its clusters into
  // chain, when given); marks the cluster where it runs into another chain,
  // into a free, bad or out-of-range cluster.
  void claim(uint32_t first, std::vector<uint32_t>* chain) {
    const uint32_t id = next_id_++;
    const Layout& g = v_.g;
    for (uint32_t c = first; c >= 2 && c <= g.max_cluster();) {
      // Either another chain or this one looping. For chains 5, 6, 7 and 9, 6, the second marks
      // cluster 6, and walk() then refuses both.
      if (owner_[c] != 0) {
        v_.damaged[c] = 1;
        return;
      }
      owner_[c] = id;
      if (chain) chain->push_back(c);
      const uint32_t next = v_.fat_get(c);
      if (next >= g.eoc()) return;
      // The mark goes on the cluster that holds the broken link, as the link itself may name no
      // cluster at all.
      if (next < 2 || next > g.max_cluster() || next == g.bad()) {
        v_.damaged[c] = 1;
        return;
      }
      c = next;
    }
  }

 private:
  FatState& v_;
  // Indexed by cluster number, with 0 for no owner; ids therefore start at 1.
  std::vector<uint32_t> owner_;
  uint32_t next_id_ = 1;
};

// The bytes of the directory at first (0: the root), its own chain claimed.
int32_t claimed_dir_bytes(FatState& v, uint32_t first, Claims* claims,
                          std::vector<uint8_t>* bytes) {
  const Layout& g = v.g;
  if (first == 0 && g.fixed_root()) {
    bytes->resize(size_t{g.root_entries} * kEntryBytes);
    return v.read_bytes(g.root_at(), bytes->data(), bytes->size());
  }
  std::vector<uint32_t> chain;
  // Uses claim() rather than walk(), so a directory with a broken chain still gives the clusters
  // before the break and the scan goes on.
  claims->claim(first == 0 ? g.root_cluster : first, &chain);
  bytes->resize(chain.size() * g.cluster_bytes());
  for (size_t k = 0; k < chain.size(); ++k) {
    int32_t rc =
        v.read_bytes(g.cluster_at(chain[k]), &(*bytes)[k * g.cluster_bytes()], g.cluster_bytes());
    if (rc < 0) return rc;
  }
  return 0;
}

// Claims the chains of a directory's files up to its end slot; its
// subdirectories go to pending.
void claim_entries(const FatState& v, const std::vector<uint8_t>& bytes, Claims* claims,
                   std::vector<uint32_t>* pending) {
  for (size_t at = 0; at + kEntryBytes <= bytes.size(); at += kEntryBytes) {
    Raw e;
    std::memcpy(e.data(), &bytes[at], kEntryBytes);
    if (e[0] == 0) break;
    // The dot entries lead back to the directory itself and its parent; following them would mark
    // sound chains as shared.
    if (e[0] == kDeleted || e[0] == '.' || e[11] == kAttrLongName || (e[11] & kAttrLabel)) {
      continue;
    }
    const uint32_t c = entry_first(e, v.g.fat32);
    if (c == 0) continue;
    if (e[11] & kAttrDirectory) {
      pending->push_back(c);
    } else {
      claims->claim(c, nullptr);
    }
  }
}

}  // namespace

// Findings go into damaged, and only a failed read is returned as an error. A directory reached a
// second time ends the search there: its first cluster is already owned, so its chain comes back
// empty and adds nothing to pending.
int32_t FatState::scan() {
  Claims claims(*this);
  std::vector<uint32_t> pending = {0};
  while (!pending.empty()) {
    const uint32_t first = pending.back();
    pending.pop_back();
    std::vector<uint8_t> bytes;
    if (int32_t rc = claimed_dir_bytes(*this, first, &claims, &bytes); rc < 0) return rc;
    claim_entries(*this, bytes, &claims, &pending);
  }
  return 0;
}

}  // namespace platform::fat
