// Predictions of rows of data for every draw, in compiled blocks of rows:
// the linear predictor of a row for all draws goes into one buffer of the
// draws' length (x'beta summed over the covariates in their order, then
// the offset, the group effects w'u_g term by term and an added noise),
// the model's per-unit transform is applied to it, and either the buffer
// is written out as that row's column of draws or it is summarised: the
// mean (accumulated in long double, as colMeans() does), the bounds of the
// equal-tailed interval (type 7 quantiles, as quantile() and
// matrixStats::colQuantiles() give them, found by selection, not sorting), and if asked
// the standard deviation and the share of draws above a threshold. A row
// with a missing draw gives NA in every summary.
//
// Rows are independent: blocks of rows go to the threads as they become
// free, each thread with a buffer of its own allocated before the threads
// start; a row's values depend on that row alone, so the results do not
// depend on the number of threads, and the threads touch no R object.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "frame_call.h"
#include "kit_blocks.h"
#include "kit_loss_terms.h"
#include "post_block_transforms.h"
#include "sylvetra.h"

// Loops over the draws of a row whose elements are independent, written
// for the vector unit (the operations, and so the values, are those of the
// plain loop).
#ifdef _OPENMP
#define SYLVETRA_SIMD _Pragma("omp simd")
#else
#define SYLVETRA_SIMD
#endif

