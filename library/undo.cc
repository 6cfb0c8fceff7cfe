// Changing a library in place with an undo file: before the first write the
// bytes at its front that the change may overwrite (header and directory)
// and its length go into an undo file beside it, flushed. Everything else
// the change writes is appended. Until the undo file is removed, undoing
// puts those bytes back and cuts the appended part off, so whatever ends a
// run, the library is the old one or the changed one whole.
#include <cstring>
#include <vector>

#include "library/internal.h"
#include "library/library.h"

namespace library {

using namespace detail;

namespace {

constexpr char kUndoMagic[4] = {'U', 'N', 'D', 'O'};
constexpr int32_t kUndoHead = 12;  // magic, length, front bytes
constexpr int32_t kDigestBytes = 8;
constexpr int16_t kPiece = 16384;

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

char* Library::undoname(const char* name, char* buf) {
  std::strcpy(buf, name);
  char* base = const_cast<char*>(lastpart(buf));
  char* dot = std::strrchr(base, '.');
  std::strcpy(dot != nullptr ? dot : base + std::strlen(base), ".$$U");
  return buf;
}

bool Library::writeall(int16_t fh, const uint8_t* p, size_t n) {
  while (n > 0) {
    const int16_t piece = static_cast<int16_t>(n < static_cast<size_t>(kPiece) ? n : kPiece);
    if (dos_.syswrite(fh, p, piece) != piece) return false;
    p += piece;
    n -= static_cast<size_t>(piece);
  }
  return true;
}

int16_t Library::libguard(const char* name, int32_t reach) {
  char undo[dosio::kNameSize + 14];
  undoname(name, undo);
  std::vector<uint8_t> lib;
  if (!slurp(name, &lib) || reach < 0) return -1;
  const int32_t length = static_cast<int32_t>(lib.size());
  if (reach > length) reach = length;
  std::vector<uint8_t> out(static_cast<size_t>(kUndoHead + reach + kDigestBytes));
  std::memcpy(out.data(), kUndoMagic, 4);
  put32(out.data() + 4, length);
  put32(out.data() + 8, reach);
  std::memcpy(out.data() + kUndoHead, lib.data(), static_cast<size_t>(reach));
  Digest d;
  d.add(out.data(), static_cast<size_t>(kUndoHead + reach));
  put64(out.data() + kUndoHead + reach, d.v);
  const int16_t fh = dos_.syscreate(undo);
  if (fh < 0) return -1;
  const bool written = writeall(fh, out.data(), out.size());
  const bool closed = dos_.sysclose(fh) == 0;
  if (!written || !closed) {
    (void)dos_.sysunlink(undo);  // an undo file cut short is dropped by libundo too
    return -1;
  }
  dos_.diskreset();  // on the medium before the library's first change
  return 0;
}

int16_t Library::libsettle(const char* name) {
  char undo[dosio::kNameSize + 14];
  undoname(name, undo);
  dos_.diskreset();  // the changed library is whole on the medium first
  if (dos_.sysunlink(undo) != 0) return -1;
  dos_.diskreset();
  return 0;
}

int16_t Library::libundo(const char* name) {
  char undo[dosio::kNameSize + 14];
  undoname(name, undo);
  if (exists(undo) == 0) return 0;
  std::vector<uint8_t> j;
  if (!slurp(undo, &j)) return -1;
  // An undo file that is not whole was still being written: the library had
  // not been touched yet.
  bool whole = j.size() >= static_cast<size_t>(kUndoHead + kDigestBytes) &&
               std::memcmp(j.data(), kUndoMagic, 4) == 0;
  const int32_t length = whole ? get32(j.data() + 4) : -1;
  const int32_t reach = whole ? get32(j.data() + 8) : -1;
  whole = whole && length >= 0 && reach >= 0 && reach <= length &&
          j.size() == static_cast<size_t>(kUndoHead) + static_cast<size_t>(reach) + kDigestBytes;
  if (whole) {
    Digest d;
    d.add(j.data(), static_cast<size_t>(kUndoHead + reach));
    uint8_t want[kDigestBytes];
    put64(want, d.v);
    whole = std::memcmp(want, j.data() + kUndoHead + reach, kDigestBytes) == 0;
  }
  if (!whole) return dos_.sysunlink(undo) == 0 ? 0 : -1;
  const int16_t fh = dos_.sysopen(name, dosio::kModeUpdate & 0xFF);
  if (fh < 0) return -1;
  // The change only ever appends behind the old length.
  bool ok = dos_.sysseek(fh, 0, 2) >= length && dos_.sysseek(fh, 0, 0) == 0 &&
            writeall(fh, j.data() + kUndoHead, static_cast<size_t>(reach)) &&
            dos_.sysseek(fh, length, 0) == length && dos_.syswrite(fh, nullptr, 0) == 0;
  ok = dos_.sysclose(fh) == 0 && ok;
  if (!ok) return -1;
  dos_.diskreset();
  if (dos_.sysunlink(undo) != 0) return -1;
  dos_.diskreset();
  return 1;
}

}  // namespace library
