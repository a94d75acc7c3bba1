// The deforestation model's per-unit terms in the linear predictor eta and
// the interval T, theta = invlogit(eta): T log(1 - theta), the chance of
// loss 1 - (1 - theta)^T and the log-likelihood of a 0/1 outcome. They
// give the same doubles as R's plogis(log.p = TRUE), expm1(), log() and
// ifelse() on the same values, NA and NaN kept apart as R keeps them, and
// neither call R nor read its globals, so that worker threads may use them.
#ifndef SYLVETRA_KIT_LOSS_TERMS_H
#define SYLVETRA_KIT_LOSS_TERMS_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace sylvetra {
namespace loss {

// R's NA is a NaN whose low 32 bits are 1954; arithmetic on it keeps them.
// Built and recognised here from the bits, as R_NaReal and R_IsNA() do,
// without reading R's globals.
constexpr std::uint64_t kNaBits = 0x7FF00000000007A2ULL;

inline double na_real() {
  double x;
  std::memcpy(&x, &kNaBits, sizeof x);
  return x;
}

inline bool is_na(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return std::isnan(x) && (bits & 0xFFFFFFFFULL) == (kNaBits & 0xFFFFFFFFULL);
}

inline double not_a_number() { return std::numeric_limits<double>::quiet_NaN(); }

constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();

// log(1 + exp(x)) as R's log1pexp(): no overflow for large x, no loss of
// the tiny result for very negative x.
inline double log_one_plus_exp(double x) {
  if (x <= 18.0) return std::log1p(std::exp(x));
  if (x > 33.3) return x;
  return x + std::exp(-x);
}

// An NA (R's NaN with its own payload) or an ordinary NaN, as R makes them.
inline double missing_like(double x) {
  return is_na(x) ? na_real() : not_a_number();
}

// log(1 - theta) and log(theta), as plogis(eta, log.p = TRUE) with the
// upper and the lower tail; eta is not NaN.
inline double log_upper(double eta) {
  if (std::isinf(eta)) return eta > 0 ? kNegativeInfinity : 0.0;
  return -log_one_plus_exp(eta);
}

inline double log_lower(double eta) {
  if (std::isinf(eta)) return eta > 0 ? 0.0 : kNegativeInfinity;
  return -log_one_plus_exp(-eta);
}

// T log(1 - theta); a missing interval decides the kind of missing value
// before a missing eta, as in R's interval * plogis(...) on vectors.
inline double log_kept(double eta, double interval) {
  if (std::isnan(interval)) return missing_like(interval);
  if (std::isnan(eta)) return missing_like(eta);
  return interval * log_upper(eta);
}

// R's log(): -Inf at 0 and NaN below; x is not NaN.
inline double r_log(double x) {
  if (x > 0) return std::log(x);
  return x == 0 ? kNegativeInfinity : not_a_number();
}

// log(1 - (1 - theta)^T). When T log(1 - theta) rounds to 0 (the chance of
// loss is below about 1e-100), it is log(T) + log(theta) to double
// precision; a missing `kept` gives NA, as ifelse() with a missing test.
inline double log_lost(double eta, double interval, double kept) {
  if (std::isnan(kept)) return na_real();
  if (kept > -1e-100) return r_log(interval) + log_lower(eta);
  return r_log(-std::expm1(kept));
}

inline double log_likelihood(double outcome, double eta, double interval) {
  if (std::isnan(outcome)) return na_real();
  const double kept = log_kept(eta, interval);
  return outcome == 1 ? log_lost(eta, interval, kept) : kept;
}

inline double loss_probability(double eta, double interval) {
  const double kept = log_kept(eta, interval);
  return std::isnan(kept) ? kept : -std::expm1(kept);
}

}  // namespace loss
}  // namespace sylvetra

#endif
