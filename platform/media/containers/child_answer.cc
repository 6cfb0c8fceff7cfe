#include "platform/media/containers/child_answer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr size_t kAnswerAt = 64;  // AnswerHead, the data after it aligned

// The child's side: work's answer into the shared memory, its head set
// last, then the end of the process.
[[noreturn]] void answer_from_child(void* shared, size_t capacity,
                                    const std::function<bool(Answer*)>& work) {
  // The program's handlers are not the child's: an interrupt is the
  // program's to see, and a crash in libdsk ends only the child.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGWINCH, SIG_IGN);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    ::signal(sig, SIG_DFL);
  }
  // libdsk says what it dislikes on the standard streams, and a crash in it
  // is reported there: neither is the program's to show.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  Answer answer(static_cast<char*>(shared) + kAnswerAt, capacity);
  const bool ok = work(&answer);
  auto* h = static_cast<AnswerHead*>(shared);
  h->size = answer.size();
  __atomic_store_n(&h->mark, ok ? 'Y' : 'N', __ATOMIC_RELEASE);
  ::_exit(0);
}

}  // namespace

Child start_child(size_t capacity, const std::function<bool(Answer*)>& work) {
  Child c;
  c.capacity = capacity;
  c.shared = ::mmap(nullptr, kAnswerAt + capacity, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (c.shared == MAP_FAILED) {
    c.error = std::strerror(errno);
    return c;
  }
  c.pid = ::fork();
  if (c.pid < 0) {
    c.error = std::strerror(errno);
    ::munmap(c.shared, kAnswerAt + capacity);
    c.shared = MAP_FAILED;
    return c;
  }
  if (c.pid == 0) answer_from_child(c.shared, capacity, work);
  // The answer is this child's alone to write: children started later do
  // not get the memory, so that one misled by a damaged file cannot spoil
  // another's answer or a diskette kept in it.
  (void)::madvise(c.shared, kAnswerAt + capacity, MADV_DONTFORK);
  return c;
}

ChildResult finish_child(Child* c) {
  ChildResult result;
  if (c->pid < 0) {
    result.message = c->error;
    return result;
  }
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(c->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  c->pid = -1;
  if (got < 0) {
    // Not this process's child (a process forked from the program since):
    // the answer's memory was not passed on to it either.
    result.message = std::strerror(errno);
    c->shared = MAP_FAILED;
    return result;
  }
  result.memory = SharedMemory(c->shared, kAnswerAt + c->capacity);
  c->shared = MAP_FAILED;
  const auto* h = reinterpret_cast<const AnswerHead*>(result.memory.at(0));
  const char mark = __atomic_load_n(&h->mark, __ATOMIC_ACQUIRE);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || (mark != 'Y' && mark != 'N') ||
      h->size > c->capacity) {
    result.message = "the image reader stopped on it (the file is damaged)";
  } else if (mark == 'N') {
    result.message.assign(result.memory.at(kAnswerAt), static_cast<size_t>(h->size));
  } else {
    result.ok = true;
    result.data = result.memory.at(kAnswerAt);
    result.size = static_cast<size_t>(h->size);
  }
  return result;
}

ChildResult in_child(size_t capacity, const std::function<bool(Answer*)>& work) {
  Child c = start_child(capacity, work);
  return finish_child(&c);
}

}  // namespace platform
