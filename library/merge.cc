// Members of one library merged into another and the result compacted, in
// one stream: the new file is written once, from the old file's bytes and
// the merged members, as creating the members one after another and then a
// forced compaction would leave it. The old file is only read: its header
// and directory at once, its members through a window of large reads.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "library/internal.h"
#include "library/library.h"

namespace library {

using dosio::LibHeader;
using namespace detail;

namespace {

constexpr int32_t kPiece = 32767;  // the most one DOS call moves

// What the channels make of each byte on its way between file and name.
const std::array<uint8_t, 256> kXlat = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<size_t>(c)] =
        static_cast<uint8_t>(dosio::Channels::xlatchar(static_cast<int16_t>(c)));
  return t;
}();

// A name as lookups compare it (a to z upper-cased), NUL-padded.
using Key = std::array<char, kNameMax + 2>;
static_assert(sizeof(Key) == 2 * sizeof(uint64_t), "a key is compared as two words");

// A key's hash, from its two 8-byte words.
uint64_t keyhash(const Key& k) {
  uint64_t w[2];
  std::memcpy(w, k.data(), sizeof w);
  return NumberTable::hash(w[0] ^ NumberTable::hash(w[1]));
}

Key keyof(const char* name, size_t len) {
  Key k{};
  for (size_t i = 0; i < len && i < static_cast<size_t>(kNameMax); ++i) {
    const char c = name[i];
    k[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  }
  return k;
}

}  // namespace

// One entry of the directory as the merge leaves it: a member of the old
// file (its position), one of the merged ones (its number), or deleted.
struct Library::MergeSlot {
  std::string name;
  int32_t pos = 0;
  int32_t fresh = -1;
  bool live() const { return pos > 0 || fresh >= 0; }
};

// The old library and what the merge makes of its directory.
struct Library::MergePlan {
  int16_t in = -1;                 // the old file's handle
  int64_t size = 0;                // its length
  std::vector<uint8_t> front;      // its header and directory area
  std::vector<MergeSlot> dir;      // in directory order
  std::vector<int32_t> oldlive;    // the old live entries' positions
  std::vector<std::string> fresh;  // the merged members' bytes, in list order
  std::vector<Key> keys;           // each slot's name as lookups compare it
  NumberTable slots;               // the slots by those names
};

// The slot of the entry named k, or -1 and slot is held for k from now on.
int64_t Library::findslot(MergePlan& m, const Key& k, size_t slot) {
  if (m.keys.size() <= slot) m.keys.resize(slot + 1);
  m.keys[slot] = k;
  return m.slots.findadd(keyhash(k), static_cast<int32_t>(slot),
                         [&](int32_t n) { return m.keys[static_cast<size_t>(n)] == k; });
}

// The old file's directory read from its bytes. Only a library that every
// walk reads exactly so is taken: the long form, a header that matches the
// file, entries that fill the used directory exactly with names of 1 to 14
// characters holding no NUL, no name twice (ignoring case), and every live
// entry's position in the data area (its block is checked whole, and at a
// link of the data area's chain, as it is copied).
bool Library::planold(MergePlan& m) {
  const std::vector<uint8_t>& f = m.front;
  const int64_t size = m.size;
  LibHeader h;
  unpackhead(f.data() + kFormBytes, false, &h);
  const int32_t start = dirstart(kLongHeader);
  const int64_t first = static_cast<int64_t>(f.size());
  m.dir.reserve(static_cast<size_t>(livecount(h)) + 16);
  m.keys.reserve(static_cast<size_t>(livecount(h)) + 16);
  m.slots.reserve(static_cast<size_t>(livecount(h)) + 16);
  const int64_t end = int64_t{start} + h.dirused;
  int64_t at = start;
  int32_t live = 0;
  while (at < end) {
    if (end - at < kEntryOverhead) return false;
    const auto* lf = static_cast<const uint8_t*>(
        std::memchr(f.data() + at + 4, '\n', static_cast<size_t>(end - at - 4)));
    if (lf == nullptr) return false;
    const int64_t len = lf - (f.data() + at + 4);
    if (len < 1 || len > kNameMax) return false;
    MergeSlot s;
    s.pos = get32(f.data() + at);
    s.name.assign(reinterpret_cast<const char*>(f.data() + at + 4), static_cast<size_t>(len));
    for (char& c : s.name) {
      if (c == 0) return false;
      c = static_cast<char>(kXlat[static_cast<uint8_t>(c)]);
    }
    if (s.pos < 0) return false;
    if (s.pos > 0) {
      // The block's length is read as the member is copied.
      if (!prefixinside(s.pos, kLongPrefix, first, size)) return false;
      m.oldlive.push_back(s.pos);
      ++live;
    }
    if (findslot(m, keyof(s.name.data(), s.name.size()), m.dir.size()) >= 0)
      return false;  // a name twice
    m.dir.push_back(std::move(s));
    at += len + kEntryOverhead;
  }
  return live == livecount(h);
}

