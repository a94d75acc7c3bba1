// Draws of the group effects of the mixed model formed again from the
// retained draws of its other parameters. Given a draw theta_k = (beta_k,
// Omega_k, sigma2_k) of the posterior, b_g drawn from its full conditional
//   b_g | theta_k, y ~ N(mu, K_g^-1),  K_g = Omega_k^-1 + W_g'W_g / sigma2_k,
//   mu = K_g^-1 W_g'(y_g - X_g beta_k) / sigma2_k,
// independently for every group, makes (theta_k, b) a draw of the joint
// posterior: a fit need not keep every draw of every group's effects.
//
// group_effect_statistics() forms the per-group sums that depend on the
// data alone, from a reference point b0 of the coefficients (the residuals
// y - X b0 are small, so W'(y - X beta) = W'(y - X b0) - W'X (beta - b0)
// loses no digits). group_effect_draws() then draws any subset of groups
// and draws, on any number of threads: the normals of each (chain, group,
// draw) come from a generator keyed by those numbers and the seed, so the
// same key always gives the same effects whatever else is asked.
//
// The generator: the splitmix64 output function (Steele, Lea and Flood,
// 2014) folds the four keys one after another into a 64-bit hash; the
// splitmix64 sequence from that hash seeds xoshiro256** (Blackman and
// Vigna, 2018), whose outputs give 53-bit uniforms on [0, 1) and those
// normals by Marsaglia's polar method, in pairs, q per key in effect order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "frame_run.h"
#include "kit_algebra.h"
#include "kit_blocks.h"
#include "kit_group_sums.h"

namespace sylvetra {

namespace {

// ---- Keyed normal draws ------------------------------------------------

constexpr std::uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;

inline std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline std::uint64_t rotate_left(std::uint64_t x, int k) {
  return (x << k) | (x >> (64 - k));
}

class KeyedNormals {
 public:
  // The hash of the first three keys, shared by every draw of a group.
  static std::uint64_t prefix(std::uint64_t seed, std::uint64_t chain,
                              std::uint64_t group) {
    std::uint64_t hash = 0;
    for (std::uint64_t key : {seed, chain, group}) {
      hash = mix64(hash + kGoldenGamma + key);
    }
    return hash;
  }

  KeyedNormals(std::uint64_t prefix, std::uint64_t draw) {
    std::uint64_t hash = mix64(prefix + kGoldenGamma + draw);
    for (std::uint64_t& word : state_) {
      hash += kGoldenGamma;
      word = mix64(hash);
    }
  }

  // n standard normals into z.
  void fill(double* z, unsigned int n) {
    for (unsigned int i = 0; i < n; i += 2) {
      double u, v, s;
      do {
        u = 2.0 * uniform() - 1.0;
        v = 2.0 * uniform() - 1.0;
        s = u * u + v * v;
      } while (s >= 1.0 || s == 0.0);
      const double factor = std::sqrt(-2.0 * std::log(s) / s);
      z[i] = u * factor;
      if (i + 1 < n) z[i + 1] = v * factor;
    }
  }

