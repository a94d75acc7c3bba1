// Element-wise transforms of draws x units blocks of a linear predictor,
// run on several threads: the helpers that the compiled transforms of the
// models' post-processing share. Elements are independent, so they are
// split over threads in blocks that only read the inputs and write their
// own part of the result: the values do not depend on the number of
// threads, and the threads touch no R object.
#ifndef SYLVETRA_POST_BLOCK_TRANSFORMS_H
#define SYLVETRA_POST_BLOCK_TRANSFORMS_H

#include <algorithm>
#include <cstddef>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "frame_call.h"
#include "kit_blocks.h"
#include "sylvetra.h"

namespace sylvetra {
namespace blocks {

// Each thread takes at least this many blocks of this many elements (about
// 2 ms of work), so that short vectors stay on the calling thread.
constexpr std::size_t kElementsPerBlock = 8192;
constexpr std::size_t kBlocksPerWorker = 8;

// A vector recycled along the linear predictor, each value covering `each`
// consecutive elements, read in element order from `first` on without a
// division per element.
class Recycled {
public:
  Recycled(const double *values, std::size_t length, std::size_t each)
      : values_(values), length_(length), each_(each) {}

  class Cursor {
  public:
    Cursor(const Recycled &vector, std::size_t first)
        : vector_(vector), index_((first / vector.each_) % vector.length_),
          covered_(first % vector.each_) {}
    double value() const { return vector_.values_[index_]; }
    void advance() {
      if (++covered_ < vector_.each_)
        return;
      covered_ = 0;
      if (++index_ == vector_.length_)
        index_ = 0;
    }

  private:
    const Recycled &vector_;
    std::size_t index_;
    std::size_t covered_;
  };

private:
  const double *values_;
  std::size_t length_;
  std::size_t each_;
};

inline std::size_t checked_length(const char *routine, SEXP linear_predictor) {
  if (TYPEOF(linear_predictor) != REALSXP) {
    Rf_error("%s: `linear_predictor` must be a double vector", routine);
  }
  return static_cast<std::size_t>(XLENGTH(linear_predictor));
}

inline std::size_t each_argument(const char *routine, SEXP each) {
  if (TYPEOF(each) != INTSXP || XLENGTH(each) != 1 || INTEGER(each)[0] < 1) {
    Rf_error("%s: `each` must be a single integer >= 1", routine);
  }
  return static_cast<std::size_t>(INTEGER(each)[0]);
}

inline Recycled recycled(const char *routine, const char *name, SEXP values,
                         SEXP each, std::size_t n) {
  if (TYPEOF(values) != REALSXP) {
    Rf_error("%s: `%s` must be a double vector", routine, name);
  }
  const std::size_t length = static_cast<std::size_t>(XLENGTH(values));
  if (length == 0 && n > 0) {
    Rf_error("%s: `%s` must not be empty", routine, name);
  }
  return Recycled(REAL_RO(values), length == 0 ? 1 : length,
                  each_argument(routine, each));
}

// A new vector with the attributes of `linear_predictor` (a double vector
// or matrix, only read) whose elements from `first` to `last` are set by
// fill(eta + first, out + first, last - first, first), on up to `threads`
// threads.
template <class Fill>
SEXP transform(const char *routine, SEXP linear_predictor, SEXP threads,
               Fill fill) {
  const std::size_t n = checked_length(routine, linear_predictor);
  const int requested = sylvetra::frame::thread_argument(routine, threads);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, XLENGTH(linear_predictor)));
  SHALLOW_DUPLICATE_ATTRIB(result, linear_predictor);
  const double *eta = REAL_RO(linear_predictor);
  double *out = REAL(result);
  const std::size_t blocks = sylvetra::kit::block_count(n, kElementsPerBlock);
  const int workers =
      sylvetra::kit::worker_count(requested, blocks, kBlocksPerWorker);
  sylvetra::kit::for_each_block(blocks, workers, [&](std::size_t block) {
    const std::size_t first = block * kElementsPerBlock;
    const std::size_t count = std::min(n, first + kElementsPerBlock) - first;
    fill(eta + first, out + first, count, first);
  });
  UNPROTECT(1);
  return result;
}

// Calls body(block, worker) for block = 0 ... blocks - 1 on up to
// `workers` threads, handing the blocks out as the threads become free, so
// that a thread slowed by other work on the machine delays only the blocks
// it takes; `worker` (below `workers`) names the calling thread, for
// scratch of its own. body must not throw.
template <class Body>
void for_each_block_shared(std::size_t blocks, int workers, Body body) {
#ifdef _OPENMP
  if (workers > 1) {
    sylvetra::kit::note_threads_started();
    const long n = static_cast<long>(blocks);
#pragma omp parallel num_threads(workers)
    {
      const int worker = omp_get_thread_num();
#pragma omp for schedule(dynamic)
      for (long b = 0; b < n; ++b) body(static_cast<std::size_t>(b), worker);
    }
    return;
  }
#endif
  for (std::size_t b = 0; b < blocks; ++b) body(b, 0);
}

} // namespace blocks
} // namespace sylvetra

#endif // SYLVETRA_POST_BLOCK_TRANSFORMS_H
