// A host file open through a host folder medium: reads served from windows
// read ahead, small writes at the end gathered into one host write, and
// every handle of the same host file on any medium kept coherent.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/fd.h"
#include "platform/media/host_folder/host_internal.h"
#include "platform/media/medium.h"
#include "platform/media/write_run.h"

namespace platform::host_folder {

// Reads of up to kSmallReadBytes (a channel reads 256 at a time) are served
// from what was read ahead; larger ones go straight to the host. A handle
// keeps kAheadWindows windows, each aligned to kAheadMin: one that the reads
// run on past grows (doubling up to kAheadMax) and moves on, while a jump
// fills the least recently used one with kAheadMin bytes. So a library's
// directory, walked again for every lookup, stays at hand beside the member
// being read, and neither fetches much more than is used. A file open only
// for reading and no larger than kWholeReadMax is read whole at its first
// small read: the members of a library taken in any order (fonts in the
// order a list names them) then cost one host read, each byte read once.
constexpr uint32_t kSmallReadBytes = 4096;
constexpr int64_t kWholeReadMax = 1024 * 1024;
constexpr uint32_t kAheadMin = 4096;
constexpr uint32_t kAheadMax = 64 * 1024;
constexpr int kAheadWindows = 4;

// Bytes read ahead: [pos, pos + len) of the file.
struct Ahead {
  std::vector<char> bytes;
  int64_t pos = 0;
  uint32_t len = 0;
  uint32_t size = kAheadMin;  // what the last fill asked for
  uint64_t used = 0;          // when it last served a read
  bool holds(int64_t at, uint32_t n) const {
    return at >= pos && at + n <= pos + static_cast<int64_t>(len);
  }
  bool reaches(int64_t at) const {
    return len > 0 && at >= pos && at <= pos + static_cast<int64_t>(len);
  }
};

class HostFile : public MediumFile {
 public:
  HostFile(std::shared_ptr<HostState> state, Fd fd, Access access, const struct stat& st)
      : state_(std::move(state)),
        fd_(std::move(fd)),
        access_(access),
        id_(id_of(st)),
        size_(st.st_size),
        opened_(++opened_count_) {
    state_->open_files.insert(this);
    registry().open_files.insert(this);
  }
  // A file this process has just made (O_CREAT | O_EXCL), empty: which host
  // file it is gets asked of the host only when another handle or a kept
  // stat has to be told apart from it (id()).
  struct Made {};
  HostFile(std::shared_ptr<HostState> state, Fd fd, Made, dev_t dir_dev)
      : state_(std::move(state)),
        fd_(std::move(fd)),
        access_(Access::kReadWrite),
        size_(0),
        opened_(++opened_count_),
        made_at_(registry().clock),
        known_(false),
        made_(true),
        dir_dev_(dir_dev) {
    state_->open_files.insert(this);
    registry().open_files.insert(this);
  }
  ~HostFile() override { close(); }

  int32_t read(void* buf, uint32_t n) override;

  // Puts bytes just written to [pos, pos + n) of the file into what was read
  // ahead. A window that the write reaches the end of takes the bytes past
  // it too, while it has room (a fill that met the end of the file), so that
  // a file read back as it grows (a library's last block) is not read again.
  void patch(int64_t pos, const char* data, int64_t n);
  void forget_ahead() {
    for (Ahead& w : ahead_) w.len = 0;
    last_page_at_ = -1;
  }
  // The host file, asked of the host at the first need for a file made here.
  const FileId& id() const;
  bool id_known() const { return known_; }
  // Whether other is a handle of the same host file. A file made here is new
  // to the host: no handle open before it was made, and no other file made
  // here, can be it (each holds its own file while open), so neither needs
  // its identity asked.
  bool same_file(const HostFile* other) const;
  bool tells_entry() const override { return true; }
  void entry_id(EntryId* id) override { host_entry_id(this->id(), id); }
  // A kept stat of the file is asked again (changed()). A file made here
  // can have one only if some stat was kept since it was made.
  void mark_changed() const;

  int32_t write(const void* buf, uint32_t n) override;

  // Reads at the file position, from the host and from the run any handle of
  // the file keeps, and advances it.
  int32_t read_at(void* buf, uint32_t n);

  int64_t seek(int64_t offset, int whence) override;

  int64_t resize(int64_t length) override;

  // A failed write of what was kept comes back here: from this handle's
  // next write or resize, or at the latest from its close.
  int32_t close() override;

  // The descriptor of an open file written since the last flush, or -1.
  int dirty_fd() const { return dirty_ && fd_.ok() ? fd_.get() : -1; }
  void synced() { dirty_ = false; }

