// A machine over either kind of medium with the same small tree, so that the
// same table of cases runs against memory and against a host folder.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/machine.h"
#include "platform/media.h"
#include "tests/support/test_machine.h"

namespace platformtest {

enum class Kind { kMemory, kHost };

inline const char* kind_name(Kind k) {
  return k == Kind::kMemory ? "Memory" : "Host";
}

// Drive A: README, RO.TXT (read-only), WORDLOOM\WL.FNT, WORDLOOM\SUB\; drive
// B: an empty medium of the same kind.
struct Rig {
  explicit Rig(Kind kind, std::string keys = "") : terminal(std::move(keys)), machine(terminal) {
    machine.set_exit_handler([](int code) { throw testsupport::ProgramExit{code}; });
    if (kind == Kind::kMemory) {
      auto a = std::make_unique<platform::MemoryMedium>("LOOMS-PC");
      a->put_file("README", "hello");
      a->put_file("RO.TXT", "keep");
      a->set_attr("RO.TXT", platform::kAttrReadOnly);
      a->put_file("WORDLOOM\\WL.FNT", "fonts");
      a->make_dir({"WORDLOOM", "SUB"});
      mount(0, std::move(a));
      mount(1, std::make_unique<platform::MemoryMedium>());
    } else {
      std::string a = tmp.sub("a");
      testsupport::TempDir::write_file(a + "/README", "hello");
      testsupport::TempDir::write_file(a + "/RO.TXT", "keep");
      ::chmod((a + "/RO.TXT").c_str(), 0444);
      tmp.sub("a/WORDLOOM/SUB");
      testsupport::TempDir::write_file(a + "/WORDLOOM/WL.FNT", "fonts");
      std::string error;
      mount(0, platform::make_host_medium(a, "LOOMS-PC", -1, &error));
      mount(1, platform::make_host_medium(tmp.sub("b"), "", -1, &error));
    }
  }

  void mount(int drive, std::unique_ptr<platform::Medium> m) {
    std::vector<std::unique_ptr<platform::Medium>> list;
    list.push_back(std::move(m));
    machine.mount(drive, std::move(list));
  }

  // The whole content of a file through the machine, or "" with a failure.
  std::string read_all(const std::string& path) {
    int32_t h = machine.open(path, 0);
    if (h < 0) return "<error " + std::to_string(-h) + ">";
    std::string out;
    char buf[256];
    for (int32_t n; (n = machine.read(h, buf, sizeof buf)) > 0;) out.append(buf, n);
    machine.close(h);
    return out;
  }

  testsupport::TempDir tmp;
  testsupport::ScriptTerminal terminal;
  platform::Machine machine;
};

}  // namespace platformtest
