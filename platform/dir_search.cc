#include "platform/dir_search.h"

#include <cstdio>

#include "platform/dos/dos_error.h"
#include "platform/dos/dos_name.h"

namespace platform {

namespace {

// Bits a search never looks at.
constexpr uint8_t kAttrIgnored = kAttrReadOnly | kAttrArchive | kAttrDevice;
constexpr uint16_t kFirstDay1980 = (1 << 5) | 1;  // 1 January 1980

// The label as a search returns it: the first 8 characters, then a dot and
// the rest, blanks at the end of each dropped.
DirEntry label_entry(const std::string& label) {
  std::string base = label.substr(0, 8);
  std::string ext = label.size() > 8 ? label.substr(8, 3) : "";
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  DirEntry e;
  e.name = ext.empty() ? base : base + "." + ext;
  e.attr = kAttrLabel;
  e.date = kFirstDay1980;
  return e;
}

}  // namespace

bool DirSearch::selected(uint8_t found, uint8_t search) {
  const uint8_t wanted = search & ~kAttrIgnored;
  if (found & kAttrLabel) return (wanted & kAttrLabel) != 0;
  if (wanted == kAttrLabel) return false;
  return (found & ~search & (kAttrHidden | kAttrSystem | kAttrDirectory)) == 0;
}

bool DirSearch::label_only(uint8_t attr) {
  return (attr & ~kAttrIgnored) == kAttrLabel;
}

std::unique_ptr<DirSearch> DirSearch::of_device(const std::string& name, uint8_t attr) {
  auto search = std::make_unique<DirSearch>();
  padded_name(name, search->pattern_);
  DirEntry device;
  device.name = name;
  device.attr = kAttrDevice;
  device.date = kFirstDay1980;
  search->entries_.push_back(device);
  search->made_ = 1;
  search->attr_ = attr;
  return search;
}

int32_t DirSearch::in_directory(Medium& medium, const MediumPath& dir, const std::string& pattern,
                                uint8_t attr, std::unique_ptr<DirSearch>* out) {
  auto search = std::make_unique<DirSearch>();
  padded_name(pattern, search->pattern_);
  search->medium_ = &medium;
  search->dir_ = label_only(attr) ? MediumPath{} : dir;
  search->attr_ = attr;
  if (!label_only(attr)) {
    const int32_t rc = medium.list_matching(search->dir_, search->pattern_, &search->entries_);
    if (rc < 0) return rc;
  }
  const std::vector<DirEntry> made = search->made_entries();
  search->entries_.insert(search->entries_.begin(), made.begin(), made.end());
  search->made_ = made.size();
  *out = std::move(search);
  return 0;
}

// The label in the root, '.' and '..' (stamped as the directory itself) in
// front of a subdirectory.
std::vector<DirEntry> DirSearch::made_entries() const {
  std::vector<DirEntry> made;
  if (dir_.empty()) {
    if ((attr_ & kAttrLabel) && !medium_->label().empty()) {
      made.push_back(label_entry(medium_->label()));
    }
    return made;
  }
  DirEntry dot;
  const MediumPath parent(dir_.begin(), dir_.end() - 1);
  std::vector<DirEntry> siblings;
  char own[11];
  padded_name(dir_.back(), own);
  if (medium_->list_matching(parent, own, &siblings) == 0) {
    for (const DirEntry& e : siblings) {
      if (e.name == dir_.back()) dot = e;
    }
  }
  dot.attr = kAttrDirectory;
  dot.size_bytes = 0;
  dot.name = ".";
  made.push_back(dot);
  dot.name = "..";
  made.push_back(dot);
  return made;
}

int32_t DirSearch::next(FoundEntry* entry) {
  while (next_ < entries_.size()) {
    const size_t at = next_++;
    const DirEntry& e = entries_[at];
    if (!selected(e.attr, attr_)) continue;
    if (!name_matches(pattern_, e.name)) continue;
    if (at >= made_) {
      // The listing is a snapshot: look at the entry again now.
      MediumPath path = dir_;
      path.push_back(e.name);
      uint8_t found_attr = 0;
      const int32_t rc = medium_->attributes(path, &found_attr);
      if (rc == -kErrFileNotFound || rc == -kErrPathNotFound) continue;  // gone meanwhile
      if (rc < 0) return rc;
    }
    *entry = FoundEntry{};
    entry->attr = e.attr;
    entry->time = e.time;
    entry->date = e.date;
    entry->size_bytes = e.size_bytes;
    std::snprintf(entry->name, sizeof entry->name, "%s", e.name.c_str());
    return 0;
  }
  return -kErrNoMoreFiles;
}

}  // namespace platform