  // Writes out what this handle keeps and, with release, gives back the
  // room reserved past the end. 0, or the error, which is also kept for this
  // handle's own next call (report_lost), so that it is never lost.
  int32_t settle(bool release);
  // What any other handle changes of the file: the size this one knew may
  // be old, or the host's file now reaches at least to end.
  void host_changed() { size_ = -1; }
  void host_reaches(int64_t end) {
    if (size_ >= 0) size_ = std::max(size_, end);
  }
  // Whether this handle changed the file (its size, its time).
  bool changed_file() const { return changed_; }
  // The size and time DOS sees for the file whose host stat is st: the run
  // kept for it, if any, counts.
  static void with_run(struct stat* st);
  // Writes out every run kept for the host file id (before it is emptied).
  static void settle_all(const FileId& id);

 private:
  // Writes shorter than this are short: a run of them saves host calls. Long
  // ones (a copy's) are gathered so that the host gets whole, aligned pages
  // in long writes: it keeps such a file in larger pieces of memory and
  // writes it out for much less.
  static constexpr int64_t kGatherBelow = 8192;
  // A run starts at the third short write in a row that continues the last
  // one, or the third long one, so that a file written in one or two
  // writes, or long ones and a short last one, costs no more than before.
  static constexpr int kGatherAfter = 2;
  // A run of long writes goes to the host this much at a time, in pieces
  // aligned to it.
  static constexpr size_t kRunBytes = 1 << 20;

  // Keeps n bytes at the position in this handle's run, or 0 when they go
  // straight to the host (or -error).
  int64_t gather(const char* p, int64_t n);
  // Counts the write of n bytes at the position into the streak; true when
  // it may be kept in the run.
  bool may_gather(int64_t n);
  // The run found no room to reserve: every run on the device goes out and
  // gives back its room, and none starts while a file of it is open.
  void give_up_room();

  // Writes [pos_, end) to the host: short when the host disk is full.
  int64_t write_through(const char* p, int64_t end);

  // Long writes (a run of them written out, or one ending at end) that run
  // on start what they wrote on its way to the disk, kWriteBehind bytes at a time up to the page
  // where end lies, from the medium's write-behind thread, so that the disk
  // writes while the program goes on and the flush that follows waits for
  // less (it still waits for all of it). A hint only: the flush's fsync
  // reports anything it would.
  void write_behind(int64_t end);
  // Whether the host writes the file back to a disk: a memory file system
  // keeps its pages as they were written, and gathering long writes there
  // would only copy the bytes once more. Asked of the host once per device.
  bool writes_back();

  // The file's size as the host has it, known without asking while nothing
  // else changes it.
  int64_t host_size();
  // The file's size as DOS sees it: the host's, and any run kept for it.
  int64_t size_now() {
    HostFile* g = gatherer();
    if (g != nullptr && !g->run_.empty()) return std::max(g->host_size(), g->run_.end());
    return host_size();
  }
  // The handle of the same host file that keeps a run or room, if any.
  HostFile* gatherer() const;
  // Another handle of the file writes: what this one keeps goes first.
  void settle_others();
  // A run that did not reach the host: no handle may show its bytes, and
  // the room a capacity counted for them (up to logical, the size DOS saw)
  // is counted again from what the host holds.
  void forget_unwritten(int64_t logical);
  int32_t report_lost() {
    const int32_t rc = lost_;
    lost_ = 0;
    return rc;
  }

  std::shared_ptr<HostState> state_;
  Fd fd_;
  Access access_;
  mutable FileId id_;
  int64_t pos_ = 0;
  bool dirty_ = false;
  Ahead ahead_[kAheadWindows];
  uint64_t tick_ = 0;
  WriteRun run_{kRunBytes, true};
  int64_t size_ = -1;      // the host file's size, -1 when not known
  bool changed_ = false;   // written or cut through this handle
  int64_t last_end_ = -1;  // where the last write through this handle ended
  int streak_ = 0;         // short writes in a row that continued the last one
  int long_streak_ = 0;    // long ones
  bool gathered_ = false;  // a run was kept before: the next starts at once
  time_t taken_at_ = 0;    // when the run last took bytes
  int32_t lost_ = 0;       // a failed write of a run, not yet reported
  // The bytes of the partial page of the file from last_page_at_ on that
  // this handle's last long write left on the host (-1: none), kept as the
  // host has them by every write of the file (patch).
  static constexpr int64_t kPageBytes = 4096;
  std::vector<char> last_page_;
  int64_t last_page_at_ = -1;
  static constexpr int64_t kWriteBehind = 2 << 20;
  int64_t behind_ = 0;  // what write_behind started ends here
  std::shared_ptr<const Fd> behind_fd_;
  int8_t writes_back_ = -1;  // -1: not asked yet  // the file's descriptor for the thread
  static inline uint64_t opened_count_ = 0;
  uint64_t opened_ = 0;        // the order in which handles were opened
  uint64_t made_at_ = 0;       // the change clock when a file made here was made
  mutable bool known_ = true;  // id_ holds the host's answer
  bool made_ = false;          // made here by this handle's create
  dev_t dir_dev_ = 0;          // the device of the directory it was made in
};

}  // namespace platform::host_folder