 private:
  std::uint64_t next() {
    const std::uint64_t result = rotate_left(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotate_left(state_[3], 45);
    return result;
  }

  // 2^-53 times the top 53 bits.
  double uniform() {
    return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
  }

  std::uint64_t state_[4];
};

// ---- Arguments ---------------------------------------------------------

std::string argument_error(const char* name, const std::string& expected) {
  return std::string("`") + name + "` must be " + expected;
}

void require_type(SEXP value, SEXPTYPE type, const char* name) {
  if (static_cast<SEXPTYPE>(TYPEOF(value)) != type) {
    throw InvalidArgument(
        argument_error(name, std::string("of type ") + Rf_type2char(type) +
                                 ", not " + Rf_type2char(TYPEOF(value))));
  }
}

const double* doubles(SEXP value, const char* name, std::size_t length) {
  require_type(value, REALSXP, name);
  if (static_cast<std::size_t>(XLENGTH(value)) != length) {
    throw InvalidArgument(
        argument_error(name, std::to_string(length) + " doubles, not " +
                                 std::to_string(XLENGTH(value))));
  }
  return REAL_RO(value);
}

const int* integers(SEXP value, const char* name, std::size_t length) {
  require_type(value, INTSXP, name);
  if (static_cast<std::size_t>(XLENGTH(value)) != length) {
    throw InvalidArgument(
        argument_error(name, std::to_string(length) + " integers, not " +
                                 std::to_string(XLENGTH(value))));
  }
  return INTEGER_RO(value);
}

// A single integer, not NA, at least `minimum`.
int single_integer(SEXP value, const char* name, int minimum) {
  require_type(value, INTSXP, name);
  const int x = XLENGTH(value) == 1 ? INTEGER_RO(value)[0] : NA_INTEGER;
  if (x == NA_INTEGER || x < minimum) {
    throw InvalidArgument(
        argument_error(name, "a single integer >= " + std::to_string(minimum)));
  }
  return x;
}

// The number of columns of a matrix argument with `rows` rows.
std::size_t matrix_columns(SEXP value, const char* name, std::size_t rows) {
  require_type(value, REALSXP, name);
  if (!Rf_isMatrix(value) ||
      static_cast<std::size_t>(Rf_nrows(value)) != rows) {
    throw InvalidArgument(argument_error(
        name, "a matrix with " + std::to_string(rows) + " rows"));
  }
  return static_cast<std::size_t>(Rf_ncols(value));
}

SEXP list_element(SEXP list, const char* list_name, const char* name) {
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
    if (std::string(CHAR(STRING_ELT(names, i))) == name) {
      return VECTOR_ELT(list, i);
    }
  }
  throw InvalidArgument(std::string("`") + list_name + "` has no element `" +
                        name + "`");
}

// ---- Statistics --------------------------------------------------------

struct StatisticsInput {
  std::size_t n, n_groups, p, q;
  const int* group_index;
  const double* response;
  const double* design;
  const double* random_design;
  const double* reference;
};

StatisticsInput read_statistics_input(SEXP group_index, SEXP n_groups,
                                      SEXP response, SEXP design_matrix,
                                      SEXP random_design_matrix,
                                      SEXP reference) {
  StatisticsInput in{};
  require_type(response, REALSXP, "response");
  in.n = static_cast<std::size_t>(XLENGTH(response));
  in.response = REAL_RO(response);
  in.group_index = integers(group_index, "group_index", in.n);
  in.n_groups =
      static_cast<std::size_t>(single_integer(n_groups, "n_groups", 0));
  require_type(reference, REALSXP, "reference");
  in.p = static_cast<std::size_t>(XLENGTH(reference));
  in.reference = REAL_RO(reference);
  in.design = doubles(design_matrix, "design_matrix", in.n * in.p);
  in.q = matrix_columns(random_design_matrix, "random_design_matrix", in.n);
  if (in.q < 1) {
    throw InvalidArgument(argument_error("random_design_matrix",
                                         "a matrix with at least one column"));
  }
  in.random_design = REAL_RO(random_design_matrix);
  return in;
}

// W'W, W'X (transposed from the X'W of the shared sums) and W'r.
void form_statistics(const StatisticsInput& in, double* wtw, double* wtx,
                     double* wtr) {
  const std::size_t p = in.p, q = in.q;
  const kit::GroupSums sums = kit::group_sums(
      kit::GroupData{in.n, static_cast<unsigned int>(p),
                     static_cast<unsigned int>(q), in.response, in.design,
                     in.random_design},
      in.group_index, in.n_groups, nullptr,
      kit::kSumXtW | kit::kSumWtW | kit::kSumWtR, in.reference, 1);
  std::copy(sums.wtw.begin(), sums.wtw.end(), wtw);
  std::copy(sums.wtr.begin(), sums.wtr.end(), wtr);
  for (std::size_t g = 0; g < in.n_groups; ++g) {
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t e = 0; e < q; ++e) {
        wtx[g * q * p + e + a * q] = sums.xtw[g * p * q + a + e * p];
      }
    }
  }
}

