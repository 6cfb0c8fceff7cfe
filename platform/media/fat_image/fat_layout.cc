// Where a volume lies in an image, and directory entries' names and times.
#include "platform/media/fat_image/fat_layout.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "platform/dos/dos_name.h"

namespace platform::fat {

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
      (g->root_entries == 0) != g->fat32) {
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
  // The BPB's form tells FAT32 (as other systems read it, whatever the
  // cluster count); a FAT12/FAT16 form with too many clusters is none.
  if (clusters == 0 || (!g->fat32 && clusters >= 65525) || clusters > 0x0FFFFFF5) {
    *why = clusters == 0 ? "the volume has no cluster" : "the volume is not FAT12 or FAT16";
    return false;
  }
  g->clusters = static_cast<uint32_t>(clusters);
  g->fat12 = !g->fat32 && clusters < 4085;
  uint64_t fat_bits = uint64_t{g->fat_sectors} * s * 8;
  if (fat_bits < uint64_t{g->clusters + 2} * (g->fat12 ? 12 : g->fat32 ? 32 : 16)) {
    *why = "the FAT is too small for the volume";
    return false;
  }
  if (g->base + uint64_t{g->total_sectors} * s > image_bytes) {
    *why = "the volume reaches past the end of the file";
    return false;
  }
  if (g->fat32 && (g->root_cluster < 2 || g->root_cluster > g->max_cluster())) {
    *why = "the root directory's cluster is out of range";
    return false;
  }
  if (g->fat32 && g->fsinfo >= g->reserved) g->fsinfo = 0;
  return true;
}

namespace {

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
  g->fat32 = g->fat_sectors == 0 && g->root_entries == 0;
  if (g->fat32) {
    g->fat_sectors = get32(boot + 0x24);
    g->root_cluster = get32(boot + 0x2C);
    g->fsinfo = get16(boot + 0x30);
    if (get16(boot + 0x2A) != 0) {
      *why = "FAT32 version " + std::to_string(get16(boot + 0x2A)) + " is not known";
      return false;
    }
  }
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
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E || type == 0x0B ||
         type == 0x0C;
}

}  // namespace

namespace {

// The volume in the first primary partition of a FAT type: true with it in
// g; false with *error set when that partition holds none; false with
// *error empty when no partition is of a FAT type.
bool volume_in_partition(ImageFile& file, const uint8_t* mbr, uint64_t size, Layout* g,
                         std::string* error) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t* p = mbr + 0x1BE + 16 * i;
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
    std::string why;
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
  return false;
}

// A master boot record: its signature, and no jump where a boot sector has one.
bool is_mbr(const uint8_t* first) {
  return first[510] == 0x55 && first[511] == 0xAA && first[0] != 0xEB && first[0] != 0xE9;
}

}  // namespace

bool find_volume(ImageFile& file, Layout* g, std::string* error) {
  uint64_t size = file.size_bytes();
  uint8_t first[512];
  if (size < 512 || !file.read_at(0, first, sizeof first)) {
    *error = "is too short to be a disk image";
    return false;
  }
  std::string bpb_why;
  if (layout_from_bpb(first, 0, size, g, &bpb_why)) return true;
  if (is_mbr(first)) {
    error->clear();
    if (volume_in_partition(file, first, size, g, error)) return true;
    if (!error->empty()) return false;
  }
  uint8_t fat[3];
  if (size >= 515 && file.read_at(512, fat, sizeof fat) && layout_from_media(fat, size, g)) {
    return true;
  }
  *error = first[0] == 0xEB || first[0] == 0xE9 ? "holds no usable FAT volume (" + bpb_why + ")"
                                                : "holds no FAT12, FAT16 or FAT32 volume";
  return false;
}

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

namespace {

// A moment as a directory entry holds it: packed time and date (two-second
// steps), and the hundredths the creation time adds to them.
struct DosStamp {
  uint32_t time = 0;
  uint32_t date = 0;
  uint8_t hundredths = 0;  // 0 to 199
};

DosStamp stamp_of_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm t {};
  localtime_r(&now.tv_sec, &t);
  const int year = std::clamp(t.tm_year + 1900, 1980, 2107);
  DosStamp s;
  s.time = static_cast<uint32_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  s.date = static_cast<uint32_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  s.hundredths = static_cast<uint8_t>((t.tm_sec % 2) * 100 + now.tv_nsec / 10000000);
  return s;
}

void put_write_stamp(Raw* e, const DosStamp& s) {
  put16(e->data() + 22, s.time);
  put16(e->data() + 24, s.date);
  put16(e->data() + 18, s.date);  // last access
}

}  // namespace

void stamp_now(Raw* e) {
  put_write_stamp(e, stamp_of_now());
}

void stamp_created(Raw* e) {
  const DosStamp s = stamp_of_now();
  (*e)[13] = s.hundredths;
  put16(e->data() + 14, s.time);
  put16(e->data() + 16, s.date);
  put_write_stamp(e, s);
}

}  // namespace platform::fat
