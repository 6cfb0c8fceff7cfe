// A machine over either kind of medium with the same small tree, so that the
// same table of cases runs against memory and against a host folder.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <ostream>
#include <string>

#include "platform/machine.h"
#include "platform/media/media.h"
#include "tests/support/fat_tools.h"
#include "tests/support/test_machine.h"

namespace platformtest {

enum class Kind { kMemory, kHost, kImage };

inline const char* kind_name(Kind k) {
  return k == Kind::kMemory ? "Memory" : k == Kind::kHost ? "Host" : "Image";
}
inline void PrintTo(Kind k, std::ostream* os) {
  *os << kind_name(k);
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
      a->set_attr("RO.TXT", platform::kAttrReadOnly | platform::kAttrArchive);
      a->put_file("WORDLOOM\\WL.FNT", "fonts");
      a->make_dir({"WORDLOOM", "SUB"});
      mount(0, std::move(a));
      mount(1, std::make_unique<platform::MemoryMedium>());
    } else if (kind == Kind::kImage) {
      // Made by mtools, so the image medium reads what another system wrote.
      std::string a = tmp.path() + "/a.img", b = tmp.path() + "/b.img";
      if (testsupport::have_fat_tools()) {
        using testsupport::sh;
        using testsupport::shell_quoted;
        EXPECT_EQ(sh("mformat -C -f 1440 -v LOOMS-PC -i " + shell_quoted(a) +
                     " :: && mformat -C -f 1440 -i " + shell_quoted(b) + " ::")
                      .status,
                  0);
        testsupport::mcopy_in(a, "README", "hello");
        testsupport::mcopy_in(a, "RO.TXT", "keep");
        EXPECT_EQ(sh("mattrib -i " + shell_quoted(a) + " +r ::RO.TXT && mmd -i " + shell_quoted(a) +
                     " ::WORDLOOM ::WORDLOOM/SUB")
                      .status,
                  0);
        testsupport::mcopy_in(a, "WORDLOOM/WL.FNT", "fonts");
      }
      std::string error;
      auto ma = platform::make_image_medium(a, &error);
      EXPECT_TRUE(ma) << error;
      auto mb = platform::make_image_medium(b, &error);
      EXPECT_TRUE(mb) << error;
      if (ma) mount(0, std::move(ma));
      if (mb) mount(1, std::move(mb));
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
    if (machine.close(h) != 0) return "<error at close>";
    return out;
  }

  testsupport::TempDir tmp;
  testsupport::ScriptTerminal terminal;
  platform::Machine machine;
};

}  // namespace platformtest