SEXP zero_vector(std::size_t length) {
  const SEXP x = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(length));
  std::fill(REAL(x), REAL(x) + length, 0.0);
  return x;
}

// ---- Draws -------------------------------------------------------------

struct DrawInput {
  std::size_t p, q, n_groups, n_draws, n_asked;
  const double* wtw;
  const double* wtx;
  const double* wtr;
  const double* reference;
  const double* coefficients;
  const double* covariances;
  const double* variances;
  const int* draw_index;
  const int* groups;
  std::uint32_t seed;
  int chain;
  int threads;
};

DrawInput read_draw_input(SEXP statistics, SEXP reference,
                          SEXP coefficient_draws, SEXP random_covariance_draws,
                          SEXP variance_draws, SEXP draw_index, SEXP groups,
                          SEXP seed, SEXP chain, SEXP threads) {
  DrawInput in{};
  if (TYPEOF(statistics) != VECSXP ||
      Rf_getAttrib(statistics, R_NamesSymbol) == R_NilValue) {
    throw InvalidArgument(argument_error(
        "statistics", "the named list of group_effect_statistics()"));
  }
  require_type(reference, REALSXP, "reference");
  in.p = static_cast<std::size_t>(XLENGTH(reference));
  in.reference = REAL_RO(reference);
  require_type(variance_draws, REALSXP, "variance_draws");
  in.n_draws = static_cast<std::size_t>(XLENGTH(variance_draws));
  in.variances = REAL_RO(variance_draws);
  const std::size_t K = in.n_draws;
  in.coefficients = doubles(coefficient_draws, "coefficient_draws", K * in.p);
  const std::size_t squares =
      matrix_columns(random_covariance_draws, "random_covariance_draws", K);
  in.q = static_cast<std::size_t>(
      std::lround(std::sqrt(static_cast<double>(squares))));
  if (in.q < 1 || in.q * in.q != squares) {
    throw InvalidArgument(argument_error(
        "random_covariance_draws",
        "a matrix with q^2 columns, q >= 1, not " + std::to_string(squares)));
  }
  in.covariances = REAL_RO(random_covariance_draws);

  const SEXP wtr = list_element(statistics, "statistics", "wtr");
  require_type(wtr, REALSXP, "statistics$wtr");
  const std::size_t q = in.q;
  if (XLENGTH(wtr) % q != 0) {
    throw InvalidArgument(argument_error(
        "statistics$wtr", "a multiple of q = " + std::to_string(q) +
                              " doubles long, not " +
                              std::to_string(XLENGTH(wtr))));
  }
  in.n_groups = static_cast<std::size_t>(XLENGTH(wtr)) / q;
  in.wtr = REAL_RO(wtr);
  in.wtw = doubles(list_element(statistics, "statistics", "wtw"),
                   "statistics$wtw", in.n_groups * q * q);
  in.wtx = doubles(list_element(statistics, "statistics", "wtx"),
                   "statistics$wtx", in.n_groups * q * in.p);

  in.draw_index = integers(draw_index, "draw_index", K);
  for (std::size_t k = 0; k < K; ++k) {
    if (in.draw_index[k] == NA_INTEGER || in.draw_index[k] < 1) {
      throw InvalidArgument(argument_error(
          "draw_index",
          "draw numbers >= 1; element " + std::to_string(k + 1) + " is not"));
    }
  }
  require_type(groups, INTSXP, "groups");
  in.n_asked = static_cast<std::size_t>(XLENGTH(groups));
  in.groups = INTEGER_RO(groups);
  for (std::size_t m = 0; m < in.n_asked; ++m) {
    const int g = in.groups[m];
    if (g == NA_INTEGER || g < 1 || static_cast<std::size_t>(g) > in.n_groups) {
      throw InvalidArgument(argument_error(
          "groups",
          "group numbers in 1 ... " + std::to_string(in.n_groups) +
              "; element " + std::to_string(m + 1) + " is " +
              (g == NA_INTEGER ? std::string("NA") : std::to_string(g))));
    }
  }
  // The chains' native seeds, whole numbers in 0 ... 2^32 - 1, as doubles.
  require_type(seed, REALSXP, "seed");
  const double seed_value = XLENGTH(seed) == 1 ? REAL_RO(seed)[0] : -1.0;
  if (!(seed_value >= 0.0 && seed_value <= 4294967295.0 &&
        seed_value == std::floor(seed_value))) {
    throw InvalidArgument(
        argument_error("seed", "a single whole number in 0 ... 2^32 - 1"));
  }
  in.seed = static_cast<std::uint32_t>(seed_value);
  in.chain = single_integer(chain, "chain", 1);
  in.threads = single_integer(threads, "threads", 1);
  return in;
}

