// Values and sizes as every message and status line shows them, so that a
// path, a label or a free space reads the same wherever it appears.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A value as a message shows it: control characters (and DEL) as \xNN, so
// that no escape sequence reaches the terminal, and a value longer than a
// line cut in the middle, with its length.
std::string shown_value(const std::string& value);

// The same in single quotes: 'dist/install'.
std::string quoted(const std::string& value);

// A byte count as free space is shown: "512 bytes", "354K", "1.15M",
// "38.9M", "1984M". Never more than there is: the figure is cut, not
// rounded up.
std::string shown_size(int64_t bytes);

}  // namespace platform
