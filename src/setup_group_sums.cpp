// Sums by group of the products of two matrices' columns, in one pass over
// the observations and without a vector of their length: the per-group
// crossproducts from which the mixed model's default prior and starting
// estimates are formed. Each sum adds its terms in the order of the
// observations, as rowsum() does.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>

// group: one 0-based group index per observation (an index outside
// 0 ... n_groups - 1 counts in no group); left: n x a; right: n x b.
// Returns the n_groups x (a * b) matrix whose column k + a * l holds the
// sums of left[, k] * right[, l].
extern "C" SEXP group_crossproducts(SEXP group, SEXP n_groups, SEXP left,
                                    SEXP right) {
  const R_xlen_t n = Rf_nrows(left);
  const int a = Rf_ncols(left);
  const int b = Rf_ncols(right);
  const int groups = Rf_asInteger(n_groups);
  if (XLENGTH(group) != n || Rf_nrows(right) != n) {
    Rf_error("group_crossproducts: the arguments must have the same rows");
  }
  const int* index = INTEGER(group);
  const double* x = REAL(left);
  const double* w = REAL(right);
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, groups, a * b));
  double* out = REAL(result);
  std::fill(out, out + static_cast<R_xlen_t>(groups) * a * b, 0.0);
  for (int l = 0; l < b; ++l) {
    const double* w_l = w + l * n;
    for (int k = 0; k < a; ++k) {
      const double* x_k = x + k * n;
      double* column = out + static_cast<R_xlen_t>(k + a * l) * groups;
      for (R_xlen_t i = 0; i < n; ++i) {
        const int g = index[i];
        if (g >= 0 && g < groups) column[g] += x_k[i] * w_l[i];
      }
    }
  }
  UNPROTECT(1);
  return result;
}
