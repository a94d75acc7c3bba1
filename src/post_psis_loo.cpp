// Pareto-smoothed importance-sampling leave-one-out, unit by unit, for a
// draws x units block of the pointwise log-likelihood: for every unit its
// relative efficiency over the chains, its smoothed log weights and Pareto
// k, its elpd_loo, Monte Carlo error and p_loo, with the arithmetic of the
// loo package's matrix methods (loo::relative_eff(), loo::psis(),
// loo::loo.matrix()) step for step. Long sums run in four interleaved
// partial sums and log1p() is taken through log(): both differ from R's
// arithmetic by a few units in the last place and take a fraction of its
// time. Every quantity belongs to one unit, so units are split
// over threads in fixed blocks and the results do not depend on the number
// of threads nor on how the units were cut into blocks by the caller.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "frame_call.h"
#include "kit_algebra.h"
#include "kit_blocks.h"
#include "kit_loss_terms.h"
#include "kit_normal_terms.h"
#include "sylvetra.h"

namespace {

typedef long double Accumulator;

// The sum of x[0 .. n - 1] in four interleaved partial sums.
double run_sum(const double *x, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += x[i];
    s1 += x[i + 1];
    s2 += x[i + 2];
    s3 += x[i + 3];
  }
  double sum = (s0 + s1) + (s2 + s3);
  for (; i < n; ++i)
    sum += x[i];
  return sum;
}

// R's mean(): a sum, then a second pass correcting it.
double r_mean(const double *x, std::size_t n) {
  double s = run_sum(x, n) / n;
  if (std::isfinite(s)) {
    double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      t0 += x[i] - s;
      t1 += x[i + 1] - s;
      t2 += x[i + 2] - s;
      t3 += x[i + 3] - s;
    }
    double t = (t0 + t1) + (t2 + t3);
    for (; i < n; ++i)
      t += x[i] - s;
    s += t / n;
  }
  return s;
}

// log1p(z) from log(1 + z), corrected for the rounding of 1 + z.
inline double log_one_plus(double z) {
  const double u = 1.0 + z;
  if (u == 1.0)
    return z;
  if (!std::isfinite(u) || u <= 0)
    return std::log1p(z);
  return std::log(u) * (z / (u - 1.0));
}

// R's var() of one vector: the mean as above, then the sum of squares of
// the deviations over n - 1.
double r_var(const double *x, std::size_t n) {
  if (n < 2)
    return std::numeric_limits<double>::quiet_NaN();
  Accumulator mean = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    mean += x[i];
  mean /= n;
  if (std::isfinite(static_cast<double>(mean))) {
    Accumulator t = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      t += (x[i] - mean);
    mean += t / n;
  }
  Accumulator sum = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    sum += (x[i] - mean) * (x[i] - mean);
  return static_cast<double>(sum / (n - 1));
}

// R's sum() of doubles.
double r_sum(const double *x, std::size_t n) {
  Accumulator s = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    s += x[i];
  return static_cast<double>(s);
}

// matrixStats::logSumExp(): the largest value plus log1p of the sum of the
// others' exponentials relative to it.
double log_sum_exp(const double *x, std::size_t n) {
  if (n == 0)
    return -std::numeric_limits<double>::infinity();
  std::size_t top = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (x[i] > x[top])
      top = i;
  }
  const double largest = x[top];
  if (!std::isfinite(largest))
    return largest;
  double sum = 0.0;
  for (std::size_t i = 0; i < top; ++i)
    sum += std::exp(x[i] - largest);
  for (std::size_t i = top + 1; i < n; ++i)
    sum += std::exp(x[i] - largest);
  return largest + std::log1p(sum);
}

// Puts `value` in place of the smallest element heap[0] of the min-heap of
// `n` elements and restores the heap.
void replace_smallest(double *heap, std::size_t n, double value) {
  std::size_t hole = 0;
  for (;;) {
    std::size_t child = 2 * hole + 1;
    if (child >= n)
      break;
    if (child + 1 < n && heap[child + 1] < heap[child])
      ++child;
    if (!(heap[child] < value))
      break;
    heap[hole] = heap[child];
    hole = child;
  }
  heap[hole] = value;
}

