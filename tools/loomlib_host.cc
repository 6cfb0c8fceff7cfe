#include "tools/loomlib_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/dos/dos_name.h"
#include "platform/host/config.h"
#include "platform/media/host_calls.h"

namespace loomlib {

namespace fs = std::filesystem;

namespace {

std::string dos_name(char kind, int n) {
  return std::string(1, kind) + std::to_string(n);
}

constexpr int kWorkDrive = 25;  // Z:

std::string real_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : p.string();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Whether another entry of the folder spells name in another case: the
// folder medium would then show DOS one of them under both spellings.
bool case_variant(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  const std::string want = upper(name);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n != name && upper(n) == want) return true;
  }
  return ec.value() != 0;  // a folder that cannot be listed is no place to work in
}

fs::path folder_of(const std::string& path) {
  const fs::path p(path);
  return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

}  // namespace

bool read_host_file(const std::string& path, std::string* bytes, std::string* error, FILE* stream) {
  if (path == "-") {
    std::string all;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) all.append(buf, n);
    if (std::ferror(stream)) {
      *error = "reading standard input failed";
      return false;
    }
    *bytes = all;
    return true;
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    *error = path + ": is a folder";
    return false;
  }
  if (!fs::exists(path, ec)) {
    *error = path + ": no such file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read (" + std::strerror(errno) + ")";
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) {
    *error = path + ": cannot be read";
    return false;
  }
  *bytes = all.str();
  return true;
}

Host::Host(const Io& io)
    : terminal(io.out, io.err),
      machine(terminal),
      dos(machine),
      chans(dos),
      lib(dos, chans),
      io_(io) {
  auto medium = std::make_unique<platform::MemoryMedium>();
  work_ = medium.get();
  mount(kWorkDrive, std::move(medium));
  machine.set_program_name("loomlib");
  machine.answer_critical_errors_fail();  // a run's end commits and reports
  // The machine ends a run itself only where a medium refuses it outright
  // (another program's lock); it has flushed the media and said why.
  machine.set_exit_handler([](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  });
}

int Host::free_drive(const std::string& file, std::string* error) {
  if (next_drive_ >= kWorkDrive) {
    *error = file + ": no drive letter is left for it";
    return -1;
  }
  return next_drive_++;
}

namespace {

// ENTRY and PATH of ENTRY::PATH; false for any other name, and for a host
// file that happens to be called so.
bool split_on_medium(const std::string& file, std::string* entry, std::string* inner) {
  const size_t at = file.find("::");
  struct stat st {};
  if (at == std::string::npos || ::lstat(file.c_str(), &st) == 0) return false;
  *entry = file.substr(0, at);
  *inner = file.substr(at + 2);
  for (char& c : *inner) {
    if (c == '/') c = '\\';
  }
  while (!inner->empty() && inner->front() == '\\') inner->erase(0, 1);
  return true;
}

}  // namespace

int Host::map_on_medium(const std::string& file, std::string* dos_path, std::string* error,
                        bool only_read) {
  std::string entry, inner;
  if (!split_on_medium(file, &entry, &inner)) return 0;
  if (entry.empty() || inner.empty()) {
    *error = file + ": ENTRY::PATH needs both a medium and a path inside it";
    return -1;
  }
  std::vector<std::unique_ptr<platform::Medium>> media;
  std::string why;
  if (!platform::media_of_entry(entry, &media, &why, only_read)) {
    *error = file + ": " + why;
    return -1;
  }
  dos_path->clear();
  for (std::unique_ptr<platform::Medium>& m : media) {
    const int drive = free_drive(file, error);
    if (drive < 0) return -1;
    mount(drive, std::move(m));
    entries_[drive] = entry;
    const std::string path = std::string(1, static_cast<char>('A' + drive)) + ":\\" + inner;
    if (dos_path->empty()) *dos_path = path;
    if (machine.get_attributes(path) >= 0) {
      *dos_path = path;
      break;
    }
  }
  return 1;
}

platform::Medium* Host::medium_of(const std::string& dos_path) {
  if (dos_path.size() < 2 || dos_path[1] != ':') return nullptr;
  const int drive = dos_path[0] - 'A';
  return entries_.count(drive) != 0 ? machine.medium(drive) : nullptr;
}

std::string Host::shown_on_medium(const std::string& dos_path) const {
  if (dos_path.size() < 3 || dos_path[1] != ':') return "";
  auto it = entries_.find(dos_path[0] - 'A');
  return it == entries_.end() ? "" : it->second + "::" + dos_path.substr(3);
}

bool Host::commit_media(std::string* error) {
  for (const auto& [drive, entry] : entries_) {
    platform::Medium* m = machine.medium(drive);
    if (m != nullptr && m->commit() < 0) {
      *error = entry + ": what was written could not all be made durable on " + m->describe();
      return false;
    }
  }
  return true;
}

