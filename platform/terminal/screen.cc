#include "platform/terminal/screen.h"

#include <algorithm>

namespace platform {

namespace {

constexpr int kNoticeMs = 2000;        // how long a notice stays highlighted
constexpr int kDrawEveryMs = 40;       // output without a key wait still shows this often
constexpr uint8_t kStatusAttr = 0x70;  // black on grey
constexpr uint8_t kNoticeAttr = 0x1F;  // bright white on blue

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

std::string cup(int row, int col) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

// Code page 437, 80h to FFh.
const char* const kHighGlyphs[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å", "É", "æ", "Æ",
    "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á", "í", "ó", "ú", "ñ", "Ñ",
    "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»", "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕",
    "╣", "║", "╗", "╝", "╜", "╛", "┐", "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦",
    "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐",
    "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩", "≡", "±",
    "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", " ",
};

std::string glyph(uint8_t ch) {
  if (ch >= 0x80) return kHighGlyphs[ch - 0x80];
  if (ch < 0x20 || ch == 0x7F) return ch == 0 ? " " : "·";
  return std::string(1, static_cast<char>(ch));
}

}  // namespace

Screen::Screen(Terminal& terminal)
    : terminal_(terminal), draws_(terminal.draws_screen()), cells_(kRows * kCols) {}

void Screen::emit(const std::string& s) {
  for (char c : s) terminal_.put(static_cast<uint8_t>(c));
}

void Screen::scroll_up() {
  std::move(cells_.begin() + kCols, cells_.end(), cells_.begin());
  // The new bottom row takes the attribute of the row above it, as the BIOS
  // teletype scroll does with the attribute under the cursor.
  const uint8_t attr = cells_[(kRows - 1) * kCols].attr;
  std::fill(cells_.end() - kCols, cells_.end(), Cell{' ', attr});
}

void Screen::put(uint8_t c) {
  if (!draws_) terminal_.put(c);
  switch (c) {
    case '\r':
      col_ = 0;
      break;
    case '\n':
      if (++row_ == kRows) {
        scroll_up();
        row_ = kRows - 1;
      }
      break;
    case 0x08:
      if (col_ > 0) --col_;
      break;
    case 0x07:
      if (draws_) terminal_.put(c);
      break;
    default:
      cell(row_, col_).ch = c;
      if (++col_ == kCols) {
        col_ = 0;
        if (++row_ == kRows) {
          scroll_up();
          row_ = kRows - 1;
        }
      }
  }
  if (draws_ && (c == '\n' || c == '\r') &&
      Clock::now() - last_draw_ > std::chrono::milliseconds(kDrawEveryMs)) {
    flush();
  }
}

void Screen::put_text(const std::string& s) {
  for (char c : s) put(static_cast<uint8_t>(c));
}

void Screen::clear_window(uint8_t attr, int top, int left, int bottom, int right) {
  const bool whole = top <= 0 && left <= 0 && bottom >= kRows - 1 && right >= kCols - 1;
  if (!draws_) emit(sgr_for(attr));
  if (whole && !draws_) emit("\x1b[2J");
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, kRows - 1);
  right = std::min(right, kCols - 1);
  if (top > bottom || left > right) return;
  for (int row = top; row <= bottom; ++row) {
    for (int col = left; col <= right; ++col) cell(row, col) = Cell{' ', attr};
  }
  if (draws_ || whole) return;
  // Blank the window row by row; the BIOS call leaves the cursor where it was.
  emit(
      "\x1b"
      "7");
  for (int row = top; row <= bottom; ++row) {
    emit(cup(row, left));
    emit(std::string(static_cast<size_t>(right - left + 1), ' '));
  }
  emit(
      "\x1b"
      "8");
}

void Screen::set_cursor(int row, int col) {
  row_ = std::clamp(row, 0, kRows - 1);
  col_ = std::clamp(col, 0, kCols - 1);
  if (!draws_) emit(cup(row, col));
}

