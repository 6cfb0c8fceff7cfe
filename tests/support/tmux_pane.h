// A program in a real terminal for tests: a private tmux server with one
// pane of a given size, keys sent with send-keys, the screen read back with
// capture-pane. Waits poll for the expected screen with a generous timeout,
// so a loaded machine only makes a test slower.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// Runs a shell command line; its standard output, and the exit status.
std::string shell(const std::string& command, int* status = nullptr);
bool have_tmux();

class Pane {
 public:
  Pane(const std::string& script, int cols = 80, int rows = 25);
  ~Pane();  // the server goes, and with it the socket it leaves behind
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  bool started() const { return started_; }
  // tmux key names or, with literal, the text itself.
  void keys(const std::string& keys, bool literal = false);
  // Bytes as they are, given in hex ("e1", "c3 a1").
  void hex(const std::string& bytes);
  std::string screen();        // the text, one line per row
  std::string screen_codes();  // the same with the attributes as escape sequences
  // A tmux format of the pane ("#{pane_title}", "#{cursor_flag}").
  std::string format(const std::string& what);
  void resize(int cols, int rows);
  // Waits until the screen satisfies done; false after about 30 seconds.
  bool wait(const std::function<bool(const std::string&)>& done);
  bool wait_for(const std::string& text);

 private:
  std::string server_;
  std::string socket_;
  bool started_ = false;
  std::string tmux() const { return "tmux -L " + server_; }
};

// The line of the screen that holds text, or "".
std::string line_with(const std::string& screen, const std::string& text);

}  // namespace testsupport
