#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/host_session.h"
#include "platform/machine.h"

namespace platform {

namespace {

constexpr size_t kOutputLimit = 64 * 1024;  // flushed early past this

// The terminal settings found at start. A signal handler has no way to reach
// an object, so this one record lives outside the terminal.
struct SavedTerminal {
  struct termios settings {};
  volatile std::sig_atomic_t raw = 0;      // raw mode is on and must be undone
  volatile std::sig_atomic_t screen = 0;   // the title was saved, colours may be changed
  volatile std::sig_atomic_t resized = 0;  // the window changed size
  // What blanks the drawn status line (the cursor kept), made before any
  // signal can need it: a handler may not format text.
  char clear_status[32] = {};
  volatile std::sig_atomic_t clear_status_size = 0;
};
SavedTerminal g_saved;

// A signal that arrives just before the key wait begins would otherwise be
// seen only after the next key: the handlers put a byte into this pipe, and
// the wait watches it beside standard input.
int g_wake[2] = {-1, -1};

void wake_key_wait() {
  if (g_wake[1] >= 0) (void)!::write(g_wake[1], "", 1);  // full pipe: a wake is pending anyway
}

void drain_wakes() {
  char buf[64];
  while (g_wake[0] >= 0 && ::read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

// Colours and attributes back to the terminal's own, the cursor shown, the
// title as it was (xterm's title stack: CSI 22 t saved it at the start).
constexpr char kScreenReset[] = "\x1b[0m\x1b[?25h\x1b[23;0t";
constexpr char kTitleSave[] = "\x1b[22;0t";
// A signal gives no time to find where the text ends: at least a line of its
// own for what the shell says next.
constexpr char kSignalReset[] = "\r\n\x1b[0m\x1b[?25h\x1b[23;0t";

void write_all(int fd, const char* p, size_t n);

// Only async-signal-safe calls: a signal handler runs this too.
void restore_terminal(const char* reset, size_t size) {
  if (g_saved.screen && g_saved.clear_status_size > 0) {
    write_all(STDOUT_FILENO, g_saved.clear_status, static_cast<size_t>(g_saved.clear_status_size));
    g_saved.clear_status_size = 0;
  }
  if (g_saved.screen) {
    write_all(STDOUT_FILENO, reset, size);
    g_saved.screen = 0;
  }
  if (g_saved.raw) {
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved.settings);
    g_saved.raw = 0;
  }
}

void restore_saved() {
  restore_terminal(kScreenReset, sizeof kScreenReset - 1);
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, -1);
      continue;
    }
    if (put <= 0) return;  // the reader went away; nothing more can be shown
    p += put;
    n -= static_cast<size_t>(put);
  }
}

void on_interrupt(int) {
  int saved_errno = errno;
  Machine::note_interrupt();
  wake_key_wait();
  errno = saved_errno;
}

void on_resize(int) {
  int saved_errno = errno;
  g_saved.resized = 1;
  wake_key_wait();
  errno = saved_errno;
}

// Puts the terminal back, then lets the signal end the program as it would.
// SIGTERM and SIGHUP first ask the machine to end as at a disk reset, at its
// next call; a second one ends the program at once.
void on_fatal_signal(int sig) {
  int saved_errno = errno;
  if ((sig == SIGTERM || sig == SIGHUP) && Machine::note_termination(sig)) {
    wake_key_wait();
    errno = saved_errno;
    return;
  }
  restore_terminal(kSignalReset, sizeof kSignalReset - 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

void install_handlers() {
  static bool installed = false;  // the terminal and the program's start both ask
  if (installed) return;
  installed = true;
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_interrupt;
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns so the interrupt is seen
  ::sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_fatal_signal;
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &sa, nullptr);
  sa.sa_handler = on_resize;
  ::sigaction(SIGWINCH, &sa, nullptr);
}

// The size of the window standard output shows; false when it is not known
// (a serial line or a pseudo-terminal nobody gave a size reports 0 by 0).
bool output_size(int* cols, int* rows) {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    return false;
  }
  *cols = ws.ws_col;
  *rows = ws.ws_row;
  return true;
}