// The list's members created in turn, as libfind with create 1 creates
// them: a name the directory holds (its first entry, live or deleted) keeps
// that entry, its place and its spelling, and points it at the new member;
// any other name becomes a new entry at the end. false when a name is not
// one the directory would hold as it is given, a member is missing from
// from or cannot be read whole, or a limit of the format would stop a
// create.
bool Library::planlist(MergePlan& m, int16_t from, const char* list) {
  LibHeader h;
  unpackhead(m.front.data() + kFormBytes, false, &h);
  int64_t dirused = h.dirused;
  int32_t live = livecount(h);
  // The merged copy grows before it is compacted: moved members and the new
  // ones must keep every position of it within 32 bits.
  int64_t grown = 2 * m.size;
  for (const char* name = list; *name != '\0'; name += std::strlen(name) + 1) {
    const size_t len = std::strlen(name);
    if (len > static_cast<size_t>(kNameMax) || std::strchr(name, '\n') != nullptr) return false;
    if (libfind(from, name, 0) != 0) return false;
    const int32_t want = ch_.record(from).winleft;
    std::string bytes(static_cast<size_t>(want), '\0');
    for (int32_t done = 0; done < want;) {
      const auto n = static_cast<int16_t>(std::min<int32_t>(want - done, kPiece));
      if (ch_.chread(from, bytes.data() + done, n) != n) return false;
      done += n;
    }
    grown += 4 + int64_t{want} + entrysize(static_cast<int64_t>(len));
    if (grown > INT32_MAX / 2) return false;
    const int32_t fresh = static_cast<int32_t>(m.fresh.size());
    m.fresh.push_back(std::move(bytes));
    const int64_t at = findslot(m, keyof(name, len), m.dir.size());
    if (at >= 0) {
      MergeSlot& s = m.dir[static_cast<size_t>(at)];
      if (!s.live()) {
        if (live >= kCountMask) return false;
        ++live;
      }
      s.pos = 0;
      s.fresh = fresh;
      continue;
    }
    const int32_t size = entrysize(static_cast<int64_t>(len));
    if (live >= kCountMask || dirused + size > kMaxDirSize) return false;
    dirused += size;
    ++live;
    m.dir.push_back(MergeSlot{name, 0, fresh});
  }
  return true;
}

bool Library::anylive(const MergePlan& m) {
  return std::any_of(m.dir.begin(), m.dir.end(), [](const MergeSlot& s) { return s.live(); });
}

// The old file's header and directory area, and its length: false when
// it is no long-form library whose header matches the file.
bool Library::readfront(MergePlan& m) {
  const int32_t size = dos_.sysseek(m.in, 0, 2);
  uint8_t head[kNewLibrary];
  if (size < kNewLibrary || dos_.sysseek(m.in, 0, 0) != 0 || !readall(m.in, head, kNewLibrary)) {
    return false;
  }
  LibHeader h;
  unpackhead(head + kFormBytes, false, &h);
  const int64_t first = format::datastart(kLongHeader, h.dircap);
  if (get16(head) != 0x8000 || !headsane(h) || h.fileend != size || first > size) return false;
  m.size = size;
  m.front.assign(head, head + kNewLibrary);
  m.front.resize(static_cast<size_t>(first));
  return readall(m.in, m.front.data() + kNewLibrary, first - kNewLibrary);
}

