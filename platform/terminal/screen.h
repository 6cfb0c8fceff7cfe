// The screen under the machine's console: an 80x25 text screen of
// characters and attributes kept as DOS and the BIOS keep it (teletype output
// wraps at column 80 and scrolls at row 25), and the status line of the
// changer drives.
//
// Where standard output is a terminal the screen is drawn into it, from the
// top left, whatever the terminal's size, and repainted when the size
// changes; the status line goes to row 26 when there is one, into the title
// otherwise, and there a notice (a swap, a diskette that is not the one asked
// for) also shows it over the bottom row for a couple of seconds, since many
// terminals show no title. Elsewhere (a pipe, a file, a test) the console's bytes go out
// exactly as the program wrote them, with the BIOS calls as ANSI sequences.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/terminal/terminal.h"

namespace platform {

class Screen {
 public:
  static constexpr int kCols = 80;
  static constexpr int kRows = 25;

  explicit Screen(Terminal& terminal);
  // One byte of console output (INT 21h 06h, handles 1 and 2): CR, LF, BS
  // and BEL act, every other byte is a character.
  void put(uint8_t c);
  void put_text(const std::string& s);
  // BIOS scroll-window-up with line count 0: blanks the window in the given
  // attribute; the cursor stays. In a pipe, for the whole screen with
  // attribute 07h, this writes "\x1b[0;37;40m\x1b[2J" (light grey on black,
  // clear).
  void clear_window(uint8_t attr, int top, int left, int bottom, int right);
  // BIOS set cursor position (page 0); in a pipe "\x1b[<row+1>;<col+1>H".
  void set_cursor(int row, int col);
  // The status line: the changer drives, and a notice shown highlighted
  // until the next key or a couple of seconds (a swap, a swap key that had
  // nothing to do).
  // sticky: the notice stays until the next key, however long that takes.
  void show_status(const std::string& text, const std::string& notice = "", bool sticky = false);
  // The changer drives' part alone, the notice kept (free space that moved,
  // the drive F12 now changes).
  void set_status(const std::string& text);
  // In ms from now, when the notice or the status over the bottom row is
  // next due to go: -1 when nothing is, 0 when it is due (expire()).
  int notice_left_ms() const;
  // Takes away what is due: a notice whose time is up, the status over the
  // bottom row after its two seconds.
  void expire();
  // A key came: the notice and the status over the bottom row go.
  void end_notice();
  // Brings the terminal up to date (draws what changed, repaints after a
  // resize).
  void flush();
  // Before the program ends: the terminal's cursor goes below the text, the
  // status line goes away.
  void finish();

  // The screen as DOS has it (tests).
  uint8_t char_at(int row, int col) const { return cell(row, col).ch; }
  uint8_t attr_at(int row, int col) const { return cell(row, col).attr; }
  std::string row_text(int row) const;  // trailing blanks removed
  int cursor_row() const { return row_; }
  int cursor_col() const { return col_; }
  // The status line as shown (title or row 26), plain text.
  std::string status_line() const;

 private:
  struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = 0x07;
    bool operator==(const Cell&) const = default;
  };
  using Clock = std::chrono::steady_clock;

  Terminal& terminal_;
  const bool draws_;
  std::vector<Cell> cells_;
  const Cell& cell(int row, int col) const {
    return cells_[static_cast<size_t>(row * kCols + col)];
  }
  Cell& cell(int row, int col) { return cells_[static_cast<size_t>(row * kCols + col)]; }
  int row_ = 0;
  int col_ = 0;
  std::string status_;
  std::string notice_;
  Clock::time_point notice_until_{};
  bool sticky_ = false;
  // What the terminal shows now (drawing only).
  std::vector<Cell> shown_;
  bool shown_valid_ = false;
  int term_cols_ = kCols;
  int term_rows_ = kRows + 1;
  std::string shown_status_;
  bool status_dirty_ = true;
  bool title_used_ = false;  // the title shows the status line
  int status_row_ = -1;      // the window row the status line is drawn on
  // The status over the bottom row where there is no row 26.
  Clock::time_point overlay_until_{};
  bool overlay_shown_ = false;
  Clock::time_point last_draw_{};

  void scroll_up();
  void emit(const std::string& s);
  void draw();
  // Clears the terminal and forgets what it showed, after taking the
  // window's size anew: the next draw sends every cell.
  void repaint();
  // The codes that bring the window's rows x cols cells up to the screen's;
  // shown_ follows.
  std::string changed_cells(int rows, int cols);
  void draw_status();
  bool overlay_due() const;
  // The escape codes that draw the status line on a window row.
  std::string status_codes(int row) const;
  void set_status_row(int row);
  void pass_status();
  bool cut() const { return term_cols_ < kCols || term_rows_ < kRows; }
};

}  // namespace platform
