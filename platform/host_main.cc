#include "platform/host_main.h"

#include <string>

#include "platform/config.h"
#include "platform/host_session.h"

namespace platform {

int host_main(const char* program, char** envp, const std::function<void(Machine&)>& run) {
  std::unique_ptr<Terminal> terminal = make_host_terminal();
  install_signal_handlers(*terminal);
  Machine machine(*terminal);
  machine.set_program_name(program);
  std::string error;
  if (!configure_from_environment(machine, envp, &error)) {
    terminal->restore();
    terminal->report(std::string(program) + ": " + error);
    return 1;
  }
  run(machine);
  machine.exit(0);  // run ends through Machine::exit; this is a safety net
}

}  // namespace platform
