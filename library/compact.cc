// Compaction: a library rewritten without its dead entries and dead blocks,
// built in a temporary file, read back, and only then put in the old one's
// place.
#include <cstring>
#include <new>

#include "library/index.h"
#include "library/internal.h"
#include "library/library.h"

namespace library {

using dosio::Channel;
using dosio::LibHeader;
using namespace detail;

// What the new file must hold: its header, a digest of its entries
// (position and name, in order) and one of its blocks (length and bytes).
struct Library::Expect {
  LibHeader hdr;
  uint64_t entries = Digest{}.v;
  uint64_t data = Digest{}.v;
};

bool Library::worthcompacting(const LibHeader& hdr) {
  if (hdr.entries & kCompactWanted) return true;
  // Percentages in 64 bits: 32-bit products overflow for areas above 21 MB.
  int64_t spare =
      hdr.dircap == 0 ? 0 : (int64_t{hdr.dircap} - hdr.dirused + hdr.dirdead) * 100 / hdr.dircap;
  if (spare >= 50) return true;
  int64_t dead = hdr.fileend == 0 ? 0 : int64_t{hdr.datadead} * 100 / hdr.fileend;
  return dead >= 50;
}

const char* Library::dupcheck(int32_t pos, const char* name) {
  if (duptable_ == nullptr) return nullptr;
  // The slots hold distinct positions: the index's hash gives the one slot
  // the scan would find.
  int32_t i = 0;
  if (index_ != nullptr) {
    auto at = index_->slots.find(pos);
    i = at == index_->slots.end() ? dupused_ : at->second;
  } else {
    while (i < dupused_ && get32(duptable_.get() + i * kSlotBytes) != pos) ++i;
  }
  if (i < dupused_) return reinterpret_cast<const char*>(duptable_.get() + i * kSlotBytes + 4);
  if (dupused_ < dupslots_) {
    uint8_t* slot = duptable_.get() + dupused_ * kSlotBytes;
    put32(slot, pos);
    std::strncpy(reinterpret_cast<char*>(slot + 4), name == nullptr ? "" : name, kNameMax);
    if (index_ != nullptr) {
      try {
        index_->slots.emplace(pos, dupused_);
      } catch (const std::bad_alloc&) {
        index_.reset();  // the walks and the scan serve the rest
      }
    }
    ++dupused_;
  }
  return nullptr;
}

void Library::livedir(int16_t ch, int32_t* bytes, int32_t* count) {
  char buf[kNameMax + 1];
  if (librewind(ch) < 0) return;
  for (int32_t p; (p = libnext(ch, buf)) > 0;) {
    *bytes += entrysize(static_cast<int64_t>(std::strlen(buf)));
    *count += 1;
  }
}

int16_t Library::addalias(int16_t ch, const char* existing, const char* newname, int32_t* pos) {
  *pos = dirfind(ch, existing, nullptr);
  return addentry(ch, newname, *pos, 0);  // refuses a position of 0 or -1
}

// On the way out, the results of the closes no longer matter: a success
// has closed and read back its new file before, and a failure removes it.
int16_t Library::compactdone(const char* file, int16_t a, int16_t b, int16_t result) {
  (void)ch_.chclose(a);
  (void)ch_.chclose(b);
  if (file != nullptr) (void)dos_.sysunlink(file);  // a leftover is made anew next time
  duptable_.reset();
  dupslots_ = 0;
  dupused_ = 0;
  index_.reset();
  return result;
}

// Copies every live member of src into t in directory order, an alias for
// each further name of a member; false when any of it failed or the walk
// stopped before the end of the directory (a read error, a damaged entry),
// which would leave members behind.
bool Library::copylive(int16_t src, int16_t t, Expect& e) {
  Digest entries;
  char buf[kNameMax + 1];
  int32_t v = librewind(src);
  while (v >= 0 && (v = libnext(src, buf)) > 0) {
    int32_t at = 0;
    if (!copyentry(src, t, v, buf, e, &at)) return false;
    entries.add32(at);
    entries.add(buf, std::strlen(buf));
    e.hdr.dirused += entrysize(static_cast<int64_t>(std::strlen(buf)));
    e.hdr.entries += 1;
  }
  if (v < 0 || !walkdone(src)) return false;
  e.entries = entries.v;
  return true;
}

// The entry at pos that the walk of src just gave: an alias in t when its
// member was copied under an earlier name, else its member copied; *at is
// the new entry's position.
bool Library::copyentry(int16_t src, int16_t t, int32_t pos, const char* name, Expect& e,
                        int32_t* at) {
  const int32_t after = ch_.record(src).walkpos;
  const char* first = dupcheck(pos, name);
  if (first != nullptr) return addalias(t, first, name, at) == 0;
  // The lookup must land on the entry the walk just gave; another one of the
  // same name (a damaged file) would restart the walk forever.
  if (libfind(src, name, 0) != 0 || ch_.record(src).walkpos != after) return false;
  const int32_t len = ch_.record(src).winleft;
  if (libfind(t, name, 1) != 0) return false;
  *at = ch_.record(t).memberpos;
  Digest data{e.data};
  data.add32(len);
  e.data = data.v;
  return copyrun(src, t, &e.data) == len;
}

int16_t Library::libcompact(const char* name, int32_t dirsize, int16_t force) {
  if (name == nullptr) return -1;
  int16_t src = ch_.chopen(name, dosio::kModeRead);
  if (src < 0) return -1;
  if (ch_.record(src).users > 1) {  // still open for someone else
    (void)ch_.chclose(src);         // only drops this use
    return -1;
  }
  char temp[dosio::kNameSize + 14];
  tempname(temp, src);
  dupused_ = 0;
  LibHeader* hdr = libhead(src);
  if (hdr == nullptr || (force == 0 && !worthcompacting(*hdr))) {
    (void)ch_.chclose(src);  // read only
    return hdr == nullptr ? -1 : 0;
  }
  // The live directory and its entry count as the directory holds them: a
  // header whose counts are off would size the new directory or the
  // duplicate table wrongly (and names longer than 14 characters come out
  // cut). For a sound library these are the header's own figures.
  int32_t live = 0;
  int32_t slots = 0;
  livedir(src, &live, &slots);
  if (dirsize == 0) dirsize = live;
  if (dirsize < live || clashes(name, temp)) return compactdone(nullptr, src, -1, -1);
  if (libmake(temp, dirsize) != 0) return compactdone(temp, src, -1, -1);
  int16_t t = ch_.chopen(temp, dosio::kModeUpdate);
  if (t < 0) return compactdone(temp, src, -1, -1);
  const int16_t tch = t;
  duptable_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(slots) * kSlotBytes]());
  dupslots_ = slots;
  if (duptable_ == nullptr || slots == 0) return compactdone(temp, src, t, -1);
  buildindex(src, t);

  Expect e;
  e.hdr.dircap = dirsize;
  if (!copylive(src, t, e)) return compactdone(temp, src, t, -1);

  LibHeader* thdr = libhead(t);
  if (thdr == nullptr) return compactdone(temp, src, t, -1);
  thdr->entries &= static_cast<uint16_t>(~kCompactWanted);
  markdirty(t);
  index_.reset();  // the channel number may serve the read-back
  // The close writes the last prefix, the header and the last buffer; none
  // of that reports a failure, so the file is read back instead.
  int16_t closed = ch_.chclose(t);
  if (closed != 0 || !verifycopy(temp, e)) return compactdone(temp, src, -1, -1);
  compactdone(nullptr, src, -1, 0);
  // The old file is set aside under a free temporary name (the new
  // channel's, unless a file left by an earlier run has it) while the new
  // one takes its place.
  char aside[dosio::kNameSize + 14];
  if (!freeaside(name, temp, tch, aside)) {
    (void)dos_.sysunlink(temp);  // a leftover is made anew next time
    return -1;
  }
  return swapin(name, temp, aside);
}

