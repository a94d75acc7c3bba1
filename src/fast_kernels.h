// What the fast samplers share: fixed blocks of work spread over threads,
// sums formed block by block in a fixed order, and small dense algebra on
// caller-owned column-major arrays.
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
// child forked from a process that had started threads.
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

// ---- Small dense algebra (k x k, column-major) ----------------------------

// In place: the lower Cholesky factor of a (upper triangle set to 0).
// Returns false when a is not positive definite.
inline bool cholesky_in_place(double* a, unsigned int k) {
  for (unsigned int j = 0; j < k; ++j) {
    double d = a[j + j * k];
    for (unsigned int m = 0; m < j; ++m) d -= a[j + m * k] * a[j + m * k];
    if (!(d > 0.0)) return false;
    const double root = std::sqrt(d);
    a[j + j * k] = root;
    for (unsigned int i = j + 1; i < k; ++i) {
      double h = a[i + j * k];
      for (unsigned int m = 0; m < j; ++m) h -= a[i + m * k] * a[j + m * k];
      a[i + j * k] = h / root;
      a[j + i * k] = 0.0;
    }
  }
  return true;
}

// x = L^-1 x for the lower factor L.
inline void solve_lower(const double* l, unsigned int k, double* x) {
  for (unsigned int i = 0; i < k; ++i) {
    double sum = x[i];
    for (unsigned int j = 0; j < i; ++j) sum -= l[i + j * k] * x[j];
    x[i] = sum / l[i + i * k];
  }
}

// x = L'^-1 x for the lower factor L.
inline void solve_upper_transposed(const double* l, unsigned int k,
                                   double* x) {
  for (unsigned int i = k; i-- > 0;) {
    double sum = x[i];
    for (unsigned int j = i + 1; j < k; ++j) sum -= l[j + i * k] * x[j];
    x[i] = sum / l[i + i * k];
  }
}

// inverse = (L L')^-1 for the lower factor L; column is k scratch doubles.
inline void inverse_from_factor(const double* l, unsigned int k,
                                double* inverse, double* column) {
  for (unsigned int c = 0; c < k; ++c) {
    for (unsigned int i = 0; i < k; ++i) column[i] = i == c ? 1.0 : 0.0;
    solve_lower(l, k, column);
    solve_upper_transposed(l, k, column);
    for (unsigned int i = 0; i < k; ++i) inverse[i + c * k] = column[i];
  }
  // Exactly symmetric, so that a factorisation of it sees one matrix.
  for (unsigned int c = 0; c < k; ++c) {
    for (unsigned int i = c + 1; i < k; ++i) {
      const double mean = 0.5 * (inverse[i + c * k] + inverse[c + i * k]);
      inverse[i + c * k] = mean;
      inverse[c + i * k] = mean;
    }
  }
}

// u' B v for the rows x cols matrix B.
inline double bilinear_form(const double* u, const double* b,
                            unsigned int rows, unsigned int cols,
                            const double* v) {
  double sum = 0.0;
  for (unsigned int j = 0; j < cols; ++j) {
    double column = 0.0;
    for (unsigned int i = 0; i < rows; ++i) column += b[i + j * rows] * u[i];
    sum += column * v[j];
  }
  return sum;
}

// sum_ij |u_i B_ij v_j| for the rows x cols matrix B.
inline double absolute_bilinear_form(const double* u, const double* b,
                                     unsigned int rows, unsigned int cols,
                                     const double* v) {
  double sum = 0.0;
  for (unsigned int j = 0; j < cols; ++j) {
    for (unsigned int i = 0; i < rows; ++i) {
      sum += std::fabs(b[i + j * rows] * u[i] * v[j]);
    }
  }
  return sum;
}

// v' A v for the k x k matrix A.
inline double quadratic_form(const double* a, unsigned int k,
                             const double* v) {
  return bilinear_form(v, a, k, k, v);
}

// sum_ij |v_i A_ij v_j|: the size of the terms that v' A v adds up.
inline double absolute_quadratic_form(const double* a, unsigned int k,
                                      const double* v) {
  return absolute_bilinear_form(v, a, k, k, v);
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

inline double dot(const double* u, const double* v, unsigned int k) {
  double sum = 0.0;
  for (unsigned int i = 0; i < k; ++i) sum += u[i] * v[i];
  return sum;
}

}  // namespace fast
}  // namespace sylvetra

#endif  // SYLVETRA_FAST_KERNELS_H
