// Library fixtures the tests build themselves: a machine over one memory
// medium (optionally behind a fault wrapper) with the DOS layer, the channels
// and the library wired, and a writer of raw library bytes for forms and
// damage the library itself never writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dosio/channels.h"
#include "dosio/dos.h"
#include "library/library.h"
#include "platform/machine.h"
#include "platform/media/media.h"
#include "tests/support/fault/fault_medium.h"
#include "tests/support/test_machine.h"

namespace libtest {

using Members = std::vector<std::pair<std::string, std::string>>;  // walk order

class Rig {
 public:
  // A memory medium of the given capacity (-1: unlimited); with faulty, it
  // sits behind a FaultMedium.
  explicit Rig(bool faulty = false, int64_t capacity_bytes = -1);

  platform::MemoryMedium& mem() { return *mem_; }
  platform::FaultMedium& fault() { return *fault_; }  // only with faulty
  void put(const std::string& name, const std::string& bytes);
  std::string get(const std::string& name) const;  // "" when absent
  bool exists(const std::string& name) const;
  std::vector<std::string> files();  // names in the root, in listing order

  // Every live entry in walk order with its member's bytes, read through the
  // library. An entry whose member cannot be opened reads as "<damaged>".
  Members members(const char* libname);
  // Problems the integrity check finds; empty for a sound library.
  std::vector<std::string> problems(const char* libname);
  dosio::LibHeader header(const char* libname);  // as loaded by libhead

  // Makes a long-form library of dircap bytes holding these members, through
  // the library's own building operations.
  void build(const char* libname, int32_t dircap, const Members& members);

  testsupport::ScriptTerminal terminal;
  platform::Machine machine;
  dosio::Dos dos;
  dosio::Channels chans;
  library::Library lib;

 private:
  platform::MemoryMedium* mem_ = nullptr;
  platform::FaultMedium* fault_ = nullptr;
};

// Raw library bytes with a consistent header, in either form.
class RawLib {
 public:
  explicit RawLib(bool shortform = false, int32_t slack = 0) : short_(shortform), slack_(slack) {}
  RawLib& member(const std::string& name, const std::string& data);
  RawLib& alias(const std::string& name, const std::string& of);
  RawLib& deleted(const std::string& name, const std::string& data);  // entry 0, dead block
  RawLib& deadblock(const std::string& data);                         // no entry
  std::string bytes() const;
  int32_t dirstart() const { return 2 + (short_ ? 14 : 22); }
  int32_t datastart() const;

 private:
  enum class Kind { kMember, kAlias, kDeleted, kDeadBlock };
  struct Item {
    Kind kind;
    std::string name;
    std::string data;  // the alias's target name for kAlias
  };
  bool short_;
  int32_t slack_;
  std::vector<Item> items_;
};

void put16(std::string* s, size_t at, uint16_t v);
void put32(std::string* s, size_t at, int32_t v);
int32_t get32(const std::string& s, size_t at);
std::string bytes_of(size_t n, uint8_t seed);  // n varied bytes

}  // namespace libtest
