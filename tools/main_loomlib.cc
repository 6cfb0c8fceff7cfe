// loomlib: list, check, repair, extract, add, delete, compact and make library files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "library/check.h"
#include "library/format.h"
#include "library/library.h"
#include "platform/host/version.h"
#include "tools/loomlib_host.h"

namespace loomlib {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kUsageText[] =
    "usage: loomlib COMMAND ARGUMENTS\n"
    "       loomlib --help | --version\n"
    "\n"
    "Commands:\n"
    "  list [-v] FILE                    every member: name, size and data offset, and\n"
    "                                    a total; -v first the form and the header\n"
    "  extract FILE MEMBER OUT           copy a member's bytes into the file OUT\n"
    "                                    (- for standard output)\n"
    "  extract --all FILE [DIR]          every live member into DIR (made if missing;\n"
    "                                    default the current folder) under its name\n"
    "  add FILE MEMBER IN                create or replace a member with the bytes of IN\n"
    "                                    (- for standard input)\n"
    "  delete FILE MEMBER                delete a member\n"
    "  compact [--force] [--dirsize N] FILE\n"
    "                                    rewrite without dead entries and data; unless\n"
    "                                    forced, only when that is worth doing; N is the\n"
    "                                    new directory size (0 or absent: the live entries)\n"
    "  make FILE DIRSIZE                 a new, empty library with DIRSIZE directory bytes\n"
    "  check FILE                        integrity check: one line per problem, exit 1\n"
    "                                    when there is any\n"
    "  repair FILE                       rewrite a damaged library into a sound one,\n"
    "                                    keeping every member whose bytes are whole and\n"
    "                                    naming those dropped; the original is replaced\n"
    "                                    only once the repaired copy is complete\n"
    "\n"
    "add and delete refuse a library that check finds unsound (repair it first).\n"
    "check and repair first put back a library that an interrupted run left only\n"
    "under a temporary name (X$$$$$$$.$$$) beside it.\n"
    "\n"
    "FILE, IN, OUT and DIR are host paths, used exactly as given. A file the tool\n"
    "changes is replaced whole or not at all. Member names are compared without\n"
    "regard to case.\n"
    "\n"
    "The header (list -v):\n"
    "  entries   live directory entries; 'compaction wanted' when a short-form\n"
    "            library has had members deleted or its directory grown\n"
    "  dircap    bytes the directory area holds\n"
    "  dirused   bytes of it in use, live and deleted entries (name length + 5 each)\n"
    "  dirdead   bytes of deleted entries among them\n"
    "  datadead  bytes of member data no live entry reaches any more (long form).\n"
    "            A running estimate: deleting adds the data length, while growing the\n"
    "            directory over a dead block takes back the length and its 4-byte\n"
    "            length prefix, so it can fall below zero (by 4 for each block taken\n"
    "            over). Compaction sets it to 0.\n"
    "  fileend   the length of the file as the library last wrote it (long form)\n"
    "A member's OFFSET is where its data starts (after its length prefix).\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "loomlib: %s\n%s", why.c_str(), kUsageText);
  return kUsage;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "loomlib: %s\n", why.c_str());
  return kFailed;
}

