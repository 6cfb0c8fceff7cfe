// The VHD container. A fixed disk is its bytes followed by a 512-byte footer.
// A dynamic disk is a copy of the footer, a dynamic header, a block
// allocation table (one big-endian sector number per block, FFFFFFFFh for a
// block never written), the blocks (each a sector bitmap, then the data), and
// the footer last. A block is allocated in this order: the file grows by the
// block and the footer is written at its new end, the block's bitmap is
// written with every sector present (the new bytes read as zero), then the
// table's entry; a power cut on the way leaves at worst a block no entry
// points to. A block whose bitmap (written elsewhere) lacks sectors gets
// those sectors zeroed and its bitmap filled before its first write, so the
// bitmap never needs to change again.
#include "platform/media/containers/vhd_file.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace platform {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint32_t kUnused = 0xFFFFFFFFu;
constexpr uint32_t kFixed = 2, kDynamic = 3, kDifferencing = 4;
constexpr uint32_t kBlockBytes = 2u << 20;  // what a new dynamic disk uses
constexpr uint64_t kMaxDisk = uint64_t{2040} << 30;
// Seconds from 1970 to the start of 2000, where VHD time stamps count from.
constexpr int64_t kEpoch2000 = 946684800;

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint64_t be64(const uint8_t* p) {
  return uint64_t{be32(p)} << 32 | be32(p + 4);
}
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put_be64(uint8_t* p, uint64_t v) {
  put_be32(p, static_cast<uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<uint32_t>(v));
}

// The ones' complement of the sum of the bytes, the checksum field (at
// field) counted as zero.
uint32_t checksum(const uint8_t* p, size_t n, size_t field) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i < field || i >= field + 4) sum += p[i];
  }
  return ~sum;
}

using Footer = std::array<uint8_t, 512>;
using Header = std::array<uint8_t, 1024>;

bool valid_footer(const Footer& f) {
  return std::memcmp(f.data(), "conectix", 8) == 0 &&
         be32(f.data() + 64) == checksum(f.data(), 512, 64);
}
uint32_t disk_type(const Footer& f) {
  return be32(f.data() + 60);
}

bool read_footer(ImageFile& host, uint64_t at, Footer* f) {
  return host.size_bytes() >= at + 512 && host.read_at(at, f->data(), 512);
}

uint64_t round_up(uint64_t v, uint64_t to) {
  return (v + to - 1) / to * to;
}

class VhdFile : public ImageFile {
 public:
  VhdFile(std::unique_ptr<ImageFile> host, const Footer& footer)
      : host_(std::move(host)), footer_(footer) {}

