// The library tool's machine: host files reached as DOS files on drives whose
// media are the host folders holding them, through the same channels and
// library code as the programs.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "dosio/channels.h"
#include "dosio/dos.h"
#include "library/library.h"
#include "platform/batch_terminal.h"
#include "platform/machine.h"
#include "platform/terminal.h"

namespace loomlib {

class Host {
 public:
  Host();
  // The DOS path of a host file, its folder mounted as a drive (one drive
  // per folder). False, with a message, when the folder does not exist or
  // the file name is no valid 8.3 name.
  bool map(const std::string& host_path, std::string* dos_path, std::string* error);
  // Why the last open of a DOS file failed, in words.
  std::string open_error() const;

  platform::BatchTerminal terminal{stdout, stderr};
  platform::Machine machine;
  dosio::Dos dos;
  dosio::Channels chans;
  library::Library lib;

 private:
  std::map<std::string, int> drives_;  // host folder -> drive number
};

}  // namespace loomlib
