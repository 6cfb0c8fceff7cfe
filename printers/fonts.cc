// Font name gathering and font transfer. The fonts move from the members of
// FONTS.FNT into members of the installed WORDLOOM.FNT as a byte-by-byte copy
// moves them (chcopy takes a buffer at a time); the library layer counts the
// bytes into each member's length.
#include "printers/fonts.h"

#include <algorithm>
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
constexpr int16_t kCopyChunk = 32767;  // the most one DOS call moves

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
  const dosio::ReadChannel ch(ch_, file);
  if (ch.get() < 0) return;
  // Only the directory is read: a member block cut short costs no name. A
  // walk ends at the end of the directory or at a damaged entry.
  file_ = file;
  char name[16] = {};
  if (lib_.librewind(ch.get()) >= 0) {
    while (lib_.libnext(ch.get(), name) > 0) {
      if (name[0] != '.') addfontname(name, list);
    }
  }
  file_ = nullptr;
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
    total += library::format::entrysize(static_cast<int64_t>(std::strlen(p)));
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

int16_t Fonts::opensource() {
  const int16_t src = ch_.chopen(kSourceName, dosio::kModeRead);
  if (src < 0) d_.fatalstop("Can't open input FONTS file", kSourceName);
  srcstamp_ = lib_.dos().filestamp(kSourceName);
  return src;
}

// Whether file is no longer as it was when stamp was taken: another program
// wrote it, cut it or put another file under its name. A file whose state
// could not be told either time counts as changed.
bool Fonts::changed(const char* file, const std::string& stamp) {
  return stamp.empty() || lib_.dos().filestamp(file) != stamp;
}

void Fonts::progress(const char* name) {
  d_.putmsg("                \r");
  d_.putmsg(name);
  d_.putmsg("\r");
}

// Copies the listed fonts from src into the library open on dst (-1: a
// file that takes no font), in list order, until one cannot be found or
// created, or a write or read fails. Both stay open.
Fonts::Merged Fonts::merge(const char* list, int16_t src, int16_t dst) {
  Merged m;
  for (const char* name = list; *name != '\0'; name = nextname(name)) {
    progress(name);
    m.name = name;
    if (lib_.libfind(src, name, 0) != 0) {
      m.stop = Stop::kNoFont;
      return m;
    }
    if (lib_.libfind(dst, name, 1) != 0) {
      m.stop = Stop::kNoCreate;
      return m;
    }
    bool put_failed = false;
    const int32_t copied = ch_.chcopy(src, dst, &put_failed);
    // The window ends early only when FONTS.FNT ends or fails inside the font.
    if (put_failed || ch_.record(src).winleft != 0) {
      m.stop = put_failed ? Stop::kWrite : Stop::kRead;
      return m;
    }
    m.lens.push_back(copied);
  }
  m.name = nullptr;
  return m;
}

// Closes dst (the library at path) after a merge and tells whether the
// file holds what the merge wrote: every font merged with its length.
bool Fonts::closemerged(int16_t dst, const char* path, const char* list, const Merged& m) {
  const int32_t size = ch_.chtell(dst, 2);
  const bool closed = ch_.chclose(dst) == 0;
  return closed && m.stop != Stop::kWrite && m.stop != Stop::kRead &&
         verify(path, list, m.lens, size);
}

// The stops the run reports as the transfer's own failures.
void Fonts::stopat(const Merged& m, const char* shown) {
  switch (m.stop) {
    case Stop::kNoFont:
      d_.fatalstop("Can't find font", m.name);
    case Stop::kNoCreate:
      d_.fatalstop("Can't create font", m.name);
    case Stop::kWrite:
      d_.fatalstop("Error writing file", shown);
    case Stop::kRead:
      d_.fatalstop("Error reading file", kSourceName);
    case Stop::kNone:
      return;
  }
}

