// The sample distribution set: what goes on each diskette, and the made-up
// bytes of every file. Nothing here comes from any real product.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkdist {

// One member of a library (a font, or a '.'-member of a description file).
struct Member {
  std::string name;
  std::string bytes;
};

// One file of a diskette: plain, or a library made of members.
struct File {
  std::string name;  // 8.3, upper case
  bool library = false;
  std::string bytes;            // plain files
  std::vector<Member> members;  // libraries, in directory order
};

struct Disk {
  std::string folder;  // sub-folder of the set: install, speller1, speller2
  std::string label;   // volume label
  std::string size;    // the capacity as DOS_DRIVE_* takes it
  std::vector<File> files;
};

// How large the set's biggest files are. The sample's own sizes fit
// diskettes; a larger set (a program file of many MiB, fonts scaled up)
// measures what large files cost, and its install disk is a byte count.
struct SetScale {
  size_t program_bytes = 98304;  // LOOMS-PC.EXE
  size_t font_factor = 1;        // every font of FONTS.FNT this many times its size
};
// The large set: a 64 MiB program file and about 6 MiB of fonts.
inline SetScale large_scale() {
  return SetScale{64u << 20, 81};
}

// The three diskettes in the order they go into drive A.
std::vector<Disk> sample_set(const SetScale& scale = {});

// Made-up text of about n bytes (exactly n), DOS line ends, seeded by seed.
std::string text_bytes(const std::string& seed, size_t n);
// Made-up binary bytes, exactly n, seeded by seed.
std::string binary_bytes(const std::string& seed, size_t n);

}  // namespace mkdist