// Digits only, at most max.
bool parse_size(const std::string& s, int32_t max, int32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Member names as they may reach a terminal: other bytes as \xNN.
std::string shown(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

bool member_name_ok(const std::string& name, std::string* why) {
  if (name.size() > static_cast<size_t>(library::kNameMax)) {
    *why = "member name '" + shown(name) + "' is longer than 14 characters";
    return false;
  }
  if (name.find('\n') != std::string::npos) {
    *why = "a member name cannot hold a line feed";
    return false;
  }
  return true;
}

class Tool {
 public:
  int list(const std::string& file, bool verbose);
  int extract(const std::string& file, const std::string& member, const std::string& out);
  int extract_all(const std::string& file, const std::string& dir);
  // Copies a member of the library at dos into the DOS file dosout (out is
  // its name in messages).
  int copy_member(const std::string& file, const std::string& dos, const std::string& member,
                  const std::string& out, const std::string& dosout);
  // A command's code, after what it changed went back to the host files.
  int finish(int code);
  int add(const std::string& file, const std::string& member, const std::string& in);
  int remove(const std::string& file, const std::string& member);
  int compact(const std::string& file, bool force, int32_t dirsize);
  int make(const std::string& file, int32_t dirsize);
  int check(const std::string& file);
  int repair(const std::string& file);

 private:
  Host host_;
  dosio::Channels& ch() { return host_.chans; }
  library::Library& lib() { return host_.lib; }

  // Opens a host file as a library; -1 with the message printed.
  int16_t openlib(const std::string& file, const std::string& dos, uint16_t mode);
  // Puts a library that an interrupted run left only under a temporary name
  // back under its own, saying so in one line; false when that failed.
  bool recover(const std::string& file, const std::string& dos);
  // Whether the check finds the library sound; the message printed if not.
  bool sound(const std::string& file, const std::string& dos);
};

bool Tool::sound(const std::string& file, const std::string& dos) {
  std::vector<std::string> problems;
  if (!library::libcheck(ch(), dos.c_str(), &problems)) {
    fail(file + ": " + host_.open_error());
    return false;
  }
  if (problems.empty()) return true;
  fail(file + ": not sound (" + problems[0] + "); nothing written. Run: loomlib repair " + file);
  return false;
}

// A temporary name as the DOS name the host folder shows it under.
std::string shortname(const std::string& dos) {
  std::string part = dos.substr(dos.find_last_of("\\:") + 1);
  size_t dot = part.find('.');
  std::string base = part.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : part.substr(dot + 1);
  return base.substr(0, 8) + (ext.empty() ? "" : "." + ext.substr(0, 3));
}

bool Tool::recover(const std::string& file, const std::string& dos) {
  char from[dosio::kNameSize + 14] = {};
  int16_t r = lib().librecover(dos.c_str(), from);
  std::string where = (std::filesystem::path(file).parent_path() / shortname(from)).string();
  if (r == 1) {
    std::printf("%s: put back from %s, where a run that ended between two renames left it\n",
                file.c_str(), where.c_str());
  } else if (r < 0) {
    fail(file + ": is missing, but " + where + " holding it cannot be renamed back");
    return false;
  }
  return true;
}

int16_t Tool::openlib(const std::string& file, const std::string& dos, uint16_t mode) {
  int16_t c = ch().chopen(dos.c_str(), mode);
  if (c < 0) {
    fail(file + ": " + host_.open_error());
    return -1;
  }
  if (lib().libhead(c) == nullptr) {
    (void)ch().chclose(c);  // nothing written
    std::vector<std::string> problems;
    (void)library::libcheck(ch(), dos.c_str(), &problems);  // an open failure is a problem too
    if (problems.empty() || problems[0].rfind("not a library", 0) == 0) {
      fail(file + ": " + (problems.empty() ? "not a library" : problems[0]));
    } else {
      fail(file + ": not a usable library: " + problems[0]);
    }
    return -1;
  }
  return c;
}

int Tool::list(const std::string& file, bool verbose) {
  std::string dos, why;
  if (!host_.map(file, &dos, &why)) return fail(why);
  int16_t c = openlib(file, dos, dosio::kModeRead);
  if (c < 0) return kFailed;
  dosio::LibHeader h = *lib().libhead(c);
  bool shortform = (ch().record(c).flags & dosio::kShortForm) != 0;
  if (verbose) {
    std::printf("%s: %s form library\n", file.c_str(), shortform ? "short" : "long");
    std::printf("  entries   %d live%s\n", h.entries & 0x7FFF,
                (h.entries & library::kCompactWanted) ? ", compaction wanted" : "");
    std::printf("  dircap    %d\n  dirused   %d\n  dirdead   %d\n", h.dircap, h.dirused, h.dirdead);
    if (shortform) {
      std::printf(
          "  datadead  (not kept in the short form)\n  fileend   (not kept in the short form)\n");
    } else {
      std::printf("  datadead  %d%s\n  fileend   %d\n", h.datadead,
                  h.datadead < 0 ? " (below zero: see loomlib --help)" : "", h.fileend);
    }
  }
  std::printf("%-14s %10s %10s\n", "NAME", "SIZE", "OFFSET");
  dosio::Channel& rec = ch().record(c);
  std::map<int32_t, std::string> first;  // position -> the first live name carrying it
  char name[library::kNameMax + 1];
  int32_t start = 0;
  (void)lib().librewind(c);  // a failure leaves walkpos at -1: damage, below
  int32_t width = library::format::prefixwidth(shortform);
  int32_t datastart = lib().datastart(c);
  int members = 0, aliases = 0;
  int64_t total = 0;
  for (;;) {
    int32_t next = rec.walkpos;
    if (next < 0 || ch().chseek(c, next, 0) != next) break;
    int32_t pos = lib().dirnext(c, name, &start);
    if (pos < 0) break;
    if (pos == 0) {
      if (verbose) std::printf("%-14s %10s %10s  (deleted)\n", shown(name).c_str(), "-", "-");
      continue;
    }
    std::string note;
    auto [it, fresh] = first.emplace(pos, name);
    if (!fresh) note = "  (alias of " + shown(it->second) + ")";
    std::string length = "damaged";
    if (pos >= datastart && pos <= rec.size - width && ch().chseek(c, pos, 0) == pos) {
      int32_t len = lib().getlen(c);
      if (len >= 0 && len <= rec.size - pos - width) {
        length = std::to_string(len);
        if (fresh) total += len;
      }
    }
    ++(fresh ? members : aliases);
    std::printf("%-14s %10s %10d%s\n", shown(name).c_str(), length.c_str(), pos + width,
                note.c_str());
  }
  std::printf(
      "%d member%s, %lld bytes%s\n", members, members == 1 ? "" : "s",
      static_cast<long long>(total),
      aliases == 0
          ? ""
          : (", " + std::to_string(aliases) + " alias" + (aliases == 1 ? "" : "es")).c_str());
  bool damaged = rec.walkpos < 0;
  (void)ch().chclose(c);  // read only
  if (damaged)
    return fail(file + ": the directory is damaged after the entries listed (see loomlib check)");
  return kOk;
}

int Tool::extract(const std::string& file, const std::string& member, const std::string& out) {
  std::string dos, why;
  if (!host_.map(file, &dos, &why)) return fail(why);
  if (out != "-" && Host::same_file(file, out)) return fail(out + ": is the library itself");
  const std::string dosout = host_.scratch("");
  const int code = copy_member(file, dos, member, out, dosout);
  if (code != kOk) return code;
  std::string bytes;
  if (!host_.bytes_of(dosout, &bytes)) return fail(out + ": the extracted bytes went missing");
  if (out != "-") return write_host_file(out, bytes, &why) ? kOk : fail(why);
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
      std::fflush(stdout) != 0) {
    return fail("writing to standard output failed");
  }
  return kOk;
}

int Tool::copy_member(const std::string& file, const std::string& dos, const std::string& member,
                      const std::string& out, const std::string& dosout) {
  int16_t c = openlib(file, dos, dosio::kModeRead);
  if (c < 0) return kFailed;
  int16_t found = lib().libfind(c, member.c_str(), 0);
  if (found != 0) {
    (void)ch().chclose(c);  // read only
    return fail(file + ": " + (found == 1 ? "no member named '" : "member is damaged: '") +
                shown(member) + "'");
  }
  int32_t len = ch().record(c).winleft;
  int16_t o = ch().chopen(dosout.c_str(), dosio::kModeCreate);
  if (o < 0) {
    (void)ch().chclose(c);  // read only
    return fail(out + ": cannot be created (" + host_.open_error() + ")");
  }
  int32_t copied = lib().copyblock(c, o);
  bool closed = ch().chclose(o) == 0;
  (void)ch().chclose(c);  // read only
  // The last buffer goes out at the close, which reports no write error:
  // the length on the medium tells.
  int32_t written = -1;
  o = ch().chopen(dosout.c_str(), dosio::kModeRead);
  if (o >= 0) {
    written = ch().chtell(o, 2);
    (void)ch().chclose(o);  // read only
  }
  if (copied != len || written != len || !closed) {
    (void)host_.dos.sysunlink(dosout.c_str());  // the message says nothing was extracted
    return fail(out + ": writing failed (disk full?); nothing was extracted");
  }
  return kOk;
}

// A member name that can be a host file's name as it stands: no folder
// separator, no NUL, not . or .., not empty.
bool safe_host_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\0", 2)) == std::string::npos;
}