// n bytes at the handle's position, in full DOS calls.
bool Library::readall(int16_t h, uint8_t* to, int64_t n) {
  for (int64_t done = 0; done < n;) {
    const auto k = static_cast<int16_t>(std::min<int64_t>(n - done, kPiece));
    if (dos_.sysread(h, to + done, k) != k) return false;
    done += k;
  }
  return true;
}

// The new file as it goes out: the members behind the room left for the
// header and the directory, gathered into full DOS writes, then the
// directory and the header over that room. Old members that follow one
// another in the window go out straight from it, in one stretch, so that
// their bytes are not copied on the way.
struct Library::MergeOut {
  static constexpr size_t kWindow = 4 * static_cast<size_t>(kPiece);
  int16_t fh = -1;
  std::vector<uint8_t> buf;                         // bytes not yet written
  std::vector<uint8_t> win;                         // a window on the old file
  int64_t winat = 0;                                // where it begins (its size: what it holds)
  int64_t end = 0;                                  // the new file's length so far
  int64_t spanat = 0;                               // a stretch of the window not yet written,
  int64_t spanlen = 0;                              // going out behind the buffered bytes
  std::vector<std::pair<int32_t, int32_t>> blocks;  // the old blocks copied: position, length
};

bool Library::put(MergeOut& o, const uint8_t* p, size_t n, StreamDigest* d) {
  if (!flushspan(o)) return false;
  if (d != nullptr) d->add(p, n);
  o.buf.insert(o.buf.end(), p, p + n);
  o.end += static_cast<int64_t>(n);
  return o.buf.size() < static_cast<size_t>(kPiece) || drain(o, false);
}

// The buffered bytes in full DOS writes (all of them when all is set).
bool Library::drain(MergeOut& o, bool all) {
  size_t sent = 0;
  while (o.buf.size() - sent >= static_cast<size_t>(kPiece) || (all && sent < o.buf.size())) {
    const auto n = static_cast<int16_t>(std::min<size_t>(o.buf.size() - sent, kPiece));
    if (dos_.syswrite(o.fh, o.buf.data() + sent, n) != n) return false;
    sent += static_cast<size_t>(n);
  }
  o.buf.erase(o.buf.begin(), o.buf.begin() + static_cast<std::ptrdiff_t>(sent));
  return true;
}

// The window's stretch written out, in full DOS writes.
bool Library::flushspan(MergeOut& o) {
  if (o.spanlen == 0) return true;
  const uint8_t* p = o.win.data() + (o.spanat - o.winat);
  for (int64_t done = 0; done < o.spanlen;) {
    const auto n = static_cast<int16_t>(std::min<int64_t>(o.spanlen - done, kPiece));
    if (dos_.syswrite(o.fh, p + done, n) != n) return false;
    done += n;
  }
  o.spanlen = 0;
  return true;
}

// n bytes at pos of the window, which is at pos of the old file, out next.
bool Library::putspan(MergeOut& o, int64_t pos, int64_t n, StreamDigest* d) {
  if (d != nullptr) d->add(o.win.data() + (pos - o.winat), static_cast<size_t>(n));
  o.end += n;
  if (o.spanlen > 0 && o.spanat + o.spanlen == pos) {
    o.spanlen += n;
    return true;
  }
  // What was buffered goes out before the window's bytes.
  if (!flushspan(o) || !drain(o, true)) return false;
  o.spanat = pos;
  o.spanlen = n;
  return true;
}

