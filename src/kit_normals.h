// Many standard normals from the generator at once, the same values in the
// same order as as many calls of generator.rnorm(0.0, 1.0), with the
// costly part spread over threads.
//
// The generator's normals come by the polar method in pairs: uniforms
// until a point falls inside the unit circle, then one logarithm, one
// square root and one division turn the point into two normals, the
// second kept for the next call. Here the uniforms and the rejections run
// on the calling thread, in the generator's order; the transforms of the
// accepted points, which are most of the time, run in fixed blocks on the
// workers, which see only plain arrays. The generator is left holding the
// second normal of a last pair exactly when the calls would have left it.
#ifndef SYLVETRA_KIT_NORMALS_H
#define SYLVETRA_KIT_NORMALS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kit_blocks.h"
#include "sylvetra.h"

namespace sylvetra {
namespace kit {

// The generator's cache of the second normal of a pair, reached through
// pointers to its members.
struct NormalCache : Generator {
  using Base = scythe::rng<scythe::mersenne>;
  static int Base::*count() { return &NormalCache::rnorm_count_; }
  static double Base::*second() { return &NormalCache::x2_; }
};

constexpr std::size_t kPairsPerBlock = 1024;

// out[0 ... count - 1] = count draws of generator.rnorm(0.0, 1.0).
// `points` is scratch (resized as needed) that the caller keeps between
// calls.
inline void standard_normals(Generator& generator, double* out,
                             std::size_t count, int threads,
                             std::vector<double>* points) {
  int& pending = generator.*NormalCache::count();
  double& second = generator.*NormalCache::second();
  std::size_t k = 0;
  if (count > 0 && pending == 2) {
    out[k++] = 0.0 + second * 1.0;
    pending = 1;
  }
  const std::size_t pairs = (count - k + 1) / 2;
  points->resize(3 * pairs);
  double* const point = points->data();
  for (std::size_t i = 0; i < pairs; ++i) {
    double nu1, nu2, rsquared;
    do {
      nu1 = -1 + 2 * generator.runif();
      nu2 = -1 + 2 * generator.runif();
      rsquared = ::pow(nu1, 2) + ::pow(nu2, 2);
    } while (rsquared >= 1 || rsquared == 0.0);
    point[3 * i] = nu1;
    point[3 * i + 1] = nu2;
    point[3 * i + 2] = rsquared;
  }
  const std::size_t blocks = block_count(pairs, kPairsPerBlock);
  double* const target = out + k;
  const std::size_t wanted = count - k;
  for_each_block(blocks, worker_count(threads, blocks, 2),
                 [&](std::size_t b) {
    const std::size_t end = std::min(pairs, (b + 1) * kPairsPerBlock);
    for (std::size_t i = b * kPairsPerBlock; i < end; ++i) {
      const double rsquared = point[3 * i + 2];
      const double sqrt_term = std::sqrt(-2 * std::log(rsquared) / rsquared);
      target[2 * i] = 0.0 + point[3 * i] * sqrt_term * 1.0;
      // The second of an odd last pair is kept in place of the first.
      if (2 * i + 1 < wanted) {
        target[2 * i + 1] = 0.0 + point[3 * i + 1] * sqrt_term * 1.0;
      } else {
        point[3 * i + 2] = point[3 * i + 1] * sqrt_term;
      }
    }
  });
  if (pairs > 0 && 2 * pairs > wanted) {
    second = point[3 * (pairs - 1) + 2];
    pending = 2;
  }
}

}  // namespace kit
}  // namespace sylvetra

#endif  // SYLVETRA_KIT_NORMALS_H
