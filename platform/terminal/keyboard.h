// The keyboard under the machine's console: turns the terminal's input bytes
// into DOS keys (Enter, Backspace, extended keys as 0 and a scan code), and
// recognises the keys that are no DOS keys at all (the media-swap keys,
// Ctrl-C, the end of input), which it hands back for the machine to act on.
//
// The swap keys: Alt+letter as ESC and the letter; on a terminal also Esc,
// then the letter within two seconds (a person's pace), and Alt+letter as an
// 8-bit meta byte (E1h for Alt+A) or as that byte's UTF-8 form (C3h A1h). F12
// changes the medium of the changer drive the program last used. In piped
// input ESC and the letter swap whatever lies between them, and every other
// byte is the key it is.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/terminal/terminal.h"

namespace platform {

struct Key {
  enum class Kind {
    kChar,      // value: a DOS key byte (0 starts an extended key)
    kNothing,   // nothing to deliver yet (a wait was cut short, a dropped sequence)
    kEnd,       // the end of input
    kBreak,     // Ctrl-C
    kSwap,      // value: the drive (0 for A:) whose next medium goes in
    kSwapLast,  // the next medium into the changer drive the program last used
  };
  Kind kind = Kind::kNothing;
  int value = 0;
};

class Keyboard {
 public:
  explicit Keyboard(Terminal& terminal) : terminal_(terminal) {}
  // The next key. After a kChar 0 the next call gives the scan code. With
  // wait_ms 0 or more, kNothing when no key began in that time (a terminal).
  Key next(int wait_ms = -1);
  // True when part of a key read ahead is waiting (the scan code of an
  // extended key).
  bool has_pending() const { return !pending_keys_.empty(); }
  // True when the next key needs no wait: typed ahead, or read ahead.
  bool key_at_hand() const { return has_pending() || !pushback_.empty() || terminal_.has_input(); }

 private:
  Terminal& terminal_;
  std::deque<int> pending_keys_;
  std::deque<int> pushback_;  // bytes read ahead while decoding a key
  bool after_cr_ = false;     // a pipe's CR was just taken as Enter

  int next_byte(int timeout_ms);
  // The next byte within ms on a terminal (-2 when none came, or a signal
  // cut the wait short), the next byte of a pipe whenever it comes.
  int byte_within(int ms);
  Key decode_meta(int b);
  Key decode_escape();
  int decode_csi(int wait);
  Key extended(int scan);
};

// Which keys the console decodes from escape sequences (scan codes of DOS).
enum ScanCode : uint8_t {
  kScanF1 = 59,
  kScanHome = 71,
  kScanUp = 72,
  kScanPgUp = 73,
  kScanLeft = 75,
  kScanRight = 77,
  kScanEnd = 79,
  kScanDown = 80,
  kScanPgDn = 81,
  kScanIns = 82,
  kScanDel = 83,
  kScanF11 = 133,
  kScanF12 = 134,
};

}  // namespace platform
