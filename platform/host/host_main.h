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
  // Further words that ask for the help, as the only argument, where they
  // mean nothing to the program itself ("/?", DOS's own way to ask).
  std::vector<std::string> help_words;
};

// Makes the host terminal and a machine configured from envp, then calls run,
// which ends the program through Machine::exit and does not return. A bad
// machine setting: "<program>: <message>" on standard error, exit code 1,
// before anything is shown.
int host_main(const char* program, char** envp, const std::function<void(Machine&)>& run);

// The same, except that "--help" (or one of the help words) or "--version"
// as the only argument prints the help (the settings and the drives the
// environment gives now) or the version and ends: 0, or 1 when the settings
// are bad (the help names them). Every other argument is the program's own.
int host_main(const ProgramInfo& info, int argc, char** argv, char** envp,
              const std::function<void(Machine&)>& run);

// The help text for envp (what --help prints); settings_good tells whether
// the environment's settings were all good.
std::string help_text(const ProgramInfo& info, char** envp, bool* settings_good = nullptr);

// One host option as the only argument: "--help" or "--version" (exactly
// these; a help word gives "--help"), else "".
std::string host_option(const ProgramInfo& info, int argc, char** argv);

}  // namespace platform
