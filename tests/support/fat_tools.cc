#include "tests/support/fat_tools.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "tests/support/host_files.h"
#include "tests/support/test_machine.h"

namespace testsupport {

ShellResult sh(const std::string& command) {
  ShellResult r;
  std::string line =
      "MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null; export "
      "MTOOLS_SKIP_CHECK MTOOLSRC; (" +
      command + ") </dev/null 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool have_fat_tools() {
  ShellResult r =
      sh("for t in mformat mcopy mmd mdel mlabel mtype mdir mattrib mkfs.fat fsck.fat; do "
         "command -v $t >/dev/null || { echo missing $t; exit 1; }; done");
  EXPECT_EQ(r.status, 0) << r.out << "(mtools and dosfstools are needed; .ci/run installs them)";
  return r.status == 0;
}

std::string mtools_image(const std::string& path, long long offset) {
  return offset ? path + "@@" + std::to_string(offset) : path;
}

bool mcopy_in(const std::string& image, const std::string& dos_path, const std::string& bytes) {
  TempDir tmp;
  std::string host = tmp.path() + "/data";
  TempDir::write_file(host, bytes);
  ShellResult r = sh("mcopy -D o -i " + shell_quoted(image) + " " + shell_quoted(host) + " " +
                     shell_quoted("::" + dos_path));
  EXPECT_EQ(r.status, 0) << "mcopy " << dos_path << ": " << r.out;
  return r.status == 0;
}

std::string mtype(const std::string& image, const std::string& dos_path) {
  TempDir tmp;
  std::string host = tmp.path() + "/out";
  ShellResult r = sh("mtype -i " + shell_quoted(image) + " " + shell_quoted("::" + dos_path) +
                     " > " + shell_quoted(host));
  EXPECT_EQ(r.status, 0) << "mtype " << dos_path << ": " << r.out;
  if (r.status != 0) return "";
  return TempDir::read_file(host);
}

std::vector<MdirEntry> mdir_list(const std::string& image, const std::string& dir) {
  ShellResult r = sh("mdir -a -i " + shell_quoted(image) + " " + shell_quoted("::" + dir));
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<MdirEntry> out;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    start = end + 1;
    if (line.size() < 22 || line[0] == ' ' || line.rfind("Directory", 0) == 0) continue;
    std::string base = line.substr(0, 8), ext = line.substr(9, 3);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    if (base == "." || base == "..") continue;
    MdirEntry e;
    e.name = ext.empty() ? base : base + "." + ext;
    std::string size = line.substr(12, 10);
    e.directory = size.find("<DIR>") != std::string::npos;
    if (!e.directory) e.size = std::stoull(size);
    out.push_back(e);
  }
  return out;
}

std::string fsck_complaints(const std::string& path, long long offset) {
  std::string target = path;
  TempDir tmp;
  if (offset) {
    target = tmp.path() + "/volume";
    ShellResult cut = sh("tail -c +" + std::to_string(offset + 1) + " " + shell_quoted(path) +
                         " > " + shell_quoted(target));
    if (cut.status != 0) return "cannot cut the volume out: " + cut.out;
  }
  ShellResult r = sh("fsck.fat -n " + shell_quoted(target));
  return r.status == 0 ? "" : "fsck.fat -n (status " + std::to_string(r.status) + "): " + r.out;
}

// The lines of fsck.fat's report an interrupted growth may leave (the size
// is written last). A file longer than its chain, or two sharing a cluster,
// stay.
std::string beyond_lost_clusters(const std::string& said) {
  const char* allowed[] = {"fsck.fat ",
                           "FATs differ but appear to be intact.",
                           "  Using first FAT.",
                           "Reclaimed ",
                           "  Truncating file to ",
                           "Leaving filesystem unchanged.",
                           "/"};
  std::string rest;
  size_t start = said.find('\n');  // past the status line
  while (start != std::string::npos && start < said.size()) {
    size_t end = said.find('\n', start + 1);
    std::string line = said.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    start = end;
    bool ok = line.empty() || line.find(" files, ") != std::string::npos ||
              line.find("cluster chain length is > ") != std::string::npos;
    for (const char* a : allowed) ok = ok || line.rfind(a, 0) == 0;
    if (!ok) rest += line + "\n";
  }
  return rest;
}

std::string mbr_sector(uint8_t type, uint32_t first, uint32_t sectors) {
  std::string mbr(512, '\0');
  const size_t p = 0x1BE;
  mbr[p] = '\x80';
  mbr[p + 1] = 1;  // CHS of sector 63: head 1, sector 1, cylinder 0
  mbr[p + 2] = 1;
  mbr[p + 4] = static_cast<char>(type);
  mbr[p + 5] = 15;
  mbr[p + 6] = 63;
  mbr[p + 7] = 0;
  for (int i = 0; i < 4; ++i) {
    mbr[p + 8 + static_cast<size_t>(i)] = static_cast<char>(first >> (8 * i));
    mbr[p + 12 + static_cast<size_t>(i)] = static_cast<char>(sectors >> (8 * i));
  }
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  return mbr;
}

std::map<std::string, std::string> image_tree(const std::string& img, long long offset) {
  TempDir out;
  ShellResult r = sh("mcopy -s -n -i " + shell_quoted(mtools_image(img, offset)) + " '::*' " +
                     shell_quoted(out.path()) + " 2>&1; true");
  EXPECT_TRUE(r.out.find("rror") == std::string::npos) << r.out;
  return host_tree(out.path());
}

}  // namespace testsupport
