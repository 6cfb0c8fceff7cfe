// Fuzz target over the image medium: a fuzzed disk image in a memory medium
// is mounted, every directory walked, every file read, then a file created
// and written (also past its end), one deleted, one moved into a
// subdirectory, a directory made, and everything flushed. Nothing may crash,
// hang or touch memory it does not own; the image file never changes size (no
// write lands outside it); a file never reads back more than its size.
// Built with WL_FUZZ_IMAGE_HOST (fuzz_image_host), the image is a real host
// file mounted as a drive's image is: locked, its writes gathered in runs,
// its room reserved, the check before the first change run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/media.h"

namespace {

#define REQUIRE(cond)              \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

using platform::Access;
using platform::DirEntry;
using platform::Medium;
using platform::MediumFile;
using platform::MediumPath;

struct Found {
  std::vector<MediumPath> files, dirs;
  int listed = 0;  // directories listed: a directory inside itself ends the walk here
};

void walk(Medium& m, const MediumPath& dir, int depth, Found* found) {
  std::vector<DirEntry> entries;
  if (depth > 8 || ++found->listed > 256 || m.list(dir, &entries) < 0) return;
  std::map<std::string, int> seen;
  for (const DirEntry& e : entries) ++seen[e.name];
  for (const DirEntry& e : entries) {
    MediumPath p = dir;
    p.push_back(e.name);
    if (e.attr & platform::kAttrDirectory) {
      found->dirs.push_back(p);
      walk(m, p, depth + 1, found);
    } else {
      found->files.push_back(p);
      std::unique_ptr<MediumFile> f;
      if (m.open(p, Access::kRead, &f) < 0) continue;
      char buf[4096];
      uint64_t total = 0;
      for (int32_t n; (n = f->read(buf, sizeof buf)) > 0;) total += static_cast<uint64_t>(n);
      // A damaged directory may hold a name twice; a path names the first.
      REQUIRE(total <= e.size_bytes || seen[e.name] > 1);
      (void)f->close();
    }
  }
}

}  // namespace

// Reads everything, then changes the volume. The changes' results are not
// judged: a damaged volume may refuse any of them; what counts is no crash,
// hang or access outside the image.
void exercise(Medium& m) {
  m.label();
  m.free_bytes();
  Found found;
  walk(m, {}, 0, &found);

  std::unique_ptr<MediumFile> f;
  if (m.create({"NEW.TXT"}, &f) == 0) {
    std::string bytes(3000, 'n');
    (void)f->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    (void)f->seek(9000, 0);
    (void)f->write("end", 3);
    (void)f->close();
  }
  if (!found.files.empty()) (void)m.remove(found.files.front());
  if (found.files.size() > 1 && !found.dirs.empty()) {
    MediumPath to = found.dirs.front();
    to.push_back("MOVED.TXT");
    (void)m.rename(found.files.back(), to);
  }
  (void)m.make_dir({"NEWDIR"});
  if (!found.dirs.empty()) {
    MediumPath p = found.dirs.back();
    p.push_back("INNER");
    (void)m.make_dir(p);
  }
  m.flush();
  Found again;
  walk(m, {}, 0, &again);
}

#ifndef WL_FUZZ_IMAGE_HOST
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image(reinterpret_cast<const char*>(data), size);
  auto mem = std::make_unique<platform::MemoryMedium>();
  platform::MemoryMedium* store = mem.get();
  store->put_file("F.IMG", image);
  std::unique_ptr<MediumFile> file;
  if (mem->open({"F.IMG"}, Access::kReadWrite, &file) < 0) return 0;
  std::string error;
  std::unique_ptr<Medium> m = platform::make_image_medium_on(std::move(file), "F.IMG", &error);
  if (!m) {
    std::string after;
    REQUIRE(store->get_file("F.IMG", &after) && after == image);
    return 0;
  }
  exercise(*m);
  m.reset();
  std::string after;
  REQUIRE(store->get_file("F.IMG", &after) && after.size() == image.size());
  return 0;
}
#else
namespace {

// The image's host file, in a folder of this process's own.
const std::string& host_path() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-image-XXXXXX";
    REQUIRE(::mkdtemp(dir.data()) != nullptr);
    return dir + "/F.IMG";
  }();
  return path;
}

std::string read_host(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  REQUIRE(fd >= 0);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = host_path();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  REQUIRE(fd >= 0);
  REQUIRE(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);
  const std::string image(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::unique_ptr<Medium> m = platform::make_image_medium(path, &error);
  if (!m) {
    REQUIRE(read_host(path) == image);
    return 0;
  }
  // The check a program makes before its first change; damage it names
  // stops a program, so only a volume it passed is changed here.
  if (m->lock_for_write() != 0) {
    m.reset();
    REQUIRE(read_host(path) == image);  // damage refused is never written over
    return 0;
  }
  exercise(*m);
  m.reset();
  REQUIRE(read_host(path).size() == image.size());
  return 0;
}
#endif