  // Reads the dynamic header and the table and checks that every block
  // lies in the file without overlapping another or the table.
  bool load(std::string* error) {
    disk_ = be64(footer_.data() + 48) / kSector * kSector;
    const uint32_t type = disk_type(footer_);
    if (type == kDifferencing) {
      *error = "is a differencing VHD (its parent disk is needed), which is not read";
      return false;
    }
    if (type != kFixed && type != kDynamic) {
      *error = "is a VHD of unknown disk type " + std::to_string(type);
      return false;
    }
    if (disk_ == 0 || disk_ > kMaxDisk) {
      *error = "is a VHD whose disk size is out of range";
      return false;
    }
    if (type == kFixed) {
      if (host_->size_bytes() < disk_ + 512) {
        *error = "is a fixed VHD shorter than its disk";
        return false;
      }
      return true;
    }
    dynamic_ = true;
    const uint64_t header_at = be64(footer_.data() + 16);
    Header h{};
    if (header_at > host_->size_bytes() || host_->size_bytes() - header_at < h.size() ||
        !host_->read_at(header_at, h.data(), h.size())) {
      *error = "is a dynamic VHD whose header lies past the end of the file";
      return false;
    }
    if (std::memcmp(h.data(), "cxsparse", 8) != 0 ||
        be32(h.data() + 36) != checksum(h.data(), h.size(), 36)) {
      *error = "is a dynamic VHD whose header is damaged (bad cookie or checksum)";
      return false;
    }
    table_at_ = be64(h.data() + 16);
    const uint32_t entries = be32(h.data() + 28);
    block_ = be32(h.data() + 32);
    if (block_ < kSector || block_ > (256u << 20) || (block_ & (block_ - 1)) != 0) {
      *error = "is a dynamic VHD with a block size out of range";
      return false;
    }
    bitmap_ = round_up(block_ / kSector / 8, kSector);
    const uint64_t needed = (disk_ + block_ - 1) / block_;
    const uint64_t table_bytes = round_up(uint64_t{entries} * 4, kSector);
    if (entries < needed || entries > (uint64_t{1} << 24) || table_at_ % kSector != 0 ||
        table_at_ > host_->size_bytes() || host_->size_bytes() - table_at_ < table_bytes) {
      *error = "is a dynamic VHD whose block table does not fit the disk or the file";
      return false;
    }
    std::vector<uint8_t> raw(table_bytes);
    if (!host_->read_at(table_at_, raw.data(), raw.size())) {
      *error = "cannot be read";
      return false;
    }
    bat_.resize(static_cast<size_t>(needed));
    state_.assign(bat_.size(), kUnknown);
    for (size_t b = 0; b < bat_.size(); ++b) bat_[b] = be32(raw.data() + 4 * b);
    return check_blocks(header_at, table_bytes, error);
  }

  uint64_t size_bytes() const override { return disk_; }
  bool read_at(uint64_t offset, void* buf, size_t n) override {
    if (offset > disk_ || n > disk_ - offset) return false;
    if (!dynamic_) return host_->read_at(offset, buf, n);
    return each_block(
        offset, n, static_cast<char*>(buf),
        [&](size_t b, uint64_t at, char* p, size_t len) { return read_block(b, at, p, len); });
  }
  bool write_at(uint64_t offset, const void* buf, size_t n) override {
    return put(offset, buf, n, false);
  }
  bool write_data_at(uint64_t offset, const void* buf, size_t n) override {
    return put(offset, buf, n, true);
  }
  bool sync() override { return host_->sync(); }
  bool reserve(uint64_t offset, size_t n) override {
    if (offset > disk_ || n > disk_ - offset) return false;
    if (!dynamic_) return host_->reserve(offset, n);
    if (!repair()) return false;
    return each_block(offset, n, nullptr, [&](size_t b, uint64_t at, char*, size_t len) {
      return ready_for_write(b) && host_->reserve(data_at(b) + at, len);
    });
  }
  std::string describe() const override { return host_->describe(); }
  std::string container() const override { return dynamic_ ? "dynamic VHD" : "fixed VHD"; }

 private:
  enum : uint8_t { kUnknown, kFull, kPartial };

  bool check_blocks(uint64_t header_at, uint64_t table_bytes, std::string* error) {
    // The regions in use, by start: footer copy, header, table, blocks.
    std::map<uint64_t, uint64_t> used = {{0, 512}, {header_at, 1024}, {table_at_, table_bytes}};
    const uint64_t end = host_->size_bytes();
    next_free_ = round_up(std::max(header_at + 1024, table_at_ + table_bytes), kSector);
    for (size_t b = 0; b < bat_.size(); ++b) {
      const uint32_t s = bat_[b];
      if (s == kUnused) continue;
      const uint64_t at = uint64_t{s} * kSector;
      if (at >= header_at + 1024 && at >= table_at_ + table_bytes &&
          (at > end || end - at < bitmap_ + block_)) {
        // A power cut took the file's growth but kept the entry: nothing
        // the volume needs lies there, and the entry goes at the first write.
        bat_[b] = kUnused;
        dropped_.push_back(b);
        continue;
      }
      if (!used.emplace(at, bitmap_ + block_).second) {
        *error = "is a dynamic VHD whose block table points twice at one block";
        return false;
      }
      next_free_ = std::max(next_free_, at + bitmap_ + block_);
    }
    // New blocks go after everything the file holds, its footer's place
    // included: the file only ever grows.
    next_free_ = std::max(next_free_, round_up(end >= 512 ? end - 512 : 0, kSector));
    uint64_t reach = 0;
    for (const auto& [at, len] : used) {
      if (at < reach) {
        *error = "is a dynamic VHD whose blocks overlap its header or each other";
        return false;
      }
      reach = at + len;
    }
    return true;
  }

