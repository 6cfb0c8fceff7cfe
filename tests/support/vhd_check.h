// VHD files judged from outside the image medium: the structure read here
// byte by byte (footer and dynamic header with their checksums, the block
// table, blocks inside the file and apart), and qemu-img's view of them.
#pragma once

#include <string>

namespace testsupport {

// What is wrong with the VHD's structure, or "" when nothing is: every
// field read and checked here, then `qemu-img check` (an answer that the
// format has no checks is no complaint) and `qemu-img info`.
std::string vhd_complaints(const std::string& path);

// The disk of a VHD as a raw image, by `qemu-img convert -O raw` into
// raw_path; false with a test failure when qemu-img fails.
bool vhd_to_raw(const std::string& path, const std::string& raw_path);

}  // namespace testsupport