std::string Screen::row_text(int row) const {
  std::string s;
  for (int col = 0; col < kCols; ++col) s += static_cast<char>(cell(row, col).ch);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void Screen::show_status(const std::string& text, const std::string& notice, bool sticky) {
  status_ = text;
  notice_ = notice;
  sticky_ = sticky;
  if (!notice.empty()) {
    notice_until_ = Clock::now() + std::chrono::milliseconds(kNoticeMs);
    overlay_until_ = notice_until_;
  }
  status_dirty_ = true;
  if (!draws_) pass_status();
}

void Screen::set_status(const std::string& text) {
  if (text == status_) return;
  status_ = text;
  status_dirty_ = true;
  if (!draws_) pass_status();
}

bool Screen::overlay_due() const {
  return draws_ && term_rows_ <= kRows && Clock::now() < overlay_until_;
}

int Screen::notice_left_ms() const {
  const auto now = Clock::now();
  auto left_ms = [&](Clock::time_point until) {
    // Rounded up: 0 only once the time is reached, so that expire() then
    // takes it away and the key wait never starts without an end.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return std::max<int>(0, static_cast<int>(left.count()));
  };
  int left = -1;
  if (!notice_.empty() && !sticky_) left = left_ms(notice_until_);
  if (overlay_shown_ || overlay_due()) {
    const int overlay = left_ms(overlay_until_);
    left = left < 0 ? overlay : std::min(left, overlay);
  }
  return left;
}

void Screen::expire() {
  const auto now = Clock::now();
  if (!notice_.empty() && !sticky_ && now >= notice_until_) {
    notice_.clear();
    status_dirty_ = true;
    if (!draws_) pass_status();
  }
  if (now >= overlay_until_) overlay_until_ = {};
}

void Screen::end_notice() {
  overlay_until_ = {};
  if (notice_.empty()) return;
  notice_.clear();
  status_dirty_ = true;
  if (!draws_) pass_status();
}

std::string Screen::status_line() const {
  std::string line = notice_;
  if (!status_.empty()) line += (line.empty() ? "" : "  ") + status_;
  if (draws_ && cut()) {
    line += std::string(line.empty() ? "" : "  ") + "[80x25 screen, window " +
            std::to_string(term_cols_) + "x" + std::to_string(term_rows_) + ": top left shown]";
  }
  return line;
}

void Screen::pass_status() {
  terminal_.show_status(status_line());
}

namespace {

// The text cut to width at a blank, never inside a word (a single word
// longer than the width is cut, as nothing else can be done).
std::string fit_words(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  size_t end = text.rfind(' ', width);
  if (end == std::string::npos || end == 0) return text.substr(0, width);
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.substr(0, end);
}

}  // namespace

// The window's width, the notice first and highlighted, the note that the
// window shows only part of the screen kept, and as many of the changer
// drives as fit, each whole: a drive that does not fit is left out rather
// than cut in the middle of a word.
std::string Screen::status_codes(int row) const {
  const size_t width = static_cast<size_t>(std::max(term_cols_, 1));
  const std::string notice = fit_words(notice_, width);
  const std::string note = cut() ? "[window " + std::to_string(term_cols_) + "x" +
                                       std::to_string(term_rows_) + ": top left shown]"
                                 : "";
  std::string rest;
  size_t used = notice.size();
  const size_t room_for_note = note.empty() ? 0 : note.size() + 2;
  size_t start = 0;
  while (start < status_.size()) {
    size_t end = status_.find(" | ", start);
    if (end == std::string::npos) end = status_.size();
    const std::string part = status_.substr(start, end - start);
    const std::string sep = rest.empty() ? (used > 0 ? "  " : "") : " | ";
    if (used + sep.size() + part.size() + room_for_note > width) break;
    rest += sep + part;
    used += sep.size() + part.size();
    start = end + 3;
  }
  if (!note.empty() && used + (used > 0 ? 2 : 0) + note.size() <= width) {
    const std::string sep = used > 0 ? "  " : "";
    rest += sep + note;
    used += sep.size() + note.size();
  }
  std::string out = cup(row, 0);
  auto add = [&](const std::string& text, uint8_t attr) {
    if (text.empty()) return;
    out += sgr_for(attr);
    for (char c : text) out += glyph(static_cast<uint8_t>(c));
  };
  add(notice, kNoticeAttr);
  add(rest + std::string(width - used, ' '), kStatusAttr);
  return out;
}

void Screen::set_status_row(int row) {
  if (row == status_row_) return;
  status_row_ = row;
  terminal_.status_row(row);
}

void Screen::draw_status() {
  if (term_rows_ <= kRows) {
    // No row for it: the title carries it.
    set_status_row(-1);
    const std::string line = status_line();
    if (line != shown_status_ && (title_used_ || !line.empty())) terminal_.show_status(line);
    title_used_ = !line.empty();
    shown_status_ = line;
    return;
  }
  if (title_used_) {
    terminal_.show_status("");  // the window grew: the title is the terminal's again
    title_used_ = false;
  }
  emit(status_codes(kRows));
  set_status_row(kRows);
  shown_status_ = status_line();
}

void Screen::repaint() {
  int cols = 0, rows = 0;
  if (terminal_.window_size(&cols, &rows) && cols > 0 && rows > 0) {
    term_cols_ = cols;
    term_rows_ = rows;
  }
  emit(sgr_for(0x07) + "\x1b[H\x1b[2J");
  shown_.assign(cells_.size(), Cell{' ', 0x07});
  shown_valid_ = true;
  status_dirty_ = true;
  shown_status_.clear();
}

std::string Screen::changed_cells(int rows, int cols) {
  std::string out;
  int at_row = -1, at_col = -1, attr = -1;
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) {
      const size_t i = static_cast<size_t>(row * kCols + col);
      if (cells_[i] == shown_[i]) continue;
      if (row != at_row || col != at_col) out += cup(row, col);
      if (cells_[i].attr != attr) {
        attr = cells_[i].attr;
        out += sgr_for(cells_[i].attr);
      }
      out += glyph(cells_[i].ch);
      shown_[i] = cells_[i];
      at_row = row;
      at_col = col + 1;
    }
  }
  return out;
}

