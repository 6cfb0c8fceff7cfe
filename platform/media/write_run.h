// Writes to a host file gathered in memory. A run of writes through one
// handle, each falling within the bytes kept so far or starting where they
// end, goes to the host in one pwrite instead of one call per write. While a
// run is kept, short writes over bytes the host already holds (before the
// run: a library's header and directory, a member's first block patched
// with its length) are kept beside it and go out after it, in position
// order, merged where they touch: a file built by appending and patching
// its start costs a few host writes, not several per member.
//
// A full host disk must still cut a write short at that very write, as DOS
// does when it allocates the clusters: so before it keeps bytes past what the
// host file holds, a run reserves room for them (fallocate keeping the size,
// in steps). When that fails for any reason (no room, a file system without
// it), the run is written out, the room it reserved is given back, and the
// caller writes the bytes itself from then on, as it would without a run.
// What was reserved past the file's end is given back by release() (the
// caller does it at close and whenever the run is written for another
// handle), so it never outlives the handle.
//
// It works over a bare descriptor and knows nothing of media: the host folder
// medium keeps one per open file (host_folder/host_file.cc); the disk image's
// host file can keep one the same way. The caller decides which writes it offers (the
// host medium starts a run only at the end of the file, so the run always
// continues what the host holds), keeps every reader coherent (overlay()),
// and looks at every status: a write-out that fails loses the run's bytes,
// and the caller must report the error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace platform {

class WriteRun {
 public:
  static constexpr size_t kDefaultLimit = 64 * 1024;
  static constexpr int64_t kReserveStep = 64 * 1024;
  static constexpr int64_t kReserveMax = 8 << 20;
  static constexpr int64_t kPageBytes = 4096;

  // aligned: a full run ends at a multiple of the limit in the file (the
  // first one may be shorter), so that every host write of a long stream
  // covers one aligned piece the host can keep whole; otherwise it ends on
  // the last page within the limit.
  explicit WriteRun(size_t limit = kDefaultLimit, bool aligned = false)
      : limit_(limit), aligned_(aligned) {}

  // Offers n bytes written at pos of the file open as fd. host_size is what
  // the host file holds (the run's bytes not counted). The bytes are kept
  // when the run is empty or they fall within it or start at its end, or
  // (while the run is not empty) they lie wholly within what the host holds
  // before the run and what is kept that way stays within the limit; and
  // room for everything past max(host_size, what was reserved) could be
  // reserved. Bytes at the run's end that pass its limit (passes_limit) fill
  // it up to the limit, it is written out, and the rest starts the next run.
  // Returns n when kept; 0 when not (the caller writes them itself, after
  // write_out() when they touch or follow the run); or -errno when writing
  // out a full run failed (its bytes are lost, n not kept).
  int64_t take(int fd, int64_t host_size, int64_t pos, const void* data, size_t n);

  // Writes the kept bytes to the host: the run in one pwrite (repeated while
  // the host takes part), then each kept overwrite. 0, or -errno: the kept
  // bytes did not all reach the host and are dropped; the error is the
  // caller's to report. The reservation stays.
  int write_out(int fd);

  // Gives back what was reserved past size, the file's size on the host
  // after write_out(): a same-size ftruncate frees the blocks reserved past
  // the end. 0, or -errno. The next run reserves anew.
  int release(int fd, int64_t size);

  bool empty() const { return bytes_.empty(); }
  // Whether a run that reached to would pass the limit: it holds at most
  // limit bytes, and ends on a page where it can (aligned: at a multiple of
  // the limit).
  bool passes_limit(int64_t to) const { return !empty() && to > limit_end(); }
  int64_t begin() const { return begin_; }
  int64_t end() const { return begin_ + static_cast<int64_t>(bytes_.size()); }
  // True once reserving failed: the caller writes directly from then on.
  bool out_of_room() const { return out_of_room_; }
  // Up to where room is reserved past the host file's end (0: none).
  int64_t reserved() const { return reserved_; }

  // Puts the kept bytes of [pos, pos + n) into buf, of which the first valid
  // bytes were read from the host. Returns how many bytes from pos are then
  // valid: more than valid when the run continues them.
  int64_t overlay(int64_t pos, char* buf, int64_t n, int64_t valid) const;

 private:
  // Where the run's limit lies.
  int64_t limit_end() const;
  // Reserves room up to at least to. False when the host refused.
  bool reserve(int fd, int64_t host_size, int64_t to);
  // No room could be reserved: the run out, the reservation given back, and
  // direct writes from now on. 0, or -errno.
  int64_t give_up(int fd, int64_t held);
  // Puts [pos, pos + n) into the run (the first bytes start it).
  void keep(int64_t pos, const char* p, size_t n);
  // Keeps an overwrite of [pos, pos + n), merged with those it touches;
  // false when that would pass the limit.
  bool keep_overwrite(int64_t pos, const char* p, size_t n);
  // Writes n bytes at pos, repeated while the host takes part. 0, or -errno.
  static int put(int fd, const char* p, size_t n, int64_t pos);

  size_t limit_;
  bool aligned_;
  int64_t begin_ = 0;
  std::vector<char> bytes_;
  // Overwrites of bytes before the run, by position; none touch another.
  std::map<int64_t, std::vector<char>> overwrites_;
  size_t overwritten_ = 0;  // bytes they hold
  int64_t reserved_ = 0;
  bool out_of_room_ = false;
};

}  // namespace platform