// The k-th largest of the n values x (0 < k <= n), with room for n doubles
// in `work`. The values above a threshold that a strided sample of them
// puts a few times k from the top are selected from; only when fewer than
// k pass does a min-heap of the k largest go over all of them.
double largest_value(const double *x, std::size_t n, std::size_t k,
                     double *work) {
  const std::size_t m = 128;
  // The sample's rank (from the top) of about three times the share k / n.
  const std::size_t rank = (3 * k * m + n - 1) / n + 4;
  if (n >= 4 * m && rank < m / 2) {
    for (std::size_t j = 0; j < m; ++j)
      work[j] = x[j * (n / m)];
    std::nth_element(work, work + (m - rank), work + m);
    const double threshold = work[m - rank];
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      work[count] = x[i];
      count += x[i] >= threshold;
    }
    if (count >= k) {
      std::nth_element(work, work + (count - k), work + count);
      return work[count - k];
    }
  }
  const auto greater = [](double a, double b) { return a > b; };
  std::copy(x, x + k, work);
  std::make_heap(work, work + k, greater);
  for (std::size_t i = k; i < n; ++i) {
    if (x[i] > work[0])
      replace_smallest(work, k, x[i]);
  }
  return work[0];
}

// loo's fft_next_good_size(): the smallest n' >= n whose only prime factors
// are 2, 3 and 5 (at least 2).
std::size_t next_good_size(std::size_t n) {
  if (n <= 2)
    return 2;
  for (;; ++n) {
    std::size_t m = n;
    while (m % 2 == 0)
      m /= 2;
    while (m % 3 == 0)
      m /= 3;
    while (m % 5 == 0)
      m /= 5;
    if (m <= 1)
      return n;
  }
}

// The relative efficiency of exp(log_lik) over `chains` chains of `n`
// draws each, one after the other, as loo's ess_rfun() forms it: the
// autocovariances of each chain (those of loo's zero-padded transform, which
// carry a factor good size / n), Geyer's initial positive and monotone
// sequences, over all draws. The lags are formed one at a time, only as far
// as the sequence goes. `work` holds at least chains * n + n doubles;
// the exponentials are left in `likelihood`.
double relative_efficiency(const double *log_lik, std::size_t chains,
                           std::size_t n, double *work, double *likelihood) {
  const std::size_t total = chains * n;
  double *centred = work;
  double *rho = work + total;
  std::vector<double> chain_mean(chains), lag_values(chains);
  const double scale =
      static_cast<double>(next_good_size(n)) / (static_cast<double>(n) * n);
  for (std::size_t c = 0; c < chains; ++c) {
    double *y = centred + c * n;
    for (std::size_t j = 0; j < n; ++j)
      y[j] = likelihood[c * n + j] = std::exp(log_lik[c * n + j]);
    const double mean = r_mean(y, n);
    chain_mean[c] = mean;
    for (std::size_t j = 0; j < n; ++j)
      y[j] -= mean;
  }
  // The mean over chains of the autocovariance at `lag`.
  auto mean_acov = [&](std::size_t lag) {
    for (std::size_t c = 0; c < chains; ++c) {
      const double* y = centred + c * n;
      lag_values[c] = sylvetra::kit::run_dot(y, y + lag, n - lag) * scale;
    }
    return r_mean(lag_values.data(), chains);
  };
  const double nd = static_cast<double>(n);
  const double mean_var = mean_acov(0) * nd / (nd - 1);
  double var_plus = mean_var * (nd - 1) / nd;
  if (chains > 1)
    var_plus += r_var(chain_mean.data(), chains);
  std::fill(rho, rho + n, 0.0);
  std::size_t t = 0;
  double even = 1;
  rho[0] = even;
  double odd = n > 1 ? 1 - (mean_var - mean_acov(1)) / var_plus
                     : std::numeric_limits<double>::quiet_NaN();
  if (n > 1)
    rho[1] = odd;
  while (static_cast<double>(t) < nd - 5 && !std::isnan(even + odd) &&
         even + odd > 0) {
    t += 2;
    even = 1 - (mean_var - mean_acov(t)) / var_plus;
    odd = 1 - (mean_var - mean_acov(t + 1)) / var_plus;
    if (even + odd >= 0) {
      rho[t] = even;
      rho[t + 1] = odd;
    }
  }
  const std::size_t max_t = t;
  if (even > 0)
    rho[max_t] = even;
  for (t = 0; t + 4 <= max_t;) {
    t += 2;
    if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) {
      rho[t] = (rho[t - 2] + rho[t - 1]) / 2;
      rho[t + 1] = rho[t];
    }
  }
  const double draws = static_cast<double>(total);
  // sum(rho_hat_t[1:max_t]) in R, which for max_t = 0 is rho_hat_t[1].
  const double head = r_sum(rho, max_t == 0 ? 1 : max_t);
  double tau = -1 + 2 * head + rho[max_t];
  const double floor_tau = 1 / std::log10(draws);
  if (!std::isnan(tau) && tau < floor_tau)
    tau = floor_tau;
  return draws / tau / draws;
}

