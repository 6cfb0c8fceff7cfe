// The screen under the machine's console: DOS console output and the BIOS
// video calls, written to the terminal, and the status of the changer drives.
#pragma once

#include <cstdint>
#include <string>

#include "platform/terminal.h"

namespace platform {

class Screen {
 public:
  explicit Screen(Terminal& terminal) : terminal_(terminal) {}
  // One byte of console output (INT 21h 06h, handles 1 and 2).
  void put(uint8_t c);
  void put_text(const std::string& s);
  // BIOS scroll-window-up with line count 0: blanks the window in the given
  // attribute. For the whole 80x25 screen with attribute 07h this writes
  // "\x1b[0;37;40m\x1b[2J" (light grey on black, clear).
  void clear_window(uint8_t attr, int top, int left, int bottom, int right);
  // BIOS set cursor position (page 0): writes "\x1b[<row+1>;<col+1>H".
  void set_cursor(int row, int col);
  // Which media are in the changer drives.
  void show_status(const std::string& text);
  void flush();

 private:
  Terminal& terminal_;
};

}  // namespace platform
