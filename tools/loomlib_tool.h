// The library tool's commands behind its command line, so that tests and
// the fuzz target run it in-process (over their own streams and media).
#pragma once

#include <string>
#include <vector>

#include "tools/loomlib_host.h"

namespace loomlib {

// Runs one command line (without the program name): 0 success, 1 failure,
// 2 usage error.
int run(const std::vector<std::string>& args, const Io& io);

}  // namespace loomlib
