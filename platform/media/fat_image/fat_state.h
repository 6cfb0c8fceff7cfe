// The state of a mounted FAT12/FAT16/FAT32 volume: the FAT in memory (the first copy,
// written back sector by sector to every copy), the directories kept
// parsed, the open files' entries and the metadata of files written whose
// FAT links and entries are not yet on the image. Writes reach the image in
// the order data, FAT, directory entry; freeing goes entry first (see
// settle() and link()). Internal to
// platform/media/fat_image/.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/fat_image/block_cache.h"
#include "platform/media/fat_image/fat_layout.h"
#include "platform/media/medium.h"

namespace platform::fat {

// An open file's entry, shared by every handle of it.
struct FatNode {
  uint64_t slot = 0;  // image offset of the directory entry
  Raw entry{};
  std::vector<uint32_t> chain;
  // The entry in memory is newer than the image's: the node is held
  // (FatState::held) until the next settle().
  bool dirty = false;
  // Its chain grew since the last settle; the end the image knows, if any,
  // is in FatState::held_tails.
  bool grew = false;
};

struct FatState {
  std::unique_ptr<ImageFile> file;
  BlockCache cache;
  Layout g;
  std::vector<uint8_t> fat;  // the first copy
  std::set<uint32_t> dirty;  // FAT sectors not yet written to every copy
  bool fats_differ = false;  // copies differed at mount: the first write makes them one
  std::vector<uint8_t> damaged;
  uint32_t free_count = 0;
  uint32_t next_free = 2;
  uint32_t fsinfo_free = 0xFFFFFFFF;  // the free count the FSInfo sector holds
  std::string label;
  bool unsynced = false;
  // A sync of the host file failed: what it held may be lost, and the host
  // says so only once, so every later barrier fails too.
  bool lost_write = false;
  // The kind of what was written since the last sync (write_bytes).
  enum class WriteKind : uint8_t { kNone, kData, kFat, kEntry };
  WriteKind since_sync = WriteKind::kNone;
  bool freed_since_sync = false;  // a cluster freed in the FAT since the last sync
  std::map<uint64_t, std::weak_ptr<FatNode>> open;
  // Files created, grown or resized one after another: their data is
  // written at once, their FAT links and entries wait in memory (listings
  // and other handles see them) until a disk reset, a rename, a freeing,
  // any other change of a directory's shape, a batch grown to its limit or
  // the volume's end (settle()). Then every FAT sector goes out in one go
  // and every entry in another, so a batch costs the syncs of one file.
  // A cut before that leaves their data in clusters the image has free.
  std::vector<std::shared_ptr<FatNode>> held;
  // The ends of chains on the image whose links to new clusters go out
  // after those clusters' own links.
  std::set<uint32_t> held_tails;
  // New entries held in slots the image still has free: laid into every
  // directory kept or loaded, so that names resolve before they are written.
  std::map<uint64_t, Raw> unwritten;
  uint64_t held_bytes = 0;  // data written by the files held
  // A batch is settled before it holds more files (or new directories) or
  // bytes than this, which bounds what a cut can take back.
  static constexpr size_t kMaxHeldFiles = 64;
  static constexpr uint64_t kMaxHeldBytes = uint64_t{8} << 20;
  bool metadata_reserved = false;
  std::map<uint32_t, Dir> dirs;  // by first cluster, 0 the root (kept_dir)
  static constexpr size_t kMaxDirs = 64;

  // ---- The FAT ----
  uint32_t fat_get(uint32_t c) const;
  void fat_set(uint32_t c, uint32_t v);
  // The FAT sectors that hold cluster c's entry (two when a FAT12 entry
  // straddles a sector boundary).
  std::pair<uint32_t, uint32_t> fat_sectors_of(uint32_t c) const;
  ~FatState();
  // Writes what is held: the FAT, the links from chains' old ends last, then
  // the entries, each step after a sync.
  int32_t settle();
  // Settles when the batch is full, before a file joins it.
  int32_t make_room();
  // Marks n's entry as newer than the image's, held until settle().
  void hold(const std::shared_ptr<FatNode>& n);
  // A new entry at slot at, held until settle(): directories kept or loaded
  // show it.
  void hold_entry(uint64_t at, const Raw& entry);
  // A new file's entry at slot at, held: the node of its file, joined to the batch.
  int32_t hold_new(uint64_t at, const Raw& entry, std::shared_ptr<FatNode>* out);
  // Every entry written refers to a FAT that is on the image.
  int32_t fat_flush();
  // Writes the changed FAT sectors to every copy, but for those of the
  // entries of the clusters in keep, which stay to be written later.
  int32_t fat_write(const std::set<uint32_t>& keep);
  // Writes the changed FAT sectors, those of the entries of tails (links
  // from chains' old ends) last, after a sync when others went first.
  int32_t fat_write_tails_last(const std::set<uint32_t>& tails);
  bool cluster_ok(uint32_t c) const { return c >= 2 && c <= g.max_cluster() && !damaged[c]; }

  // The clusters of a chain, checked: each in range, not damaged, no loop,
  // ended by an end mark.
  int32_t walk(uint32_t first, std::vector<uint32_t>* chain) const;

