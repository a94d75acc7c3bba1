// What the fast samplers share: block sizes, and sums formed block by block
// in a fixed order (over the threads of kit_blocks.h) on the small dense
// algebra of kit_algebra.h.
#ifndef SYLVETRA_FAST_SUMS_H
#define SYLVETRA_FAST_SUMS_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "kit_algebra.h"
#include "kit_blocks.h"

namespace sylvetra {
namespace fast {

// Units (rows or groups) per block of a blocked sum.
constexpr std::size_t kRowsPerBlock = 2048;
constexpr std::size_t kGroupsPerBlock = 64;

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

}  // namespace fast
}  // namespace sylvetra

#endif  // SYLVETRA_FAST_SUMS_H
