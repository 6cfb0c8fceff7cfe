#include "tests/support/host_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_machine.h"

namespace fs = std::filesystem;

namespace testsupport {

std::map<std::string, std::string> host_tree(const std::string& folder, bool dirs) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), folder).string();
    if (it->is_directory()) {
      if (dirs) out[rel] = "<dir>";
    } else if (it->is_regular_file()) {
      out[rel] = TempDir::read_file(it->path().string());
    }
  }
  if (ec) ADD_FAILURE() << "cannot walk " << folder << ": " << ec.message();
  return out;
}

std::string shown(const std::string& msg) {
  std::string out;
  for (char c : msg) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace testsupport
