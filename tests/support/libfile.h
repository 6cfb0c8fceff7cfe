// Library files read and made byte by byte, without the library layer, so
// that tests can check what that layer writes. Both forms: a form word (0 for
// the short form, 0x8000 for the long one), a header of the entry count and
// the directory's capacity, used and dead bytes (the long form adds the dead
// data bytes and the file end), directory entries of a 32-bit position
// (0 when deleted), the name and a line feed, and member blocks of a length
// (16 bits in the short form, 32 in the long one) and the data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using Members = std::vector<std::pair<std::string, std::string>>;  // name, bytes

void put16(std::string& b, uint16_t v);
void put32(std::string& b, int32_t v);
uint16_t get16(const std::string& b, size_t at);
int32_t get32(const std::string& b, size_t at);

// What a library file holds, read without trusting its header.
struct Library {
  struct Entry {
    int32_t pos = 0;
    std::string name;
    std::string data;  // the member's bytes
  };

  bool ok = false;        // a library whose entries all lie inside the file
  bool longform = false;  // the form word is 0x8000
  uint16_t form = 0;
  uint16_t entries = 0;
  int32_t dircap = -1, dirused = -1, dirdead = 0;
  int32_t datadead = 0, fileend = 0;  // long form only
  std::vector<Entry> live;            // live entries in directory order
  int32_t deleted = 0;                // entries with position 0
  int64_t size = 0;                   // bytes of the file
  int64_t blockbytes = 0;             // prefixes and data of the distinct blocks live entries reach
  bool chain = false;                 // the data area is exactly those blocks, back to back

  // The offset of the directory area and of the data area.
  int64_t dirstart() const { return longform ? 24 : 16; }
  int64_t datastart() const { return dirstart() + dircap; }
  // A long-form library with nothing dead anywhere, the directory area
  // exactly the live directory, and a header that matches the file.
  bool compact() const;
  // The live entries as name and bytes, in directory order.
  Members members() const;
  // The bytes of the live member of that name (names compare without case),
  // or nullptr.
  const std::string* find(const std::string& name) const;
  // Those bytes, or "<none>".
  std::string bytes(const std::string& name) const;
  // How many live entries have that name.
  int count(const std::string& name) const;
};

Library readlib(const std::string& bytes);

// A long-form library. Members named in dead are written as deleted entries
// whose blocks stay in the file as dead data; spare adds free directory room.
std::string makelib(const Members& members, const Members& dead = {}, int32_t spare = 0);

}  // namespace testsupport
