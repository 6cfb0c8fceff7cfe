// The read side of library files: the header, the directory walk, lookup by
// name and the member window.
#include <cstring>
#include <new>

#include "library/index.h"
#include "library/internal.h"
#include "library/library.h"

namespace library {

using dosio::Channel;
using dosio::LibHeader;
using namespace detail;

Library::Library(dosio::Dos& dos, dosio::Channels& channels) : dos_(dos), ch_(channels) {
  ch_.set_hooks(this);
}

Library::~Library() {
  ch_.set_hooks(nullptr);
}

bool Library::validch(int16_t ch) {
  return ch >= 0 && ch < dosio::kChannels && ch_.record(ch).handle >= 0;
}

LibHeader* Library::libhead(int16_t ch) {
  if (!validch(ch)) return nullptr;
  Channel& rec = ch_.record(ch);
  if (rec.libhdr != nullptr) return rec.libhdr.get();
  if (ch_.chseek(ch, 0, 0) != 0) return nullptr;
  int16_t form = ch_.chgetw(ch);
  if ((form & 0x7FFF) != 0) return nullptr;  // also a failed read (-1)
  bool shortform = form == 0;
  int16_t h = shortform ? kShortHeader : kLongHeader;
  uint8_t raw[kLongHeader] = {};
  if (ch_.chread(ch, raw, h) != h) return nullptr;
  LibHeader parsed;
  unpackhead(raw, shortform, &parsed);
  if (shortform) parsed.fileend = rec.size;
  // A used directory larger than its area (or negative sizes) would make
  // every new entry land in the data area or the header. The other counts
  // are only read by the writes that keep them; a directory area that runs
  // past the end of the file is refused by those writes (addentry).
  if (!headsane(parsed)) return nullptr;
  rec.libhdr.reset(new (std::nothrow) LibHeader(parsed));
  if (rec.libhdr == nullptr) return nullptr;
  keepbroken_[ch] = false;
  pendpos_[ch] = 0;  // a new file on this channel: nothing created on it yet
  pendlen_[ch] = -1;
  if (shortform) rec.flags |= dosio::kShortForm;
  return rec.libhdr.get();
}

void Library::keepbroken(int16_t ch) {
  if (validch(ch)) keepbroken_[ch] = true;
}

int16_t Library::hdrsize(int16_t ch) {
  if (ch < 0 || ch >= dosio::kChannels) return kLongHeader;
  return (ch_.record(ch).flags & dosio::kShortForm) ? kShortHeader : kLongHeader;
}

int64_t Library::datastart(int16_t ch) {
  const LibHeader* hdr = libhead(ch);
  return hdr == nullptr ? -1 : format::datastart(hdrsize(ch), hdr->dircap);
}

int32_t Library::librewind(int16_t ch) {
  if (ch < 0 || ch >= dosio::kChannels) return -1;
  Channel& rec = ch_.record(ch);
  rec.walkpos = -1;
  LibHeader* hdr = libhead(ch);
  if (hdr == nullptr) return -1;
  int32_t first = ch_.chseek(ch, dirstart(hdrsize(ch)), 0);
  if (first < 0) return -1;
  rec.walkpos = first;
  rec.walkused = hdr->dirused;
  rec.flags |= dosio::kWalking;
  return livecount(*hdr);
}

bool Library::walkdone(int16_t ch) {
  const Channel& rec = ch_.record(ch);
  return rec.walkpos == dirstart(hdrsize(ch)) + rec.walkused;
}

int32_t Library::dirnext(int16_t ch, char* name, int32_t* start) {
  if (ch < 0 || ch >= dosio::kChannels) return -1;
  Channel& rec = ch_.record(ch);
  int32_t end = dirstart(hdrsize(ch)) + rec.walkused;
  if (rec.walkpos < 0 || rec.walkpos >= end) {
    rec.flags &= ~dosio::kWalking;
    return -1;
  }
  int32_t here = rec.walkpos;
  if (start != nullptr) *start = here;
  int32_t pos = ch_.chgetl(ch);
  int16_t ended = ch_.chgets(ch, name, kNameMax + 1);
  if (ended < 0) name[0] = '\0';
  rec.walkpos = ch_.chtell(ch, 1);
  // An entry must end with its line feed inside the used directory; anything
  // else is damage, and the walk stops there rather than reading on into the
  // member data. A longer name than 14 characters is cut, and the walk goes
  // on behind its line feed: callers take an entry's start from here, never
  // from its name.
  bool whole = ended == 10 && rec.walkpos <= end;
  if (pos < 0 || !whole) {
    rec.flags &= ~dosio::kWalking;
    rec.walkpos = -1;  // ended by damage or a failed read, not at the end
    return -1;
  }
  return pos;
}

int32_t Library::libnext(int16_t ch, char* name) {
  if (ch < 0 || ch >= dosio::kChannels) return -1;
  Channel& rec = ch_.record(ch);
  if ((rec.flags & dosio::kWalking) == 0) return -1;
  if (ch_.chseek(ch, rec.walkpos, 0) < 0) return -1;
  int32_t start = 0;
  return livenext(ch, name, &start);
}

int32_t Library::livenext(int16_t ch, char* name, int32_t* start) {
  int32_t pos = 0;
  while ((pos = dirnext(ch, name, start)) == 0) {
  }
  return pos < 0 ? 0 : pos;
}

int32_t Library::dirfind(int16_t ch, const char* name, int32_t* start) {
  if (librewind(ch) < 0) return -1;
  if (DirIndex* d = lookupindex(ch)) {
    int32_t pos = indexfind(ch, *d, name, start);
    // The channel is left as the walk leaves it: reading, just behind the
    // last byte it took, with that byte's block in the buffer, so that what
    // is read next comes from the same place as after a walk.
    Channel& rec = ch_.record(ch);
    const int32_t at = pos >= 0 ? rec.walkpos : dirstart(hdrsize(ch)) + rec.walkused;
    if (at == dirstart(hdrsize(ch))) return pos;  // the walk took nothing
    if (ch_.chseek(ch, at - 1, 0) == at - 1 && ch_.chgetc(ch) >= 0) return pos;
    rec.flags &= ~dosio::kWalking;
    rec.walkpos = -1;
    return -1;
  }
  char buf[kNameMax + 1];
  int32_t here = 0;
  for (;;) {
    int32_t pos = dirnext(ch, buf, &here);
    if (pos < 0) return -1;
    if (namecmp(buf, name) == 0) {
      if (start != nullptr) *start = here;
      return pos;
    }
  }
}

int16_t Library::libfind(int16_t ch, const char* name, int16_t create) {
  if (name == nullptr) name = "";
  if (create != 0) {
    if (libhead(ch) == nullptr) return -1;
    int32_t start = 0;
    // The old member must be counted dead before its entry is re-pointed.
    if (dirfind(ch, name, &start) > 0 && libdelete(ch, name) != 0) return -1;
    Channel& rec = ch_.record(ch);
    int32_t end = rec.size;
    if (addentry(ch, name, end, 1) != 0) return -1;  // notes the entry in newentry_
    int32_t at = ch_.chseek(ch, 0, 2);
    if (at < 0) return -1;
    rec.memberpos = at;
    pendpos_[ch] = at;
    pendlen_[ch] = -1;
    if (putlen(ch, 0) != 0) return -1;
    rec.winleft = 0;
    rec.flags |= dosio::kWindow;
    return 0;
  }
  int32_t pos = dirfind(ch, name, nullptr);
  if (pos <= 0) return 1;
  // A window must never be longer than the bytes the file holds: the block
  // has to lie wholly in the data area.
  Channel& rec = ch_.record(ch);
  const int32_t width = prefixwidth((rec.flags & dosio::kShortForm) != 0);
  const int64_t first = datastart(ch);
  if (!prefixinside(pos, width, first, rec.size)) return -1;
  if (ch_.chseek(ch, pos, 0) != pos) return -1;
  int32_t len = getlen(ch);
  if (!blockinside(pos, len, width, first, rec.size)) return -1;
  rec.winleft = len;
  rec.memberpos = pos;
  rec.flags |= dosio::kWindow;
  return 0;
}

int32_t Library::foundsize(int16_t ch, int32_t start) {
  const int32_t after = ch_.record(ch).walkpos;
  return after > start ? after - start : kEntryOverhead;
}

int32_t Library::findentry(int32_t pos, int16_t ch) {
  if (librewind(ch) < 0) return -1;
  char buf[kNameMax + 1];
  int32_t start = 0;
  for (;;) {
    int32_t p = livenext(ch, buf, &start);
    if (p <= 0) return -1;
    if (p == pos) return start;
  }
}

int32_t Library::getlen(int16_t ch) {
  if ((ch_.record(ch).flags & dosio::kShortForm) != 0) {
    return static_cast<int32_t>(ch_.chgetw(ch));  // sign-extended
  }
  return ch_.chgetl(ch);
}

int16_t Library::namecmp(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (size_t i = 0;; ++i) {
    auto ca = static_cast<uint8_t>(a[i]);
    auto cb = static_cast<uint8_t>(b[i]);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<uint8_t>(ca - 32);
    if (cb >= 'a' && cb <= 'z') cb = static_cast<uint8_t>(cb - 32);
    if (ca != cb) return static_cast<int16_t>(ca - cb);
    if (a[i] == '\0') return 0;
  }
}

}  // namespace library