// loo's gpdfit() (Zhang and Stephens' estimate with its weakly informative
// prior) of the sorted exceedances x; k is NaN-free (Inf when undefined).
void fit_generalized_pareto(const std::vector<double> &x, double *k_out,
                            double *sigma_out, std::vector<double> &scratch) {
  const std::size_t n = x.size();
  const double prior = 3;
  const std::size_t m = 30 + static_cast<std::size_t>(std::floor(std::sqrt(
                                 static_cast<double>(n))));
  const double xstar =
      x[static_cast<std::size_t>(std::floor(n / 4.0 + 0.5)) - 1];
  std::vector<double> theta(m), l_theta(m);
  scratch.resize(n);
  for (std::size_t j = 0; j < m; ++j) {
    theta[j] = 1 / x[n - 1] +
               (1 - std::sqrt(static_cast<double>(m) / ((j + 1) - 0.5))) /
                   prior / xstar;
    const double a = -theta[j];
    for (std::size_t i = 0; i < n; ++i)
      scratch[i] = log_one_plus(a * x[i]);
    const double k = r_mean(scratch.data(), n);
    l_theta[j] = n * (std::log(a / k) - k - 1);
  }
  const double total = log_sum_exp(l_theta.data(), m);
  for (std::size_t j = 0; j < m; ++j)
    l_theta[j] = theta[j] * std::exp(l_theta[j] - total);
  const double theta_hat = r_sum(l_theta.data(), m);
  for (std::size_t i = 0; i < n; ++i)
    scratch[i] = log_one_plus(-theta_hat * x[i]);
  double k = r_mean(scratch.data(), n);
  const double sigma = -k / theta_hat;
  const double nd = static_cast<double>(n);
  k = k * nd / (nd + 10) + 10 * 0.5 / (nd + 10);
  if (std::isnan(k))
    k = std::numeric_limits<double>::infinity();
  *k_out = k;
  *sigma_out = sigma;
}

struct UnitResult {
  double r_eff, elpd_loo, mcse_elpd_loo, p_loo, pareto_k, n_eff, tail_len,
      norm_const_log;
  bool flat_tail;
};

