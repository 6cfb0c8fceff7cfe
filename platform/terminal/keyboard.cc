#include "platform/terminal/keyboard.h"

#include <cstdlib>
#include <string>

namespace platform {

namespace {

constexpr int kEscapeWaitMs = 50;    // the rest of a sequence a key sends at once
constexpr int kPersonWaitMs = 2000;  // Esc, then the letter, as a person types it
constexpr size_t kMaxSequence = 16;

int scan_for_tilde(int number) {
  switch (number) {
    case 1:
    case 7:
      return kScanHome;
    case 2:
      return kScanIns;
    case 3:
      return kScanDel;
    case 4:
    case 8:
      return kScanEnd;
    case 5:
      return kScanPgUp;
    case 6:
      return kScanPgDn;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return kScanF1 + number - 11;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return kScanF1 + 5 + number - 17;
    case 23:
      return kScanF11;
    case 24:
      return kScanF12;
    default:
      return -1;
  }
}

int scan_for_letter(int final_byte) {
  switch (final_byte) {
    case 'A':
      return kScanUp;
    case 'B':
      return kScanDown;
    case 'C':
      return kScanRight;
    case 'D':
      return kScanLeft;
    case 'H':
      return kScanHome;
    case 'F':
      return kScanEnd;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return kScanF1 + final_byte - 'P';
    default:
      return -1;
  }
}

Key char_key(int c) {
  return Key{Key::Kind::kChar, c};
}

const Key kNoKey{};

bool is_letter(int b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

Key swap_key(int letter) {
  return Key{Key::Kind::kSwap, (letter >= 'a' ? letter - 'a' : letter - 'A')};
}

// A byte with the high bit set whose low seven bits are a letter: Alt and
// that letter from a terminal that sends Alt as the eighth bit.
bool is_meta_letter(int b) {
  return b >= 0x80 && is_letter(b & 0x7F);
}

}  // namespace

int Keyboard::next_byte(int timeout_ms) {
  if (!pushback_.empty()) {
    int b = pushback_.front();
    pushback_.pop_front();
    return b;
  }
  return terminal_.get_byte(timeout_ms);
}

int Keyboard::byte_within(int ms) {
  return next_byte(terminal_.is_terminal() ? ms : -1);
}

Key Keyboard::next(int wait_ms) {
  if (!pending_keys_.empty()) {
    int key = pending_keys_.front();
    pending_keys_.pop_front();
    return char_key(key);
  }
  int b = next_byte(wait_ms);
  bool after_cr = after_cr_;
  after_cr_ = false;
  if (b == -2) return kNoKey;
  if (b < 0) return Key{Key::Kind::kEnd, 0};
  if (b == 0x03) return Key{Key::Kind::kBreak, 0};
  if (b == '\n') {
    if (after_cr) return kNoKey;  // CR LF from a pipe is one Enter
    return char_key(0x0D);
  }
  if (b == '\r') {
    after_cr_ = !terminal_.is_terminal();
    return char_key(0x0D);
  }
  if (b == 0x7F || b == 0x08) return char_key(0x08);
  if (b == 0x1B) return decode_escape();
  if (terminal_.is_terminal() && is_meta_letter(b)) return decode_meta(b);
  return char_key(b);
}

// A meta byte on a terminal, or the first byte of a UTF-8 character: the
// byte after it tells them apart (Alt+A in UTF-8 is C3h A1h, U+00E1).
Key Keyboard::decode_meta(int b) {
  int n = byte_within(kEscapeWaitMs);
  if (n == -2) return swap_key(b & 0x7F);
  if (n >= 0x80 && n <= 0xBF) {
    const int code = ((b & 0x1F) << 6) | (n & 0x3F);
    if ((b & 0xE0) == 0xC0 && is_meta_letter(code)) return swap_key(code & 0x7F);
    pushback_.push_back(n);  // some other character: its bytes as they came
    return char_key(b);
  }
  pushback_.push_back(n);
  return swap_key(b & 0x7F);
}

// After ESC [: a CSI sequence's scan code (parameters, then a final byte),
// the Linux console's ESC [ [ A..E, or -1 for one this console does not know.
int Keyboard::decode_csi(int wait) {
  std::string params;
  for (size_t i = 0; i < kMaxSequence; ++i) {
    int x = next_byte(wait);
    if (x < 0) return -1;
    if (i == 0 && x == '[') {
      // The Linux console's F1 to F5: ESC [ [ A to E.
      int y = next_byte(wait);
      return y >= 'A' && y <= 'E' ? kScanF1 + y - 'A' : -1;
    }
    if (x >= 0x40 && x <= 0x7E) {
      const int first = std::atoi(params.c_str());
      if (x == '~') return scan_for_tilde(first);
      return params.empty() || first == 1 ? scan_for_letter(x) : -1;
    }
    if (x < 0x20 || x > 0x3F) return -1;
    params += static_cast<char>(x);
  }
  return -1;
}

// After an ESC: the key it starts, a swap, or nothing (a sequence this
// console does not know, dropped whole).
Key Keyboard::decode_escape() {
  int wait = terminal_.is_terminal() ? kEscapeWaitMs : -1;
  int b = byte_within(kPersonWaitMs);
  if (b < 0) {
    if (b == -1) pushback_.push_back(-1);
    return char_key(0x1B);
  }
  int scan = -1;
  if (b == 'O') {  // SS3; Alt+O arrives as ESC 'o', Esc then O as ESC 'O' alone
    int x = next_byte(wait);
    if (x == -2) return swap_key('O');
    if (x < 0) return kNoKey;
    scan = scan_for_letter(x);
  } else if (b == '[') {
    scan = decode_csi(wait);
  } else if (is_letter(b)) {
    return swap_key(b);
  } else {
    pushback_.push_back(b);
    return char_key(0x1B);
  }
  return scan < 0 ? kNoKey : extended(scan);
}

Key Keyboard::extended(int scan) {
  if (scan == kScanF12) return Key{Key::Kind::kSwapLast, 0};
  pending_keys_.push_back(scan);
  return char_key(0);
}

}  // namespace platform
