#include "installer/installer.h"

#include <cstdlib>
#include <cstring>

#include "printers/selection.h"

namespace installer {

const ComputerType kComputerTypes[] = {
    {"360K Floppy (Korvex 50 Dual Floppy, IBM PC)", "LOOMS-PC", 0, 1},
    {"1.2M Floppy (Korvex 70, IBM PC-AT)", "LOOMS-PC", 0, 0},
    {"Hard Disk (Korvex 70HD, Korvex 50HD, IBM PC-XT, IBM PC-AT)", "LOOMS-PC", 1, 0},
    {nullptr, nullptr, 0, 0},
};

namespace {

void* zeroed(size_t bytes) {
  return std::calloc(1, bytes);
}

}  // namespace

Installer::Installer(printers::Program& program, Allocate allocate)
    : p_(program), d_(program.dialogue), allocate_(allocate ? allocate : zeroed) {}

Installer::~Installer() {
  std::free(st_.fontlist);
  std::free(copybuf_);
}

void Installer::instinit() {
  int d = p_.machine.current_drive();
  st_.source = static_cast<char>('A' + d);
  st_.target = static_cast<char>('A' + (d ^ 1));
  st_.targetroot[0] = st_.target;
  p_.channels.chinit();
  st_.fontlist = static_cast<char*>(allocate_(printers::kInstallerFontList));
  if (st_.fontlist == nullptr) d_.fatalstop("Not enough memory", nullptr);
}

void Installer::asktype() {
  char pending[80] = {};
  for (;;) {
    d_.clearscreen();
    if (pending[0] != '\0') d_.putmsg(pending);
    d_.putmsg("WORDLOOM can be installed on the following types of computers:\r\n\n");
    char letter = 'A';
    for (const ComputerType* row = kComputerTypes; row->label != nullptr; ++row, ++letter) {
      char tag[5] = {'(', letter, ')', ' ', '\0'};
      d_.padspaces(10);
      d_.putmsg(tag);
      d_.putmsg(row->label);
      d_.putmsg("\r\n");
    }
    d_.putmsg("\nEnter the letter corresponding to the type of computer you have : ");
    char answer[2] = {};
    d_.editline(answer, 1, true, '_');
    if (answer[0] >= 'A' && answer[0] < letter) {
      const ComputerType& row = kComputerTypes[answer[0] - 'A'];
      st_.typelabel = row.label;
      st_.disklabel = row.disklabel;
      st_.harddisk = row.harddisk;
      st_.k360 = row.k360;
      return;
    }
    std::strcpy(pending, "\a'");
    std::strcat(pending, answer);
    std::strcat(pending, "'  does not correspond to a computer in the list:\r\n");
  }
}

void Installer::askprogdir() {
  if (!st_.harddisk) {
    std::strcpy(st_.progdir, st_.targetroot);
    return;
  }
  const char* pending = nullptr;
  for (;;) {
    d_.clearscreen();
    if (pending != nullptr) d_.putmsg(pending);
    d_.putmsg("Type the name of the directory where the actual WORDLOOM program file should\r\n");
    d_.putmsg(
        "be placed.  If you just press ENTER, it will be placed in C:\\BIN.  This should\r\n");
    d_.putmsg("be in your command search path: ");
    d_.editline(st_.progdir, kProgDirTyped, true, '_');
    if (st_.progdir[0] == '\0') std::strcpy(st_.progdir, "C:\\BIN");
    if (st_.progdir[1] != ':') {
      pending = "\aYou must specify the drive letter.\r\n\n";
    } else if (st_.progdir[2] != '\\') {
      pending = "\aThe pathname after the drive must begin with '\\'\r\n\n";
    } else {
      return;
    }
  }
}

void Installer::setdatadir() {
  if (!st_.harddisk) {
    std::strcpy(st_.datadir, st_.targetroot);
    return;
  }
  const char* value = p_.machine.get_env("WORDLOOM");
  size_t len = value ? std::strcspn(value, ";") : 0;
  // An empty value means as little as an unset one.
  if (len == 0) {
    std::strcpy(st_.datadir, "C:\\WORDLOOM");
    return;
  }
  // Without a drive the directory is made on C: (makepath), so the copies
  // must go there too, not to the current drive.
  bool hasdrive = len >= 2 && value[1] == ':';
  const char* prefix = hasdrive ? "" : (value[0] == '\\' || value[0] == '/') ? "C:" : "C:\\";
  size_t total = std::strlen(prefix) + len;
  if (total > static_cast<size_t>(kDataDirMax)) {
    static_assert(kDataDirMax == 52, "the message names the limit");
    d_.fatalstop("The WORDLOOM directory is too long (at most 52 characters)", nullptr);
  }
  std::strcpy(st_.datadir, prefix);
  std::memcpy(st_.datadir + std::strlen(prefix), value, len);
  st_.datadir[total] = '\0';
  for (char* c = st_.datadir; *c != '\0'; ++c) {
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    if (*c == '/') *c = '\\';
  }
}

int16_t Installer::confirm() {
  d_.clearscreen();
  d_.putmsg("Installing WORDLOOM on ");
  d_.putmsg(st_.typelabel);
  d_.putmsg(".\r\n");
  if (st_.harddisk) {
    d_.putmsg("Program files will be installed in ");
    d_.putmsg(st_.progdir);
    d_.putmsg("\r\n");
    d_.putmsg("WORDLOOM files will be installed in ");
    d_.putmsg(st_.datadir);
    d_.putmsg("\r\n");
  }
  d_.putmsg("\nThe following printers will be installed:\r\n\n");
  printers::listcolumns(d_, st_.chosen, st_.chosen_count, false);
  for (;;) {
    d_.putmsg("Is this correct (Y/N) ? ");
    char answer[2] = {};
    d_.editline(answer, 1, false, ' ');
    if (std::strcmp(answer, "Y") == 0) return 1;
    if (std::strcmp(answer, "N") == 0) return 0;
  }
}

const Installer::Step Installer::kSteps[] = {
    {When::kHardDisk, &Installer::makedirs},   {When::kFloppy, &Installer::stepblankdisk},
    {When::kAlways, &Installer::stepfonts},    {When::kAlways, &Installer::copydata},
    {When::kAlways, &Installer::copyprts},     {When::kAlways, &Installer::stepinstalldisk},
    {When::kAlways, &Installer::stepmessages}, {When::kAlways, &Installer::stepoverlay},
    {When::k360, &Installer::stepbootdisk},    {When::kFloppy, &Installer::stepconfig},
    {When::kAlways, &Installer::stepprogram},  {When::kAlways, &Installer::instspeller},
};

bool Installer::runs(When when) const {
  switch (when) {
    case When::kAlways:
      return true;
    case When::kHardDisk:
      return st_.harddisk != 0;
    case When::kFloppy:
      return st_.harddisk == 0;
    case When::k360:
      return st_.k360 != 0;
  }
  return false;
}

void Installer::stepblankdisk() {
  insertdisk("blank WORDLOOM disk", nullptr, st_.target);
}

void Installer::stepfonts() {
  p_.fonts.copyfonts(st_.fontlist, st_.datadir);
}

void Installer::stepinstalldisk() {
  waitfordisk("install disk", st_.disklabel);
}

void Installer::stepmessages() {
  d_.putmsg("Copying message file\r\n");
  copyprog("MSG", st_.datadir);
}

void Installer::stepoverlay() {
  if (std::strcmp(st_.disklabel, "LOOMPRG") == 0) return;
  d_.putmsg("Copying overlay file\r\n");
  copyprog("OVL", st_.progdir);
}

void Installer::stepbootdisk() {
  insertdisk("blank WORDLOOM BOOT disk", nullptr, st_.target);
}

void Installer::stepconfig() {
  d_.putmsg("Copying CONFIG.SYS file\r\n");
  copyfile("CONFIG.SYS", st_.datadir, nullptr);
}

void Installer::stepprogram() {
  d_.putmsg("Copying program file\r\n");
  copyprog("EXE", st_.progdir);
}

void Installer::main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  instinit();
  for (;;) {
    st_.fontlist[0] = '\0';
    asktype();
    askprogdir();
    setdatadir();
    st_.chosen_count = p_.selection.chooseprinters(st_.chosen, st_.fontlist);
    p_.catalogue.doctype_count = p_.catalogue.scandoctypes();
    if (p_.catalogue.doctype_count < 0) d_.fatalstop("Can't find document types", nullptr);
    if (confirm()) break;
  }
  d_.clearscreen();
  d_.breakoff();
  d_.breakoff_flag = true;
  for (const Step& step : kSteps) {
    if (runs(step.when)) (this->*step.run)();
  }
  d_.putmsg("\aWORDLOOM successfully installed on ");
  d_.putmsg(st_.typelabel);
  d_.putmsg("\r\n");
  d_.leave(0);
}

}  // namespace installer
