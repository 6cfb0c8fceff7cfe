#include "platform/media/host_folder/host_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/media/host_calls.h"

namespace platform::host_folder {

int32_t HostFile::read(void* buf, uint32_t n) {
  if (!fd_.ok()) return -kErrInvalidHandle;
  if (access_ == Access::kWrite) return -kErrAccessDenied;
  // The size is known without asking the host while nothing else changes
  // the file: at the end nothing is read, and a read that runs past the end
  // is served from a window that holds what the file has.
  const int64_t file_size = size_now();
  if (file_size < 0) return static_cast<int32_t>(file_size);
  if (pos_ >= file_size || n == 0) return 0;
  const uint32_t has = static_cast<uint32_t>(std::min<int64_t>(n, file_size - pos_));
  for (Ahead& w : ahead_) {
    if (w.holds(pos_, has)) {
      std::memcpy(buf, w.bytes.data() + (pos_ - w.pos), has);
      pos_ += has;
      w.used = ++tick_;
      return static_cast<int32_t>(has);
    }
  }
  if (n > kSmallReadBytes) return read_at(buf, n);
  const int64_t at = pos_;
  Ahead* w = &ahead_[0];
  for (Ahead& x : ahead_) {
    if (x.used < w->used) w = &x;
  }
  uint32_t size = kAheadMin;
  for (Ahead& x : ahead_) {
    if (x.reaches(at)) {  // the reads run on past it
      w = &x;
      size = std::min(x.size * 2, kAheadMax);
      break;
    }
  }
  const bool whole = access_ == Access::kRead && file_size <= kWholeReadMax;
  const int64_t start = whole ? 0 : at / kAheadMin * kAheadMin;
  // The window covers the whole request, which may begin late in its
  // first aligned block, or the whole file.
  const int64_t cover = (std::max<int64_t>(at + n, whole ? file_size : 0) - start + kAheadMin - 1) /
                        kAheadMin * kAheadMin;
  const int64_t want = std::max<int64_t>(size, cover);
  // The bytes read ahead mirror the file: every write through any handle
  // of the same host file goes into them too (HostState::written).
  w->bytes.resize(static_cast<size_t>(want));
  w->len = 0;
  w->size = static_cast<uint32_t>(want);
  w->used = ++tick_;
  pos_ = start;
  int32_t got = read_at(w->bytes.data(), static_cast<uint32_t>(want));
  pos_ = at;
  if (got < 0) return got;
  w->pos = start;
  w->len = static_cast<uint32_t>(got);
  const uint32_t k = static_cast<uint32_t>(std::clamp<int64_t>(start + got - at, 0, n));
  if (k > 0) std::memcpy(buf, w->bytes.data() + (at - start), k);
  pos_ = at + k;
  return static_cast<int32_t>(k);
}

void HostFile::patch(int64_t pos, const char* data, int64_t n) {
  if (last_page_at_ >= 0) {
    const int64_t end = last_page_at_ + static_cast<int64_t>(last_page_.size());
    const int64_t from = std::max(pos, last_page_at_), to = std::min(pos + n, end);
    if (from < to)
      std::memcpy(last_page_.data() + (from - last_page_at_), data + (from - pos),
                  static_cast<size_t>(to - from));
  }
  for (Ahead& w : ahead_) {
    if (w.len == 0) continue;
    const int64_t end = w.pos + static_cast<int64_t>(w.len);
    const int64_t from = std::max(pos, w.pos);
    const int64_t to = std::min(pos + n, end);
    if (from < to)
      std::memcpy(w.bytes.data() + (from - w.pos), data + (from - pos),
                  static_cast<size_t>(to - from));
    const int64_t room = w.pos + static_cast<int64_t>(w.bytes.size());
    if (pos <= end && pos + n > end && end < room) {
      const int64_t upto = std::min(pos + n, room);
      std::memcpy(w.bytes.data() + (end - w.pos), data + (end - pos),
                  static_cast<size_t>(upto - end));
      w.len = static_cast<uint32_t>(upto - w.pos);
    }
  }
}

int32_t HostFile::write(const void* buf, uint32_t n) {
  if (!fd_.ok()) return -kErrInvalidHandle;
  if (access_ == Access::kRead) return -kErrAccessDenied;
  if (lost_ < 0) return report_lost();
  settle_others();
  int64_t end = pos_ + n;
  // The size matters only to a medium with a capacity: only growth takes
  // room; overwriting what is there always fits.
  int64_t size = -1;
  if (state_->capacity_bytes >= 0) {
    size = size_now();
    if (size < 0) return static_cast<int32_t>(size);
    if (end > size) end = std::max(std::min(end, state_->room_to(size)), std::min(pos_, size));
  }
  if (end <= pos_) return 0;
  const char* p = static_cast<const char*>(buf);
  int64_t done = gather(p, end - pos_);
  if (done < 0) return static_cast<int32_t>(done);
  const bool on_host = done == 0;
  if (on_host) {
    // Straight to the host, after what is kept, so that the host always
    // gets this handle's writes in their order.
    if (settle(false) < 0) return report_lost();
    done = write_through(p, end);
    if (done < 0) return static_cast<int32_t>(done);
  }
  if (done > 0) {
    dirty_ = changed_ = true;
    state_->written(this, pos_, p, done, on_host);
  }
  if (size >= 0 && pos_ + done > size) state_->resized(size, pos_ + done);
  pos_ += done;
  return static_cast<int32_t>(done);
}

int32_t HostFile::read_at(void* buf, uint32_t n) {
  int64_t got = 0;
  HostFile* g = gatherer();
  // A run continues what the host holds: from its start on the host has
  // nothing yet (a library reading back the block it is writing).
  const bool past_host = g != nullptr && !g->run_.empty() && pos_ >= g->run_.begin();
  while (!past_host) {
    ssize_t r = ::pread(fd_.get(), buf, n, pos_);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return dos_error_from_errno(errno);
    got = r;
    break;
  }
  if (g != nullptr) got = g->run_.overlay(pos_, static_cast<char*>(buf), n, got);
  pos_ += got;
  return static_cast<int32_t>(got);
}

int64_t HostFile::seek(int64_t offset, int whence) {
  if (!fd_.ok()) return -kErrInvalidHandle;
  int64_t base = 0;
  if (whence == 1) {
    base = pos_;
  } else if (whence == 2) {
    base = size_now();
    if (base < 0) return base;
  } else if (whence != 0) {
    return -kErrInvalidFunction;
  }
  if (base + offset < 0) return -kErrInvalidFunction;
  pos_ = base + offset;
  return pos_;
}

int64_t HostFile::resize(int64_t length) {
  if (!fd_.ok()) return -kErrInvalidHandle;
  if (access_ == Access::kRead) return -kErrAccessDenied;
  if (lost_ < 0) return report_lost();
  settle_others();
  if (settle(true) < 0) return report_lost();
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return dos_error_from_errno(errno);
  const int64_t size = st.st_size;
  if (state_->capacity_bytes >= 0 && length > size && length > state_->room_to(size)) return size;
  if (::ftruncate(fd_.get(), length) != 0) return dos_error_from_errno(errno);
  dirty_ = changed_ = true;
  state_->emptied(this);  // what any handle read ahead may lie past the new end
  size_ = length;
  if (state_->capacity_bytes >= 0) state_->resized(size, length);
  return length;
}

int32_t HostFile::close() {
  if (!fd_.ok()) return -kErrInvalidHandle;
  (void)settle(true);
  // The rest of a file written behind goes the same way: the program moves
  // on to the next file meanwhile.
  if (behind_fd_ != nullptr) state_->write_behind.kick(behind_fd_, behind_, WriteBehind::kToEnd);
  behind_fd_.reset();
  const int32_t lost = report_lost();
  state_->open_files.erase(this);
  registry().open_files.erase(this);
  registry().gathering.erase(this);
  if (changed_) mark_changed();
  // With no file of the device open, no room is reserved on it: gathering
  // may start again.
  if (!registry().short_of_room.empty() && registry().short_of_room.count(id().dev) != 0 &&
      std::none_of(registry().open_files.begin(), registry().open_files.end(),
                   [&](const HostFile* f) { return f->id().dev == id_.dev; }))
    registry().short_of_room.erase(id_.dev);
  if (dirty_) {
    // A file made here that nothing had to tell apart stays unnamed: no
    // other descriptor of it can be waiting for the flush.
    state_->file_written(known_ ? &id_ : nullptr, std::move(fd_));
    return lost;
  }
  int fd = fd_.release();
  if (::close(fd) != 0 && errno != EINTR && lost == 0) return dos_error_from_errno(errno);
  return lost;
}

int32_t HostFile::settle(bool release) {
  int32_t rc = 0;
  if (!run_.empty()) {
    const int64_t end = run_.end();
    const int e = run_.write_out(fd_.get());
    if (e < 0) {
      rc = dos_error_from_errno(-e);
      forget_unwritten(std::max(size_, end));
    } else {
      size_ = std::max(size_, end);
      for (HostFile* f : registry().open_files) {
        if (f != this && same_file(f)) f->host_reaches(end);
      }
    }
  }
  if (release && run_.reserved() > 0) {
    // The size is asked of the host here, whatever this handle knows: a
    // wrong one would cut the file.
    struct stat st {};
    const int e = ::fstat(fd_.get(), &st) != 0 ? -errno : run_.release(fd_.get(), st.st_size);
    if (e < 0 && rc == 0) rc = dos_error_from_errno(-e);
  }
  if (run_.empty() && run_.reserved() == 0) registry().gathering.erase(this);
  if (rc < 0 && lost_ == 0) lost_ = rc;
  return rc;
}

void HostFile::with_run(struct stat* st) {
  const FileId id = id_of(*st);
  for (HostFile* f : registry().gathering) {
    if (f->run_.empty() || f->id() != id) continue;
    st->st_size = std::max<int64_t>(st->st_size, f->run_.end());
    st->st_mtime = std::max(st->st_mtime, f->taken_at_);
  }
}

void HostFile::settle_all(const FileId& id) {
  std::vector<HostFile*> files(registry().gathering.begin(), registry().gathering.end());
  for (HostFile* f : files) {
    if (f->id() == id) (void)f->settle(true);
  }
}

bool HostFile::may_gather(int64_t n) {
  const bool follows = pos_ == last_end_;
  const bool long_write = n >= kGatherBelow;
  last_end_ = pos_ + n;
  // Short and long writes count apart: the short write that ends a copy
  // goes straight to the host, with no room to reserve and give back, unless
  // a run of the copy's long writes is kept, which it joins.
  streak_ = follows && !long_write ? streak_ + 1 : 0;
  long_streak_ = follows && long_write ? long_streak_ + 1 : 0;
  if (run_.out_of_room() ||
      (!registry().short_of_room.empty() && registry().short_of_room.count(id().dev) != 0))
    return false;
  if (!run_.empty()) return size_ >= 0;  // not to be: the run goes out first
  if (long_write ? long_streak_ < kGatherAfter || !writes_back()
                 : streak_ < kGatherAfter && !gathered_)
    return false;
  const int64_t size = host_size();
  return size >= 0 && pos_ == size;  // a run always continues what the host holds
}

void HostFile::give_up_room() {
  // No room to promise: nobody's reservation may stand in the way of the
  // host's own answer to the writes that follow.
  size_ = -1;
  registry().short_of_room.insert(id().dev);
  std::vector<HostFile*> others(registry().gathering.begin(), registry().gathering.end());
  for (HostFile* f : others) {
    if (f->id().dev == id_.dev) (void)f->settle(true);
  }
}

int64_t HostFile::gather(const char* p, int64_t n) {
  if (!may_gather(n)) return 0;
  const int64_t logical = run_.empty() ? size_ : std::max(size_, run_.end());
  const int64_t begin = run_.empty() ? -1 : run_.begin();
  const int64_t kept = run_.take(fd_.get(), size_, pos_, p, static_cast<size_t>(n));
  if (begin >= 0 && (run_.empty() || run_.begin() != begin)) {
    // The run went out (full, or no room left): the host file grew under
    // every other handle.
    for (HostFile* f : registry().open_files) {
      if (f != this && same_file(f)) f->host_changed();
    }
    if (kept > 0) write_behind(run_.begin());  // the host holds what comes before it
  }
  if (kept < 0) {
    forget_unwritten(logical);
    return dos_error_from_errno(static_cast<int>(-kept));
  }
  if (kept == 0) {
    if (run_.out_of_room()) give_up_room();
    return 0;
  }
  size_ = run_.begin();  // the host holds what comes before the run
  registry().gathering.insert(this);
  gathered_ = true;
  taken_at_ = ::time(nullptr);
  return kept;
}

int64_t HostFile::write_through(const char* p, int64_t end) {
  const int64_t n = end - pos_;
  // A long write that continues the last one begins with the bytes of the
  // partial page that one left, so that the host gets writes that begin on
  // a page (a copy moves 32,767 bytes a time): the page's bytes are on the
  // host already, so a full disk cuts nothing earlier than before.
  struct iovec pieces[2] = {{nullptr, 0}, {const_cast<char*>(p), static_cast<size_t>(n)}};
  int64_t at = pos_;
  if (n >= kGatherBelow && last_page_at_ >= 0 &&
      last_page_at_ + static_cast<int64_t>(last_page_.size()) == pos_) {
    pieces[0] = {last_page_.data(), last_page_.size()};
    at = last_page_at_;
  }
  last_page_at_ = -1;
  int64_t put_all = 0;
  while (at + put_all < end) {
    // What is left of the pieces after put_all bytes.
    struct iovec left[2];
    int count = 0;
    int64_t skip = put_all;
    for (const struct iovec& piece : pieces) {
      const int64_t len = static_cast<int64_t>(piece.iov_len);
      if (skip >= len) {
        skip -= len;
        continue;
      }
      left[count++] = {static_cast<char*>(piece.iov_base) + skip, static_cast<size_t>(len - skip)};
      skip = 0;
    }
    ssize_t put = host_pwritev(fd_.get(), left, count, at + put_all);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) break;  // full: short
    if (put < 0) {
      if (at + put_all <= pos_) return dos_error_from_errno(errno);
      break;
    }
    if (put == 0) break;
    put_all += put;
  }
  const int64_t done = std::max<int64_t>(0, at + put_all - pos_);
  if (size_ >= 0) size_ = std::max(size_, pos_ + done);
  if (n >= kGatherBelow) write_behind(at + put_all);
  // The partial page this write leaves, for the next one to begin with.
  const int64_t page = end / kPageBytes * kPageBytes;
  if (n >= kGatherBelow && done == n && page >= pos_ && page < end) {
    last_page_.assign(p + (page - pos_), p + n);
    last_page_at_ = page;
  }
  return done;
}

