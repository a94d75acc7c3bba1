// Thread counts of the fast samplers.
#include "fast_kernels.h"

#include <pthread.h>

#include <algorithm>

namespace sylvetra {
namespace fast {

namespace {

// The OpenMP runtime does not survive fork() once it has started threads:
// a forked child (a multicore future, say) that entered a parallel region
// would wait forever for threads that no longer exist. A child of a
// process that had started threads therefore runs everything on its own
// thread; the children of one that had not keep their threads.
bool threads_started = false;
bool forked_child = false;

void mark_forked_child() { forked_child = threads_started; }

bool register_fork_handler() {
  return pthread_atfork(nullptr, nullptr, mark_forked_child) == 0;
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

}  // namespace fast
}  // namespace sylvetra