// Every quantity of one unit from its column of the log-likelihood (S
// draws); its log weights (unnormalised, as in loo's psis objects) are
// left in `lw`.
UnitResult psis_unit(const double *ll, std::size_t s, std::size_t chains,
                     const double *normal_scores, std::size_t n_scores,
                     std::vector<double> &lw, std::vector<double> &work,
                     std::vector<std::pair<double, std::size_t>> &order,
                     std::vector<double> &tail, std::vector<double> &scratch) {
  UnitResult result;
  result.flat_tail = false;
  double *lik = work.data() + 2 * s;
  double *w = work.data() + 3 * s;
  double *terms = work.data() + 4 * s;
  result.r_eff =
      relative_efficiency(ll, chains, s / chains, work.data(), lik);
  const double sd = static_cast<double>(s);
  result.tail_len = std::ceil(std::min(0.2 * sd, 3 * std::sqrt(sd /
                                                               result.r_eff)));
  double smallest = ll[0], top = ll[0];
  {
    // In four interleaved runs, each a short chain of dependent steps.
    double low[4] = {ll[0], ll[0], ll[0], ll[0]};
    double high[4] = {ll[0], ll[0], ll[0], ll[0]};
    std::size_t i = 0;
    for (; i + 4 <= s; i += 4) {
      for (std::size_t r = 0; r < 4; ++r) {
        low[r] = std::min(low[r], ll[i + r]);
        high[r] = std::max(high[r], ll[i + r]);
      }
    }
    for (; i < s; ++i) {
      low[0] = std::min(low[0], ll[i]);
      high[0] = std::max(high[0], ll[i]);
    }
    smallest = std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
    top = std::max(std::max(high[0], high[1]), std::max(high[2], high[3]));
  }
  const double largest = -smallest;
  for (std::size_t i = 0; i < s; ++i)
    lw[i] = -ll[i] - largest;
  double khat = std::numeric_limits<double>::infinity();
  // Where the smoothed tail starts in `order` (none when `s`).
  std::size_t smoothed = s;
  if (result.tail_len >= 5) {
    const std::size_t len = static_cast<std::size_t>(result.tail_len);
    // The tail and the cutoff below it in the order of a stable sort: the
    // values at or above the cutoff's, by value and then by draw.
    const double cutoff_value =
        largest_value(lw.data(), s, len + 1, work.data());
    order.clear();
    for (std::size_t i = 0; i < s; ++i) {
      if (lw[i] >= cutoff_value)
        order.push_back(std::make_pair(lw[i], i));
    }
    std::sort(order.begin(), order.end());
    const std::size_t first = order.size() - len;
    const double cutoff = order[first - 1].first;
    const double low = order[first].first;
    const double high = order.back().first;
    if (std::fabs(high - low) < DBL_EPSILON / 100) {
      result.flat_tail = true;
    } else {
      smoothed = first;
      const double exp_cutoff = std::exp(cutoff);
      tail.resize(len);
      for (std::size_t j = 0; j < len; ++j)
        tail[j] = std::exp(order[first + j].first) - exp_cutoff;
      double sigma;
      fit_generalized_pareto(tail, &khat, &sigma, scratch);
      for (std::size_t j = 0; j < len; ++j) {
        double value = order[first + j].first;
        if (std::isfinite(khat)) {
          const double p = ((j + 1) - 0.5) / len;
          const double q =
              (std::isnan(sigma) || sigma <= 0)
                  ? std::numeric_limits<double>::quiet_NaN()
                  : sigma * std::expm1(-khat * std::log1p(-p)) / khat;
          value = std::log(q + exp_cutoff);
        }
        lw[order[first + j].second] = value;
      }
    }
  }
  for (std::size_t i = 0; i < s; ++i) {
    if (lw[i] > 0)
      lw[i] = 0;
    lw[i] += largest;
  }
  result.pareto_k = khat;

  // The log normalising constant as matrixStats::logSumExp() forms it, and
  // the normalised weights from the same exponentials.
  std::size_t heaviest = 0;
  for (std::size_t i = 1; i < s; ++i) {
    if (lw[i] > lw[heaviest])
      heaviest = i;
  }
  const double lw_max = lw[heaviest];
  // No likelihood is near under- or overflow: the weights of draws outside
  // the smoothed tail, exp(-log_lik - lw_max), and the sums of
  // exponentials are formed from the likelihoods at hand.
  const bool plain_exponentials = smallest > -300 && top < 300;
  if (plain_exponentials) {
    const double scale = std::exp(-lw_max);
    for (std::size_t i = 0; i < s; ++i)
      w[i] = scale / lik[i];
    if (smoothed < s) {
      for (std::size_t j = smoothed; j < order.size(); ++j) {
        const std::size_t i = order[j].second;
        w[i] = std::exp(lw[i] - lw_max);
      }
    }
  } else {
    for (std::size_t i = 0; i < s; ++i)
      w[i] = std::exp(lw[i] - lw_max);
  }
  w[heaviest] = 0.0;
  const double others = run_sum(w, s);
  w[heaviest] = 1.0;
  const double norm = lw_max + std::log1p(others);
  result.norm_const_log = norm;
  const double inverse = 1 / (1 + others);
  for (std::size_t i = 0; i < s; ++i)
    w[i] *= inverse;
  if (plain_exponentials) {
    result.elpd_loo = std::log(sylvetra::kit::run_dot(lik, w, s));
    result.p_loo = (std::log(run_sum(lik, s)) - std::log(sd)) -
                   result.elpd_loo;
  } else {
    for (std::size_t i = 0; i < s; ++i)
      terms[i] = ll[i] + (lw[i] - norm);
    result.elpd_loo = log_sum_exp(terms, s);
    result.p_loo = (log_sum_exp(ll, s) - std::log(sd)) - result.elpd_loo;
  }
  const double e_epd = std::exp(result.elpd_loo);
  const double squares = sylvetra::kit::run_dot(w, w, s);
  double spread = 0.0;
  {
    double s0 = 0.0, s1 = 0.0;
    std::size_t i = 0;
    for (; i + 2 <= s; i += 2) {
      const double d0 = lik[i] - e_epd, d1 = lik[i + 1] - e_epd;
      s0 += (w[i] * w[i]) * (d0 * d0);
      s1 += (w[i + 1] * w[i + 1]) * (d1 * d1);
    }
    spread = s0 + s1;
    for (; i < s; ++i) {
      const double d = lik[i] - e_epd;
      spread += (w[i] * w[i]) * (d * d);
    }
  }
  result.n_eff = 1 / squares * result.r_eff;
  const double sd_epd = std::sqrt(spread);
  std::size_t kept = 0;
  for (std::size_t r = 0; r < n_scores; ++r) {
    const double z = e_epd + sd_epd * normal_scores[r];
    if (z > 0)
      scratch[kept++] = std::log(z);
  }
  result.mcse_elpd_loo = std::sqrt(r_var(scratch.data(), kept) /
                                   result.r_eff);
  return result;
}