// What every group's draw k needs: Omega_k^-1, beta_k - b0 and 1 / sigma2_k.
struct DrawTerms {
  std::vector<double> omega_inverse;
  std::vector<double> difference;
  std::vector<double> reciprocal;
};

DrawTerms draw_terms(const DrawInput& in) {
  const std::size_t K = in.n_draws, p = in.p, q = in.q;
  DrawTerms terms{std::vector<double>(K * q * q), std::vector<double>(K * p),
                  std::vector<double>(K)};
  std::vector<double> factor(q * q), column(q);
  for (std::size_t k = 0; k < K; ++k) {
    const double variance = in.variances[k];
    if (!(variance > 0.0) || !std::isfinite(variance)) {
      throw InvalidArgument(argument_error(
          "variance_draws",
          "positive and finite; element " + std::to_string(k + 1) + " is not"));
    }
    terms.reciprocal[k] = 1.0 / variance;
    for (std::size_t a = 0; a < p; ++a) {
      const double beta = in.coefficients[k + a * K];
      if (!std::isfinite(beta)) {
        throw InvalidArgument(
            argument_error("coefficient_draws",
                           "finite; row " + std::to_string(k + 1) + " is not"));
      }
      terms.difference[k * p + a] = beta - in.reference[a];
    }
    for (std::size_t i = 0; i < q * q; ++i)
      factor[i] = in.covariances[k + i * K];
    if (!kit::cholesky_in_place(factor.data(), static_cast<unsigned int>(q))) {
      throw InvalidArgument(
          argument_error("random_covariance_draws",
                         "positive definite covariance matrices; row " +
                             std::to_string(k + 1) + " is not"));
    }
    kit::inverse_from_factor(factor.data(), static_cast<unsigned int>(q),
                              &terms.omega_inverse[k * q * q], column.data());
  }
  return terms;
}

// Blocks of 16 groups by 256 draws, each about 4000 independent draws of a
// group's effects; each thread takes at least 16 blocks per parallel pass,
// and a pass of at most 256 blocks per thread ends with an interrupt check.
constexpr std::size_t kGroupsPerDrawBlock = 16;
constexpr std::size_t kDrawsPerDrawBlock = 256;
constexpr std::size_t kDrawBlocksPerWorker = 16;
constexpr std::size_t kDrawBlocksPerPass = 256;

// The first draw of a block whose conditional precision failed.
struct Failure {
  std::size_t m = std::numeric_limits<std::size_t>::max();
  std::size_t k = 0;
};

