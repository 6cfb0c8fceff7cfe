// The FAT layer. The first FAT copy is kept in memory (at most 128 KiB) and
// written back, sector by sector, to every copy; directories and file data
// are read from the image in aligned blocks that are kept (BlockCache) and
// updated by every write. Growth is written data first, then the FAT, then
// the directory entry, and freeing in the reverse order, so a program killed
// midway leaves at worst lost clusters; a file's growth keeps its FAT links
// and entry in memory until the next change of the FAT or of a directory
// (FatState::settle), so a file written in small pieces writes them once.
//
// Damage is looked for at mount (every chain reachable from the root is
// walked once; a cluster reached twice, a chain that loops or runs into a
// free or out-of-range cluster marks that cluster damaged) and again on every
// chain a call uses. A call that meets damage fails with kErrGeneralFailure
// before it writes anything, and damaged clusters are never allocated.
#include "platform/media/fat_image/fat_volume.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include "platform/dos/dos_name.h"

namespace platform {

namespace {

constexpr uint32_t kEntryBytes = 32;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint32_t kMaxFileBytes = 0xFFFFFFFFu;

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// Where the parts of a volume lie in the image.
struct Layout {
  uint64_t base = 0;  // byte offset of the boot sector in the image
  uint32_t sector_bytes = 512;
  uint32_t cluster_sectors = 1;
  uint32_t reserved = 1;
  uint32_t fat_count = 2;
  uint32_t root_entries = 0;
  uint32_t total_sectors = 0;
  uint32_t fat_sectors = 0;
  uint32_t clusters = 0;  // data clusters, numbered 2 .. clusters + 1
  bool fat12 = true;