int Tool::extract_all(const std::string& file, const std::string& dir) {
  std::string dos, why;
  if (!host_.map(file, &dos, &why)) return fail(why);
  int16_t c = openlib(file, dos, dosio::kModeRead);
  if (c < 0) return kFailed;
  // The names first: each copy looks its member up from the start again.
  std::vector<std::string> names;
  std::set<std::string> seen;
  dosio::Channel& rec = ch().record(c);
  char name[library::kNameMax + 1];
  int32_t start = 0;
  (void)lib().librewind(c);
  for (;;) {
    int32_t next = rec.walkpos;
    if (next < 0 || ch().chseek(c, next, 0) != next) break;
    int32_t pos = lib().dirnext(c, name, &start);
    if (pos < 0) break;
    if (pos > 0 && seen.insert(name).second) names.push_back(name);
  }
  const bool damaged = rec.walkpos < 0;
  (void)ch().chclose(c);  // read only
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) return fail(dir + ": cannot be made a folder");
  int code = kOk;
  for (const std::string& member : names) {
    if (!safe_host_name(member)) {
      fail(file + ": member '" + shown(member) + "' has a name no host file can take; skipped");
      code = kFailed;
      continue;
    }
    const std::string target = (std::filesystem::path(dir) / member).string();
    const std::string scratch = host_.scratch("");
    if (copy_member(file, dos, member, target, scratch) != kOk) {
      code = kFailed;
      continue;
    }
    std::string bytes;
    if (!host_.bytes_of(scratch, &bytes)) {
      code = fail(target + ": the extracted bytes went missing");
    } else if (!write_host_file(target, bytes, &why)) {
      code = fail(why);
    }
  }
  if (damaged) {
    return fail(file +
                ": the directory is damaged after the members extracted (see loomlib check)");
  }
  return code;
}