void Host::mount(int drive, std::unique_ptr<platform::Medium> medium) {
  if (io_.wrap) medium = io_.wrap(drive, std::move(medium));
  std::vector<std::unique_ptr<platform::Medium>> media;
  media.push_back(std::move(medium));
  machine.mount(drive, std::move(media));
}

bool Host::same_file(const std::string& a, const std::string& b) {
  return real_path(a) == real_path(b);
}

bool Host::map_in_place(const std::string& host_path, const std::string& real,
                        std::string* dos_path, std::string* error) {
  fs::path p(host_path);
  const std::string given = p.filename().string();
  std::string name;
  // DOS makes upper-case host names: only a name already spelled so keeps
  // its spelling through the renames of a replacement.
  if (!platform::host_name_to_dos(given, &name) || name != given) return false;
  std::error_code ec;
  fs::path folder = fs::path(real).parent_path();
  if (fs::is_directory(folder, ec) && case_variant(folder, given)) return false;
  if (!fs::is_directory(folder, ec)) {
    const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
    *error = host_path + ": the folder '" + parent.string() + "' does not exist";
    *dos_path = "";
    return true;
  }
  auto it = drives_.find(folder.string());
  int drive = 0;
  if (it != drives_.end()) {
    drive = it->second;
  } else {
    drive = free_drive(host_path, error);
    if (drive < 0) {
      *dos_path = "";
      return true;
    }
    std::string why;
    std::unique_ptr<platform::Medium> medium =
        platform::make_host_medium(folder.string(), "", -1, &why);
    if (!medium) {
      *error = host_path + ": " + why;
      *dos_path = "";
      return true;
    }
    mount(drive, std::move(medium));
    drives_[folder.string()] = drive;
  }
  *dos_path = std::string(1, static_cast<char>('A' + drive)) + ":\\" + name;
  return true;
}

bool Host::map(const std::string& host_path, std::string* dos_path, std::string* error,
               bool only_read) {
  if (host_path.empty()) {
    *error = "an empty file name";
    return false;
  }
  if (const int r = map_on_medium(host_path, dos_path, error, only_read); r != 0) return r > 0;
  const std::string real = real_path(host_path);
  if (map_in_place(host_path, real, dos_path, error)) return !dos_path->empty();
  for (const Mapped& m : mapped_) {
    if (m.real == real) {
      *dos_path = "Z:\\" + m.dos_name;
      return true;
    }
  }
  std::error_code ec;
  Mapped m;
  m.host = host_path;
  m.real = real;
  m.dos_name = dos_name('F', static_cast<int>(mapped_.size()) + 1);
  const fs::file_status st = fs::status(host_path, ec);
  if (fs::exists(st)) {
    if (!fs::is_regular_file(st)) {
      *error = host_path + ": is no file";
      return false;
    }
    if (!read_host_file(host_path, &m.bytes, error, io_.in)) return false;
    m.existed = true;
    work_->put_file(m.dos_name, m.bytes);
  } else {
    const fs::path folder = fs::path(host_path).parent_path();
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
      *error = host_path + ": the folder '" + folder.string() + "' does not exist";
      return false;
    }
  }
  *dos_path = "Z:\\" + m.dos_name;
  mapped_.push_back(std::move(m));
  return true;
}

std::string Host::scratch(const std::string& bytes) {
  const std::string name = dos_name('S', ++scratches_);
  work_->put_file(name, bytes);
  return "Z:\\" + name;
}

int16_t Host::recover_copy(const std::string& dos_path, std::string* from) {
  from->clear();
  Mapped* m = nullptr;
  for (Mapped& each : mapped_) {
    if ("Z:\\" + each.dos_name == dos_path) m = &each;
  }
  if (m == nullptr || m->existed) return 0;
  // The temporary names as DOS makes them, beside the copy on the memory
  // drive, so that librecover chooses among them as it does in place.
  const fs::path folder = folder_of(m->host);
  std::vector<std::string> loaded;
  for (int k = 0; k < dosio::kChannels; ++k) {
    const std::string temp = std::string(1, static_cast<char>('A' + k)) + "$$$$$$$.$$$";
    std::string bytes, why;
    std::error_code ec;
    if (!fs::is_regular_file(folder / temp, ec)) continue;
    if (!read_host_file((folder / temp).string(), &bytes, &why, io_.in)) continue;
    if (work_->put_file(temp, bytes)) loaded.push_back(temp);
  }
  char chosen[dosio::kNameSize + 14] = {};
  const int16_t r = loaded.empty() ? int16_t{0} : lib.librecover(dos_path.c_str(), chosen);
  for (const std::string& temp : loaded) {
    (void)dos.sysunlink(("Z:\\" + temp).c_str());  // the one taken is gone already
  }
  if (r != 1) return r;
  // The letter names the file: DOS cuts the rest of the name to 8.3.
  const std::string part = std::string(1, chosen[3]) + "$$$$$$$.$$$";
  *from = (folder / part).string();
  std::string why;
  if (!work_->get_file(m->dos_name, &m->bytes) || ::rename(from->c_str(), m->host.c_str()) != 0 ||
      !flush_folder(folder.string(), &why)) {
    m->bytes.clear();
    (void)dos.sysunlink(dos_path.c_str());  // the copy stays missing, as the file does
    return -1;
  }
  m->existed = true;
  return 1;
}

