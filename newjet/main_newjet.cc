// The printer-add utility: adds printers to an installed copy of WORDLOOM.
#include "newjet/newjet.h"
#include "platform/host/host_main.h"

namespace {

const platform::ProgramInfo kInfo = {
    "newjet",
    "newjet [DATADIR]",
    "Adds printers to a copy of WORDLOOM that the installer set up. Start it in\n"
    "the folder (the current drive) that holds the printer files (*.PRT) and\n"
    "FONTS.FNT. DATADIR, else the program's WORDLOOM variable, else C:\\WORDLOOM,\n"
    "is the data directory the printers go into. It runs on an emulated DOS\n"
    "machine whose drives the environment gives; it asks for no diskette.\n",
    {},
    0,
    {"/?"},
};

}  // namespace

int main(int argc, char** argv, char** envp) {
  return platform::host_main(kInfo, argc, argv, envp, [argc, argv](platform::Machine& machine) {
    printers::Program program(machine, console::Form::kUtility);
    newjet::Newjet newjet(program);
    // One word is the data directory; a second one is enough to refuse.
    const char* words[2] = {};
    const int n = newjet::commandwords(argc > 0 ? argc - 1 : 0, argv + 1, words, 2);
    newjet.main(n < 2 ? n : 2, words);
  });
}
