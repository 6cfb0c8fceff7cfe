#include "tools/mkdist_write.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dosio/channels.h"
#include "dosio/dos.h"
#include "library/library.h"
#include "platform/host/config.h"
#include "platform/machine.h"
#include "platform/media/media.h"
#include "platform/terminal/batch_terminal.h"

namespace mkdist {

namespace {

bool write_plain(const File& file, const std::string& folder, std::string* error) {
  std::string path = folder + "/" + file.name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool write_library(const File& file, library::Library& lib, dosio::Channels& ch,
                   const std::string& folder, std::string* error) {
  int32_t dirsize = 0;
  for (const Member& m : file.members) dirsize += static_cast<int32_t>(m.name.size() + 5);
  std::string where = folder + "/" + file.name;
  if (lib.libmake(file.name.c_str(), dirsize) != 0) {
    *error = "cannot create the library " + where;
    return false;
  }
  int16_t c = ch.chopen(file.name.c_str(), dosio::kModeUpdate);
  if (c < 0) {
    *error = "cannot open the library " + where;
    return false;
  }
  bool ok = true;
  for (const Member& m : file.members) {
    if (lib.libfind(c, m.name.c_str(), 1) != 0) {
      *error = "cannot create member " + m.name + " in " + where;
      ok = false;
      break;
    }
    size_t done = 0;
    while (ok && done < m.bytes.size()) {
      int16_t n = static_cast<int16_t>(std::min<size_t>(m.bytes.size() - done, 16384));
      if (ch.chwrite(c, m.bytes.data() + done, n) != n) {
        *error = "cannot write member " + m.name + " in " + where;
        ok = false;
      }
      done += static_cast<size_t>(n);
    }
    if (!ok) break;
  }
  if (ch.chclose(c) != 0 && ok) {
    *error = "cannot close the library " + where;
    ok = false;
  }
  return ok;
}

}  // namespace

bool write_disk(const Disk& disk, const std::string& folder, std::string* error) {
  platform::BatchTerminal terminal(nullptr, stderr);
  platform::Machine machine(terminal);
  std::unique_ptr<platform::Medium> medium =
      platform::make_host_medium(folder, disk.label, -1, error);
  if (!medium) return false;
  std::vector<std::unique_ptr<platform::Medium>> media;
  media.push_back(std::move(medium));
  machine.mount(0, std::move(media));
  machine.set_current_drive(0);
  dosio::Dos dos(machine);
  dosio::Channels channels(dos);
  channels.chinit();
  library::Library lib(dos, channels);

  for (const File& file : disk.files) {
    bool ok = file.library ? write_library(file, lib, channels, folder, error)
                           : write_plain(file, folder, error);
    if (!ok) return false;
  }
  channels.chcloseall();

  int64_t total = 0;
  for (const File& file : disk.files) {
    std::error_code ec;
    total += static_cast<int64_t>(std::filesystem::file_size(folder + "/" + file.name, ec));
  }
  int64_t capacity = 0;
  if (!platform::parse_medium_size(disk.size, &capacity) || total > capacity) {
    *error = folder + " holds " + std::to_string(total) + " bytes, more than its diskette";
    return false;
  }
  return true;
}

namespace {

bool copy_onto(platform::Medium& medium, const std::string& from, const std::string& name) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<platform::MediumFile> out;
  bool ok = (in.good() || in.eof()) && medium.create({name}, &out) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 65536));
    ok = out->write(bytes.data() + done, n) == static_cast<int32_t>(n);
    done += n;
  }
  return out && out->close() == 0 && ok;
}

}  // namespace

bool write_disk_image(const Disk& disk, const std::string& format, const std::string& folder,
                      const std::string& image, std::string* error) {
  if (std::filesystem::exists(image)) {
    *error = image + " exists already";
    return false;
  }
  std::unique_ptr<platform::Medium> medium =
      platform::make_new_image_medium(image, format, disk.label, error);
  if (!medium) return false;
  std::vector<std::string> names;
  for (const File& file : disk.files) names.push_back(file.name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!copy_onto(*medium, folder + "/" + name, name)) {
      *error = "cannot write " + name + " onto " + image + " (a " + format + " diskette)";
      // No half-written diskette is left.
      medium.reset();
      std::error_code ec;
      std::filesystem::remove(image, ec);
      return false;
    }
  }
  medium->flush();
  return true;
}

}  // namespace mkdist
