// Host folders and console text as the end-to-end and program tests look at
// them.
#pragma once

#include <map>
#include <string>

#include "tests/support/test_machine.h"

namespace testsupport {

// Every file under a host folder by path relative to it ("BIN/WORDLOOM.EXE"),
// with its bytes; with dirs, every folder too, as "<dir>". A folder that
// cannot be walked is a test failure.
std::map<std::string, std::string> host_tree(const std::string& folder, bool dirs = false);

// What a message becomes on the console: a carriage return before every
// line feed.
std::string shown(const std::string& msg);

// A memory file system of the given size mounted on a fresh folder for the
// test's lifetime, so that a full host disk is real. Mounting needs root
// (as the CI runs); a refused mount is a test failure.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }

 private:
  TempDir tmp_;
  std::string path_;
  bool mounted_ = false;
};

}  // namespace testsupport
