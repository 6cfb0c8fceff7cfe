// The directory search (DOS's search first and search next, 4Eh/4Fh): what
// a search finds in one directory of one medium, in the directory's order,
// with the entries a FAT directory holds besides the listing (the label in
// the root, '.' and '..' in a subdirectory).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/medium.h"

namespace platform {

// What a directory search puts into its record (DOS's DTA after 4Eh/4Fh).
struct FoundEntry {
  uint8_t attr = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t size_bytes = 0;
  char name[13] = {};  // NAME.EXT, upper case, NUL-terminated
};

// The attribute a device is found with (set on no disk entry).
constexpr uint8_t kAttrDevice = 0x40;

class DirSearch {
 public:
  // A search of dir on medium for pattern (a canonical name, '?' wildcards)
  // with the attribute DOS's search takes. The medium must outlive the
  // search. 0, or -error when the directory cannot be listed.
  static int32_t in_directory(Medium& medium, const MediumPath& dir, const std::string& pattern,
                              uint8_t attr, std::unique_ptr<DirSearch>* out);
  // A search that finds one device by its name.
  static std::unique_ptr<DirSearch> of_device(const std::string& name, uint8_t attr);

  // 0: the next match is in the record; -kErrNoMoreFiles at the end (and
  // from then on); -error when the matching entry cannot be examined.
  int32_t next(FoundEntry* entry);

  // Whether a search with attribute search returns an entry with attribute
  // found: the label only when asked for, and with 08h alone nothing else;
  // hidden, system and directory entries only when their bits are asked for.
  static bool selected(uint8_t found, uint8_t search);
  // True for a search for the label alone: it looks in the root, wherever
  // it was asked.
  static bool label_only(uint8_t attr);

 private:
  Medium* medium_ = nullptr;
  MediumPath dir_;
  std::vector<DirEntry> entries_;
  size_t next_ = 0;
  size_t made_ = 0;  // the first entries were made by the machine (label, '.', '..')
  char pattern_[11] = {};
  uint8_t attr_ = 0;

  // What a FAT directory holds besides the listing.
  std::vector<DirEntry> made_entries() const;
};

}  // namespace platform
