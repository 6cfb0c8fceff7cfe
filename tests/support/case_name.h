// Readable names for the cases of a parameterised test, so that a run's list
// and a failure name the case ("Cases/EditLine.StoresAndShowsTheAnswer/
// Installer_ABackspaceThenEnter"), never its bytes.
#pragma once

#include <cctype>
#include <string>

namespace testsupport {

// A name a test case may take, from free text: letters and digits kept, the
// words joined in CamelCase ("yes into a field of 1" gives YesIntoAFieldOf1);
// keys become their names ("A, B\r" gives ACommaBlankBEnter).
inline std::string case_name(const std::string& text) {
  std::string out;
  bool word_start = true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const char* key = c == '\r'   ? "Enter"
                      : c == '\n' ? "Newline"
                      : c == '\b' ? "Backspace"
                      : c == 0x1b ? "Esc"
                      : c == ','  ? "Comma"
                      : c == '/'  ? "Slash"
                      : c == '\\' ? "Backslash"
                                  : nullptr;
    if (key != nullptr) {
      out += key;
      word_start = true;
    } else if (std::isalnum(c) != 0) {
      out += word_start ? static_cast<char>(std::toupper(c)) : ch;
      word_start = false;
    } else {
      word_start = true;
    }
  }
  return out.empty() ? "Empty" : out;
}

}  // namespace testsupport