// Groups m_begin ... m_end - 1 of those asked for by draws k_begin ...
// k_end - 1. Q > 0 is q known when compiling (one or two effects), so
// that the q x q algebra is unrolled; Q = 0 takes in.q and works in
// scratch (q^2 + 3 q doubles). Both do the same operations in the same
// order.
template <unsigned int Q>
Failure draw_block(const DrawInput& in, const DrawTerms& terms,
                   std::uint64_t seed, std::size_t m_begin, std::size_t m_end,
                   std::size_t k_begin, std::size_t k_end, double* scratch,
                   double* out) {
  const std::size_t K = in.n_draws, M = in.n_asked, p = in.p;
  const unsigned int q = Q != 0 ? Q : static_cast<unsigned int>(in.q);
  double local[Q != 0 ? Q * Q + 3 * Q : 1];
  double* const factor = Q != 0 ? local : scratch;
  double* const reciprocals = factor + q * q;
  double* const effect = reciprocals + q;
  double* const z = effect + q;
  for (std::size_t m = m_begin; m < m_end; ++m) {
    const std::size_t g = static_cast<std::size_t>(in.groups[m] - 1);
    const double* wtw = in.wtw + g * q * q;
    const double* wtx = in.wtx + g * q * p;
    const double* wtr = in.wtr + g * q;
    const std::uint64_t prefix =
        KeyedNormals::prefix(seed, static_cast<std::uint64_t>(in.chain),
                             static_cast<std::uint64_t>(in.groups[m]));
    for (std::size_t k = k_begin; k < k_end; ++k) {
      const double reciprocal = terms.reciprocal[k];
      const double* omega_inverse = &terms.omega_inverse[k * q * q];
      const double* d = &terms.difference[k * p];
      for (unsigned int i = 0; i < q * q; ++i) {
        factor[i] = omega_inverse[i] + wtw[i] * reciprocal;
      }
      if (!kit::cholesky_with_reciprocals(factor, q, reciprocals)) {
        return Failure{m, k};
      }
      for (unsigned int e = 0; e < q; ++e) {
        double c = wtr[e];
        for (std::size_t a = 0; a < p; ++a) c -= wtx[e + a * q] * d[a];
        effect[e] = c * reciprocal;
      }
      kit::solve_lower_by_reciprocals(factor, reciprocals, q, effect);
      KeyedNormals(prefix, static_cast<std::uint64_t>(in.draw_index[k]))
          .fill(z, q);
      for (unsigned int e = 0; e < q; ++e) effect[e] += z[e];
      kit::solve_upper_transposed_by_reciprocals(factor, reciprocals, q,
                                                  effect);
      for (unsigned int e = 0; e < q; ++e) {
        out[k + m * K + e * K * M] = effect[e];
      }
    }
  }
  return Failure{};
}

void regenerate(const DrawInput& in, double* out) {
  const DrawTerms terms = draw_terms(in);
  const std::size_t K = in.n_draws, M = in.n_asked, q = in.q;
  const std::size_t group_blocks = kit::block_count(M, kGroupsPerDrawBlock);
  const std::size_t draw_blocks = kit::block_count(K, kDrawsPerDrawBlock);
  const std::size_t blocks = group_blocks * draw_blocks;
  const int workers =
      kit::worker_count(in.threads, blocks, kDrawBlocksPerWorker);
  const std::size_t per_pass =
      kDrawBlocksPerPass * static_cast<std::size_t>(workers);
  const std::size_t scratch_size = q > 2 ? q * q + 3 * q : 0;
  std::vector<double> scratch(std::min(blocks, per_pass) * scratch_size);
  std::vector<Failure> failures(std::min(blocks, per_pass));
  const std::uint64_t seed = in.seed;
  const auto body = q == 1   ? draw_block<1>
                    : q == 2 ? draw_block<2>
                             : draw_block<0>;

  for (std::size_t first = 0; first < blocks; first += per_pass) {
    const std::size_t pass = std::min(per_pass, blocks - first);
    kit::for_each_block(pass, workers, [&](std::size_t slot) {
      const std::size_t b = first + slot;
      const std::size_t m_begin = (b / draw_blocks) * kGroupsPerDrawBlock;
      const std::size_t k_begin = (b % draw_blocks) * kDrawsPerDrawBlock;
      failures[slot] = body(in, terms, seed, m_begin,
                            std::min(M, m_begin + kGroupsPerDrawBlock), k_begin,
                            std::min(K, k_begin + kDrawsPerDrawBlock),
                            scratch.data() + slot * scratch_size, out);
    });
    for (std::size_t slot = 0; slot < pass; ++slot) {
      const Failure& failure = failures[slot];
      if (failure.m != std::numeric_limits<std::size_t>::max()) {
        throw InvalidArgument("the conditional precision of group " +
                              std::to_string(in.groups[failure.m]) +
                              "'s effects is not "
                              "positive definite at row " +
                              std::to_string(failure.k + 1) + " of the draws");
      }
    }
    check_user_interrupt();
  }
}

}  // namespace

}  // namespace sylvetra

