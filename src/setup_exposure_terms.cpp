// Sums over the units of the deforestation model's log-likelihood, in one
// pass over the design and without a vector of the units' length: the
// log-likelihood, gradient and information at one coefficient vector for
// Newton's method towards the posterior mode, and the deviance at every
// row of a coefficient matrix.
//
// The arithmetic is that of the R expressions these sums replace, so that
// they give the same bits: the linear predictor sums beta_k x_k in the
// order of the covariates from zero and X'v sums x_i v_i in the order of
// the units (as the reference BLAS does for x %*% beta and crossprod()),
// the per-unit terms are those of R's plogis(), expm1() and log()
// (kit_loss_terms.h), sum() and colSums() accumulate in long double, and the
// information is summed over blocks of rows as before.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include "kit_loss_terms.h"

namespace {

using sylvetra::loss::log_kept;
using sylvetra::loss::log_likelihood;
using sylvetra::loss::log_lost;

struct UnitData {
  R_xlen_t n;
  int p;
  const int* outcome;
  const double* design;
  const double* interval;
};

UnitData unit_data(SEXP outcome, SEXP design, SEXP interval, int p) {
  if (TYPEOF(outcome) != INTSXP || TYPEOF(design) != REALSXP ||
      TYPEOF(interval) != REALSXP || !Rf_isMatrix(design)) {
    Rf_error("exposure terms: integer outcome, double design and interval");
  }
  const R_xlen_t n = Rf_nrows(design);
  if (XLENGTH(outcome) != n || XLENGTH(interval) != n ||
      Rf_ncols(design) != p) {
    Rf_error("exposure terms: the arguments do not match in size");
  }
  return {n, p, INTEGER(outcome), REAL(design), REAL(interval)};
}

double linear_predictor(const UnitData& data, R_xlen_t i, const double* beta,
                        R_xlen_t stride) {
  double eta = 0;
  for (int k = 0; k < data.p; ++k) {
    eta += beta[k * stride] * data.design[i + k * data.n];
  }
  return eta;
}

// What sum() returns for the long double sum `s`.
double as_sum(long double s) {
  if (s > DBL_MAX) return R_PosInf;
  if (s < -DBL_MAX) return R_NegInf;
  return static_cast<double>(s);
}

}  // namespace

