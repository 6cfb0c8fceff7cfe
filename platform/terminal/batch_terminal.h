// A terminal for tools, benchmarks and fuzzing, which have no keyboard:
// input is at its end at once, the screen goes to a stream or nowhere, and
// reported lines go to another stream or nowhere.
#pragma once

#include <cstdio>
#include <string>

#include "platform/terminal/terminal.h"

namespace platform {

class BatchTerminal : public Terminal {
 public:
  // A null stream drops what would go there.
  explicit BatchTerminal(std::FILE* screen = nullptr, std::FILE* reports = stderr)
      : screen_(screen), reports_(reports) {}
  void put(uint8_t c) override {
    if (screen_ != nullptr) std::fputc(c, screen_);
  }
  void flush() override {
    if (screen_ != nullptr) std::fflush(screen_);
  }
  int get_byte(int) override { return -1; }
  bool is_terminal() const override { return false; }
  void show_status(const std::string&) override {}
  bool shows_status() const override { return false; }
  void report(const std::string& line) override {
    if (reports_ != nullptr) std::fprintf(reports_, "%s\n", line.c_str());
  }
  void restore() override {}

 private:
  std::FILE* screen_;
  std::FILE* reports_;
};

}  // namespace platform