bool Library::freeaside(const char* name, const char* temp, int16_t first, char* aside) {
  for (int16_t k = 0; k < dosio::kChannels; ++k) {
    tempbeside(name, static_cast<int16_t>((first + k) % dosio::kChannels), aside);
    if (!clashes(name, aside) && !clashes(temp, aside) && exists(aside) == 0) return true;
  }
  return false;
}

int16_t Library::libreplace(const char* name, const char* temp) {
  char aside[dosio::kNameSize + 14];
  if (name == nullptr || temp == nullptr || !freeaside(name, temp, 0, aside)) {
    if (temp != nullptr) (void)dos_.sysunlink(temp);  // the contract: no copy stays behind
    return -1;
  }
  return swapin(name, temp, aside);
}

bool Library::verifycopy(const char* temp, const Expect& e) {
  int16_t v = ch_.chopen(temp, dosio::kModeRead);
  if (v < 0) return false;
  const Channel& rec = ch_.record(v);
  LibHeader* h = libhead(v);
  bool ok = h != nullptr && (rec.flags & dosio::kShortForm) == 0 && h->entries == e.hdr.entries &&
            h->dircap == e.hdr.dircap && h->dirused == e.hdr.dirused && h->dirdead == 0 &&
            h->datadead == 0 && h->fileend == rec.size;
  if (ok) {
    Digest entries;
    char name[kNameMax + 1];
    int32_t start = 0;
    int32_t p = 0;
    ok = librewind(v) >= 0;
    while (ok && (p = dirnext(v, name, &start)) >= 0) {
      ok = p > 0;
      entries.add32(p);
      entries.add(name, std::strlen(name));
    }
    ok = ok && walkdone(v) && entries.v == e.entries;
  }
  if (ok) ok = format::datastart(kLongHeader, h->dircap) <= rec.size;
  if (ok) {
    Digest data;
    auto at = static_cast<int32_t>(format::datastart(kLongHeader, h->dircap));
    int32_t size = rec.size;
    uint8_t buf[dosio::kBufSize];
    ok = ch_.chseek(v, at, 0) == at;
    while (ok && at < size) {
      int32_t len = at <= size - 4 ? ch_.chgetl(v) : -1;
      ok = len >= 0 && len <= size - at - 4;
      data.add32(len);
      for (int32_t left = len; ok && left > 0;) {
        int16_t n = ch_.chread(
            v, buf, static_cast<int16_t>(left < dosio::kBufSize ? left : dosio::kBufSize));
        ok = n > 0;
        if (ok) {
          data.add(buf, static_cast<size_t>(n));
          left -= n;
        }
      }
      at += 4 + len;
    }
    ok = ok && at == size && data.v == e.data;
  }
  (void)ch_.chclose(v);  // read only
  return ok;
}

// The library is never lost: the old file steps aside, the new one takes its
// name, and only then does the old one go. If the new one cannot take the
// name, the old one is put back.
int16_t Library::swapin(const char* name, const char* temp, const char* aside) {
  // A temporary file that cannot be removed is made anew by the next create
  // under its name. The new file is on the medium before it takes the name.
  dos_.diskreset();
  if (dos_.sysrename(name, aside) != 0) {
    (void)dos_.sysunlink(temp);
    return -1;
  }
  if (dos_.sysrename(temp, name) != 0) {
    if (dos_.sysrename(aside, name) == 0) (void)dos_.sysunlink(temp);
    return -1;
  }
  // The new name is on the medium before the old file goes: a power cut
  // may keep the removal and lose the rename, and a copy under a name that
  // recovery never takes would then be all that is left.
  dos_.diskreset();
  (void)dos_.sysunlink(aside);
  dos_.diskreset();
  return 0;
}

}  // namespace library
