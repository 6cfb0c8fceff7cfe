// The printer-add utility: adds printers to an installed copy of WORDLOOM.
#include "newjet/newjet.h"
#include "platform/host_main.h"

int main(int argc, char** argv, char** envp) {
  return platform::host_main("newjet", envp, [argc, argv](platform::Machine& machine) {
    printers::Program program(machine, console::Form::kUtility);
    newjet::Newjet newjet(program);
    // One word is the data directory; a second one is enough to refuse.
    const char* words[2] = {};
    const int n = newjet::commandwords(argc > 0 ? argc - 1 : 0, argv + 1, words, 2);
    newjet.main(n < 2 ? n : 2, words);
  });
}
