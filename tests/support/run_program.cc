#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {

std::string bin_dir() {
  const char* dir = std::getenv("WL_BIN_DIR");
  return dir && *dir ? dir : "bin";
}

namespace {

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(int in_fd, int out_fd, int err_fd, const char* cwd, const char* path,
                             char* const* argv, char* const* envp) {
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  signal(SIGPIPE, SIG_DFL);
  if (chdir(cwd) != 0) {
    const char msg[] = "run_program: cannot enter the working folder\n";
    (void)!::write(2, msg, sizeof msg - 1);
    _exit(126);
  }
  execve(path, argv, envp);
  const char msg[] = "run_program: cannot start the program\n";
  (void)!::write(2, msg, sizeof msg - 1);
  _exit(127);
}

}  // namespace

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& input,
                       const std::string& cwd, int timeout_s, int64_t kill_after_us,
                       int kill_signal) {
  ProgramRun run;
  std::string path = program.find('/') == std::string::npos ? bin_dir() + "/" + program : program;

  std::vector<std::string> arg_strings{path};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings;
  const char* host_path = std::getenv("PATH");
  if (!env.count("PATH"))
    env_strings.push_back(std::string("PATH=") + (host_path ? host_path : ""));
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  // A sanitized build's settings reach the program too, so that a report in
  // it ends it with the sanitizers' exit code instead of one a test expects.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !env.count(name))
      env_strings.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv, envp;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return run;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return run;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    exec_child(in_pipe[0], out_pipe[1], err_pipe[1], cwd.c_str(), path.c_str(), argv.data(),
               envp.data());
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  int to_child = in_pipe[1];
  int from_out = out_pipe[0];
  int from_err = err_pipe[0];
  if (pid < 0) {
    close_fd(&to_child);
    close_fd(&from_out);
    close_fd(&from_err);
    run.err = std::string("fork failed: ") + std::strerror(errno);
    return run;
  }
  fcntl(to_child, F_SETFL, fcntl(to_child, F_GETFL) | O_NONBLOCK);
  // A program that stops reading must not kill the test with SIGPIPE.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);

  size_t written = 0;
  if (input.empty()) close_fd(&to_child);
  int64_t deadline = now_ms() + static_cast<int64_t>(timeout_s) * 1000;
  bool killed = false;
  if (kill_after_us >= 0) {
    // The keys go first (a few bytes fit the pipe), then the program is
    // killed at the chosen moment, whatever it is doing then.
    if (to_child >= 0) {
      ssize_t put = ::write(to_child, input.data(), input.size());
      if (put > 0) written = static_cast<size_t>(put);
      if (kill_signal == SIGKILL) close_fd(&to_child);
    }
    if (kill_after_us > 0) usleep(static_cast<useconds_t>(kill_after_us));
    kill(pid, kill_signal);
    killed = kill_signal == SIGKILL;
    close_fd(&to_child);
  }
  char buf[65536];
  while (from_out >= 0 || from_err >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (from_out >= 0) fds[out_i = n++] = {from_out, POLLIN, 0};
    if (from_err >= 0) fds[err_i = n++] = {from_err, POLLIN, 0};
    if (to_child >= 0) fds[in_i = n++] = {to_child, POLLOUT, 0};
    int64_t left = deadline - now_ms();
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    int rc = poll(fds, n, killed ? 1000 : static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) {
      if (killed) break;  // the pipes stay open in some grandchild; give up on them
      continue;
    }
    auto drain = [&](int i, int* fd, std::string* into) {
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(*fd, buf, sizeof buf);
      if (got > 0) {
        into->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(fd);
      }
    };
    drain(out_i, &from_out, &run.out);
    drain(err_i, &from_err, &run.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(to_child, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
        close_fd(&to_child);
    }
  }
  close_fd(&to_child);
  close_fd(&from_out);
  close_fd(&from_err);
  sigaction(SIGPIPE, &old, nullptr);

  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return run;
    if (r == 0) {
      // Both pipes closed but the program still runs: give it until the deadline.
      if (now_ms() >= deadline) {
        kill(pid, SIGKILL);
        killed = true;
      } else {
        usleep(2000);
      }
    }
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.exit_code = 128 + WTERMSIG(status);
  return run;
}

}  // namespace testsupport
