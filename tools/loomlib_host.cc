#include "tools/loomlib_host.h"

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/dos_name.h"
#include "platform/media.h"

namespace loomlib {

namespace fs = std::filesystem;

Host::Host() : machine(terminal), dos(machine), chans(dos), lib(dos, chans) {}

bool Host::map(const std::string& host_path, std::string* dos_path, std::string* error) {
  fs::path p(host_path);
  std::string base = p.filename().string();
  std::string name;
  if (base.empty() || !platform::host_name_to_dos(base, &name)) {
    *error = host_path + ": '" + base + "' is not a valid DOS file name (8.3)";
    return false;
  }
  std::error_code ec;
  fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
  fs::path canon = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec || !fs::is_directory(canon, ec)) {
    *error = host_path + ": the folder '" + folder.string() + "' does not exist";
    return false;
  }
  auto it = drives_.find(canon.string());
  int drive = 0;
  if (it != drives_.end()) {
    drive = it->second;
  } else {
    drive = static_cast<int>(drives_.size());
    std::string why;
    std::unique_ptr<platform::Medium> medium =
        platform::make_host_medium(canon.string(), "", -1, &why);
    if (!medium) {
      *error = host_path + ": " + why;
      return false;
    }
    std::vector<std::unique_ptr<platform::Medium>> media;
    media.push_back(std::move(medium));
    machine.mount(drive, std::move(media));
    drives_[canon.string()] = drive;
  }
  *dos_path = std::string(1, static_cast<char>('A' + drive)) + ":\\" + name;
  return true;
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

}  // namespace loomlib
