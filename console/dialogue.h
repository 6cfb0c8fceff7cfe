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
  Dialogue(platform::Machine& machine, Form form) : machine_(machine), form_(form) {}

  // leave() calls this first to close every open channel (chcloseall), once
  // the channel layer is wired in.
  void set_closeall(std::function<void()> closeall) { closeall_ = std::move(closeall); }

  void clearscreen();
  void putmsg(const char* s);
  void putmsgs(const char* const* list);  // null-terminated
  void padspaces(int16_t n);
  // buf must hold len + 1 bytes.
  void editline(char* buf, int16_t len, bool newline, char fill);
  void breakoff();
  void breakrestore();
  [[noreturn]] void leave(int16_t code);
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
