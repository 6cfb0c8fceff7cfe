// A fresh installer over memory media for each test, and small fixtures:
// library files made byte by byte, and a complete distribution set.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "installer/installer.h"
#include "printers/program.h"
#include "tests/support/libfile.h"
#include "tests/support/test_machine.h"

namespace installertest {

// Library files are read and made byte by byte, without the library layer.
using testsupport::Library;
using testsupport::makelib;
using testsupport::Members;
using testsupport::readlib;

struct Rig {
  explicit Rig(std::string keys = "") : tm(std::move(keys)) {}

  // Wires the program and the installer once the media are in place.
  installer::Installer& start(installer::Allocate allocate = nullptr);
  // Runs body; the exit code, or -1 when body returned.
  static int run(const std::function<void()>& body);
  std::string out() { return tm.terminal().output; }
  testsupport::VirtualScreen screen() { return tm.screen(); }

  testsupport::TestMachine tm;
  std::unique_ptr<printers::Program> program;
  std::unique_ptr<installer::Installer> inst;
};

// The files of a small distribution set.
struct Dist {
  std::string fonts;                  // FONTS.FNT
  std::vector<std::string> printers;  // names, directory order
  std::vector<std::string> prts;      // their library bytes
  std::vector<std::string> doctypes;  // LETTER.DTP ...
  std::string lx1, lx2, small, largeram, smallram, usr;
};

Dist sample_dist();
// Puts the install disk, SPELLER1 and SPELLER2 into drive A (in that order).
void load_dist(Rig& rig, const Dist& dist);

// The fatal stop's report.
std::string failure(const std::string& msg, const std::string& name);

}  // namespace installertest
