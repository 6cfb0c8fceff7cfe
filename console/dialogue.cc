#include "console/dialogue.h"

namespace console {

namespace {

constexpr uint8_t kBackspace = 0x08;
constexpr uint8_t kEnter = 0x0D;

}  // namespace

void Dialogue::clearscreen() {
  machine_.bios_clear_window(0x07, 0, 0, 24, 79);
  machine_.bios_set_cursor(0, 0);
}

void Dialogue::putmsg(const char* s) {
  if (s == nullptr) return;
  for (; *s != '\0'; ++s) {
    if (*s == '\n') machine_.con_out('\r');
    machine_.con_out(static_cast<uint8_t>(*s));
  }
}

void Dialogue::putmsgs(const char* const* list) {
  if (list == nullptr) return;
  for (; *list != nullptr; ++list) putmsg(*list);
}

void Dialogue::padspaces(int16_t n) {
  for (int16_t i = 0; i < n; ++i) machine_.con_out(' ');
}

void Dialogue::editline(char* buf, int16_t len, bool newline, char fill) {
  const uint8_t fillc = static_cast<uint8_t>(fill);
  for (int16_t i = 0; i < len; ++i) machine_.con_out(fillc);
  for (int16_t i = 0; i < len; ++i) machine_.con_out(kBackspace);

  int16_t stored = 0;
  for (;;) {
    int c = machine_.con_in();
    if (c == kEnter) break;
    if (c == 0) {  // extended key: its scan code follows and goes too
      machine_.con_in();
      continue;
    }
    if (c == kBackspace) {
      if (stored > 0) {
        --stored;
        machine_.con_out(kBackspace);
        machine_.con_out(fillc);
        machine_.con_out(kBackspace);
      }
      continue;
    }
    if (c == '/') {
      c = '\\';
    } else if (c < 0x20) {
      continue;
    }
    if (c >= 'a' && c <= 'z') c &= ~0x20;
    if (stored < len) {
      buf[stored++] = static_cast<char>(c);
      machine_.con_out(static_cast<uint8_t>(c));
    }
  }

  if (form_ == Form::kInstaller) {
    for (int16_t i = stored; i < len; ++i) machine_.con_out(' ');
  }
  machine_.con_out('\r');
  if (newline) machine_.con_out('\n');
  buf[stored] = '\0';
}

void Dialogue::breakoff() {
  saved_break = machine_.break_checking() ? 1 : 0;
  machine_.set_break_checking(false);
}

void Dialogue::breakrestore() {
  machine_.set_break_checking(saved_break != 0);
}

void Dialogue::leave(int16_t code) {
  if (closeall_) closeall_();
  if (breakoff_flag) breakrestore();
  machine_.exit(code);
}

void Dialogue::fatalstop(const char* msg, const char* name) {
  putmsg(msg);
  if (name != nullptr) {
    putmsg(" \"");
    putmsg(name);
    putmsg("\"");
  }
  putmsg("\r\n");
  putmsg(form_ == Form::kInstaller ? "WORDLOOM Install NOT completed!\r\n"
                                   : "\aWORDLOOM install NOT completed!\r\n");
  leave(1);
}

}  // namespace console