int Tool::add(const std::string& file, const std::string& member, const std::string& in) {
  std::string dos, dosin, why;
  if (!member_name_ok(member, &why)) return fail(why);
  if (!host_.map(file, &dos, &why)) return fail(why);
  if (in != "-" && Host::same_file(file, in)) return fail(in + ": is the library itself");
  if (!sound(file, dos)) return kFailed;
  std::string bytes;
  if (!read_host_file(in, &bytes, &why)) return fail(why);
  dosin = host_.scratch(bytes);
  int16_t i = ch().chopen(dosin.c_str(), dosio::kModeRead);
  if (i < 0) return fail(in + ": " + host_.open_error());
  int32_t size = ch().chtell(i, 2);
  int16_t c = openlib(file, dos, dosio::kModeUpdate);
  if (c < 0) {
    (void)ch().chclose(i);  // read only
    return kFailed;
  }
  if ((ch().record(c).flags & dosio::kShortForm) && size > 32767) {
    (void)ch().chclose(c);  // nothing written
    (void)ch().chclose(i);  // read only
    return fail(in + ": " + std::to_string(size) +
                " bytes do not fit a short-form library (at most 32767 a member); compact it "
                "first to make it a long-form library");
  }
  if (lib().libfind(c, member.c_str(), 1) != 0) {
    (void)ch().chclose(c);  // what was written is sealed at the close; check tells
    (void)ch().chclose(i);  // read only
    return fail(file + ": cannot add '" + shown(member) +
                "': the directory cannot be enlarged (see loomlib check)");
  }
  int32_t copied = lib().copyblock(i, c);
  bool closed = ch().chclose(c) == 0;
  (void)ch().chclose(i);  // read only
  // Read back what the library now holds under that name.
  int32_t stored = -1;
  c = ch().chopen(dos.c_str(), dosio::kModeRead);
  if (c >= 0 && lib().libfind(c, member.c_str(), 0) == 0) stored = ch().record(c).winleft;
  (void)ch().chclose(c);  // read only
  if (copied != size || stored != size || !closed) {
    return fail(file + ": writing '" + shown(member) + "' failed (disk full?); run loomlib check");
  }
  return kOk;
}

