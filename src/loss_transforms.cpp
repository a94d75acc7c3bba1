// The element-wise transforms of the deforestation model's linear
// predictor eta over an interval T, for blocks of draws x units:
//   loss_probability_block:    1 - (1 - theta)^T = -expm1(T log(1 - theta)),
//                              theta = invlogit(eta)
//   loss_log_likelihood_block: the log-likelihood of the 0/1 outcome.
// Each gives the same doubles as the R expressions they replace (plogis()
// with log.p = TRUE, expm1(), log() and ifelse() of R), including NA and
// NaN, which stay apart as in R. The interval and the outcome are recycled
// along the linear predictor, each value covering `each` consecutive
// elements (1 for vectors of units, the number of draws for a draws x units
// block, so that one value per unit is enough).
//
// Elements are independent, so they are split over threads in blocks that
// only read the inputs and write their own part of the result: the values
// do not depend on the number of threads, and the threads touch no R object.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "fast_call.h"
#include "fast_kernels.h"
#include "loss_terms.h"
#include "sylvetra.h"

namespace {

using sylvetra::loss::log_likelihood;
using sylvetra::loss::loss_probability;

// Each thread takes at least this many blocks of this many elements (about
// 2 ms of work), so that short vectors stay on the calling thread.
constexpr std::size_t kElementsPerBlock = 8192;
constexpr std::size_t kBlocksPerWorker = 8;

// A vector recycled along the linear predictor, each value covering `each`
// consecutive elements, read in element order from `first` on without a
// division per element.
class Recycled {
 public:
  Recycled(const double* values, std::size_t length, std::size_t each)
      : values_(values), length_(length), each_(each) {}

  class Cursor {
   public:
    Cursor(const Recycled& vector, std::size_t first)
        : vector_(vector),
          index_((first / vector.each_) % vector.length_),
          covered_(first % vector.each_) {}
    double value() const { return vector_.values_[index_]; }
    void advance() {
      if (++covered_ < vector_.each_) return;
      covered_ = 0;
      if (++index_ == vector_.length_) index_ = 0;
    }

   private:
    const Recycled& vector_;
    std::size_t index_;
    std::size_t covered_;
  };

 private:
  const double* values_;
  std::size_t length_;
  std::size_t each_;
};

std::size_t checked_length(const char* routine, SEXP linear_predictor) {
  if (TYPEOF(linear_predictor) != REALSXP) {
    Rf_error("%s: `linear_predictor` must be a double vector", routine);
  }
  return static_cast<std::size_t>(XLENGTH(linear_predictor));
}

std::size_t each_argument(const char* routine, SEXP each) {
  if (TYPEOF(each) != INTSXP || XLENGTH(each) != 1 || INTEGER(each)[0] < 1) {
    Rf_error("%s: `each` must be a single integer >= 1", routine);
  }
  return static_cast<std::size_t>(INTEGER(each)[0]);
}

Recycled recycled(const char* routine, const char* name, SEXP values,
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
SEXP transform(const char* routine, SEXP linear_predictor, SEXP threads,
               Fill fill) {
  const std::size_t n = checked_length(routine, linear_predictor);
  const int requested = sylvetra::fast::thread_argument(routine, threads);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, XLENGTH(linear_predictor)));
  SHALLOW_DUPLICATE_ATTRIB(result, linear_predictor);
  const double* eta = REAL_RO(linear_predictor);
  double* out = REAL(result);
  const std::size_t blocks =
      sylvetra::fast::block_count(n, kElementsPerBlock);
  const int workers =
      sylvetra::fast::worker_count(requested, blocks, kBlocksPerWorker);
  sylvetra::fast::for_each_block(blocks, workers, [&](std::size_t block) {
    const std::size_t first = block * kElementsPerBlock;
    const std::size_t count = std::min(n, first + kElementsPerBlock) - first;
    fill(eta + first, out + first, count, first);
  });
  UNPROTECT(1);
  return result;
}

}  // namespace

extern "C" SEXP loss_probability_block(SEXP linear_predictor, SEXP interval,
                                       SEXP each, SEXP threads) {
  const char* const routine = "loss_probability_block";
  const Recycled years =
      recycled(routine, "interval", interval, each,
               checked_length(routine, linear_predictor));
  return transform(routine, linear_predictor, threads,
                   [&](const double* eta, double* out, std::size_t count,
                       std::size_t first) {
                     Recycled::Cursor year(years, first);
                     for (std::size_t i = 0; i < count; ++i, year.advance()) {
                       out[i] = loss_probability(eta[i], year.value());
                     }
                   });
}

extern "C" SEXP loss_log_likelihood_block(SEXP outcome, SEXP linear_predictor,
                                          SEXP interval, SEXP each,
                                          SEXP threads) {
  const char* const routine = "loss_log_likelihood_block";
  const std::size_t n = checked_length(routine, linear_predictor);
  const Recycled outcomes = recycled(routine, "outcome", outcome, each, n);
  const Recycled years = recycled(routine, "interval", interval, each, n);
  return transform(routine, linear_predictor, threads,
                   [&](const double* eta, double* out, std::size_t count,
                       std::size_t first) {
                     Recycled::Cursor lost(outcomes, first);
                     Recycled::Cursor year(years, first);
                     for (std::size_t i = 0; i < count;
                          ++i, lost.advance(), year.advance()) {
                       out[i] =
                           log_likelihood(lost.value(), eta[i], year.value());
                     }
                   });
}
