// The library tool's machine: host files reached as DOS files through the
// same channels and library code as the programs. A library whose host name
// is its own DOS name (an 8.3 name in upper case) and that no other entry
// of its folder spells in another case is reached in place, its folder
// mounted as a drive (one drive per folder), so a run that breaks off
// leaves what the library code leaves and check can mend it there. Any
// other library is copied to a memory drive (Z:) and what a command changed
// is written back whole or not at all, under the name exactly as given.
// The files members go to and come from never pass through DOS.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dosio/channels.h"
#include "dosio/dos.h"
#include "library/library.h"
#include "platform/machine.h"
#include "platform/media/media.h"
#include "platform/terminal/batch_terminal.h"
#include "platform/terminal/terminal.h"

namespace loomlib {

// Where a run reads and writes: the standard streams, and a hook every
// medium the tool mounts passes through (tests put the fault wrapper there).
struct Io {
  FILE* in = stdin;
  FILE* out = stdout;
  FILE* err = stderr;
  std::function<std::unique_ptr<platform::Medium>(int drive, std::unique_ptr<platform::Medium>)>
      wrap;
  // Called as a run ends, while its media are still mounted.
  std::function<void()> done;
};

class Host {
 public:
  explicit Host(const Io& io);
  // The DOS path of a library file (see above). The same file, by its real
  // path, maps to the same DOS path. False, with a message, when its folder
  // does not exist or it cannot be read.
  // With only_read, a medium of ENTRY::PATH is mounted as `:ro` mounts it,
  // sharing the image with other readers.
  bool map(const std::string& host_path, std::string* dos_path, std::string* error,
           bool only_read = false);
  // For a FILE of the form ENTRY::PATH: ENTRY is a medium as a drive's list
  // takes it (DOS_DRIVE_*), PATH the library's DOS path inside it. Mounts
  // the entry's media, each on a drive of its own and through the same code
  // and locks as the programs, and gives the DOS path on the first medium
  // that holds the file (the first, when none does). 1 mapped, 0 when file
  // is no such name (a host file of that name exists, or it has no "::"),
  // -1 with a message.
  int map_on_medium(const std::string& file, std::string* dos_path, std::string* error,
                    bool only_read);
  // The medium mounted for an ENTRY::PATH that a DOS path is on, or null.
  platform::Medium* medium_of(const std::string& dos_path);
  // A DOS path of a medium mounted for ENTRY::PATH as the user names it
  // (ENTRY::PATH), or "" for a path of any other drive.
  std::string shown_on_medium(const std::string& dos_path) const;
  // Makes what was written to every medium mounted for ENTRY::PATH durable.
  // False, with a message, when some of it could not be written.
  bool commit_media(std::string* error);
  // A file of the memory drive that goes nowhere (standard input and
  // output): its DOS path, holding bytes.
  std::string scratch(const std::string& bytes);
  // True when two host paths name the same file.
  static bool same_file(const std::string& a, const std::string& b);
  // For a copied library whose host file is missing: puts back the sound
  // library a run that ended between two renames left beside it under a
  // temporary name (as librecover chooses), renamed to the name exactly as
  // given, the folder flushed. 1 put back (*from the temporary file's host
  // path), 0 nothing to do, -1 the rename failed.
  int16_t recover_copy(const std::string& dos_path, std::string* from);
  // The permission bits of the host file behind a DOS path of a folder
  // drive; -1 when it has none (a memory file, a missing file).
  int host_mode(const std::string& dos_path) const;
  // Gives the host file behind a DOS path of a folder drive those bits (a
  // file DOS makes gets the mode a new file gets): a replaced library keeps
  // its own. True when done or nothing to do (mode -1, a memory file).
  bool set_host_mode(const std::string& dos_path, int mode) const;
  // Writes every copied library whose bytes changed back to the host. False,
  // with a message, at the first that could not be written (it, and the
  // ones after it, stay as they were).
  bool save(std::string* error);
  // Why the last open of a DOS file failed, in words.
  std::string open_error() const;

  platform::BatchTerminal terminal;
  platform::Machine machine;
  dosio::Dos dos;
  dosio::Channels chans;
  library::Library lib;

 private:
  struct Mapped {
    std::string host;      // as given
    std::string real;      // the absolute, normalised path that identifies it
    std::string dos_name;  // on the memory drive
    bool existed = false;
    std::string bytes;  // as loaded
  };
  Io io_;
  platform::MemoryMedium* work_ = nullptr;
  std::vector<Mapped> mapped_;          // the copied libraries
  std::map<std::string, int> drives_;   // host folder -> drive number
  std::map<int, std::string> entries_;  // drive number -> ENTRY mounted there
  int next_drive_ = 0;
  int scratches_ = 0;

  std::string host_path_of(const std::string& dos_path) const;
  void mount(int drive, std::unique_ptr<platform::Medium> medium);
  // The next drive free for a folder or a medium; -1 with a message when
  // every letter below the memory drive is taken.
  int free_drive(const std::string& file, std::string* error);
  bool map_in_place(const std::string& host_path, const std::string& real, std::string* dos_path,
                    std::string* error);
};

// Reads a host file, or the stream in for "-". False with a message.
bool read_host_file(const std::string& path, std::string* bytes, std::string* error,
                    FILE* in = stdin);

// Writes bytes to a host file whole or not at all: a temporary file in the
// same folder, flushed to the disk, then renamed over the old one (whose
// permissions it keeps; a new file gets the mode the umask leaves). With
// sync_folder the folder is flushed too, so the rename outlives a power
// loss; a caller writing many files flushes it once at the end
// (flush_folder). False with a message.
bool write_host_file(const std::string& path, const std::string& bytes, std::string* error,
                     bool sync_folder = true);
// Several host files written whole at the cost of one sync round: add puts
// each one's bytes in a temporary file beside it; commit syncs them all and
// only then renames each into place (the folders are the caller's to
// flush). What is not committed is removed. False with a message.
class HostWrites {
 public:
  HostWrites() = default;
  ~HostWrites();
  HostWrites(const HostWrites&) = delete;
  HostWrites& operator=(const HostWrites&) = delete;
  bool add(const std::string& path, const std::string& bytes, std::string* error);
  bool commit(std::string* error);
  size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    std::string path;
    std::string temp;
    int fd = -1;
  };
  std::vector<Pending> pending_;
};

// Flushes a host folder's entries to the disk. False with a message.
bool flush_folder(const std::string& folder, std::string* error);

}  // namespace loomlib
