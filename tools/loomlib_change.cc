// loomlib's commands that change a library: add, delete, compact, make,
// repair, each built beside the library and put in its place whole.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dosio/filecopy.h"
#include "library/check.h"
#include "library/format.h"
#include "library/library.h"
#include "platform/dos/dos_error.h"
#include "tools/loomlib_commands.h"

namespace loomlib::detail {

bool Tool::freecopy(const std::string& dos, std::string* name) {
  // Letters past the channels' (A to E): those names are the library
  // layer's own (a member's move, the old file set aside), and recovery
  // takes only them, so a copy cut short by a kill is never taken for the
  // library.
  const std::string folder = dos.substr(0, dos.size() - lastpart(dos).size());
  for (char letter = 'A' + dosio::kChannels; letter <= 'Z'; ++letter) {
    *name = folder + letter + "$$$$$$$.$$$";
    const int16_t h = host_.dos.sysopen(name->c_str(), 0);
    if (h >= 0) {
      (void)host_.dos.sysclose(h);  // read only: taken
      continue;
    }
    if (host_.dos.error == platform::kErrFileNotFound) return true;
  }
  return false;
}

bool Tool::copyfile(const std::string& from, const char* to) {
  dosio::Dos& dos = host_.dos;
  const int16_t in = dos.sysopen(from.c_str(), 0);
  if (in < 0) return false;
  const int16_t out = dos.syscreate(to);
  if (out < 0 || !host_.set_host_mode(to, host_.host_mode(from))) {
    if (out >= 0) (void)dos.sysclose(out);  // failing anyway
    (void)dos.sysclose(in);                 // read only
    return false;
  }
  std::vector<char> buf(16384);
  bool ok = dosio::copyhandles(dos, in, out, buf.data(), static_cast<int16_t>(buf.size())) ==
            dosio::CopyFault::kNone;
  ok = dos.sysclose(out) == 0 && ok;
  (void)dos.sysclose(in);  // read only
  return ok;
}

bool Tool::digest(const std::string& dos, uint64_t* out) {
  const int16_t h = host_.dos.sysopen(dos.c_str(), 0);
  if (h < 0) return false;
  uint64_t d = 14695981039346656037ull;
  char buf[16384];
  int16_t n = 0;
  while ((n = host_.dos.sysread(h, buf, sizeof buf)) > 0) {
    for (int16_t i = 0; i < n; ++i) d = (d ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
  }
  (void)host_.dos.sysclose(h);  // read only
  *out = d;
  return n == 0;
}

std::string Tool::left_behind(const std::string& dos, uint64_t before) {
  uint64_t now = 0;
  if (digest(dos, &now)) {
    return now == before ? "the library is unchanged" : "the library changed (see loomlib check)";
  }
  const int16_t h = host_.dos.sysopen(dos.c_str(), 0);
  if (h >= 0) {
    (void)host_.dos.sysclose(h);  // read only
    return "the library cannot be read back (see loomlib check)";
  }
  return "the library is left under a temporary name beside it; loomlib check puts it back";
}

int Tool::change(const std::string& file, const std::string& dos, const Edit& edit,
                 const Verify& verify) {
  uint64_t before = 0;
  if (!digest(dos, &before)) return fail(file + ": " + host_.open_error());
  std::string copy;
  if (!freecopy(dos, &copy))
    return fail(file + ": no free temporary name beside it; nothing written");
  const char* temp = copy.c_str();
  // A leftover of a failed step is never taken for the library: it is
  // removed here, or is a copy of the old one.
  auto discard = [&](const std::string& why) {
    (void)host_.dos.sysunlink(temp);
    return fail(file + ": " + why + "; " + left_behind(dos, before));
  };
  if (!copyfile(dos, temp)) return discard("writing a copy beside it failed (disk full?)");
  int16_t c = ch().chopen(temp, dosio::kModeUpdate);
  if (c < 0 || lib().libhead(c) == nullptr) {
    if (c >= 0) (void)ch().chclose(c);  // nothing written
    return discard("the copy beside it cannot be read back");
  }
  const int code = edit(c);
  const bool closed = ch().chclose(c) == 0;
  if (code != kOk) {
    (void)host_.dos.sysunlink(temp);  // the edit said why
    return code;
  }
  std::vector<std::string> problems;
  bool ok = closed && library::libcheck(ch(), temp, &problems) && problems.empty();
  if (ok) {
    const int16_t v = ch().chopen(temp, dosio::kModeRead);
    ok = v >= 0 && verify(v);
    if (v >= 0) (void)ch().chclose(v);  // read only
  }
  if (!ok) return discard("writing the changed copy failed (disk full?)");
  if (lib().libreplace(dos.c_str(), temp) != 0) {
    return fail(file + ": the changed copy could not take its name; " + left_behind(dos, before));
  }
  return kOk;
}

int Tool::add(const std::string& file, const std::string& member, const std::string& in) {
  std::string dos, why;
  if (!member_name_ok(member, &why)) return fail(why);
  if (in != "-" && Host::same_file(file, in)) return fail(in + ": is the library itself");
  if (!locate_for_change(file, &dos)) return kFailed;
  if (!sound(file, dos)) return kFailed;
  std::string bytes;
  if (!read_host_file(in, &bytes, &why, io_.in)) return fail(why);
  int16_t c = openlib(file, dos, dosio::kModeRead);
  if (c < 0) return kFailed;
  const bool shortform = (ch().record(c).flags & dosio::kShortForm) != 0;
  (void)ch().chclose(c);  // read only
  if (shortform && bytes.size() > kShortMemberMax) {
    return fail(in + ": " + std::to_string(bytes.size()) +
                " bytes do not fit a short-form library (at most 32767 a member); compact it "
                "first to make it a long-form library");
  }
  if (bytes.size() > static_cast<size_t>(INT32_MAX / 2)) {
    return fail(in + ": " + std::to_string(bytes.size()) + " bytes are more than a library holds");
  }
  auto edit = [&](int16_t ch_) {
    if (lib().libfind(ch_, member.c_str(), 1) != 0) {
      return fail(file + ": cannot add '" + shown(member) +
                  "': the directory cannot be enlarged (see loomlib check); the library is "
                  "unchanged");
    }
    for (size_t done = 0; done < bytes.size();) {
      const int16_t n = static_cast<int16_t>(std::min<size_t>(bytes.size() - done, 4096));
      if (ch().chwrite(ch_, bytes.data() + done, n) != n) return kOk;  // the read-back tells
      done += static_cast<size_t>(n);
    }
    return kOk;
  };
  auto verify = [&](int16_t v) {
    std::string got;
    return lib().libfind(v, member.c_str(), 0) == 0 &&
           ch().record(v).winleft == static_cast<int32_t>(bytes.size()) &&
           member_bytes(v, file, member, &got) && got == bytes;
  };
  return change(file, dos, edit, verify);
}

int Tool::remove(const std::string& file, const std::string& member) {
  std::string dos;
  if (!locate_for_change(file, &dos)) return kFailed;
  if (!sound(file, dos)) return kFailed;
  int16_t c = openlib(file, dos, dosio::kModeRead);
  if (c < 0) return kFailed;
  const int16_t found = lib().libfind(c, member.c_str(), 0);
  (void)ch().chclose(c);  // read only
  if (found != 0) return fail(file + ": no member named '" + shown(member) + "'");
  auto edit = [&](int16_t ch_) {
    if (lib().libdelete(ch_, member.c_str()) != 0) {
      return fail(file + ": deleting '" + shown(member) + "' failed; the library is unchanged");
    }
    return kOk;
  };
  auto verify = [&](int16_t v) { return lib().libfind(v, member.c_str(), 0) == 1; };
  return change(file, dos, edit, verify);
}

int Tool::compact(const std::string& file, bool force, int32_t dirsize) {
  std::string dos;
  if (!locate_for_change(file, &dos)) return kFailed;
  int16_t c = openlib(file, dos, dosio::kModeRead);
  if (c < 0) return kFailed;
  dosio::LibHeader h = *lib().libhead(c);
  int32_t before = ch().record(c).size;
  (void)ch().chclose(c);  // read only
  // In 64 bits: a damaged header may hold any dirdead.
  const int64_t live = int64_t{h.dirused} - h.dirdead;
  if (dirsize != 0 && dirsize < live) {
    return fail(file + ": directory size " + std::to_string(dirsize) +
                " is smaller than the live directory (" + std::to_string(live) + " bytes)");
  }
  if (!force && !library::Library::worthcompacting(h)) {
    std::fprintf(io_.out, "%s: not worth compacting; left unchanged (use --force)\n", file.c_str());
    return kOk;
  }
  if ((h.entries & 0x7FFF) == 0) return fail(file + ": has no live members; left unchanged");
  uint64_t old = 0;
  if (!digest(dos, &old)) return fail(file + ": " + host_.open_error());
  const int mode = host_.host_mode(dos);
  if (lib().libcompact(dos.c_str(), dirsize, force ? 1 : 0) != 0) {
    return fail(file + ": compaction failed; " + left_behind(dos, old));
  }
  if (!host_.set_host_mode(dos, mode)) {
    return fail(file + ": compacted, but its permissions could not be put back");
  }
  int32_t after = -1;
  c = ch().chopen(dos.c_str(), dosio::kModeRead);
  if (c >= 0) {
    after = ch().record(c).size;
    (void)ch().chclose(c);  // read only
  }
  std::fprintf(io_.out, "%s: compacted, %d bytes (was %d)\n", file.c_str(), after, before);
  return kOk;
}

int Tool::make(const std::string& file, int32_t dirsize) {
  std::string dos;
  if (!locate_for_change(file, &dos)) return kFailed;
  int16_t c = ch().chopen(dos.c_str(), dosio::kModeRead);
  if (c >= 0) {
    (void)ch().chclose(c);  // read only
    return fail(file + ": exists already; remove it first");
  }
  // Made under a temporary name and renamed once whole, so that the name
  // never holds a library cut short.
  std::string copy;
  if (!freecopy(dos, &copy))
    return fail(file + ": no free temporary name beside it; nothing written");
  const char* temp = copy.c_str();
  if (lib().libmake(temp, dirsize) != 0) {
    (void)host_.dos.sysunlink(temp);  // libmake removes what it cut short; this is its leftover
    return fail(file + ": writing failed (disk full?); nothing made");
  }
  std::vector<std::string> problems;
  const bool whole = library::libcheck(ch(), temp, &problems) && problems.empty();
  host_.dos.diskreset();  // the new file is on the medium before it takes the name
  if (!whole || host_.dos.sysrename(temp, dos.c_str()) != 0) {
    (void)host_.dos.sysunlink(temp);  // the message says it failed
    return fail(file + ": writing failed (disk full?); nothing made");
  }
  host_.dos.diskreset();
  std::fprintf(io_.out, "%s: new library, directory of %d bytes\n", file.c_str(), dirsize);
  return kOk;
}

int Tool::repair(const std::string& file) {
  std::string dos;
  if (!locate_for_change(file, &dos)) return kFailed;
  if (!recover(file, dos)) return kFailed;
  std::vector<std::string> report;
  const int mode = host_.host_mode(dos);
  int16_t r = lib().librepair(dos.c_str(), &report);
  if (r == 1) {
    std::fprintf(io_.out, "%s: sound; left unchanged\n", file.c_str());
    return kOk;
  }
  for (const std::string& line : report) {
    std::fprintf(io_.out, "%s: %s\n", file.c_str(), line.c_str());
  }
  if (r != 0) return fail(file + ": not repaired");
  if (!host_.set_host_mode(dos, mode)) {
    return fail(file + ": repaired, but its permissions could not be put back");
  }
  std::fprintf(io_.out, "%s: repaired\n", file.c_str());
  return kOk;
}

}  // namespace loomlib::detail
