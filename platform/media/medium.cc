// What every medium shares.
#include "platform/media/medium.h"

#include "platform/dos/dos_name.h"

namespace platform {

// Both defaults rest on the medium's own list(): a stamp is read from the parent directory's
// listing, and a pattern search filters a full one.
int32_t Medium::stamp(const MediumPath& path, std::string* out) {
  // The root has no parent to list, and end() - 1 below needs at least one component.
  if (path.empty()) return -kErrAccessDenied;
  std::vector<DirEntry> entries;
  const MediumPath dir(path.begin(), path.end() - 1);
  if (int32_t rc = list(dir, &entries); rc < 0) return rc;
  for (const DirEntry& e : entries) {
    if (e.name != path.back()) continue;
    *out =
        std::to_string(e.size_bytes) + ":" + std::to_string(e.date) + ":" + std::to_string(e.time);
    return 0;
  }
  return -kErrFileNotFound;
}

int32_t Medium::list_matching(const MediumPath& dir, const char pattern[11],
                              std::vector<DirEntry>* entries) {
  const int32_t rc = list(dir, entries);
  if (rc < 0) return rc;
  // Erasing in place keeps the order list() gave.
  std::erase_if(*entries, [&](const DirEntry& e) { return !name_matches(pattern, e.name); });
  return rc;
}

}  // namespace platform
