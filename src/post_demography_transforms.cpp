// The post-processing transforms of the demography models, for blocks of
// draws x units:
//   group_effect_terms:           the linear predictor plus each unit's
//                                 group effects, x'beta + w'u_g;
//   normal_log_likelihood_block:  the normal log-density of every unit's
//                                 response around it.
// Each gives the same doubles as the R expressions they replace (given with
// each routine), element by element on several threads.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kit_normal_terms.h"
#include "post_block_transforms.h"

namespace {

using sylvetra::blocks::checked_length;
using sylvetra::blocks::Recycled;
using sylvetra::blocks::recycled;
using sylvetra::blocks::transform;

// R's missing values: NA is the NaN whose low word is 1954.
struct MissingValues {
  double na;
  double nan;
};

bool is_na(double x) {
  if (!std::isnan(x))
    return false;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & 0xffffffffu) == 1954u;
}

// R's dnorm(x, mu, sigma, log = TRUE), step for step: NA if any input is
// NA, else NaN if any is NaN, as R's vectorised call gives them; a negative
// sigma gives NaN (R also warns, but the standard deviations here are
// square roots of variances).
double normal_log_density(double x, double mu, double sigma,
                          const MissingValues &missing) {
  if (std::isnan(x) || std::isnan(mu) || std::isnan(sigma)) {
    return is_na(x) || is_na(mu) || is_na(sigma) ? missing.na : missing.nan;
  }
  const double infinity = std::numeric_limits<double>::infinity();
  if (sigma < 0)
    return std::numeric_limits<double>::quiet_NaN();
  if (!std::isfinite(sigma))
    return -infinity;
  if (!std::isfinite(x) && mu == x) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (sigma == 0)
    return x == mu ? infinity : -infinity;
  return sylvetra::normal::log_density(x, mu, sigma, std::log(sigma));
}

const double *double_matrix(const char *routine, const char *name, SEXP x,
                            std::size_t rows, std::size_t columns) {
  if (TYPEOF(x) != REALSXP ||
      static_cast<std::size_t>(XLENGTH(x)) != rows * columns) {
    Rf_error("%s: `%s` must be a double vector of %zu x %zu elements", routine,
             name, rows, columns);
  }
  return REAL_RO(x);
}

} // namespace

// normal_log_likelihood_block(response, linear_predictor, sd, threads):
//   matrix(stats::dnorm(rep(response, each = nrow(linear_predictor)),
//     linear_predictor, sd, log = TRUE), nrow(linear_predictor))
// for a draws x units matrix `linear_predictor`, one response per unit and
// one standard deviation per draw.
extern "C" SEXP normal_log_likelihood_block(SEXP response,
                                            SEXP linear_predictor, SEXP sd,
                                            SEXP threads) {
  const char *const routine = "normal_log_likelihood_block";
  const std::size_t n = checked_length(routine, linear_predictor);
  const std::size_t draws =
      Rf_isMatrix(linear_predictor) ? Rf_nrows(linear_predictor) : n;
  SEXP each =
      PROTECT(Rf_ScalarInteger(static_cast<int>(draws == 0 ? 1 : draws)));
  SEXP one = PROTECT(Rf_ScalarInteger(1));
  const Recycled responses = recycled(routine, "response", response, each, n);
  const Recycled sds = recycled(routine, "sd", sd, one, n);
  const MissingValues missing{NA_REAL, R_NaN};
  SEXP result = transform(
      routine, linear_predictor, threads,
      [&](const double *eta, double *out, std::size_t count,
          std::size_t first) {
        Recycled::Cursor y(responses, first);
        Recycled::Cursor sigma(sds, first);
        for (std::size_t i = 0; i < count; ++i, y.advance(), sigma.advance()) {
          out[i] =
              normal_log_density(y.value(), eta[i], sigma.value(), missing);
        }
      });
  UNPROTECT(2);
  return result;
}

