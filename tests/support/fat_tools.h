// Disk images made and checked by independent tools (mtools, dosfstools),
// so that the image medium is never checked only against itself. A missing
// tool fails the test that needs it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ShellResult {
  int status = -1;  // the exit status, -1 when the command did not end normally
  std::string out;  // standard output and standard error, merged
};

// Runs a shell command line with MTOOLS_SKIP_CHECK set.
ShellResult sh(const std::string& command);

// The text in single quotes for the shell.
std::string shell_quoted(const std::string& text);

// True when mformat, mcopy, mmd, mdel, mlabel, mtype, mdir, mattrib,
// mkfs.fat and fsck.fat can all be run; otherwise adds a test failure.
bool have_fat_tools();

// Where the volume of a `:new=` hard-disk image begins: its partition
// starts at sector 63.
constexpr long long kNewDiskPartition = 32256;

// "path" or, for a volume inside a partitioned image, "path@@offset": what
// mtools' -i takes.
std::string mtools_image(const std::string& path, long long offset = 0);

// Every file of an image's volume (at offset) with its bytes, as mtools
// copies them out; a test fails on any error mcopy reports.
std::map<std::string, std::string> image_tree(const std::string& img, long long offset = 0);

// Copies bytes into the image as the DOS path ("DIR/NAME.EXT", or a long
// name); false with a test failure when mcopy fails.
bool mcopy_in(const std::string& image, const std::string& dos_path, const std::string& bytes);

// The bytes of a file of the image as mtype shows them ("" and a failure
// when mtype fails).
std::string mtype(const std::string& image, const std::string& dos_path);

// One entry of a directory as mdir lists it.
struct MdirEntry {
  std::string name;  // "NAME.EXT"
  unsigned long long size = 0;
  bool directory = false;
};
// The entries of a directory of the image ("/", "/SUB") as `mdir -a` lists
// them, in its order, without "." and ".."; a test failure when mdir fails.
std::vector<MdirEntry> mdir_list(const std::string& image, const std::string& dir);

// What `fsck.fat -n` says about the image, or "" when it finds nothing
// wrong. With offset, the volume is first cut out of the image.
std::string fsck_complaints(const std::string& path, long long offset = 0);

// What fsck.fat -n said (fsck_complaints) beyond what an interrupted growth
// may leave: a FAT copy not yet written, clusters no file owns, a chain
// longer than its file. "" when nothing else.
std::string beyond_lost_clusters(const std::string& said);

// A master boot record whose first partition entry is active, of the type,
// from sector first for sectors sectors (the other three entries empty).
// Its CHS fields are those of a partition on the first cylinder at sector 63
// of 16 heads and 63 sectors a track: what is read here goes by the sector
// numbers.
std::string mbr_sector(uint8_t type, uint32_t first, uint32_t sectors);

}  // namespace testsupport
