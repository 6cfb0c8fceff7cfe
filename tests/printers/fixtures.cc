#include "tests/printers/fixtures.h"

namespace printertest {

void Rig::makelib(const std::string& path, const Members& members, int32_t dirsize) {
  printers::Program& prog = p();
  ASSERT_EQ(prog.library.libmake(path.c_str(), dirsize), 0) << path;
  const int16_t ch = prog.channels.chopen(path.c_str(), dosio::kModeUpdate);
  ASSERT_GE(ch, 0) << path;
  for (const auto& [name, bytes] : members) {
    ASSERT_EQ(prog.library.libfind(ch, name.c_str(), 1), 0) << name;
    if (!bytes.empty()) {
      ASSERT_EQ(prog.channels.chwrite(ch, bytes.data(), static_cast<int16_t>(bytes.size())),
                static_cast<int16_t>(bytes.size()));
    }
  }
  ASSERT_EQ(prog.channels.chclose(ch), 0);
}

std::string rendered(console::Form form, const std::function<void(console::Dialogue&)>& f) {
  testsupport::TestMachine tm;
  console::Dialogue d(tm.machine(), form);
  try {
    f(d);
  } catch (const testsupport::ProgramExit&) {
  }
  return tm.terminal().output;
}

std::string rendered_msg(console::Form form, const std::string& msg) {
  return rendered(form, [&](console::Dialogue& d) { d.putmsg(msg.c_str()); });
}

std::string rendered_fatal(console::Form form, const char* msg, const char* name) {
  return rendered(form, [&](console::Dialogue& d) { d.fatalstop(msg, name); });
}

}  // namespace printertest