// What the first failed block of a threaded loop met (2: a log-likelihood
// that is not finite, 1: no memory), or nullptr when none failed.
const char *block_failure(const std::vector<char> &failed) {
  for (const char f : failed) {
    if (f == 2)
      return "every log-likelihood must be finite";
    if (f)
      return "out of memory";
  }
  return nullptr;
}

// The results of every unit of a draws x units block, for `units` units of
// `s` draws: column(i, buffer) gives unit i's log-likelihood (its column
// of a matrix, or formed into `buffer` of s doubles), or nullptr if one of
// them is not finite. The arguments as for psis_loo_units() below.
template <class Column>
SEXP smooth_units(const char *routine, std::size_t s, std::size_t units,
                  SEXP chains, SEXP normal_scores, SEXP save_weights,
                  SEXP threads, Column column) {
  if (TYPEOF(chains) != INTSXP || XLENGTH(chains) != 1 ||
      INTEGER(chains)[0] < 1 ||
      s % static_cast<std::size_t>(INTEGER(chains)[0]) != 0 ||
      s / INTEGER(chains)[0] < 2) {
    Rf_error("%s: `chains` must be a single integer dividing the draws into "
             "chains of at least two",
             routine);
  }
  const std::size_t n_chains = INTEGER(chains)[0];
  if (TYPEOF(normal_scores) != REALSXP || XLENGTH(normal_scores) < 2) {
    Rf_error("%s: `normal_scores` must be a double vector", routine);
  }
  if (TYPEOF(save_weights) != LGLSXP || XLENGTH(save_weights) != 1 ||
      LOGICAL(save_weights)[0] == NA_LOGICAL) {
    Rf_error("%s: `save_weights` must be TRUE or FALSE", routine);
  }
  const bool save = LOGICAL(save_weights)[0];
  const int requested = sylvetra::frame::thread_argument(routine, threads);
  const double *scores = REAL_RO(normal_scores);
  const std::size_t n_scores = XLENGTH(normal_scores);

  const char *names[] = {"pointwise", "r_eff",     "pareto_k",
                         "n_eff",     "tail_len",  "flat_tail",
                         "log_weights", "norm_const_log", ""};
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP pointwise = Rf_allocMatrix(REALSXP, static_cast<int>(units), 5);
  SET_VECTOR_ELT(result, 0, pointwise);
  SEXP r_eff = Rf_allocVector(REALSXP, units);
  SET_VECTOR_ELT(result, 1, r_eff);
  SEXP pareto_k = Rf_allocVector(REALSXP, units);
  SET_VECTOR_ELT(result, 2, pareto_k);
  SEXP n_eff = Rf_allocVector(REALSXP, units);
  SET_VECTOR_ELT(result, 3, n_eff);
  SEXP tail_len = Rf_allocVector(REALSXP, units);
  SET_VECTOR_ELT(result, 4, tail_len);
  SEXP flat_tail = Rf_allocVector(LGLSXP, units);
  SET_VECTOR_ELT(result, 5, flat_tail);
  SEXP weights = R_NilValue;
  if (save) {
    weights = Rf_allocMatrix(REALSXP, static_cast<int>(s),
                             static_cast<int>(units));
    SET_VECTOR_ELT(result, 6, weights);
  }
  SEXP norm_const = Rf_allocVector(REALSXP, units);
  SET_VECTOR_ELT(result, 7, norm_const);

  double *point = REAL(pointwise);
  double *r_eff_out = REAL(r_eff);
  double *k_out = REAL(pareto_k);
  double *n_eff_out = REAL(n_eff);
  double *tail_out = REAL(tail_len);
  int *flat_out = LOGICAL(flat_tail);
  double *weights_out = save ? REAL(weights) : nullptr;
  double *norm_out = REAL(norm_const);

  // About a millisecond of work per block of units, and at least a few
  // units for each block's buffers.
  const std::size_t per_block =
      std::max<std::size_t>(4, 16384 / std::max<std::size_t>(1, s));
  const std::size_t blocks = sylvetra::kit::block_count(units, per_block);
  const int workers = sylvetra::kit::worker_count(requested, blocks, 4);
  // 1: out of memory; 2: a log-likelihood that is not finite.
  std::vector<char> failed(blocks, 0);
  sylvetra::kit::for_each_block(blocks, workers, [&](std::size_t block) {
    try {
      std::vector<double> lw(s), work(5 * s), tail, scratch(
          std::max(s, n_scores)), buffer(s);
      std::vector<std::pair<double, std::size_t>> order;
      const std::size_t end = std::min(units, (block + 1) * per_block);
      for (std::size_t i = block * per_block; i < end; ++i) {
        const double *ll = column(i, buffer.data());
        if (ll == nullptr) {
          failed[block] = 2;
          return;
        }
        const UnitResult unit = psis_unit(ll, s, n_chains, scores,
                                          n_scores, lw, work, order, tail,
                                          scratch);
        point[i] = unit.elpd_loo;
        point[units + i] = unit.mcse_elpd_loo;
        point[2 * units + i] = unit.p_loo;
        point[3 * units + i] = -2 * unit.elpd_loo;
        point[4 * units + i] = unit.pareto_k;
        r_eff_out[i] = unit.r_eff;
        k_out[i] = unit.pareto_k;
        n_eff_out[i] = unit.n_eff;
        tail_out[i] = unit.tail_len;
        flat_out[i] = unit.flat_tail;
        norm_out[i] = unit.norm_const_log;
        if (weights_out)
          std::copy(lw.begin(), lw.end(), weights_out + i * s);
      }
    } catch (...) {
      failed[block] = 1;
    }
  });
  if (const char *failure = block_failure(failed))
    Rf_error("%s: %s", routine, failure);
  UNPROTECT(1);
  return result;
}

