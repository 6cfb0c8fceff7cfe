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
  dosio::Dos dos;
  dosio::Channels channels;
  library::Library library;
  console::Dialogue dialogue;
  Catalogue catalogue;
  Fonts fonts;
  Selection selection;
};

}  // namespace printers