class HostTerminal : public Terminal {
 public:
  HostTerminal() {
    input_is_tty_ = ::isatty(STDIN_FILENO) == 1;
    output_is_tty_ = ::isatty(STDOUT_FILENO) == 1;
    // The handlers go in first, so that no signal can end the program
    // between raw mode and their installation.
    install_handlers();
    // The title is saved before raw mode, so that a signal that ends the
    // program as soon as the terminal is raw also puts the title back.
    if (output_is_tty_) {
      write_all(STDOUT_FILENO, kTitleSave, sizeof kTitleSave - 1);
      g_saved.screen = 1;
    }
    if (input_is_tty_ && ::tcgetattr(STDIN_FILENO, &g_saved.settings) == 0) {
      struct termios raw = g_saved.settings;
      raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
      raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
      raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) == 0) g_saved.raw = 1;
    }
    int cols = 0, rows = 0;
    draws_ = output_is_tty_ && output_size(&cols, &rows);
    std::atexit(restore_saved);
  }
  ~HostTerminal() override {
    flush();
    restore();
  }

  void put(uint8_t c) override {
    out_ += static_cast<char>(c);
    if (out_.size() >= kOutputLimit) flush();
  }

  void flush() override {
    write_all(STDOUT_FILENO, out_.data(), out_.size());
    out_.clear();
  }

  int get_byte(int timeout_ms) override {
    // A byte typed ahead is taken at once; what was written goes out before
    // a wait, so that the person sees what they answer.
    if (in_next_ < in_.size()) return static_cast<uint8_t>(in_[in_next_++]);
    flush();
    if (at_end_) return -1;
    pollfd pfd[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    int wait = input_is_tty_ ? timeout_ms : -1;
    int rc = ::poll(pfd, g_wake[0] >= 0 ? 2 : 1, wait);
    if (rc == 0) return -2;
    if (rc < 0) return errno == EINTR ? -2 : end_of_input();  // a signal: let the caller look
    if (pfd[1].revents != 0) {
      drain_wakes();
      return -2;  // a signal came: the caller looks before waiting again
    }
    char buf[4096];
    ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return -2;
    if (got <= 0) return end_of_input();
    in_.assign(buf, static_cast<size_t>(got));
    in_next_ = 1;
    return static_cast<uint8_t>(in_[0]);
  }

  bool has_input() const override { return in_next_ < in_.size(); }
  bool is_terminal() const override { return input_is_tty_; }
  bool draws_screen() const override { return draws_; }
  bool window_size(int* cols, int* rows) const override { return output_size(cols, rows); }
  bool take_resize() override {
    if (!g_saved.resized) return false;
    g_saved.resized = 0;
    return true;
  }

  bool shows_status() const override { return output_is_tty_; }
  void show_status(const std::string& text) override {
    if (!output_is_tty_) return;
    if (text.empty()) {
      // The title found at the start back, and kept again for the end.
      out_ += "\x1b[23;0t\x1b[22;0t";
      flush();
      return;
    }
    std::string title = "\x1b]0;";
    for (char c : text) {
      uint8_t u = static_cast<uint8_t>(c);
      if (u >= 0x20 && u != 0x7F) title += c;  // a label must not smuggle in control codes
    }
    title += '\x07';
    out_ += title;
    flush();
  }

  void status_row(int row) override {
    g_saved.clear_status_size = 0;
    if (row < 0) return;
    // Cursor kept, the row's colours and text gone.
    const int n = std::snprintf(g_saved.clear_status, sizeof g_saved.clear_status,
                                "\x1b"
                                "7\x1b[%d;1H\x1b[0m\x1b[2K\x1b"
                                "8",
                                row + 1);
    if (n > 0 && static_cast<size_t>(n) < sizeof g_saved.clear_status)
      g_saved.clear_status_size = n;
  }

  void report(const std::string& line) override {
    flush();
    // Asked only here: only a terminal in raw mode needs to know.
    if (g_saved.raw && error_is_tty_ < 0) error_is_tty_ = ::isatty(STDERR_FILENO) == 1 ? 1 : 0;
    std::string text = line + (g_saved.raw && error_is_tty_ == 1 ? "\r\n" : "\n");
    write_all(STDERR_FILENO, text.data(), text.size());
  }

  void restore() override {
    flush();
    restore_saved();
  }

 private:
  std::string out_;
  std::string in_;
  size_t in_next_ = 0;
  bool at_end_ = false;
  bool input_is_tty_ = false;
  bool output_is_tty_ = false;
  int8_t error_is_tty_ = -1;  // -1: not asked yet
  bool draws_ = false;

  int end_of_input() {
    at_end_ = true;
    return -1;
  }
};

}  // namespace

std::unique_ptr<Terminal> make_host_terminal() {
  return std::make_unique<HostTerminal>();
}

void install_signal_handlers(Terminal& /*terminal*/) {
  install_handlers();
}

}  // namespace platform