// The closed library at path must hold the first lens.size() listed fonts
// with the lengths that were copied (a later name of the same spelling
// replaced an earlier one), a header that matches the file, and exactly size
// bytes. A full disk that swallowed the last buffer or the header shows here.
bool Fonts::verify(const char* path, const char* list, const std::vector<int32_t>& lens,
                   int32_t size) {
  const dosio::ReadChannel ch(ch_, path);
  if (ch.get() < 0) return false;
  const dosio::LibHeader* hdr = lib_.libhead(ch.get());
  const int32_t actual = ch_.chtell(ch.get(), 2);
  bool ok = hdr != nullptr && hdr->fileend == actual && actual == size;
  const size_t count = lens.size();
  size_t i = 0;
  for (const char* name = list; ok && i < count; name = nextname(name), ++i) {
    int32_t want = lens[i];
    size_t j = i + 1;
    for (const char* later = nextname(name); j < count; later = nextname(later), ++j) {
      if (library::Library::namecmp(later, name) == 0) want = lens[j];
    }
    ok = lib_.libfind(ch.get(), name, 0) == 0 && ch_.record(ch.get()).winleft == want;
  }
  return ok;
}

void Fonts::copyfonts(const char* list, const char* datadir) {
  d_.putmsg("Copying fonts for selected printers\r\n");
  char path[kPathMax + 1] = {};
  fontpath(datadir, path);
  if (lib_.libmake(path, fontdirsize(list)) != 0) d_.fatalstop("Can't create FONTS file", path);
  const int16_t dst = ch_.chopen(path, dosio::kModeUpdate);
  if (dst < 0) d_.fatalstop("Can't create FONTS file", path);
  dosio::ReadChannel src(ch_, opensource());
  const Merged m = merge(list, src.get(), dst);
  stopat(m, path);  // the fonts copied so far stay: the stop closes the library
  if (changed(kSourceName, srcstamp_)) d_.fatalstop("Error reading file", kSourceName);
  src.close();
  if (!closemerged(dst, path, list, m)) d_.fatalstop("Error writing file", path);
}

// The fonts go into the installed library in one of two ways, each leaving
// the library old or new whatever ends the run. With room on the disk, into
// a copy beside it that is put in place by renames once whole and flushed;
// without room for the copy, into the library itself under an undo file
// (Library::libguard). A stop at a font that cannot be found or created
// puts the fonts merged before it in place, as the library the run leaves.
// A library that takes no font (none, or damaged so that an appended member
// would land inside another) stops at the first font; nothing is written.
void Fonts::mergefonts(const char* list, const char* datadir) {
  fontpath(datadir, path_);
  recover(path_);
  libstamp_ = lib_.dos().filestamp(path_);
  probe(path_);
  if (stream_ && mergestream(list)) return;
  const int32_t reach = checkinstalled(path_, list);
  dosio::ReadChannel src(ch_, opensource());
  if (reach < 0) {
    const Merged m = merge(list, src.get(), -1);
    stopat(m, path_);
    src.close();
    d_.putmsg("Compressing FONTS file\r");
    (void)lib_.libcompact(path_, 0, 1);  // not examined, as after any merge
    return;
  }
  if (!mergecopy(list, src)) mergeinplace(list, src, reach);
}

// The merge and the compaction in one stream: the compacted library written
// once into the work file from the installed library and FONTS.FNT, read
// back, and put in place as the merged copy is; the fonts' lines are shown
// once it is whole. false when that way does not apply (a font missing, a
// library that is not plainly sound) or the work file could not be written
// whole: nothing is shown, the work file is removed, the library untouched,
// and the merge into a copy takes over from the start.
bool Fonts::mergestream(const char* list) {
  dosio::ReadChannel src(ch_, ch_.chopen(kSourceName, dosio::kModeRead));
  if (src.get() < 0) return false;  // the merge into a copy reports it
  srcstamp_ = lib_.dos().filestamp(kSourceName);
  sibling(path_, kWorkName, work_);
  workpending_ = true;
  if (lib_.libmergecompact(path_, src.get(), list, work_) != 0) {
    discard();  // removed already, unless that failed
    return false;
  }
  if (changed(kSourceName, srcstamp_)) {
    discard();
    d_.fatalstop("Error reading file", kSourceName);
  }
  src.close();
  for (const char* name = list; *name != '\0'; name = nextname(name)) progress(name);
  d_.putmsg("Compressing FONTS file\r");
  putinplace(path_);
  return true;
}

