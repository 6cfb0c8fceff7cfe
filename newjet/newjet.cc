// The printer-add utility's main flow and its whole-file copy.
#include "newjet/newjet.h"

#include <cstring>

#include "dosio/filecopy.h"
#include "printers/selection.h"

namespace newjet {

namespace {

constexpr const char* kTooManyArguments = "\anewjet: too many arguments\r\n";
constexpr const char* kDataDirTooLong =
    "\anewjet: data directory too long (at most 51 characters)\r\n";
constexpr const char* kBanner = "                       WORDLOOM PRINTER INSTALLATION\r\n\n";
constexpr const char* kInstalledIn = "New printers will be installed in ";
constexpr const char* kFollowing = "\r\nThe following printers will be installed:\r\n";
constexpr const char* kQuestion = "Is this correct (Y/N) ? ";
constexpr const char* kExtracting = "Extracting fonts for installed printers\r\n";
constexpr const char* kCopying = "Copying printer files to ";
constexpr const char* kSuccess = "\aNew printer files successfully installed.\r\n";
constexpr const char* kBlankLine = "                    \r";  // 20 blanks

// The printer name followed by ".PRT"; names are at most 8 characters.
void prtname(const char* printer, char file[kFileNameSize]) {
  size_t n = std::strlen(printer);
  if (n > 8) n = 8;
  std::memcpy(file, printer, n);
  std::strcpy(file + n, ".PRT");
}

}  // namespace

int commandwords(int argc, char** argv, const char** words, int max) {
  int n = 0;
  for (int i = 0; i < argc; ++i) {
    for (char* p = argv[i]; *p != '\0';) {
      if (*p == ' ' || *p == '\t') {
        *p++ = '\0';
        continue;
      }
      if (n < max) words[n] = p;
      ++n;
      while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    }
  }
  return n;
}

void upcase(char* s) {
  for (; *s != '\0'; ++s) {
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
  }
}

void fixslash(char* s) {
  for (; *s != '\0'; ++s) {
    if (*s == '/') *s = '\\';
  }
}

Newjet::Newjet(printers::Program& program) : p_(program) {
  std::strcpy(datadir, kDefaultDataDir);
}

void Newjet::main(int argc, const char* const* args) {
  console::Dialogue& d = p_.dialogue;
  const int16_t n = p_.catalogue.scanprinters();
  p_.catalogue.printer_count = n;
  if (n <= 0) d.leave(1);  // the catalogue has said why

  if (argc >= 2) {
    d.putmsg(kTooManyArguments);
    d.leave(1);
  }
  setdatadir(argc == 1 ? args[0] : nullptr);

  const int16_t k = dialogue();
  install(k);
  d.putmsg(kSuccess);
  d.leave(0);
}

void Newjet::setdatadir(const char* arg) {
  if (arg != nullptr && takevalue(arg)) return;
  const char* env = p_.machine.get_env(kDataDirVariable);
  if (env != nullptr && takevalue(env)) return;
  std::strcpy(datadir, kDefaultDataDir);
}

// Takes value up to its first ';'. False when nothing is left.
bool Newjet::takevalue(const char* value) {
  const size_t n = std::strcspn(value, ";");
  if (n == 0) return false;
  const bool trailing = value[n - 1] == '\\' || value[n - 1] == '/';
  if (n - (trailing ? 1 : 0) > static_cast<size_t>(kDataDirMax)) {
    p_.dialogue.putmsg(kDataDirTooLong);
    p_.dialogue.leave(1);
  }
  std::memcpy(datadir, value, n);
  datadir[n] = '\0';
  upcase(datadir);
  fixslash(datadir);
  return true;
}

// The banner, the printer choice and the summary, until the user answers Y.
int16_t Newjet::dialogue() {
  console::Dialogue& d = p_.dialogue;
  for (;;) {
    d.clearscreen();
    d.putmsg(kBanner);
    const int16_t k = p_.selection.chooseprinters(chosen, fontlist);
    d.clearscreen();
    d.putmsg(kInstalledIn);
    d.putmsg(datadir);
    d.putmsg("\r\n");
    d.putmsg(kFollowing);
    printers::listcolumns(d, chosen, k, false);
    if (confirmed()) return k;
  }
}

// Asks until the answer is Y (true) or N (false), each question on a line of
// its own.
bool Newjet::confirmed() {
  char answer[kAnswerSize] = {};
  for (;;) {
    p_.dialogue.putmsg(kQuestion);
    p_.dialogue.editline(answer, 1, true, ' ');
    if (std::strcmp(answer, "Y") == 0) return true;
    if (std::strcmp(answer, "N") == 0) return false;
  }
}

void Newjet::install(int16_t k) {
  console::Dialogue& d = p_.dialogue;
  d.breakoff();
  d.breakoff_flag = true;

  char file[kFileNameSize] = {};
  for (int16_t i = 0; i < k; ++i) {
    prtname(chosen[i], file);
    p_.fonts.gatherfonts(file, fontlist);
  }

  d.clearscreen();
  d.putmsg(kExtracting);
  p_.fonts.mergefonts(fontlist, datadir);

  d.putmsg(kCopying);
  d.putmsg(datadir);
  d.putmsg("\r\n");
  for (int16_t i = 0; i < k; ++i) {
    prtname(chosen[i], file);
    copyinto(file, datadir);
  }
}

void Newjet::copyinto(const char* name, const char* dir) {
  console::Dialogue& d = p_.dialogue;
  dosio::Dos& dos = p_.dos;
  d.putmsg(kBlankLine);
  d.putmsg(name);
  d.putmsg("\r");

  const size_t dirlen = std::strlen(dir);
  const bool slash = dirlen > 0 && dir[dirlen - 1] == '\\';
  const size_t total = dirlen + (slash ? 0 : 1) + std::strlen(name);
  if (total > static_cast<size_t>(kTargetMax)) d.fatalstop("Target path too long for file", name);
  char target[kTargetMax + 1] = {};
  std::memcpy(target, dir, dirlen);
  if (!slash) target[dirlen] = '\\';
  std::strcat(target, name);
  const char* source = name;

  const int16_t in = dos.sysopen(source, dosio::kModeRead);
  if (in < 0) d.fatalstop("Error opening file", source);
  if (p_.machine.same_file(source, target)) {
    // The file is already where it is to go (however the paths are spelled).
    if (dos.sysclose(in) < 0) d.fatalstop("Error closing file", source);
    return;
  }
  const int16_t out = dos.syscreate(target);
  if (out < 0) d.fatalstop("Error creating file", target);

  switch (dosio::copyhandles(dos, in, out, copybuf_, kCopyBufSize)) {
    case dosio::CopyFault::kRead:
      d.fatalstop("Error reading file", source);
    case dosio::CopyFault::kWrite:
      d.fatalstop("Error writing file", target);
    case dosio::CopyFault::kNone:
      break;
  }
  if (dos.sysclose(out) < 0) d.fatalstop("Error closing file", target);
  if (dos.sysclose(in) < 0) d.fatalstop("Error closing file", source);
}

}  // namespace newjet
