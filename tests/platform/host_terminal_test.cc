// The host terminal on a pseudo-terminal: raw mode while the program reads
// keys, the lone ESC, the title on a media change, and the settings put back
// on the way out. The program is this test binary's helper (host_main_test.cc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

// Runs a helper program on a fresh pseudo-terminal, drives it with key bytes or signals, and
// checks its output, its wait status and the terminal settings it leaves. A test must wait for raw
// mode before its first send, because until then the terminal would echo the bytes and hold them
// back for a newline. Everything read from the master side gathers in one string, which the
// searches scan from its start. Deadlines use the monotonic clock, so a change of the wall clock
// cannot stretch or cut them.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What every way out writes: default colours, the cursor shown, the title
// taken back from the terminal's title stack.
const char kReset[] = "\x1b[0m\x1b[?25h\x1b[23;0t";

class PtyRun {
 public:
  // If openpty fails, pid_ stays -1 and started() reports it. The child's environment holds just
  // the strings built here; nothing is inherited.
  PtyRun(const std::map<std::string, std::string>& env, const std::string& cwd) {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminator. On failure the path becomes empty, so execve fails and the
    // child exits with 127.
    path[n > 0 ? n : 0] = '\0';
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    std::vector<std::string> strings = {"WL_PLATFORM_HELPER=keys"};
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    // Pointers are taken only once strings is complete: growing the vector moves its elements, and
    // a short string keeps its characters inside the object.
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {path, nullptr};
    pid_ = ::fork();
    // setsid must come first, since only a session leader can take the slave as its controlling
    // terminal.
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::close(master_);
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      ::execve(path, argv, envp.data());
      // _exit skips the exit handlers and stdio buffers copied from the test process.
      _exit(127);
    }
  }
  ~PtyRun() {
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  bool started() const { return pid_ > 0; }

  // The terminal settings as the program left them (the test keeps the
  // slave side open so it can look).
  struct termios settings() const {
    struct termios t {};
    ::tcgetattr(slave_, &t);
    return t;
  }
  // True only with both flags clear; either one set makes it false.
  bool raw() const { return !(settings().c_lflag & (ECHO | ICANON)); }

  bool wait_raw() {
    for (int64_t end = now_ms() + 10000; now_ms() < end; ::usleep(2000)) {
      if (raw()) return true;
    }
    return false;
  }

  void send(const std::string& bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }

  // Output until it holds want (or ten seconds pass).
  bool read_until(const std::string& want) {
    for (int64_t end = now_ms() + 10000; now_ms() < end;) {
      // Earlier output matches too, so each wanted text must be new: "1B " does not match the raw
      // ESC byte that opens the title sequence.
      if (out.find(want) != std::string::npos) return true;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out.find(want) != std::string::npos;
  }

  // The wait status, or -1 when the program did not end in ten seconds.
  int wait() {
    for (int64_t end = now_ms() + 10000; now_ms() < end; ::usleep(2000)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // The last bytes before the exit, the reset sequence among them, may still be waiting in
        // the master.
        drain();
        return status;
      }
      char buf[1024];
      pollfd p{master_, POLLIN, 0};
      // Reading while waiting keeps a full terminal buffer from blocking the program before it can
      // exit.
      if (::poll(&p, 1, 0) > 0) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
      }
    }
    return -1;
  }

  pid_t pid() const { return pid_; }
  std::string out;

  // What the program wrote and the test has not read yet.
  void drain() {
    char buf[1024];
    pollfd p{master_, POLLIN, 0};
    // The slave side is still open here, so no hangup ends the loop; it stops when poll finds
    // nothing waiting.
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(HostTerminalTest, RawModeKeysAndRestoreAfterCtrlC) {
  testsupport::TempDir tmp;
  PtyRun run({}, tmp.path());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_raw()) << "the program put the terminal into raw mode";
  EXPECT_FALSE(run.settings().c_lflag & ISIG) << "Ctrl-C arrives as a byte";
  EXPECT_FALSE(run.settings().c_oflag & OPOST);
  run.send("ab\r");
  ASSERT_TRUE(run.read_until("61 62 0D ")) << run.out;
  EXPECT_EQ(run.out, "\x1b[22;0t61 62 0D ") << "the title saved first; no echo, CR not translated";
  run.send("\x1b");  // a lone ESC, nothing after it
  ASSERT_TRUE(run.read_until("1B ")) << run.out;
  // The three bytes of the Down arrow arrive as one extended key: a zero, then scan code 50h.
  run.send("\x1b[B");
  ASSERT_TRUE(run.read_until("00 50 ")) << run.out;
  run.send("\x03");
  ASSERT_TRUE(run.read_until("^C\r\n")) << run.out;
  int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 128 plus 2, the number of SIGINT, though here Ctrl-C came as a byte.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_TRUE(run.settings().c_lflag & ECHO) << "echo is back";
  EXPECT_TRUE(run.settings().c_lflag & ICANON);
  EXPECT_NE(run.out.find(kReset), std::string::npos) << "colours, cursor and title back";
}

TEST(HostTerminalTest, TitleShowsTheMediaOnATerminal) {
  testsupport::TempDir tmp;
  tmp.sub("one");
  tmp.sub("two");
  PtyRun run({{"DOS_DRIVE_A", "one:label=ONE,two:label=TWO"}}, tmp.path());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_raw());
  // ESC before a letter stands for Alt. The literal is split because "\x1ba" would read the a as
  // another hex digit.
  run.send(
      "\x1b"
      "ax");
  ASSERT_TRUE(run.read_until("78 ")) << run.out;
  EXPECT_NE(run.out.find("\x1b]0;A: now TWO  A: TWO 2/2 Alt+A | F12 A:\x07"), std::string::npos)
      << "the swap flashed";
  EXPECT_NE(run.out.find("\x1b]0;A: TWO 2/2 Alt+A | F12 A:\x07"), std::string::npos)
      << "the next key ended the notice";
  run.send("q");
  int status = run.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(run.raw());
}

TEST(HostTerminalTest, TerminationSignalRestoresTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    testsupport::TempDir tmp;
    PtyRun run({}, tmp.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_raw());
    ::kill(run.pid(), sig);
    int status = run.wait();
    // The program must die of the signal itself, not exit with a code; WTERMSIG means something
    // only then.
    ASSERT_TRUE(WIFSIGNALED(status)) << sig << " " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(run.raw()) << "signal " << sig;
    EXPECT_NE(run.out.find(kReset), std::string::npos) << "signal " << sig;
  }
}

TEST(HostTerminalTest, InterruptSignalWhileWaitingForAKey) {
  testsupport::TempDir tmp;
  PtyRun run({}, tmp.path());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_raw());
  ::kill(run.pid(), SIGINT);
  // A real SIGINT must end as the typed 03 byte does, with the same text and code.
  ASSERT_TRUE(run.read_until("^C\r\n")) << run.out;
  int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_FALSE(run.raw());
}

}  // namespace
}  // namespace platformtest
