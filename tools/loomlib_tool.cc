// loomlib's commands: list, check, repair, extract, add, delete, compact and
// make library files.
#include "tools/loomlib_tool.h"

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
#include "platform/host/version.h"

namespace loomlib {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr size_t kShortMemberMax = 32767;  // a 16-bit length prefix

const char kUsageText[] =
    "usage: loomlib COMMAND ARGUMENTS\n"
    "       loomlib --help | --version\n"
    "\n"
    "Commands:\n"
    "  list [-v] FILE                    every member: name, size and data offset, and\n"
    "                                    a total; -v first the form and the header;\n"
    "                                    exit 1 when the library is not sound\n"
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
    "FILE may be - (a library on standard input) for list, check and extract.\n"
    "add and delete refuse a library that check finds unsound (repair it first).\n"
    "check and repair first put back a library that an interrupted run left only\n"
    "under a temporary name (X$$$$$$$.$$$) beside it.\n"
    "\n"
    "FILE, IN, OUT and DIR are host paths, used exactly as given. A file the tool\n"
    "changes is replaced whole or not at all: the changed library is built beside\n"
    "it, read back and flushed, and only then takes its name. Files the tool makes\n"
    "get the mode a new file gets (the umask applied); a replaced file keeps its\n"
    "own. Member names are compared without regard to case.\n"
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

// A member name that can be a host file's name as it stands: no folder
// separator, no NUL, not . or .., not empty.
bool safe_host_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\0", 2)) == std::string::npos;
}

// The last part of a DOS path.
std::string lastpart(const std::string& dos) {
  return dos.substr(dos.find_last_of("\\:") + 1);
}

// A temporary name as the DOS name the host folder shows it under.
std::string shortname(const std::string& dos) {
  std::string part = lastpart(dos);
  size_t dot = part.find('.');
  std::string base = part.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : part.substr(dot + 1);
  return base.substr(0, 8) + (ext.empty() ? "" : "." + ext.substr(0, 3));
}

class Tool {
 public:
  explicit Tool(const Io& io) : io_(io), host_(io) {}

  int usage(const std::string& why);
  int fail(const std::string& why);

  int list(const std::string& file, bool verbose);
  int extract(const std::string& file, const std::string& member, const std::string& out);
  int extract_all(const std::string& file, const std::string& dir);
  int add(const std::string& file, const std::string& member, const std::string& in);
  int remove(const std::string& file, const std::string& member);
  int compact(const std::string& file, bool force, int32_t dirsize);
  int make(const std::string& file, int32_t dirsize);
  int check(const std::string& file);
  int repair(const std::string& file);
  // A command's code, after what it changed went back to the host files.
  int finish(int code);

 private:
  // Changes a copy of the library on an open channel: kOk, or the code
  // with the message printed.
  using Edit = std::function<int(int16_t ch)>;
  // Whether the copy, open for reading, holds what the change made.
  using Verify = std::function<bool(int16_t ch)>;

  Io io_;
  Host host_;
  dosio::Channels& ch() { return host_.chans; }
  library::Library& lib() { return host_.lib; }

  // The DOS path of a library: a host file, or standard input for "-".
  bool locate(const std::string& file, std::string* dos);
  // Opens a library; -1 with the message printed.
  int16_t openlib(const std::string& file, const std::string& dos, uint16_t mode);
  // Puts a library that an interrupted run left only under a temporary name
  // back under its own, saying so in one line; false when that failed.
  bool recover(const std::string& file, const std::string& dos);
  // Whether the check finds the library sound; the message printed if not.
  bool sound(const std::string& file, const std::string& dos);
  // A member's bytes from a library open on ch; false with the message.
  bool member_bytes(int16_t ch, const std::string& file, const std::string& member,
                    std::string* bytes);
  // Builds the changed library beside the old one and puts it in its place.
  int change(const std::string& file, const std::string& dos, const Edit& edit,
             const Verify& verify);
  // A name beside the library for a new copy, that no file has; false when
  // there is none.
  bool freecopy(const std::string& dos, std::string* name);
  // A whole DOS file copied to a new one (with the host file's permission
  // bits, before any byte goes in); false on any failure.
  bool copyfile(const std::string& from, const char* to);
  // A digest of a DOS file's bytes; false when it cannot be read.
  bool digest(const std::string& dos, uint64_t* out);
  // What a failed replacement left, in words, for its message.
  std::string left_behind(const std::string& dos, uint64_t before);
};

