// loomlib's commands that read a library: list, extract, check.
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

namespace {

// The form and the header's fields, for list -v.
void print_header(FILE* out, const std::string& file, const dosio::LibHeader& h, bool shortform) {
  std::fprintf(out, "%s: %s form library\n", file.c_str(), shortform ? "short" : "long");
  std::fprintf(out, "  entries   %d live%s\n", h.entries & 0x7FFF,
               (h.entries & library::kCompactWanted) ? ", compaction wanted" : "");
  std::fprintf(out, "  dircap    %d\n  dirused   %d\n  dirdead   %d\n", h.dircap, h.dirused,
               h.dirdead);
  if (shortform) {
    std::fprintf(out,
                 "  datadead  (not kept in the short form)\n  fileend   (not kept in the short "
                 "form)\n");
  } else {
    std::fprintf(out, "  datadead  %d%s\n  fileend   %d\n", h.datadead,
                 h.datadead < 0 ? " (below zero: see loomlib --help)" : "", h.fileend);
  }
}

// What list counts while it walks the directory.
struct Tally {
  int members = 0, aliases = 0;
  int64_t total = 0;
  std::map<int32_t, std::string> first;  // position -> the first live name carrying it
};

void print_total(FILE* out, const Tally& t) {
  std::string aliases;
  if (t.aliases != 0) {
    aliases = ", " + std::to_string(t.aliases) + " alias" + (t.aliases == 1 ? "" : "es");
  }
  std::fprintf(out, "%d member%s, %lld bytes%s\n", t.members, t.members == 1 ? "" : "s",
               static_cast<long long>(t.total), aliases.c_str());
}

}  // namespace

std::string Tool::member_length(int16_t c, int32_t pos) {
  const bool shortform = (ch().record(c).flags & dosio::kShortForm) != 0;
  const int64_t width = library::format::prefixwidth(shortform);
  const int64_t size = ch().record(c).size;
  // In 64 bits: a position near the top of the range plus its prefix does
  // not fit 32.
  if (pos < lib().datastart(c) || pos + width > size || ch().chseek(c, pos, 0) != pos) {
    return "";
  }
  const int32_t len = lib().getlen(c);
  return len >= 0 && len <= size - pos - width ? std::to_string(len) : "";
}

int Tool::list(const std::string& file, bool verbose) {
  std::string dos;
  if (!locate(file, &dos, true)) return kFailed;
  int16_t c = openlib(file, dos, dosio::kModeRead);
  if (c < 0) return kFailed;
  FILE* out = io_.out;
  const bool shortform = (ch().record(c).flags & dosio::kShortForm) != 0;
  if (verbose) print_header(out, file, *lib().libhead(c), shortform);
  std::fprintf(out, "%-14s %10s %10s\n", "NAME", "SIZE", "OFFSET");
  dosio::Channel& rec = ch().record(c);
  char name[library::kNameMax + 1];
  int32_t start = 0;
  (void)lib().librewind(c);  // a failure leaves walkpos at -1: damage, below
  const int64_t width = library::format::prefixwidth(shortform);
  Tally t;
  for (;;) {
    int32_t next = rec.walkpos;
    if (next < 0 || ch().chseek(c, next, 0) != next) break;
    int32_t pos = lib().dirnext(c, name, &start);
    if (pos < 0) break;
    if (pos == 0) {
      if (verbose) std::fprintf(out, "%-14s %10s %10s  (deleted)\n", shown(name).c_str(), "-", "-");
      continue;
    }
    std::string note;
    auto [it, fresh] = t.first.emplace(pos, name);
    if (!fresh) note = "  (alias of " + shown(it->second) + ")";
    std::string length = member_length(c, pos);
    if (length.empty()) length = "damaged";
    if (fresh && length != "damaged") t.total += std::stoll(length);
    ++(fresh ? t.members : t.aliases);
    std::fprintf(out, "%-14s %10s %10lld%s\n", shown(name).c_str(), length.c_str(),
                 static_cast<long long>(pos + width), note.c_str());
  }
  print_total(out, t);
  const bool damaged = rec.walkpos < 0;
  (void)ch().chclose(c);  // read only
  return list_verdict(file, dos, damaged);
}

int Tool::list_verdict(const std::string& file, const std::string& dos, bool damaged) {
  if (damaged) {
    return fail(file + ": the directory is damaged after the entries listed (see loomlib check)");
  }
  std::vector<std::string> problems;
  if (!library::libcheck(ch(), dos.c_str(), &problems)) {
    return fail(file + ": " + host_.open_error());
  }
  if (!problems.empty()) return fail(file + ": not sound: " + problems[0] + " (see loomlib check)");
  return kOk;
}

