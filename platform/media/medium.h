// A medium is what a drive holds: one diskette or one hard disk. The machine
// (machine.h) parses DOS paths and hands a medium only canonical paths, so an
// implementation never sees a drive letter, a '..' or an invalid name.
//
// Every call returns 0 or more on success and minus the DOS error code on
// failure (dos_error.h). A full medium is not an error: a write comes back
// short.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/dos_error.h"

namespace platform {

// A path inside one medium: its components from the root, each a valid 8.3
// name in upper case ("WORDLOOM", "WORDLOOM.FNT"). Empty means the root.
using MediumPath = std::vector<std::string>;

// One entry of a directory listing.
struct DirEntry {
  std::string name;  // NAME.EXT, upper case, no trailing blanks
  uint8_t attr = 0;  // DOS attribute bits (dos_error.h)
  uint32_t size_bytes = 0;
  uint16_t time = 0;  // DOS packed time
  uint16_t date = 0;  // DOS packed date
};

enum class Access { kRead, kWrite, kReadWrite };

// Which file an entry is, so that two paths, on one medium or on two, can be
// told to name the same file. Equal ids name one file.
struct EntryId {
  const void* space = nullptr;  // the namespace key lives in
  std::string key;
  bool operator==(const EntryId&) const = default;
};

// An open file of a medium. Not copyable; closed exactly once by close() or,
// failing that, by the destructor.
class MediumFile {
 public:
  virtual ~MediumFile() = default;
  // Reads up to n bytes at the file position and advances it. Returns the
  // count (0 at the end of the file) or -error (5 when opened write-only).
  [[nodiscard]] virtual int32_t read(void* buf, uint32_t n) = 0;
  // Writes n bytes at the file position and advances it. Returns the count
  // taken, short when the medium is full, or -error (5 when opened read-only).
  [[nodiscard]] virtual int32_t write(const void* buf, uint32_t n) = 0;
  // Moves the file position: whence 0 from the start, 1 from the current
  // position, 2 from the end. Returns the new position, or -error (a target
  // below 0 gives -kErrInvalidFunction). Beyond the end is allowed; a later
  // write there fills the gap with zero bytes.
  [[nodiscard]] virtual int64_t seek(int64_t offset, int whence) = 0;
  // Sets the file's length, cutting it or growing it with zero bytes; the
  // position stays. Returns the length the file then has (the old one when
  // the medium has no room for the growth), or -error (5 when opened
  // read-only).
  [[nodiscard]] virtual int64_t resize(int64_t length) = 0;
  // Closes the file. 0 or -error.
  [[nodiscard]] virtual int32_t close() = 0;
  // Whether the file itself can tell which entry it is (as Medium::entry_id
  // would say), at any time while it is open (entry_id): then nothing needs
  // to be asked at the open. Otherwise only the medium can, by the path.
  virtual bool tells_entry() const { return false; }
  virtual void entry_id(EntryId* /*id*/) {}
};

class Medium {
 public:
  virtual ~Medium() = default;
  // Opens an existing file. -kErrFileNotFound when the directory exists but
  // the file does not, -kErrPathNotFound for a missing directory on the way,
  // -kErrAccessDenied for a directory or a write to a read-only file.
  [[nodiscard]] virtual int32_t open(const MediumPath& path, Access access,
                                     std::unique_ptr<MediumFile>* file) = 0;
  // Creates a file, or empties an existing one, open for reading and writing.
  // -kErrAccessDenied over a directory or a read-only file.
  [[nodiscard]] virtual int32_t create(const MediumPath& path,
                                       std::unique_ptr<MediumFile>* file) = 0;
  // The DOS attribute byte of a file or directory (kAttrDirectory for a
  // directory; the root is a directory).
  [[nodiscard]] virtual int32_t attributes(const MediumPath& path, uint8_t* attr) = 0;
  // Makes a directory. -kErrAccessDenied when the name exists.
  [[nodiscard]] virtual int32_t make_dir(const MediumPath& path) = 0;
  // Deletes a file (not a directory: -kErrAccessDenied).
  [[nodiscard]] virtual int32_t remove(const MediumPath& path) = 0;
  // Renames or moves a file within the medium. -kErrAccessDenied onto an
  // existing name.
  [[nodiscard]] virtual int32_t rename(const MediumPath& from, const MediumPath& to) = 0;
  // Lists a directory in the medium's own order (ascending DOS names for a
  // host folder; on-disk order for an image; creation order in memory).
  // Entries whose host names are no valid 8.3 names are not listed, nor
  // the label, '.' or '..' (the machine adds those to a search).
  [[nodiscard]] virtual int32_t list(const MediumPath& dir, std::vector<DirEntry>* entries) = 0;
  // The entries of list() whose names match pattern (padded, '?' for any
  // character: name_matches), in the same order. A medium for which each
  // entry's size and date cost a host call asks only for those.
  [[nodiscard]] virtual int32_t list_matching(const MediumPath& dir, const char pattern[11],
                                              std::vector<DirEntry>* entries);
  // The volume label exactly as configured (at most 11 characters), or "".
  virtual std::string label() const = 0;
  // Bytes that can still be written, or -1 when only the host limits it.
  virtual int64_t free_bytes() const = 0;
  // True when every change is refused with the write-protect error (`:ro`,
  // or an image file this user may not write): no free space to speak of.
  virtual bool write_protected() const { return false; }
  // Makes everything written so far durable.
  virtual void flush() = 0;
  // What the medium keeps of its host's directories may be old from here
  // on: the program waited for a person, who may have changed the folder
  // meanwhile, or the medium left its drive. A medium that keeps nothing
  // another program could change (memory, an image it locks) does nothing.
  virtual void forget_kept() {}
  // The same, saying whether it all got there: 0, or -error when some of it
  // could not be written (a tool that ends after a change reports that).
  [[nodiscard]] virtual int32_t commit() {
    flush();
    return 0;
  }
  // The identity of an existing file or directory, or -error as attributes()
  // gives it. By default the entry's path within this medium object; a
  // medium whose entries another medium can also show (host folders) answers
  // with what the host knows the file by.
  [[nodiscard]] virtual int32_t entry_id(const MediumPath& path, EntryId* id) {
    uint8_t attr = 0;
    int32_t rc = attributes(path, &attr);
    if (rc < 0) return rc;
    id->space = this;
    id->key.clear();
    for (const std::string& part : path) id->key += "\\" + part;
    return 0;
  }
  // What tells one state of a file from another: which file it is, its
  // size and the time of its last change, as far as the medium knows them,
  // all kept through a rename. Two stamps that differ mean the file changed
  // in between (or another took its name), so that a program notices
  // another one writing a file it read. By default the entry's size, date
  // and time.
  [[nodiscard]] virtual int32_t stamp(const MediumPath& path, std::string* out);
  // Takes this program's lock on the medium before its first change, kept
  // to the end of the run, so that two programs never write one medium at
  // once; reading needs no lock. 0, or -kErrAccessDenied when another
  // program holds it. By default there is nothing another program could
  // write (memory) or the medium locks itself when it is mounted.
  // A medium that checks itself here (an image) puts right what an
  // interrupted run left; a failure other than -kErrAccessDenied is damage
  // it will not write over, which check_note() names.
  [[nodiscard]] virtual int32_t lock_for_write() { return 0; }
  // What lock_for_write() found, in one line for the user, or "".
  virtual std::string check_note() const { return ""; }
  // What a person should read to know which medium this is (title, errors).
  virtual std::string describe() const = 0;
  // Its container and format as the drive map shows them ("dynamic VHD,
  // FAT16"), or "" where describe() says it all (a host folder).
  virtual std::string format() const { return ""; }
};

}  // namespace platform