bool all_finite(const double *x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]))
      return false;
  }
  return true;
}

const double *unit_doubles(const char *routine, const char *name, SEXP x,
                           std::size_t n) {
  if (TYPEOF(x) != REALSXP || static_cast<std::size_t>(XLENGTH(x)) != n)
    Rf_error("%s: `%s` must be %zu doubles", routine, name, n);
  return REAL_RO(x);
}

} // namespace

// psis_loo_units(log_lik, chains, normal_scores, save_weights, threads):
// for the draws x units matrix `log_lik` (the draws of `chains` chains of
// equal length one after the other) a list of
//   pointwise: units x 5 (elpd_loo, mcse_elpd_loo, p_loo, looic,
//              influence_pareto_k), as loo::loo.matrix() gives them;
//   r_eff, pareto_k, n_eff, tail_len: per unit;
//   flat_tail: the units whose tail was too flat to fit (loo warns);
//   log_weights: the draws x units unnormalised smoothed log weights when
//              `save_weights` is TRUE, else NULL;
//   norm_const_log: their log normalising constants.
// `normal_scores` are loo's normal quantiles for the Monte Carlo error,
// formed in R. Every element of `log_lik` must be finite.
extern "C" SEXP psis_loo_units(SEXP log_lik, SEXP chains, SEXP normal_scores,
                               SEXP save_weights, SEXP threads) {
  const char *const routine = "psis_loo_units";
  if (!Rf_isMatrix(log_lik) || TYPEOF(log_lik) != REALSXP) {
    Rf_error("%s: `log_lik` must be a double matrix", routine);
  }
  const std::size_t s = Rf_nrows(log_lik);
  const std::size_t units = Rf_ncols(log_lik);
  const double *ll = REAL_RO(log_lik);
  if (!all_finite(ll, s * units))
    Rf_error("%s: every log-likelihood must be finite", routine);
  return smooth_units(routine, s, units, chains, normal_scores, save_weights,
                      threads, [&](std::size_t i, double *) {
                        return ll + i * s;
                      });
}

