// The on-disk forms of a FAT12/FAT16/FAT32 volume, shared by the files of the FAT
// layer: little-endian fields, where the parts of a volume lie (Layout, from
// a boot sector, an MBR partition or an old diskette's media byte) and
// directory entries. Internal to platform/media/fat_image/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/fat_image/fat_volume.h"

namespace platform::fat {

inline constexpr uint32_t kEntryBytes = 32;
inline constexpr uint8_t kAttrLongName = 0x0F;
inline constexpr uint8_t kDeleted = 0xE5;
inline constexpr uint32_t kMaxFileBytes = 0xFFFFFFFFu;

inline uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{get16(p)} | (uint32_t{get16(p + 2)} << 16);
}
inline void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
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
  // FAT32: 28-bit entries, the root a cluster chain from root_cluster, the
  // free count and next free cluster kept in the FSInfo sector (0: none).
  bool fat32 = false;
  uint32_t root_cluster = 0;
  uint32_t fsinfo = 0;

  uint32_t cluster_bytes() const { return sector_bytes * cluster_sectors; }
  uint32_t max_cluster() const { return clusters + 1; }
  uint32_t eoc() const { return fat12 ? 0xFF8 : fat32 ? 0x0FFFFFF8 : 0xFFF8; }
  uint32_t bad() const { return fat12 ? 0xFF7 : fat32 ? 0x0FFFFFF7 : 0xFFF7; }
  uint32_t end_mark() const { return fat12 ? 0xFFF : fat32 ? 0x0FFFFFFF : 0xFFFF; }
  // The root's own sectors (none on FAT32, whose root is in the clusters).
  bool fixed_root() const { return !fat32; }
  const char* type_name() const { return fat12 ? "FAT12" : fat32 ? "FAT32" : "FAT16"; }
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
bool finish_layout(Layout* g, uint64_t image_bytes, std::string* why);

// Finds the volume: a BPB in the first sector, an MBR partition, or an old
// diskette. False with a one-line reason.
bool find_volume(ImageFile& file, Layout* g, std::string* error);

using Raw = std::array<uint8_t, kEntryBytes>;
static_assert(sizeof(Raw) == kEntryBytes, "directory slots are read in place");

// The DOS name of a directory entry that DOS would list; false for free,
// deleted, long-name and label entries, '.' and '..', and names DOS cannot
// use.
bool visible_name(const Raw& e, std::string* name);
void set_entry_name(Raw* e, const std::string& name);
// The first cluster: its high half (offset 20) counts on FAT32 only, where
// other systems keep other things there on FAT12/FAT16.
inline uint32_t entry_first(const Raw& e, bool fat32) {
  return get16(e.data() + 26) | (fat32 ? uint32_t{get16(e.data() + 20)} << 16 : 0);
}
inline void set_entry_first(Raw* e, uint32_t c, bool fat32) {
  put16(e->data() + 26, c);
  if (fat32) put16(e->data() + 20, c >> 16);
}
inline uint32_t entry_size(const Raw& e) {
  return get32(e.data() + 28);
}
// The entry's write time and its last access date: the local date and time
// now.
void stamp_now(Raw* e);
// A new entry's times: its creation time (to the hundredth, bytes 13 to 17),
// write time and last access date, all from one reading of the clock, as
// later DOS versions fill them.
void stamp_created(Raw* e);

// One directory as read from the image: its slots in on-disk order.
inline constexpr size_t kNoSlot = ~size_t{0};  // no slot of a directory

struct Dir {
  uint32_t first = 0;  // 0: the root
  std::vector<uint32_t> chain;
  std::vector<uint64_t> at;  // image offset of each slot
  std::vector<Raw> slots;
};

}  // namespace platform::fat
