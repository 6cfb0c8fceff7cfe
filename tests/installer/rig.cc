#include "tests/installer/rig.h"

namespace installertest {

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
  d.fonts = makelib({{"ROMAN10", bytes_of("ROMAN10", 700)},
                     {"SANS12", bytes_of("SANS12", 40000)},
                     {"MONO10", bytes_of("MONO10", 0)},
                     {"TITLE", bytes_of("TITLE", 1234)}});
  d.printers = {"LASER", "DOT", "PLOT"};
  d.prts = {makelib({{".INIT", "\x1b@"}, {"SANS12", "w1"}, {"ROMAN10", "w2"}}),
            makelib({{"MONO10", "w3"}, {".RESET", "r"}, {"ROMAN10", "w4"}}),
            makelib({{".INIT", "p"}, {"TITLE", "w5"}})};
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