int Tool::usage(const std::string& why) {
  std::fprintf(io_.err, "loomlib: %s (loomlib --help lists the commands)\n", why.c_str());
  return kUsage;
}

int Tool::fail(const std::string& why) {
  std::fprintf(io_.err, "loomlib: %s\n", why.c_str());
  return kFailed;
}

bool Tool::locate(const std::string& file, std::string* dos) {
  std::string why;
  if (file == "-") {
    std::string bytes;
    if (!read_host_file("-", &bytes, &why, io_.in)) return fail(why) == kOk;
    *dos = host_.scratch(bytes);
    return true;
  }
  if (!host_.map(file, dos, &why)) return fail(why) == kOk;
  return true;
}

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

bool Tool::recover(const std::string& file, const std::string& dos) {
  std::string where;
  int16_t r = 0;
  if (dos.rfind("Z:", 0) == 0) {
    r = host_.recover_copy(dos, &where);
  } else {
    char from[dosio::kNameSize + 14] = {};
    r = lib().librecover(dos.c_str(), from);
    where = (std::filesystem::path(file).parent_path() / shortname(from)).string();
  }
  if (r == 1) {
    std::fprintf(io_.out,
                 "%s: put back from %s, where a run that ended between two renames left it\n",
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
  std::string dos;
  if (!locate(file, &dos)) return kFailed;
  int16_t c = openlib(file, dos, dosio::kModeRead);
  if (c < 0) return kFailed;
  FILE* out = io_.out;
  dosio::LibHeader h = *lib().libhead(c);
  bool shortform = (ch().record(c).flags & dosio::kShortForm) != 0;
  if (verbose) {
    std::fprintf(out, "%s: %s form library\n", file.c_str(), shortform ? "short" : "long");
    std::fprintf(out, "  entries   %d live%s\n", h.entries & 0x7FFF,
                 (h.entries & library::kCompactWanted) ? ", compaction wanted" : "");
    std::fprintf(out, "  dircap    %d\n  dirused   %d\n  dirdead   %d\n", h.dircap, h.dirused,
                 h.dirdead);
    if (shortform) {
      std::fprintf(
          out,
          "  datadead  (not kept in the short form)\n  fileend   (not kept in the short form)\n");
    } else {
      std::fprintf(out, "  datadead  %d%s\n  fileend   %d\n", h.datadead,
                   h.datadead < 0 ? " (below zero: see loomlib --help)" : "", h.fileend);
    }
  }
  std::fprintf(out, "%-14s %10s %10s\n", "NAME", "SIZE", "OFFSET");
  dosio::Channel& rec = ch().record(c);
  std::map<int32_t, std::string> first;  // position -> the first live name carrying it
  char name[library::kNameMax + 1];
  int32_t start = 0;
  (void)lib().librewind(c);  // a failure leaves walkpos at -1: damage, below
  const int64_t width = library::format::prefixwidth(shortform);
  const int64_t datastart = lib().datastart(c);
  const int64_t size = rec.size;
  int members = 0, aliases = 0;
  int64_t total = 0;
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
    auto [it, fresh] = first.emplace(pos, name);
    if (!fresh) note = "  (alias of " + shown(it->second) + ")";
    std::string length = "damaged";
    // In 64 bits: a position near the top of the range plus its prefix
    // does not fit 32.
    if (pos >= datastart && pos + width <= size && ch().chseek(c, pos, 0) == pos) {
      int32_t len = lib().getlen(c);
      if (len >= 0 && len <= size - pos - width) {
        length = std::to_string(len);
        if (fresh) total += len;
      }
    }
    ++(fresh ? members : aliases);
    std::fprintf(out, "%-14s %10s %10lld%s\n", shown(name).c_str(), length.c_str(),
                 static_cast<long long>(pos + width), note.c_str());
  }
  std::fprintf(
      out, "%d member%s, %lld bytes%s\n", members, members == 1 ? "" : "s",
      static_cast<long long>(total),
      aliases == 0
          ? ""
          : (", " + std::to_string(aliases) + " alias" + (aliases == 1 ? "" : "es")).c_str());
  bool damaged = rec.walkpos < 0;
  (void)ch().chclose(c);  // read only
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
  if (!locate(file, &dos)) return kFailed;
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
  if (!locate(file, &dos)) return kFailed;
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
  if (!locate(file, &dos)) return kFailed;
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
  if (!locate(file, &dos)) return kFailed;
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
  if (!locate(file, &dos)) return kFailed;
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
  if (!locate(file, &dos)) return kFailed;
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

int Tool::finish(int code) {
  std::string why;
  if (code == kOk && !host_.save(&why)) return fail(why);
  return code;
}

int Tool::check(const std::string& file) {
  std::string dos;
  if (!locate(file, &dos)) return kFailed;
  if (file != "-" && !recover(file, dos)) return kFailed;
  std::vector<std::string> problems;
  if (!library::libcheck(ch(), dos.c_str(), &problems)) {
    return fail(file + ": " + host_.open_error());
  }
  for (const std::string& p : problems) std::fprintf(io_.out, "%s: %s\n", file.c_str(), p.c_str());
  if (!problems.empty()) return kFailed;
  std::fprintf(io_.out, "%s: sound\n", file.c_str());
  return kOk;
}

int Tool::repair(const std::string& file) {
  std::string dos;
  if (!locate(file, &dos)) return kFailed;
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

int parse_compact(Tool& tool, const std::vector<std::string>& rest) {
  bool force = false;
  int32_t dirsize = 0;
  std::vector<std::string> files;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--force") {
      force = true;
    } else if (rest[i] == "--dirsize") {
      if (i + 1 >= rest.size() ||
          !parse_size(rest[i + 1], library::format::kMaxDirSize, &dirsize)) {
        return tool.usage("--dirsize needs a byte count, 0 or more");
      }
      ++i;
    } else if (rest[i].rfind("--", 0) == 0) {
      return tool.usage("unknown option '" + rest[i] + "'");
    } else {
      files.push_back(rest[i]);
    }
  }
  if (files.size() != 1) return tool.usage("compact takes one FILE");
  if (files[0] == "-") return tool.usage("compact changes its FILE: - is no file to change");
  return tool.finish(tool.compact(files[0], force, dirsize));
}

int dispatch(Tool& tool, const std::vector<std::string>& args, const Io& io) {
  if (args.empty()) return tool.usage("no command given");
  const std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if ((cmd == "--help" || cmd == "-h" || cmd == "help") && rest.empty()) {
    std::fputs(kUsageText, io.out);
    return kOk;
  }
  if (cmd == "--version" && rest.empty()) {
    std::fprintf(io.out, "loomlib %s\n", platform::kVersion);
    return kOk;
  }
  auto want = [&](size_t n) { return rest.size() == n; };
  if (cmd == "list" && want(1) && rest[0] != "-v") return tool.finish(tool.list(rest[0], false));
  if (cmd == "list" && want(2) && rest[0] == "-v") return tool.finish(tool.list(rest[1], true));
  if (cmd == "extract" && !rest.empty() && rest[0] == "--all" && (want(2) || want(3))) {
    return tool.finish(tool.extract_all(rest[1], want(3) ? rest[2] : "."));
  }
  if (cmd == "check" && want(1)) return tool.finish(tool.check(rest[0]));
  if (cmd == "extract" && want(3)) return tool.finish(tool.extract(rest[0], rest[1], rest[2]));
  static const std::set<std::string> writing = {"add", "delete", "make", "repair"};
  if (writing.count(cmd) && !rest.empty() && rest[0] == "-") {
    return tool.usage(cmd + " changes its FILE: - is no file to change");
  }
  if (cmd == "repair" && want(1)) return tool.finish(tool.repair(rest[0]));
  if (cmd == "add" && want(3)) return tool.finish(tool.add(rest[0], rest[1], rest[2]));
  if (cmd == "delete" && want(2)) return tool.finish(tool.remove(rest[0], rest[1]));
  if (cmd == "make" && want(2)) {
    int32_t size = 0;
    if (!parse_size(rest[1], library::format::kMaxDirSize, &size)) {
      return tool.usage("DIRSIZE must be a byte count from 0 to " +
                        std::to_string(library::format::kMaxDirSize) + ": '" + rest[1] + "'");
    }
    return tool.finish(tool.make(rest[0], size));
  }
  if (cmd == "compact") return parse_compact(tool, rest);
  static const std::set<std::string> known = {"list",   "check", "extract", "add",
                                              "delete", "make",  "compact", "repair"};
  if (known.count(cmd)) return tool.usage("wrong number of arguments for '" + cmd + "'");
  return tool.usage("unknown command '" + cmd + "'");
}

}  // namespace

int run(const std::vector<std::string>& args, const Io& io) {
  Tool tool(io);
  const int code = dispatch(tool, args, io);
  if (io.done) io.done();
  return code;
}

}  // namespace loomlib
