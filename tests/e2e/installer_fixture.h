// What the installer's end-to-end tests share: a sample distribution set made
// by the built mkdist in a fresh folder, host folders for the hard disk and
// the blank diskettes, and the built installer run with piped keys.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/libfile.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace installere2e {

// Library files are read byte by byte, without the library layer.
using testsupport::Library;
using testsupport::Members;
using testsupport::readlib;

// Every file under a host folder with its bytes.
using testsupport::host_tree;

std::set<std::string> names(const std::map<std::string, std::string>& files);

class Installation {
 public:
  // The sample set, or with large mkdist's large set (a 64 MiB program file).
  explicit Installation(bool large = false);
  // Maps B: to blank diskettes of that size ("" for no drive B).
  void set_blanks(int count, const std::string& size);
  // Maps C: to the hard-disk folder, with a capacity when size is not "".
  void set_hard_disk_size(const std::string& size) { hard_size_ = size; }
  testsupport::ProgramRun run(const std::string& keys,
                              const std::map<std::string, std::string>& extra_env = {});

  std::string dist(const std::string& disk) const { return tmp_.path() + "/dist/" + disk; }
  std::string dist_file(const std::string& disk, const std::string& name) const;
  std::string hard() const { return hard_; }
  std::string blank(int i) const { return tmp_.path() + "/blank" + std::to_string(i); }
  // Printer names in menu order (letters A, B, ...).
  std::vector<std::string> printers() const;
  // The fonts WORDLOOM.FNT must hold for the given menu letters.
  Members fonts_for(const std::string& letters) const;
  const std::string& drive_a() const { return drive_a_; }

 private:
  testsupport::TempDir tmp_;
  std::string drive_a_;
  std::string hard_;
  std::string hard_size_;
  std::string blanks_;
};

// Key sequences.
inline std::string swap_a() {
  return "\033A";
}
inline std::string swap_b() {
  return "\033B";
}

// The fatal stop's report on the screen stream.
std::string failure(const std::string& msg, const std::string& name);

}  // namespace installere2e