// group_effect_statistics(group_index, n_groups, response, design_matrix,
// random_design_matrix, reference): group_index holds each row's 0-based
// group (rows outside 0 ... n_groups - 1 are in no group), design_matrix
// is n x p with p the length of reference, random_design_matrix an n x q
// matrix. Returns list(wtw, wtx, wtr): per group g, W'W (q x q) at
// g q^2 + e + f q, W'X (q x p) at g q p + e + a q, and W'(y - X reference)
// at g q + e, each summed over the group's rows in row order.
extern "C" SEXP group_effect_statistics(SEXP group_index, SEXP n_groups,
                                        SEXP response, SEXP design_matrix,
                                        SEXP random_design_matrix,
                                        SEXP reference) {
  const char* const routine = "group_effect_statistics";
  sylvetra::StatisticsInput in{};
  sylvetra::run_entry_point(routine, [&] {
    in = sylvetra::read_statistics_input(group_index, n_groups, response,
                                         design_matrix, random_design_matrix,
                                         reference);
  });
  const std::size_t G = in.n_groups, p = in.p, q = in.q;
  const SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(result, 0, sylvetra::zero_vector(G * q * q));
  SET_VECTOR_ELT(result, 1, sylvetra::zero_vector(G * q * p));
  SET_VECTOR_ELT(result, 2, sylvetra::zero_vector(G * q));
  const SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("wtw"));
  SET_STRING_ELT(names, 1, Rf_mkChar("wtx"));
  SET_STRING_ELT(names, 2, Rf_mkChar("wtr"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  sylvetra::run_entry_point(routine, [&] {
    sylvetra::form_statistics(in, REAL(VECTOR_ELT(result, 0)),
                              REAL(VECTOR_ELT(result, 1)),
                              REAL(VECTOR_ELT(result, 2)));
  });
  UNPROTECT(2);
  return result;
}

// group_effect_draws(statistics, reference, coefficient_draws,
// random_covariance_draws, variance_draws, draw_index, groups, seed, chain,
// threads): statistics and reference as for group_effect_statistics();
// K draws: coefficient_draws K x p, random_covariance_draws K x q^2 (row k
// holds Omega_k column-major), variance_draws K, draw_index K integers
// >= 1 (each draw's number within its chain); groups: 1-based group
// numbers; seed a whole number in 0 ... 2^32 - 1 (a double); chain >= 1
// and threads >= 1 single integers. Returns the
// K x M x q array of the effects of the M groups asked for, [k, m, e] at
// k + m K + e K M.
extern "C" SEXP group_effect_draws(SEXP statistics, SEXP reference,
                                   SEXP coefficient_draws,
                                   SEXP random_covariance_draws,
                                   SEXP variance_draws, SEXP draw_index,
                                   SEXP groups, SEXP seed, SEXP chain,
                                   SEXP threads) {
  const char* const routine = "group_effect_draws";
  sylvetra::DrawInput in{};
  sylvetra::run_entry_point(routine, [&] {
    in = sylvetra::read_draw_input(statistics, reference, coefficient_draws,
                                   random_covariance_draws, variance_draws,
                                   draw_index, groups, seed, chain, threads);
  });
  const SEXP result = PROTECT(Rf_allocVector(
      REALSXP, static_cast<R_xlen_t>(in.n_draws * in.n_asked * in.q)));
  const SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(dim)[0] = static_cast<int>(in.n_draws);
  INTEGER(dim)[1] = static_cast<int>(in.n_asked);
  INTEGER(dim)[2] = static_cast<int>(in.q);
  Rf_setAttrib(result, R_DimSymbol, dim);
  double* const out = REAL(result);
  sylvetra::run_entry_point(routine, [&] { sylvetra::regenerate(in, out); });
  UNPROTECT(2);
  return result;
}