// n bytes of the old file from pos on, through the window, to the new one.
bool Library::copyold(const MergePlan& m, MergeOut& o, int64_t pos, int64_t n, StreamDigest* d,
                      uint8_t* keep) {
  while (n > 0) {
    const int64_t held = static_cast<int64_t>(o.win.size());
    if (pos < o.winat || pos >= o.winat + held) {
      if (!flushspan(o)) return false;  // it points into the window
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(MergeOut::kWindow), m.size - pos);
      o.win.resize(static_cast<size_t>(want));
      o.winat = pos;
      if (want <= 0 || dos_.sysseek(m.in, static_cast<int32_t>(pos), 0) != pos ||
          !readall(m.in, o.win.data(), want)) {
        o.win.clear();
        return false;
      }
      continue;
    }
    const int64_t k = std::min<int64_t>(n, o.winat + held - pos);
    const uint8_t* p = o.win.data() + (pos - o.winat);
    if (keep != nullptr) {
      std::memcpy(keep, p, static_cast<size_t>(k));
      keep += k;
    } else if (!putspan(o, pos, k, d)) {
      return false;
    }
    pos += k;
    n -= k;
  }
  return true;
}

// One member out behind the last: an old one (its block checked whole in
// the old data area) or a merged one, its length prefix first.
bool Library::putmember(const MergePlan& m, MergeOut& o, const MergeSlot& s, StreamDigest* d) {
  uint8_t prefix[kLongPrefix];
  if (s.pos > 0) {
    if (!copyold(m, o, s.pos, kLongPrefix, nullptr, prefix)) return false;
    const int32_t len = get32(prefix);
    const auto first = static_cast<int64_t>(m.front.size());
    if (!blockinside(s.pos, len, kLongPrefix, first, m.size)) return false;
    if (o.end + kLongPrefix + len > INT32_MAX) return false;
    o.blocks.emplace_back(s.pos, len);
    return copyold(m, o, s.pos, kLongPrefix + int64_t{len}, d, nullptr);
  }
  const std::string& b = m.fresh[static_cast<size_t>(s.fresh)];
  put32(prefix, static_cast<int32_t>(b.size()));
  return put(o, prefix, kLongPrefix, d) &&
         put(o, reinterpret_cast<const uint8_t*>(b.data()), b.size(), d);
}

// The compacted file: the live entries in directory order, and each member
// once, where the first entry naming it stands; an entry whose member went
// out before is an alias of it. What the read-back must find goes into e.
bool Library::writemerged(const MergePlan& m, MergeOut& o, Expect& e) {
  int32_t dirsize = 0;
  for (const MergeSlot& s : m.dir) {
    if (s.live()) dirsize += entrysize(static_cast<int64_t>(s.name.size()));
  }
  e.hdr = LibHeader{};
  e.hdr.dircap = dirsize;
  e.hdr.dirused = dirsize;
  const int64_t first = format::datastart(kLongHeader, dirsize);
  std::vector<uint8_t> front(static_cast<size_t>(first));
  if (!put(o, front.data(), front.size(), nullptr)) return false;  // the room, filled last
  // The old members' positions, each once, sorted, and where each goes.
  std::vector<int32_t> oldpos = m.oldlive;
  std::sort(oldpos.begin(), oldpos.end());
  oldpos.erase(std::unique(oldpos.begin(), oldpos.end()), oldpos.end());
  std::vector<int32_t> oldat(oldpos.size());
  std::vector<int32_t> freshat(m.fresh.size());  // merged member: new position
  StreamDigest entries;
  size_t d = static_cast<size_t>(dirstart(kLongHeader));  // the next entry's place
  for (const MergeSlot& s : m.dir) {
    if (!s.live()) continue;
    int32_t& at = s.pos > 0
                      ? oldat[static_cast<size_t>(
                            std::lower_bound(oldpos.begin(), oldpos.end(), s.pos) - oldpos.begin())]
                      : freshat[static_cast<size_t>(s.fresh)];
    if (at == 0) {
      at = static_cast<int32_t>(o.end);
      if (!putmember(m, o, s, &e.data)) return false;
    }
    put32(front.data() + d, at);
    d += 4;
    for (char c : s.name) front[d++] = kXlat[static_cast<uint8_t>(c)];
    front[d++] = dosio::kLF;
    entries.add32(at);
    entries.add(s.name.data(), s.name.size());
    e.hdr.entries += 1;
  }
  e.hdr.fileend = static_cast<int32_t>(o.end);
  e.entries = entries.value();
  put16(front.data(), 0x8000);
  packhead(e.hdr, front.data() + kFormBytes);
  if (!flushspan(o) || !drain(o, true) || dos_.sysseek(o.fh, 0, 0) != 0) return false;
  o.buf.swap(front);
  return drain(o, true);
}

