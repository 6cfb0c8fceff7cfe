// The emulated DOS machine: drives A: to Z: holding media, DOS path
// resolution, the handle table, directory search, the volume label, the
// Ctrl-Break state, the console (over screen.h and keyboard.h) and the
// program's end. It is the only thing
// the layers above call for anything the host provides; nothing in it is
// global, so a test makes a fresh machine over in-memory media.
//
// File calls return 0 or more on success and minus the DOS error code on
// failure, exactly the codes DOS gives in the same case (dos_error.h). The
// one exception is findbegin/findnext, whose callers were written against
// positive codes and -1 for the end (dir_search.h itself answers -code).
//
// The machine keeps a reference to its terminal: the terminal must outlive
// it. Media mounted into it are its own.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dir_search.h"
#include "platform/dos/dos_path.h"
#include "platform/media/medium.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"
#include "platform/terminal/terminal.h"

namespace platform {

// The exit code of a program ended by Abort at the critical-error prompt.
constexpr int kExitCriticalAbort = 2;

class Machine {
 public:
  explicit Machine(Terminal& terminal);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- Drives and media ----
  // Puts a list of media into drive 0 (A:) to 25 (Z:); the first is in the
  // drive. A drive without media does not exist.
  void mount(int drive, std::vector<std::unique_ptr<Medium>> media);
  bool has_drive(int drive) const;
  // The medium now in the drive, or null.
  Medium* medium(int drive);
  // Puts the next medium of the drive's list in (cycling). False when the
  // drive does not exist. Updates the status line and flashes the change.
  bool swap(int drive);
  // Index of the medium now in the drive (0 for the first).
  int medium_index(int drive) const;
  // How many calls so far may have changed the bytes that handle h reads:
  // writes on its drive, and everywhere creates, deletes, renames, new
  // directories, disk resets and media changes. A reader that keeps what it
  // read (a library's directory) can tell whether to read again.
  uint64_t changes_for(int h) const;
  // How many media the drive's list holds (0: no such drive), and each.
  int media_count(int drive) const;
  Medium* medium_at(int drive, int index);
  int current_drive() const { return current_drive_; }  // 0 for A:
  void set_current_drive(int drive) { current_drive_ = drive; }

  // ---- Files (INT 21h 3Ch to 43h, 56h, 0Dh) ----
  // DOS paths as MS-DOS takes them: optional drive prefix, '\' or '/'
  // separators (doubled ones count once), absolute or relative to the
  // drive's current directory (always its root here), '.' and '..' ('..'
  // above the root: -kErrPathNotFound), 8.3 names compared without case,
  // blanks kept inside a name, over-long parts cut to 8 and 3 characters.
  // A bad name or a wildcard gives 2 in the last part and 3 on the way for
  // open and create, 3 for the other calls; an unknown drive gives 3. CON,
  // PRN, AUX, NUL, COM1-COM4, LPT1-LPT3 and CLOCK$ (any extension, in any
  // directory) are devices: CON is the console, the others drop what is
  // written and read as an empty file.
  [[nodiscard]] int32_t create(const std::string& path);  // handle, 3Ch
  [[nodiscard]] int32_t open(const std::string& path,
                             uint8_t access);                         // handle, 3Dh: 0 r, 1 w, 2 rw
  [[nodiscard]] int32_t close(int handle);                            // 0, 3Eh
  [[nodiscard]] int32_t read(int handle, void* buf, uint16_t count);  // bytes read, 3Fh
  [[nodiscard]] int32_t write(int handle, const void* buf, uint16_t count);  // bytes taken, 40h
  [[nodiscard]] int64_t seek(int handle, int32_t offset, int whence);        // new position, 42h
  [[nodiscard]] int32_t unlink(const std::string& path);                     // 0, 41h
  [[nodiscard]] int32_t rename(const std::string& from, const std::string& to);  // 0, 56h
  [[nodiscard]] int32_t mkdir(const std::string& path);                          // 0, 39h
  [[nodiscard]] int32_t get_attributes(const std::string& path);  // attribute byte, 43h/00h
  void disk_reset();                                              // 0Dh
  // True when both paths name one existing file: the same entry of the same
  // medium, or, for host folders, the same host file, however the paths are
  // spelled and whichever drives they go through.
  bool same_file(const std::string& a, const std::string& b);
  // What tells this state of an existing file from a later one (which file,
  // its size, the time of its last change: Medium::stamp), so that a
  // program notices a file it read being changed by another one. 0 or
  // -error, as get_attributes answers.
  [[nodiscard]] int32_t file_stamp(const std::string& path, std::string* stamp);

  // The label of the current drive as DOS stores it: 11 characters, padded
  // with blanks (search 11h with an extended FCB for attribute 08h). 0 when
  // the medium has a label, -kErrNoMoreFiles when it has none.
  [[nodiscard]] int32_t volume_label(char label[11]);

  // ---- Directory search of the current directory of the current drive ----
  // 0 when a search is set up; nonzero when none can begin (another one is
  // still open, or the pattern is malformed). Attribute 0 selects ordinary
  // files only; kAttrDirectory adds directories.
  [[nodiscard]] int findbegin(const char* pattern, uint8_t attr);
  // 0: the next match is in the record; -1: no further match; a positive
  // number: the matching entry cannot be examined.
  [[nodiscard]] int findnext(FoundEntry* entry);
  void findend();

  // Shows a line in the status line until the next key (a hint for the
  // person at the keyboard; nothing reaches the program's screen).
  void show_notice(const std::string& text) { update_status(text, true); }

  // ---- Ctrl-Break checking (INT 21h 33h) ----
  bool break_checking() const { return break_on_; }
  void set_break_checking(bool on) { break_on_ = on; }

