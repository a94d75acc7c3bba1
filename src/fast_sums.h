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

}  // namespace fast
}  // namespace sylvetra

#endif  // SYLVETRA_FAST_SUMS_H
