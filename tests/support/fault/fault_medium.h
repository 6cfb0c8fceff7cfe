// A medium that fails on purpose, for the fault-injection tests and the
// fuzzers only: no program links it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/media/medium.h"
#include "tests/support/fault/power_cut.h"

namespace platform {

// Wraps a medium and fails on purpose, in the manner of an I/O error
// countdown: fill up after N bytes written, or make the Nth operation of a
// kind fail, once or from then on.
enum class FaultOp { kCreate, kOpen, kRead, kWrite, kClose, kRemove, kRename, kMakeDir };

class FaultMedium : public Medium {
 public:
  explicit FaultMedium(std::unique_ptr<Medium> inner);
  ~FaultMedium() override;
  // After n more bytes have been written, every write is short (full disk).
  void fill_after(int64_t n_bytes);
  // The nth call (1 for the next) of op fails with error; with sticky, every
  // call from then on fails too.
  void fail_nth(FaultOp op, int n, bool sticky = false, int32_t error = kErrAccessDenied);
  // The nth write from now (1 for the next) stores its last byte changed
  // and reports every byte taken, as a disk that writes wrong bytes
  // without noticing.
  void garble_nth_write(int n);
  // As if the power went at the nth operation from now (1 for the next):
  // that one and every later create, open, read, write, close, remove,
  // rename and new directory fail, and flushes do nothing.
  void power_off_at(int64_t n);
  // Runs act once, just before the nth operation from now (1 for the next;
  // counted as power_off_at counts them): another program's change at that
  // moment, made through inner().
  void before_operation(int64_t n, std::function<void()> act);
  // Records every change made from now on, and every flush, for power cuts
  // as a disk has them (power_cut.h): what the medium then holds, worked out
  // for any cut from change_log().
  void record_changes();
  const ChangeLog& change_log() const;
  // Operations counted since power_off_at (counted only while it is armed).
  int64_t operations() const;
  void clear_faults();
  // How many calls of op were made since construction or clear_faults().
  int calls(FaultOp op) const;
  // How many times the medium was flushed, and how many changes (writes that
  // took bytes, creations, removals, renames, new directories) were made
  // since the last flush: what a power loss now could take away.
  int flushes() const;
  int64_t changes_since_flush() const;
  Medium& inner();

  int32_t open(const MediumPath& path, Access access, std::unique_ptr<MediumFile>* file) override;
  int32_t create(const MediumPath& path, std::unique_ptr<MediumFile>* file) override;
  int32_t attributes(const MediumPath& path, uint8_t* attr) override;
  int32_t make_dir(const MediumPath& path) override;
  int32_t remove(const MediumPath& path) override;
  int32_t rename(const MediumPath& from, const MediumPath& to) override;
  int32_t list(const MediumPath& dir, std::vector<DirEntry>* entries) override;
  void forget_kept() override;
  int32_t list_matching(const MediumPath& dir, const char pattern[11],
                        std::vector<DirEntry>* entries) override;
  std::string label() const override;
  int64_t free_bytes() const override;
  bool write_protected() const override { return inner_->write_protected(); }
  void flush() override;
  std::string describe() const override;
  int32_t entry_id(const MediumPath& path, EntryId* id) override;
  int32_t stamp(const MediumPath& path, std::string* out) override;
  int32_t lock_for_write() override;
  std::string check_note() const override;

  struct State;

 private:
  std::unique_ptr<Medium> inner_;
  std::shared_ptr<State> state_;  // shared with the wrapped files

  int32_t changed(int32_t rc);  // counts a change that succeeded
};

}  // namespace platform
