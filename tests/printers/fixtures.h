// What the printer tests share: one program's layers over memory media, small
// library files, and the console bytes that the dialogue writes for a given
// message.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/dialogue.h"
#include "platform/media/media.h"
#include "printers/program.h"
#include "tests/support/libfile.h"
#include "tests/support/test_machine.h"

namespace printertest {

// Library files are read and made byte by byte, without the library layer.
using testsupport::Library;
using testsupport::Members;
using testsupport::readlib;

// A machine with drive A: (the current drive, where the description files
// and FONTS.FNT lie) and, unless a test mounts its own, drive C: with an
// empty WORDLOOM directory; the layers are wired on first use.
class Rig {
 public:
  explicit Rig(console::Form form, std::string keys = "", int64_t c_capacity = -1,
               bool mount_c = true)
      : tm_(std::move(keys)), form_(form) {
    a_ = &tm_.add_medium('A');
    if (mount_c) {
      c_ = &tm_.add_medium('C', "", c_capacity);
      c_->make_dir({"WORDLOOM"});
    }
  }

  printers::Program& p() {
    if (!program_) program_ = std::make_unique<printers::Program>(tm_.machine(), form_);
    return *program_;
  }
  platform::Machine& machine() { return tm_.machine(); }
  platform::MemoryMedium& a() { return *a_; }
  platform::MemoryMedium& c() { return *c_; }
  testsupport::TestMachine& tm() { return tm_; }
  const std::string& out() { return tm_.terminal().output; }
  testsupport::VirtualScreen screen() const { return tm_.screen(); }

  // Runs f; the exit code when the program ended inside it, else nullopt.
  std::optional<int> run(const std::function<void()>& f) {
    try {
      f();
    } catch (const testsupport::ProgramExit& e) {
      return e.code;
    }
    return std::nullopt;
  }

  // A library at a DOS path made through the library layer, members in order.
  void makelib(const std::string& path, const Members& members, int32_t dirsize = 0);

 private:
  testsupport::TestMachine tm_;
  console::Form form_;
  platform::MemoryMedium* a_ = nullptr;
  platform::MemoryMedium* c_ = nullptr;
  std::unique_ptr<printers::Program> program_;
};

// What the dialogue of the given form writes for f (a fatal stop included).
std::string rendered(console::Form form, const std::function<void(console::Dialogue&)>& f);
std::string rendered_msg(console::Form form, const std::string& msg);
std::string rendered_fatal(console::Form form, const char* msg, const char* name);

inline const char* formname(console::Form f);
}  // namespace printertest

namespace console {
// A form as a test's list names it.
inline void PrintTo(Form f, std::ostream* os) {
  *os << (f == Form::kInstaller ? "installer" : "utility");
}
}  // namespace console

namespace printertest {
inline const char* formname(console::Form f) {
  return f == console::Form::kInstaller ? "installer" : "utility";
}

// The installed font library, as the medium of drive C: holds it and as the
// programs name it.
constexpr const char* kTarget = "WORDLOOM\\WORDLOOM.FNT";
constexpr const char* kTargetPath = "C:\\WORDLOOM\\WORDLOOM.FNT";

// n bytes of a pattern that differs by seed and step, for member data.
inline std::string pattern(size_t n, int seed, size_t step) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s += static_cast<char>((i * step + static_cast<size_t>(seed)) & 0xFF);
  return s;
}

}  // namespace printertest
