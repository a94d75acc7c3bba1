// The matrix library's small dense operations written as plain loops over
// caller-owned column-major arrays, so that per-group work allocates
// nothing. Each one performs the same floating-point operations, with the
// same operands in the same order, as the library call it stands for, and
// so gives the same bits:
// - a product starts every element at 0 and adds lhs(i, l) * rhs(l, j)
//   (as rhs(l, j) * lhs(i, l)) in order of l, except that a 1 x 1 operand
//   makes it an element-wise product without that zero start;
// - the Cholesky factor and the inverse from it follow the library's
//   column-major factorisation and its two triangular solves per column.
#ifndef SYLVETRA_SMALL_ALGEBRA_H
#define SYLVETRA_SMALL_ALGEBRA_H

#include <cmath>
#include <vector>

namespace sylvetra {

// out = lhs * rhs; lhs is lhs_rows x lhs_cols, rhs is rhs_rows x rhs_cols.
inline void small_product(const double* lhs, unsigned int lhs_rows,
                          unsigned int lhs_cols, const double* rhs,
                          unsigned int rhs_rows, unsigned int rhs_cols,
                          double* out) {
  if (lhs_rows * lhs_cols == 1) {
    for (unsigned int i = 0; i < rhs_rows * rhs_cols; ++i) {
      out[i] = lhs[0] * rhs[i];
    }
    return;
  }
  if (rhs_rows * rhs_cols == 1) {
    for (unsigned int i = 0; i < lhs_rows * lhs_cols; ++i) {
      out[i] = lhs[i] * rhs[0];
    }
    return;
  }
  for (unsigned int j = 0; j < rhs_cols; ++j) {
    for (unsigned int i = 0; i < lhs_rows; ++i) {
      double sum = 0.0;
      for (unsigned int l = 0; l < lhs_cols; ++l) {
        sum += rhs[l + j * rhs_rows] * lhs[i + l * lhs_rows];
      }
      out[i + j * lhs_rows] = sum;
    }
  }
}

// factor = the lower Cholesky factor of the k x k matrix a, zeros above.
inline void small_cholesky(const double* a, unsigned int k, double* factor) {
  for (unsigned int j = 0; j < k; ++j) {
    for (unsigned int i = j; i < k; ++i) {
      double h = a[i + j * k];
      for (unsigned int m = 0; m < j; ++m) {
        h -= factor[j + m * k] * factor[i + m * k];
      }
      if (i == j) {
        factor[j + j * k] = std::sqrt(h);
      } else {
        factor[i + j * k] = (1.0 / factor[j + j * k]) * h;
        factor[j + i * k] = 0.0;
      }
    }
  }
}

// inverse = (L L')^-1 for the k x k lower factor L, column by column:
// L y = e_c, then L' x = y. scratch holds 2 k doubles.
inline void small_inverse_from_factor(const double* factor, unsigned int k,
                                      double* inverse, double* scratch) {
  double* y = scratch;
  double* x = scratch + k;
  for (unsigned int c = 0; c < k; ++c) {
    for (unsigned int i = 0; i < k; ++i) {
      double sum = 0.0;
      for (unsigned int j = 0; j < i; ++j) sum += factor[i + j * k] * y[j];
      y[i] = ((i == c ? 1.0 : 0.0) - sum) / factor[i + i * k];
    }
    for (int i = static_cast<int>(k) - 1; i >= 0; --i) {
      double sum = 0.0;
      for (unsigned int j = i + 1; j < k; ++j) sum += factor[j + i * k] * x[j];
      x[i] = (y[i] - sum) / factor[i + i * k];
    }
    for (unsigned int l = 0; l < k; ++l) inverse[l + c * k] = x[l];
  }
}

// Work arrays of the small algebra for matrices up to k x k.
struct SmallWorkspace {
  explicit SmallWorkspace(unsigned int k) : factor(k * k), scratch(2 * k) {}
  std::vector<double> factor;
  std::vector<double> scratch;
};

// inverse = invpd(a, cholesky(a)) for the k x k matrix a.
inline void small_inverse_pd(const double* a, unsigned int k, double* inverse,
                             SmallWorkspace& work) {
  small_cholesky(a, k, work.factor.data());
  small_inverse_from_factor(work.factor.data(), k, inverse,
                            work.scratch.data());
}

}  // namespace sylvetra

#endif  // SYLVETRA_SMALL_ALGEBRA_H
