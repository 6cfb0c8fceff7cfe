// Font name gathering and font transfer. The fonts move from the members of
// FONTS.FNT into members of the installed WORDLOOM.FNT as a byte-by-byte copy
// moves them (chcopy takes a buffer at a time); the library layer counts the
// bytes into each member's length.
#include "printers/fonts.h"

#include <cstring>
#include <string>
#include <vector>

#include "dosio/filecopy.h"
#include "library/check.h"
#include "library/format.h"

namespace printers {

namespace {

constexpr const char* kSourceName = "FONTS.FNT";
constexpr const char* kTargetName = "WORDLOOM.FNT";
constexpr int kPathMax = dosio::kNameSize - 1;  // what a channel can open
// The utility merges into a copy of the installed library and puts the copy
// in place by renames. The growth of the copy (open on the first channel)
// and its compaction use the temporary names of the first two channels, so
// the copy takes the third one's; the old library waits under the second
// one's while the copy takes its name, as in a compaction.
constexpr const char* kWorkName = "C$$$$$$$$.$$$";
constexpr const char* kAsideName = "B$$$$$$$$.$$$";
constexpr int16_t kCopyChunk = 4096;

// The names of the list one after another; the end mark stops the walk.
const char* nextname(const char* p) {
  return p + std::strlen(p) + 1;
}

// The file called name in the directory of path.
void sibling(const char* path, const char* name, char* out) {
  const char* cut = std::strrchr(path, '\\');
  const size_t dir = cut != nullptr ? static_cast<size_t>(cut - path) + 1 : 0;
  std::memcpy(out, path, dir);
  std::strcpy(out + dir, name);
}

}  // namespace

Fonts::Fonts(console::Dialogue& dialogue, dosio::Channels& channels, library::Library& library,
             int capacity)
    : d_(dialogue), ch_(channels), lib_(library), capacity_(capacity) {}

void Fonts::gatherfonts(const char* file, char* list) {
  const int16_t ch = ch_.chopen(file, dosio::kModeRead);
  if (ch < 0) return;
  // Only the directory is read: a member block cut short costs no name. A
  // walk ends at the end of the directory or at a damaged entry.
  file_ = file;
  char name[16] = {};
  if (lib_.librewind(ch) >= 0) {
    while (lib_.libnext(ch, name) > 0) {
      if (name[0] != '.') addfontname(name, list);
    }
  }
  file_ = nullptr;
  (void)ch_.chclose(ch);  // read only
}

void Fonts::addfontname(const char* name, char* list) {
  if (name[0] == '\0') return;  // the empty name is the list's end mark
  char* end = list;
  while (*end != '\0') {
    if (std::strcmp(end, name) == 0) return;
    end += std::strlen(end) + 1;
  }
  const int32_t len = static_cast<int32_t>(std::strlen(name));
  // The name, its NUL and the new end mark.
  if ((end - list) + len + 2 > capacity_) {
    d_.fatalstop("Too many fonts for the selected printers", file_ != nullptr ? file_ : name);
  }
  std::memcpy(end, name, static_cast<size_t>(len) + 1);
  end[len + 1] = '\0';
}

int32_t Fonts::fontdirsize(const char* list) {
  int32_t total = 0;
  for (const char* p = list; *p != '\0'; p = nextname(p)) {
    total += library::format::entrysize(std::strlen(p));
  }
  return total;
}

void Fonts::fontpath(const char* datadir, char* path) {
  const size_t n = std::strlen(datadir);
  const bool slash = n > 0 && datadir[n - 1] == '\\';
  const size_t total = n + (slash ? 0 : 1) + std::strlen(kTargetName);
  if (total > static_cast<size_t>(kPathMax)) d_.fatalstop("Can't create FONTS file", datadir);
  std::memcpy(path, datadir, n);
  size_t k = n;
  if (!slash) path[k++] = '\\';
  std::strcpy(path + k, kTargetName);
}

// Copies every listed font from FONTS.FNT into the library open on dst (the
// file at path), then closes both and checks that what was written reached
// the file. Failures name shown, the library the user knows.
void Fonts::transfer(const char* list, int16_t dst, const char* path, const char* shown) {
  const int16_t src = ch_.chopen(kSourceName, dosio::kModeRead);
  if (src < 0) d_.fatalstop("Can't open input FONTS file", kSourceName);

  std::vector<int32_t> lens;  // bytes copied, one per listed name
  for (const char* name = list; *name != '\0'; name = nextname(name)) {
    d_.putmsg("                \r");
    d_.putmsg(name);
    d_.putmsg("\r");
    if (lib_.libfind(src, name, 0) != 0) d_.fatalstop("Can't find font", name);
    if (lib_.libfind(dst, name, 1) != 0) d_.fatalstop("Can't create font", name);
    bool put_failed = false;
    const int32_t copied = ch_.chcopy(src, dst, &put_failed);
    if (put_failed) d_.fatalstop("Error writing file", shown);
    // The window ends early only when FONTS.FNT ends or fails inside the font.
    if (ch_.record(src).winleft != 0) d_.fatalstop("Error reading file", kSourceName);
    lens.push_back(copied);
  }
  (void)ch_.chclose(src);  // read only

  const int32_t size = ch_.chtell(dst, 2);
  if (ch_.chclose(dst) != 0) d_.fatalstop("Error closing file", shown);
  if (!verify(path, list, lens.data(), size)) d_.fatalstop("Error writing file", shown);
}

// The closed library at path must hold every listed font with the length
// that was copied (a later name of the same spelling replaced an earlier
// one), a header that matches the file, and exactly size bytes. A full disk
// that swallowed the last buffer or the header shows here.
bool Fonts::verify(const char* path, const char* list, const int32_t* lens, int32_t size) {
  const int16_t ch = ch_.chopen(path, dosio::kModeRead);
  if (ch < 0) return false;
  const dosio::LibHeader* hdr = lib_.libhead(ch);
  const int32_t actual = ch_.chtell(ch, 2);
  bool ok = hdr != nullptr && hdr->fileend == actual && actual == size;
  int i = 0;
  for (const char* name = list; ok && *name != '\0'; name = nextname(name), ++i) {
    int32_t want = lens[i];
    int j = i + 1;
    for (const char* later = nextname(name); *later != '\0'; later = nextname(later), ++j) {
      if (library::Library::namecmp(later, name) == 0) want = lens[j];
    }
    ok = lib_.libfind(ch, name, 0) == 0 && ch_.record(ch).winleft == want;
  }
  (void)ch_.chclose(ch);  // read only
  return ok;
}

void Fonts::copyfonts(const char* list, const char* datadir) {
  d_.putmsg("Copying fonts for selected printers\r\n");
  char path[kPathMax + 1] = {};
  fontpath(datadir, path);
  if (lib_.libmake(path, fontdirsize(list)) != 0) d_.fatalstop("Can't create FONTS file", path);
  const int16_t dst = ch_.chopen(path, dosio::kModeUpdate);
  if (dst < 0) d_.fatalstop("Can't create FONTS file", path);
  transfer(list, dst, path, path);
}

// The installed library is never written: the fonts go into a copy beside
// it, which is compacted, made durable and only then given the library's
// name. Whatever ends the run, the library is the old one or the new one.
void Fonts::mergefonts(const char* list, const char* datadir) {
  char path[kPathMax + 1] = {};
  fontpath(datadir, path);
  recover(path);
  checkinstalled(path);
  sibling(path, kWorkName, work_);
  makecopy(path, work_);
  const int16_t dst = ch_.chopen(work_, dosio::kModeUpdate);
  if (dst < 0) d_.fatalstop("Can't create FONTS file", path);
  transfer(list, dst, work_, path);
  d_.putmsg("Compressing FONTS file\r");
  compactfonts(work_, path);
  putinplace(path);
}

void Fonts::discard() {
  if (!workpending_) return;
  workpending_ = false;
  (void)lib_.dos().sysunlink(work_);  // a copy left behind is emptied by the next run
}

// A run that ended between the renames of a replacement left the library
// only under a temporary name: it is put back first, in one line.
void Fonts::recover(const char* path) {
  char from[kPathMax + 16] = {};
  const int16_t r = lib_.librecover(path, from);
  if (r == 0) return;
  if (r < 0) d_.fatalstop("Can't rename compressed FONTS file", from);
  d_.putmsg("Recovered FONTS file \"");
  d_.putmsg(path);
  d_.putmsg("\" from \"");
  d_.putmsg(from);
  d_.putmsg("\"\r\n");
}

// Before anything is written: the library must be there, writable, and
// sound. A file that is no library, or a damaged one, is named and left as
// it is; merging into it would pass its damage on.
void Fonts::checkinstalled(const char* path) {
  dosio::Dos& dos = lib_.dos();
  const int16_t probe = dos.sysopen(path, dosio::kModeUpdate);
  if (probe < 0) d_.fatalstop("Can't create FONTS file", path);
  if (dos.sysclose(probe) < 0) d_.fatalstop("Error closing file", path);
  const int16_t ch = ch_.chopen(path, dosio::kModeRead);
  if (ch < 0) d_.fatalstop("Error opening file", path);
  const bool islib = lib_.libhead(ch) != nullptr;
  (void)ch_.chclose(ch);  // read only
  if (!islib) d_.fatalstop("Not a FONTS file", path);
  std::vector<std::string> problems;
  if (!library::libcheck(ch_, path, &problems)) d_.fatalstop("Error opening file", path);
  if (!problems.empty()) d_.fatalstop("Damaged FONTS file", path);
}

// Copies the installed library byte for byte into the work file. A failure
// removes the copy (through the fatal stop) and leaves the library alone.
void Fonts::makecopy(const char* path, const char* work) {
  dosio::Dos& dos = lib_.dos();
  const int16_t in = dos.sysopen(path, dosio::kModeRead);
  if (in < 0) d_.fatalstop("Error opening file", path);
  workpending_ = true;
  const int16_t out = dos.syscreate(work);
  if (out < 0) {
    (void)dos.sysclose(in);  // read only; the create is what failed
    d_.fatalstop("Error creating file", path);
  }
  uint8_t buf[kCopyChunk];
  const dosio::CopyFault fault = dosio::copyhandles(dos, in, out, buf, kCopyChunk);
  const bool outclosed = dos.sysclose(out) == 0;
  const bool inclosed = dos.sysclose(in) == 0;
  if (fault == dosio::CopyFault::kRead) d_.fatalstop("Error reading file", path);
  if (fault == dosio::CopyFault::kWrite || !outclosed) d_.fatalstop("Error writing file", path);
  if (!inclosed) d_.fatalstop("Error closing file", path);
}

// Compacts the merged copy at work. A failed compaction leaves the copy under
// its name, uncompacted but complete: the user is told and the run goes on
// with it. Should the copy be left under no name of its own, the installed
// library is still the old one and the run stops.
void Fonts::compactfonts(const char* work, const char* path) {
  if (lib_.libcompact(work, 0, 1) == 0) return;

  const int16_t ch = ch_.chopen(work, dosio::kModeRead);
  if (ch < 0) d_.fatalstop("Can't compress FONTS file", path);
  // A library without live entries has nothing to compact; say nothing.
  const int32_t live = lib_.librewind(ch);
  (void)ch_.chclose(ch);  // read only
  if (live != 0) {
    d_.putmsg("\r\nCan't compress FONTS file \"");
    d_.putmsg(path);
    d_.putmsg("\"\r\n");
  }
}

// The renames of a compaction: the old library steps aside, the new one
// takes its name, and only then does the old one go. Everything is flushed
// first, so that no power loss can leave a name on bytes not yet written.
void Fonts::putinplace(const char* path) {
  dosio::Dos& dos = lib_.dos();
  char aside[kPathMax + 16] = {};
  sibling(path, kAsideName, aside);
  (void)dos.sysunlink(aside);  // a leftover of an earlier run; usually there is none
  dos.diskreset();
  if (dos.sysrename(path, aside) != 0) d_.fatalstop("Can't rename compressed FONTS file", path);
  workpending_ = false;  // from here the copy is the library
  if (dos.sysrename(work_, path) != 0) {
    if (dos.sysrename(aside, path) != 0) {
      // Both are whole: the next run puts one back under the library's name.
      d_.fatalstop("Can't rename compressed FONTS file", work_);
    }
    workpending_ = true;
    d_.fatalstop("Can't rename compressed FONTS file", path);
  }
  (void)dos.sysunlink(aside);  // the old library; a leftover is removed next time
  dos.diskreset();
}

}  // namespace printers