namespace {

// The pointwise elpd_waic, p_waic and waic of every unit (a units x 3
// matrix), as loo::waic.matrix() forms them: the log of the mean
// likelihood less the variance of the log-likelihood over the draws.
template <class Column>
SEXP waic_units(const char *routine, std::size_t s, std::size_t units,
                SEXP threads, Column column) {
  if (s < 2)
    Rf_error("%s: waic needs at least two draws", routine);
  const int requested = sylvetra::frame::thread_argument(routine, threads);
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(units), 3));
  double *out = REAL(result);
  const double log_draws = std::log(static_cast<double>(s));
  const std::size_t per_block =
      std::max<std::size_t>(4, 65536 / std::max<std::size_t>(1, s));
  const std::size_t blocks = sylvetra::kit::block_count(units, per_block);
  const int workers = sylvetra::kit::worker_count(requested, blocks, 4);
  std::vector<char> failed(blocks, 0);
  sylvetra::kit::for_each_block(blocks, workers, [&](std::size_t block) {
    try {
      std::vector<double> buffer(s);
      const std::size_t end = std::min(units, (block + 1) * per_block);
      for (std::size_t i = block * per_block; i < end; ++i) {
        const double *ll = column(i, buffer.data());
        if (ll == nullptr) {
          failed[block] = 2;
          return;
        }
        const double lpd = log_sum_exp(ll, s) - log_draws;
        const double p_waic = r_var(ll, s);
        out[i] = lpd - p_waic;
        out[units + i] = p_waic;
        out[2 * units + i] = -2 * (lpd - p_waic);
      }
    } catch (...) {
      failed[block] = 1;
    }
  });
  if (const char *failure = block_failure(failed))
    Rf_error("%s: %s", routine, failure);
  UNPROTECT(1);
  return result;
}