  uint32_t cluster_bytes() const { return sector_bytes * cluster_sectors; }
  uint32_t max_cluster() const { return clusters + 1; }
  uint32_t eoc() const { return fat12 ? 0xFF8 : 0xFFF8; }
  uint32_t bad() const { return fat12 ? 0xFF7 : 0xFFF7; }
  uint64_t fat_at(uint32_t copy) const {
    return base + uint64_t{reserved + copy * fat_sectors} * sector_bytes;
  }
  uint64_t root_at() const { return fat_at(fat_count); }
  uint32_t root_sectors() const {
    return (root_entries * kEntryBytes + sector_bytes - 1) / sector_bytes;
  }
  uint64_t data_at() const { return root_at() + uint64_t{root_sectors()} * sector_bytes; }
  uint64_t cluster_at(uint32_t c) const { return data_at() + uint64_t{c - 2} * cluster_bytes(); }
};

// Fills the cluster count and FAT type; false with a reason when the fields
// cannot describe a usable volume inside image_bytes.
bool finish_layout(Layout* g, uint64_t image_bytes, std::string* why) {
  uint32_t s = g->sector_bytes;
  if (s != 512 && s != 1024 && s != 2048 && s != 4096) {
    *why = "sector size " + std::to_string(s) + " is not 512 to 4096";
    return false;
  }
  uint32_t spc = g->cluster_sectors;
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0 || g->cluster_bytes() > 65536) {
    *why = "cluster size is out of range";
    return false;
  }
  if (g->reserved == 0 || g->fat_count == 0 || g->fat_count > 4 || g->fat_sectors == 0 ||
      g->root_entries == 0) {
    *why = "boot sector fields are out of range";
    return false;
  }
  uint64_t meta =
      uint64_t{g->reserved} + uint64_t{g->fat_count} * g->fat_sectors + g->root_sectors();
  if (g->total_sectors <= meta) {
    *why = "the volume has no data area";
    return false;
  }
  uint64_t clusters = (g->total_sectors - meta) / spc;
  if (clusters == 0 || clusters >= 65525) {
    *why = clusters == 0 ? "the volume has no cluster" : "the volume is not FAT12 or FAT16";
    return false;
  }
  g->clusters = static_cast<uint32_t>(clusters);
  g->fat12 = clusters < 4085;
  uint64_t fat_bits = uint64_t{g->fat_sectors} * s * 8;
  if (fat_bits < uint64_t{g->clusters + 2} * (g->fat12 ? 12 : 16)) {
    *why = "the FAT is too small for the volume";
    return false;
  }
  if (g->base + uint64_t{g->total_sectors} * s > image_bytes) {
    *why = "the volume reaches past the end of the file";
    return false;
  }
  return true;
}

bool layout_from_bpb(const uint8_t* boot, uint64_t base, uint64_t image_bytes, Layout* g,
                     std::string* why) {
  if (boot[0] != 0xEB && boot[0] != 0xE9) {
    *why = "no boot sector";
    return false;
  }
  g->base = base;
  g->sector_bytes = get16(boot + 0x0B);
  g->cluster_sectors = boot[0x0D];
  g->reserved = get16(boot + 0x0E);
  g->fat_count = boot[0x10];
  g->root_entries = get16(boot + 0x11);
  g->total_sectors = get16(boot + 0x13);
  if (g->total_sectors == 0) g->total_sectors = get32(boot + 0x20);
  g->fat_sectors = get16(boot + 0x16);
  return finish_layout(g, image_bytes, why);
}

// The diskettes of the first DOS versions carry no BPB: the media byte at
// the start of the FAT and the image size tell the format.
struct OldFormat {
  uint8_t media;
  uint32_t sectors, cluster_sectors, fat_sectors, root_entries;
};
constexpr OldFormat kOldFormats[] = {
    {0xFE, 320, 1, 1, 64},   // 160K
    {0xFC, 360, 1, 2, 64},   // 180K
    {0xFF, 640, 2, 1, 112},  // 320K
    {0xFD, 720, 2, 2, 112},  // 360K
};

bool layout_from_media(const uint8_t* fat, uint64_t image_bytes, Layout* g) {
  for (const OldFormat& f : kOldFormats) {
    if (fat[0] != f.media || fat[1] != 0xFF || fat[2] != 0xFF) continue;
    if (image_bytes != uint64_t{f.sectors} * 512) continue;
    *g = Layout{};
    g->cluster_sectors = f.cluster_sectors;
    g->fat_sectors = f.fat_sectors;
    g->root_entries = f.root_entries;
    g->total_sectors = f.sectors;
    std::string why;
    return finish_layout(g, image_bytes, &why);
  }
  return false;
}

bool fat_partition_type(uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
}

// Finds the volume: a BPB in the first sector, an MBR partition, or an old
// diskette.
bool find_volume(ImageFile& file, Layout* g, std::string* error) {
  uint64_t size = file.size_bytes();
  uint8_t first[512];
  if (size < 512 || !file.read_at(0, first, sizeof first)) {
    *error = "is too short to be a disk image";
    return false;
  }
  std::string why;
  if (layout_from_bpb(first, 0, size, g, &why)) return true;
  std::string bpb_why = why;
  if (first[510] == 0x55 && first[511] == 0xAA && first[0] != 0xEB && first[0] != 0xE9) {
    for (int i = 0; i < 4; ++i) {
      const uint8_t* p = first + 0x1BE + 16 * i;
      if (!fat_partition_type(p[4])) continue;
      uint64_t start = get32(p + 8), count = get32(p + 12);
      if (start == 0 || count == 0 || (start + count) * 512 > size) {
        *error = "has a partition outside the file";
        return false;
      }
      uint8_t boot[512];
      if (!file.read_at(start * 512, boot, sizeof boot)) {
        *error = "cannot be read";
        return false;
      }
      if (!layout_from_bpb(boot, start * 512, size, g, &why)) {
        *error = "has a partition that holds no usable FAT volume (" + why + ")";
        return false;
      }
      if (uint64_t{g->total_sectors} * g->sector_bytes > count * 512) {
        *error = "has a volume larger than its partition";
        return false;
      }
      return true;
    }
  }
  uint8_t fat[3];
  if (size >= 515 && file.read_at(512, fat, sizeof fat) && layout_from_media(fat, size, g)) {
    return true;
  }
  *error = first[0] == 0xEB || first[0] == 0xE9 ? "holds no usable FAT volume (" + bpb_why + ")"
                                                : "holds no FAT12 or FAT16 volume";
  return false;
}

using Raw = std::array<uint8_t, kEntryBytes>;
static_assert(sizeof(Raw) == kEntryBytes, "directory slots are read in place");

// The DOS name of a directory entry that DOS would list; false for free,
// deleted, long-name and label entries, '.' and '..', and names DOS cannot
// use.
bool visible_name(const Raw& e, std::string* name) {
  if (e[0] == 0 || e[0] == kDeleted || e[0] == '.') return false;
  if (e[11] == kAttrLongName || (e[11] & kAttrLabel)) return false;
  std::string base(reinterpret_cast<const char*>(e.data()), 8);
  std::string ext(reinterpret_cast<const char*>(e.data() + 8), 3);
  if (static_cast<uint8_t>(base[0]) == 0x05) base[0] = static_cast<char>(kDeleted);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  std::string text = ext.empty() ? base : base + "." + ext;
  return host_name_to_dos(text, name) && *name == text;
}

void set_entry_name(Raw* e, const std::string& name) {
  char padded[11];
  padded_name(name, padded);
  std::memcpy(e->data(), padded, 11);
  if ((*e)[0] == kDeleted) (*e)[0] = 0x05;
}

uint32_t entry_first(const Raw& e) {
  return get16(e.data() + 26);
}
uint32_t entry_size(const Raw& e) {
  return get32(e.data() + 28);
}

void stamp_now(Raw* e) {
  time_t now = ::time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  int year = std::clamp(t.tm_year + 1900, 1980, 2107);
  put16(e->data() + 22, (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  put16(e->data() + 24, ((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

// One directory as read from the image: its slots in on-disk order.
struct Dir {
  uint32_t first = 0;  // 0: the root
  std::vector<uint32_t> chain;
  std::vector<uint64_t> at;  // image offset of each slot
  std::vector<Raw> slots;
};

}  // namespace

// An open file's entry, shared by every handle of it.
struct FatNode {
  uint64_t slot = 0;  // image offset of the directory entry
  Raw entry{};
  std::vector<uint32_t> chain;
  // The entry changed only in its size within the last cluster: written at
  // the next growth of the chain, at close and at flush.
  bool dirty = false;
};

// The image's bytes as read, in aligned blocks, the least recently used
// given up first. Written through: a write goes to the file first and then
// into the blocks kept, and a failed one drops them, so a block never differs
// from the file. Long reads of file data go to the file directly, into the
// caller's buffer; directories are always read through the blocks.
class BlockCache {
 public:
  static constexpr uint64_t kBlock = 16384;
  static constexpr size_t kMaxBlocks = 16;  // 256 KiB
  static constexpr size_t kDirect = 8192;   // reads this long bypass the blocks

  bool read(ImageFile& file, uint64_t at, uint8_t* out, size_t n, bool keep) {
    if (at > file.size_bytes() || n > file.size_bytes() - at) return false;
    if (!keep && n >= kDirect) return file.read_at(at, out, n);
    while (n > 0) {
      const uint8_t* block = get(file, at / kBlock);
      if (block == nullptr) return false;
      size_t within = static_cast<size_t>(at % kBlock);
      size_t k = std::min<size_t>(n, kBlock - within);
      std::memcpy(out, block + within, k);
      out += k;
      at += k;
      n -= k;
    }
    return true;
  }
  bool write(ImageFile& file, uint64_t at, const uint8_t* in, size_t n, bool data) {
    bool ok = data ? file.write_data_at(at, in, n) : file.write_at(at, in, n);
    for (Block& b : blocks_) {
      if (b.used == 0) continue;
      uint64_t start = std::max(at, b.index * kBlock),
               end = std::min(at + n, (b.index + 1) * kBlock);
      if (start >= end) continue;
      if (!ok) {
        b.used = 0;  // given up
        continue;
      }
      std::memcpy(b.bytes.get() + (start - b.index * kBlock), in + (start - at), end - start);
    }
    return ok;
  }

 private:
  struct Block {
    uint64_t index = 0;
    uint64_t used = 0;  // when last read; 0: empty
    std::unique_ptr<uint8_t[]> bytes;
  };

  const uint8_t* get(ImageFile& file, uint64_t index) {
    ++clock_;
    Block* victim = nullptr;
    for (Block& b : blocks_) {
      if (b.used != 0 && b.index == index) {
        b.used = clock_;
        return b.bytes.get();
      }
      if (victim == nullptr || b.used < victim->used) victim = &b;
    }
    if (blocks_.size() < kMaxBlocks) {
      blocks_.push_back(Block{0, 0, std::unique_ptr<uint8_t[]>(new uint8_t[kBlock])});
      victim = &blocks_.back();
    }
    uint64_t start = index * kBlock;
    size_t len = static_cast<size_t>(std::min(kBlock, file.size_bytes() - start));
    victim->used = 0;
    if (!file.read_at(start, victim->bytes.get(), len)) return nullptr;
    victim->index = index;
    victim->used = clock_;
    return victim->bytes.get();
  }

  std::vector<Block> blocks_;
  uint64_t clock_ = 0;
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
  std::string label;
  bool unsynced = false;
  std::map<uint64_t, std::weak_ptr<FatNode>> open;
  // A file's growth not yet on the image: its data is written, its FAT links
  // and its entry wait in memory, for one file at a time, until the next
  // change of the FAT or of a directory, its close or a flush (settle()).
  // held is the end of its chain on the image (0: it had none), whose link
  // to the new clusters is written after theirs.
  std::shared_ptr<FatNode> growing;
  uint32_t held = 0;
  bool metadata_reserved = false;
  std::map<uint32_t, Dir> dirs;  // by first cluster, 0 the root (kept_dir)
  static constexpr size_t kMaxDirs = 64;

  // ---- The FAT ----
  uint32_t fat_get(uint32_t c) const {
    if (g.fat12) {
      size_t i = c + c / 2;
      uint32_t v = fat[i] | (fat[i + 1] << 8);
      return c & 1 ? v >> 4 : v & 0xFFF;
    }
    return get16(&fat[2 * size_t{c}]);
  }
  void fat_set(uint32_t c, uint32_t v) {
    size_t i;
    if (g.fat12) {
      i = c + c / 2;
      if (c & 1) {
        fat[i] = static_cast<uint8_t>((fat[i] & 0x0F) | ((v << 4) & 0xF0));
        fat[i + 1] = static_cast<uint8_t>(v >> 4);
      } else {
        fat[i] = static_cast<uint8_t>(v);
        fat[i + 1] = static_cast<uint8_t>((fat[i + 1] & 0xF0) | ((v >> 8) & 0x0F));
      }
      dirty.insert(static_cast<uint32_t>((i + 1) / g.sector_bytes));
    } else {
      i = 2 * size_t{c};
      put16(&fat[i], v);
    }
    dirty.insert(static_cast<uint32_t>(i / g.sector_bytes));
  }
  // The FAT sectors that hold cluster c's entry (two when a FAT12 entry
  // straddles a sector boundary).
  std::pair<uint32_t, uint32_t> fat_sectors_of(uint32_t c) const {
    size_t i = g.fat12 ? c + c / 2 : 2 * size_t{c};
    return {static_cast<uint32_t>(i / g.sector_bytes),
            static_cast<uint32_t>((i + 1) / g.sector_bytes)};
  }
  // Writes a file's pending growth: the FAT, the link from the chain's old
  // end last, then its entry.
  int32_t settle() {
    if (!growing) return 0;
    if (int32_t rc = fat_write(held); rc < 0) return rc;
    if (int32_t rc = fat_write(0); rc < 0) return rc;
    if (int32_t rc = write_bytes(growing->slot, growing->entry.data(), kEntryBytes); rc < 0) {
      return rc;
    }
    growing->dirty = false;
    growing.reset();
    return 0;
  }
  // Every entry written refers to a FAT that is on the image.
  int32_t fat_flush() {
    if (int32_t rc = settle(); rc < 0) return rc;
    return fat_write(0);
  }
  // Writes the changed FAT sectors to every copy, but for those of the
  // entry of cluster keep (0: none), which stay to be written later.
  int32_t fat_write(uint32_t keep) {
    if (fats_differ && !dirty.empty()) {
      for (uint32_t s = 0; s < g.fat_sectors; ++s) dirty.insert(s);
      fats_differ = false;
    }
    auto [hold_first, hold_last] =
        keep ? fat_sectors_of(keep) : std::pair<uint32_t, uint32_t>{1, 0};
    for (auto it = dirty.begin(); it != dirty.end();) {
      uint32_t s = *it;
      if (s >= hold_first && s <= hold_last) {
        ++it;
        continue;
      }
      for (uint32_t copy = 0; copy < g.fat_count; ++copy) {
        uint64_t at = g.fat_at(copy) + uint64_t{s} * g.sector_bytes;
        if (int32_t rc = write_bytes(at, &fat[size_t{s} * g.sector_bytes], g.sector_bytes);
            rc < 0) {
          return rc;
        }
      }
      it = dirty.erase(it);
    }
    return 0;
  }
  bool cluster_ok(uint32_t c) const { return c >= 2 && c <= g.max_cluster() && !damaged[c]; }

  // The clusters of a chain, checked: each in range, not damaged, no loop,
  // ended by an end mark.
  int32_t walk(uint32_t first, std::vector<uint32_t>* chain) const {
    chain->clear();
    if (first == 0) return 0;
    for (uint32_t c = first;;) {
      if (!cluster_ok(c) || chain->size() >= g.clusters) return -kErrGeneralFailure;
      chain->push_back(c);
      uint32_t next = fat_get(c);
      if (next >= g.eoc()) return 0;
      c = next;
    }
  }

  // Free clusters for a chain of n more; fewer when the volume is full.
  std::vector<uint32_t> find_free(uint32_t n) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < g.clusters && out.size() < n; ++i) {
      uint32_t c = 2 + (next_free - 2 + i) % g.clusters;
      if (fat_get(c) == 0 && !damaged[c]) out.push_back(c);
    }
    if (!out.empty()) next_free = out.back() + 1 > g.max_cluster() ? 2 : out.back() + 1;
    return out;
  }
  // Links fresh clusters behind tail (0: a new chain): their own links first,
  // then the one that makes them part of the chain. Fresh links in the
  // tail's own sector go with the tail's, in one write of that sector, so a
  // growth within one FAT sector writes it once to each copy.
  int32_t link(uint32_t tail, const std::vector<uint32_t>& fresh) {
    if (fresh.empty()) return 0;
    if (int32_t rc = settle(); rc < 0) return rc;
    dirs.clear();
    set_links(0, fresh);
    if (int32_t rc = fat_write(tail); rc < 0 || tail == 0) return rc;
    fat_set(tail, fresh[0]);
    return fat_write(0);
  }
  // The links of fresh clusters behind tail (0: a new chain), in memory.
  void set_links(uint32_t tail, const std::vector<uint32_t>& fresh) {
    for (size_t i = 0; i < fresh.size(); ++i) {
      fat_set(fresh[i], i + 1 < fresh.size() ? fresh[i + 1] : (g.fat12 ? 0xFFF : 0xFFFF));
    }
    if (tail != 0 && !fresh.empty()) fat_set(tail, fresh[0]);
    free_count -= static_cast<uint32_t>(fresh.size());
  }
  // Takes back what link() did after a later step failed, so the FAT again
  // matches the entries.
  void unlink_fresh(uint32_t tail, const std::vector<uint32_t>& fresh) {
    if (fresh.empty()) return;
    dirs.clear();
    if (tail != 0) fat_set(tail, g.fat12 ? 0xFFF : 0xFFFF);
    for (uint32_t c : fresh) fat_set(c, 0);
    free_count += static_cast<uint32_t>(fresh.size());
    fat_flush();
  }
  int32_t release(const std::vector<uint32_t>& chain) {
    if (int32_t rc = settle(); rc < 0) return rc;
    for (uint32_t c : chain) fat_set(c, 0);
    free_count += static_cast<uint32_t>(chain.size());
    return fat_flush();
  }

  // ---- Bytes ----
  // Reads bytes of the image; keep for directories, read again and again.
  int32_t read_bytes(uint64_t at, void* buf, size_t n, bool keep = true) {
    return cache.read(*file, at, static_cast<uint8_t*>(buf), n, keep) ? 0 : -kErrReadFault;
  }
  // data: a file's bytes, not the FAT or a directory (ImageFile::write_data_at).
  int32_t write_bytes(uint64_t at, const void* buf, size_t n, bool data = false) {
    const auto* in = static_cast<const uint8_t*>(buf);
    bool ok = cache.write(*file, at, in, n, data);
    dirs_written(at, in, n, ok);
    if (!ok) return -kErrWriteFault;
    unsynced = true;
    return 0;
  }
  // Room on the host for what a file's write leaves to be written later:
  // the FAT copies and the root directory (once), and the file's entry.
  int32_t reserve_later(const FatNode& n) {
    if (!metadata_reserved) {
      if (!file->reserve(g.fat_at(0), g.data_at() - g.fat_at(0))) return -kErrWriteFault;
      metadata_reserved = true;
    }
    return file->reserve(n.slot, kEntryBytes) ? 0 : -kErrWriteFault;
  }
  int32_t zero_cluster(uint32_t c) {
    std::vector<uint8_t> zeros(g.cluster_bytes(), 0);
    return write_bytes(g.cluster_at(c), zeros.data(), zeros.size());
  }

  // ---- Directories ----
  // A directory as the image holds it, read once and kept: every write that
  // reaches it updates the copy kept, a failed one drops it, and a change of
  // a directory's chain (link()) drops them all.
  int32_t kept_dir(uint32_t first, const Dir** out) {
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
  int32_t load_dir(uint32_t first, Dir* d) {
    d->first = first;
    if (first == 0) {
      d->slots.resize(g.root_entries);
      for (uint32_t i = 0; i < g.root_entries; ++i) d->at.push_back(g.root_at() + i * kEntryBytes);
      return read_bytes(g.root_at(), d->slots.data(), size_t{g.root_entries} * kEntryBytes);
    }
    if (int32_t rc = walk(first, &d->chain); rc < 0) return rc;
    const uint32_t per = g.cluster_bytes() / kEntryBytes;
    d->slots.resize(d->chain.size() * per);
    d->at.reserve(d->slots.size());
    for (size_t k = 0; k < d->chain.size(); ++k) {
      uint64_t at = g.cluster_at(d->chain[k]);
      if (int32_t rc = read_bytes(at, &d->slots[k * per], g.cluster_bytes()); rc < 0) return rc;
      for (uint32_t i = 0; i < per; ++i) d->at.push_back(at + i * kEntryBytes);
    }
    return 0;
  }
  // The stretches of adjacent slots of d on the image: the root in one, a
  // subdirectory cluster by cluster.
  template <typename F>
  void each_stretch(const Dir& d, F f) const {
    const size_t per = d.first == 0 ? d.slots.size() : g.cluster_bytes() / kEntryBytes;
    for (size_t from = 0; from < d.slots.size(); from += per) f(from, per);
  }
  // The bytes of a write, laid into the directories kept that it reaches.
  void dirs_written(uint64_t at, const uint8_t* in, size_t n, bool ok) {
    for (auto it = dirs.begin(); it != dirs.end();) {
      Dir& d = it->second;
      bool reached = false;
      each_stretch(d, [&](size_t from, size_t count) {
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
  // A copy of a directory, with the newer entries of its open files.
  int32_t read_dir(uint32_t first, Dir* d) {
    const Dir* kept = nullptr;
    if (int32_t rc = kept_dir(first, &kept); rc < 0) return rc;
    *d = *kept;
    each_stretch(*d, [&](size_t from, size_t count) { newer_entries(d, from, count); });
    return 0;
  }
  // An open file's entry may be newer than the image's: slots [from, from +
  // n) of d, adjacent on the image, take the entries of the files open there.
  void newer_entries(Dir* d, size_t from, size_t n) {
    if (open.empty() || n == 0) return;
    const uint64_t start = d->at[from], end = start + n * kEntryBytes;
    for (auto it = open.lower_bound(start); it != open.end() && it->first < end; ++it) {
      if ((it->first - start) % kEntryBytes != 0) continue;
      if (std::shared_ptr<FatNode> node = it->second.lock()) {
        d->slots[from + (it->first - start) / kEntryBytes] = node->entry;
      }
    }
  }
  // The slot of name in d (up to the end mark), or -1. The name's on-disk
  // form is compared first; only a slot that holds it is read as a name.
  static int find_in(const Dir& d, const std::string& name) {
    Raw want{};
    set_entry_name(&want, name);
    for (size_t i = 0; i < d.slots.size() && d.slots[i][0] != 0; ++i) {
      if (std::memcmp(d.slots[i].data(), want.data(), 11) != 0) continue;
      std::string n;
      if (visible_name(d.slots[i], &n) && n == name) return static_cast<int>(i);
    }
    return -1;
  }
  // The directory path[0 .. depth) names, as kept.
  int32_t kept_path(const MediumPath& path, size_t depth, const Dir** out) {
    if (int32_t rc = kept_dir(0, out); rc < 0) return rc;
    for (size_t k = 0; k < depth; ++k) {
      int i = find_in(**out, path[k]);
      if (i < 0 || !((*out)->slots[i][11] & kAttrDirectory)) return -kErrPathNotFound;
      uint32_t first = entry_first((*out)->slots[i]);
      if (first == 0) return -kErrGeneralFailure;
      if (int32_t rc = kept_dir(first, out); rc < 0) return rc;
    }
    return 0;
  }
  // A copy of the directory path[0 .. depth) names.
  int32_t open_dir(const MediumPath& path, size_t depth, Dir* d) {
    const Dir* kept = nullptr;
    if (int32_t rc = kept_path(path, depth, &kept); rc < 0) return rc;
    return read_dir(kept->first, d);
  }
  // The entry a non-empty path names, without a copy of its directory:
  // where it lies (0 when there is none) and its newest form.
  int32_t find_entry(const MediumPath& path, uint64_t* at, Raw* entry) {
    const Dir* kept = nullptr;
    if (int32_t rc = kept_path(path, path.size() - 1, &kept); rc < 0) return rc;
    int i = find_in(*kept, path.back());
    *at = i < 0 ? 0 : kept->at[i];
    if (i < 0) return 0;
    std::shared_ptr<FatNode> node = open_node(*at);
    *entry = node ? node->entry : kept->slots[i];
    return 0;
  }
  // The parent of a non-empty path and the slot of its last part (-1 when
  // it does not exist).
  int32_t lookup(const MediumPath& path, Dir* d, int* slot) {
    if (int32_t rc = open_dir(path, path.size() - 1, d); rc < 0) return rc;
    *slot = find_in(*d, path.back());
    return 0;
  }
  // A free slot of d, making room by one cluster in a full subdirectory:
  // the grown cluster is written (zeros, then the FAT) before anything
  // refers to it. -kErrAccessDenied when a full root or a full volume
  // leaves no room.
  int32_t free_slot(Dir* d, int* slot) {
    for (size_t i = 0; i < d->slots.size(); ++i) {
      if (d->slots[i][0] == 0 || d->slots[i][0] == kDeleted) {
        *slot = static_cast<int>(i);
        return 0;
      }
    }
    if (d->first == 0) return -kErrAccessDenied;
    std::vector<uint32_t> fresh = find_free(1);
    if (fresh.empty()) return -kErrAccessDenied;
    if (int32_t rc = zero_cluster(fresh[0]); rc < 0) return rc;
    if (int32_t rc = link(d->chain.back(), fresh); rc < 0) return rc;
    d->chain.push_back(fresh[0]);
    *slot = static_cast<int>(d->slots.size());
    uint64_t at = g.cluster_at(fresh[0]);
    for (uint32_t i = 0; i < g.cluster_bytes() / kEntryBytes; ++i) {
      d->at.push_back(at + i * kEntryBytes);
      d->slots.push_back(Raw{});
    }
    return 0;
  }
  // Every entry is written after the FAT it refers to.
  int32_t write_slot(Dir* d, int slot) {
    if (int32_t rc = fat_flush(); rc < 0) return rc;
    return write_bytes(d->at[slot], d->slots[slot].data(), kEntryBytes);
  }
  // Marks the long-name entries in front of an entry deleted.
  int32_t drop_long_name(Dir* d, int slot) {
    for (int i = slot - 1; i >= 0 && d->slots[i][11] == kAttrLongName && d->slots[i][0] != kDeleted;
         --i) {
      d->slots[i][0] = kDeleted;
      if (int32_t rc = write_slot(d, i); rc < 0) return rc;
    }
    return 0;
  }
  // Marks an entry deleted, then its long name.
  int32_t delete_slot(Dir* d, int slot) {
    d->slots[slot][0] = kDeleted;
    if (int32_t rc = write_slot(d, slot); rc < 0) return rc;
    return drop_long_name(d, slot);
  }

  // The checked chain of an entry: a file's must hold exactly its size, a
  // directory's at least one cluster.
  int32_t entry_chain(const Raw& e, std::vector<uint32_t>* chain) const {
    if (int32_t rc = walk(entry_first(e), chain); rc < 0) return rc;
    if (e[11] & kAttrDirectory) return chain->empty() ? -kErrGeneralFailure : 0;
    uint64_t need = (uint64_t{entry_size(e)} + g.cluster_bytes() - 1) / g.cluster_bytes();
    return chain->size() == need ? 0 : -kErrGeneralFailure;
  }
  std::shared_ptr<FatNode> open_node(uint64_t slot) {
    auto it = open.find(slot);
    if (it == open.end()) return nullptr;
    std::shared_ptr<FatNode> node = it->second.lock();
    if (!node) open.erase(it);
    return node;
  }
  int32_t node_for(uint64_t at, const Raw& entry, std::shared_ptr<FatNode>* out) {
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
  int32_t write_node(FatNode& n) {
    if (&n == growing.get()) return settle();
    if (int32_t rc = fat_flush(); rc < 0) return rc;
    if (int32_t rc = write_bytes(n.slot, n.entry.data(), kEntryBytes); rc < 0) return rc;
    n.dirty = false;
    return 0;
  }
  // The entries of open files whose size is not yet on the image.
  int32_t write_dirty_nodes() {
    int32_t result = 0;
    for (auto& [slot, weak] : open) {
      std::shared_ptr<FatNode> node = weak.lock();
      if (node && node->dirty) {
        if (int32_t rc = write_node(*node); rc < 0) result = rc;
      }
    }
    return result;
  }

  // ---- Mount-time scan ----
  // Claims every cluster of every chain reachable from the root; marks
  // where two chains meet, where one loops and where one leaves the volume.
  int32_t scan() {
    std::vector<uint32_t> owner(size_t{g.max_cluster()} + 1, 0);
    uint32_t next_id = 1;
    auto claim = [&](uint32_t first, std::vector<uint32_t>* chain) {
      uint32_t id = next_id++;
      for (uint32_t c = first; c >= 2 && c <= g.max_cluster();) {
        if (owner[c] != 0) {
          damaged[c] = 1;
          return;
        }
        owner[c] = id;
        if (chain) chain->push_back(c);
        uint32_t next = fat_get(c);
        if (next >= g.eoc()) return;
        if (next < 2 || next > g.max_cluster() || next == g.bad()) {
          damaged[c] = 1;
          return;
        }
        c = next;
      }
    };
    std::vector<uint32_t> pending = {0};
    while (!pending.empty()) {
      uint32_t first = pending.back();
      pending.pop_back();
      std::vector<uint8_t> bytes;
      std::vector<uint32_t> chain;
      if (first == 0) {
        bytes.resize(size_t{g.root_entries} * kEntryBytes);
        if (int32_t rc = read_bytes(g.root_at(), bytes.data(), bytes.size()); rc < 0) return rc;
      } else {
        claim(first, &chain);
        bytes.resize(chain.size() * g.cluster_bytes());
        for (size_t k = 0; k < chain.size(); ++k) {
          int32_t rc =
              read_bytes(g.cluster_at(chain[k]), &bytes[k * g.cluster_bytes()], g.cluster_bytes());
          if (rc < 0) return rc;
        }
      }
      for (size_t at = 0; at + kEntryBytes <= bytes.size(); at += kEntryBytes) {
        Raw e;
        std::memcpy(e.data(), &bytes[at], kEntryBytes);
        if (e[0] == 0) break;
        if (e[0] == kDeleted || e[0] == '.' || e[11] == kAttrLongName || (e[11] & kAttrLabel)) {
          continue;
        }
        uint32_t c = entry_first(e);
        if (c == 0) continue;
        if (e[11] & kAttrDirectory) {
          pending.push_back(c);
        } else {
          claim(c, nullptr);
        }
      }
    }
    return 0;
  }
};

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
    // Another file's pending growth goes to the image before this one's.
    if (!fresh.empty() && v.growing && v.growing != node_) {
      if (int32_t rc = v.settle(); rc < 0) return rc;
    }
    if (int32_t rc = v.reserve_later(node); rc < 0) return rc;
    // The chain as it will be (copied only when it grows).
    std::vector<uint32_t> grown;
    if (!fresh.empty()) {
      grown = node.chain;
      grown.insert(grown.end(), fresh.begin(), fresh.end());
    }
    const std::vector<uint32_t>& clusters = fresh.empty() ? node.chain : grown;
    // Data first: the gap behind the old end, then the bytes.
    if (pos > size) {
      std::vector<uint8_t> zeros(std::min<uint64_t>(pos - size, 65536), 0);
      for (uint64_t at = size; at < pos;) {
        uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(pos - at, zeros.size()));
        if (int32_t rc = transfer_on(clusters, at, k, nullptr, zeros.data()); rc < 0) return rc;
        at += k;
      }
    }
    uint32_t count = static_cast<uint32_t>(end - pos);
    if (int32_t rc = transfer_on(clusters, pos, count, nullptr, static_cast<const uint8_t*>(buf));
        rc < 0) {
      return rc;
    }
    // Then the FAT and the entry, in memory until the growth settles; a
    // growth of this file already pending keeps its old end.
    if (!fresh.empty()) {
      if (!v.growing) {
        v.growing = node_;
        v.held = node.chain.empty() ? 0 : node.chain.back();
      }
      v.set_links(node.chain.empty() ? 0 : node.chain.back(), fresh);
    }
    Raw before = node.entry;
    if (!clusters.empty()) put16(node.entry.data() + 26, clusters[0]);
    put32(node.entry.data() + 28, static_cast<uint32_t>(std::max(end, size)));
    node.entry[11] |= kAttrArchive;
    if (!stamped_) stamp_now(&node.entry);
    if (node.entry != before || !fresh.empty()) node.dirty = true;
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
        const uint64_t k = std::min<uint64_t>(want - pos_, zeros.size());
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
    std::vector<uint32_t> dropped(node.chain.begin() + keep, node.chain.end());
    Raw before = node.entry;
    put32(node.entry.data() + 28, static_cast<uint32_t>(want));
    if (keep == 0) put16(node.entry.data() + 26, 0);
    node.entry[11] |= kAttrArchive;
    if (int32_t rc = v.write_node(node); rc < 0) {
      node.entry = before;
      return rc;
    }
    node.chain.resize(keep);
    if (keep > 0) v.fat_set(node.chain.back(), v.g.fat12 ? 0xFFF : 0xFFFF);
    if (int32_t rc = v.release(dropped); rc < 0) return rc;
    return static_cast<int64_t>(want);
  }

  int32_t close() override {
    if (!node_) return -kErrInvalidHandle;
    int32_t rc = node_->dirty ? v_->write_node(*node_) : 0;
    node_.reset();
    return rc;
  }
  ~FatFile() override {
    if (node_ && node_->dirty) v_->write_node(*node_);
  }

 private:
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
    int slot = -1;
    if (int32_t rc = v_->lookup(path, &d, &slot); rc < 0) return rc;
    std::shared_ptr<FatNode> node;
    if (slot >= 0) {
      uint8_t attr = d.slots[slot][11];
      if (attr & (kAttrDirectory | kAttrReadOnly)) return -kErrAccessDenied;
      if (int32_t rc = v_->node_for(d.at[slot], d.slots[slot], &node); rc < 0) return rc;
      // The entry lets go of the clusters before they are freed.
      std::vector<uint32_t> old = node->chain;
      put16(node->entry.data() + 26, 0);
      put32(node->entry.data() + 28, 0);
      node->entry[11] = kAttrArchive | (attr & (kAttrHidden | kAttrSystem));
      stamp_now(&node->entry);
      if (int32_t rc = v_->write_node(*node); rc < 0) return rc;
      node->chain.clear();
      if (int32_t rc = v_->release(old); rc < 0) return rc;
    } else {
      if (int32_t rc = v_->free_slot(&d, &slot); rc < 0) return rc;
      Raw& e = d.slots[slot];
      e = Raw{};
      set_entry_name(&e, path.back());
      e[11] = kAttrArchive;
      stamp_now(&e);
      if (int32_t rc = v_->write_slot(&d, slot); rc < 0) return rc;
      if (int32_t rc = v_->node_for(d.at[slot], d.slots[slot], &node); rc < 0) return rc;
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

  int32_t make_dir(const MediumPath& path) override {
    if (path.empty()) return -kErrAccessDenied;
    Dir d;
    int slot = -1;
    if (int32_t rc = v_->lookup(path, &d, &slot); rc < 0) return rc;
    if (slot >= 0) return -kErrAccessDenied;
    uint32_t need = has_free_slot(d) || d.first == 0 ? 1 : 2;
    if (v_->free_count < need) return -kErrAccessDenied;
    if (int32_t rc = v_->free_slot(&d, &slot); rc < 0) return rc;
    std::vector<uint32_t> fresh = v_->find_free(1);
    if (fresh.empty()) return -kErrAccessDenied;
    // The new directory's cluster: '.' and '..', the rest empty.
    std::vector<uint8_t> bytes(v_->g.cluster_bytes(), 0);
    Raw e{};
    set_entry_name(&e, path.back());
    e[11] = kAttrDirectory;
    stamp_now(&e);
    put16(e.data() + 26, fresh[0]);
    Raw dot = e, dotdot = e;
    std::memset(dot.data(), ' ', 11);
    dot[0] = '.';
    std::memset(dotdot.data(), ' ', 11);
    dotdot[0] = dotdot[1] = '.';
    put16(dotdot.data() + 26, d.first);
    std::memcpy(&bytes[0], dot.data(), kEntryBytes);
    std::memcpy(&bytes[kEntryBytes], dotdot.data(), kEntryBytes);
    if (int32_t rc = v_->write_bytes(v_->g.cluster_at(fresh[0]), bytes.data(), bytes.size());
        rc < 0) {
      return rc;
    }
    int32_t rc = v_->link(0, fresh);
    if (rc == 0) {
      d.slots[slot] = e;
      rc = v_->write_slot(&d, slot);
    }
    if (rc < 0) v_->unlink_fresh(0, fresh);
    return rc;
  }

  int32_t remove(const MediumPath& path) override {
    if (path.empty()) return -kErrAccessDenied;
    Dir d;
    int slot = -1;
    if (int32_t rc = v_->lookup(path, &d, &slot); rc < 0) return rc;
    if (slot < 0) return -kErrFileNotFound;
    uint8_t attr = d.slots[slot][11];
    if (attr & (kAttrDirectory | kAttrReadOnly)) return -kErrAccessDenied;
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
    int slot = -1;
    if (int32_t rc = v_->lookup(from, &src, &slot); rc < 0) return rc;
    if (slot < 0) return -kErrFileNotFound;
    Dir dst;
    int there = -1;
    if (int32_t rc = v_->lookup(to, &dst, &there); rc < 0) return rc;
    if (there >= 0) return -kErrAccessDenied;
    Raw e = src.slots[slot];
    bool same_dir = dst.first == src.first;
    if ((e[11] & kAttrDirectory) && !same_dir) return -kErrAccessDenied;
    std::vector<uint32_t> chain;
    if (int32_t rc = v_->entry_chain(e, &chain); rc < 0) return rc;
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
  int64_t free_bytes() const override { return int64_t{v_->free_count} * v_->g.cluster_bytes(); }
  void flush() override {
    if (v_->fat_flush() < 0 || v_->write_dirty_nodes() < 0) return;
    if (v_->unsynced && v_->file->sync()) v_->unsynced = false;
  }
  std::string describe() const override { return v_->file->describe(); }

 private:
  static bool has_free_slot(const Dir& d) {
    for (const Raw& e : d.slots) {
      if (e[0] == 0 || e[0] == kDeleted) return true;
    }
    return false;
  }

  std::shared_ptr<FatState> v_;
};

}  // namespace

std::unique_ptr<Medium> mount_fat_image(std::unique_ptr<ImageFile> file, std::string* error) {
  auto v = std::make_shared<FatState>();
  if (!find_volume(*file, &v->g, error)) return nullptr;
  const Layout& g = v->g;
  size_t fat_bytes = size_t{g.fat_sectors} * g.sector_bytes;
  v->fat.resize(fat_bytes);
  if (!file->read_at(g.fat_at(0), v->fat.data(), fat_bytes)) {
    *error = "cannot be read";
    return nullptr;
  }
  std::vector<uint8_t> copy(fat_bytes);
  for (uint32_t i = 1; i < g.fat_count; ++i) {
    if (!file->read_at(g.fat_at(i), copy.data(), fat_bytes)) {
      *error = "cannot be read";
      return nullptr;
    }
    if (copy != v->fat) v->fats_differ = true;
  }
  v->file = std::move(file);
  v->damaged.assign(size_t{g.max_cluster()} + 1, 0);
  if (v->scan() < 0) {
    *error = "cannot be read";
    return nullptr;
  }
  for (uint32_t c = 2; c <= g.max_cluster(); ++c) {
    if (v->fat_get(c) == 0 && !v->damaged[c]) ++v->free_count;
  }
  Dir root;
  if (v->read_dir(0, &root) < 0) {
    *error = "cannot be read";
    return nullptr;
  }
  for (const Raw& e : root.slots) {
    if (e[0] == 0) break;
    if (e[0] == kDeleted || e[11] == kAttrLongName || !(e[11] & kAttrLabel)) continue;
    std::string text(reinterpret_cast<const char*>(e.data()), 11);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    v->label = text;
    break;
  }
  return std::make_unique<FatMedium>(v);
}

namespace {

struct DisketteFormat {
  const char* name;
  uint32_t sectors, cluster_sectors, root_entries, fat_sectors;
  uint8_t media;
  uint16_t track_sectors, heads;
};
constexpr DisketteFormat kDiskettes[] = {
    {"160K", 320, 1, 64, 1, 0xFE, 8, 1},     {"180K", 360, 1, 64, 2, 0xFC, 9, 1},
    {"320K", 640, 2, 112, 1, 0xFF, 8, 2},    {"360K", 720, 2, 112, 2, 0xFD, 9, 2},
    {"720K", 1440, 2, 112, 3, 0xF9, 9, 2},   {"1.2M", 2400, 1, 224, 7, 0xF9, 15, 2},
    {"1.44M", 2880, 1, 224, 9, 0xF0, 18, 2}, {"2.88M", 5760, 2, 240, 9, 0xF0, 36, 2},
};
constexpr uint32_t kHeads = 16, kTrackSectors = 63, kCylinderSectors = kHeads * kTrackSectors;

// The CHS triple of an MBR entry; cylinders past 1023 are shown as 1023.
void put_chs(uint8_t* p, uint32_t lba) {
  uint32_t c = lba / kCylinderSectors, h = (lba / kTrackSectors) % kHeads,
           s = lba % kTrackSectors + 1;
  if (c > 1023) c = 1023, h = kHeads - 1, s = kTrackSectors;
  p[0] = static_cast<uint8_t>(h);
  p[1] = static_cast<uint8_t>(s | ((c >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(c);
}

}  // namespace

bool parse_image_format(const std::string& text, ImageFormat* format) {
  std::string upper;
  for (char c : text) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (uint32_t i = 0; i < std::size(kDiskettes); ++i) {
    if (upper == kDiskettes[i].name) {
      *format = ImageFormat{};
      format->diskette = i;
      format->image_bytes = uint64_t{kDiskettes[i].sectors} * 512;
      return true;
    }
  }
  if (upper.size() < 2 || upper.size() > 5 || upper.back() != 'M') return false;
  uint32_t mb = 0;
  for (size_t i = 0; i + 1 < upper.size(); ++i) {
    if (upper[i] < '0' || upper[i] > '9') return false;
    mb = mb * 10 + static_cast<uint32_t>(upper[i] - '0');
  }
  if (mb < 1 || mb > 2047 || upper[0] == '0') return false;
  *format = ImageFormat{};
  format->hard_disk = true;
  format->megabytes = mb;
  format->cylinders = static_cast<uint32_t>(uint64_t{mb} * 1024 * 1024 / (kCylinderSectors * 512));
  format->image_bytes = uint64_t{format->cylinders} * kCylinderSectors * 512;
  return true;
}

bool format_fat_image(ImageFile& file, const ImageFormat& format, const std::string& label) {
  Layout g;
  uint8_t media = 0xF8;
  uint16_t track_sectors = kTrackSectors, heads = kHeads;
  uint32_t hidden = 0;
  if (format.hard_disk) {
    hidden = kTrackSectors;
    g.base = uint64_t{hidden} * 512;
    g.total_sectors = format.cylinders * kCylinderSectors - hidden;
    g.root_entries = 512;
    g.fat12 = format.megabytes < 16;
    // The cluster sizes DOS gives a partition of that size.
    uint32_t mb = format.megabytes;
    g.cluster_sectors = g.fat12     ? 8
                        : mb < 128  ? 4
                        : mb < 256  ? 8
                        : mb < 512  ? 16
                        : mb < 1024 ? 32
                                    : 64;
    uint32_t data = g.total_sectors - g.reserved - g.root_sectors();
    uint32_t clusters = data / g.cluster_sectors;
    uint32_t fat_bytes = g.fat12 ? (clusters + 2) * 3 / 2 + 1 : (clusters + 2) * 2;
    g.fat_sectors = (fat_bytes + 511) / 512;
  } else {
    const DisketteFormat& d = kDiskettes[format.diskette];
    g.total_sectors = d.sectors;
    g.cluster_sectors = d.cluster_sectors;
    g.root_entries = d.root_entries;
    g.fat_sectors = d.fat_sectors;
    media = d.media;
    track_sectors = d.track_sectors;
    heads = d.heads;
  }
  std::string why;
  if (!finish_layout(&g, format.image_bytes, &why) ||
      g.fat12 != (!format.hard_disk || format.megabytes < 16)) {
    return false;
  }
  if (format.hard_disk) {
    uint8_t mbr[512] = {};
    uint8_t* p = mbr + 0x1BE;
    p[0] = 0x80;
    put_chs(p + 1, hidden);
    p[4] = g.fat12 ? 0x01 : g.total_sectors < 65536 ? 0x04 : 0x06;
    put_chs(p + 5, hidden + g.total_sectors - 1);
    put32(p + 8, hidden);
    put32(p + 12, g.total_sectors);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    if (!file.write_at(0, mbr, sizeof mbr)) return false;
  }
  uint8_t boot[512] = {0xEB, 0x3C, 0x90, 'W', 'L', 'F', 'O', 'R', 'M', 'A', 'T'};
  put16(boot + 0x0B, 512);
  boot[0x0D] = static_cast<uint8_t>(g.cluster_sectors);
  put16(boot + 0x0E, g.reserved);
  boot[0x10] = static_cast<uint8_t>(g.fat_count);
  put16(boot + 0x11, g.root_entries);
  put16(boot + 0x13, g.total_sectors < 65536 ? g.total_sectors : 0);
  boot[0x15] = media;
  put16(boot + 0x16, g.fat_sectors);
  put16(boot + 0x18, track_sectors);
  put16(boot + 0x1A, heads);
  put32(boot + 0x1C, hidden);
  put32(boot + 0x20, g.total_sectors < 65536 ? 0 : g.total_sectors);
  boot[0x24] = format.hard_disk ? 0x80 : 0x00;
  boot[0x26] = 0x29;
  put32(boot + 0x27, static_cast<uint32_t>(::time(nullptr)));
  char padded[11];
  std::memset(padded, ' ', 11);
  std::memcpy(padded, label.empty() ? "NO NAME" : label.data(),
              label.empty() ? 7 : std::min<size_t>(label.size(), 11));
  std::memcpy(boot + 0x2B, padded, 11);
  std::memcpy(boot + 0x36, g.fat12 ? "FAT12   " : "FAT16   ", 8);
  // No system on it: the boot code asks the BIOS for another disk.
  const uint8_t stub[] = {0xCD, 0x18, 0xF4, 0xEB, 0xFD};
  std::memcpy(boot + 0x3E, stub, sizeof stub);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  if (!file.write_at(g.base, boot, sizeof boot)) return false;
  std::vector<uint8_t> fat(size_t{g.fat_sectors} * 512, 0);
  fat[0] = media;
  fat[1] = 0xFF;
  fat[2] = 0xFF;
  if (!g.fat12) fat[3] = 0xFF;
  for (uint32_t i = 0; i < g.fat_count; ++i) {
    if (!file.write_at(g.fat_at(i), fat.data(), fat.size())) return false;
  }
  std::vector<uint8_t> root(size_t{g.root_sectors()} * 512, 0);
  if (!label.empty()) {
    Raw e{};
    std::memcpy(e.data(), padded, 11);
    e[11] = kAttrLabel;
    stamp_now(&e);
    std::memcpy(root.data(), e.data(), kEntryBytes);
  }
  if (!file.write_at(g.root_at(), root.data(), root.size())) return false;
  return file.sync();
}

}  // namespace platform
