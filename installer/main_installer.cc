// The installer program: sets up a new copy of WORDLOOM from its diskettes.
#include "installer/installer.h"
#include "platform/host_main.h"

int main(int argc, char** argv, char** envp) {
  return platform::host_main("installer", envp, [argc, argv](platform::Machine& machine) {
    printers::Program program(machine, console::Form::kInstaller);
    installer::Installer installer(program);
    installer.main(argc, argv);
  });
}