bool Tool::member_bytes(int16_t c, const std::string& file, const std::string& member,
                        std::string* bytes) {
  int16_t found = lib().libfind(c, member.c_str(), 0);
  if (found != 0) {
    fail(file + ": " + (found == 1 ? "no member named '" : "member is damaged: '") + shown(member) +
         "'");
    return false;
  }
  const int32_t len = ch().record(c).winleft;
  bytes->clear();
  bytes->reserve(static_cast<size_t>(len));
  char buf[4096];
  int16_t n = 0;
  while ((n = ch().chread(c, buf, sizeof buf)) > 0) bytes->append(buf, static_cast<size_t>(n));
  if (bytes->size() != static_cast<size_t>(len)) {
    fail(file + ": reading member '" + shown(member) + "' failed");
    return false;
  }
  return true;
}

int Tool::extract(const std::string& file, const std::string& member, const std::string& out) {
  std::string dos, why;
  if (file != "-" && out != "-" && Host::same_file(file, out)) {
    return fail(out + ": is the library itself");
  }
  if (!locate(file, &dos, true)) return kFailed;
  if (const platform::Medium* m = host_.medium_of(dos);
      out != "-" && m != nullptr && Host::same_file(m->describe(), out)) {
    return fail(out + ": is the image holding the library");
  }
  int16_t c = openlib(file, dos, dosio::kModeRead);
  if (c < 0) return kFailed;
  std::string bytes;
  const bool read = member_bytes(c, file, member, &bytes);
  (void)ch().chclose(c);  // read only
  if (!read) return kFailed;
  if (out != "-") return write_host_file(out, bytes, &why) ? kOk : fail(why);
  if (std::fwrite(bytes.data(), 1, bytes.size(), io_.out) != bytes.size() ||
      std::fflush(io_.out) != 0) {
    return fail("writing to standard output failed");
  }
  return kOk;
}

int Tool::extract_all(const std::string& file, const std::string& dir) {
  std::string dos, why;
  if (!locate(file, &dos, true)) return kFailed;
  dosio::ReadChannel c(ch(), openlib(file, dos, dosio::kModeRead));
  if (c.get() < 0) return kFailed;
  // The names first: the lookups below move the channel off the walk.
  std::vector<std::string> names;
  std::set<std::string> seen;
  dosio::Channel& rec = ch().record(c.get());
  char name[library::kNameMax + 1];
  int32_t start = 0;
  (void)lib().librewind(c.get());
  for (;;) {
    int32_t next = rec.walkpos;
    if (next < 0 || ch().chseek(c.get(), next, 0) != next) break;
    int32_t pos = lib().dirnext(c.get(), name, &start);
    if (pos < 0) break;
    if (pos > 0 && seen.insert(name).second) names.push_back(name);
  }
  const bool damaged = rec.walkpos < 0;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    return fail(dir + ": cannot be made a folder");
  }
  // Each file is written whole and flushed; the folder's entries once at
  // the end, which makes every rename before it durable.
  // In rounds: the files of a round are synced together, then renamed.
  constexpr size_t kRound = 256;
  int code = kOk;
  std::string bytes;
  HostWrites round;
  for (const std::string& member : names) {
    if (!safe_host_name(member)) {
      fail(file + ": member '" + shown(member) + "' has a name no host file can take; skipped");
      code = kFailed;
      continue;
    }
    const std::string target = (std::filesystem::path(dir) / member).string();
    if (!member_bytes(c.get(), file, member, &bytes)) {
      code = kFailed;
    } else if (!round.add(target, bytes, &why)) {
      code = fail(why);
    }
    if (round.size() >= kRound && !round.commit(&why)) code = fail(why);
  }
  if (!round.commit(&why)) code = fail(why);
  c.close();
  if (!names.empty() && !flush_folder(dir, &why)) code = fail(why);
  if (damaged) {
    return fail(file +
                ": the directory is damaged after the members extracted (see loomlib check)");
  }
  return code;
}

int Tool::check(const std::string& file) {
  std::string dos;
  if (!locate(file, &dos)) return kFailed;
  // A read-only medium is checked as it is: nothing can be put back there.
  platform::Medium* m = host_.medium_of(dos);
  const bool fixed = m != nullptr && m->write_protected();
  if (file != "-" && !fixed && (!claim(file, dos) || !recover(file, dos))) return kFailed;
  std::vector<std::string> problems;
  if (!library::libcheck(ch(), dos.c_str(), &problems)) {
    return fail(file + ": " + host_.open_error());
  }
  for (const std::string& p : problems) std::fprintf(io_.out, "%s: %s\n", file.c_str(), p.c_str());
  if (!problems.empty()) return kFailed;
  std::fprintf(io_.out, "%s: sound\n", file.c_str());
  return kOk;
}

}  // namespace loomlib::detail