int Tool::remove(const std::string& file, const std::string& member) {
  std::string dos, why;
  if (!host_.map(file, &dos, &why)) return fail(why);
  if (!sound(file, dos)) return kFailed;
  int16_t c = openlib(file, dos, dosio::kModeUpdate);
  if (c < 0) return kFailed;
  int16_t r = lib().libdelete(c, member.c_str());
  bool closed = ch().chclose(c) == 0;
  if (r != 0) return fail(file + ": no member named '" + shown(member) + "'");
  if (!closed) return fail(file + ": writing failed (disk full?); run loomlib check");
  return kOk;
}

int Tool::compact(const std::string& file, bool force, int32_t dirsize) {
  std::string dos, why;
  if (!host_.map(file, &dos, &why)) return fail(why);
  int16_t c = openlib(file, dos, dosio::kModeRead);
  if (c < 0) return kFailed;
  dosio::LibHeader h = *lib().libhead(c);
  int32_t before = ch().record(c).size;
  (void)ch().chclose(c);  // read only
  int32_t live = h.dirused - h.dirdead;
  if (dirsize != 0 && dirsize < live) {
    return fail(file + ": directory size " + std::to_string(dirsize) +
                " is smaller than the live directory (" + std::to_string(live) + " bytes)");
  }
  if (!force && !library::Library::worthcompacting(h)) {
    std::printf("%s: not worth compacting; left unchanged (use --force)\n", file.c_str());
    return kOk;
  }
  if ((h.entries & 0x7FFF) == 0) return fail(file + ": has no live members; left unchanged");
  if (lib().libcompact(dos.c_str(), dirsize, force ? 1 : 0) != 0) {
    return fail(file + ": compaction failed; the library is unchanged");
  }
  int32_t after = -1;
  c = ch().chopen(dos.c_str(), dosio::kModeRead);
  if (c >= 0) {
    after = ch().record(c).size;
    (void)ch().chclose(c);  // read only
  }
  std::printf("%s: compacted, %d bytes (was %d)\n", file.c_str(), after, before);
  return kOk;
}

int Tool::make(const std::string& file, int32_t dirsize) {
  std::string dos, why;
  if (!host_.map(file, &dos, &why)) return fail(why);
  int16_t c = ch().chopen(dos.c_str(), dosio::kModeRead);
  if (c >= 0) {
    (void)ch().chclose(c);  // read only
    return fail(file + ": exists already; remove it first");
  }
  if (lib().libmake(dos.c_str(), dirsize) != 0) {
    return fail(file + ": cannot be created (" + host_.open_error() + ")");
  }
  std::vector<std::string> problems;
  (void)library::libcheck(ch(), dos.c_str(), &problems);  // an open failure is a problem too
  if (!problems.empty()) {
    (void)host_.dos.sysunlink(dos.c_str());  // the message says it failed
    return fail(file + ": writing failed (disk full?)");
  }
  std::printf("%s: new library, directory of %d bytes\n", file.c_str(), dirsize);
  return kOk;
}

int Tool::finish(int code) {
  std::string why;
  if (code == kOk && !host_.save(&why)) return fail(why);
  return code;
}

