#include "tests/installer/rig.h"

#include <cstring>

namespace installertest {

namespace {

void put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string* s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

uint32_t get(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

}  // namespace

std::string make_library(const Members& members) {
  uint32_t dircap = 0;
  for (const auto& m : members) dircap += static_cast<uint32_t>(m.first.size() + 5);
  std::string dir, data;
  uint32_t pos = 24 + dircap;
  for (const auto& m : members) {
    put32(&dir, pos);
    dir += m.first + "\n";
    put32(&data, static_cast<uint32_t>(m.second.size()));
    data += m.second;
    pos += 4 + static_cast<uint32_t>(m.second.size());
  }
  std::string out;
  put16(&out, 0x8000);
  put16(&out, static_cast<uint32_t>(members.size()));
  put32(&out, dircap);
  put32(&out, dircap);
  put32(&out, 0);
  put32(&out, 0);
  put32(&out, pos);
  return out + dir + data;
}

bool read_library(const std::string& bytes, Members* members, int32_t* dircap, int32_t* dirused) {
  members->clear();
  if (bytes.size() < 2) return false;
  uint32_t form = get(bytes, 0, 2);
  if ((form & 0x7fff) != 0) return false;
  bool shortform = form == 0;
  size_t h = shortform ? 14 : 22;
  if (bytes.size() < 2 + h) return false;
  uint32_t cap = get(bytes, 4, 4), used = get(bytes, 8, 4);
  if (dircap) *dircap = static_cast<int32_t>(cap);
  if (dirused) *dirused = static_cast<int32_t>(used);
  size_t at = 2 + h, end = 2 + h + used;
  if (end > bytes.size()) return false;
  while (at < end) {
    uint32_t pos = get(bytes, at, 4);
    size_t nl = bytes.find('\n', at + 4);
    if (nl == std::string::npos || nl >= end) return false;
    std::string name = bytes.substr(at + 4, nl - at - 4);
    at = nl + 1;
    if (pos == 0) continue;
    size_t prefix = shortform ? 2 : 4;
    if (pos + prefix > bytes.size()) return false;
    uint32_t len = get(bytes, pos, static_cast<int>(prefix));
    if (pos + prefix + len > bytes.size()) return false;
    members->push_back({name, bytes.substr(pos + prefix, len)});
  }
  return true;
}

installer::Installer& Rig::start(installer::Allocate allocate) {
  program = std::make_unique<printers::Program>(tm.machine(), console::Form::kInstaller);
  inst = std::make_unique<installer::Installer>(*program, allocate);
  return *inst;
}

int Rig::run(const std::function<void()>& body) {
  try {
    body();
  } catch (const testsupport::ProgramExit& e) {
    return e.code;
  }
  return -1;
}

namespace {

std::string bytes_of(const std::string& seed, size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2166136261u;
  for (char c : seed) x = (x ^ static_cast<uint8_t>(c)) * 16777619u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace

Dist sample_dist() {
  Dist d;
  d.fonts = make_library({{"ROMAN10", bytes_of("ROMAN10", 700)},
                          {"SANS12", bytes_of("SANS12", 40000)},
                          {"MONO10", bytes_of("MONO10", 0)},
                          {"TITLE", bytes_of("TITLE", 1234)}});
  d.printers = {"LASER", "DOT", "PLOT"};
  d.prts = {make_library({{".INIT", "\x1b@"}, {"SANS12", "w1"}, {"ROMAN10", "w2"}}),
            make_library({{"MONO10", "w3"}, {".RESET", "r"}, {"ROMAN10", "w4"}}),
            make_library({{".INIT", "p"}, {"TITLE", "w5"}})};
  d.doctypes = {"LETTER.DTP", "MEMO.DTP"};
  d.lx1 = bytes_of("LX1", 50000);
  d.lx2 = bytes_of("LX2", 30001);
  d.small = bytes_of("SMALL", 20000);
  d.largeram = bytes_of("LARGERAM", 3000);
  d.smallram = bytes_of("SMALLRAM", 1000);
  d.usr = "user words\r\n";
  return d;
}

void load_dist(Rig& rig, const Dist& d) {
  platform::MemoryMedium& install = rig.tm.add_medium('A', "LOOMS-PC");
  install.put_file("FONTS.FNT", d.fonts);
  for (size_t i = 0; i < d.printers.size(); ++i)
    install.put_file(d.printers[i] + ".PRT", d.prts[i]);
  for (const std::string& t : d.doctypes) install.put_file(t, "doc " + t);
  for (const char* f : {"WORDLOOM.DEF", "WORDLOOM.FMT", "WORDLOOM.KEY", "WORDLOOM.PCD"}) {
    install.put_file(f, std::string("data ") + f);
  }
  for (const char* ext : {"HLP", "MSG", "OVL", "EXE"}) {
    install.put_file(std::string("LOOMS-PC.") + ext, std::string("program part ") + ext);
  }
  install.put_file("CONFIG.SYS", "FILES=20\r\n");
  platform::MemoryMedium& s1 = rig.tm.add_medium('A', "SPELLER1");
  s1.put_file("LARGELX1.MST", d.lx1);
  platform::MemoryMedium& s2 = rig.tm.add_medium('A', "SPELLER2");
  s2.put_file("LARGELX2.MST", d.lx2);
  s2.put_file("SMALLEX.MST", d.small);
  s2.put_file("LARGELEX.RAM", d.largeram);
  s2.put_file("SMALLEX.RAM", d.smallram);
  s2.put_file("WORDLOOM.USR", d.usr);
}

std::string failure(const std::string& msg, const std::string& name) {
  std::string s = msg;
  if (!name.empty()) s += " \"" + name + "\"";
  return s + "\r\r\nWORDLOOM Install NOT completed!\r\r\n";
}

}  // namespace installertest