// The merge into a copy: false when the copy cannot be made, opened or
// written whole (a disk without room for it), with the copy removed and the
// library untouched; the merge in place takes over.
bool Fonts::mergecopy(const char* list, dosio::ReadChannel& src) {
  sibling(path_, kWorkName, work_);
  if (!makecopy(path_, work_)) {
    discard();
    return false;
  }
  const int16_t dst = ch_.chopen(work_, dosio::kModeUpdate);
  if (dst < 0) {
    discard();
    return false;
  }
  const Merged m = merge(list, src.get(), dst);
  if (!closemerged(dst, work_, list, m)) {
    if (m.stop == Stop::kRead) stopat(m, path_);
    discard();
    return false;
  }
  if (changed(kSourceName, srcstamp_)) {
    discard();
    d_.fatalstop("Error reading file", kSourceName);
  }
  src.close();
  if (m.stop != Stop::kNone && m.lens.empty()) {
    discard();  // nothing was merged: the library stays as it is
    stopat(m, path_);
  }
  if (m.stop == Stop::kNone) {
    d_.putmsg("Compressing FONTS file\r");
    compactfonts(work_, path_);
  }
  putinplace(path_);
  stopat(m, path_);
  return true;
}

// The merge into the library itself. Its header and directory (all that a
// merge overwrites: everything else is appended, growth included) are kept
// in the undo file until the merged library is whole and flushed.
void Fonts::mergeinplace(const char* list, dosio::ReadChannel& src, int32_t reach) {
  // What the undo file keeps, and where the merge writes, come from the
  // library as it was read.
  if (changed(path_, libstamp_)) d_.fatalstop("Error reading file", path_);
  if (lib_.libguard(path_, reach) != 0) d_.fatalstop("Error writing file", path_);
  guarded_ = true;
  const int16_t dst = ch_.chopen(path_, dosio::kModeUpdate);
  if (dst < 0 || lib_.libhead(dst) == nullptr) {
    (void)ch_.chclose(dst);  // nothing written
    undo();
    d_.fatalstop("Can't create FONTS file", path_);
  }
  lib_.keepbroken(dst);  // a failed write is undone, never sealed over
  const Merged m = merge(list, src.get(), dst);
  const bool whole = closemerged(dst, path_, list, m);
  if (changed(kSourceName, srcstamp_)) {
    undo();
    d_.fatalstop("Error reading file", kSourceName);
  }
  src.close();
  if (!whole || (m.stop != Stop::kNone && m.lens.empty())) {
    undo();  // nothing merged, or not whole: the library as it was
    if (!whole && m.stop != Stop::kRead) d_.fatalstop("Error writing file", path_);
    stopat(m, path_);
  }
  if (lib_.libsettle(path_) != 0) {
    undo();
    d_.fatalstop("Error writing file", path_);
  }
  guarded_ = false;
  stopat(m, path_);
  d_.putmsg("Compressing FONTS file\r");
  // A compaction needs room for a second copy: without it the library stays
  // merged, uncompacted and sound, and nothing is said.
  (void)lib_.libcompact(path_, 0, 1);
}

// Undoes a merge in place. An undo that fails leaves the undo file, and the
// next run undoes it before anything else.
void Fonts::undo() {
  if (lib_.libundo(path_) >= 0) guarded_ = false;
}

void Fonts::discard() {
  if (guarded_) undo();
  if (!workpending_) return;
  workpending_ = false;
  (void)lib_.dos().sysunlink(work_);  // a copy left behind is emptied by the next run
}

