#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos/dos_name.h"
#include "platform/machine.h"
#include "platform/machine_internal.h"
#include "platform/media/shown_text.h"

namespace platform {

namespace {

// Set from a signal handler; the only state outside a machine object, since a
// handler cannot reach one.
volatile std::sig_atomic_t g_interrupt = 0;
// The signal that asked the program to end (SIGTERM, SIGHUP), 0 for none.
volatile std::sig_atomic_t g_termination = 0;

}  // namespace

// A machine made after this one (a test's next case) starts without a
// leftover interrupt.
Machine::~Machine() {
  g_interrupt = 0;
  g_termination = 0;
}

// ---- The changer status ----

std::string Machine::medium_name(const Medium& m) {
  if (!m.label().empty()) return m.label();
  // A medium without a label goes by the last part of its name.
  std::string name = m.describe();
  // "folder '/srv/disk1/'" goes by disk1.
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\'')) name.pop_back();
  size_t slash = name.rfind('/');
  if (slash != std::string::npos && slash + 1 < name.size()) name = name.substr(slash + 1);
  if (name.size() > 14) name = name.substr(0, 13) + "~";
  return name;
}

bool Machine::is_changer(int drive) const {
  return has_drive(drive) && drives_[slot(drive)]->media.size() > 1;
}

std::string Machine::status_text() const {
  std::string text;
  for (int drive = 0; drive < kDriveCount; ++drive) {
    if (!is_changer(drive)) continue;
    const Drive& d = *drives_[slot(drive)];
    const Medium& m = *d.media[slot(d.index)];
    if (!text.empty()) text += " | ";
    text += drive_name(drive) + " " + medium_name(m) + " " + std::to_string(d.index + 1) + "/" +
            std::to_string(d.media.size());
    if (m.write_protected()) {
      text += " write-protected";
    } else if (m.free_bytes() >= 0) {
      text += " " + shown_size(m.free_bytes()) + " free";
    }
    text += " Alt+" + std::string(1, static_cast<char>('A' + drive));
  }
  if (!text.empty()) text += " | F12 " + drive_name(swap_target());
  return text;
}

void Machine::update_status(const std::string& notice, bool sticky) {
  if (!terminal_.shows_status()) return;
  screen_.show_status(status_text(), notice, sticky);
}

int Machine::swap_target() const {
  if (is_changer(last_used_drive_)) return last_used_drive_;
  for (int drive = 0; drive < kDriveCount; ++drive) {
    if (is_changer(drive)) return drive;
  }
  return current_drive_;
}

void Machine::swap_key(int drive) {
  if (!has_drive(drive)) {
    update_status("No drive " + drive_name(drive));
  } else if (!is_changer(drive)) {
    update_status(drive_name(drive) + " has only one medium");
  } else {
    swap(drive);
  }
}

// ---- Console ----

// Reading the keyboard through handle 0: one line with echo, ended by CR LF.
int32_t Machine::read_console_line(uint8_t* buf, uint16_t count) {
  if (count == 0) return 0;
  std::string line;
  for (;;) {
    int key = con_in();
    if (key == 0) {
      con_in();  // an extended key means nothing on a line
    } else if (key == 0x0D) {
      break;
    } else if (key == 0x08) {
      if (!line.empty()) {
        line.pop_back();
        con_out(0x08);
        con_out(' ');
        con_out(0x08);
      }
    } else if (line.size() < 126) {
      line += static_cast<char>(key);
      con_out(static_cast<uint8_t>(key));
    }
  }
  con_out('\r');
  con_out('\n');
  line += "\r\n";
  size_t n = line.size() < count ? line.size() : count;
  std::memcpy(buf, line.data(), n);
  return static_cast<int32_t>(n);
}

void Machine::con_out(uint8_t c) {
  screen_.put(c);
}

void Machine::bios_clear_window(uint8_t attr, int top, int left, int bottom, int right) {
  screen_.clear_window(attr, top, left, bottom, right);
}

