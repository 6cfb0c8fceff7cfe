// The write side of library files: new libraries, new and deleted members,
// growth of the directory area, and the two hooks the channels call.
#include <algorithm>
#include <cstring>
#include <string>

#include "library/internal.h"
#include "library/library.h"
#include "platform/dos/dos_name.h"

namespace library {

using dosio::Channel;
using dosio::LibHeader;
using namespace detail;

namespace {

int32_t prefixwidth(const Channel& rec) {
  return format::prefixwidth((rec.flags & dosio::kShortForm) != 0);
}

// Writes n zero bytes at the channel's position; false when one is refused.
bool putzeros(dosio::Channels& chans, int16_t ch, int32_t n) {
  static const uint8_t kZeros[dosio::kBufSize] = {};
  while (n > 0) {
    int16_t k = static_cast<int16_t>(std::min<int32_t>(n, dosio::kBufSize));
    if (chans.chwrite(ch, kZeros, k) != k) return false;
    n -= k;
  }
  return true;
}

}  // namespace

int16_t Library::libmake(const char* name, int32_t dirsize) {
  if (name == nullptr || dirsize < 0 || dirsize > kMaxDirSize) return 1;
  int16_t ch = ch_.chopen(name, dosio::kModeCreate);
  if (ch < 0) return 1;
  Channel& rec = ch_.record(ch);
  if (rec.users > 1) {      // the name is open on another channel: never write through it
    (void)ch_.chclose(ch);  // only drops this use
    return 1;
  }
  // The header goes out here and nowhere else: the channel gets none, so
  // the close writes no second one.
  LibHeader hdr;
  hdr.dircap = dirsize;
  hdr.fileend = kNewLibrary + dirsize;
  uint8_t raw[kLongHeader];
  packhead(hdr, raw);
  bool written = ch_.chputw(ch, static_cast<int16_t>(0x8000)) == 0 &&
                 ch_.chwrite(ch, raw, kLongHeader) == kLongHeader && putzeros(ch_, ch, dirsize);
  bool closed = ch_.chclose(ch) == 0;
  if (written && closed) return 0;
  (void)dos_.sysunlink(name);  // a file cut short is no library; a leftover is made anew
  return 1;
}

int16_t Library::libdelete(int16_t ch, const char* name) {
  if (name == nullptr) name = "";
  LibHeader* hdr = libhead(ch);
  if (hdr == nullptr) return 1;
  int32_t start = 0;
  int32_t pos = dirfind(ch, name, &start);
  if (pos <= 0) return 1;
  const int32_t size = foundsize(ch, start);
  if (ch_.chseek(ch, start, 0) != start || ch_.chputl(ch, 0) != 0) return 1;
  noteentry(ch, start, name, 0);
  uint16_t count = livecount(*hdr);
  hdr->entries =
      static_cast<uint16_t>((hdr->entries & kCompactWanted) | (count > 0 ? count - 1 : 0));
  adjust(&hdr->dirdead, size);
  Channel& rec = ch_.record(ch);
  if (rec.flags & dosio::kShortForm) hdr->entries |= kCompactWanted;
  if (findentry(pos, ch) == -1 && ch_.chseek(ch, pos, 0) == pos) {
    int32_t len = getlen(ch);
    if (len > 0) adjust(&hdr->datadead, len);
  }
  markdirty(ch);
  return 0;
}

int16_t Library::addentry(int16_t ch, const char* name, int32_t pos, int16_t follow) {
  if (pos <= 0) return 1;
  LibHeader* hdr = libhead(ch);
  if (hdr == nullptr) return 1;
  // A directory area that runs past the end of the file: the new member
  // would be appended inside it, where the next entry overwrites it.
  if (datastart(ch) > ch_.record(ch).size) return 1;
  char cut[kNameMax + 1] = {};
  std::strncpy(cut, name == nullptr ? "" : name, kNameMax);
  int32_t size = entrysize(static_cast<int64_t>(std::strlen(cut)));
  int32_t start = 0;
  int32_t found = dirfind(ch, cut, &start);
  if (found > 0) {
    if (ch_.chseek(ch, start, 0) != start || ch_.chputl(ch, pos) != 0) return 1;
    noteentry(ch, start, cut, pos);
    markdirty(ch);  // the counts stay, but the file grows: fileend must follow
    newentry_[ch] = start;
    return 0;
  }
  // A walk stopped by damage may have missed an entry of this name.
  if (found < 0 && !walkdone(ch)) return 1;
  // The count has 15 bits; a 32768th live entry would run into the
  // compact-wanted bit.
  if (livecount(*hdr) >= kCountMask) return 1;
  if (found == 0) {
    const int32_t reused = foundsize(ch, start);
    if (ch_.chseek(ch, start, 0) != start || ch_.chputl(ch, pos) != 0) return 1;
    noteentry(ch, start, cut, pos);
    // A damaged header may hold any dirdead: the sum saturates.
    adjust(&hdr->dirdead, -int64_t{reused});
    hdr->dirdead = std::max<int32_t>(hdr->dirdead, 0);
    hdr->entries += 1;
    markdirty(ch);
    newentry_[ch] = start;
    return 0;
  }
  if (int64_t{hdr->dirused} + size > format::kMaxDirSize) return 1;
  int32_t need = hdr->dirused + size;
  if (need > hdr->dircap && growdir(hdr, ch, &pos, follow, need) < 0) return 1;
  int32_t at = dirstart(hdrsize(ch)) + hdr->dirused;
  if (ch_.chseek(ch, at, 0) != at || ch_.chputl(ch, pos) != 0) return 1;
  if (cut[0] != '\0' && ch_.chputs(ch, cut) != 0) return 1;
  if (ch_.chputc(ch, '\n') != 0) return 1;
  noteentry(ch, at, cut, pos);
  hdr->dirused = need;
  hdr->entries += 1;
  markdirty(ch);
  newentry_[ch] = at;
  return 0;
}

int32_t Library::growdir(LibHeader* hdr, int16_t ch, int32_t* pos, int16_t follow, int32_t need) {
  if (hdr == nullptr || pos == nullptr || !validch(ch)) return -1;
  Channel& rec = ch_.record(ch);
  const int32_t width = prefixwidth(rec);
  const int32_t h = hdrsize(ch);
  int32_t cap = hdr->dircap;
  int32_t total = 0;
  bool failed = false;
  while (need > cap) {
    // Where the first member block begins; the area lies inside the file.
    auto first = static_cast<int32_t>(format::datastart(h, cap));
    int32_t end = rec.size;
    if (first == end) {
      int32_t gap = need - cap;
      if (ch_.chseek(ch, 0, 2) != end || !putzeros(ch_, ch, gap)) {
        failed = true;
        break;
      }
      if (follow) *pos += gap;
      cap = need;
      break;
    }
    const int32_t taken = takeblock(hdr, ch, first, end, width, pos, follow);
    if (taken < 0) {
      failed = true;
      break;
    }
    cap += taken;
    total += taken;
  }
  // A fragment left as the last bytes of the file goes with the blocks in
  // front of it: a member appended behind it would break the chain.
  const auto rest = static_cast<int32_t>(rec.size - format::datastart(h, cap));
  if (!failed && rest > 0 && rest < width) {
    cap += rest;
    total += rest;
  }
  // Blocks already taken over belong to the directory area even when a later
  // one could not be moved.
  if (cap != hdr->dircap && !putdircap(hdr, ch, cap)) failed = true;
  return failed ? -1 : total;
}

// The bytes the directory area gains from the data area's first block at
// first (the file ends at end), or -1.
int32_t Library::takeblock(LibHeader* hdr, int16_t ch, int32_t first, int32_t end, int32_t width,
                           int32_t* pos, int16_t follow) {
  // Fewer bytes than a length prefix behind the last whole block: the
  // tail of a zero extension that a full disk cut short (zero bytes read
  // as empty dead blocks up to there). No member can lie in it, so it
  // becomes directory space as it is.
  if (first < end && end - first < width) return end - first;
  // The data area must be a chain of whole blocks; one whose prefix runs
  // past the end is damage.
  if (first > end - width) return -1;
  const int32_t start = findentry(first, ch);
  if (start < 0) return takedead(hdr, ch, first, end, width);
  char name[kNameMax + 1] = {};
  int32_t first_entry = 0;
  if (ch_.chseek(ch, start + 4, 0) != start + 4 || ch_.chgets(ch, name, kNameMax + 1) != 10 ||
      dirfind(ch, name, &first_entry) != first) {
    return -1;  // the name would lead relocate to another block
  }
  const int32_t moved = relocate(name, ch);
  if (moved < 0) return -1;
  if (follow) {
    *pos += moved;
  } else if (*pos == first) {
    *pos = end;  // the block the caller names now lies where relocate put it
  }
  return moved;
}

// The dead block at first, which no entry carries: its size, or -1.
int32_t Library::takedead(LibHeader* hdr, int16_t ch, int32_t first, int32_t end, int32_t width) {
  if (!walkdone(ch) || ch_.chseek(ch, first, 0) != first) return -1;
  const int32_t len = getlen(ch);
  // A block whose length reaches into a live member (bytes a failed
  // session left, with members appended behind them later) is no dead
  // block: taking it over would write the directory over that member.
  if (len < 0 || len > end - first - width || nextlive(ch, first) - first < len + width) return -1;
  adjust(&hdr->datadead, -(int64_t{len} + width));
  return len + width;
}

// The header with the directory area's new size goes out at once: the new
// entry will be written over what was a block, and a file whose header
// still showed that block would have a broken data chain should a later
// write fail. false when it did not reach the file.
bool Library::putdircap(LibHeader* hdr, int16_t ch, int32_t cap) {
  Channel& rec = ch_.record(ch);
  hdr->dircap = cap;
  if (rec.flags & dosio::kShortForm) hdr->entries |= kCompactWanted;
  markdirty(ch);
  uint8_t raw[kLongHeader];
  hdr->fileend = rec.size;
  packhead(*hdr, raw);
  const int16_t h = hdrsize(ch);
  return ch_.chseek(ch, kFormBytes, 0) == kFormBytes && ch_.chwrite(ch, raw, h) == h;
}

int32_t Library::nextlive(int16_t ch, int32_t after) {
  int32_t lowest = INT32_MAX;
  if (librewind(ch) < 0) return -1;
  char buf[kNameMax + 1];
  for (int32_t p; (p = libnext(ch, buf)) > 0;) {
    if (p > after && p < lowest) lowest = p;
  }
  return walkdone(ch) ? lowest : -1;
}

bool Library::clashes(const char* libname, const char* other) {
  std::string a;
  std::string b;
  if (!platform::canonical_part(lastpart(libname), &a)) return false;
  if (!platform::canonical_part(lastpart(other), &b)) return false;
  return a == b;
}

int32_t Library::relocate(const char* name, int16_t ch) {
  if (!validch(ch)) return -1;
  Channel& rec = ch_.record(ch);
  char temp[dosio::kNameSize + 14];
  tempname(temp, ch);
  if (clashes(rec.name.get(), temp)) return -1;
  // Removing the temporary file is cleaning up: a file left behind is made
  // anew by the next create under its name.
  int16_t t = ch_.chopen(temp, dosio::kModeCreate);
  if (t < 0) {
    (void)dos_.sysunlink(temp);  // the create may have made it before the open failed
    return -1;
  }
  if (ch_.record(t).users > 1) {  // the temporary name is in use
    (void)ch_.chclose(t);         // only drops this use
    return -1;
  }
  if (libfind(ch, name, 0) != 0) {
    (void)ch_.chclose(t);  // nothing written through it
    (void)dos_.sysunlink(temp);
    return -1;
  }
  int32_t len = rec.winleft;
  int32_t old = rec.memberpos;
  // Every byte must have reached the temporary file and come back from it
  // before any entry is re-pointed; until then the old block is the member.
  int32_t copied = copyblock(ch, t);
  int16_t closed = ch_.chclose(t);
  if (copied != len || closed != 0) {
    (void)dos_.sysunlink(temp);
    return -1;
  }
  int32_t moved = ch_.chseek(ch, 0, 2);
  if (moved < 0 || putlen(ch, len) != 0) {
    (void)dos_.sysunlink(temp);
    return -1;
  }
  if (len > 0) {
    dosio::ReadChannel back(ch_, temp);
    if (back.get() < 0) {
      (void)dos_.sysunlink(temp);
      return -1;
    }
    copied = copyblock(back.get(), ch);
    back.close();  // the copy's count tells
    if (copied != len) {
      (void)dos_.sysunlink(temp);
      return -1;
    }
  }
  // The copy must be in the file before any entry points at it (a failed
  // write-back shows as a failed positioning), and every entry must point at
  // it before the old block may become directory space.
  bool placed = ch_.chseek(ch, moved, 0) == moved && repoint(ch, old, moved);
  (void)dos_.sysunlink(temp);
  return placed ? len + prefixwidth(rec) : -1;
}

bool Library::repoint(int16_t ch, int32_t oldpos, int32_t newpos) {
  forgetindex(ch);
  if (librewind(ch) < 0) return false;
  char buf[kNameMax + 1];
  bool ok = true;
  int32_t start = 0;
  for (;;) {
    // libnext, with the entry's start: the channel goes back to the walk
    // after each write.
    if ((ch_.record(ch).flags & dosio::kWalking) == 0 ||
        ch_.chseek(ch, ch_.record(ch).walkpos, 0) < 0) {
      break;
    }
    int32_t p = livenext(ch, buf, &start);
    if (p <= 0) break;
    if (p != oldpos) continue;
    ok = ch_.chseek(ch, start, 0) == start && ch_.chputl(ch, newpos) == 0 && ok;
  }
  // Every entry must have been seen and re-pointed, and the last of them
  // written out.
  int32_t here = ch_.chtell(ch, 1);
  return ok && walkdone(ch) && ch_.chseek(ch, here, 0) == here;
}

char* detail::tempbeside(const char* libname, int16_t ch, char* buf) {
  size_t cut = static_cast<size_t>(lastpart(libname) - libname);
  std::memcpy(buf, libname, cut);
  buf[cut] = static_cast<char>('A' + ch);
  std::strcpy(buf + cut + 1, "$$$$$$$$.$$$");
  return buf;
}

char* Library::tempname(char* buf, int16_t ch) {
  const char* name = "";
  if (ch >= 0 && ch < dosio::kChannels && ch_.record(ch).name != nullptr) {
    name = ch_.record(ch).name.get();
  }
  return tempbeside(name, ch, buf);
}

int32_t Library::copyrun(int16_t from, int16_t to) {
  uint8_t buf[dosio::kBufSize];
  int32_t total = 0;
  for (;;) {
    int16_t n = ch_.chread(from, buf, dosio::kBufSize);
    if (n <= 0) return total;
    // A write the target does not take whole means the copy is incomplete.
    if (ch_.chwrite(to, buf, n) != n) return -1;
    total += n;
  }
}

int32_t Library::copyblock(int16_t from, int16_t to) {
  return copyrun(from, to);
}

int16_t Library::putlen(int16_t ch, int32_t v) {
  if (ch_.record(ch).flags & dosio::kShortForm) {
    return ch_.chputw(ch, static_cast<int16_t>(v & 0xFFFF));
  }
  return ch_.chputl(ch, v);
}

void Library::markdirty(int16_t ch) {
  if (ch >= 0 && ch < dosio::kChannels) ch_.record(ch).flags |= dosio::kDirty;
}

void Library::endmember(int16_t ch, Channel& rec) {
  rec.flags &= ~dosio::kWindow;  // first, so the chseek below does not come back here
  if ((rec.flags & dosio::kShortForm) && rec.winleft > kShortMax) {
    dropmember(ch, rec);
    return;
  }
  // A failure here breaks the channel, which its close reports.
  if (ch_.chseek(ch, rec.memberpos, 0) == rec.memberpos && putlen(ch, rec.winleft) == 0 &&
      rec.memberpos == pendpos_[ch]) {
    pendlen_[ch] = rec.winleft;
  }
}

// A short-form prefix cannot describe 32768 bytes or more. The member is not
// stored: its bytes become dead blocks of at most 32767 bytes each, so that
// the data area stays a chain of whole blocks, and its entry is deleted.
void Library::dropmember(int16_t ch, Channel& rec) {
  int32_t at = rec.memberpos;
  pendpos_[ch] = 0;  // its bytes become dead blocks of their own
  int32_t left = rec.winleft + 2;
  while (left > 0) {
    int32_t take = std::min<int32_t>(left, kShortMax + 2);
    if (left - take == 1) take -= 1;  // never leave a single byte behind
    // A failure breaks the channel, which its close reports.
    if (ch_.chseek(ch, at, 0) != at || ch_.chputw(ch, static_cast<int16_t>(take - 2)) != 0) return;
    at += take;
    left -= take;
  }
  LibHeader* hdr = rec.libhdr.get();
  int32_t start = newentry_[ch];
  char name[kNameMax + 1] = {};
  if (hdr == nullptr || ch_.chseek(ch, start + 4, 0) != start + 4 ||
      ch_.chgets(ch, name, kNameMax + 1) != 10) {
    return;
  }
  if (ch_.chseek(ch, start, 0) != start || ch_.chputl(ch, 0) != 0) return;
  forgetindex(ch);
  uint16_t count = livecount(*hdr);
  hdr->entries = static_cast<uint16_t>(kCompactWanted | (count > 0 ? count - 1 : 0));
  adjust(&hdr->dirdead, entrysize(static_cast<int64_t>(std::strlen(name))));
  markdirty(ch);
  // The header goes out now: this may be the channel's last write.
  uint8_t raw[kLongHeader];
  packhead(*hdr, raw);
  if (ch_.chseek(ch, kFormBytes, 0) == kFormBytes) (void)ch_.chwrite(ch, raw, kShortHeader);
}

void Library::writehead(int16_t ch, Channel& rec) {
  if (rec.libhdr == nullptr) return;
  // Closes an open write window first. A failure breaks the channel, which
  // its close reports.
  if (ch_.chseek(ch, kFormBytes, 0) != kFormBytes) return;
  rec.libhdr->fileend = rec.size;
  uint8_t raw[kLongHeader];
  packhead(*rec.libhdr, raw);
  (void)ch_.chwrite(ch, raw, hdrsize(ch));
}

}  // namespace library
