// Small dense algebra on caller-owned column-major arrays, for both
// engines: plain loops that allocate nothing. Each function keeps its own
// order of floating-point operations, since the outputs of both engines
// are fixed to the bit; the two families below round differently and are
// not interchangeable.
//
// In namespace sylvetra, the exact engine's: each one performs the same
// floating-point operations, with the same operands in the same order, as
// the matrix-library call it stands for, and so gives the same bits:
// - a product starts every element at 0 and adds lhs(i, l) * rhs(l, j)
//   (as rhs(l, j) * lhs(i, l)) in order of l, except that a 1 x 1 operand
//   makes it an element-wise product without that zero start;
// - the Cholesky factor and the inverse from it follow the library's
//   column-major factorisation and its two triangular solves per column.
//
// In namespace sylvetra::kit, for the fast engine, set-up and
// post-processing: factorisations that report a matrix that is not
// positive definite instead of raising, solves in place, and the forms
// the fast engine's sufficient statistics are made of.
#ifndef SYLVETRA_KIT_ALGEBRA_H
#define SYLVETRA_KIT_ALGEBRA_H

#include <cmath>
#include <cstddef>
#include <vector>

namespace sylvetra {

// ---- In the matrix library's order (exact engine) -------------------------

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

// Row r of the rows x cols matrix m times the cols x 1 vector v, as the
// library's product forms it (element-wise when cols is 1).
inline double small_row_product(const double* m, unsigned int rows,
                                unsigned int cols, unsigned int r,
                                const double* v) {
  if (cols == 1) return m[r] * v[0];
  double sum = 0.0;
  for (unsigned int l = 0; l < cols; ++l) sum += v[l] * m[r + l * rows];
  return sum;
}

// out = W' v for the rows x cols matrix W and the rows x 1 vector v, as
// the library's product of the transpose forms it.
inline void small_product_transposed(const double* w, unsigned int rows,
                                     unsigned int cols, const double* v,
                                     double* out) {
  if (rows == 1) {
    for (unsigned int e = 0; e < cols; ++e) out[e] = w[e] * v[0];
    return;
  }
  for (unsigned int e = 0; e < cols; ++e) {
    double sum = 0.0;
    for (unsigned int r = 0; r < rows; ++r) sum += v[r] * w[r + e * rows];
    out[e] = sum;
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

// ---- In the fast engine's order (also set-up's and post-processing's) ----

namespace kit {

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

// u' v for k-long u and v.
inline double dot(const double* u, const double* v, unsigned int k) {
  double sum = 0.0;
  for (unsigned int i = 0; i < k; ++i) sum += u[i] * v[i];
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

}  // namespace kit

}  // namespace sylvetra

#endif  // SYLVETRA_KIT_ALGEBRA_H