// The old data area must be a chain of whole blocks up to the end of the
// file, each of the old directory's live entries at one of its links, as
// the merge into a copy needs it (its growth moves blocks along that
// chain). The lengths of the blocks copied are known; the others' are read
// through the window.
bool Library::chainwhole(const MergePlan& m, MergeOut& o) {
  std::vector<int32_t> live = m.oldlive;
  std::sort(live.begin(), live.end());
  std::sort(o.blocks.begin(), o.blocks.end());
  const auto first = static_cast<int64_t>(m.front.size());
  size_t nextlive = 0;
  size_t nextknown = 0;
  int64_t at = first;
  while (at < m.size) {
    while (nextlive < live.size() && live[nextlive] == at) ++nextlive;
    if (nextlive < live.size() && live[nextlive] < at) return false;  // inside a block
    while (nextknown < o.blocks.size() && o.blocks[nextknown].first < at) ++nextknown;
    int32_t len = 0;
    if (nextknown < o.blocks.size() && o.blocks[nextknown].first == at) {
      len = o.blocks[nextknown].second;
    } else {
      uint8_t prefix[kLongPrefix];
      if (!prefixinside(at, kLongPrefix, first, m.size) ||
          !copyold(m, o, at, kLongPrefix, nullptr, prefix)) {
        return false;
      }
      len = get32(prefix);
    }
    if (!blockinside(at, len, kLongPrefix, first, m.size)) return false;
    at += kLongPrefix + int64_t{len};
  }
  return at == m.size && nextlive == live.size();
}

int16_t Library::libmergecompact(const char* name, int16_t from, const char* list,
                                 const char* out) {
  if (name == nullptr || list == nullptr || out == nullptr) return 1;
  MergePlan m;
  m.in = dos_.sysopen(name, dosio::kModeRead);
  if (m.in < 0) return 1;
  int16_t r = 1;
  bool made = false;
  try {
    // A compaction leaves a library without live entries as it is.
    if (readfront(m) && planold(m) && planlist(m, from, list) && anylive(m)) {
      made = true;
      r = writeout(m, out);
    }
  } catch (const std::bad_alloc&) {
    r = 1;  // planning ran out of memory; writing catches its own
  }
  (void)dos_.sysclose(m.in);  // read only
  if (r != 0 && made)
    (void)dos_.sysunlink(out);  // a leftover is removed by the next run's recovery
  return r;
}

// The planned file written as out, closed and read back: 0; 1 the old
// file's data area turned out no whole chain; -1 a write or the read-back
// failed.
int16_t Library::writeout(const MergePlan& m, const char* out) {
  MergeOut o;
  o.fh = dos_.syscreate(out);
  if (o.fh < 0) return -1;
  o.buf.reserve(2 * static_cast<size_t>(kPiece));
  Expect e;
  bool ok = false;
  bool chain = false;
  try {
    ok = writemerged(m, o, e);
    chain = ok && chainwhole(m, o);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  const bool closed = dos_.sysclose(o.fh) == 0;
  if (ok && !chain) return 1;
  return ok && closed && verifycopy(out, e) ? 0 : -1;
}

}  // namespace library