  // Free clusters for a chain of n more; fewer when the volume is full.
  std::vector<uint32_t> find_free(uint32_t n);
  // Links fresh clusters behind tail (0: a new chain): their own links first,
  // then the one that makes them part of the chain. Fresh links in the
  // tail's own sector go with the tail's, in one write of that sector, so a
  // growth within one FAT sector writes it once to each copy.
  int32_t link(uint32_t tail, const std::vector<uint32_t>& fresh);
  // The links of fresh clusters behind tail (0: a new chain), in memory.
  void set_links(uint32_t tail, const std::vector<uint32_t>& fresh);
  int32_t release(const std::vector<uint32_t>& chain);

  // ---- Bytes ----
  // Reads bytes of the image; keep for directories, read again and again.
  int32_t read_bytes(uint64_t at, void* buf, size_t n, bool keep = true);
  // data: a file's bytes, not the FAT or a directory (ImageFile::write_data_at).
  int32_t write_bytes(uint64_t at, const void* buf, size_t n, bool data = false);
  // Room on the host for what a file's write leaves to be written later:
  // the FAT copies and the root directory (once), and the file's entry.
  int32_t reserve_later(uint64_t slot);
  int32_t zero_cluster(uint32_t c);
  // FAT32: the free count and the next free cluster into the FSInfo sector,
  // after the FAT they count (a flush).
  int32_t write_fsinfo();

  // ---- Directories ----
  // A directory as the image holds it, read once and kept: every write that
  // reaches it updates the copy kept, a failed one drops it, and a change of
  // a directory's chain (link()) drops them all.
  int32_t kept_dir(uint32_t first, const Dir** out);
  int32_t load_dir(uint32_t first, Dir* d);
  // The held new entries laid into d's slots.
  void lay_unwritten(Dir* d) const;
  // The stretches of adjacent slots of d on the image: the root in one, a
  // subdirectory cluster by cluster.
  template <typename F>
  void each_stretch(const Dir& d, F f) const;
  // The bytes of a write, laid into the directories kept that it reaches.
  void dirs_written(uint64_t at, const uint8_t* in, size_t n, bool ok);
  // A copy of a directory, with the newer entries of its open files.
  int32_t read_dir(uint32_t first, Dir* d);
  // An open file's entry may be newer than the image's: slots [from, from +
  // n) of d, adjacent on the image, take the entries of the files open there.
  void newer_entries(Dir* d, size_t from, size_t n);
  // The slot of name in d (up to the end mark), or kNoSlot. The name's on-disk
  // form is compared first; only a slot that holds it is read as a name.
  static size_t find_in(const Dir& d, const std::string& name);
  // The directory path[0 .. depth) names, as kept.
  int32_t kept_path(const MediumPath& path, size_t depth, const Dir** out);
  // A copy of the directory path[0 .. depth) names.
  int32_t open_dir(const MediumPath& path, size_t depth, Dir* d);
  // The entry a non-empty path names, without a copy of its directory:
  // where it lies (0 when there is none) and its newest form.
  int32_t find_entry(const MediumPath& path, uint64_t* at, Raw* entry);
  // The parent of a non-empty path and the slot of its last part (kNoSlot when
  // it does not exist).
  int32_t lookup(const MediumPath& path, Dir* d, size_t* slot);
  // A free slot of d, making room by one cluster in a full subdirectory:
  // the grown cluster is written (zeros, then the FAT) before anything
  // refers to it. -kErrAccessDenied when a full root or a full volume
  // leaves no room.
  int32_t free_slot(Dir* d, size_t* slot);
  // The slots behind the end slot of d made free (00h) before a new entry
  // takes the end slot, so that it brings back no stale entry.
  int32_t clear_behind(Dir* d, size_t end);
  // Every entry is written after the FAT it refers to.
  int32_t write_slot(Dir* d, size_t slot);
  // Marks the long-name entries in front of an entry deleted.
  int32_t drop_long_name(Dir* d, size_t slot);
  // Marks an entry deleted, then its long name.
  int32_t delete_slot(Dir* d, size_t slot);

  // The checked chain of an entry: a file's must hold exactly its size, a
  // directory's at least one cluster.
  int32_t entry_chain(const Raw& e, std::vector<uint32_t>* chain) const;
  std::shared_ptr<FatNode> open_node(uint64_t slot);
  int32_t node_for(uint64_t at, const Raw& entry, std::shared_ptr<FatNode>* out);
  // n's entry onto the image now, after the FAT it refers to.
  int32_t write_node(FatNode& n);

  // Makes what was written so far durable before what follows: where the
  // order of two writes matters on the disk, not only in what the host gets.
  int32_t barrier();
  // Before a rename's entry write: what is held settled and everything before
  // made durable, so that renames reach the disk in the order made.
  int32_t settle_before_rename();

  // ---- Checks ----
  // Before the program's first change (fat_repair.cc): puts right what an
  // interrupted run leaves (clusters no entry reaches, a chain longer than its
  // file, entries behind an end slot), with one line saying so in note.
  // -kErrGeneralFailure, with the line, when other damage is found: nothing
  // is then written.
  int32_t repair(std::string* note);

  // Claims every cluster of every chain reachable from the root; marks
  // where two chains meet, where one loops and where one leaves the volume.
  int32_t scan();
  // free_count from the FAT: free clusters not marked damaged.
  void count_free();
};

}  // namespace platform::fat
