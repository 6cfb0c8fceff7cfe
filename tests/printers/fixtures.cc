#include "tests/printers/fixtures.h"

#include <map>

namespace printertest {

void Rig::makelib(const std::string& path, const Members& members, int32_t dirsize) {
  printers::Program& prog = p();
  ASSERT_EQ(prog.library.libmake(path.c_str(), dirsize), 0) << path;
  const int16_t ch = prog.channels.chopen(path.c_str(), dosio::kModeUpdate);
  ASSERT_GE(ch, 0) << path;
  for (const auto& [name, bytes] : members) {
    ASSERT_EQ(prog.library.libfind(ch, name.c_str(), 1), 0) << name;
    if (!bytes.empty()) {
      ASSERT_EQ(prog.channels.chwrite(ch, bytes.data(), static_cast<int16_t>(bytes.size())),
                static_cast<int16_t>(bytes.size()));
    }
  }
  ASSERT_EQ(prog.channels.chclose(ch), 0);
}

namespace {

int32_t get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return static_cast<int32_t>(v);
}

uint16_t get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

void put32(std::string& b, int32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}

void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}

}  // namespace

ParsedLib parselib(const std::string& b) {
  ParsedLib lib;
  lib.size = static_cast<int64_t>(b.size());
  if (b.size() < 24) return lib;
  lib.form = get16(b, 0);
  if (lib.form != 0x8000) return lib;
  lib.entries = get16(b, 2);
  lib.dircap = get32(b, 4);
  lib.dirused = get32(b, 8);
  lib.dirdead = get32(b, 12);
  lib.datadead = get32(b, 16);
  lib.fileend = get32(b, 20);
  if (lib.dirused < 0 || 24 + static_cast<int64_t>(lib.dirused) > lib.size) return lib;
  std::map<int32_t, bool> seen;
  size_t at = 24;
  const size_t end = 24 + static_cast<size_t>(lib.dirused);
  while (at < end) {
    if (at + 4 > end) return lib;
    const int32_t pos = get32(b, at);
    at += 4;
    const size_t lf = b.find('\n', at);
    if (lf == std::string::npos || lf >= end) return lib;
    std::string name = b.substr(at, lf - at);
    at = lf + 1;
    if (pos == 0) {
      ++lib.deleted;
      continue;
    }
    if (pos < 0 || static_cast<size_t>(pos) + 4 > b.size()) return lib;
    const int32_t len = get32(b, static_cast<size_t>(pos));
    if (len < 0 || static_cast<size_t>(pos) + 4 + static_cast<size_t>(len) > b.size()) return lib;
    lib.live.push_back(
        {pos, name, b.substr(static_cast<size_t>(pos) + 4, static_cast<size_t>(len))});
    if (!seen[pos]) lib.blockbytes += 4 + len;
    seen[pos] = true;
  }
  lib.ok = true;
  return lib;
}

std::string rawlib(const Members& members) {
  int32_t dirsize = 0;
  for (const auto& m : members) dirsize += static_cast<int32_t>(m.first.size()) + 5;
  std::string dir;
  std::string data;
  int32_t pos = 24 + dirsize;
  for (const auto& [name, bytes] : members) {
    put32(dir, pos);
    dir += name;
    dir += '\n';
    put32(data, static_cast<int32_t>(bytes.size()));
    data += bytes;
    pos += 4 + static_cast<int32_t>(bytes.size());
  }
  std::string out;
  put16(out, 0x8000);
  put16(out, static_cast<uint16_t>(members.size()));
  put32(out, dirsize);
  put32(out, dirsize);
  put32(out, 0);
  put32(out, 0);
  put32(out, pos);
  return out + dir + data;
}

std::string rendered(console::Form form, const std::function<void(console::Dialogue&)>& f) {
  testsupport::TestMachine tm;
  console::Dialogue d(tm.machine(), form);
  try {
    f(d);
  } catch (const testsupport::ProgramExit&) {
  }
  return tm.terminal().output;
}

std::string rendered_msg(console::Form form, const std::string& msg) {
  return rendered(form, [&](console::Dialogue& d) { d.putmsg(msg.c_str()); });
}

std::string rendered_fatal(console::Form form, const char* msg, const char* name) {
  return rendered(form, [&](console::Dialogue& d) { d.fatalstop(msg, name); });
}

}  // namespace printertest
