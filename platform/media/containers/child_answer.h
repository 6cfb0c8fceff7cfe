// Work run in a child process that answers in memory shared with the
// program: a crash or a hang-up in the work (a library misled by a damaged
// file) ends only the child, and its answer comes back whole in one piece or
// not at all.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace platform {

// Memory a child answered in: the program's alone once the child is gone.
class SharedMemory {
 public:
  SharedMemory() = default;
  SharedMemory(void* base, size_t length) : base_(base), length_(length) {}
  SharedMemory(SharedMemory&& o) noexcept : base_(o.base_), length_(o.length_) {
    o.base_ = MAP_FAILED;
  }
  SharedMemory& operator=(SharedMemory&& o) noexcept {
    std::swap(base_, o.base_);
    std::swap(length_, o.length_);
    return *this;
  }
  ~SharedMemory() {
    if (base_ != MAP_FAILED) ::munmap(base_, length_);
  }
  char* at(size_t offset) const { return static_cast<char*>(base_) + offset; }

 private:
  void* base_ = MAP_FAILED;
  size_t length_ = 0;
};

// What a child process answered: its bytes where it put them, or why it
// failed.
struct ChildResult {
  bool ok = false;
  std::string message;  // when not ok
  SharedMemory memory;
  const char* data = nullptr;
  size_t size = 0;
};

// Where a child writes its answer: memory shared with the program, of a
// size fixed before the child starts. A message on failure replaces
// whatever was put so far.
class Answer {
 public:
  Answer(char* data, size_t capacity) : data_(data), capacity_(capacity) {}
  // Room for n more bytes, or null when they would not fit.
  char* room(size_t n) {
    if (n > capacity_ - size_) return nullptr;
    char* p = data_ + size_;
    size_ += n;
    return p;
  }
  bool put(const void* p, size_t n) {
    char* to = room(n);
    if (to != nullptr && n > 0) std::memcpy(to, p, n);
    return to != nullptr;
  }
  bool put(const std::string& s) { return put(s.data(), s.size()); }
  bool put32(uint32_t v) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    return put(b, 4);
  }
  void say(const std::string& message) {
    size_ = 0;
    put(message.data(), std::min(message.size(), capacity_));
  }
  size_t size() const { return size_; }

 private:
  char* data_;
  size_t capacity_;
  size_t size_ = 0;
};

// The head of the shared memory: set by the child as its last act, so that
// a child that dies on the way leaves no answer that looks whole.
struct AnswerHead {
  char mark;  // 'Y' done, 'N' failed with a message, anything else: no answer
  uint64_t size;
};

// A child at work: its pid and the memory its answer comes in (pid -1 and
// the reason in error when it could not be started).
struct Child {
  pid_t pid = -1;
  void* shared = MAP_FAILED;
  size_t capacity = 0;
  std::string error;
};

// Starts work in a child process with room for an answer of capacity bytes.
Child start_child(size_t capacity, const std::function<bool(Answer*)>& work);
// Waits for a child; its answer (ok then bytes, or a message) comes back
// whole or not at all.
ChildResult finish_child(Child* c);
// Runs work in a child process and waits for its answer.
ChildResult in_child(size_t capacity, const std::function<bool(Answer*)>& work);

}  // namespace platform
