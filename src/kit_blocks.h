// Fixed blocks of work spread over threads, for the fast samplers and the
// compiled post-processing alike.
//
// Reproducibility: a sum over units is cut into blocks of a fixed size;
// each block is summed in unit order, and the block sums are added in
// block order on the calling thread. Neither step depends on the number of
// threads, so neither do the results. Worker threads only read and write
// plain arrays: no R API and no matrix-library object is touched there.
#ifndef SYLVETRA_KIT_BLOCKS_H
#define SYLVETRA_KIT_BLOCKS_H

#include <cstddef>
#include <vector>

namespace sylvetra {
namespace kit {

inline std::size_t block_count(std::size_t units, std::size_t per_block) {
  return (units + per_block - 1) / per_block;
}

// The threads a loop over `blocks` blocks runs on: at most `requested`,
// and few enough that each has at least `blocks_per_worker` blocks (a
// parallel loop ends with every thread waiting for the slowest, which on
// a busy machine can cost far more than a short loop saves); one in a
// child forked from a process that may have started threads.
int worker_count(int requested, std::size_t blocks,
                 std::size_t blocks_per_worker);

// Records that this process is about to start threads (see worker_count).
void note_threads_started();

// Calls body(block) for block = 0 ... blocks - 1 on `workers` threads.
// body must not throw.
template <class Body>
void for_each_block(std::size_t blocks, int workers, Body body) {
#ifdef _OPENMP
  if (workers > 1) {
    note_threads_started();
    const long n = static_cast<long>(blocks);
#pragma omp parallel for num_threads(workers) schedule(static)
    for (long b = 0; b < n; ++b) body(static_cast<std::size_t>(b));
    return;
  }
#endif
  for (std::size_t b = 0; b < blocks; ++b) body(b);
}

// Adds the width-long rows of `partial` (one per block) in block order.
inline void add_in_block_order(const std::vector<double>& partial,
                               std::size_t width, double* total) {
  for (std::size_t i = 0; i < width; ++i) total[i] = 0.0;
  const std::size_t blocks = width == 0 ? 0 : partial.size() / width;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < width; ++i) total[i] += partial[b * width + i];
  }
}

}  // namespace kit
}  // namespace sylvetra

#endif  // SYLVETRA_KIT_BLOCKS_H