  uint64_t data_at(size_t b) const { return uint64_t{bat_[b]} * kSector + bitmap_; }

  // Calls f for each block's part of [offset, offset + n).
  template <typename F>
  bool each_block(uint64_t offset, size_t n, char* p, F f) {
    while (n > 0) {
      const size_t b = static_cast<size_t>(offset / block_);
      const uint64_t at = offset % block_;
      const size_t len = static_cast<size_t>(std::min<uint64_t>(n, block_ - at));
      if (!f(b, at, p, len)) return false;
      if (p) p += len;
      n -= len;
      offset += len;
    }
    return true;
  }

  // The bitmap of an allocated block, read once.
  bool classify(size_t b) {
    if (state_[b] != kUnknown) return true;
    std::vector<uint8_t> bits(bitmap_);
    if (!host_->read_at(uint64_t{bat_[b]} * kSector, bits.data(), bits.size())) return false;
    const size_t used = block_ / kSector / 8;
    const bool full = std::all_of(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(used),
                                  [](uint8_t v) { return v == 0xFF; });
    state_[b] = full ? kFull : kPartial;
    if (!full) partial_[b] = std::move(bits);
    return true;
  }
  bool present(size_t b, uint64_t sector) const {
    const std::vector<uint8_t>& bits = partial_.at(b);
    return (bits[sector / 8] >> (7 - sector % 8)) & 1;
  }

  bool read_block(size_t b, uint64_t at, char* p, size_t len) {
    if (bat_[b] == kUnused) {
      std::memset(p, 0, len);
      return true;
    }
    if (!classify(b)) return false;
    if (state_[b] == kFull) return host_->read_at(data_at(b) + at, p, len);
    // Sector by sector: a sector the bitmap lacks reads as zero.
    while (len > 0) {
      const uint64_t in = at % kSector;
      const size_t part = static_cast<size_t>(std::min<uint64_t>(len, kSector - in));
      if (present(b, at / kSector)) {
        if (!host_->read_at(data_at(b) + at, p, part)) return false;
      } else {
        std::memset(p, 0, part);
      }
      p += part;
      len -= part;
      at += part;
    }
    return true;
  }

  // Before the first write: what a power cut left half done is made whole,
  // the entries of blocks the file lost cleared and the footer put back at
  // the end of the file.
  bool repair() {
    if (repaired_) return true;
    for (size_t b : dropped_) {
      if (!write_table_sector(b)) return false;
    }
    dropped_.clear();
    Footer end{};
    const uint64_t size = host_->size_bytes();
    const bool footer_at_end =
        size >= 512 && read_footer(*host_, size - 512, &end) && valid_footer(end);
    if (!footer_at_end) {
      next_free_ = std::max(next_free_, round_up(size, kSector));
      if (!host_->set_size(next_free_ + 512) || !host_->write_at(next_free_, footer_.data(), 512)) {
        return false;
      }
    }
    repaired_ = true;
    return true;
  }
  // Writes the table's sector that holds entry b, whole.
  bool write_table_sector(size_t b) {
    const size_t first = b / 128 * 128;
    uint8_t sector[kSector];
    for (size_t i = 0; i < 128; ++i) {
      const size_t e = first + i;
      put_be32(sector + 4 * i, e < bat_.size() ? bat_[e] : kUnused);
    }
    return host_->write_at(table_at_ + first * 4, sector, kSector);
  }