namespace {

// The order statistics `lo` and, if `both`, lo + 1 (0-based) of the `n`
// values from `first`, into below and above. Near a tail (few values on one
// side) a heap of the values beyond the statistic, kept in place at that end
// of the array, finds them in about one comparison per value; elsewhere
// selection does. The values are reordered.
void order_statistics(double *first, std::size_t n, std::size_t lo, bool both,
                      double *below, double *above) {
  const std::size_t small = lo + (both ? 2 : 1);
  const std::size_t large = n - lo;
  if (small * 16 <= n) {
    // The `small` smallest values as a max-heap at the front.
    std::make_heap(first, first + small);
    for (std::size_t j = small; j < n; ++j) {
      if (first[j] < first[0]) {
        std::pop_heap(first, first + small);
        std::swap(first[small - 1], first[j]);
        std::push_heap(first, first + small);
      }
    }
    if (!both) {
      *below = first[0];
      return;
    }
    *above = first[0];
    *below = small == 2 ? first[1] : std::max(first[1], first[2]);
    return;
  }
  if (large * 16 <= n && large >= 2) {
    // The `large` largest values as a min-heap at the back.
    double *back = first + (n - large);
    const auto greater = [](double a, double b) { return a > b; };
    std::make_heap(back, back + large, greater);
    for (std::size_t j = 0; j < n - large; ++j) {
      if (first[j] > back[0]) {
        std::pop_heap(back, back + large, greater);
        std::swap(back[large - 1], first[j]);
        std::push_heap(back, back + large, greater);
      }
    }
    *below = back[0];
    if (both) *above = large == 2 ? back[1] : std::min(back[1], back[2]);
    return;
  }
  std::nth_element(first, first + lo, first + n);
  *below = first[lo];
  if (both) *above = *std::min_element(first + lo + 1, first + n);
}

// The type 7 quantile at `probability` of the `n` values from `first`; the
// values are reordered.
struct Rank {
  std::size_t lo;
  double h;
  bool both;
};

// The 0-based order statistic `lo` below the type 7 quantile at
// `probability` of n values, its weight `h` against the next and whether
// that one is needed.
Rank quantile_rank(std::size_t n, double probability) {
  const double index = 1 + (static_cast<double>(n) - 1) * probability;
  const std::size_t lo = static_cast<std::size_t>(std::floor(index)) - 1;
  const double h = index - static_cast<double>(lo + 1);
  return {lo, h, h > 0 && lo + 1 < n};
}

double interpolate(const Rank &rank, double below, double above) {
  if (!rank.both || above == below) return below;
  return (1 - rank.h) * below + rank.h * above;
}

double select_quantile(double *first, std::size_t n, double probability) {
  const Rank rank = quantile_rank(n, probability);
  double below = 0, above = 0;
  order_statistics(first, n, rank.lo, rank.both, &below, &above);
  return interpolate(rank, below, above);
}

// Both type 7 quantiles at `tails` of the `n` values from `first` (no NaN
// among them), exactly as select_quantile() gives them, in one pass: a
// strided sample of the values brackets each needed order statistic
// between two of its values; the pass counts the values below
// each bracket and gathers those inside it into `scratch` (room for
// 2 * (n + 1) + n / kStride + 1 values), where selection among few finds
// the statistics. A bracket that misses its statistic (rare) falls back to
// select_quantile() on all the values. The values are not reordered, except
// by that fallback.
constexpr std::size_t kStride = 16;
constexpr std::size_t kBracketed = 512;

// Puts the values of ascending `places` (all within [from, to)) of the
// values at `first` where a sort would put them.
void select_places(double *first, std::size_t from, std::size_t to,
                   const std::size_t *places, std::size_t count) {
  if (count == 0) return;
  const std::size_t middle = count / 2;
  const std::size_t place = places[middle];
  std::nth_element(first + from, first + place, first + to);
  select_places(first, from, place, places, middle);
  select_places(first, place + 1, to, places + middle + 1, count - middle - 1);
}

std::size_t scratch_length(std::size_t n) {
  return 2 * (n + 1) + n / kStride + 1;
}

void bracketed_quantiles(double *first, std::size_t n, const double *tails,
                         double *scratch, double *out) {
  if (n < kBracketed) {
    out[0] = select_quantile(first, n, tails[0]);
    out[1] = select_quantile(first, n, tails[1]);
    return;
  }
  const std::size_t m = n / kStride;
  double *sample = scratch + 2 * (n + 1);
  for (std::size_t j = 0; j < m; ++j) sample[j] = first[j * kStride];
  // The places in the sample of the brackets' ends (m for none), each
  // statistic's expected place with a margin of three standard deviations
  // of a sample quantile and two values.
  Rank rank[2];
  std::size_t ends[4];
  for (int t = 0; t < 2; ++t) {
    rank[t] = quantile_rank(n, tails[t]);
    const double share =
        (static_cast<double>(rank[t].lo) + 0.5) / static_cast<double>(n);
    const double centre = share * static_cast<double>(m);
    const double margin =
        3 * std::sqrt(static_cast<double>(m) * share * (1 - share)) + 2;
    const double from = std::floor(centre - margin);
    const double to = std::ceil(centre + margin);
    ends[2 * t] = from < 0 ? m : static_cast<std::size_t>(from);
    ends[2 * t + 1] =
        to >= static_cast<double>(m) ? m : static_cast<std::size_t>(to);
  }
  std::size_t places[4];
  std::size_t count_places = 0;
  for (std::size_t end : ends) {
    if (end < m) places[count_places++] = end;
  }
  std::sort(places, places + count_places);
  count_places = static_cast<std::size_t>(
      std::unique(places, places + count_places) - places);
  select_places(sample, 0, m, places, count_places);
  const double infinity = std::numeric_limits<double>::infinity();
  double low[2], high[2];
  for (int t = 0; t < 2; ++t) {
    low[t] = ends[2 * t] == m ? -infinity : sample[ends[2 * t]];
    high[t] = ends[2 * t + 1] == m ? infinity : sample[ends[2 * t + 1]];
  }
  double *inside[2] = {scratch, scratch + n + 1};
  double *inside_low = inside[0], *inside_high = inside[1];
  const double low_0 = low[0], high_0 = high[0];
  const double low_1 = low[1], high_1 = high[1];
  std::size_t below_0 = 0, below_1 = 0, count_0 = 0, count_1 = 0;
  for (std::size_t s = 0; s < n; ++s) {
    const double v = first[s];
    below_0 += v < low_0;
    below_1 += v < low_1;
    inside_low[count_0] = v;
    inside_high[count_1] = v;
    count_0 += (v >= low_0) & (v <= high_0);
    count_1 += (v >= low_1) & (v <= high_1);
  }
  const std::size_t below[2] = {below_0, below_1};
  const std::size_t count[2] = {count_0, count_1};
  for (int t = 0; t < 2; ++t) {
    const std::size_t lo = rank[t].lo;
    const std::size_t last = lo + (rank[t].both ? 1 : 0);
    if (below[t] > lo || last >= below[t] + count[t]) {
      out[t] = select_quantile(first, n, tails[t]);
      continue;
    }
    double *values = inside[t];
    const std::size_t k = lo - below[t];
    std::nth_element(values, values + k, values + count[t]);
    const double above =
        rank[t].both ? *std::min_element(values + k + 1, values + count[t])
                     : values[k];
    out[t] = interpolate(rank[t], values[k], above);
  }
}

bool same_bits(double a, double b) {
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

bool any_missing(const double *values, std::size_t n) {
  for (std::size_t s = 0; s < n; ++s) {
    if (std::isnan(values[s])) return true;
  }
  return false;
}

const double *optional_doubles(const char *routine, const char *name,
                               SEXP values, std::size_t length) {
  if (XLENGTH(values) == 0) return nullptr;
  if (TYPEOF(values) != REALSXP ||
      static_cast<std::size_t>(XLENGTH(values)) != length) {
    Rf_error("%s: `%s` must be empty or %zu doubles", routine, name, length);
  }
  return REAL_RO(values);
}

struct Rows {
  std::size_t draws, rows, p, groups, q;
  const double *beta, *x, *offset, *effects, *w, *noise, *interval;
  const int *position;
  bool loss;

  // The draws of row `i` into `out`, a tile of draws at a time, so that the
  // tile stays in the first-level cache through all the terms.
  void fill(std::size_t i, double *out) const {
    constexpr std::size_t kTile = 512;
    double last_eta = 0, last_chance = 0;
    for (std::size_t first = 0; first < draws; first += kTile) {
      const std::size_t n = std::min(kTile, draws - first);
      double *tile = out + first;
      SYLVETRA_SIMD
      for (std::size_t s = 0; s < n; ++s) tile[s] = 0.0;
      for (std::size_t k = 0; k < p; ++k) {
        const double value = x[i + k * rows];
        const double *b = beta + k * draws + first;
        SYLVETRA_SIMD
        for (std::size_t s = 0; s < n; ++s) tile[s] += b[s] * value;
      }
      if (offset != nullptr) {
        const double shift = offset[i];
        SYLVETRA_SIMD
        for (std::size_t s = 0; s < n; ++s) tile[s] += shift;
      }
      if (effects != nullptr) {
        const int group = position[i];
        if (group == NA_INTEGER) {
          for (std::size_t s = 0; s < n; ++s) {
            tile[s] = sylvetra::loss::na_real();
          }
        } else {
          for (std::size_t e = 0; e < q; ++e) {
            const double *u = effects +
                              (static_cast<std::size_t>(group - 1) +
                               e * groups) * draws + first;
            const double value = w[i + e * rows];
            SYLVETRA_SIMD
            for (std::size_t s = 0; s < n; ++s) tile[s] += u[s] * value;
          }
        }
      }
      if (noise != nullptr) {
        const double *z = noise + i * draws + first;
        SYLVETRA_SIMD
        for (std::size_t s = 0; s < n; ++s) tile[s] += z[s];
      }
      if (loss) {
        // A draw that repeats the one before (a rejected proposal) has the
        // same linear predictor, bit for bit, and so the same chance.
        const double length = interval[i];
        for (std::size_t s = 0; s < n; ++s) {
          if (first + s > 0 && same_bits(tile[s], last_eta)) {
            tile[s] = last_chance;
          } else {
            last_eta = tile[s];
            last_chance = sylvetra::loss::loss_probability(last_eta, length);
            tile[s] = last_chance;
          }
        }
      }
    }
  }
};

struct Summaries {
  bool bounds, sd, exceedance;
  double tails[2], cut;
  std::size_t columns;

  // `scratch` holds scratch_length(draws) values.
  void summarise(double *values, std::size_t draws, std::size_t i,
                 std::size_t rows, double *scratch, double *out) const {
    // Four running sums in long double, so that the additions do not wait
    // on each other; the mean keeps long double's precision.
    // A missing draw makes the sum NaN, so the draws are searched for one
    // only then (infinite draws of both signs do too).
    long double part_0 = 0, part_1 = 0, part_2 = 0, part_3 = 0;
    std::size_t s = 0;
    for (; s + 4 <= draws; s += 4) {
      part_0 += values[s];
      part_1 += values[s + 1];
      part_2 += values[s + 2];
      part_3 += values[s + 3];
    }
    for (; s < draws; ++s) part_0 += values[s];
    const long double sum = (part_0 + part_1) + (part_2 + part_3);
    if (draws == 0 || (std::isnan(sum) && any_missing(values, draws))) {
      for (std::size_t c = 0; c < columns; ++c) out[i + c * rows] = NA_REAL;
      return;
    }
    const double mean = static_cast<double>(sum / draws);
    out[i] = mean;
    std::size_t column = 1;
    if (bounds) column += 2;
    if (sd) {
      long double squares = 0;
      for (std::size_t s = 0; s < draws; ++s) {
        squares += (values[s] - mean) * (values[s] - mean);
      }
      out[i + column * rows] =
          draws > 1 ? std::sqrt(static_cast<double>(squares / (draws - 1)))
                    : NA_REAL;
      ++column;
    }
    if (exceedance) {
      std::size_t above = 0;
      for (std::size_t s = 0; s < draws; ++s) above += values[s] > cut;
      out[i + column * rows] =
          static_cast<double>(static_cast<long double>(above) / draws);
    }
    if (bounds) {
      double both[2];
      bracketed_quantiles(values, draws, tails, scratch, both);
      out[i + rows] = both[0];
      out[i + 2 * rows] = both[1];
    }
  }
};

}  // namespace

// prediction_rows(coefficients, design, offset, effects, position,
// random_design, noise, interval, summaries, threads):
//   coefficients  draws x p;  design  rows x p;
//   offset        empty or one per row;
//   effects       empty, or draws x groups x q with `position` the 1-based
//                 group of every row (NA: the row is NA) and
//                 `random_design` rows x q;
//   noise         empty or draws x rows, added to the linear predictor;
//   interval      empty for the linear predictor itself, or one per row:
//                 the chance of loss over it, 1 - (1 - invlogit(eta))^T;
//   summaries     NULL for the draws x rows matrix, or a list of `tails`
//                 (empty for the mean alone, else the two probabilities),
//                 `sd` (logical) and `threshold` (NA for none), for the
//                 rows x (mean, lower, upper, sd, exceedance) matrix.
extern "C" SEXP prediction_rows(SEXP coefficients, SEXP design, SEXP offset,
                                SEXP effects, SEXP position,
                                SEXP random_design, SEXP noise,
                                SEXP interval, SEXP summaries,
                                SEXP threads) {
  const char *const routine = "prediction_rows";
  if (!Rf_isMatrix(coefficients) || TYPEOF(coefficients) != REALSXP ||
      !Rf_isMatrix(design) || TYPEOF(design) != REALSXP ||
      Rf_ncols(coefficients) != Rf_ncols(design)) {
    Rf_error("%s: `coefficients` and `design` must be double matrices with "
             "the same columns", routine);
  }
  const int requested = sylvetra::frame::thread_argument(routine, threads);
  Rows job;
  job.draws = Rf_nrows(coefficients);
  job.rows = Rf_nrows(design);
  job.p = Rf_ncols(design);
  job.beta = REAL_RO(coefficients);
  job.x = REAL_RO(design);
  job.offset = optional_doubles(routine, "offset", offset, job.rows);
  job.effects = nullptr;
  job.groups = job.q = 0;
  job.w = nullptr;
  job.position = nullptr;
  if (XLENGTH(effects) > 0) {
    SEXP dim = Rf_getAttrib(effects, R_DimSymbol);
    if (TYPEOF(effects) != REALSXP || XLENGTH(dim) != 3 ||
        static_cast<std::size_t>(INTEGER(dim)[0]) != job.draws) {
      Rf_error("%s: `effects` must be a draws x groups x terms array",
               routine);
    }
    job.groups = INTEGER(dim)[1];
    job.q = INTEGER(dim)[2];
    if (TYPEOF(position) != INTSXP ||
        static_cast<std::size_t>(XLENGTH(position)) != job.rows ||
        !Rf_isMatrix(random_design) || TYPEOF(random_design) != REALSXP ||
        static_cast<std::size_t>(Rf_nrows(random_design)) != job.rows ||
        static_cast<std::size_t>(Rf_ncols(random_design)) != job.q) {
      Rf_error("%s: `position` and `random_design` must have one row per "
               "row of `design`", routine);
    }
    const int *groups = INTEGER(position);
    for (std::size_t i = 0; i < job.rows; ++i) {
      if (groups[i] != NA_INTEGER &&
          (groups[i] < 1 || static_cast<std::size_t>(groups[i]) > job.groups)) {
        Rf_error("%s: `position` must lie in 1..%zu", routine, job.groups);
      }
    }
    job.effects = REAL_RO(effects);
    job.w = REAL_RO(random_design);
    job.position = groups;
  }
  job.noise = optional_doubles(routine, "noise", noise, job.draws * job.rows);
  job.interval = optional_doubles(routine, "interval", interval, job.rows);
  job.loss = job.interval != nullptr;

  Summaries summary{false, false, false, {0, 0}, 0, 0};
  const bool summarising = !Rf_isNull(summaries);
  if (summarising) {
    SEXP tails = VECTOR_ELT(summaries, 0);
    summary.bounds = XLENGTH(tails) == 2;
    if (summary.bounds) {
      summary.tails[0] = REAL(tails)[0];
      summary.tails[1] = REAL(tails)[1];
    }
    summary.sd = LOGICAL(VECTOR_ELT(summaries, 1))[0] == 1;
    summary.cut = REAL(VECTOR_ELT(summaries, 2))[0];
    summary.exceedance = !ISNAN(summary.cut);
    summary.columns = 1 + (summary.bounds ? 2 : 0) + (summary.sd ? 1 : 0) +
                      (summary.exceedance ? 1 : 0);
  }
  SEXP result = PROTECT(
      summarising ? Rf_allocMatrix(REALSXP, job.rows, summary.columns)
                  : Rf_allocMatrix(REALSXP, job.draws, job.rows));
  double *out = REAL(result);

  // Blocks of about 2^15 draw values, handed to the threads as they become
  // free; when summarising, each thread has a buffer of the draws of a row
  // and the scratch of its bounds.
  const std::size_t draws = job.draws > 0 ? job.draws : 1;
  const std::size_t per_block = std::max<std::size_t>(1, 32768 / draws);
  const std::size_t blocks = sylvetra::kit::block_count(job.rows, per_block);
  const int workers = sylvetra::kit::worker_count(requested, blocks, 4);
  const std::size_t per_worker = draws + scratch_length(draws);
  // R_alloc: a failed allocation is R's error, before any thread starts.
  double *buffers = reinterpret_cast<double *>(R_alloc(
      summarising ? static_cast<std::size_t>(workers) * per_worker : 1,
      sizeof(double)));
  sylvetra::blocks::for_each_block_shared(
      blocks, workers, [&](std::size_t block, int worker) {
        const std::size_t first = block * per_block;
        const std::size_t last = std::min(job.rows, first + per_block);
        for (std::size_t i = first; i < last; ++i) {
          if (summarising) {
            double *values =
                buffers + static_cast<std::size_t>(worker) * per_worker;
            job.fill(i, values);
            summary.summarise(values, job.draws, i, job.rows, values + draws,
                              out);
          } else {
            job.fill(i, out + i * job.draws);
          }
        }
      });
  UNPROTECT(1);
  return result;
}
