// Summaries of the chance of forest loss over the cells of a map block,
// fused with its computation so that no draws x cells matrix is formed:
// for each cell, the chance of loss 1 - (1 - invlogit(x beta))^T of every
// draw goes into one buffer of the size of the draws, from which the mean,
// the bounds of the equal-tailed interval and, if asked, the standard
// deviation and the share of draws above a threshold are taken.
//
// The arithmetic is R's: the linear predictor sums x_k beta_k in the order
// of the covariates from zero (as the reference BLAS does for x %*% beta),
// the chance of loss is the one of predict() (kit_loss_terms.h), the mean is
// accumulated in long double (as colMeans()) and the bounds are the type 7
// quantiles of quantile().
#include <algorithm>
#include <cmath>

#include "kit_loss_terms.h"
#include "sylvetra.h"

namespace {

// The type 7 quantile at probability `probability` of the `n` values in
// [first, first + n), found by selection; `first` is reordered, and the
// values before `from` are already all at most the quantile's lower order
// statistic (0 for none). Returns the (0-based) lower order statistic's
// position in `*lower_position`.
double select_quantile(double* first, R_xlen_t n, double probability,
                       R_xlen_t from, R_xlen_t* lower_position) {
  const double index = 1 + (n - 1) * probability;
  const R_xlen_t lo = static_cast<R_xlen_t>(std::floor(index)) - 1;
  const double h = index - (lo + 1);
  std::nth_element(first + from, first + lo, first + n);
  *lower_position = lo;
  const double below = first[lo];
  if (h <= 0 || lo + 1 >= n) return below;
  const double above = *std::min_element(first + lo + 1, first + n);
  if (above == below) return below;
  return (1 - h) * below + h * above;
}

}  // namespace

// coefficients: draws x p; design: cells x p; interval: one per cell;
// probabilities: the two tails; with_sd: 0 or 1; threshold: NA for none.
// Returns a cells x (3 + with_sd + has threshold) matrix.
extern "C" SEXP loss_map_summaries(SEXP coefficients, SEXP design,
                                   SEXP interval, SEXP probabilities,
                                   SEXP with_sd, SEXP threshold) {
  const R_xlen_t draws = Rf_nrows(coefficients);
  const int p = Rf_ncols(coefficients);
  const R_xlen_t cells = Rf_nrows(design);
  const double* beta = REAL(coefficients);
  const double* x = REAL(design);
  const double* years = REAL(interval);
  const double tails[2] = {REAL(probabilities)[0], REAL(probabilities)[1]};
  const bool sd = LOGICAL(with_sd)[0] == 1;
  const double cut = REAL(threshold)[0];
  const bool exceedance = !ISNAN(cut);
  const int columns = 3 + (sd ? 1 : 0) + (exceedance ? 1 : 0);
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, cells, columns));
  double* out = REAL(result);
  double* loss = reinterpret_cast<double*>(R_alloc(draws > 0 ? draws : 1,
                                                   sizeof(double)));
  for (R_xlen_t cell = 0; cell < cells; ++cell) {
    long double sum = 0;
    for (R_xlen_t s = 0; s < draws; ++s) {
      double eta = 0;
      for (int k = 0; k < p; ++k) {
        const double value = x[cell + k * cells];
        if (value != 0) eta += value * beta[s + k * draws];
      }
      loss[s] = sylvetra::loss::loss_probability(eta, years[cell]);
      sum += loss[s];
    }
    const double mean = static_cast<double>(sum / draws);
    out[cell] = mean;
    int column = 3;
    if (sd) {
      long double squares = 0;
      for (R_xlen_t s = 0; s < draws; ++s) {
        squares += (loss[s] - mean) * (loss[s] - mean);
      }
      out[cell + column * cells] =
          draws > 1 ? std::sqrt(static_cast<double>(squares / (draws - 1)))
                    : NA_REAL;
      ++column;
    }
    if (exceedance) {
      R_xlen_t above = 0;
      for (R_xlen_t s = 0; s < draws; ++s) above += loss[s] > cut;
      out[cell + column * cells] =
          static_cast<double>(static_cast<long double>(above) / draws);
    }
    R_xlen_t lower_position = 0;
    out[cell + cells] =
        select_quantile(loss, draws, tails[0], 0, &lower_position);
    out[cell + 2 * cells] = select_quantile(loss, draws, tails[1],
                                            lower_position, &lower_position);
  }
  UNPROTECT(1);
  return result;
}