void Screen::draw() {
  bool repaint_due = !shown_valid_;
  if (terminal_.take_resize()) repaint_due = true;
  if (repaint_due) repaint();
  const int rows = std::min(kRows, term_rows_);
  const int cols = std::min(kCols, term_cols_);
  const bool overlay = overlay_due();
  if (overlay_shown_ && !overlay) {
    // The bottom row comes back as the program has it.
    for (int col = 0; col < kCols; ++col) {
      shown_[static_cast<size_t>((rows - 1) * kCols + col)] = Cell{0, 0xFF};
    }
    overlay_shown_ = false;
  }
  emit(changed_cells(rows, cols));
  if (status_dirty_ || status_line() != shown_status_) draw_status();
  if (overlay) {
    emit(status_codes(rows - 1));
    overlay_shown_ = true;
  }
  status_dirty_ = false;
  if (row_ < term_rows_ && col_ < term_cols_) {
    emit(cup(row_, col_) + "\x1b[?25h");
  } else {
    emit("\x1b[?25l");  // the cursor is in the part the window cannot show
  }
  last_draw_ = Clock::now();
}

void Screen::flush() {
  if (draws_) draw();
  terminal_.flush();
}

void Screen::finish() {
  if (draws_ && shown_valid_) {
    overlay_until_ = {};  // the bottom row goes back to the program's text
    draw();
    std::string out = sgr_for(0x07);
    if (term_rows_ > kRows) out += cup(kRows, 0) + "\x1b[0m\x1b[2K";
    set_status_row(-1);
    // The shell goes on below the last line of the program's text.
    int last = row_;
    for (int row = kRows - 1; row > row_; --row) {
      if (!row_text(row).empty()) {
        last = row;
        break;
      }
    }
    if (last >= term_rows_) last = term_rows_ - 1;
    // A row the cursor went back to the start of still holds its text.
    const bool below = last > row_ || col_ > 0 || !row_text(row_).empty();
    out += cup(last, 0) + "\x1b[0m";
    if (below) out += "\r\n";
    emit(out + "\x1b[?25h");
    shown_valid_ = false;
  }
  terminal_.flush();
}

}  // namespace platform
