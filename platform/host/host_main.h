// The host side of a program's start, the same for every program: the real
// terminal, the signal handlers, the machine wired from the environment, and
// the two host options every program takes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/host/version.h"
#include "platform/machine.h"

namespace platform {

// What --help tells about a program.
struct ProgramInfo {
  const char* name;     // "installer"
  const char* usage;    // "installer", "newjet [DATADIR]"
  const char* summary;  // what it does, whole lines
  // The labels of the media the program asks for, and the drive it asks for
  // them in (0 for A:); empty when it asks for none.
  std::vector<std::string> asks_for;
  int asks_in = 0;
};

// Makes the host terminal and a machine configured from envp, then calls run,
// which ends the program through Machine::exit and does not return. A bad
// machine setting: "<program>: <message>" on standard error, exit code 1,
// before anything is shown.
int host_main(const char* program, char** envp, const std::function<void(Machine&)>& run);

// The same, except that "--help" or "--version" as the only argument prints
// the help (the settings and the drives the environment gives now) or the
// version and ends with 0. Every other argument is the program's own.
int host_main(const ProgramInfo& info, int argc, char** argv, char** envp,
              const std::function<void(Machine&)>& run);

// The help text for envp (what --help prints).
std::string help_text(const ProgramInfo& info, char** envp);

// One host option as the only argument: "--help" or "--version" (exactly
// these), else "".
std::string host_option(int argc, char** argv);

}  // namespace platform
