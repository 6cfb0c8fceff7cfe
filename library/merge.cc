// Members of one library merged into another and the result compacted, in
// one stream: the new file is written once, from the old file's bytes and
// the merged members, as creating the members one after another and then a
// forced compaction would leave it. The old file is only read.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "library/index.h"
#include "library/internal.h"
#include "library/library.h"

namespace library {

using dosio::LibHeader;
using namespace detail;

namespace {

constexpr int32_t kPiece = 32767;  // the most one DOS call moves

// One entry of the directory as the merge leaves it: a member of the old
// file (its position), one of the merged ones (its number), or deleted.
struct Slot {
  std::string name;
  int32_t pos = 0;
  int32_t fresh = -1;
  bool live() const { return pos > 0 || fresh >= 0; }
};

}  // namespace

// One member of the new file: its bytes, in the old file's or a merged one.
struct Library::Piece {
  const uint8_t* bytes = nullptr;
  int32_t len = 0;
};

// The old library and what the merge makes of its directory.
struct Library::MergePlan {
  std::vector<uint8_t> old;                       // the whole old file
  std::vector<Slot> dir;                          // in directory order
  std::vector<std::string> fresh;                 // the merged members' bytes, in list order
  std::unordered_map<std::string, size_t> first;  // key: slot of its first entry
};

// The old file's directory read from its bytes. Only a library that every
// walk reads exactly so is taken: the long form, a header that matches the
// file, entries that fill the used directory exactly with names of 1 to 14
// characters holding no NUL, no name twice (ignoring case), and every live
// entry's block whole in the data area.
bool Library::planold(MergePlan& m) {
  const std::vector<uint8_t>& f = m.old;
  const int64_t size = static_cast<int64_t>(f.size());
  if (size < kNewLibrary || get16(f.data()) != 0x8000) return false;
  LibHeader h;
  unpackhead(f.data() + kFormBytes, false, &h);
  const int32_t start = dirstart(kLongHeader);
  const int64_t first = format::datastart(kLongHeader, h.dircap);
  if (!headsane(h) || h.fileend != size || first > size) return false;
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
    Slot s;
    s.pos = get32(f.data() + at);
    for (int64_t k = 0; k < len; ++k) {
      const uint8_t c = f[static_cast<size_t>(at + 4 + k)];
      if (c == 0) return false;
      s.name += static_cast<char>(dosio::Channels::xlatchar(c));
    }
    if (s.pos < 0) return false;
    if (s.pos > 0) {
      if (!prefixinside(s.pos, kLongPrefix, first, size)) return false;
      if (!blockinside(s.pos, get32(f.data() + s.pos), kLongPrefix, first, size)) return false;
      ++live;
    }
    if (!m.first.emplace(DirIndex::key(s.name.c_str()), m.dir.size()).second) return false;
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
  unpackhead(m.old.data() + kFormBytes, false, &h);
  int64_t dirused = h.dirused;
  int32_t live = livecount(h);
  // The merged copy grows before it is compacted: moved members and the new
  // ones must keep every position of it within 32 bits.
  int64_t grown = 2 * static_cast<int64_t>(m.old.size());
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
    auto at = m.first.find(DirIndex::key(name));
    if (at != m.first.end()) {
      Slot& s = m.dir[at->second];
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
    m.first.emplace(DirIndex::key(name), m.dir.size());
    m.dir.push_back(Slot{name, 0, fresh});
  }
  return true;
}

// The compacted file: header, the live entries in directory order, and
// each member once, where the first entry naming it stands; an entry whose
// member went out before is an alias of it. The front (header and
// directory) goes into out, the members' bytes into the pieces, in file
// order; what the read-back must find goes into e.
void Library::planout(const MergePlan& m, Expect& e, std::vector<uint8_t>* out,
                      std::vector<Piece>* pieces) {
  int32_t dirsize = 0;
  for (const Slot& s : m.dir) {
    if (s.live()) dirsize += entrysize(static_cast<int64_t>(s.name.size()));
  }
  e.hdr = LibHeader{};
  e.hdr.dircap = dirsize;
  e.hdr.dirused = dirsize;
  out->assign(static_cast<size_t>(format::datastart(kLongHeader, dirsize)), 0);
  int64_t end = static_cast<int64_t>(out->size());
  std::unordered_map<int32_t, int32_t> oldat;    // old position: new
  std::vector<int32_t> freshat(m.fresh.size());  // merged member: new position
  StreamDigest entries;
  size_t d = static_cast<size_t>(dirstart(kLongHeader));  // the next entry's place
  for (const Slot& s : m.dir) {
    if (!s.live()) continue;
    int32_t& at = s.pos > 0 ? oldat[s.pos] : freshat[static_cast<size_t>(s.fresh)];
    if (at == 0) {
      Piece p;
      if (s.pos > 0) {
        p.len = get32(m.old.data() + s.pos);
        p.bytes = m.old.data() + s.pos + kLongPrefix;
      } else {
        const std::string& b = m.fresh[static_cast<size_t>(s.fresh)];
        p.len = static_cast<int32_t>(b.size());
        p.bytes = reinterpret_cast<const uint8_t*>(b.data());
      }
      at = static_cast<int32_t>(end);
      end += kLongPrefix + int64_t{p.len};
      uint8_t prefix[kLongPrefix];
      put32(prefix, p.len);
      e.data.add(prefix, kLongPrefix);
      e.data.add(p.bytes, static_cast<size_t>(p.len));
      pieces->push_back(p);
    }
    put32(out->data() + d, at);
    d += 4;
    for (char c : s.name) {
      (*out)[d++] = static_cast<uint8_t>(dosio::Channels::xlatchar(static_cast<uint8_t>(c)));
    }
    (*out)[d++] = dosio::kLF;
    entries.add32(at);
    entries.add(s.name.data(), s.name.size());
    e.hdr.entries += 1;
  }
  e.hdr.fileend = static_cast<int32_t>(end);
  e.entries = entries.value();
  put16(out->data(), 0x8000);
  packhead(e.hdr, out->data() + kFormBytes);
}

// The front and then the pieces, each with its length prefix, written in
// full DOS calls; false when DOS took less.
bool Library::writeplanned(int16_t h, std::vector<uint8_t>& buf, const std::vector<Piece>& pieces) {
  size_t sent = 0;
  auto flush = [&](bool all) {
    while (buf.size() - sent >= static_cast<size_t>(kPiece) || (all && sent < buf.size())) {
      const auto n = static_cast<int16_t>(std::min<size_t>(buf.size() - sent, kPiece));
      if (dos_.syswrite(h, buf.data() + sent, n) != n) return false;
      sent += static_cast<size_t>(n);
    }
    // What is left moves to the front, so that the buffer stays small.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(sent));
    sent = 0;
    return true;
  };
  if (!flush(false)) return false;
  for (const Piece& p : pieces) {
    uint8_t prefix[kLongPrefix];
    put32(prefix, p.len);
    buf.insert(buf.end(), prefix, prefix + kLongPrefix);
    buf.insert(buf.end(), p.bytes, p.bytes + p.len);
    if (buf.size() >= static_cast<size_t>(kPiece) && !flush(false)) return false;
  }
  return flush(true);
}

// The whole file at name, straight through DOS in large pieces.
bool Library::readwhole(const char* name, std::vector<uint8_t>* bytes) {
  const int16_t h = dos_.sysopen(name, dosio::kModeRead);
  if (h < 0) return false;
  const int32_t size = dos_.sysseek(h, 0, 2);
  bool ok = size >= 0 && dos_.sysseek(h, 0, 0) == 0;
  if (ok) bytes->resize(static_cast<size_t>(size));
  for (int32_t done = 0; ok && done < size;) {
    const auto n = static_cast<int16_t>(std::min<int32_t>(size - done, kPiece));
    ok = dos_.sysread(h, bytes->data() + done, n) == n;
    done += n;
  }
  const bool closed = dos_.sysclose(h) == 0;
  return ok && closed;
}

int16_t Library::libmergecompact(const char* name, int16_t from, const char* list, const char* out,
                                 const std::function<void()>& shown) {
  if (name == nullptr || list == nullptr || out == nullptr) return 1;
  Expect e;
  MergePlan m;
  std::vector<uint8_t> front;
  std::vector<Piece> pieces;
  try {
    if (!readwhole(name, &m.old) || !planold(m) || !planlist(m, from, list)) return 1;
    planout(m, e, &front, &pieces);
    front.reserve(front.size() + 2 * static_cast<size_t>(kPiece));
  } catch (const std::bad_alloc&) {
    return 1;
  }
  if (shown) shown();
  const int16_t h = dos_.syscreate(out);
  if (h < 0) return -1;
  bool ok = false;
  try {
    ok = writeplanned(h, front, pieces);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  const bool closed = dos_.sysclose(h) == 0;
  if (!ok || !closed || !verifycopy(out, e)) {
    (void)dos_.sysunlink(out);  // a leftover is removed by the next run's recovery
    return -1;
  }
  return 0;
}

}  // namespace library
