// Fuzz target over the image containers that come as host files: the fuzzed
// bytes are a host file that is mounted as every medium entry is (a raw or
// VHD image, an archival diskette image through libdsk, an archive through
// libarchive), every directory listed and every file read. Nothing may
// crash, hang or touch memory it does not own; an archive is never written.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/containers/archive_media.h"
#include "platform/media/media.h"

namespace {

#define REQUIRE(cond)              \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

void read_all(platform::Medium& m, const platform::MediumPath& dir, int depth) {
  std::vector<platform::DirEntry> entries;
  if (depth > 6 || m.list(dir, &entries) < 0) return;
  for (const platform::DirEntry& e : entries) {
    platform::MediumPath p = dir;
    p.push_back(e.name);
    if (e.attr & platform::kAttrDirectory) {
      read_all(m, p, depth + 1);
      continue;
    }
    std::unique_ptr<platform::MediumFile> f;
    if (m.open(p, platform::Access::kRead, &f) < 0) continue;
    char buf[4096];
    while (f->read(buf, sizeof buf) > 0) {
    }
    (void)f->close();
  }
}

std::string file_bytes(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/wl-fuzz-XXXXXX";
    return std::string(::mkdtemp(t.data()) ? t : "/tmp");
  }();
  const std::string path = dir + "/in.dat";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  } else {
    return 0;
  }
  std::vector<std::unique_ptr<platform::Medium>> media;
  bool known = false;
  std::string error;
  if (platform::make_archive_media(path, "", &media, &known, &error)) {
    for (auto& m : media) read_all(*m, {}, 0);
    media.clear();
    REQUIRE(file_bytes(path) == bytes);
  } else if (!known) {
    std::unique_ptr<platform::Medium> m = platform::make_image_medium(path, &error);
    if (m) {
      read_all(*m, {}, 0);
      (void)m->make_dir({"NEWDIR"});
      m->flush();
    }
  }
  ::unlink(path.c_str());
  return 0;
}
