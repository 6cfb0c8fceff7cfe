// What the unit tests share: a scripted terminal, a virtual 80x25 screen, a
// machine over memory media whose exit throws instead of ending the test
// process, and temporary folders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "platform/media/media.h"
#include "platform/terminal/terminal.h"

namespace testsupport {

// Thrown by a TestMachine's exit handler; a test catches it to read the code.
struct ProgramExit {
  int code;
};

// Keys from a string, output into a string. Never times out; -1 at the end.
class ScriptTerminal : public platform::Terminal {
 public:
  explicit ScriptTerminal(std::string keys = "", bool terminal = false);
  void put(uint8_t c) override { output += static_cast<char>(c); }
  void flush() override {}
  int get_byte(int timeout_ms) override;
  bool is_terminal() const override { return terminal_; }
  void show_status(const std::string& text) override {
    status = text;
    statuses.push_back(text);
  }
  void report(const std::string& line) override { errors.push_back(line); }
  void restore() override { ++restores; }
  void add_keys(const std::string& keys) { keys_ += keys; }

  std::string output;                 // every byte written, in order
  std::vector<std::string> errors;    // lines reported to standard error
  std::string status;                 // the last status shown
  std::vector<std::string> statuses;  // every status shown, in order
  int restores = 0;

 private:
  std::string keys_;
  size_t next_ = 0;
  bool terminal_;
};

// An 80x25 text screen fed with console output: printable bytes, CR, LF,
// BS, BEL (ignored) and the clear-screen sequence that clearscreen writes.
class VirtualScreen {
 public:
  VirtualScreen();
  void feed(const std::string& bytes);
  // Row r (0 to 24), trailing blanks removed.
  std::string row(int r) const;
  // All rows joined by '\n', trailing empty rows removed.
  std::string text() const;
  int cursor_row() const { return row_; }
  int cursor_col() const { return col_; }
  int bells() const { return bells_; }
  int clears() const { return clears_; }

 private:
  std::vector<std::string> cells_;
  int row_ = 0;
  int col_ = 0;
  int bells_ = 0;
  int clears_ = 0;
  std::string pending_;              // an escape sequence being read
  std::pair<int, int> saved_{0, 0};  // cursor saved by ESC 7
  void scroll();
};

// A machine with a ScriptTerminal, memory media in the drives the test asks
// for, and an exit handler that throws ProgramExit.
class TestMachine {
 public:
  explicit TestMachine(std::string keys = "");
  // Mounts a fresh memory medium in drive letter ('A' to 'Z') and returns it;
  // further calls for the same drive add media to its changer list.
  platform::MemoryMedium& add_medium(char drive, const std::string& label = "",
                                     int64_t capacity_bytes = -1);
  // The index-th medium mounted in the drive (0 for the first).
  platform::MemoryMedium& medium(char drive, int index = 0);
  void mount_all();  // after the last add_medium; done by machine() on first use
  platform::Machine& machine();
  ScriptTerminal& terminal() { return terminal_; }
  // Screen as the user sees it after everything written so far.
  VirtualScreen screen() const;

 private:
  ScriptTerminal terminal_;
  std::unique_ptr<platform::Machine> machine_;
  std::vector<std::vector<platform::MemoryMedium*>> media_;
  std::vector<std::vector<std::unique_ptr<platform::Medium>>> staged_;
  bool mounted_ = false;
};

// A fresh host folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const;  // path()/name, made as a folder
  static void write_file(const std::string& path, const std::string& bytes);
  static std::string read_file(const std::string& path);

 private:
  std::string path_;
};

// What handle h of the machine reads from pos, up to n bytes; "<seek
// failed>" or "<error N>" (the DOS error) when it cannot.
std::string read_handle_at(platform::Machine& m, int32_t h, int32_t pos, uint16_t n);

// The disk image file as a medium of its own, or null with a test failure.
std::unique_ptr<platform::Medium> open_image(const std::string& path);

// Puts the disk image file in the drive of the machine, in place of what
// was there; the medium, or null with a test failure.
platform::Medium* mount_image(platform::Machine& machine, int drive, const std::string& path);

}  // namespace testsupport