  bool put(uint64_t offset, const void* buf, size_t n, bool data) {
    if (offset > disk_ || n > disk_ - offset) return false;
    if (dynamic_ && !repair()) return false;
    if (!dynamic_)
      return data ? host_->write_data_at(offset, buf, n) : host_->write_at(offset, buf, n);
    return each_block(offset, n, const_cast<char*>(static_cast<const char*>(buf)),
                      [&](size_t b, uint64_t at, char* p, size_t len) {
                        if (!ready_for_write(b)) return false;
                        const uint64_t to = data_at(b) + at;
                        return data ? host_->write_data_at(to, p, len)
                                    : host_->write_at(to, p, len);
                      });
  }

  // A block every sector of which is present, allocated when it was not.
  bool ready_for_write(size_t b) {
    if (bat_[b] == kUnused) return allocate(b);
    if (!classify(b)) return false;
    if (state_[b] == kFull) return true;
    const std::vector<char> zero(kSector, 0);
    for (uint64_t s = 0; s < block_ / kSector; ++s) {
      if (!present(b, s) && !host_->write_at(data_at(b) + s * kSector, zero.data(), kSector))
        return false;
    }
    std::vector<uint8_t> bits(bitmap_, 0xFF);
    if (!host_->write_at(uint64_t{bat_[b]} * kSector, bits.data(), bits.size())) return false;
    state_[b] = kFull;
    partial_.erase(b);
    return true;
  }

  bool allocate(size_t b) {
    const uint64_t at = next_free_;
    const uint64_t end = at + bitmap_ + block_ + 512;
    if (at / kSector >= kUnused) return false;
    const uint64_t old_size = host_->size_bytes();
    if (!host_->set_size(end) || !host_->write_at(end - 512, footer_.data(), 512)) {
      (void)host_->set_size(old_size);
      return false;
    }
    std::vector<uint8_t> bits(bitmap_, 0xFF);
    if (!host_->write_at(at, bits.data(), bits.size())) return false;
    bat_[b] = static_cast<uint32_t>(at / kSector);
    if (!write_table_sector(b)) {
      bat_[b] = kUnused;
      return false;
    }
    state_[b] = kFull;
    next_free_ = at + bitmap_ + block_;
    return true;
  }

  std::unique_ptr<ImageFile> host_;
  Footer footer_;
  bool dynamic_ = false;
  uint64_t disk_ = 0;
  uint64_t table_at_ = 0;
  uint32_t block_ = 0;
  uint64_t bitmap_ = 0;     // the bytes of a block's bitmap, whole sectors
  uint64_t next_free_ = 0;  // where the next block goes
  std::vector<uint32_t> bat_;
  std::vector<uint8_t> state_;
  std::map<size_t, std::vector<uint8_t>> partial_;
  std::vector<size_t> dropped_;  // entries of blocks past the end of the file
  bool repaired_ = false;
};

// The footer that describes the disk: the copy at the start of a dynamic
// disk when it is sound (the end of the file may lack its footer after a
// power cut while a block was added), else the one at the end.
bool find_footer(ImageFile& host, Footer* f) {
  if (read_footer(host, 0, f) && valid_footer(*f) && disk_type(*f) != kFixed) return true;
  const uint64_t size = host.size_bytes();
  return size >= 512 && read_footer(host, size - 512, f) && valid_footer(*f);
}

}  // namespace

bool looks_like_vhd(ImageFile& host) {
  Footer f{};
  const uint64_t size = host.size_bytes();
  if (read_footer(host, 0, &f) && std::memcmp(f.data(), "conectix", 8) == 0) return true;
  return size >= 512 && read_footer(host, size - 512, &f) &&
         std::memcmp(f.data(), "conectix", 8) == 0;
}

