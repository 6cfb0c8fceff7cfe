// Compaction: a library rewritten without its dead entries and dead blocks,
// built in a temporary file, read back, and only then put in the old one's
// place.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "library/chain.h"
#include "library/index.h"
#include "library/internal.h"
#include "library/library.h"

namespace library {

using dosio::Channel;
using dosio::LibHeader;
using namespace detail;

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
  int32_t i = 0;
  while (i < dupused_ && get32(duptable_.get() + i * kSlotBytes) != pos) ++i;
  if (i < dupused_) return reinterpret_cast<const char*>(duptable_.get() + i * kSlotBytes + 4);
  if (dupused_ < dupslots_) {
    uint8_t* slot = duptable_.get() + dupused_ * kSlotBytes;
    put32(slot, pos);
    std::strncpy(reinterpret_cast<char*>(slot + 4), name == nullptr ? "" : name, kNameMax);
    ++dupused_;
  }
  return nullptr;
}

void Library::livedir(const OldDirectory& d, int32_t* bytes, int32_t* count) {
  for (size_t i = 0; i < d.entries.size(); ++i) {
    if (d.entries[i].pos == 0) continue;
    *bytes += entrysize(static_cast<int64_t>(std::strlen(d.name(i))));
    *count += 1;
  }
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
  return result;
}

// The new file as it is built, straight through its DOS handle (its channel
// only holds the number whose letter names the old file's place aside): its
// members go out one behind the other, each with its length in front (known
// before the copy); its directory is kept here and written once, behind
// them, into the area made for it, and then the header. So the host sees one
// sequential stream of data in large writes that end on page boundaries of
// the file, and no seek per member.
struct Library::Fresh {
  static constexpr int16_t kPiece = PieceReader::kLargePiece;
  static constexpr int32_t kPage = 4096;
  static constexpr size_t kFlushAt = 4 * static_cast<size_t>(kPiece);
  int16_t fh = -1;
  std::vector<uint8_t> out;               // data not yet written, from outat on
  int64_t outat = 0;                      // where out[0] goes in the file
  std::vector<uint8_t> dir;               // the entries, as the file holds them
  NumberTable moved;                      // of from, by old position
  std::vector<int32_t> from;              // each member copied: its old position
  std::vector<int32_t> to;                // and its new one
  std::unordered_set<std::string> names;  // as lookups compare them (walking)
  std::vector<bool> named;                // name groups given an entry (indexed)
  int64_t end = 0;                        // where the next member goes

  // The new position of the member at old position pos, copied before; or
  // -1, and pos is noted as the member copied next (copied() tells where).
  int32_t movedto(int32_t pos) {
    const auto n = static_cast<int32_t>(from.size());
    const int32_t k = moved.findadd(NumberTable::hash(static_cast<uint32_t>(pos)), n,
                                    [&](int32_t j) { return from[static_cast<size_t>(j)] == pos; });
    if (k >= 0) return to[static_cast<size_t>(k)];
    from.push_back(pos);
    to.push_back(-1);
    return -1;
  }
  void copied(int32_t at) { to.back() = at; }
};

