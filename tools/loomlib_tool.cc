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
#include "tools/loomlib_commands.h"

namespace loomlib {
namespace detail {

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
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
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

int Tool::usage(const std::string& why) {
  std::fprintf(io_.err, "loomlib: %s (loomlib --help lists the commands)\n", why.c_str());
  return kUsage;
}

int Tool::fail(const std::string& why) {
  std::fprintf(io_.err, "loomlib: %s\n", why.c_str());
  return kFailed;
}

bool Tool::locate(const std::string& file, std::string* dos, bool only_read) {
  std::string why;
  if (file == "-") {
    std::string bytes;
    if (!read_host_file("-", &bytes, &why, io_.in)) return fail(why) == kOk;
    *dos = host_.scratch(bytes);
    return true;
  }
  if (!host_.map(file, dos, &why, only_read)) return fail(why) == kOk;
  return true;
}

bool Tool::claim(const std::string& file, const std::string& dos) {
  platform::Medium* m = host_.medium_of(dos);
  if (m == nullptr) return true;
  const std::string what = m->describe() + (m->format().empty() ? "" : " (" + m->format() + ")");
  if (m->write_protected()) {
    fail(file + ": " + what + " is read-only; nothing written");
    return false;
  }
  const int32_t rc = m->lock_for_write();
  if (rc == -platform::kErrAccessDenied) {
    fail(file + ": " + what + " is being written by another program; nothing written");
    return false;
  }
  if (!m->check_note().empty()) std::fprintf(io_.err, "loomlib: %s\n", m->check_note().c_str());
  if (rc < 0) {
    fail(file + ": " + what + " cannot be written (DOS error " + std::to_string(-rc) +
         "); nothing written");
    return false;
  }
  return true;
}

bool Tool::locate_for_change(const std::string& file, std::string* dos) {
  return locate(file, dos) && claim(file, *dos);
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
    const std::string taken(from);
    where = host_.shown_on_medium(taken.substr(0, taken.size() - lastpart(taken).size()) +
                                  shortname(taken));
    if (where.empty()) {
      where = (std::filesystem::path(file).parent_path() / shortname(from)).string();
    }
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

int Tool::finish(int code) {
  std::string why;
  // A medium gets what a failed command left too: as whole as the library
  // layer left it.
  if (!host_.commit_media(&why)) return fail(why);
  if (code == kOk && !host_.save(&why)) return fail(why);
  return code;
}

}  // namespace detail

namespace {

using namespace detail;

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
    "FILE may also be ENTRY::PATH, a library inside a medium: ENTRY as a DOS_DRIVE_\n"
    "variable takes it (a raw, VHD or FAT32 disk image, an ImageDisk or other\n"
    "archival diskette image, an archive of images, a wildcard; :ro, :new=),\n"
    "PATH its DOS path there (loomlib list 'disk.vhd::WL\\DATA\\WORDLOOM.FNT').\n"
    "A change takes the medium's lock and is refused on a read-only medium (an\n"
    "archive, :ro, a format that cannot be written back).\n"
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

using Args = std::vector<std::string>;

// What a command's handler answers when the arguments fit none of its forms.
constexpr int kWrongCount = -1;

int list_command(Tool& tool, const Args& rest) {
  if (rest.size() == 1 && rest[0] != "-v") return tool.finish(tool.list(rest[0], false));
  if (rest.size() == 2 && rest[0] == "-v") return tool.finish(tool.list(rest[1], true));
  return kWrongCount;
}

int extract_command(Tool& tool, const Args& rest) {
  if (!rest.empty() && rest[0] == "--all" && (rest.size() == 2 || rest.size() == 3)) {
    return tool.finish(tool.extract_all(rest[1], rest.size() == 3 ? rest[2] : "."));
  }
  if (rest.size() == 3) return tool.finish(tool.extract(rest[0], rest[1], rest[2]));
  return kWrongCount;
}

int check_command(Tool& tool, const Args& rest) {
  return rest.size() == 1 ? tool.finish(tool.check(rest[0])) : kWrongCount;
}

int repair_command(Tool& tool, const Args& rest) {
  return rest.size() == 1 ? tool.finish(tool.repair(rest[0])) : kWrongCount;
}

int add_command(Tool& tool, const Args& rest) {
  return rest.size() == 3 ? tool.finish(tool.add(rest[0], rest[1], rest[2])) : kWrongCount;
}

int delete_command(Tool& tool, const Args& rest) {
  return rest.size() == 2 ? tool.finish(tool.remove(rest[0], rest[1])) : kWrongCount;
}

int make_command(Tool& tool, const Args& rest) {
  if (rest.size() != 2) return kWrongCount;
  int32_t size = 0;
  if (!parse_size(rest[1], library::format::kMaxDirSize, &size)) {
    return tool.usage("DIRSIZE must be a byte count from 0 to " +
                      std::to_string(library::format::kMaxDirSize) + ": '" + rest[1] + "'");
  }
  return tool.finish(tool.make(rest[0], size));
}

struct Command {
  const char* name;
  bool changes;  // its FILE: standard input is no file to change
  int (*run)(Tool&, const Args&);
};
const Command kCommands[] = {
    {"list", false, list_command},       {"check", false, check_command},
    {"extract", false, extract_command}, {"repair", true, repair_command},
    {"add", true, add_command},          {"delete", true, delete_command},
    {"make", true, make_command},        {"compact", false, parse_compact},
};

int dispatch(Tool& tool, const Args& args, const Io& io) {
  if (args.empty()) return tool.usage("no command given");
  const std::string cmd = args[0];
  const Args rest(args.begin() + 1, args.end());
  if ((cmd == "--help" || cmd == "-h" || cmd == "help") && rest.empty()) {
    std::fputs(kUsageText, io.out);
    return kOk;
  }
  if (cmd == "--version" && rest.empty()) {
    std::fprintf(io.out, "loomlib %s\n", platform::kVersion);
    return kOk;
  }
  for (const Command& c : kCommands) {
    if (cmd != c.name) continue;
    if (c.changes && !rest.empty() && rest[0] == "-") {
      return tool.usage(cmd + " changes its FILE: - is no file to change");
    }
    const int code = c.run(tool, rest);
    return code == kWrongCount ? tool.usage("wrong number of arguments for '" + cmd + "'") : code;
  }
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