// A run that ended between the renames of a replacement left the library
// only under a temporary name: it is put back first, in one line.
void Fonts::recover(const char* path) {
  // A merge in place that a run did not finish is undone first, silently:
  // the library is then the one that run started from.
  if (lib_.libundo(path) < 0) d_.fatalstop("Error writing file", path);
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

// Before anything is written: the library must be there and writable.
void Fonts::probe(const char* path) {
  dosio::Dos& dos = lib_.dos();
  const int16_t h = dos.sysopen(path, dosio::kModeUpdate);
  if (h < 0) d_.fatalstop("Can't create FONTS file", path);
  if (dos.sysclose(h) < 0) d_.fatalstop("Error closing file", path);
}

// The check before a merge that is not made in one stream. Returns how far from its start a merge
// in place may overwrite it (header, used directory and the entries the list may add), or -1 when
// it takes no font: no library, or damaged so that an appended member would land inside another
// block. Counts that are off are merged over, as they are.
int32_t Fonts::checkinstalled(const char* path, const char* list) {
  std::vector<std::string> problems;
  bool appendsafe = false;
  if (!library::libcheck(ch_, path, &problems, &appendsafe))
    d_.fatalstop("Error opening file", path);
  if (!appendsafe) return -1;
  const dosio::ReadChannel ch(ch_, path);
  if (ch.get() < 0) d_.fatalstop("Error opening file", path);
  const dosio::LibHeader* hdr = lib_.libhead(ch.get());
  int64_t reach = -1;
  if (hdr != nullptr) {
    reach = int64_t{library::format::dirstart(lib_.hdrsize(ch.get()))} + hdr->dirused +
            fontdirsize(list);
    reach = std::min<int64_t>(reach, ch_.chtell(ch.get(), 2));
  }
  return static_cast<int32_t>(reach);
}

// Copies the installed library byte for byte into the work file. false when
// the copy cannot be made or written whole (it is left for discard); a
// library that cannot be read stops the run with the library untouched.
bool Fonts::makecopy(const char* path, const char* work) {
  dosio::Dos& dos = lib_.dos();
  const int16_t in = dos.sysopen(path, dosio::kModeRead);
  if (in < 0) d_.fatalstop("Error opening file", path);
  workpending_ = true;
  const int16_t out = dos.syscreate(work);
  if (out < 0) {
    (void)dos.sysclose(in);  // read only; the create is what failed
    return false;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(kCopyChunk));
  const dosio::CopyFault fault = dosio::copyhandles(dos, in, out, buf.data(), kCopyChunk);
  const bool outclosed = dos.sysclose(out) == 0;
  const bool inclosed = dos.sysclose(in) == 0;
  if (fault == dosio::CopyFault::kRead) d_.fatalstop("Error reading file", path);
  if (!inclosed) d_.fatalstop("Error closing file", path);
  return fault == dosio::CopyFault::kNone && outclosed;
}

// Compacts the merged copy at work. A failed compaction leaves the copy
// under its name, uncompacted but complete, and the run goes on with it
// without a word. Should the copy be left under no name of its own, the
// installed library is still the old one and the run stops.
void Fonts::compactfonts(const char* work, const char* path) {
  if (lib_.libcompact(work, 0, 1) == 0) return;
  const dosio::ReadChannel ch(ch_, work);
  if (ch.get() < 0) d_.fatalstop("Can't compress FONTS file", path);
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
  // The copy holds the library as the run read it: one that another program
  // changed since is not replaced, or its change would be lost. Looked at
  // once it is aside, where no program finds it by the library's name.
  if (changed(aside, libstamp_)) {
    if (dos.sysrename(aside, path) != 0) {
      d_.fatalstop("Can't rename compressed FONTS file", aside);  // both whole: put back next run
    }
    discard();
    d_.fatalstop("Error reading file", path);
  }
  workpending_ = false;  // from here the copy is the library
  if (dos.sysrename(work_, path) != 0) {
    if (dos.sysrename(aside, path) != 0) {
      // Both are whole: the next run puts one back under the library's name.
      d_.fatalstop("Can't rename compressed FONTS file", work_);
    }
    workpending_ = true;
    d_.fatalstop("Can't rename compressed FONTS file", path);
  }
  // The new name is on the medium before the old library goes: a power cut
  // may keep the removal and lose the rename, leaving the library only under
  // the copy's name.
  dos.diskreset();
  (void)dos.sysunlink(aside);  // the old library; a leftover is removed next time
  dos.diskreset();
}

}  // namespace printers
