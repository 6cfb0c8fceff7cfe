#include <cstring>
#include <string>

#include "installer/installer.h"
#include "installer/text.h"

namespace installer {

void Installer::waitfordisk(const char* what, const char* label) {
  for (;;) {
    insertdisk(what, label, st_.source);
    if (checklabel(label)) return;
    wrongdisk(label);
  }
}

// The prompt comes back: the status line says what is in the drive, and
// whether any medium of the drive has the label at all.
void Installer::wrongdisk(const char* label) {
  platform::Machine& m = p_.machine;
  const int drive = st_.source - 'A';
  const std::string name(1, st_.source);
  platform::Medium* now = m.medium(drive);
  std::string text =
      name + ": holds " +
      (now == nullptr || now->label().empty() ? "a medium without a label" : now->label()) +
      ", not " + label;
  bool found = false;
  for (int i = 0; i < m.media_count(drive); ++i)
    found = found || m.medium_at(drive, i)->label() == label;
  text += found ? " (Alt+" + name + " puts the next medium in)"
                : "; no medium of " + name + ": has that label (see installer --help)";
  m.show_notice(text);
}

void Installer::instspeller() {
  dosio::Dos& dos = p_.dos;
  if (!st_.harddisk && st_.k360) insertdisk("blank SPELLER diskette", nullptr, st_.target);
  d_.putmsg("Copying speller files\r\n");
  if (st_.k360) {
    copyprog("MSG", st_.datadir);
  } else {
    waitfordisk("speller install disk", "SPELLER1");
  }

  char wordlist[kPathSize] = {};
  bool fits = append(wordlist, sizeof wordlist, st_.datadir);
  size_t len = std::strlen(st_.datadir);
  if (len == 0 || st_.datadir[len - 1] != '\\')
    fits = append(wordlist, sizeof wordlist, "\\") && fits;
  fits = append(wordlist, sizeof wordlist, "LOOMWORD.MST") && fits;

  // A path that does not fit is one DOS could not create either.
  int16_t out = fits ? dos.syscreate(wordlist) : int16_t{-1};
  if (out == -1) d_.fatalstop("Error creating file", wordlist);
  if (!st_.k360) {
    d_.putmsg("LOOMWORD.MST\r");
    int16_t in = dos.sysopen("LARGELX1.MST", 0);
    if (in == -1) d_.fatalstop("Error opening file", "LARGELX1.MST");
    copybytes(in, out, "LARGELX1.MST", "LOOMWORD.MST");
    if (dos.sysclose(in) == -1) d_.fatalstop("Error closing file", "LARGELX1.MST");
  }

  // The word list stays open across the diskette change.
  waitfordisk("speller install disk", "SPELLER2");
  const char* part = st_.k360 ? "SMALLEX.MST" : "LARGELX2.MST";
  int16_t in = dos.sysopen(part, 0);
  if (in == -1) d_.fatalstop("Error opening file", part);
  d_.putmsg("LOOMWORD.MST\r");
  copybytes(in, out, part, "LOOMWORD.MST");
  if (dos.sysclose(in) == -1) d_.fatalstop("Error closing file", part);
  if (dos.sysclose(out) == -1) d_.fatalstop("Error closing file", wordlist);

  copyfile(st_.k360 ? "SMALLEX.RAM" : "LARGELEX.RAM", st_.datadir, "LOOMWORD");
  copyfile("WORDLOOM.USR", st_.datadir, nullptr);
}

}  // namespace installer
