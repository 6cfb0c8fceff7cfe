// The layers of one program wired together once. The installer and the
// printer-add utility differ only in the form they pass.
#pragma once

#include "console/dialogue.h"
#include "dosio/channels.h"
#include "dosio/dos.h"
#include "library/library.h"
#include "platform/machine.h"
#include "printers/catalogue.h"
#include "printers/fonts.h"
#include "printers/selection.h"

namespace printers {

// Every layer refers to those built before it, and all of them to the
// machine, which must outlive the program. leave() and fatalstop() close the
// channels and drop the fonts' pending state through the dialogue's hook.
struct Program {
  Program(platform::Machine& m, console::Form form)
      : machine(m),
        dos(m),
        channels(dos),
        library(dos, channels),
        dialogue(m, form),
        catalogue(dialogue),
        fonts(dialogue, channels, library,
              form == console::Form::kInstaller ? kInstallerFontList : kUtilityFontList),
        selection(dialogue, catalogue, fonts) {
    dialogue.set_closeall([this] {
      channels.chcloseall();
      fonts.discard();
    });
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  platform::Machine& machine;
  dosio::Dos dos;              // the DOS calls, over the machine
  dosio::Channels channels;    // the five buffered file channels
  library::Library library;    // library files, through the channels
  console::Dialogue dialogue;  // screen, answers, the two ways out
  Catalogue catalogue;         // the printer and document type files
  Fonts fonts;                 // font names gathered, then transferred
  Selection selection;         // the printer selection dialogue
};

}  // namespace printers
