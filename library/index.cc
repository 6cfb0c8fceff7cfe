// The directory index of a compaction: built by one walk of the old file,
// kept up with every entry written to the new one, and asked in place of a
// walk by dirfind and dupcheck.
#include "library/index.h"

#include <cstring>
#include <new>

#include "library/internal.h"
#include "library/library.h"

namespace library {

using dosio::Channel;

std::string DirIndex::key(const char* name) {
  std::string k = name == nullptr ? "" : name;
  for (char& c : k) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return k;
}

void DirIndex::note(const char* name, int32_t start, int32_t pos) {
  auto at = by_start.find(start);
  if (at != by_start.end()) {
    entries[at->second].pos = pos;
    return;
  }
  int32_t after = start + static_cast<int32_t>(std::strlen(name)) + 5;
  by_start.emplace(start, entries.size());
  first.emplace(key(name), entries.size());  // keeps an earlier namesake
  entries.push_back(Entry{start, after, pos});
}

const DirIndex::Entry* DirIndex::find(const char* name) const {
  auto at = first.find(key(name));
  return at == first.end() ? nullptr : &entries[at->second];
}

// Without an index (turned off, the walk failing at once, no memory) every
// lookup walks.
void Library::buildindex(int16_t oldch, int16_t newch) {
  index_.reset();
  if (!indexing_) return;
  try {
    auto ix = std::make_unique<CompactIndex>();
    int32_t count = librewind(oldch);
    if (count < 0) return;
    ix->slots.reserve(static_cast<size_t>(dupslots_));
    ix->old.first.reserve(static_cast<size_t>(count));
    ix->old.by_start.reserve(static_cast<size_t>(count));
    ix->fresh.first.reserve(static_cast<size_t>(count));
    ix->fresh.by_start.reserve(static_cast<size_t>(count));
    char name[kNameMax + 1];
    int32_t start = 0;
    for (int32_t pos; (pos = dirnext(oldch, name, &start)) >= 0;) ix->old.note(name, start, pos);
    ix->old.damaged = !walkdone(oldch);
    ix->oldch = oldch;
    ix->newch = newch;
    index_ = std::move(ix);
  } catch (const std::bad_alloc&) {
    index_.reset();
  }
}

DirIndex* Library::indexof(int16_t ch) {
  return index_ != nullptr ? index_->of(ch) : nullptr;
}

// What a walk from the first entry would find, with the walk state it would
// leave: after the entry found, at the end of the directory, or stopped (-1)
// at damage.
int32_t Library::indexfind(int16_t ch, const DirIndex& d, const char* name, int32_t* start) {
  Channel& rec = ch_.record(ch);
  if (const DirIndex::Entry* e = d.find(name)) {
    if (start != nullptr) *start = e->start;
    rec.walkpos = e->after;
    return e->pos;
  }
  rec.flags &= ~dosio::kWalking;
  rec.walkpos = d.damaged ? -1 : 2 + hdrsize(ch) + rec.walkused;
  return -1;
}

void Library::noteentry(int16_t ch, int32_t start, const char* name, int32_t pos) {
  DirIndex* d = indexof(ch);
  if (d == nullptr) return;
  try {
    d->note(name, start, pos);
  } catch (const std::bad_alloc&) {
    index_->forget(ch);
  }
}

void Library::forgetindex(int16_t ch) {
  if (index_ != nullptr) index_->forget(ch);
}

}  // namespace library
