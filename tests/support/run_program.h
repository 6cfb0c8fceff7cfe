// Runs a built program as a user would: its own environment, keys on
// standard input from a pipe, and everything it writes captured.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramRun {
  int exit_code = -1;  // the exit status, or 128 + signal
  std::string out;     // standard output, byte for byte
  std::string err;     // standard error
};

// The folder of the built programs (WL_BIN_DIR, set by CTest).
std::string bin_dir();

// Starts bin_dir()/program (or program itself when it holds a '/') with args, the environment env
// only (plus PATH), cwd as the working folder, input on standard input (then end of input). Kills
// the program after timeout_s seconds (exit_code then 128 + SIGKILL), or after kill_after_us
// microseconds when that is not negative (a program killed at a moment of the test's choosing).
// With a kill_signal other than SIGKILL that signal is sent instead, standard input stays open
// until then, and the program's own end is waited for.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& input,
                       const std::string& cwd = ".", int timeout_s = 60, int64_t kill_after_us = -1,
                       int kill_signal = 9);

}  // namespace testsupport
