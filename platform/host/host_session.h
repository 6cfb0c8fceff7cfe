// The host side of a program run: the real terminal (raw mode while reading
// keys from a terminal, restored on every way out) and the signal handlers.
#pragma once

#include <memory>

#include "platform/terminal/terminal.h"

namespace platform {

// A Terminal over standard input and output. When standard input is a
// terminal it is put into raw mode (no echo, no line buffering, no output
// processing) and restored by restore(), at exit and on fatal signals.
std::unique_ptr<Terminal> make_host_terminal();

// Installs the handlers: SIGINT becomes Machine::note_interrupt(); SIGTERM,
// SIGHUP and SIGQUIT restore the terminal and end the program as the signal
// would. Call once, after make_host_terminal().
void install_signal_handlers(Terminal& terminal);

}  // namespace platform
