// A fresh printer-add run over memory media for each test: drive A: (the
// current drive) holds the description files and FONTS.FNT, drive C: an
// installed copy with C:\WORDLOOM\WORDLOOM.FNT. Both media sit behind fault
// wrappers so that a test can make a file call fail.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "newjet/newjet.h"
#include "platform/media/media.h"
#include "printers/program.h"
#include "tests/newjet/libfile.h"
#include "tests/support/fault/fault_medium.h"
#include "tests/support/host_files.h"
#include "tests/support/test_machine.h"

namespace newjettest {

// The sample files: printers LASER, DOT and INK in that directory order.
extern const Members kLaserFonts;
extern const Members kDotFonts;
extern const Members kInkFonts;
extern const Members kSourceFonts;     // FONTS.FNT
extern const Members kInstalledFonts;  // WORDLOOM.FNT before the run
extern const Members kInstalledDead;   // its dead entries and data

// Every file of a medium, by path, with its bytes; directories map to "<dir>".
std::map<std::string, std::string> snapshot(platform::Medium& medium);

class Rig {
 public:
  // With sample files on both drives unless bare is set; c_capacity bytes
  // on C: (-1: unlimited), the sample files included.
  explicit Rig(std::string keys = "", bool bare = false, int64_t c_capacity = -1);

  platform::MemoryMedium& a() { return *a_; }
  platform::MemoryMedium& c() { return *c_; }
  platform::FaultMedium& afault() { return *afault_; }
  platform::FaultMedium& cfault() { return *cfault_; }
  platform::Machine& machine() { return tm_.machine(); }
  printers::Program& program();
  newjet::Newjet& newjet();

  // Runs the main routine with these arguments; the exit code.
  int run(const std::vector<std::string>& args = {});
  // Runs f; the exit code, or -1 when f returned.
  int call(const std::function<void()>& f);

  const std::string& out() { return tm_.terminal().output; }
  testsupport::VirtualScreen screen() const { return tm_.screen(); }
  std::string file(char drive, const std::string& path);

 private:
  testsupport::TestMachine tm_;
  platform::MemoryMedium* a_ = nullptr;
  platform::MemoryMedium* c_ = nullptr;
  platform::FaultMedium* afault_ = nullptr;
  platform::FaultMedium* cfault_ = nullptr;
  std::unique_ptr<printers::Program> program_;
  std::unique_ptr<newjet::Newjet> newjet_;
};

// The bytes putmsg writes for msg.
using testsupport::shown;
// What the utility's fatal stop writes.
std::string fatal(const std::string& msg, const std::string& name);

}  // namespace newjettest
