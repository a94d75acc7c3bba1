// The normal log-density of the demography models' units, as R's
// dnorm(x, mu, sigma, log = TRUE) forms it for finite x and mu and a
// standard deviation sigma > 0 whose log is given (a loop over units at the
// same sigma takes it once). Calls nothing of R, so that worker threads may
// use it.
#ifndef SYLVETRA_KIT_NORMAL_TERMS_H
#define SYLVETRA_KIT_NORMAL_TERMS_H

#include <cfloat>
#include <cmath>
#include <limits>

namespace sylvetra {
namespace normal {

// log(sqrt(2 pi)), to the digits R's own constant has.
constexpr double kLogSqrtTwoPi = 0.918938533204672741780329736406;

inline double log_density(double x, double mu, double sigma,
                          double log_sigma) {
  x = (x - mu) / sigma;
  if (!std::isfinite(x)) return -std::numeric_limits<double>::infinity();
  x = std::fabs(x);
  if (x >= 2 * std::sqrt(DBL_MAX)) {
    return -std::numeric_limits<double>::infinity();
  }
  return -(kLogSqrtTwoPi + 0.5 * x * x + log_sigma);
}

}  // namespace normal
}  // namespace sylvetra

#endif
