#include "platform/media/shown_text.h"

#include <cstdio>

namespace platform {

namespace {

constexpr size_t kMaxShown = 60;  // a longer value is cut in the middle
constexpr size_t kHeadShown = 40;
constexpr size_t kTailShown = 12;

std::string escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// "1.50" as 1.5, "2.00" as 2.
std::string without_zeros(std::string number) {
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return number;
}

}  // namespace

std::string shown_value(const std::string& value) {
  if (value.size() <= kMaxShown) return escaped(value);
  return escaped(value.substr(0, kHeadShown)) + "..." +
         escaped(value.substr(value.size() - kTailShown)) + " (" + std::to_string(value.size()) +
         " characters)";
}

std::string quoted(const std::string& value) {
  return "'" + shown_value(value) + "'";
}

std::string shown_size(int64_t bytes) {
  constexpr int64_t kK = 1024;
  constexpr int64_t kM = 1024 * 1024;
  char text[32];
  if (bytes < kK) {
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  } else if (bytes < kM) {
    std::snprintf(text, sizeof text, "%lldK", static_cast<long long>(bytes / kK));
  } else if (bytes < 10 * kM) {
    const long long hundredths = static_cast<long long>(bytes * 100 / kM);
    std::snprintf(text, sizeof text, "%lld.%02lld", hundredths / 100, hundredths % 100);
    return without_zeros(text) + "M";
  } else if (bytes < 100 * kM) {
    const long long tenths = static_cast<long long>(bytes * 10 / kM);
    std::snprintf(text, sizeof text, "%lld.%lld", tenths / 10, tenths % 10);
    return without_zeros(text) + "M";
  } else {
    std::snprintf(text, sizeof text, "%lldM", static_cast<long long>(bytes / kM));
  }
  return text;
}

}  // namespace platform
