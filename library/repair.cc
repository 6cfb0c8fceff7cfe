// Repair: a damaged library rewritten into a sound one beside it, keeping
// every member whose block the file holds whole, and put in the old one's
// place by the renames a compaction uses, only once the new file is closed,
// read back and flushed.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "library/check.h"
#include "library/internal.h"
#include "library/library.h"

namespace library {

using namespace detail;

// An entry librepair read from the damaged directory.
struct Library::Found {
  std::string name;
  int32_t pos = 0;
  std::string alias_of;  // the kept member of the same position
  std::string data;
};

namespace {

int32_t prefix_at(const std::vector<uint8_t>& f, int32_t at, bool shortform) {
  return shortform ? static_cast<int16_t>(get16(f.data() + at)) : get32(f.data() + at);
}

}  // namespace

bool Library::slurp(const char* name, std::vector<uint8_t>* bytes) {
  const int16_t h = dos_.sysopen(name, 0);
  if (h < 0) return false;
  uint8_t buf[4096];
  int16_t n = 0;
  while ((n = dos_.sysread(h, buf, sizeof buf)) > 0) bytes->insert(bytes->end(), buf, buf + n);
  const bool closed = dos_.sysclose(h) == 0;
  return n == 0 && closed;
}

// What librepair reads from the file's first bytes: its form, and the
// header that says where the directory ends and the data area begins.
struct Library::Layout {
  bool shortform = false;
  int32_t width = 0;  // a length prefix's bytes
  int32_t start = 0;  // where the directory begins
  dosio::LibHeader hdr;
};

int16_t Library::librepair(const char* name, std::vector<std::string>* report) {
  std::vector<std::string> problems;
  if (!libcheck(ch_, name, &problems)) {
    report->push_back("cannot be opened");
    return -1;
  }
  if (problems.empty()) return 1;

  std::vector<uint8_t> f;
  if (!slurp(name, &f)) {
    report->push_back("cannot be read");
    return -1;
  }
  Layout l;
  const char* unusable = layout(f, &l);
  if (unusable != nullptr) {
    report->push_back(unusable);
    return -1;
  }
  std::vector<Found> entries;
  const int32_t first = readentries(f, l, &entries, report);
  const std::vector<Found> kept = keepwhole(f, l, first, &entries, report);

  // The new library under a free temporary name beside the old one.
  char temp[dosio::kNameSize + 14];
  if (!freeaside(name, name, 0, temp)) {
    report->push_back("no free temporary name beside it");
    return -1;
  }
  if (!writerepaired(temp, kept) || !readrepaired(temp, kept)) {
    (void)dos_.sysunlink(temp);  // a leftover is never taken for the library: it is no sound one
    report->push_back(
        "the repaired copy could not be written whole (disk full?); the file is "
        "unchanged");
    return -1;
  }
  char aside[dosio::kNameSize + 14];
  if (!freeaside(name, temp, 0, aside)) {
    (void)dos_.sysunlink(temp);
    report->push_back("no free temporary name beside it; the file is unchanged");
    return -1;
  }
  // A failed swap removes the copy itself, or leaves both under temporary
  // names when the old file cannot be put back either.
  if (swapin(name, temp, aside) != 0) {
    report->push_back("the repaired copy could not take the file's name");
    return -1;
  }
  return 0;
}

// The form and header of the file's bytes f: nullptr, or the report line of
// a file with nothing to keep.
const char* Library::layout(const std::vector<uint8_t>& f, Layout* l) {
  const int32_t size = static_cast<int32_t>(f.size());
  if (size < kFormBytes || (get16(f.data()) & 0x7FFF) != 0) {
    return "is no library (its form word is not one); nothing to keep";
  }
  l->shortform = get16(f.data()) == 0;
  const int32_t h = headersize(l->shortform);
  l->width = prefixwidth(l->shortform);
  l->start = dirstart(h);
  if (size < l->start) return "has no whole header; nothing to keep";
  unpackhead(f.data() + kFormBytes, l->shortform, &l->hdr);
  return nullptr;
}

// The live entries of the directory as far as whole entries reach: as far
// as the header says, when it says something the file can hold. Returns
// where the data area begins: behind the directory area, or at the least
// behind the entries read.
int32_t Library::readentries(const std::vector<uint8_t>& f, const Layout& l,
                             std::vector<Found>* entries, std::vector<std::string>* report) {
  const int32_t size = static_cast<int32_t>(f.size());
  const dosio::LibHeader& hdr = l.hdr;
  int32_t dirend = size;
  if (hdr.dirused >= 0 && hdr.dirused <= size - l.start) dirend = l.start + hdr.dirused;
  if (hdr.dircap >= 0 && hdr.dircap <= size - l.start && hdr.dirused > hdr.dircap) {
    dirend = l.start + hdr.dircap;
  }
  int32_t at = l.start;
  while (at + kEntryOverhead <= dirend) {
    int32_t e = at + 4;
    while (e < dirend && f[static_cast<size_t>(e)] != '\n' && e - at - 4 <= kNameMax) ++e;
    if (e >= dirend || f[static_cast<size_t>(e)] != '\n') break;
    Found x;
    x.pos = get32(f.data() + at);
    for (int32_t k = at + 4; k < e; ++k) {
      x.name += static_cast<char>(dosio::Channels::xlatchar(f[static_cast<size_t>(k)]));
    }
    if (x.name.find('\0') != std::string::npos) break;
    if (x.pos != 0) entries->push_back(x);
    at = e + 1;
  }
  if (at < dirend) {
    report->push_back("the directory is damaged from offset " + std::to_string(at) +
                      "; what entries stood there are lost");
  }
  if (hdr.dircap >= 0 && hdr.dircap <= size - l.start && l.start + hdr.dircap >= at) {
    return l.start + hdr.dircap;
  }
  return at;
}

// The entries kept, in directory order: the first of each name, each with
// its member's bytes or as an alias of the kept entry at its position, when
// the block the data area behind first holds is whole.
std::vector<Library::Found> Library::keepwhole(const std::vector<uint8_t>& f, const Layout& l,
                                               int32_t first, std::vector<Found>* entries,
                                               std::vector<std::string>* report) {
  const int32_t size = static_cast<int32_t>(f.size());
  std::vector<Found> kept;
  std::map<std::string, bool> names;
  std::map<int32_t, std::string> bypos;
  for (Found& x : *entries) {
    const std::string key = upper(x.name);
    if (names.count(key)) {
      report->push_back("dropped '" + x.name + "': a second entry of that name");
      continue;
    }
    auto same = bypos.find(x.pos);
    if (same != bypos.end()) {
      x.alias_of = same->second;
    } else {
      const int32_t len =
          prefixinside(x.pos, l.width, first, size) ? prefix_at(f, x.pos, l.shortform) : -1;
      if (!blockinside(x.pos, len, l.width, first, size)) {
        report->push_back("dropped '" + x.name + "': its bytes are not whole in the file");
        continue;
      }
      const auto* p = f.data() + x.pos + l.width;
      x.data.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
      bypos[x.pos] = x.name;
    }
    names[key] = true;
    kept.push_back(x);
  }
  return kept;
}

// The kept entries written into a new library at temp: true when it was
// made, written and closed whole.
bool Library::writerepaired(const char* temp, const std::vector<Found>& kept) {
  int32_t dirsize = 0;
  for (const Found& x : kept) dirsize += entrysize(static_cast<int64_t>(x.name.size()));
  if (libmake(temp, dirsize) != 0) return false;
  const int16_t t = ch_.chopen(temp, dosio::kModeUpdate);
  if (t < 0) return false;
  bool ok = true;
  for (const Found& x : kept) {
    if (!ok) break;
    if (!x.alias_of.empty()) {
      int32_t pos = 0;
      ok = addalias(t, x.alias_of.c_str(), x.name.c_str(), &pos) == 0;
      continue;
    }
    ok = libfind(t, x.name.c_str(), 1) == 0;
    for (size_t done = 0; ok && done < x.data.size();) {
      const int16_t n = static_cast<int16_t>(std::min<size_t>(x.data.size() - done, 4096));
      ok = ch_.chwrite(t, x.data.data() + done, n) == n;
      done += static_cast<size_t>(n);
    }
  }
  return ch_.chclose(t) == 0 && ok;
}

// Read back: the copy at temp is sound, and holds every kept member with its
// bytes.
bool Library::readrepaired(const char* temp, const std::vector<Found>& kept) {
  std::vector<std::string> problems;
  if (!libcheck(ch_, temp, &problems) || !problems.empty()) return false;
  const dosio::ReadChannel t(ch_, temp);
  bool ok = true;
  for (const Found& x : kept) {
    if (!ok) break;
    if (!x.alias_of.empty()) continue;  // its member is compared under its first name
    ok = libfind(t.get(), x.name.c_str(), 0) == 0 &&
         ch_.record(t.get()).winleft == static_cast<int32_t>(x.data.size());
    std::string got;
    char buf[256];
    int16_t n = 0;
    while (ok && (n = ch_.chread(t.get(), buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
    ok = ok && got == x.data;
  }
  return ok;
}

}  // namespace library