int Tool::check(const std::string& file) {
  std::string dos, why;
  if (!host_.map(file, &dos, &why)) return fail(why);
  if (!recover(file, dos)) return kFailed;
  std::vector<std::string> problems;
  if (!library::libcheck(ch(), dos.c_str(), &problems)) {
    return fail(file + ": " + host_.open_error());
  }
  for (const std::string& p : problems) std::printf("%s: %s\n", file.c_str(), p.c_str());
  if (!problems.empty()) return kFailed;
  std::printf("%s: sound\n", file.c_str());
  return kOk;
}

int Tool::repair(const std::string& file) {
  std::string dos, why;
  if (!host_.map(file, &dos, &why)) return fail(why);
  if (!recover(file, dos)) return kFailed;
  std::vector<std::string> report;
  int16_t r = lib().librepair(dos.c_str(), &report);
  if (r == 1) {
    std::printf("%s: sound; left unchanged\n", file.c_str());
    return kOk;
  }
  for (const std::string& line : report) std::printf("%s: %s\n", file.c_str(), line.c_str());
  if (r != 0) return fail(file + ": not repaired");
  std::printf("%s: repaired\n", file.c_str());
  return kOk;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command given");
  const std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsageText, stdout);
    return kOk;
  }
  if (cmd == "--version" && rest.empty()) {
    std::printf("loomlib %s\n", platform::kVersion);
    return kOk;
  }
  auto want = [&](size_t n) { return rest.size() == n; };
  Tool tool;
  if (cmd == "list" && want(1) && rest[0] != "-v") return tool.finish(tool.list(rest[0], false));
  if (cmd == "list" && want(2) && rest[0] == "-v") return tool.finish(tool.list(rest[1], true));
  if (cmd == "extract" && !rest.empty() && rest[0] == "--all" && (want(2) || want(3))) {
    return tool.extract_all(rest[1], want(3) ? rest[2] : ".");
  }
  if (cmd == "check" && want(1)) return tool.finish(tool.check(rest[0]));
  if (cmd == "repair" && want(1)) return tool.finish(tool.repair(rest[0]));
  if (cmd == "extract" && want(3)) return tool.finish(tool.extract(rest[0], rest[1], rest[2]));
  if (cmd == "add" && want(3)) return tool.finish(tool.add(rest[0], rest[1], rest[2]));
  if (cmd == "delete" && want(2)) return tool.finish(tool.remove(rest[0], rest[1]));
  if (cmd == "make" && want(2)) {
    int32_t size = 0;
    if (!parse_size(rest[1], library::format::kMaxDirSize, &size)) {
      return usage("DIRSIZE must be a byte count, 0 or more: '" + rest[1] + "'");
    }
    return tool.finish(tool.make(rest[0], size));
  }
  if (cmd == "compact") {
    bool force = false;
    int32_t dirsize = 0;
    std::vector<std::string> files;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == "--force") {
        force = true;
      } else if (rest[i] == "--dirsize") {
        if (i + 1 >= rest.size() ||
            !parse_size(rest[i + 1], library::format::kMaxDirSize, &dirsize)) {
          return usage("--dirsize needs a byte count, 0 or more");
        }
        ++i;
      } else if (rest[i].rfind("--", 0) == 0) {
        return usage("unknown option '" + rest[i] + "'");
      } else {
        files.push_back(rest[i]);
      }
    }
    if (files.size() != 1) return usage("compact takes one FILE");
    return tool.finish(tool.compact(files[0], force, dirsize));
  }
  static const std::set<std::string> known = {"list",   "check", "extract", "add",
                                              "delete", "make",  "compact", "repair"};
  if (known.count(cmd)) return usage("wrong number of arguments for '" + cmd + "'");
  return usage("unknown command '" + cmd + "'");
}

}  // namespace
}  // namespace loomlib

int main(int argc, char** argv) {
  return loomlib::run(argc, argv);
}
