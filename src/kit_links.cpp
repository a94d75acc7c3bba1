// Vectorised R access to the exported link functions. R's NA stays NA
// (its payload would not survive every libm call); NaN and infinities
// follow the formulas.
#include "kit_numerical.h"

namespace {

SEXP apply_elementwise(SEXP x, double (*link)(double)) {
  const R_xlen_t n = XLENGTH(x);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  const double* in = REAL(x);
  double* out = REAL(result);
  for (R_xlen_t i = 0; i < n; ++i) {
    out[i] = ISNA(in[i]) ? NA_REAL : link(in[i]);
  }
  UNPROTECT(1);
  return result;
}

}  // namespace

extern "C" SEXP logit_vector(SEXP x) { return apply_elementwise(x, logit); }

extern "C" SEXP invlogit_vector(SEXP x) {
  return apply_elementwise(x, invlogit);
}
