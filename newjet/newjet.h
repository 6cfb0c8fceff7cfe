// The printer-add utility: catalogues the printer description files of the
// current directory, finds the data directory of an installed copy, lets the
// user choose printers, adds the fonts they need to the installed
// WORDLOOM.FNT and copies their description files into the data directory.
//
// Every failure ends the program through the dialogue's leave or fatalstop;
// nothing here returns an error.
#pragma once

#include <cstdint>

#include "printers/catalogue.h"
#include "printers/fonts.h"
#include "printers/program.h"

namespace newjet {

constexpr int kDataDirSize = 65;  // 64 characters and the NUL
// Target paths of copyinto hold 64 characters, and the compaction of
// WORDLOOM.FNT puts a 13-character temporary name beside it in a 65-character
// channel name. A data directory of at most 51 characters (not counting one
// trailing backslash) keeps every path the run writes within both limits.
constexpr int kDataDirMax = 51;
constexpr int kTargetMax = 64;
constexpr int kAnswerSize = 27;
constexpr int kFileNameSize = 13;  // NAME.PRT: 12 characters and the NUL
constexpr int16_t kCopyBufSize = 8192;
constexpr const char* kDefaultDataDir = "C:\\WORDLOOM";
constexpr const char* kDataDirVariable = "WORDLOOM";

// The words of the command line after the program name, split at blanks and
// tabs the way the DOS runtime splits its command tail; quotes mean nothing,
// so no word ever holds a blank. The host hands over its arguments already
// split once; each is cut again in place (its separators become NULs). Puts
// the first max words into words and returns how many there are in all.
int commandwords(int argc, char** argv, const char** words, int max);

// Turns every 'a' to 'z' of s into upper case, in place.
void upcase(char* s);
// Turns every '/' of s into '\', in place.
void fixslash(char* s);

class Newjet {
 public:
  explicit Newjet(printers::Program& program);

  // The whole run. args are the command-line words after the program name.
  // Ends through leave (0 on success or when nothing is chosen, 1 after a
  // failure) or fatalstop.
  [[noreturn]] void main(int argc, const char* const* args);

  // Sets the data directory from the single argument, else from WORDLOOM,
  // else keeps the default. A value is cut at its first ';'; an empty value
  // counts as absent. A value too long for the paths built from it ends the
  // program (exit code 1) before anything is written.
  void setdatadir(const char* arg);

  // Copies name from the current directory into dir under the same name.
  // Returns only on success; every failure is a fatal stop naming the path.
  void copyinto(const char* name, const char* dir);

  char datadir[kDataDirSize] = {};
  const char* chosen[printers::kMaxPrinters + 1] = {};
  char fontlist[printers::kUtilityFontList] = {};

 private:
  printers::Program& p_;
  char copybuf_[kCopyBufSize] = {};

  bool takevalue(const char* value);
  int16_t dialogue();
  bool confirmed();
  void install(int16_t k);
};

}  // namespace newjet
