// Console dialogue: clearing the screen, messages, the line editor that reads
// every answer, the Ctrl-Break state, and the two ways a program ends. The
// installer and the printer-add utility differ only in their Form.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/machine.h"

namespace console {

enum class Form { kInstaller, kUtility };

class Dialogue {
 public:
  // Keeps a reference to the machine, which must outlive the dialogue.
  Dialogue(platform::Machine& machine, Form form) : machine_(machine), form_(form) {}

  // leave() calls this first to close every open channel (chcloseall), once
  // the channel layer is wired in.
  void set_closeall(std::function<void()> closeall) { closeall_ = std::move(closeall); }

  // Blanks the 80x25 screen to light grey on black, cursor at the top left.
  void clearscreen();
  // Writes s character by character; a line feed goes out as CR LF.
  void putmsg(const char* s);
  // putmsg of each string of a null-terminated list, in order.
  void putmsgs(const char* const* list);
  // n blanks (none for 0 or less).
  void padspaces(int16_t n);
  // Reads one answer into buf (which must hold len + 1 bytes) over a field
  // of len fill characters: upper case, '/' taken as '\', control
  // characters and extended keys dropped, at most len characters, ended by
  // Enter; then CR, and LF when newline is set. The installer blanks the
  // unfilled part of the field, the utility leaves the fill characters.
  void editline(char* buf, int16_t len, bool newline, char fill);
  // Saves the Ctrl-Break checking state and switches checking off; the
  // caller then sets breakoff_flag.
  void breakoff();
  // Puts back the state breakoff() saved.
  void breakrestore();
  // Closes every channel (set_closeall), restores the break state when
  // breakoff_flag is set, and ends the program with code.
  [[noreturn]] void leave(int16_t code);
  // Writes msg, then ` "name"` when name is not null, a line end and the
  // form's not-completed line, and leaves with code 1.
  [[noreturn]] void fatalstop(const char* msg, const char* name);

  // Set by the caller right after breakoff(); leave() restores the break
  // state only when it is set.
  bool breakoff_flag = false;
  // The Ctrl-Break state as it was before breakoff().
  uint8_t saved_break = 0;

  Form form() const { return form_; }
  platform::Machine& machine() { return machine_; }

 private:
  platform::Machine& machine_;
  Form form_;
  std::function<void()> closeall_;
};

}  // namespace console
