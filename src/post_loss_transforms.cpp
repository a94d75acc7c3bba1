// The element-wise transforms of the deforestation model's linear
// predictor eta over an interval T, for blocks of draws x units:
//   loss_probability_block:    1 - (1 - theta)^T = -expm1(T log(1 - theta)),
//                              theta = invlogit(eta)
//   loss_log_likelihood_block: the log-likelihood of the 0/1 outcome.
// Each gives the same doubles as the R expressions they replace (plogis()
// with log.p = TRUE, expm1(), log() and ifelse() of R), including NA and
// NaN, which stay apart as in R. The interval and the outcome are recycled
// along the linear predictor, each value covering `each` consecutive
// elements (1 for vectors of units, the number of draws for a draws x units
// block, so that one value per unit is enough).
#include <cstddef>

#include "kit_loss_terms.h"
#include "post_block_transforms.h"

namespace {

using sylvetra::loss::log_likelihood;
using sylvetra::loss::loss_probability;
using sylvetra::blocks::Recycled;
using sylvetra::blocks::checked_length;
using sylvetra::blocks::recycled;
using sylvetra::blocks::transform;

}  // namespace

extern "C" SEXP loss_probability_block(SEXP linear_predictor, SEXP interval,
                                       SEXP each, SEXP threads) {
  const char* const routine = "loss_probability_block";
  const Recycled years =
      recycled(routine, "interval", interval, each,
               checked_length(routine, linear_predictor));
  return transform(routine, linear_predictor, threads,
                   [&](const double* eta, double* out, std::size_t count,
                       std::size_t first) {
                     Recycled::Cursor year(years, first);
                     for (std::size_t i = 0; i < count; ++i, year.advance()) {
                       out[i] = loss_probability(eta[i], year.value());
                     }
                   });
}

extern "C" SEXP loss_log_likelihood_block(SEXP outcome, SEXP linear_predictor,
                                          SEXP interval, SEXP each,
                                          SEXP threads) {
  const char* const routine = "loss_log_likelihood_block";
  const std::size_t n = checked_length(routine, linear_predictor);
  const Recycled outcomes = recycled(routine, "outcome", outcome, each, n);
  const Recycled years = recycled(routine, "interval", interval, each, n);
  return transform(routine, linear_predictor, threads,
                   [&](const double* eta, double* out, std::size_t count,
                       std::size_t first) {
                     Recycled::Cursor lost(outcomes, first);
                     Recycled::Cursor year(years, first);
                     for (std::size_t i = 0; i < count;
                          ++i, lost.advance(), year.advance()) {
                       out[i] =
                           log_likelihood(lost.value(), eta[i], year.value());
                     }
                   });
}
