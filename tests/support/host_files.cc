#include "tests/support/host_files.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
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

SmallDisk::SmallDisk(const std::string& size) : path_(tmp_.sub("disk")) {
  const std::string options = "size=" + size;
  mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_)
    ADD_FAILURE() << "cannot mount a " << size << " memory file system on " << path_ << ": "
                  << std::strerror(errno) << " (the test needs root)";
}

SmallDisk::~SmallDisk() {
  if (mounted_ && ::umount2(path_.c_str(), MNT_DETACH) != 0)
    ADD_FAILURE() << "cannot unmount " << path_ << ": " << std::strerror(errno);
}

}  // namespace testsupport