// Calls use(column) with the column maker of a linear predictor's term (as
// for psis_loo_term_units()), or of the log-likelihood matrix itself for
// term 0.
template <class Use>
SEXP with_term_columns(const char *routine, SEXP matrix, SEXP term,
                       SEXP unit_values, SEXP unit_intervals, SEXP draw_sds,
                       Use use) {
  if (!Rf_isMatrix(matrix) || TYPEOF(matrix) != REALSXP)
    Rf_error("%s: the draws x units block must be a double matrix", routine);
  if (TYPEOF(term) != INTSXP || XLENGTH(term) != 1 || INTEGER(term)[0] < 0 ||
      INTEGER(term)[0] > 2)
    Rf_error("%s: `term` must be 0 (none), 1 (normal) or 2 (loss)", routine);
  const std::size_t s = Rf_nrows(matrix);
  const std::size_t units = Rf_ncols(matrix);
  const double *eta = REAL_RO(matrix);
  if (INTEGER(term)[0] == 0) {
    if (!all_finite(eta, s * units))
      Rf_error("%s: every log-likelihood must be finite", routine);
    return use(s, units, [&](std::size_t i, double *) -> const double * {
      return eta + i * s;
    });
  }
  const double *values = unit_doubles(routine, "unit_values", unit_values,
                                      units);
  if (INTEGER(term)[0] == 2) {
    const double *intervals =
        unit_doubles(routine, "unit_intervals", unit_intervals, units);
    return use(s, units, [&](std::size_t i, double *ll) -> const double * {
      const double *e = eta + i * s;
      for (std::size_t d = 0; d < s; ++d) {
        ll[d] = sylvetra::loss::log_likelihood(values[i], e[d],
                                               intervals[i]);
      }
      return all_finite(ll, s) ? ll : nullptr;
    });
  }
  const double *sds = unit_doubles(routine, "draw_sds", draw_sds, s);
  // A standard deviation that is not finite and positive makes every
  // log-likelihood of its draw infinite or missing.
  std::vector<double> log_sds(s);
  for (std::size_t d = 0; d < s; ++d) {
    if (!std::isfinite(sds[d]) || !(sds[d] > 0))
      Rf_error("%s: every log-likelihood must be finite", routine);
    log_sds[d] = std::log(sds[d]);
  }
  return use(s, units, [&](std::size_t i, double *ll) -> const double * {
    const double *e = eta + i * s;
    for (std::size_t d = 0; d < s; ++d) {
      ll[d] = sylvetra::normal::log_density(values[i], e[d], sds[d],
                                            log_sds[d]);
    }
    return all_finite(ll, s) ? ll : nullptr;
  });
}

} // namespace

// psis_loo_term_units(linear_predictor, term, unit_values, unit_intervals,
// draw_sds, chains, normal_scores, save_weights, threads): as
// psis_loo_units() for the log-likelihood of a draws x units matrix of the
// linear predictor, formed unit by unit as the models' blocks form it:
//   term 1, normal: dnorm(unit_values[i], eta, draw_sds[draw], log = TRUE)
//           (normal_log_likelihood_block()), `unit_intervals` unused;
//   term 2, loss: the log-likelihood of the 0/1 outcome unit_values[i]
//           over unit_intervals[i] (loss_log_likelihood_block()),
//           `draw_sds` unused.
extern "C" SEXP psis_loo_term_units(SEXP linear_predictor, SEXP term,
                                    SEXP unit_values, SEXP unit_intervals,
                                    SEXP draw_sds, SEXP chains,
                                    SEXP normal_scores, SEXP save_weights,
                                    SEXP threads) {
  const char *const routine = "psis_loo_term_units";
  if (TYPEOF(term) != INTSXP || XLENGTH(term) != 1 || INTEGER(term)[0] < 1)
    Rf_error("%s: `term` must be 1 (normal) or 2 (loss)", routine);
  return with_term_columns(
      routine, linear_predictor, term, unit_values, unit_intervals, draw_sds,
      [&](std::size_t s, std::size_t units, auto column) {
        return smooth_units(routine, s, units, chains, normal_scores,
                            save_weights, threads, column);
      });
}

// waic_term_units(block, term, unit_values, unit_intervals, draw_sds,
// threads): the units x 3 matrix of elpd_waic, p_waic and waic of every
// unit, as loo::waic.matrix() gives them, for the draws x units `block` of
// the log-likelihood (term 0) or of the linear predictor with the term of
// psis_loo_term_units().
extern "C" SEXP waic_term_units(SEXP block, SEXP term, SEXP unit_values,
                                SEXP unit_intervals, SEXP draw_sds,
                                SEXP threads) {
  const char *const routine = "waic_term_units";
  return with_term_columns(
      routine, block, term, unit_values, unit_intervals, draw_sds,
      [&](std::size_t s, std::size_t units, auto column) {
        return waic_units(routine, s, units, threads, column);
      });
}
