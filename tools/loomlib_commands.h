// What loomlib's command files share: the exit codes, the helpers for
// names and sizes, and the Tool that carries out one command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "dosio/channels.h"
#include "library/library.h"
#include "tools/loomlib_host.h"

namespace loomlib::detail {

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr size_t kShortMemberMax = 32767;  // a 16-bit length prefix

// Digits only, at most max.
bool parse_size(const std::string& s, int32_t max, int32_t* out);

// Member names as they may reach a terminal: other bytes as \xNN.
std::string shown(const std::string& name);

// Whether a member name fits a directory entry; why it does not.
bool member_name_ok(const std::string& name, std::string* why);

// A member name that can be a host file's name as it stands: no folder
// separator, no NUL, not . or .., not empty.
bool safe_host_name(const std::string& name);

// The last part of a DOS path.
std::string lastpart(const std::string& dos);

// A temporary name as the DOS name the host folder shows it under.
std::string shortname(const std::string& dos);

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
  // With only_read, a medium is shared with other readers.
  bool locate(const std::string& file, std::string* dos, bool only_read = false);
  // Whether the medium of an ENTRY::PATH library may be written, this run
  // holding its lock from now on (any other library always may); the
  // message printed when not.
  bool claim(const std::string& file, const std::string& dos);
  // locate(), then claim() for a command that changes the library.
  bool locate_for_change(const std::string& file, std::string* dos);
  // Opens a library; -1 with the message printed.
  int16_t openlib(const std::string& file, const std::string& dos, uint16_t mode);
  // Puts a library that an interrupted run left only under a temporary name
  // back under its own, saying so in one line; false when that failed.
  bool recover(const std::string& file, const std::string& dos);
  // Whether the check finds the library sound; the message printed if not.
  bool sound(const std::string& file, const std::string& dos);
  // The length of the member whose data starts at pos, as digits, or ""
  // when it is damaged (outside the data area or the file).
  std::string member_length(int16_t ch, int32_t pos);
  // list's code once the rows are out: the walk's damage, or the check's
  // first problem, printed.
  int list_verdict(const std::string& file, const std::string& dos, bool damaged);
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

}  // namespace loomlib::detail
