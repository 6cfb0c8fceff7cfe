// A library's directory held in memory while its channel stays open, so
// that a lookup by name or position costs one hash probe instead of a walk
// of the directory. It answers exactly as the walk does: the first
// entry of a name (deleted entries included, names equal but for case alike), and for a name it
// does not hold, the end of the directory or the damaged entry at which a walk stops.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dosio/channels.h"

namespace library {

struct DirIndex {
  struct Entry {
    int32_t start;  // where the entry begins
    int32_t after;  // where the next one begins
    int32_t pos;    // its member's block (0: deleted)
  };
  std::vector<Entry> entries;                     // in directory order
  std::unordered_map<std::string, size_t> first;  // folded name: its first entry
  std::unordered_map<int32_t, size_t> by_start;   // entry start: the entry
  bool damaged = false;  // a walk stops at a damaged entry behind the last one

  // The name as lookups compare it: a to z folded to upper case.
  static std::string key(const char* name);
  // An entry at the end of the directory, or a new position for the entry
  // at start. after: where the next entry begins (-1: as the name says; a
  // walk gives it, since a stored name may be longer than the one read).
  void note(const char* name, int32_t start, int32_t pos, int32_t after = -1);
  const Entry* find(const char* name) const;
};

// The old file's directory as a compaction reads it, in one walk: each
// entry's name as the walk read it and the first entry of that name (the
// one every lookup of it finds, compared as lookups compare), and whether
// the walk stopped at damage before the end of the directory.
struct OldDirectory {
  static constexpr size_t kNameSlot = 15;  // a name of up to 14 characters and its end
  struct Entry {
    int32_t pos;    // its member's block (0: deleted)
    int32_t group;  // the first entry of its name
  };
  std::vector<Entry> entries;  // in directory order, up to where the walk stopped
  std::vector<char> names;     // entry i's at i * kNameSlot
  bool damaged = false;
  const char* name(size_t i) const { return names.data() + i * kNameSlot; }
};

// The directory of a library open on a channel, kept from the first lookup
// on. It holds what a walk would read as long as the channel's mark shows
// no other DOS change, no new file on the channel and no write through it
// below the end of the directory that the library did not note here; the
// header's directory length must still be the one it knows.
struct KeptIndex {
  DirIndex dir;
  dosio::Channels::Mark mark;
  int32_t dirused = 0;
};

}  // namespace library
