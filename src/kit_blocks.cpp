// Thread counts of the blocked loops (kit_blocks.h).
#include "kit_blocks.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sylvetra {
namespace kit {

namespace {

// The OpenMP runtime does not survive fork() once it has started threads:
// a forked child (a multicore future, say) that entered a parallel region
// would wait forever for threads that no longer exist. The runtime is one
// for the whole process, so its threads may have been started by another
// package (data.table, mgcv) as well as by this one. A child therefore runs
// everything on its own thread unless its parent had no thread but the
// calling one when it forked (and was not itself such a child).
bool threads_started = false;
bool forked_child = false;
bool parent_unsafe = false;

// The threads of this process, from /proc/self/status; 0 where it cannot
// be read. Only system calls and a buffer on the stack, as at a fork.
int thread_count() {
  const int file = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  char buffer[8192];
  std::size_t length = 0;
  while (length < sizeof buffer - 1) {
    const ssize_t got = read(file, buffer + length, sizeof buffer - 1 - length);
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  close(file);
  buffer[length] = '\0';
  const char* line = std::strstr(buffer, "\nThreads:");
  if (line == nullptr) return 0;
  return static_cast<int>(std::strtol(line + 9, nullptr, 10));
}

void before_fork() {
  parent_unsafe = forked_child || threads_started || thread_count() != 1;
}

void mark_forked_child() { forked_child = parent_unsafe; }

bool register_fork_handler() {
  return pthread_atfork(before_fork, nullptr, mark_forked_child) == 0;
}

[[maybe_unused]] const bool fork_handler_registered = register_fork_handler();

}  // namespace

void note_threads_started() { threads_started = true; }

int worker_count(int requested, std::size_t blocks,
                 std::size_t blocks_per_worker) {
  if (requested <= 1 || forked_child) return 1;
  const std::size_t most = blocks / blocks_per_worker;
  return static_cast<int>(
      std::max<std::size_t>(1, std::min<std::size_t>(requested, most)));
}

}  // namespace kit
}  // namespace sylvetra
