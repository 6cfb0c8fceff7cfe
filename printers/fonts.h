// Font name gathering and font transfer: the fonts that the chosen printers
// need, copied from FONTS.FNT into the installed WORDLOOM.FNT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // Utility: copies the listed fonts into datadir's WORDLOOM.FNT, then
  // compacts it. Whatever ends the run, the library is the old one or the
  // new one: merged and compacted in one stream into a new file put in
  // place by renames, where the library is plainly sound and every font is
  // there; else merged into a copy put in place by renames when the disk has
  // room for it, else merged in place under an undo file. A font that
  // cannot be found or created stops the run with the fonts before it
  // merged. A library that takes no font stops at the first one with
  // nothing written. A library that an interrupted run left under a
  // temporary name is put back first, in one line; a merge in place it left
  // unfinished is undone. A compaction that fails is passed over silently.
  void mergefonts(const char* list, const char* datadir);
  // Removes the merge's copy, or undoes a merge in place, when a run stops
  // before the new library is whole; called as the program ends, after the
  // channels closed.
  void discard();
  // Off, the merge always goes into a byte copy of the library that is
  // then compacted, never in one stream with the compaction: the reference
  // the tests compare the stream with.
  void usestream(bool on) { stream_ = on; }

 private:
  console::Dialogue& d_;
  dosio::Channels& ch_;
  library::Library& lib_;
  int capacity_;
  const char* file_ = nullptr;             // the description file being gathered
  char path_[dosio::kNameSize] = {};       // the installed library being merged into
  char work_[dosio::kNameSize + 14] = {};  // the merge's copy of the library
  bool workpending_ = false;               // work_ exists and is no library of the user's
  bool guarded_ = false;                   // path_ is being changed in place
  bool stream_ = true;                     // merge and compaction in one stream
  // path_ and FONTS.FNT as they were when the run began reading them: a run
  // that finds either changed by another program stops before its result
  // takes the library's place.
  std::string libstamp_;
  std::string srcstamp_;

  enum class Stop { kNone, kNoFont, kNoCreate, kWrite, kRead };
  struct Merged {
    Stop stop = Stop::kNone;
    const char* name = nullptr;  // the font it stopped at
    std::vector<int32_t> lens;   // bytes copied, one per font merged
  };

  void fontpath(const char* datadir, char* path);
  int16_t opensource();
  bool changed(const char* file, const std::string& stamp);
  void progress(const char* name);
  Merged merge(const char* list, int16_t src, int16_t dst);
  bool closemerged(int16_t dst, const char* path, const char* list, const Merged& m);
  void stopat(const Merged& m, const char* shown);
  bool verify(const char* path, const char* list, const std::vector<int32_t>& lens, int32_t size);
  void recover(const char* path);
  int32_t checkinstalled(const char* path, const char* list);
  void probe(const char* path);
  bool mergestream(const char* list);
  bool mergecopy(const char* list, dosio::ReadChannel& src);
  void mergeinplace(const char* list, dosio::ReadChannel& src, int32_t reach);
  void undo();
  bool makecopy(const char* path, const char* work);
  void compactfonts(const char* work, const char* path);
  void putinplace(const char* path);
};

}  // namespace printers
