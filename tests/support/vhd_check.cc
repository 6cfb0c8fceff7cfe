#include "tests/support/vhd_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "tests/support/fat_tools.h"

namespace testsupport {

namespace {

uint64_t be(const std::string& s, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

bool checksum_ok(const std::string& s, size_t check_at) {
  uint32_t sum = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (i < check_at || i >= check_at + 4) sum += static_cast<unsigned char>(s[i]);
  return static_cast<uint32_t>(~sum) == be(s, check_at, 4);
}

std::string structure_complaints(const std::string& bytes) {
  if (bytes.size() < 512) return "shorter than a footer";
  const std::string footer = bytes.substr(bytes.size() - 512);
  if (footer.compare(0, 8, "conectix") != 0) return "no footer at the end";
  if (!checksum_ok(footer, 64)) return "footer checksum";
  const uint64_t disk = be(footer, 48, 8);
  const uint64_t chs = be(footer, 56, 2) * be(footer, 58, 1) * be(footer, 59, 1) * 512;
  const uint64_t type = be(footer, 60, 4);
  if (type == 2) return bytes.size() - 512 >= disk ? "" : "fixed disk shorter than its size";
  if (type != 3) return "disk type " + std::to_string(type);
  if (chs > disk) return "geometry larger than the disk";
  if (bytes.compare(0, 512, footer) != 0) return "the footer copy at the start differs";
  const uint64_t header_at = be(footer, 16, 8);
  if (header_at + 1024 > bytes.size()) return "header past the end";
  const std::string header = bytes.substr(header_at, 1024);
  if (header.compare(0, 8, "cxsparse") != 0 || !checksum_ok(header, 36)) return "dynamic header";
  const uint64_t table = be(header, 16, 8), entries = be(header, 28, 4), block = be(header, 32, 4);
  if (entries * block < disk) return "the table does not cover the disk";
  const uint64_t bitmap = (block / 512 / 8 + 511) / 512 * 512;
  std::map<uint64_t, uint64_t> used = {
      {0, 512}, {header_at, 1024}, {table, (entries * 4 + 511) / 512 * 512}};
  for (uint64_t e = 0; e < entries; ++e) {
    const uint64_t s = be(bytes, table + 4 * e, 4);
    if (s == 0xFFFFFFFF) continue;
    if (s * 512 + bitmap + block > bytes.size() - 512) return "block past the footer";
    if (!used.emplace(s * 512, bitmap + block).second) return "two entries at one block";
  }
  uint64_t reach = 0;
  for (const auto& [at, len] : used) {
    if (at < reach) return "overlapping blocks";
    reach = at + len;
  }
  return "";
}

}  // namespace

std::string vhd_complaints(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why = structure_complaints(bytes);
  if (!why.empty()) return why;
  ShellResult check = sh("qemu-img check -f vpc " + shell_quoted(path) + " 2>&1");
  if (check.status != 0 && check.out.find("does not support checks") == std::string::npos)
    return "qemu-img check: " + check.out;
  ShellResult info = sh("qemu-img info -f vpc " + shell_quoted(path) + " 2>&1");
  if (info.status != 0) return "qemu-img info: " + info.out;
  return "";
}

bool vhd_to_raw(const std::string& path, const std::string& raw_path) {
  ShellResult r = sh("qemu-img convert -f vpc -O raw " + shell_quoted(path) + " " +
                     shell_quoted(raw_path) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.status == 0;
}

}  // namespace testsupport
