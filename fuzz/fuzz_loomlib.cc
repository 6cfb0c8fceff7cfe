// Fuzz target over the library tool: a fuzzed command line (command,
// options, a member name, a size) over a fuzzed library file in a real host
// folder, reached in place, through a memory copy, beside a name that
// differs only in case, or on standard input, while one operation of the
// library's medium may fail. Nothing may crash, hang or touch memory it
// does not own; the exit code is 0, 1 or 2; a library check found sound is
// sound after any command; a command that says the library is unchanged
// left it byte for byte; a failed command leaves no host temporary file.
//
// Input: four script bytes, a member name ending in a NUL byte, then the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fault/fault_medium.h"
#include "tools/loomlib_tool.h"

namespace {

#define REQUIRE(cond)              \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace fs = std::filesystem;

const std::string& folder() {
  static const std::string dir = [] {
    char name[] = "/tmp/fuzz-loomlib-XXXXXX";
    REQUIRE(::mkdtemp(name) != nullptr);
    return std::string(name);
  }();
  return dir;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  REQUIRE(out.good());
}

struct Ran {
  int code = -1;
  std::string err;
};

// One run of the tool; fault picks the operation of the library's medium
// that fails (0 none) and at which call.
Ran run(const std::vector<std::string>& args, const std::string& in, int drive, uint8_t fault) {
  loomlib::Io io;
  io.in = fmemopen(const_cast<char*>(in.data()), in.size(), "rb");
  if (in.empty()) io.in = std::fopen("/dev/null", "rb");
  io.out = std::fopen("/dev/null", "wb");
  char* err = nullptr;
  size_t errlen = 0;
  io.err = open_memstream(&err, &errlen);
  REQUIRE(io.in != nullptr && io.out != nullptr && io.err != nullptr);
  if (fault != 0) {
    io.wrap = [&](int d, std::unique_ptr<platform::Medium> m) -> std::unique_ptr<platform::Medium> {
      if (d != drive) return m;
      auto f = std::make_unique<platform::FaultMedium>(std::move(m));
      f->fail_nth(static_cast<platform::FaultOp>(fault % 7), 1 + fault / 7);
      return f;
    };
  }
  Ran r;
  r.code = loomlib::run(args, io);
  std::fclose(io.in);
  std::fclose(io.out);
  std::fclose(io.err);
  r.err.assign(err, errlen);
  std::free(err);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t cmd = data[0], where = data[1], fault = data[2], num = data[3];
  size_t at = 4;
  std::string member;
  while (at < size && data[at] != 0 && member.size() < 20) member += static_cast<char>(data[at++]);
  if (at < size && data[at] == 0) ++at;
  const std::string bytes(reinterpret_cast<const char*>(data) + at, size - at);

  const std::string dir = folder();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  // Where the library is: in place, a memory copy, beside a case variant
  // (both through copies), or standard input.
  const int kind = where % 4;
  const std::string name = kind == 0 ? "L.LIB" : kind == 1 ? "l.library" : "big.FNT";
  const std::string path = dir + "/" + name;
  write(path, bytes);
  if (kind == 2) write(dir + "/BIG.FNT", bytes.substr(0, bytes.size() / 2));
  const std::string file = kind == 3 ? "-" : path;
  const std::string stdin_bytes = kind == 3 ? bytes : member;
  write(dir + "/in.bin", member + member);
  const std::string n = std::to_string(num * (where >> 4 ? 97 : 1));

  std::vector<std::vector<std::string>> lines = {
      {"list", file},
      {"list", "-v", file},
      {"check", file},
      {"extract", file, member, dir + "/out.bin"},
      {"extract", "--all", file, dir + "/out"},
      {"add", file, member, where & 8 ? "-" : dir + "/in.bin"},
      {"delete", file, member},
      {"compact", file},
      {"compact", "--force", "--dirsize", n, file},
      {"repair", file},
      {"make", dir + "/N.LIB", n},
      {member, file, n},
  };
  const std::vector<std::string>& args = lines[cmd % lines.size()];
  const Ran pre = run({"check", "-"}, bytes, -1, 0);
  const int drive = kind == 0 ? 0 : 25;
  const Ran r = run(args, stdin_bytes, drive, fault);
  REQUIRE(r.code == 0 || r.code == 1 || r.code == 2);
  if (kind != 3) {
    const std::string now = read(path);
    if (r.err.find("the library is unchanged") != std::string::npos) REQUIRE(now == bytes);
    if (pre.code == 0) REQUIRE(run({"check", path}, "", -1, 0).code == 0);
    if (kind == 2) REQUIRE(read(dir + "/BIG.FNT") == bytes.substr(0, bytes.size() / 2));
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    REQUIRE(e.path().filename().string()[0] != '.');  // a host write's temporary file
  }
  return 0;
}
