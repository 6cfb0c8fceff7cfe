// What the screen helper writes (host_main_test.cc) and the terminal tests
// look for: lines of many lengths, some past column 80, more than 25 in all,
// after a clear screen in bright white on blue.
#pragma once

#include <string>

namespace platformtest {

inline std::string screen_pattern() {
  std::string text;
  for (int i = 0; i < 28; ++i) {
    std::string row = "R" + std::string(i < 10 ? "0" : "") + std::to_string(i) + " ";
    row += std::string(static_cast<size_t>((i * 37) % 170), static_cast<char>('a' + i % 26));
    text += row + "\r\n";
  }
  return text + "END";
}

}  // namespace platformtest
