// The printer selection dialogue and the four-column list.
#pragma once

#include <cstdint>

#include "console/dialogue.h"
#include "printers/catalogue.h"
#include "printers/fonts.h"

namespace printers {

// Writes the first n names of table in four columns, lettered or not.
void listcolumns(console::Dialogue& dialogue, const char* const* table, int16_t n, bool lettered);
// The first character of s that is neither a blank nor a comma (NUL if none).
char skipblanks(const char* s);

class Selection {
 public:
  Selection(console::Dialogue& dialogue, Catalogue& catalogue, Fonts& fonts);

  // Fills chosen (27 slots) in letter order and returns the chosen count.
  // installer: makes the catalogue if needed and stores the printer count,
  // then adds the fonts of the chosen printers to fontlist. utility: the
  // catalogue is made and the banner written by the caller; fontlist is not
  // used; an empty answer ends the program with exit code 0.
  int16_t chooseprinters(const char* chosen[kMaxPrinters + 1], char* fontlist);

 private:
  console::Dialogue& d_;
  Catalogue& cat_;
  Fonts& fonts_;
};

}  // namespace printers
