// `:new=`: the blank-image formats and a blank volume as DOS FORMAT leaves
// it (the boot sector fields DOS FORMAT gives diskettes, the same as
// mformat's; hard disks with an MBR and one partition at sector 63).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "platform/media/fat_image/fat_layout.h"
#include "platform/media/fat_image/fat_volume.h"

namespace platform {

using namespace fat;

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
      format->heads = kDiskettes[i].heads;
      format->track_sectors = kDiskettes[i].track_sectors;
      format->cylinders = kDiskettes[i].sectors / (format->heads * format->track_sectors);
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
  format->heads = kHeads;
  format->track_sectors = kTrackSectors;
  return true;
}

namespace {

// A blank volume's layout and the boot sector fields beside it.
struct NewVolume {
  Layout g;
  bool hard_disk = false;
  uint8_t media = 0xF8;
  uint16_t track_sectors = kTrackSectors, heads = kHeads;
  uint32_t hidden = 0;
  char label[11];  // padded, "NO NAME" when there is none
};

void hard_disk_layout(const ImageFormat& format, NewVolume* v) {
  Layout& g = v->g;
  v->hidden = kTrackSectors;
  g.base = uint64_t{v->hidden} * 512;
  g.total_sectors = format.cylinders * kCylinderSectors - v->hidden;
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
}

// False when the format gives no usable volume of the FAT type it names.
bool new_volume(const ImageFormat& format, const std::string& label, NewVolume* v) {
  v->hard_disk = format.hard_disk;
  if (format.hard_disk) {
    hard_disk_layout(format, v);
  } else {
    const DisketteFormat& d = kDiskettes[format.diskette];
    v->g.total_sectors = d.sectors;
    v->g.cluster_sectors = d.cluster_sectors;
    v->g.root_entries = d.root_entries;
    v->g.fat_sectors = d.fat_sectors;
    v->media = d.media;
    v->track_sectors = d.track_sectors;
    v->heads = d.heads;
  }
  std::memset(v->label, ' ', 11);
  std::memcpy(v->label, label.empty() ? "NO NAME" : label.data(),
              label.empty() ? 7 : std::min<size_t>(label.size(), 11));
  std::string why;
  return finish_layout(&v->g, format.image_bytes, &why) &&
         v->g.fat12 == (!format.hard_disk || format.megabytes < 16);
}

bool write_mbr(ImageFile& file, const NewVolume& v) {
  const Layout& g = v.g;
  uint8_t mbr[512] = {};
  uint8_t* p = mbr + 0x1BE;
  p[0] = 0x80;
  put_chs(p + 1, v.hidden);
  p[4] = g.fat12 ? 0x01 : g.total_sectors < 65536 ? 0x04 : 0x06;
  put_chs(p + 5, v.hidden + g.total_sectors - 1);
  put32(p + 8, v.hidden);
  put32(p + 12, g.total_sectors);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return file.write_at(0, mbr, sizeof mbr);
}

// A volume serial as FORMAT makes it from the date and time, to the
// hundredth; each volume made in one run gets its own even within a
// hundredth of a second.
uint32_t new_serial() {
  static std::atomic<uint32_t> made{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm t {};
  localtime_r(&now.tv_sec, &t);
  const uint32_t hundredths = static_cast<uint32_t>(now.tv_nsec / 10000000);
  const uint32_t low =
      ((static_cast<uint32_t>(t.tm_sec) << 8) | hundredths) +
      ((static_cast<uint32_t>(t.tm_mon + 1) << 8) | static_cast<uint32_t>(t.tm_mday));
  const uint32_t high =
      ((static_cast<uint32_t>(t.tm_hour) << 8) | static_cast<uint32_t>(t.tm_min)) +
      static_cast<uint32_t>(t.tm_year + 1900);
  return ((high << 16) | (low & 0xFFFF)) + made++;
}

// The boot code of a disk without a system (loaded at 0000:7C00, entered at
// the jump's target, 3Eh): it shows the message through the BIOS teletype,
// waits for a key and asks the BIOS to boot again.
constexpr uint8_t kBootCode[] = {
    0xFA,              // 3E cli
    0x31, 0xC0,        // 3F xor ax,ax
    0x8E, 0xD8,        // 41 mov ds,ax
    0x8E, 0xD0,        // 43 mov ss,ax
    0xBC, 0x00, 0x7C,  // 45 mov sp,7C00h
    0xFB,              // 48 sti
    0xFC,              // 49 cld
    0xBE, 0x61, 0x7C,  // 4A mov si,7C61h (the message)
    0xAC,              // 4D next: lodsb
    0x84, 0xC0,        // 4E test al,al
    0x74, 0x09,        // 50 jz 5Bh
    0xB4, 0x0E,        // 52 mov ah,0Eh (teletype output)
    0xBB, 0x07, 0x00,  // 54 mov bx,0007h (page 0, grey)
    0xCD, 0x10,        // 57 int 10h
    0xEB, 0xF2,        // 59 jmp 4Dh
    0x31, 0xC0,        // 5B xor ax,ax (read a key)
    0xCD, 0x16,        // 5D int 16h
    0xCD, 0x19,        // 5F int 19h (boot again)
};
constexpr size_t kBootCodeAt = 0x3E;
constexpr char kBootMessage[] =
    "\r\nNon-system disk or disk error\r\nReplace and press any key when ready\r\n";
static_assert(kBootCodeAt + sizeof kBootCode == 0x61, "the message follows the code");
static_assert(0x61 + sizeof kBootMessage <= 510, "the message fits before the signature");

bool write_boot_sector(ImageFile& file, const NewVolume& v) {
  const Layout& g = v.g;
  uint8_t boot[512] = {0xEB, 0x3C, 0x90, 'W', 'L', 'F', 'O', 'R', 'M', 'A', 'T'};
  put16(boot + 0x0B, 512);
  boot[0x0D] = static_cast<uint8_t>(g.cluster_sectors);
  put16(boot + 0x0E, g.reserved);
  boot[0x10] = static_cast<uint8_t>(g.fat_count);
  put16(boot + 0x11, g.root_entries);
  put16(boot + 0x13, g.total_sectors < 65536 ? g.total_sectors : 0);
  boot[0x15] = v.media;
  put16(boot + 0x16, g.fat_sectors);
  put16(boot + 0x18, v.track_sectors);
  put16(boot + 0x1A, v.heads);
  put32(boot + 0x1C, v.hidden);
  put32(boot + 0x20, g.total_sectors < 65536 ? 0 : g.total_sectors);
  boot[0x24] = v.hard_disk ? 0x80 : 0x00;
  boot[0x26] = 0x29;
  put32(boot + 0x27, new_serial());
  std::memcpy(boot + 0x2B, v.label, 11);
  std::memcpy(boot + 0x36, g.fat12 ? "FAT12   " : "FAT16   ", 8);
  // No system on it: the boot code says so and waits for another disk.
  std::memcpy(boot + kBootCodeAt, kBootCode, sizeof kBootCode);
  std::memcpy(boot + kBootCodeAt + sizeof kBootCode, kBootMessage, sizeof kBootMessage);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  return file.write_at(g.base, boot, sizeof boot);
}

// Every FAT copy empty, and the root directory with the label's entry.
bool write_tables(ImageFile& file, const NewVolume& v, bool labelled) {
  const Layout& g = v.g;
  std::vector<uint8_t> fat(size_t{g.fat_sectors} * 512, 0);
  fat[0] = v.media;
  fat[1] = 0xFF;
  fat[2] = 0xFF;
  if (!g.fat12) fat[3] = 0xFF;
  for (uint32_t i = 0; i < g.fat_count; ++i) {
    if (!file.write_at(g.fat_at(i), fat.data(), fat.size())) return false;
  }
  std::vector<uint8_t> root(size_t{g.root_sectors()} * 512, 0);
  if (labelled) {
    Raw e{};
    std::memcpy(e.data(), v.label, 11);
    e[11] = kAttrLabel;
    stamp_now(&e);
    std::memcpy(root.data(), e.data(), kEntryBytes);
  }
  return file.write_at(g.root_at(), root.data(), root.size());
}

}  // namespace

bool format_clusters(const ImageFormat& format, uint32_t* cluster_bytes, uint32_t* clusters) {
  NewVolume v;
  if (!new_volume(format, "", &v)) return false;
  *cluster_bytes = v.g.cluster_bytes();
  *clusters = v.g.clusters;
  return true;
}

bool format_fat_image(ImageFile& file, const ImageFormat& format, const std::string& label) {
  NewVolume v;
  if (!new_volume(format, label, &v)) return false;
  if (format.hard_disk && !write_mbr(file, v)) return false;
  return write_boot_sector(file, v) && write_tables(file, v, !label.empty()) && file.sync();
}

}  // namespace platform