std::unique_ptr<ImageFile> open_vhd(std::unique_ptr<ImageFile> host, std::string* error) {
  Footer f{};
  if (!find_footer(*host, &f)) {
    *error = "is a VHD whose footer is damaged (bad checksum)";
    return nullptr;
  }
  auto vhd = std::make_unique<VhdFile>(std::move(host), f);
  if (!vhd->load(error)) return nullptr;
  return vhd;
}

bool create_dynamic_vhd(ImageFile& host, uint64_t disk_bytes, uint32_t cylinders, uint32_t heads,
                        uint32_t sectors) {
  const uint64_t entries = (disk_bytes + kBlockBytes - 1) / kBlockBytes;
  const uint64_t table_at = 512 + 1024;
  const uint64_t table_bytes = round_up(entries * 4, kSector);
  const uint64_t size = table_at + table_bytes + 512;
  Footer f{};
  std::memcpy(f.data(), "conectix", 8);
  put_be32(f.data() + 8, 2);  // reserved feature bit, always set
  put_be32(f.data() + 12, 0x00010000);
  put_be64(f.data() + 16, 512);
  put_be32(f.data() + 24, static_cast<uint32_t>(::time(nullptr) - kEpoch2000));
  std::memcpy(f.data() + 28, "wldm", 4);
  put_be32(f.data() + 32, 0x00010000);
  std::memcpy(f.data() + 36, "Wi2k", 4);
  put_be64(f.data() + 40, disk_bytes);
  put_be64(f.data() + 48, disk_bytes);
  f[56] = static_cast<uint8_t>(cylinders >> 8);
  f[57] = static_cast<uint8_t>(cylinders);
  f[58] = static_cast<uint8_t>(heads);
  f[59] = static_cast<uint8_t>(sectors);
  put_be32(f.data() + 60, kDynamic);
  std::random_device random;
  for (size_t i = 0; i < 16; ++i) f[68 + i] = static_cast<uint8_t>(random());
  f[68 + 6] = static_cast<uint8_t>((f[68 + 6] & 0x0F) | 0x40);  // a random UUID
  f[68 + 8] = static_cast<uint8_t>((f[68 + 8] & 0x3F) | 0x80);
  put_be32(f.data() + 64, checksum(f.data(), 512, 64));
  Header h{};
  std::memcpy(h.data(), "cxsparse", 8);
  put_be64(h.data() + 8, ~uint64_t{0});
  put_be64(h.data() + 16, table_at);
  put_be32(h.data() + 24, 0x00010000);
  put_be32(h.data() + 28, static_cast<uint32_t>(entries));
  put_be32(h.data() + 32, kBlockBytes);
  put_be32(h.data() + 36, checksum(h.data(), h.size(), 36));
  const std::vector<uint8_t> table(table_bytes, 0xFF);
  return host.set_size(size) && host.write_at(table_at, table.data(), table.size()) &&
         host.write_at(512, h.data(), h.size()) && host.write_at(size - 512, f.data(), 512) &&
         host.write_at(0, f.data(), 512) && host.sync();
}

std::unique_ptr<Medium> mount_image_file(std::unique_ptr<ImageFile> file, std::string* why) {
  if (looks_like_vhd(*file)) {
    file = open_vhd(std::move(file), why);
    if (!file) return nullptr;
  }
  return mount_fat_image(std::move(file), why);
}

bool names_vhd(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return tail == ".vhd";
}

std::unique_ptr<ImageFile> make_blank_image(std::unique_ptr<ImageFile> file,
                                            const ImageFormat& format, const std::string& label,
                                            bool vhd, std::string* why) {
  const bool sized = vhd ? create_dynamic_vhd(*file, format.image_bytes, format.cylinders,
                                              format.heads, format.track_sectors)
                         : file->set_size(format.image_bytes);
  if (!sized) {
    *why = "cannot be written";
    return nullptr;
  }
  if (vhd && !(file = open_vhd(std::move(file), why))) return nullptr;
  if (!format_fat_image(*file, format, label)) {
    *why = "cannot be written";
    return nullptr;
  }
  return file;
}

}  // namespace platform