// group_effect_terms(linear_predictor, effects, position, random_design,
// threads): the draws x units matrix `linear_predictor` (the chains' draws
// one after the other) plus, for every unit i and term e in turn,
//   effects[[c]][k, position[i], e] * random_design[i, e]
// where `effects` holds one draws x groups x terms array per chain, whose
// draws fill the matrix's rows in that order, `position` the 1-based group
// of every unit within those arrays and `random_design` the units x terms
// matrix of the units' random-effect design.
extern "C" SEXP group_effect_terms(SEXP linear_predictor, SEXP effects,
                                   SEXP position, SEXP random_design,
                                   SEXP threads) {
  const char *const routine = "group_effect_terms";
  if (!Rf_isMatrix(linear_predictor) || TYPEOF(linear_predictor) != REALSXP) {
    Rf_error("%s: `linear_predictor` must be a double matrix", routine);
  }
  const std::size_t draws = Rf_nrows(linear_predictor);
  const std::size_t units = Rf_ncols(linear_predictor);
  if (TYPEOF(position) != INTSXP ||
      static_cast<std::size_t>(XLENGTH(position)) != units) {
    Rf_error("%s: `position` must be %zu integers", routine, units);
  }
  if (!Rf_isMatrix(random_design) || Rf_nrows(random_design) != units) {
    Rf_error("%s: `random_design` must be a matrix of %zu rows", routine,
             units);
  }
  const std::size_t q = Rf_ncols(random_design);
  const double *w =
      double_matrix(routine, "random_design", random_design, units, q);
  if (TYPEOF(effects) != VECSXP) {
    Rf_error("%s: `effects` must be a list of arrays", routine);
  }
  // Per row of the matrix, its chain's array and the row within it.
  const std::size_t n_chains = static_cast<std::size_t>(XLENGTH(effects));
  std::vector<const double *> chain_effects(n_chains);
  std::vector<std::size_t> chain_draws(n_chains);
  std::size_t groups = 0;
  std::size_t total = 0;
  for (std::size_t c = 0; c < n_chains; ++c) {
    SEXP array = VECTOR_ELT(effects, c);
    SEXP dim = Rf_getAttrib(array, R_DimSymbol);
    if (TYPEOF(array) != REALSXP || TYPEOF(dim) != INTSXP ||
        XLENGTH(dim) != 3 || static_cast<std::size_t>(INTEGER(dim)[2]) != q ||
        (c > 0 && static_cast<std::size_t>(INTEGER(dim)[1]) != groups)) {
      Rf_error("%s: `effects` must hold draws x groups x %zu double arrays "
               "with the same groups",
               routine, q);
    }
    groups = INTEGER(dim)[1];
    chain_draws[c] = INTEGER(dim)[0];
    chain_effects[c] = REAL_RO(array);
    total += chain_draws[c];
  }
  if (total != draws) {
    Rf_error("%s: the arrays of `effects` hold %zu draws, not %zu", routine,
             total, draws);
  }
  const int *group = INTEGER_RO(position);
  for (std::size_t i = 0; i < units; ++i) {
    if (group[i] == NA_INTEGER || group[i] < 1 ||
        static_cast<std::size_t>(group[i]) > groups) {
      Rf_error("%s: `position` must be group numbers in 1 ... %zu", routine,
               groups);
    }
  }
  const int requested = sylvetra::frame::thread_argument(routine, threads);

  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(draws),
                                       static_cast<int>(units)));
  const double *eta = REAL_RO(linear_predictor);
  double *out = REAL(result);
  // Blocks of whole units (columns), about as many elements as a block of
  // the element-wise transforms.
  const std::size_t per_block = std::max<std::size_t>(
      1, sylvetra::blocks::kElementsPerBlock / std::max<std::size_t>(1, draws));
  const std::size_t blocks = sylvetra::kit::block_count(units, per_block);
  const int workers = sylvetra::kit::worker_count(
      requested, blocks, sylvetra::blocks::kBlocksPerWorker);
  sylvetra::kit::for_each_block(blocks, workers, [&](std::size_t block) {
    const std::size_t end = std::min(units, (block + 1) * per_block);
    for (std::size_t i = block * per_block; i < end; ++i) {
      const std::size_t g = static_cast<std::size_t>(group[i] - 1);
      double *column = out + i * draws;
      std::copy(eta + i * draws, eta + (i + 1) * draws, column);
      std::size_t row = 0;
      for (std::size_t c = 0; c < n_chains; ++c) {
        const std::size_t K = chain_draws[c];
        for (std::size_t e = 0; e < q; ++e) {
          const double weight = w[i + e * units];
          const double *b = chain_effects[c] + g * K + e * K * groups;
          for (std::size_t k = 0; k < K; ++k)
            column[row + k] += b[k] * weight;
        }
        row += K;
      }
    }
  });
  UNPROTECT(1);
  return result;
}