bool Host::save(std::string* error) {
  for (const Mapped& m : mapped_) {
    std::string now;
    const bool present = work_->get_file(m.dos_name, &now);
    if (!present) {
      // The tool never deletes a file it was given; a library that went
      // away midway is no result to keep.
      continue;
    }
    if (m.existed && now == m.bytes) continue;
    if (!write_host_file(m.host, now, error)) return false;
  }
  return true;
}

std::string Host::host_path_of(const std::string& dos_path) const {
  if (dos_path.size() < 3 || dos_path[1] != ':') return "";
  const int drive = dos_path[0] - 'A';
  for (const auto& [folder, d] : drives_) {
    if (d == drive) return (fs::path(folder) / dos_path.substr(3)).string();
  }
  return "";
}

int Host::host_mode(const std::string& dos_path) const {
  const std::string path = host_path_of(dos_path);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool Host::set_host_mode(const std::string& dos_path, int mode) const {
  const std::string path = host_path_of(dos_path);
  if (mode < 0 || path.empty()) return true;
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

std::string Host::open_error() const {
  switch (dos.error) {
    case platform::kErrFileNotFound:
      return "no such file";
    case platform::kErrPathNotFound:
      return "no such folder";
    case platform::kErrAccessDenied:
      return "access denied";
    case platform::kErrTooManyOpen:
      return "too many open files";
    default:
      return "cannot be opened (DOS error " + std::to_string(dos.error) + ")";
  }
}

bool flush_folder(const std::string& folder, std::string* error) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  bool ok = dir >= 0 && platform::host_calls().fsync(dir) == 0;
  const int why = errno;
  if (dir >= 0) ok = ::close(dir) == 0 && ok;
  if (!ok)
    *error = folder + ": the folder could not be flushed to the disk (" + std::strerror(why) + ")";
  return ok;
}

HostWrites::~HostWrites() {
  for (const Pending& p : pending_) {
    ::close(p.fd);
    ::unlink(p.temp.c_str());
  }
}

bool HostWrites::add(const std::string& path, const std::string& bytes, std::string* error) {
  const fs::path target(path);
  const fs::path folder = folder_of(path);
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    *error = path + ": cannot be written (" + std::strerror(errno) + ")";
    return false;
  }
  pending_.push_back({path, name.data(), fd});
  struct stat old {};
  mode_t mode = 0;
  if (::stat(path.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!ok) {
    *error = path + ": writing failed (" + std::strerror(errno) + "); left as it was";
    const Pending p = pending_.back();
    pending_.pop_back();
    ::close(p.fd);
    ::unlink(p.temp.c_str());
  }
  return ok;
}

bool HostWrites::commit(std::string* error) {
  // Every file's bytes are on the disk before any of them takes its name.
  bool ok = true;
  for (size_t i = 0; ok && i < pending_.size(); ++i) {
    if (platform::host_calls().fsync(pending_[i].fd) != 0) {
      *error = pending_[i].path + ": writing failed (" + std::strerror(errno) + "); left as it was";
      ok = false;
    }
  }
  for (size_t i = 0; ok && i < pending_.size(); ++i) {
    const Pending& p = pending_[i];
    if (::close(p.fd) != 0 || ::rename(p.temp.c_str(), p.path.c_str()) != 0) {
      *error = p.path + ": writing failed (" + std::strerror(errno) + "); left as it was";
      ok = false;
      ::unlink(p.temp.c_str());
    }
    pending_[i].fd = -1;  // closed
    pending_[i].temp.clear();
  }
  for (const Pending& p : pending_) {
    if (p.fd >= 0) ::close(p.fd);
    if (!p.temp.empty()) ::unlink(p.temp.c_str());
  }
  pending_.clear();
  return ok;
}

bool write_host_file(const std::string& path, const std::string& bytes, std::string* error,
                     bool sync_folder) {
  HostWrites one;
  if (!one.add(path, bytes, error) || !one.commit(error)) return false;
  if (sync_folder && !flush_folder(folder_of(path).string(), error)) {
    *error = path + ": written, but " + *error;
    return false;
  }
  return true;
}

}  // namespace loomlib
