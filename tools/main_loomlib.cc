// loomlib: list, check, repair, extract, add, delete, compact and make library files.
#include <string>
#include <vector>

#include "tools/loomlib_tool.h"

int main(int argc, char** argv) {
  return loomlib::run(std::vector<std::string>(argv + 1, argv + argc), loomlib::Io{});
}
