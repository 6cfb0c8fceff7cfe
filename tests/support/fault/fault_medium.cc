#include "tests/support/fault/fault_medium.h"

#include <algorithm>

namespace platform {

namespace {
constexpr int kOpCount = 8;

std::string joined(const MediumPath& path) {
  std::string s;
  for (const std::string& part : path) s += (s.empty() ? "" : "\\") + part;
  return s;
}
}  // namespace

struct FaultMedium::State {
  struct Fault {
    bool armed = false;
    int64_t at_call = 0;  // the call number that fails first
    bool sticky = false;
    int32_t error = kErrAccessDenied;
  };
  int64_t calls[kOpCount] = {};
  Fault faults[kOpCount];
  int64_t fill_budget = -1;  // bytes that may still be written; -1 unlimited
  int64_t garble_at = 0;     // the write call whose last byte is stored changed; 0 none
  int flushes = 0;
  int64_t operations = 0;          // every call that can fail, of any kind
  int64_t power_at = 0;            // the operation from which on all fail; 0 never
  int64_t changes = 0;             // writes, creations, removals, renames since the last flush
  std::unique_ptr<ChangeLog> log;  // while changes are recorded
  int64_t act_at = 0;              // before_operation: the operation, 0 for none
  int64_t act_seen = 0;            // operations counted towards it
  std::function<void()> act;

  // Counts a call of op; true (with the error) when it is to fail.
  bool fails(FaultOp op, int32_t* error) {
    int i = static_cast<int>(op);
    int64_t n = ++calls[i];
    if (act && ++act_seen == act_at) {
      std::function<void()> now = std::move(act);
      act = nullptr;
      now();
    }
    if (power_at > 0 && ++operations >= power_at) {
      *error = -kErrAccessDenied;
      return true;
    }
    const Fault& f = faults[i];
    if (!f.armed) return false;
    if (n == f.at_call || (f.sticky && n > f.at_call)) {
      *error = -f.error;
      return true;
    }
    return false;
  }
};

namespace {

class FaultFile : public MediumFile {
 public:
  // file: the recorded file it is (ChangeLog), when changes are recorded.
  FaultFile(std::unique_ptr<MediumFile> inner, std::shared_ptr<FaultMedium::State> state,
            int64_t file)
      : inner_(std::move(inner)), state_(std::move(state)), file_(file) {}

  int32_t read(void* buf, uint32_t n) override {
    int32_t error = 0;
    if (state_->fails(FaultOp::kRead, &error)) return error;
    return inner_->read(buf, n);
  }

  int32_t write(const void* buf, uint32_t n) override {
    int32_t error = 0;
    if (state_->fails(FaultOp::kWrite, &error)) return error;
    uint32_t count = n;
    if (state_->fill_budget >= 0)
      count = static_cast<uint32_t>(std::min<int64_t>(n, state_->fill_budget));
    if (count == 0) return 0;
    const int64_t pos = state_->log ? inner_->seek(0, 1) : 0;
    std::string garbled;
    if (state_->calls[static_cast<int>(FaultOp::kWrite)] == state_->garble_at) {
      garbled.assign(static_cast<const char*>(buf), count);
      garbled.back() = static_cast<char>(garbled.back() ^ 0x5A);
      buf = garbled.data();
    }
    int32_t done = inner_->write(buf, count);
    if (done > 0) ++state_->changes;
    if (done > 0 && state_->log && pos >= 0) {
      state_->log->written(file_, pos,
                           std::string(static_cast<const char*>(buf), static_cast<size_t>(done)));
    }
    if (done > 0 && state_->fill_budget >= 0) state_->fill_budget -= done;
    return done;
  }

  int64_t seek(int64_t offset, int whence) override { return inner_->seek(offset, whence); }

  // A write of 0 bytes in DOS: it fails as writes fail, and growth takes
  // room as written bytes do.
  int64_t resize(int64_t length) override {
    int32_t error = 0;
    if (state_->fails(FaultOp::kWrite, &error)) return error;
    if (state_->fill_budget >= 0) {
      const int64_t pos = inner_->seek(0, 1);
      const int64_t size = inner_->seek(0, 2);
      (void)inner_->seek(pos, 0);  // back to a position the file had
      if (size >= 0 && length - size > state_->fill_budget) return size;
      if (size >= 0 && length > size) state_->fill_budget -= length - size;
    }
    const int64_t now = inner_->resize(length);
    if (now >= 0 && state_->log) state_->log->resized(file_, now);
    return now;
  }

  int32_t close() override {
    int32_t error = 0;
    bool fail = state_->fails(FaultOp::kClose, &error);
    int32_t rc = inner_->close();  // the handle goes either way, as in DOS
    return fail ? error : rc;
  }

