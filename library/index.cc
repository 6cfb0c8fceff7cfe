// The directory indexes: a compaction's, built by one walk of the old file,
// kept up with every entry written to the new one, and asked in place of a
// walk by dirfind and dupcheck; and one per open library, built by the walk
// of its first lookup and kept up with the entries the library writes.
#include "library/index.h"

#include <cstring>
#include <new>

#include "library/internal.h"
#include "library/library.h"

namespace library {

using dosio::Channel;
using namespace detail;

std::string DirIndex::key(const char* name) {
  std::string k = name == nullptr ? "" : name;
  for (char& c : k) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return k;
}

void DirIndex::note(const char* name, int32_t start, int32_t pos, int32_t after) {
  auto at = by_start.find(start);
  if (at != by_start.end()) {
    entries[at->second].pos = pos;
    return;
  }
  if (after < 0) after = start + static_cast<int32_t>(std::strlen(name)) + 5;
  by_start.emplace(start, entries.size());
  first.emplace(key(name), entries.size());  // keeps an earlier namesake
  entries.push_back(Entry{start, after, pos});
}

const DirIndex::Entry* DirIndex::find(const char* name) const {
  auto at = first.find(key(name));
  return at == first.end() ? nullptr : &entries[at->second];
}

void Library::useindex(bool on) {
  indexing_ = on;
  for (auto& k : kept_) k.reset();
}

// A name's hash as lookups compare it: a to z taken for upper case.
static uint64_t namehash(const char* name) {
  uint64_t h = 1469598103934665603ull;
  for (const char* c = name; *c != '\0'; ++c) {
    const char u = *c >= 'a' && *c <= 'z' ? static_cast<char>(*c - 32) : *c;
    h = (h ^ static_cast<uint8_t>(u)) * 1099511628211ull;
  }
  return NumberTable::hash(h);
}

// Without it (turned off, the walk failing at once, no memory) the
// compaction walks and looks up every entry.
std::unique_ptr<OldDirectory> Library::readold(int16_t ch) {
  if (!indexing_) return nullptr;
  try {
    auto d = std::make_unique<OldDirectory>();
    const int32_t count = librewind(ch);
    if (count < 0) return nullptr;
    NumberTable first;  // entries by name, the first of each
    d->entries.reserve(static_cast<size_t>(count));
    d->names.reserve(static_cast<size_t>(count) * OldDirectory::kNameSlot);
    char name[kNameMax + 1] = {};
    int32_t start = 0;
    for (int32_t pos; (pos = dirnext(ch, name, &start)) >= 0;) {
      const auto n = static_cast<int32_t>(d->entries.size());
      const int32_t earlier = first.findadd(namehash(name), n, [&](int32_t k) {
        return namecmp(d->name(static_cast<size_t>(k)), name) == 0;
      });
      d->entries.push_back(OldDirectory::Entry{pos, earlier < 0 ? n : earlier});
      d->names.insert(d->names.end(), name, name + OldDirectory::kNameSlot);
    }
    d->damaged = !walkdone(ch);
    return d;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Called with the channel rewound (librewind succeeded, so ch is an open
// library).
DirIndex* Library::lookupindex(int16_t ch) {
  if (!indexing_) return nullptr;
  const Channel& rec = ch_.record(ch);
  const dosio::Channels::Mark m = ch_.mark(ch);
  KeptIndex* k = kept_[ch].get();
  if (k != nullptr && m.opened == k->mark.opened && m.others == k->mark.others &&
      m.low >= dirstart(hdrsize(ch)) + k->dirused && rec.walkused == k->dirused) {
    k->mark = m;
    return &k->dir;
  }
  kept_[ch].reset();
  // A block read before the last change elsewhere may no longer be the
  // file's: this walk reads it as it stands, but a later one reads it anew.
  if (m.filled != m.others) return nullptr;
  try {
    auto fresh = std::make_unique<KeptIndex>();
    char name[kNameMax + 1];
    int32_t start = 0;
    for (int32_t pos; (pos = dirnext(ch, name, &start)) >= 0;) {
      fresh->dir.note(name, start, pos, ch_.record(ch).walkpos);
    }
    // A damaged directory is walked every time: where a walk stops inside a
    // damaged entry is not known here.
    if (!walkdone(ch)) {
      (void)librewind(ch);  // the lookup walks from the first entry again
      return nullptr;
    }
    fresh->dirused = rec.walkused;
    fresh->mark = ch_.mark(ch);  // the walk only read
    kept_[ch] = std::move(fresh);
  } catch (const std::bad_alloc&) {
    (void)librewind(ch);
    return nullptr;
  }
  return &kept_[ch]->dir;
}

// What a walk from the first entry would find, with the walk state it would
// leave: after the entry found, at the end of the directory, or stopped (-1)
// at damage.
int32_t Library::indexfind(int16_t ch, const DirIndex& d, const char* name, int32_t* start) {
  Channel& rec = ch_.record(ch);
  if (const DirIndex::Entry* e = d.find(name)) {
    if (start != nullptr) *start = e->start;
    rec.flags |= dosio::kWalking;  // a walk that built the index ended
    rec.walkpos = e->after;
    return e->pos;
  }
  rec.flags &= ~dosio::kWalking;
  rec.walkpos = d.damaged ? -1 : 2 + hdrsize(ch) + rec.walkused;
  return -1;
}

void Library::noteentry(int16_t ch, int32_t start, const char* name, int32_t pos) {
  KeptIndex* k = ch >= 0 && ch < dosio::kChannels ? kept_[ch].get() : nullptr;
  if (k == nullptr) return;
  // Every operation that notes an entry began with a lookup that found the
  // index good, and whatever else the library wrote on the way forgot it: the
  // channel's writes since then are this entry's.
  const bool known = k->dir.by_start.count(start) != 0;
  const int32_t end = dirstart(hdrsize(ch)) + k->dirused;
  if (!known && start != end) {
    kept_[ch].reset();
    return;
  }
  try {
    k->dir.note(name, start, pos);
  } catch (const std::bad_alloc&) {
    kept_[ch].reset();
    return;
  }
  if (!known) k->dirused += entrysize(static_cast<int64_t>(std::strlen(name)));
  const dosio::Channels::Mark m = ch_.mark(ch);
  if (m.opened != k->mark.opened || m.others != k->mark.others) {
    kept_[ch].reset();
    return;
  }
  k->mark = m;
}

void Library::forgetindex(int16_t ch) {
  if (ch >= 0 && ch < dosio::kChannels) kept_[ch].reset();
}

}  // namespace library
