#include "tests/support/tmux_pane.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace testsupport {

std::string shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool have_tmux() {
  int status = -1;
  shell("command -v tmux >/dev/null 2>&1", &status);
  return status == 0;
}

Pane::Pane(const std::string& script, int cols, int rows) {
  static int counter = 0;
  server_ = "wl-term-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  int status = -1;
  shell(tmux() + " -f /dev/null new-session -d -x " + std::to_string(cols) + " -y " +
            std::to_string(rows) + " -s t 'sh " + script + "' 2>&1",
        &status);
  started_ = status == 0;
  if (started_) socket_ = shell(tmux() + " display-message -p '#{socket_path}'");
  while (!socket_.empty() && socket_.back() == '\n') socket_.pop_back();
}

Pane::~Pane() {
  shell(tmux() + " kill-server >/dev/null 2>&1");
  if (!socket_.empty()) ::unlink(socket_.c_str());
}

void Pane::keys(const std::string& keys, bool literal) {
  shell(tmux() + " send-keys -t t " + (literal ? "-l " : "") + keys);
}

void Pane::hex(const std::string& bytes) {
  shell(tmux() + " send-keys -t t -H " + bytes);
}

std::string Pane::screen() {
  return shell(tmux() + " capture-pane -p -t t");
}

std::string Pane::screen_codes() {
  return shell(tmux() + " capture-pane -p -e -t t");
}

std::string Pane::format(const std::string& what) {
  std::string out = shell(tmux() + " display-message -p -t t '" + what + "'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void Pane::resize(int cols, int rows) {
  shell(tmux() + " resize-window -t t -x " + std::to_string(cols) + " -y " + std::to_string(rows));
}

bool Pane::wait(const std::function<bool(const std::string&)>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done(screen())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Pane::wait_for(const std::string& text) {
  return wait([&](const std::string& s) { return s.find(text) != std::string::npos; });
}

std::string line_with(const std::string& screen, const std::string& text) {
  size_t at = screen.find(text);
  if (at == std::string::npos) return "";
  const size_t start = screen.rfind('\n', at);
  const size_t end = screen.find('\n', at);
  return screen.substr(start == std::string::npos ? 0 : start + 1,
                       end == std::string::npos ? std::string::npos : end - start - 1);
}

}  // namespace testsupport
