// Font name gathering and font transfer: the fonts that the chosen printers
// need, copied from FONTS.FNT into the installed WORDLOOM.FNT.
#pragma once

#include <cstdint>

#include "console/dialogue.h"
#include "dosio/channels.h"
#include "library/library.h"

namespace printers {

constexpr int kInstallerFontList = 2250;
constexpr int kUtilityFontList = 2000;

class Fonts {
 public:
  // capacity: the size of the font name list the callers pass (2250 or 2000).
  Fonts(console::Dialogue& dialogue, dosio::Channels& channels, library::Library& library,
        int capacity);

  // Adds the font names of a printer description file to the list, each once.
  // A file that cannot be opened or is not a library adds none; a damaged
  // directory adds the names before the damage.
  void gatherfonts(const char* file, char* list);
  // Appends the name unless the list holds it already. A name that no longer
  // fits into the list's capacity is a fatal stop.
  void addfontname(const char* name, char* list);
  // The size of a directory area holding entries for every listed name.
  static int32_t fontdirsize(const char* list);

  // Installer: makes WORDLOOM.FNT anew in datadir with exactly the listed fonts.
  // Every failure, a write that does not reach the disk included, is a fatal stop.
  void copyfonts(const char* list, const char* datadir);
  // Utility: copies the listed fonts into datadir's WORDLOOM.FNT, then compacts it.
  // The library is merged into a copy that takes its name only when whole and
  // flushed, so a stop at any point leaves the old library or the new one.
  // A library that an interrupted run left only under a temporary name is
  // put back first, in one line. A library that is missing, no library or
  // damaged stops the run before anything is written. A compaction that
  // fails is reported and passed over.
  void mergefonts(const char* list, const char* datadir);
  // Removes the merge's copy when a run stops before the copy took the
  // library's name; called as the program ends, after the channels closed.
  void discard();

 private:
  console::Dialogue& d_;
  dosio::Channels& ch_;
  library::Library& lib_;
  int capacity_;
  const char* file_ = nullptr;             // the description file being gathered
  char work_[dosio::kNameSize + 14] = {};  // the merge's copy of the library
  bool workpending_ = false;               // work_ exists and is no library of the user's

  void fontpath(const char* datadir, char* path);
  void transfer(const char* list, int16_t dst, const char* path, const char* shown);
  bool verify(const char* path, const char* list, const int32_t* lens, int32_t size);
  void recover(const char* path);
  void checkinstalled(const char* path);
  void makecopy(const char* path, const char* work);
  void compactfonts(const char* work, const char* path);
  void putinplace(const char* path);
};

}  // namespace printers
