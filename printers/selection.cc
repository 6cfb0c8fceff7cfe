// The printer selection dialogue. One routine serves both programs; they
// differ in the heading, in what an empty or invalid answer does, and in
// whether the catalogue and the fonts are handled here.
#include "printers/selection.h"

#include <cstdint>

namespace printers {

namespace {

constexpr int kNameWidth = 9;
constexpr const char* kHeading = "WORDLOOM supports the following printers:\r\n\n";
constexpr const char* kUtilityHeading = "\r\nWORDLOOM supports the following printers:\r\n\n";
constexpr const char* kNoneChosen = "\aYou must specify at least one printer.\r\n\n";
constexpr const char* kNotValid = "' is not a valid printer letter.\r\n\n";
constexpr const char* kUtilityNotValid = "' \ais not a valid printer letter.\r\n";
constexpr const char* kNoPrintersInstalled = "\r\n\nNo printers installed.\r\n";
const char* const kPrompt[] = {
    "Type the letter(s) corresponding to the printer(s) you want installed,\r\n",
    "then press <ENTER>: ", nullptr};

int length(const char* s) {
  int k = 0;
  while (s[k] != '\0') ++k;
  return k;
}

void putentry(console::Dialogue& d, const char* name, int16_t i, bool lettered) {
  d.padspaces(7);
  if (lettered) {
    const char letter[3] = {static_cast<char>('A' + i), ' ', '\0'};
    d.putmsg(letter);
  }
  d.putmsg(name);
  const int k = length(name);
  if (k < kNameWidth) d.padspaces(static_cast<int16_t>(kNameWidth - k));
}

// Counts the letters of the answer into marks; the first character that is
// neither a separator nor a valid letter is returned (NUL when there is none).
char markletters(const char* answer, int16_t n, uint8_t marks[kMaxPrinters]) {
  for (const char* p = answer; *p != '\0'; ++p) {
    const char c = *p;
    if (c == ' ' || c == ',') continue;
    if (c < 'A' || c >= 'A' + n) return c;
    ++marks[c - 'A'];
  }
  return '\0';
}

int16_t buildchosen(const Catalogue& cat, int16_t n, const uint8_t marks[kMaxPrinters],
                    const char* chosen[kMaxPrinters + 1]) {
  int16_t k = 0;
  for (int16_t i = 0; i < n; ++i) {
    if (marks[i] != 0) chosen[k++] = cat.printers[i];
  }
  chosen[k] = nullptr;
  return k;
}

// The installer's error line for a character that is no printer letter: a
// bell, a quote, the letter and the 35 characters of kNotValid.
const char* notvalidline(char errorline[40], char bad) {
  errorline[0] = '\a';
  errorline[1] = '\'';
  errorline[2] = bad;
  int k = 3;
  for (const char* p = kNotValid; *p != '\0'; ++p) errorline[k++] = *p;
  errorline[k] = '\0';
  return errorline;
}

// The fonts of each chosen printer's description file into fontlist.
void gatherchosen(Fonts& fonts, const char* const* chosen, int16_t k, char* fontlist) {
  for (int16_t i = 0; i < k; ++i) {
    char file[16] = {};
    int j = 0;
    for (const char* p = chosen[i]; *p != '\0' && j < 8; ++p) file[j++] = *p;
    for (const char* p = ".PRT"; *p != '\0'; ++p) file[j++] = *p;
    fonts.gatherfonts(file, fontlist);
  }
}

// One pass of the dialogue up to the answer: the heading (on the installer
// the error of the last pass in its place), the lettered list, the prompt.
void askletters(console::Dialogue& d, const Catalogue& cat, int16_t n, bool installer,
                const char* error, char* answer) {
  if (installer) {
    d.clearscreen();
    d.putmsg(error != nullptr ? error : kHeading);
  } else {
    d.putmsg(kUtilityHeading);
  }
  listcolumns(d, cat.printers, n, true);
  d.putmsgs(kPrompt);
  d.editline(answer, n, true, '_');
}

}  // namespace

void listcolumns(console::Dialogue& dialogue, const char* const* table, int16_t n, bool lettered) {
  const int16_t q = n / 4;
  const int16_t r = n % 4;
  auto first = [q, r](int16_t c) { return static_cast<int16_t>(c * q + (c < r ? c : r)); };
  for (int16_t k = 0; k < q; ++k) {
    for (int16_t c = 0; c < 4; ++c) {
      const int16_t i = static_cast<int16_t>(first(c) + k);
      putentry(dialogue, table[i], i, lettered);
    }
    dialogue.putmsg("\r\n");
  }
  if (r != 0) {
    for (int16_t c = 0; c < r; ++c) {
      const int16_t i = static_cast<int16_t>(first(c) + q);
      putentry(dialogue, table[i], i, lettered);
    }
    dialogue.putmsg("\r\n");
  }
  dialogue.putmsg("\r\n");
}

char skipblanks(const char* s) {
  while (*s == ' ' || *s == ',') ++s;
  return *s;
}

Selection::Selection(console::Dialogue& dialogue, Catalogue& catalogue, Fonts& fonts)
    : d_(dialogue), cat_(catalogue), fonts_(fonts) {}

int16_t Selection::chooseprinters(const char* chosen[kMaxPrinters + 1], char* fontlist) {
  const bool installer = d_.form() == console::Form::kInstaller;
  int16_t n = cat_.printer_count;
  if (installer) {
    n = cat_.scanprinters();
    cat_.printer_count = n;
    if (n < 1) d_.fatalstop("Can't find printer descriptions", nullptr);
  }

  // The installer's error line replaces the heading of the next pass.
  char errorline[40] = {};
  const char* error = nullptr;
  uint8_t marks[kMaxPrinters] = {};
  char answer[kMaxPrinters + 1] = {};
  for (;;) {
    for (uint8_t& mark : marks) mark = 0;
    askletters(d_, cat_, n, installer, error, answer);
    if (skipblanks(answer) == '\0') {
      if (!installer) {
        d_.putmsg(kNoPrintersInstalled);
        d_.leave(0);
      }
      error = kNoneChosen;
      continue;
    }
    const char bad = markletters(answer, n, marks);
    if (bad == '\0') break;
    if (installer) {
      error = notvalidline(errorline, bad);
    } else {
      d_.clearscreen();
      const char letter[2] = {bad, '\0'};
      d_.putmsg(letter);
      d_.putmsg(kUtilityNotValid);
    }
  }

  const int16_t k = buildchosen(cat_, n, marks, chosen);
  if (installer) gatherchosen(fonts_, chosen, k, fontlist);
  return k;
}

}  // namespace printers