bool HostFile::writes_back() {
  if (writes_back_ < 0) {
    // Asked once per host device: a file made here is on its directory's.
    const dev_t dev = known_ ? id_.dev : dir_dev_;
    auto kind = registry().in_memory.find(dev);
    if (kind == registry().in_memory.end()) {
      struct statfs fs {};
      const bool memory =
          ::fstatfs(fd_.get(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
      kind = registry().in_memory.emplace(dev, memory).first;
    }
    writes_back_ = kind->second && !registry().memory_as_disk ? 0 : 1;
  }
  return writes_back_ == 1;
}

void HostFile::write_behind(int64_t end) {
  if (!writes_back()) return;
  // Whole pages only: the partial last one is written again by the next
  // write, and is best not on its way to the disk meanwhile.
  const int64_t upto = end / kPageBytes * kPageBytes;
  if (upto < behind_ || upto - behind_ < kWriteBehind) return;
  if (behind_fd_ == nullptr) behind_fd_ = WriteBehind::share(fd_.get());
  state_->write_behind.kick(behind_fd_, behind_, upto);
  behind_ = upto;
}

const FileId& HostFile::id() const {
  struct stat st {};
  if (!known_ && fd_.ok() && ::fstat(fd_.get(), &st) == 0) {
    id_ = id_of(st);
    known_ = true;
  }
  return id_;
}

bool HostFile::same_file(const HostFile* other) const {
  if (other == this) return true;
  if (made_ && (other->made_ || other->opened_ < opened_)) return false;
  if (other->made_ && opened_ < other->opened_) return false;
  return id() == other->id();
}

void HostFile::mark_changed() const {
  if (known_ || registry().stat_kept_at > made_at_) changed(id());
}

int64_t HostFile::host_size() {
  if (size_ >= 0) return size_;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return dos_error_from_errno(errno);
  size_ = st.st_size;
  return size_;
}

HostFile* HostFile::gatherer() const {
  for (HostFile* f : registry().gathering) {
    if (same_file(f)) return f;
  }
  return nullptr;
}

void HostFile::settle_others() {
  if (registry().gathering.empty()) return;
  HostFile* g = gatherer();
  if (g == nullptr || g == this) return;
  (void)g->settle(true);
  size_ = -1;
}

void HostFile::forget_unwritten(int64_t logical) {
  size_ = -1;
  state_->emptied(this);
  const int64_t held = host_size();
  if (state_->capacity_bytes < 0 || held < 0) return;
  if (logical > held) state_->resized(logical, held);
}
}  // namespace platform::host_folder
