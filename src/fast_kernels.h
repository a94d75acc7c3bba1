// What the fast samplers share: fixed blocks of work spread over threads,
// sums formed block by block in a fixed order, and the small dense algebra
// of small_algebra.h.
//
// Reproducibility: a sum over units is cut into blocks of a fixed size;
// each block is summed in unit order, and the block sums are added in
// block order on the calling thread. Neither step depends on the number of
// threads, so neither do the draws. Worker threads only read and write
// plain arrays: no R API and no matrix-library object is touched there.
#ifndef SYLVETRA_FAST_KERNELS_H
#define SYLVETRA_FAST_KERNELS_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "small_algebra.h"

namespace sylvetra {
namespace fast {

// Units (rows or groups) per block of a blocked sum.
constexpr std::size_t kRowsPerBlock = 2048;
constexpr std::size_t kGroupsPerBlock = 64;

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

// A sum of squares formed from cross-products is kept when the rounding
// error of its terms (a few units in the last place of their total size,
// `magnitude`) stays below 10^-10 of it; otherwise the caller forms it
// again from the data. Far from the reference point in directions where
// the covariates are nearly collinear, the terms can be many orders of
// magnitude larger than their sum.
inline bool cross_products_suffice(double sum_of_squares, double magnitude) {
  return 4.0 * 2.220446049250313e-16 * magnitude <= 1e-10 * sum_of_squares;
}

// sum_r u_r v_r over the n elements of a run of rows, in four interleaved
// partial sums (rows 0, 1, 2, 3 mod 4, each in row order) added as
// (s0 + s1) + (s2 + s3), then the last n mod 4 rows in order. A fixed
// order, like that of a single sum, but with four independent chains of
// additions instead of one (about three times faster on long runs).
inline double run_dot(const double* u, const double* v, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t r = 0;
  for (; r + 4 <= n; r += 4) {
    s0 += u[r] * v[r];
    s1 += u[r + 1] * v[r + 1];
    s2 += u[r + 2] * v[r + 2];
    s3 += u[r + 3] * v[r + 3];
  }
  double sum = (s0 + s1) + (s2 + s3);
  for (; r < n; ++r) sum += u[r] * v[r];
  return sum;
}

// The lower Cholesky factor L of the k x k matrix a, in place (upper
// triangle set to 0), and the reciprocals of its diagonal. Solving with L
// then multiplies by those reciprocals instead of dividing: one division
// per row of the factor rather than one per row of every solve, which in
// the many small solves of a per-group step is most of their time.
// Returns false when a is not positive definite.
inline bool cholesky_with_reciprocals(double* a, unsigned int k,
                                      double* reciprocal) {
  for (unsigned int j = 0; j < k; ++j) {
    double d = a[j + j * k];
    for (unsigned int m = 0; m < j; ++m) d -= a[j + m * k] * a[j + m * k];
    if (!(d > 0.0)) return false;
    const double root = std::sqrt(d);
    const double inverse = 1.0 / root;
    a[j + j * k] = root;
    reciprocal[j] = inverse;
    for (unsigned int i = j + 1; i < k; ++i) {
      double h = a[i + j * k];
      for (unsigned int m = 0; m < j; ++m) h -= a[i + m * k] * a[j + m * k];
      a[i + j * k] = h * inverse;
      a[j + i * k] = 0.0;
    }
  }
  return true;
}

// x = L^-1 x and x = L'^-1 x for a factor from cholesky_with_reciprocals.
inline void solve_lower_by_reciprocals(const double* l,
                                       const double* reciprocal,
                                       unsigned int k, double* x) {
  for (unsigned int i = 0; i < k; ++i) {
    double sum = x[i];
    for (unsigned int j = 0; j < i; ++j) sum -= l[i + j * k] * x[j];
    x[i] = sum * reciprocal[i];
  }
}

inline void solve_upper_transposed_by_reciprocals(const double* l,
                                                  const double* reciprocal,
                                                  unsigned int k, double* x) {
  for (unsigned int i = k; i-- > 0;) {
    double sum = x[i];
    for (unsigned int j = i + 1; j < k; ++j) sum -= l[j + i * k] * x[j];
    x[i] = sum * reciprocal[i];
  }
}

}  // namespace fast
}  // namespace sylvetra

#endif  // SYLVETRA_FAST_KERNELS_H