 private:
  std::unique_ptr<MediumFile> inner_;
  std::shared_ptr<FaultMedium::State> state_;
  int64_t file_ = -1;
};

}  // namespace

FaultMedium::FaultMedium(std::unique_ptr<Medium> inner)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

FaultMedium::~FaultMedium() = default;

void FaultMedium::fill_after(int64_t n_bytes) {
  state_->fill_budget = std::max<int64_t>(0, n_bytes);
}

void FaultMedium::garble_nth_write(int n) {
  state_->garble_at = n > 0 ? state_->calls[static_cast<int>(FaultOp::kWrite)] + n : 0;
}

void FaultMedium::fail_nth(FaultOp op, int n, bool sticky, int32_t error) {
  State::Fault& f = state_->faults[static_cast<int>(op)];
  f.armed = n > 0;
  f.at_call = state_->calls[static_cast<int>(op)] + n;
  f.sticky = sticky;
  f.error = error < 0 ? -error : error;
}

void FaultMedium::clear_faults() {
  for (auto& f : state_->faults) f = State::Fault{};
  for (auto& c : state_->calls) c = 0;
  state_->fill_budget = -1;
  state_->power_at = 0;
  state_->garble_at = 0;
  state_->operations = 0;
}

int FaultMedium::calls(FaultOp op) const {
  return static_cast<int>(state_->calls[static_cast<int>(op)]);
}

Medium& FaultMedium::inner() {
  return *inner_;
}

int32_t FaultMedium::open(const MediumPath& path, Access access,
                          std::unique_ptr<MediumFile>* file) {
  int32_t error = 0;
  if (state_->fails(FaultOp::kOpen, &error)) return error;
  std::unique_ptr<MediumFile> inner;
  int32_t rc = inner_->open(path, access, &inner);
  if (rc < 0) return rc;
  const int64_t id = state_->log ? state_->log->file_at(joined(path)) : -1;
  *file = std::make_unique<FaultFile>(std::move(inner), state_, id);
  return rc;
}

int32_t FaultMedium::create(const MediumPath& path, std::unique_ptr<MediumFile>* file) {
  int32_t error = 0;
  if (state_->fails(FaultOp::kCreate, &error)) return error;
  std::unique_ptr<MediumFile> inner;
  int32_t rc = inner_->create(path, &inner);
  if (rc < 0) return rc;
  ++state_->changes;
  int64_t id = -1;
  if (state_->log) {
    // Made anew, or an existing file emptied.
    id = state_->log->file_at(joined(path));
    if (id < 0) {
      id = state_->log->created(joined(path));
    } else {
      state_->log->resized(id, 0);
    }
  }
  *file = std::make_unique<FaultFile>(std::move(inner), state_, id);
  return rc;
}

int32_t FaultMedium::attributes(const MediumPath& path, uint8_t* attr) {
  return inner_->attributes(path, attr);
}

int32_t FaultMedium::make_dir(const MediumPath& path) {
  int32_t error = 0;
  if (state_->fails(FaultOp::kMakeDir, &error)) return error;
  const int32_t rc = changed(inner_->make_dir(path));
  if (rc >= 0 && state_->log) state_->log->made_dir(joined(path));
  return rc;
}

int32_t FaultMedium::remove(const MediumPath& path) {
  int32_t error = 0;
  if (state_->fails(FaultOp::kRemove, &error)) return error;
  const int32_t rc = changed(inner_->remove(path));
  if (rc >= 0 && state_->log) state_->log->removed(joined(path));
  return rc;
}

int32_t FaultMedium::rename(const MediumPath& from, const MediumPath& to) {
  int32_t error = 0;
  if (state_->fails(FaultOp::kRename, &error)) return error;
  const int32_t rc = changed(inner_->rename(from, to));
  if (rc >= 0 && state_->log) state_->log->renamed(joined(from), joined(to));
  return rc;
}

int32_t FaultMedium::list(const MediumPath& dir, std::vector<DirEntry>* entries) {
  return inner_->list(dir, entries);
}

void FaultMedium::forget_kept() {
  inner_->forget_kept();
}

int32_t FaultMedium::list_matching(const MediumPath& dir, const char pattern[11],
                                   std::vector<DirEntry>* entries) {
  return inner_->list_matching(dir, pattern, entries);
}

std::string FaultMedium::label() const {
  return inner_->label();
}

int64_t FaultMedium::free_bytes() const {
  int64_t inner = inner_->free_bytes();
  if (state_->fill_budget < 0) return inner;
  return inner < 0 ? state_->fill_budget : std::min(inner, state_->fill_budget);
}

void FaultMedium::power_off_at(int64_t n) {
  state_->operations = 0;
  state_->power_at = n;
}

void FaultMedium::before_operation(int64_t n, std::function<void()> act) {
  state_->act_seen = 0;
  state_->act_at = n;
  state_->act = std::move(act);
}

void FaultMedium::record_changes() {
  state_->log = std::make_unique<ChangeLog>(tree_of(*inner_));
}

const ChangeLog& FaultMedium::change_log() const {
  return *state_->log;
}

int64_t FaultMedium::operations() const {
  return state_->operations;
}

void FaultMedium::flush() {
  if (state_->power_at > 0 && state_->operations >= state_->power_at) return;  // gone
  ++state_->flushes;
  state_->changes = 0;
  inner_->flush();
  if (state_->log) state_->log->flushed();
}

int FaultMedium::flushes() const {
  return state_->flushes;
}

int64_t FaultMedium::changes_since_flush() const {
  return state_->changes;
}

int32_t FaultMedium::changed(int32_t rc) {
  if (rc >= 0) ++state_->changes;
  return rc;
}

int32_t FaultMedium::stamp(const MediumPath& path, std::string* out) {
  return inner_->stamp(path, out);
}

int32_t FaultMedium::entry_id(const MediumPath& path, EntryId* id) {
  return inner_->entry_id(path, id);
}

int32_t FaultMedium::lock_for_write() {
  return inner_->lock_for_write();
}

std::string FaultMedium::check_note() const {
  return inner_->check_note();
}

std::string FaultMedium::describe() const {
  return inner_->describe();
}

}  // namespace platform
