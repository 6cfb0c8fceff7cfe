// What the machine's files share: the sizes of its tables and the slots of
// its drives and handles. Only platform/machine*.cc include it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace platform {

constexpr int kDriveCount = 26;
constexpr int kHandleCount = 20;
constexpr int kFirstFileHandle = 5;

// The largest file this machine writes: what a FAT16 volume can hold. A
// position past it (a seek below 0 ends near 4 GiB) takes nothing more.
constexpr int64_t kMaxFileBytes = INT32_MAX;
// DOS refuses to make a directory whose full path ("C:\...") passes 66
// characters, so that it can still become the current one.
constexpr size_t kMaxDirPathChars = 66;

struct Machine::Drive {
  std::vector<std::unique_ptr<Medium>> media;
  int index = 0;
};

// One handle: a file of a medium, or a character device (the five standard
// handles, or one opened by name).
struct Machine::OpenFile {
  std::unique_ptr<MediumFile> file;
  bool reads_keyboard = false;  // handle 0 and CON: a line from the keyboard
  bool writes_screen = false;   // handles 1 and 2 and CON: onto the screen
  int drive = 0;                // of a file
  EntryId id;                   // of a file: which entry it is (Medium::entry_id)
  bool id_asked = true;         // false: the file tells id when first needed
  const EntryId& entry() {
    if (!id_asked && file) file->entry_id(&id);
    id_asked = true;
    return id;
  }
};

// An index into the machine's tables, which are never indexed below 0.
inline size_t slot(int i) {
  return static_cast<size_t>(i);
}

inline std::string drive_name(int drive) {
  return std::string(1, static_cast<char>('A' + drive)) + ":";
}

}  // namespace platform
