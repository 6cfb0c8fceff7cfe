#include <cstring>

#include "dosio/filecopy.h"
#include "installer/installer.h"
#include "installer/text.h"

namespace installer {

namespace {

const char* const kDataFiles[] = {"WORDLOOM.DEF", "WORDLOOM.FMT", "WORDLOOM.KEY", "WORDLOOM.PCD",
                                  nullptr};

// The path with its drive (C: when it has none) and a '\' after the drive:
// false when that does not fit work.
bool rooted(const char* path, size_t len, char* work, size_t size) {
  const char* rest = path;
  if (len >= 2 && path[1] == ':') {
    work[0] = path[0];
    work[1] = ':';
    work[2] = '\0';
    rest = path + 2;
  } else {
    std::strcpy(work, "C:");
  }
  return (rest[0] == '\\' || append(work, size, "\\")) && append(work, size, rest);
}

}  // namespace

void Installer::insertdisk(const char* what, const char* label, char drive) {
  p_.dos.diskreset();
  int16_t count = 0;
  d_.putmsg("Insert ");
  count += 7;
  d_.putmsg(what);
  count += static_cast<int16_t>(std::strlen(what));
  if (label != nullptr) {
    d_.putmsg(" \"");
    d_.putmsg(label);
    d_.putmsg("\"");
    count += static_cast<int16_t>(std::strlen(label) + 3);
  }
  d_.putmsg(" into drive ");
  count += 12;
  char letter[2] = {drive, '\0'};
  d_.putmsg(letter);
  count += 1;
  d_.putmsg(" and press ENTER : \a");
  count += 20;
  char answer[2] = {};
  d_.editline(answer, 1, false, ' ');
  d_.padspaces(count);
  d_.putmsg("\r");
}

const char* Installer::volumelabel() {
  // Bytes 8 to 18 of the transfer area hold the label as DOS stores it.
  char* text = label_ + 8;
  std::memset(label_, 0, sizeof label_);
  if (p_.machine.volume_label(text) != 0) {
    text[0] = '\0';
    return text;
  }
  int end = 11;
  while (end > 0 && text[end - 1] == ' ') --end;
  text[end] = '\0';
  return text;
}

int16_t Installer::checklabel(const char* expected) {
  return std::strcmp(expected, volumelabel()) == 0 ? 1 : 0;
}

void Installer::copyfile(const char* source, const char* dir, const char* newname) {
  if (newname == nullptr) newname = source;
  char destname[kDestNameSize] = {};
  bool fits = append(destname, sizeof destname, newname);
  const char* ext = std::strchr(source, '.');
  if (std::strchr(newname, '.') == nullptr && ext != nullptr) {
    fits = append(destname, sizeof destname, ext) && fits;
  }
  d_.putmsg("                    \r");
  d_.putmsg(destname);
  d_.putmsg("\r");

  char destpath[kPathSize] = {};
  fits = append(destpath, sizeof destpath, dir) && fits;
  size_t len = std::strlen(dir);
  if (len == 0 || dir[len - 1] != '\\') fits = append(destpath, sizeof destpath, "\\") && fits;
  fits = append(destpath, sizeof destpath, destname) && fits;

  dosio::Dos& dos = p_.dos;
  int16_t in = dos.sysopen(source, 32768);
  if (in == -1) d_.fatalstop("Error opening file", source);
  // Creating the destination would empty the source: the file is in place.
  // The machine knows, however the two paths are spelled.
  if (fits && p_.machine.same_file(source, destpath)) {
    if (dos.sysclose(in) == -1) d_.fatalstop("Error closing file", source);
    return;
  }
  // A path that does not fit is one DOS could not create either.
  int16_t out = fits ? dos.syscreate(destpath) : int16_t{-1};
  if (out == -1) d_.fatalstop("Error creating file", destpath);
  copybytes(in, out, source, destpath);
  if (dos.sysclose(out) == -1) d_.fatalstop("Error closing file", destpath);
  if (dos.sysclose(in) == -1) d_.fatalstop("Error closing file", source);
}

void Installer::copybytes(int16_t in, int16_t out, const char* srcname, const char* dstname) {
  if (copybuf_ == nullptr) {
    copysize_ = kCopyBufSize;
    copybuf_ = static_cast<uint8_t*>(allocate_(static_cast<size_t>(copysize_)));
  }
  if (copybuf_ == nullptr) d_.fatalstop("Not enough memory", nullptr);
  switch (dosio::copyhandles(p_.dos, in, out, copybuf_, copysize_)) {
    case dosio::CopyFault::kNone:
      return;
    case dosio::CopyFault::kRead:
      d_.fatalstop("Error reading file", srcname);
    case dosio::CopyFault::kWrite:
      d_.fatalstop("Error writing file", dstname);
  }
}

void Installer::copyprog(const char* ext, const char* dir) {
  char source[kPathSize] = {};
  append(source, sizeof source, st_.disklabel);
  append(source, sizeof source, ".");
  append(source, sizeof source, ext);
  copyfile(source, dir, "WORDLOOM");
}

void Installer::copydata() {
  d_.putmsg("Copying WORDLOOM data files\r\n");
  for (const char* const* name = kDataFiles; *name != nullptr; ++name) {
    copyfile(*name, st_.datadir, nullptr);
  }
  copyprog("HLP", st_.datadir);
  d_.putmsg("Copying document types\r\n");
  for (const char* const* name = p_.catalogue.doctypes; *name != nullptr; ++name) {
    copyfile(*name, st_.datadir, nullptr);
  }
}

void Installer::copyprts() {
  d_.putmsg("Copying printer description files\r\n");
  for (const char* const* name = st_.chosen; *name != nullptr; ++name) {
    char file[kDestNameSize] = {};
    append(file, sizeof file, *name);
    append(file, sizeof file, ".PRT");
    copyfile(file, st_.datadir, nullptr);
  }
}

void Installer::makedirs() {
  d_.putmsg("Making needed directories\r\n");
  makepath(st_.progdir);
  makepath(st_.datadir);
}

void Installer::makepath(char* path) {
  size_t len = std::strlen(path);
  if (len > 0 && path[len - 1] == '\\') path[--len] = '\0';
  if (len == 2 && path[1] == ':') return;

  char work[kPathSize] = {};
  const bool fits = rooted(path, len, work, sizeof work);
  if (!fits) d_.fatalstop("Error creating directory", path);

  for (size_t i = 0;; ++i) {
    char c = work[i];
    if (c == '\\' || c == '\0') {
      if (i != 2) {
        work[i] = '\0';
        int16_t made = p_.dos.makedir(work);
        work[i] = c;
        if (made != 0) d_.fatalstop("Error creating directory", path);
      }
      if (c == '\0') return;
    }
  }
}

}  // namespace installer
