// The installer program: sets up a new copy of WORDLOOM from its diskettes.
#include "installer/installer.h"
#include "platform/host/host_main.h"

namespace {

const platform::ProgramInfo kInfo = {
    "installer",
    "installer",
    "Installs WORDLOOM from its distribution diskettes: asks for the type of\n"
    "computer, the program and data directories and the printers, then copies the\n"
    "program, the speller and the chosen printer files. It runs on an emulated DOS\n"
    "machine whose drives the environment gives.\n",
    {"LOOMS-PC", "SPELLER1", "SPELLER2"},
    0,
    {"-h", "/?"},
};

}  // namespace

int main(int argc, char** argv, char** envp) {
  return platform::host_main(kInfo, argc, argv, envp, [argc, argv](platform::Machine& machine) {
    printers::Program program(machine, console::Form::kInstaller);
    installer::Installer installer(program);
    installer.main(argc, argv);
  });
}
