#include "tests/e2e/installer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace installere2e {

std::set<std::string> names(const std::map<std::string, std::string>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.first);
  return out;
}

Installation::Installation(bool large) {
  std::vector<std::string> args = {tmp_.path() + "/dist"};
  if (large) args.insert(args.begin(), "--large");
  testsupport::ProgramRun made = testsupport::run_program("mkdist", args, {}, "");
  EXPECT_EQ(made.exit_code, 0) << made.err;
  const std::string key = "DOS_DRIVE_A=";
  EXPECT_EQ(made.out.rfind(key, 0), 0u) << made.out;
  drive_a_ = made.out.substr(key.size());
  while (!drive_a_.empty() && drive_a_.back() == '\n') drive_a_.pop_back();
  hard_ = tmp_.sub("harddisk");
}

void Installation::set_blanks(int count, const std::string& size) {
  blanks_.clear();
  for (int i = 0; i < count; ++i) {
    if (i > 0) blanks_ += ",";
    blanks_ += tmp_.sub("blank" + std::to_string(i)) + ":size=" + size;
  }
}

testsupport::ProgramRun Installation::run(const std::string& keys,
                                          const std::map<std::string, std::string>& extra_env) {
  std::map<std::string, std::string> env = extra_env;
  env["DOS_DRIVE_A"] = drive_a_;
  env["DOS_DRIVE_C"] = hard_ + (hard_size_.empty() ? "" : ":size=" + hard_size_);
  if (!blanks_.empty()) env["DOS_DRIVE_B"] = blanks_;
  env["DOS_CURRENT_DRIVE"] = "A";
  return testsupport::run_program("installer", {}, env, keys, tmp_.path(), 60);
}

std::string Installation::dist_file(const std::string& disk, const std::string& name) const {
  return testsupport::TempDir::read_file(dist(disk) + "/" + name);
}

std::vector<std::string> Installation::printers() const {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dist("install"))) {
    std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".PRT") {
      out.push_back(name.substr(0, name.size() - 4));
    }
  }
  std::sort(out.begin(), out.end());  // a host folder lists in ascending order
  return out;
}

Members Installation::fonts_for(const std::string& letters) const {
  const Members all = readlib(dist_file("install", "FONTS.FNT")).members();
  std::vector<std::string> prts = printers();
  std::vector<bool> chosen(prts.size(), false);
  for (char c : letters) chosen[static_cast<size_t>(c - 'A')] = true;
  Members out;
  std::set<std::string> seen;
  for (size_t i = 0; i < prts.size(); ++i) {
    if (!chosen[i]) continue;
    for (const auto& m : readlib(dist_file("install", prts[i] + ".PRT")).members()) {
      if (m.first[0] == '.' || !seen.insert(m.first).second) continue;
      auto it =
          std::find_if(all.begin(), all.end(), [&](const auto& f) { return f.first == m.first; });
      EXPECT_NE(it, all.end()) << m.first;
      if (it != all.end()) out.push_back(*it);
    }
  }
  return out;
}

std::string failure(const std::string& msg, const std::string& name) {
  std::string s = msg;
  if (!name.empty()) s += " \"" + name + "\"";
  return s + "\r\r\nWORDLOOM Install NOT completed!\r\r\n";
}

}  // namespace installere2e
