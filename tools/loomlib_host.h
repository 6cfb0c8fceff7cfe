// The library tool's machine: host files reached as DOS files through the
// same channels and library code as the programs. A library whose name is a
// valid 8.3 name is reached in place, its folder mounted as a drive (one
// drive per folder), so a run that breaks off leaves what the library code
// leaves and check can mend it there. Any other library is copied to a
// memory drive (Z:) and what a command changed is written back whole or not
// at all. The files members go to and come from never pass through DOS:
// their names are used exactly as given.
#pragma once

#include <cstdio>
#include <map>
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

class Host {
 public:
  Host();
  // The DOS path of a library file (see above). The same file, by its real
  // path, maps to the same DOS path. False, with a message, when its folder
  // does not exist or it cannot be read.
  bool map(const std::string& host_path, std::string* dos_path, std::string* error);
  // A file of the memory drive that goes nowhere (standard input and
  // output): its DOS path, holding bytes.
  std::string scratch(const std::string& bytes);
  // The bytes of a file of the memory drive; false when there is none.
  bool bytes_of(const std::string& dos_path, std::string* bytes) const;
  // True when two host paths name the same file.
  static bool same_file(const std::string& a, const std::string& b);
  // Writes every copied library whose bytes changed back to the host. False,
  // with a message, at the first that could not be written (it, and the
  // ones after it, stay as they were).
  bool save(std::string* error);
  // Why the last open of a DOS file failed, in words.
  std::string open_error() const;

  platform::BatchTerminal terminal{stdout, stderr};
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
  platform::MemoryMedium* work_ = nullptr;
  std::vector<Mapped> mapped_;         // the copied libraries
  std::map<std::string, int> drives_;  // host folder -> drive number
  int scratches_ = 0;

  bool map_in_place(const std::string& host_path, const std::string& real, std::string* dos_path,
                    std::string* error);
};

// Reads a host file, or standard input for "-". False with a message.
bool read_host_file(const std::string& path, std::string* bytes, std::string* error);

// Writes bytes to a host file whole or not at all: a temporary file in the
// same folder, flushed to the disk, then renamed over the old one (whose
// permissions it keeps). False with a message.
bool write_host_file(const std::string& path, const std::string& bytes, std::string* error);

}  // namespace loomlib
