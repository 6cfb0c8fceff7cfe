// The console device under the machine: bytes out to the screen, bytes in
// from the keyboard. Key decoding (Enter, Backspace, escape sequences, the
// media-swap key, Ctrl-C) is the machine's work, so that a scripted device in
// tests goes through exactly the same decoding as the real terminal.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Writes one byte to the screen (standard output), unchanged.
  virtual void put(uint8_t c) = 0;
  // Pushes what was written out to the screen.
  virtual void flush() = 0;
  // The next byte of keyboard input. -1 at the end of input. When timeout_ms
  // is 0 or more and nothing arrives in that time, -2 (only a real terminal
  // ever times out; a pipe or a script just delivers its next byte).
  virtual int get_byte(int timeout_ms) = 0;
  // True when input bytes are already at hand: the next get_byte() takes
  // one without waiting for anyone.
  virtual bool has_input() const { return false; }
  // True when input comes from a real terminal in raw mode: Enter arrives as
  // CR alone there, while in a pipe a line feed (or CR LF) is one Enter.
  virtual bool is_terminal() const = 0;
  // Shows which media are in the changer drives, where it does not disturb
  // the program's screen (a terminal's title); may do nothing. An empty
  // text gives the terminal its own title back.
  virtual void show_status(const std::string& text) = 0;
  // False when no status can ever show (output to a pipe or a file), so
  // that nothing is worked out for it (a diskette folder's free space).
  virtual bool shows_status() const { return true; }
  // Writes one line to standard error (a setup problem, end of input).
  virtual void report(const std::string& line) = 0;
  // Puts the terminal back the way it was found. Safe to call more than once.
  virtual void restore() = 0;

  // True when standard output is a terminal the machine draws its 80x25
  // screen into; false when the console's bytes go out unchanged (a pipe, a
  // file, a test).
  virtual bool draws_screen() const { return false; }
  // The window's size; false when it is not known.
  virtual bool window_size(int* /*cols*/, int* /*rows*/) const { return false; }
  // True once after the window changed its size.
  virtual bool take_resize() { return false; }
  // The window row (0 for the first) that now holds the drawn status line,
  // or -1 when none does: an end by a signal, which has no time to ask,
  // still blanks it.
  virtual void status_row(int /*row*/) {}
};

}  // namespace platform