void Machine::bios_set_cursor(int row, int col) {
  screen_.set_cursor(row, col);
}

int Machine::con_in() {
  if (g_termination) terminated();
  if (g_interrupt) interrupted();
  // A key typed ahead is no wait: the screen and the media stay as they are.
  if (!keyboard_.key_at_hand()) {
    // While the program waits for a key a person may change the folders the
    // drives show: what the media kept of them is read again after it.
    forget_kept_all();
    // What the program did since the last key: free space taken, another
    // drive used (the one F12 changes now).
    if (terminal_.shows_status()) screen_.set_status(status_text());
    screen_.flush();
  }
  for (;;) {
    // A notice on the status line goes at the next key or when its time is up.
    const int notice = screen_.notice_left_ms();
    if (notice == 0) {
      screen_.expire();
      screen_.flush();
      continue;  // what remains has its own time
    }
    Key key = keyboard_.next(notice > 0 ? notice : -1);
    if (g_termination) terminated();
    if (g_interrupt) interrupted();
    if (key.kind != Key::Kind::kNothing && !keyboard_.has_pending()) screen_.end_notice();
    switch (key.kind) {
      case Key::Kind::kChar:
        return key.value;
      case Key::Kind::kNothing:
        break;
      case Key::Kind::kEnd:
        screen_.finish();
        report(program_name_ + ": end of input");
        exit(1);
      case Key::Kind::kBreak:
        interrupted();
      case Key::Kind::kSwap:
        swap_key(key.value);
        break;
      case Key::Kind::kSwapLast:
        swap_key(swap_target());
        break;
    }
    screen_.flush();  // a swap's notice, a repaint after the window changed size
  }
}

[[noreturn]] void Machine::interrupted() {
  g_interrupt = 0;
  screen_.put_text("^C\r\n");
  exit(130);
}

void Machine::check_break() {
  if (g_termination) terminated();
  if (break_on_ && g_interrupt) interrupted();
}

void Machine::note_interrupt() {
  g_interrupt = 1;
}

bool Machine::termination_pending() {
  return g_termination != 0;
}

bool Machine::note_termination(int sig) {
  if (g_termination) return false;
  g_termination = sig;
  return true;
}

// Ends as at any other end (every medium flushed, the screen and terminal
// put back), then as the signal ends a program.
[[noreturn]] void Machine::terminated() {
  const int sig = g_termination;
  g_termination = 0;
  flush_all();
  screen_.finish();
  terminal_.restore();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  exit(128 + sig);  // the signal is blocked or ignored here
}

void Machine::report(const std::string& line) {
  terminal_.report(line);
}

// No program installs a critical-error handler, so DOS's own asks: 'A',
// 'R' or 'F'. Abort ends the program here.
char Machine::critical_error(int drive, const char* what) {
  if (fail_critical_) return 'F';
  const std::string prompt = "\r\n" + std::string(what) + " error writing drive " +
                             std::string(1, static_cast<char>('A' + drive)) +
                             "\r\nAbort, Retry, Fail?";
  for (char c : prompt) con_out(static_cast<uint8_t>(c));
  int answer = 0;
  while (answer != 'A' && answer != 'R' && answer != 'F') {
    int key = con_in();
    answer = key == 0 ? (con_in(), 0) : dos_upper(static_cast<uint8_t>(key));
  }
  con_out(static_cast<uint8_t>(answer));
  con_out('\r');
  con_out('\n');
  if (answer == 'A') {
    exiting_ = true;  // the end flushes what it can without asking again
    exit(kExitCriticalAbort);
  }
  return static_cast<char>(answer);
}

int32_t Machine::retrying(int drive, const std::function<int32_t()>& call) {
  for (;;) {
    int32_t rc = call();
    if (rc != -kErrWriteProtect || critical_error(drive, "Write protect") == 'F') return rc;
  }
}

}  // namespace platform
