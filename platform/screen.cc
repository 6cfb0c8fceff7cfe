#include "platform/screen.h"

namespace platform {

namespace {

// The ANSI colour selection for a DOS text attribute.
std::string sgr_for(uint8_t attr) {
  static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // DOS colour order to ANSI
  std::string s = "\x1b[0;";
  if (attr & 0x08) s += "1;";
  if (attr & 0x80) s += "5;";
  s += '3';
  s += static_cast<char>('0' + kAnsi[attr & 7]);
  s += ";4";
  s += static_cast<char>('0' + kAnsi[(attr >> 4) & 7]);
  s += 'm';
  return s;
}

}  // namespace

void Screen::put(uint8_t c) {
  terminal_.put(c);
}

void Screen::put_text(const std::string& s) {
  for (char c : s) terminal_.put(static_cast<uint8_t>(c));
}

void Screen::clear_window(uint8_t attr, int top, int left, int bottom, int right) {
  put_text(sgr_for(attr));
  if (top <= 0 && left <= 0 && bottom >= 24 && right >= 79) {
    put_text("\x1b[2J");
    return;
  }
  if (top < 0) top = 0;
  if (left < 0) left = 0;
  if (bottom > 24) bottom = 24;
  if (right > 79) right = 79;
  if (top > bottom || left > right) return;
  // Blank the window row by row; the BIOS call leaves the cursor where it was.
  put_text(
      "\x1b"
      "7");
  for (int row = top; row <= bottom; ++row) {
    put_text("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(left + 1) + "H");
    put_text(std::string(right - left + 1, ' '));
  }
  put_text(
      "\x1b"
      "8");
}

void Screen::set_cursor(int row, int col) {
  put_text("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H");
}

void Screen::show_status(const std::string& text) {
  terminal_.show_status(text);
}

void Screen::flush() {
  terminal_.flush();
}

}  // namespace platform