extern "C" {

// The log-likelihood summed over the units at `coefficients`, its gradient
// X' slope and the information X' diag(max(weight, 0)) X, where slope and
// weight are each unit's first derivative and the negative of its second
// derivative with respect to eta. For a lost unit, with g = T theta and p
// its chance of loss, the first derivative is r = g (1 - p) / p and the
// second r (1 - theta) - r g / p; both tend to their limits 1 and 0 where
// p rounds to 0. The information is summed within blocks of `block_rows`
// rows, and the blocks' sums are added in turn.
SEXP exposure_mode_terms(SEXP outcome, SEXP design, SEXP interval,
                         SEXP coefficients, SEXP block_rows) {
  const int p = static_cast<int>(XLENGTH(coefficients));
  const UnitData data = unit_data(outcome, design, interval, p);
  const double* beta = REAL(coefficients);
  const R_xlen_t block = Rf_asInteger(block_rows);
  if (block < 1) Rf_error("exposure_mode_terms: `block_rows` must be >= 1");

  SEXP gradient_out = PROTECT(Rf_allocVector(REALSXP, p));
  SEXP information_out = PROTECT(Rf_allocMatrix(REALSXP, p, p));
  double* gradient = REAL(gradient_out);
  double* information = REAL(information_out);
  for (int k = 0; k < p; ++k) gradient[k] = 0;
  for (int k = 0; k < p * p; ++k) information[k] = 0;
  std::vector<double> block_sum(static_cast<size_t>(p) * p);
  std::vector<double> scaled(p);
  long double log_likelihood = 0;

  for (R_xlen_t first = 0; first < data.n; first += block) {
    const R_xlen_t end = std::min(data.n, first + block);
    std::fill(block_sum.begin(), block_sum.end(), 0.0);
    for (R_xlen_t i = first; i < end; ++i) {
      const double eta = linear_predictor(data, i, beta, 1);
      const double t = data.interval[i];
      const double theta = Rf_plogis(eta, 0.0, 1.0, 1, 0);
      const double kept = log_kept(eta, t);
      const double g = t * theta;
      double unit_value = kept;
      double slope = -g;
      double weight = g * (1 - theta);
      if (data.outcome[i] == 1) {
        const double loss = -std::expm1(kept);
        const double ratio = loss == 0 ? 1 : g * (1 - loss) / loss;
        weight = loss == 0 ? 0 : ratio * (g / loss - (1 - theta));
        unit_value = log_lost(eta, t, kept);
        slope = ratio;
      }
      log_likelihood += unit_value;
      for (int k = 0; k < p; ++k) {
        gradient[k] += data.design[i + k * data.n] * slope;
      }
      if (!(weight < 0)) {
        const double root = std::sqrt(weight);
        for (int k = 0; k < p; ++k) {
          scaled[k] = data.design[i + k * data.n] * root;
        }
        for (int l = 0; l < p; ++l) {
          for (int k = 0; k <= l; ++k) {
            block_sum[k + l * p] += scaled[k] * scaled[l];
          }
        }
      }
    }
    for (int l = 0; l < p; ++l) {
      for (int k = 0; k <= l; ++k) {
        information[k + l * p] = information[k + l * p] + block_sum[k + l * p];
      }
    }
  }
  for (int l = 0; l < p; ++l) {
    for (int k = l + 1; k < p; ++k) {
      information[k + l * p] = information[l + k * p];
    }
  }

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(result, 0, Rf_ScalarReal(as_sum(log_likelihood)));
  SET_VECTOR_ELT(result, 1, gradient_out);
  SET_VECTOR_ELT(result, 2, information_out);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("log_likelihood"));
  SET_STRING_ELT(names, 1, Rf_mkChar("gradient"));
  SET_STRING_ELT(names, 2, Rf_mkChar("information"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(4);
  return result;
}

// -2 times the log-likelihood at every row of the draws x p matrix
// `coefficients`, the units summed within runs of `chunk_units` units (in
// long double, as colSums()) and the runs' sums added in turn.
SEXP exposure_deviances(SEXP outcome, SEXP design, SEXP interval,
                        SEXP coefficients, SEXP chunk_units) {
  if (TYPEOF(coefficients) != REALSXP || !Rf_isMatrix(coefficients)) {
    Rf_error("exposure_deviances: `coefficients` must be a double matrix");
  }
  const R_xlen_t draws = Rf_nrows(coefficients);
  const UnitData data = unit_data(outcome, design, interval,
                                  Rf_ncols(coefficients));
  const double* beta = REAL(coefficients);
  const R_xlen_t chunk = static_cast<R_xlen_t>(Rf_asReal(chunk_units));
  if (chunk < 1) Rf_error("exposure_deviances: `chunk_units` must be >= 1");

  SEXP result = PROTECT(Rf_allocVector(REALSXP, draws));
  double* total = REAL(result);
  for (R_xlen_t s = 0; s < draws; ++s) total[s] = 0;
  for (R_xlen_t first = 0; first < data.n; first += chunk) {
    const R_xlen_t end = std::min(data.n, first + chunk);
    for (R_xlen_t s = 0; s < draws; ++s) {
      long double sum = 0;
      for (R_xlen_t i = first; i < end; ++i) {
        sum += log_likelihood(data.outcome[i],
                                   linear_predictor(data, i, beta + s, draws),
                                   data.interval[i]);
      }
      total[s] = total[s] + static_cast<double>(sum);
    }
  }
  for (R_xlen_t s = 0; s < draws; ++s) total[s] = -2 * total[s];
  UNPROTECT(1);
  return result;
}

}  // extern "C"
