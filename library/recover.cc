// Recovery of a library that a run ended between the renames of a
// replacement (a compaction, or a merge into a copy) left only under a
// temporary name of its directory.
#include <cstring>
#include <string>
#include <vector>

#include "library/check.h"
#include "library/internal.h"
#include "library/library.h"
#include "platform/dos/dos_error.h"

namespace library {

using namespace detail;

int16_t Library::exists(const char* name) {
  const int16_t h = dos_.sysopen(name, 0);
  if (h >= 0) {
    (void)dos_.sysclose(h);  // read only: only the open mattered
    return 1;
  }
  const bool missing =
      dos_.error == platform::kErrFileNotFound || dos_.error == platform::kErrPathNotFound;
  return missing ? 0 : -1;
}

int32_t Library::soundlive(const char* name) {
  std::vector<std::string> problems;
  if (!libcheck(ch_, name, &problems) || !problems.empty()) return -1;
  const dosio::ReadChannel ch(ch_, name);
  if (ch.get() < 0) return -1;
  const dosio::LibHeader* hdr = libhead(ch.get());
  return hdr == nullptr ? -1 : livecount(*hdr);
}

int16_t Library::librecover(const char* name, char* from) {
  if (name == nullptr || from == nullptr || strnlen(name, dosio::kNameSize) >= dosio::kNameSize) {
    return 0;
  }
  from[0] = '\0';
  const int16_t there = exists(name);
  if (there == 1) dropleftovers(name);
  if (there != 0) return 0;  // there, or not known to be missing
  // Of the sound libraries under the temporary names, the one with the most
  // members; either of the two a replacement leaves is whole.
  int16_t best = -1;
  int32_t bestlive = -1;
  char cand[dosio::kNameSize + 14];
  for (int16_t ch = 0; ch < dosio::kChannels; ++ch) {
    tempbeside(name, ch, cand);
    if (clashes(name, cand) || exists(cand) != 1) continue;
    const int32_t live = soundlive(cand);
    if (live > bestlive) {
      best = ch;
      bestlive = live;
    }
  }
  if (best < 0) return 0;
  tempbeside(name, best, from);
  if (dos_.sysrename(from, name) != 0) return -1;
  dos_.diskreset();  // the name is the library's again, also after a power loss
  return 1;
}

// A leftover under a temporary name beside a library that is there and
// sound stays a leftover: no recovery takes it while the library is there.
// One that is no sound library (a copy a cut left short, a member's bytes)
// is removed, so that it stops taking the disk's room: no recovery ever
// takes such a file, and a whole copy is always sound (a replacement is
// flushed before its renames). A sound one stays, even a copy of the
// library's own members: the temporary names are shared by every library of
// the directory, and a cut may have left one of them only there. Nothing
// open on a channel is touched.
void Library::dropleftovers(const char* name) {
  int16_t error = dos_.error;  // the housekeeping's failures are its own
  // The library is read whole only once there is a leftover to look at.
  bool checked_library = false;
  std::vector<std::string> problems;
  char cand[dosio::kNameSize + 14];
  for (int16_t ch = 0; ch < dosio::kChannels; ++ch) {
    tempbeside(name, ch, cand);
    if (clashes(name, cand) || onchannel(cand) || exists(cand) != 1) continue;
    if (!checked_library) {
      checked_library = true;
      dos_.error = error;
      if (!libcheck(ch_, name, &problems) || !problems.empty()) return;
      error = dos_.error;
    }
    // Only a file read whole and found unsound goes: a failed call (a read
    // error) tells nothing of what the file holds.
    problems.clear();
    dos_.error = 0;
    const bool checked = libcheck(ch_, cand, &problems);
    if (!checked || problems.empty() || dos_.error != 0) continue;
    (void)dos_.sysunlink(cand);  // one that stays costs only its room
  }
  dos_.error = error;
}

bool Library::onchannel(const char* name) {
  for (int16_t ch = 0; ch < dosio::kChannels; ++ch) {
    const dosio::Channel& rec = ch_.record(ch);
    if (rec.handle >= 0 && rec.name != nullptr && clashes(rec.name.get(), name)) return true;
  }
  return false;
}

}  // namespace library
