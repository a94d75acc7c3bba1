// Many standard normals from the generator at once, the same values in the
// same order as as many calls of generator.rnorm(0.0, 1.0), with the
// costly part left to be done on threads.
//
// The generator's normals come by the polar method in pairs: uniforms
// until a point falls inside the unit circle, then one logarithm, one
// square root and one division turn the point into two normals, the
// second kept for the next call. Here the uniforms and the rejections run
// on the calling thread, in the generator's order; the transforms of the
// accepted points, which are most of the time, run wherever the caller
// needs the normals (on worker threads, which see only plain arrays). The
// generator is left holding the second normal of a last pair exactly when
// the calls would have left it.
#ifndef SYLVETRA_KIT_NORMALS_H
#define SYLVETRA_KIT_NORMALS_H

#include <cmath>
#include <cstddef>
#include <vector>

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

// The uniforms of `count` normals, drawn on the calling thread: the
// generator's spare normal (when it holds one) and the accepted points.
struct NormalPoints {
  std::size_t count = 0;
  bool spare = false;  // normal 0 is spare_value
  double spare_value = 0.0;
  std::vector<double> points;  // nu1, nu2, nu1^2 + nu2^2 of each pair
};

// Draws the points of `count` normals into *normals, and leaves the
// generator holding the second normal of an odd last pair as the calls of
// rnorm would have.
inline void draw_normal_points(Generator& generator, std::size_t count,
                               NormalPoints* normals) {
  int& pending = generator.*NormalCache::count();
  double& second = generator.*NormalCache::second();
  normals->count = count;
  normals->spare = count > 0 && pending == 2;
  if (normals->spare) {
    normals->spare_value = second;
    pending = 1;
  }
  const std::size_t k = normals->spare ? 1 : 0;
  const std::size_t pairs = (count - k + 1) / 2;
  normals->points.resize(3 * pairs);
  double* const point = normals->points.data();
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
  if (2 * pairs > count - k) {
    const double* last = point + 3 * (pairs - 1);
    second = last[1] * std::sqrt(-2 * std::log(last[2]) / last[2]);
    pending = 2;
  }
}

// out[i - begin] = normal i for i = begin ... end - 1, each the value
// rnorm(0.0, 1.0) returns. Reads only the points: safe on any thread, and
// any split of 0 ... count - 1 gives the same values.
inline void transform_normals(const NormalPoints& normals, std::size_t begin,
                              std::size_t end, double* out) {
  const std::size_t k = normals.spare ? 1 : 0;
  const double* const point = normals.points.data();
  std::size_t i = begin;
  if (i < end && i < k) {
    out[0] = 0.0 + normals.spare_value * 1.0;
    ++i;
  }
  while (i < end) {
    const std::size_t pair = (i - k) / 2;
    const double* p = point + 3 * pair;
    const double sqrt_term = std::sqrt(-2 * std::log(p[2]) / p[2]);
    out[i - begin] = 0.0 + p[(i - k) % 2] * sqrt_term * 1.0;
    ++i;
    if (i < end && (i - k) % 2 == 1) {
      out[i - begin] = 0.0 + p[1] * sqrt_term * 1.0;
      ++i;
    }
  }
}

}  // namespace kit
}  // namespace sylvetra

#endif  // SYLVETRA_KIT_NORMALS_H
