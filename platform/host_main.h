// The host side of a program's start, the same for every program: the real
// terminal, the signal handlers, the machine wired from the environment.
#pragma once

#include <functional>

#include "platform/machine.h"

namespace platform {

// Makes the host terminal and a machine configured from envp, then calls run,
// which ends the program through Machine::exit and does not return. A bad
// machine setting: "<program>: <message>" on standard error, exit code 1,
// before anything is shown.
int host_main(const char* program, char** envp, const std::function<void(Machine&)>& run);

}  // namespace platform