// Copies every live member of src into t in directory order, an alias for
// each further name of a member; false when any of it failed or the walk
// stopped before the end of the directory (a read error, a damaged entry),
// which would leave members behind. The members' bytes are read straight
// through src's handle in large pieces, put back where the channel left it.
bool Library::copylive(int16_t src, const OldDirectory* old, int16_t t, Expect& e) {
  try {
    Fresh f;
    f.fh = ch_.record(t).handle;
    f.end = ch_.chtell(t, 2);
    f.outat = f.end;
    if (f.end < 0 || dos_.sysseek(f.fh, static_cast<int32_t>(f.end), 0) != f.end) return false;
    f.out.reserve(Fresh::kFlushAt + static_cast<size_t>(Fresh::kPiece));
    f.dir.reserve(static_cast<size_t>(e.hdr.dircap));
    const Channel& rec = ch_.record(src);
    PieceReader in(dos_, rec.handle, rec.size, PieceReader::kLargePiece, true);
    StreamDigest entries;
    if (!(old != nullptr ? copyindexed(src, *old, in, e, f, entries)
                         : copywalked(src, in, e, f, entries))) {
      return false;
    }
    e.entries = entries.value();
    return writeout(f, true) && writedir(f, e);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The walk of src's directory, each member looked up by its name.
bool Library::copywalked(int16_t src, PieceReader& in, Expect& e, Fresh& f, StreamDigest& entries) {
  char buf[kNameMax + 1];
  int32_t v = librewind(src);
  while (v >= 0 && (v = libnext(src, buf)) > 0) {
    int32_t at = 0;
    if (!copyentry(src, in, v, buf, e, f, &at)) return false;
    if (!f.names.insert(DirIndex::key(buf)).second || !putentry(f, e, at, buf)) return false;
    entries.add32(at);
    entries.add(buf, std::strlen(buf));
  }
  return v >= 0 && walkdone(src);
}

// The same from src's directory as its one walk read it: each entry's
// name, the entry every lookup of that name finds, and the block read where
// the entry points, checked as a lookup checks it.
bool Library::copyindexed(int16_t src, const OldDirectory& old, PieceReader& in, Expect& e,
                          Fresh& f, StreamDigest& entries) {
  if (old.damaged) return false;  // the walk stops there
  const Channel& rec = ch_.record(src);
  const int32_t width = prefixwidth((rec.flags & dosio::kShortForm) != 0);
  const int64_t first = datastart(src);
  f.named.assign(old.entries.size(), false);
  for (size_t i = 0; i < old.entries.size(); ++i) {
    const OldDirectory::Entry& d = old.entries[i];
    if (d.pos == 0) continue;  // deleted
    const char* name = old.name(i);
    int32_t at = f.movedto(d.pos);
    if (at < 0) {
      // Only the first entry of its name, the one a lookup finds, is copied
      // (a member behind another would never be found again, and a walk
      // would restart at it forever), and only a block that lies wholly in
      // the data area, as a lookup requires.
      int32_t len = 0;
      if (static_cast<size_t>(d.group) != i || !prefixinside(d.pos, width, first, rec.size) ||
          !in.prefix(d.pos, width, &len) || !blockinside(d.pos, len, width, first, rec.size) ||
          !copyblock(in, d.pos + width, len, e, f, &at)) {
        return false;
      }
      f.copied(at);
    }
    if (f.named[static_cast<size_t>(d.group)] || !putentry(f, e, at, name)) return false;
    f.named[static_cast<size_t>(d.group)] = true;
    entries.add32(at);
    entries.add(name, std::strlen(name));
  }
  return true;
}

// The entry at pos that the walk of src just gave: an alias when its member
// was copied under an earlier name, else its member copied to the end of
// the new file; *at is the position the new entry carries.
bool Library::copyentry(int16_t src, PieceReader& in, int32_t pos, const char* name, Expect& e,
                        Fresh& f, int32_t* at) {
  const int32_t after = ch_.record(src).walkpos;
  const bool seen = dupcheck(pos, name) != nullptr;
  const int32_t was = f.movedto(pos);
  if (seen) {
    *at = was;
    return was >= 0;
  }
  // The lookup must land on the entry the walk just gave; another one of the
  // same name (a damaged file) would restart the walk forever.
  if (libfind(src, name, 0) != 0 || ch_.record(src).walkpos != after) return false;
  const int32_t width = prefixwidth((ch_.record(src).flags & dosio::kShortForm) != 0);
  if (!copyblock(in, int64_t{pos} + width, ch_.record(src).winleft, e, f, at)) return false;
  if (was < 0) f.copied(*at);  // else a copy the full duplicate table let through again
  return true;
}

// The block whose len bytes begin at from in the old file, copied to the end
// of the new one with its length in front; *at is where it went.
bool Library::copyblock(PieceReader& in, int64_t from, int32_t len, Expect& e, Fresh& f,
                        int32_t* at) {
  if (len < 0 || f.end + 4 + len > INT32_MAX) return false;
  *at = static_cast<int32_t>(f.end);
  uint8_t prefix[4];
  put32(prefix, len);
  f.out.insert(f.out.end(), prefix, prefix + 4);
  e.data.add(prefix, 4);
  if (!copybody(in, from, len, f, e.data)) return false;
  f.end += 4 + int64_t{len};
  return true;
}

// The len bytes from from on, read into the new file's pending data and the
// digest; false when the file ends inside them or a write failed.
bool Library::copybody(PieceReader& in, int64_t from, int32_t len, Fresh& f, StreamDigest& d) {
  for (int64_t pos = from, stop = from + len; pos < stop;) {
    if (!in.reach(pos)) return false;
    const auto k = static_cast<size_t>(std::min(stop - pos, in.held(pos)));
    const uint8_t* p = in.at(pos);
    f.out.insert(f.out.end(), p, p + k);
    d.add(p, k);
    pos += static_cast<int64_t>(k);
    if (f.out.size() >= Fresh::kFlushAt && !writeout(f, false)) return false;
  }
  return true;
}

// The pending data written at the handle's position (outat): with all, the
// whole of it; else the pieces that end on a page boundary, the rest kept
// for the next. False when DOS took less (a full disk).
bool Library::writeout(Fresh& f, bool all) {
  size_t done = 0;
  for (size_t left; (left = f.out.size() - done) > 0;) {
    auto n = static_cast<int16_t>(std::min<size_t>(left, Fresh::kPiece));
    if (!all) {
      if (left < static_cast<size_t>(Fresh::kPiece)) break;
      const int64_t over = (f.outat + static_cast<int64_t>(done) + n) % Fresh::kPage;
      n = static_cast<int16_t>(n - over);
    }
    if (dos_.syswrite(f.fh, f.out.data() + done, n) != n) return false;
    done += static_cast<size_t>(n);
  }
  f.out.erase(f.out.begin(), f.out.begin() + static_cast<std::ptrdiff_t>(done));
  f.outat += static_cast<int64_t>(done);
  return true;
}

// Adds the entry (at, name) to the new directory; false when the entries
// would not fit the directory area or the count. (The callers refuse a
// second live entry of a name first: it would shadow the first in every
// lookup.)
bool Library::putentry(Fresh& f, Expect& e, int32_t at, const char* name) {
  const size_t len = std::strlen(name);
  const int32_t size = entrysize(static_cast<int64_t>(len));
  if (int64_t{e.hdr.dirused} + size > e.hdr.dircap || e.hdr.entries >= kCountMask) return false;
  uint8_t pos[4];
  put32(pos, at);
  f.dir.insert(f.dir.end(), pos, pos + 4);
  // The channels exchange these characters on the way to the file.
  for (size_t i = 0; i < len; ++i) {
    f.dir.push_back(static_cast<uint8_t>(dosio::Channels::xlatchar(static_cast<uint8_t>(name[i]))));
  }
  f.dir.push_back(dosio::kLF);
  e.hdr.dirused += size;
  e.hdr.entries += 1;
  return true;
}

// The kept directory goes into its area, then the header with its counts
// and the file's length.
bool Library::writedir(Fresh& f, Expect& e) {
  const int32_t at = format::dirstart(kLongHeader);
  if (dos_.sysseek(f.fh, at, 0) != at) return false;
  f.out.swap(f.dir);
  f.outat = at;
  if (!writeout(f, true)) return false;
  e.hdr.fileend = static_cast<int32_t>(f.end);
  uint8_t raw[kLongHeader];
  packhead(e.hdr, raw);
  return dos_.sysseek(f.fh, kFormBytes, 0) == kFormBytes &&
         dos_.syswrite(f.fh, raw, kLongHeader) == kLongHeader;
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
  const std::unique_ptr<OldDirectory> old = readold(src);
  int32_t live = 0;
  int32_t slots = 0;
  if (old != nullptr) {
    livedir(*old, &live, &slots);
  } else {
    livedir(src, &live, &slots);
  }
  if (dirsize == 0) dirsize = live;
  if (dirsize < live || clashes(name, temp)) return compactdone(nullptr, src, -1, -1);
  if (libmake(temp, dirsize) != 0) return compactdone(temp, src, -1, -1);
  int16_t t = ch_.chopen(temp, dosio::kModeUpdate);
  if (t < 0) return compactdone(temp, src, -1, -1);
  const int16_t tch = t;
  if (slots == 0) return compactdone(temp, src, t, -1);
  if (old == nullptr) {  // the walk's duplicate table
    duptable_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(slots) * kSlotBytes]());
    dupslots_ = slots;
    if (duptable_ == nullptr) return compactdone(temp, src, t, -1);
  }

  Expect e;
  e.hdr.dircap = dirsize;
  if (!copylive(src, old.get(), t, e)) return compactdone(temp, src, t, -1);
  // What DOS took whole may still not be what the file holds: it is read
  // back once the handle is closed.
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

// The new file is read back before it replaces the old one: its header,
// its directory and its blocks must be what was copied into it.
bool Library::verifycopy(const char* temp, const Expect& e) {
  int16_t v = ch_.chopen(temp, dosio::kModeRead);
  if (v < 0) return false;
  const Channel& rec = ch_.record(v);
  bool ok = verifyhead(v, e) && verifydir(v, e);
  // The blocks are read straight through the channel's DOS handle, in large
  // pieces: the channel only reads, so nothing of it is pending.
  if (ok) {
    ok =
        verifyblocks(rec.handle, static_cast<int32_t>(format::datastart(kLongHeader, e.hdr.dircap)),
                     rec.size, e);
  }
  (void)ch_.chclose(v);  // read only
  return ok;
}

bool Library::verifyhead(int16_t v, const Expect& e) {
  const Channel& rec = ch_.record(v);
  const LibHeader* h = libhead(v);
  return h != nullptr && (rec.flags & dosio::kShortForm) == 0 && h->entries == e.hdr.entries &&
         h->dircap == e.hdr.dircap && h->dirused == e.hdr.dirused && h->dirdead == 0 &&
         h->datadead == 0 && h->fileend == rec.size &&
         format::datastart(kLongHeader, h->dircap) <= rec.size;
}

bool Library::verifydir(int16_t v, const Expect& e) {
  StreamDigest entries;
  char name[kNameMax + 1];
  int32_t start = 0;
  if (librewind(v) < 0) return false;
  for (int32_t p; (p = dirnext(v, name, &start)) >= 0;) {
    if (p == 0) return false;  // a compacted directory holds no deleted entry
    entries.add32(p);
    entries.add(name, std::strlen(name));
  }
  return walkdone(v) && entries.value() == e.entries;
}

// [at, size) of the file must be a chain of whole blocks whose lengths and
// bytes are the ones copied.
bool Library::verifyblocks(int16_t fh, int32_t at, int32_t size, const Expect& e) {
  BlockChain chain(dos_, fh, at, size, 4, PieceReader::kLargePiece);
  StreamDigest data;
  int32_t pos = 0;
  int32_t len = 0;
  BlockChain::Step step = BlockChain::Step::kBlock;
  while (step == BlockChain::Step::kBlock) step = chain.next(&pos, &len, &data);
  return step == BlockChain::Step::kEnd && data.value() == e.data.value();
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
