#include "tests/newjet/rig.h"

#include <functional>

#include "tests/support/fault/fault_medium.h"

namespace newjettest {

const Members kLaserFonts = {{".SETUP",
                              "\x1b"
                              "E"},
                             {"ROMAN10", ""},
                             {"SANS12", ""}};
const Members kDotFonts = {{"ROMAN10", ""}, {"DRAFT", ""}};
const Members kInkFonts = {{".INIT", "ink"}, {"SCRIPT", ""}};
const Members kSourceFonts = {{"ROMAN10", "roman ten, new cut\n\x00\xff\x1a"},
                              {"SANS12", std::string(700, 's')},
                              {"DRAFT", "draft"},
                              {"SCRIPT", std::string("scr\x14\x15\xfe\xffipt", 11)},
                              {"EXTRA", "not needed"}};
const Members kInstalledFonts = {{"ROMAN10", "roman ten, old cut"}, {"OLDFONT", "old"}};
const Members kInstalledDead = {{"GONE", "dead data"}};

namespace {

void walk(platform::Medium& m, const platform::MediumPath& dir, const std::string& prefix,
          std::map<std::string, std::string>* out) {
  std::vector<platform::DirEntry> entries;
  if (m.list(dir, &entries) < 0) return;
  for (const platform::DirEntry& e : entries) {
    platform::MediumPath p = dir;
    p.push_back(e.name);
    const std::string name = prefix + e.name;
    if (e.attr & platform::kAttrDirectory) {
      (*out)[name] = "<dir>";
      walk(m, p, name + "\\", out);
      continue;
    }
    std::unique_ptr<platform::MediumFile> f;
    std::string bytes;
    if (m.open(p, platform::Access::kRead, &f) >= 0) {
      char buf[4096];
      int32_t n = 0;
      while ((n = f->read(buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
      f->close();
    } else {
      bytes = "<unreadable>";
    }
    (*out)[name] = bytes;
  }
}

std::unique_ptr<platform::FaultMedium> wrap(std::unique_ptr<platform::MemoryMedium> m,
                                            platform::MemoryMedium** raw) {
  *raw = m.get();
  return std::make_unique<platform::FaultMedium>(std::move(m));
}

}  // namespace

std::map<std::string, std::string> snapshot(platform::Medium& medium) {
  std::map<std::string, std::string> out;
  walk(medium, {}, "", &out);
  return out;
}

Rig::Rig(std::string keys, bool bare, int64_t c_capacity) : tm_(std::move(keys)) {
  auto a = wrap(std::make_unique<platform::MemoryMedium>(), &a_);
  auto c = wrap(std::make_unique<platform::MemoryMedium>("", c_capacity), &c_);
  afault_ = a.get();
  cfault_ = c.get();
  std::vector<std::unique_ptr<platform::Medium>> alist;
  alist.push_back(std::move(a));
  std::vector<std::unique_ptr<platform::Medium>> clist;
  clist.push_back(std::move(c));
  tm_.machine().mount(0, std::move(alist));
  tm_.machine().mount(2, std::move(clist));
  tm_.machine().set_current_drive(0);
  if (bare) return;
  a_->put_file("LASER.PRT", makelib(kLaserFonts));
  a_->put_file("DOT.PRT", makelib(kDotFonts));
  a_->put_file("INK.PRT", makelib(kInkFonts));
  a_->put_file("FONTS.FNT", makelib(kSourceFonts));
  a_->put_file("README.TXT", "not a printer");
  c_->put_file("WORDLOOM\\WORDLOOM.FNT", makelib(kInstalledFonts, kInstalledDead));
  c_->put_file("WORDLOOM\\WORDLOOM.DEF", "settings");
}

printers::Program& Rig::program() {
  if (!program_)
    program_ = std::make_unique<printers::Program>(tm_.machine(), console::Form::kUtility);
  return *program_;
}

newjet::Newjet& Rig::newjet() {
  if (!newjet_) newjet_ = std::make_unique<newjet::Newjet>(program());
  return *newjet_;
}

int Rig::call(const std::function<void()>& f) {
  try {
    f();
  } catch (const testsupport::ProgramExit& e) {
    return e.code;
  }
  return -1;
}

int Rig::run(const std::vector<std::string>& args) {
  std::vector<const char*> words;
  for (const std::string& a : args) words.push_back(a.c_str());
  words.push_back(nullptr);
  newjet::Newjet& nj = newjet();
  return call([&] { nj.main(static_cast<int>(args.size()), words.data()); });
}

std::string Rig::file(char drive, const std::string& path) {
  std::string bytes;
  platform::MemoryMedium& m = drive == 'A' ? *a_ : *c_;
  if (!m.get_file(path, &bytes)) return "<missing>";
  return bytes;
}

std::string fatal(const std::string& msg, const std::string& name) {
  return shown(msg + " \"" + name + "\"\r\n\aWORDLOOM install NOT completed!\r\n");
}

}  // namespace newjettest
