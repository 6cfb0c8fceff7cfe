// The installer: the configuration dialogue (computer type, program and data
// directories, printers, summary), the installation steps for each kind of
// computer, the diskette prompts, the copy engine and the speller.
//
// Every failure ends the program through the dialogue's fatalstop; nothing
// here returns an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "printers/catalogue.h"
#include "printers/program.h"

namespace installer {

// One row of the computer type table; the table ends with a null label.
struct ComputerType {
  const char* label;      // menu text, also named in the summary and success line
  const char* disklabel;  // volume label of the install disk, base name of the program files
  uint8_t harddisk;       // 1: directories on a hard disk; 0: blank diskettes
  uint8_t k360;           // 1: 360K diskettes (boot and speller diskettes of their own)
};

// The table in menu order: row i has the letter 'A' + i.
extern const ComputerType kComputerTypes[];

constexpr int kDirSize = 64;       // program and data directory buffers
constexpr int kProgDirTyped = 39;  // longest typed program directory
constexpr int kPathSize = 66;      // destination and work paths: 65 characters
constexpr int kDestNameSize = 15;  // destination names: 14 characters
constexpr int16_t kCopyBufSize = 32767;
// The longest data directory for which every installed file's path (the
// directory, '\' and a 12-character name) still fits in 65 characters, the
// longest name a file channel takes.
constexpr int kDataDirMax = kPathSize - 1 - 13;

// Memory for the font name list and the copy buffer: a zero-filled block that
// free() releases, or null when there is none.
using Allocate = void* (*)(size_t bytes);

// Everything one installer run knows (set during configuration).
struct State {
  const char* typelabel = nullptr;
  const char* disklabel = nullptr;
  int16_t harddisk = 0;
  int16_t k360 = 0;
  char progdir[kDirSize] = {};
  char datadir[kDirSize] = {};
  char source = 'A';
  char target = 'B';
  char targetroot[4] = {'B', ':', '\\', '\0'};
  char* fontlist = nullptr;  // kInstallerFontList bytes
  const char* chosen[printers::kMaxPrinters + 1] = {};
  int16_t chosen_count = 0;
};

class Installer {
 public:
  // Keeps a reference to the program's layers, which must outlive it;
  // allocate (null: calloc) gives the font name list and the copy buffer.
  explicit Installer(printers::Program& program, Allocate allocate = nullptr);
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // The whole run: configuration passes until the summary is confirmed, then
  // the installation steps. Arguments are ignored. Ends through leave(0) or a
  // fatal stop.
  [[noreturn]] void main(int argc, char** argv);

  // ---- Configuration ----
  // The source drive (the current one), the target drive (the other
  // diskette drive) and its root, the channel table, the font name list.
  void instinit();
  // The computer type menu: type and install-disk labels, the hard-disk and
  // 360K flags.
  void asktype();
  // The program directory: asked for on a hard disk, the target root on
  // diskettes.
  void askprogdir();
  // The data directory: from the environment or the default on a hard disk,
  // the target root on diskettes.
  void setdatadir();
  // The summary and "Is this correct (Y/N) ? " until Y or N: 1 for Y, 0 for N.
  int16_t confirm();

  // ---- Diskettes and copying ----
  // Flushes the DOS buffers, shows "Insert ... into drive X and press ENTER"
  // and waits for ENTER, then blanks the prompt line.
  void insertdisk(const char* what, const char* label, char drive);
  // The current drive's volume label without trailing blanks ("" when none);
  // valid until the next call.
  const char* volumelabel();
  // 1 when the current drive's label is exactly expected, else 0.
  int16_t checklabel(const char* expected);
  // Copies source (current directory) into dir as newname (null: the source's
  // name); a newname without extension takes the source's.
  void copyfile(const char* source, const char* dir, const char* newname);
  // Copies from in to out until the end of in.
  void copybytes(int16_t in, int16_t out, const char* srcname, const char* dstname);
  // Copies <install-disk label>.<ext> into dir as WORDLOOM.<ext>.
  void copyprog(const char* ext, const char* dir);
  // The data, help and document type files into the data directory.
  void copydata();
  // The description file of every chosen printer into the data directory.
  void copyprts();
  // "Making needed directories" and every missing directory of the program
  // and data directories.
  void makedirs();
  // Makes every missing directory along path; drops one trailing '\' from it.
  void makepath(char* path);
  // The speller: its message file, and the word list LOOMWORD.MST built
  // from the speller disks' parts, into the data directory.
  void instspeller();

  State& state() { return st_; }

 private:
  printers::Program& p_;
  console::Dialogue& d_;
  Allocate allocate_;
  State st_;
  char label_[44] = {};  // the transfer area of the label search
  uint8_t* copybuf_ = nullptr;
  int16_t copysize_ = 0;

  // The installation steps in order, each for the kinds of computer it
  // serves.
  enum class When : uint8_t { kAlways, kHardDisk, kFloppy, k360 };
  struct Step {
    When when;
    void (Installer::*run)();
  };
  static const Step kSteps[];
  bool runs(When when) const;
  void stepblankdisk();
  void stepfonts();
  void stepinstalldisk();
  void stepmessages();
  void stepoverlay();
  void stepbootdisk();
  void stepconfig();
  void stepprogram();

  // insertdisk until the source drive holds the diskette labelled label.
  void waitfordisk(const char* what, const char* label);
  void wrongdisk(const char* label);
};

}  // namespace installer
