// Host folders and console text as the end-to-end and program tests look at
// them.
#pragma once

#include <map>
#include <string>

namespace testsupport {

// Every file under a host folder by path relative to it ("BIN/WORDLOOM.EXE"),
// with its bytes; with dirs, every folder too, as "<dir>". A folder that
// cannot be walked is a test failure.
std::map<std::string, std::string> host_tree(const std::string& folder, bool dirs = false);

// What a message becomes on the console: a carriage return before every
// line feed.
std::string shown(const std::string& msg);

}  // namespace testsupport