  // ---- Console (INT 21h 06h output, 08h input without echo; BIOS video) ----
  void con_out(uint8_t c);
  // BIOS scroll-window-up with line count 0 and set cursor position (page
  // 0); see screen.h for what reaches the terminal.
  void bios_clear_window(uint8_t attr, int top, int left, int bottom, int right);
  void bios_set_cursor(int row, int col);
  // One key: 0 to 255; an extended key is 0 followed, on the next call, by
  // its scan code. Enter gives 0Dh, Backspace 08h. The swap keys (Alt+letter,
  // F12; keyboard.h) change media and are never delivered. Ctrl-C ends the
  // program with "^C" (exit 130); the end of input ends it with a message
  // (exit 1).
  int con_in();
  // Writes one line to standard error.
  void report(const std::string& line);

  // ---- Environment of the program ----
  void set_env(const std::string& name, const std::string& value);
  // The value of a variable (exact, case-sensitive name), or null.
  const char* get_env(const std::string& name) const;
  void set_program_name(const std::string& name) { program_name_ = name; }
  const std::string& program_name() const { return program_name_; }

  // ---- The end of the program ----
  // Flushes every medium (as a disk reset does) and the screen, restores the
  // terminal and ends the program. Tests
  // replace the handler (it must not return; if it does, the machine aborts).
  [[noreturn]] void exit(int code);
  void set_exit_handler(std::function<void(int)> handler) { exit_handler_ = std::move(handler); }
  // A program with no one to ask (a tool) answers every critical error
  // Fail, as its own critical-error handler would, and reports the error
  // itself: a disk reset then goes on, and the media's commit() says what
  // did not get there.
  void answer_critical_errors_fail() { fail_critical_ = true; }

  // Called from a signal handler: an interrupt is pending. It is acted on at
  // the next console input, or at the next file call while break checking is
  // on, as DOS does.
  static void note_interrupt();
  // Called from a signal handler: the program is asked to end (SIGTERM,
  // SIGHUP). It ends at the next console input or file call, as a disk reset
  // would. False when a request is pending already (the handler then ends
  // the program at once).
  static bool note_termination(int sig);

  Terminal& terminal() { return terminal_; }
  const Screen& screen() const { return screen_; }

 private:
  struct Drive;
  struct OpenFile;

  Terminal& terminal_;
  Screen screen_;
  Keyboard keyboard_;
  std::vector<std::unique_ptr<Drive>> drives_;      // 26 slots
  std::vector<std::unique_ptr<OpenFile>> handles_;  // 20 slots, 0 to 4 the devices
  std::unique_ptr<DirSearch> search_;
  std::set<const Medium*> claimed_;  // media this program holds the write lock of
  std::map<std::string, std::string> env_;
  std::function<void(int)> exit_handler_;
  std::string program_name_ = "program";
  int current_drive_ = 0;
  uint64_t names_ = 0;  // for changes_for
  uint64_t drive_writes_[26] = {};
  int last_used_drive_ = -1;
  bool break_on_ = false;

  void check_break();
  void flush_all();
  // Every medium reads its host afresh from here on (Medium::forget_kept).
  void forget_kept_all();
  // Before the first change to the medium in the drive: this program's lock
  // on it, kept to the end. Another program writing there ends this one
  // (one line naming the drive, exit code 1) before anything is written.
  void claim(int drive);
  [[noreturn]] void interrupted();
  [[noreturn]] void terminated();
  static bool termination_pending();
  int free_handle() const;
  // Runs a medium call; a write-protect error gets DOS's critical-error
  // prompt: Retry runs it again (the user may swap media first), Fail gives
  // the error back, Abort ends the program with kExitCriticalAbort.
  int32_t retrying(int drive, const std::function<int32_t()>& call);
  // DOS's critical-error prompt for what (say "Write fault") on drive: the
  // answer, 'R' or 'F'; Abort ends the program with kExitCriticalAbort.
  char critical_error(int drive, const char* what);
  bool fail_critical_ = false;
  bool exiting_ = false;
  // Every medium committed, a failure answered at the critical-error prompt.
  void commit_all();
  // Takes the lowest free handle, resolves path and lets open_on open the
  // file on the medium (mode_error, when below 0, answers once the path's
  // text is found good): the handle, or -error.
  using OpenOnMedium =
      std::function<int32_t(Medium&, const MediumPath&, std::unique_ptr<MediumFile>*)>;
  int32_t open_handle(const std::string& path, int32_t mode_error, bool writes,
                      const OpenOnMedium& open_on);
  bool any_file_open() const;
  // The handle open on the entry at path of the drive's medium, however it
  // was named when opened (another drive over one folder, a hard link), or
  // null.
  OpenFile* open_as(int drive, const MediumPath& path);
  // After a rename from the entry known as from: the handles open on it, or
  // inside it, know it by its new identity.
  void follow_rename(const EntryId& from, const DosPath& to);
  static int32_t write_file(MediumFile& file, const void* buf, uint16_t count);
  OpenFile* handle(int h);
  int32_t read_console_line(uint8_t* buf, uint16_t count);
  // The status line of the changer drives, with a notice to flash.
  void update_status(const std::string& notice = "", bool sticky = false);
  // The changer drives as the status line shows them now.
  std::string status_text() const;
  bool is_changer(int drive) const;
  // The label of a medium, or the last part of its name when it has none.
  static std::string medium_name(const Medium& m);
  // A swap key pressed for the drive: the next medium, or a notice why not.
  void swap_key(int drive);
  // The drive F12 changes: the changer drive last used, else the first one.
  int swap_target() const;
  // Resolves a DOS path to a drive and a canonical medium path; 0 or -error.
  int32_t resolve(const std::string& path, DosPath* out) const;
  int32_t walk(DosPath* r);
};

}  // namespace platform
