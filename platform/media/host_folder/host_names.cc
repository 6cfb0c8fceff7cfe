// Listings of host directories and the 8.3 spellings DOS sees in them. A
// name is looked up in the listing a medium keeps of its directory, and its
// stat asked of the host only where the program's own changes may have moved
// on what is kept.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dos/dos_name.h"
#include "platform/media/host_folder/host_file.h"
#include "platform/media/host_folder/host_internal.h"

namespace platform::host_folder {

bool visible_kind(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

uint8_t attr_of(const struct stat& st) {
  uint8_t attr = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
  if (!(st.st_mode & S_IWUSR)) attr |= kAttrReadOnly;
  return attr;
}

void dos_stamp(time_t t, uint16_t* time_out, uint16_t* date_out) {
  struct tm tm {};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1980) {
    *time_out = 0;
    *date_out = (1 << 5) | 1;
    return;
  }
  if (year > 2107) year = 2107;
  *time_out = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  *date_out = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

namespace {

// The directory descriptors opened and not read since: each is at its
// start. Only a listing reads a directory, and it takes its descriptor out
// first, so a number in here is at its start even where its descriptor was
// closed and the number given to another directory opened since.
std::set<int>& unread_dirs() {
  static auto* fds = new std::set<int>;  // never destroyed, as the registry
  return *fds;
}

// Calls each(name, d_type) for every name of an open directory but '.' and
// '..'. The directory's own descriptor, rewound first unless just opened:
// each reads it from its start, and each() must not read it. 0, or -errno.
template <typename Each>
int for_each_name(int dir_fd, Each each) {
  if (unread_dirs().erase(dir_fd) == 0 && ::lseek(dir_fd, 0, SEEK_SET) < 0) return -errno;
  // On the heap: bytes_used walks a folder's whole tree, one level in each.
  std::vector<char> buf(32768);  // aligned for any type, struct dirent64 included
  for (;;) {
    ssize_t got = ::getdents64(dir_fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + at);
      at += d->d_reclen;
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      each(d->d_name, d->d_type);
    }
  }
}

// The names of an open directory that DOS can see by name (valid 8.3
// names), each with its DOS spelling; what kind of entry each is stays open.
int32_t read_names(int dir_fd, std::vector<HostEntry>* out) {
  out->clear();
  int rc = for_each_name(dir_fd, [&](const char* name, unsigned char type) {
    HostEntry e;
    e.host_name = name;
    e.type = type;
    if (host_name_to_dos(e.host_name, &e.dos_name)) out->push_back(std::move(e));
  });
  return rc < 0 ? dos_error_from_errno(-rc) : 0;
}

// Whether a kept stat still holds. The program's own changes never change an
// entry's kind, identity or permissions (a new file under the name comes with
// its own stat), only sizes, times and link counts: so for what a lookup
// needs any kept stat holds, and for a size or a time (sized) none taken
// before the entry's last change.
bool still_holds(const Spelling& sp, bool sized) {
  if (sp.asked == 0) return false;
  if (!sized) return true;
  const FileId id = id_of(sp.st);
  auto at = registry().changed_at.find(id);
  if (at != registry().changed_at.end() && at->second > sp.asked) return false;
  return !(S_ISREG(sp.st.st_mode) && open_and_changed(id));
}

}  // namespace

namespace {

// The order of a DOS name's host spellings: the one spelled as the DOS name
// itself first (it wins), then in byte order. Byte order alone would not put
// it first where code page 437 upper-cases to a higher byte (81h to 9Ah).
bool spelled_before(const std::string& dos, const std::string& a, const std::string& b) {
  if ((a == dos) != (b == dos)) return a == dos;
  return a < b;
}

}  // namespace

DirNames* listed_names(HostState& state, int dir_fd, const FileId& dir_id, int32_t* rc) {
  auto at = state.names.find(dir_id);
  if (at != state.names.end()) return &at->second;
  std::vector<HostEntry> names;
  *rc = read_names(dir_fd, &names);
  if (*rc < 0) return nullptr;
  DirNames listed;
  for (HostEntry& e : names) {
    Spelling sp{std::move(e.host_name)};
    sp.type = e.type;
    listed[e.dos_name].push_back(std::move(sp));
  }
  for (auto& entry : listed) {
    const std::string& dos = entry.first;
    std::sort(entry.second.begin(), entry.second.end(),
              [&dos](const Spelling& a, const Spelling& b) {
                return spelled_before(dos, a.host, b.host);
              });
  }
  return &state.names.emplace(dir_id, std::move(listed)).first->second;
}

// A new host name in a directory, with its stat when it is known.
void name_added(const FileId& dir_id, const std::string& host_name, const struct stat* st,
                unsigned char type) {
  std::string dos;
  if (!host_name_to_dos(host_name, &dos)) return;
  for (HostState* state : registry().states) {
    auto at = state->names.find(dir_id);
    if (at == state->names.end()) continue;
    std::vector<Spelling>& hosts = at->second[dos];
    auto pos = std::lower_bound(
        hosts.begin(), hosts.end(), host_name,
        [&dos](const Spelling& a, const std::string& b) { return spelled_before(dos, a.host, b); });
    if (pos == hosts.end() || pos->host != host_name) pos = hosts.insert(pos, Spelling{host_name});
    pos->asked = 0;
    if (type != DT_UNKNOWN) pos->type = type;
    if (st != nullptr) {
      pos->st = *st;
      pos->asked = stat_kept();
    }
  }
}

void name_removed(const FileId& dir_id, const std::string& dos_name, const std::string& host_name) {
  for (HostState* state : registry().states) {
    auto at = state->names.find(dir_id);
    if (at == state->names.end()) continue;
    auto hosts = at->second.find(dos_name);
    if (hosts == at->second.end()) continue;
    std::erase_if(hosts->second, [&](const Spelling& x) { return x.host == host_name; });
    if (hosts->second.empty()) at->second.erase(hosts);
  }
}

Spelling* visible_spelling(int dir_fd, std::vector<Spelling>* hosts, bool sized) {
  for (size_t i = 0; i < hosts->size();) {
    Spelling& sp = (*hosts)[i];
    if (!still_holds(sp, sized)) {
      if (::fstatat(dir_fd, sp.host.c_str(), &sp.st, AT_SYMLINK_NOFOLLOW) != 0) {
        hosts->erase(hosts->begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      sp.asked = stat_kept();
    }
    if (visible_kind(sp.st)) return &sp;
    ++i;
  }
  return nullptr;
}

bool listed_as_file(HostState& state, int dir_fd, const FileId& dir_id, const std::string& name,
                    std::string* host_name) {
  int32_t rc = 0;
  DirNames* names = listed_names(state, dir_fd, dir_id, &rc);
  if (names == nullptr) return false;
  auto at = names->find(name);
  if (at == names->end() || at->second.empty()) return false;
  const Spelling& sp = at->second.front();
  if (sp.asked != 0 || sp.type != DT_REG) return false;
  *host_name = sp.host;
  return true;
}

int32_t find_entry(HostState& state, int dir_fd, const FileId& dir_id, const std::string& name,
                   HostEntry* found, bool sized) {
  int32_t rc = 0;
  DirNames* names = listed_names(state, dir_fd, dir_id, &rc);
  if (names == nullptr) return rc;
  auto at = names->find(name);
  if (at == names->end()) return -kErrFileNotFound;
  const Spelling* sp = visible_spelling(dir_fd, &at->second, sized);
  if (at->second.empty()) names->erase(at);
  if (sp == nullptr) return -kErrFileNotFound;
  found->dos_name = name;
  found->host_name = sp->host;
  found->st = sp->st;
  if (S_ISREG(found->st.st_mode)) HostFile::with_run(&found->st);
  return 0;
}

int32_t find_entry_now(HostState& state, int dir_fd, const FileId& dir_id, const std::string& name,
                       HostEntry* found) {
  for (;;) {
    int32_t rc = find_entry(state, dir_fd, dir_id, name, found);
    if (rc < 0) return rc;
    struct stat st {};
    if (::fstatat(dir_fd, found->host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        visible_kind(st)) {
      name_added(dir_id, found->host_name, &st);
      found->st = st;
      if (S_ISREG(st.st_mode)) HostFile::with_run(&found->st);
      return 0;
    }
    name_removed(dir_id, name, found->host_name);
  }
}

void dir_opened(int dir_fd) {
  unread_dirs().insert(dir_fd);
}

int64_t HostState::used() const {
  if (used_bytes_ < 0) used_bytes_ = bytes_used(root.get(), cluster_bytes);
  return used_bytes_;
}

int64_t bytes_used(int dir_fd, int64_t cluster_bytes) {
  int64_t sum = 0;
  (void)for_each_name(dir_fd, [&](const char* name, unsigned char) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(st.st_mode)) {
      sum += (st.st_size + cluster_bytes - 1) / cluster_bytes * cluster_bytes;
    } else if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.ok()) dir_opened(sub.get());
      if (sub.ok())
        sum += bytes_used(sub.get(), cluster_bytes) + (cluster_bytes > 1 ? cluster_bytes : 0);
    }
  });
  return sum;
}

}  // namespace platform::host_folder
