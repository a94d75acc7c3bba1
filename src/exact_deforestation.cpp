// Deforestation: logistic exposure model of forest loss.
//
// Model: unit i is lost over its interval of length T_i with probability
//   1 - (1 - theta_i)^T_i,  theta_i = invlogit(x_i' beta),
// so theta_i is the chance of loss per unit of time.
// Prior: beta ~ Normal_p(mu, Sigma); switched off when det(Sigma) <= 0.
// Sampler: random-walk Metropolis on the whole of beta with proposal
// covariance s^2 V, V = (Sigma^-1 + B^-1)^-1; s is tuned toward an
// acceptance rate of 0.44 at the end of every window during burn-in.
#include <cmath>

#include "exact_samplers.h"
#include "frame_run.h"
#include "kit_numerical.h"
#include "kit_proposal_tuning.h"

namespace sylvetra {

namespace {

// Log density of a multivariate normal whose inverse and normalising
// constant are formed once, since the prior never changes during a run.
class NormalLogDensity {
 public:
  NormalLogDensity(const Matrix& mean, const Matrix& covariance)
      : mean_(mean),
        precision_(inverse_pd(covariance)),
        constant_((-static_cast<double>(mean.rows())) * 0.5 * kLogTwoPi -
                  0.5 * std::log(determinant(covariance))) {}

  double operator()(const Matrix& x) const {
    const Matrix d = x - mean_;
    const Matrix q = ((0.5 * scythe::t(d)) * precision_) * d;
    return constant_ - q(0, 0);
  }

 private:
  Matrix mean_;
  Matrix precision_;
  double constant_;
};

// Log prior of beta: the normal log density while det(Sigma) > 0, else 0.
class CoefficientPrior {
 public:
  CoefficientPrior(const Matrix& mean, const Matrix& covariance)
      : enabled_(determinant(covariance) > 0), density_(mean, covariance) {}

  double operator()(const Matrix& beta) const {
    return enabled_ ? density_(beta) : 0.0;
  }

 private:
  bool enabled_;
  NormalLogDensity density_;
};

// V = (Sigma^-1 + B^-1)^-1: the covariance of proposals at scale 1.
Matrix proposal_shape(const Matrix& base_variance,
                      const Matrix& prior_covariance) {
  const Matrix base_precision = inverse_pd(base_variance);
  const Matrix prior_precision = inverse_pd(prior_covariance);
  return inverse_pd(prior_precision + base_precision);
}

// x_i' beta, accumulated over the covariates in order from a zero start,
// as the library's column-major matrix product does.
inline double linear_predictor(const double* design, unsigned int n,
                               unsigned int p, unsigned int i,
                               const double* beta) {
  double eta = 0.0;
  for (unsigned int k = 0; k < p; ++k) eta += beta[k] * design[i + k * n];
  return eta;
}

// log(loss) * y + log(1 - loss) * (1 - y). For an outcome of exactly 0 or
// 1 the product with the zero factor is a zero of either sign whenever its
// logarithm is finite, and adding such a zero leaves the other term as it
// is; only then is that logarithm skipped.
inline double unit_log_likelihood(double loss, double y) {
  if (y == 1.0 && loss < 1.0) return std::log(loss);
  if (y == 0.0 && loss > 0.0) return std::log(1.0 - loss);
  return std::log(loss) * y + std::log(1.0 - loss) * (1.0 - y);
}

// Where theta or 1 - theta rounds to 0 (|eta| beyond about 37) or the
// interval is 0, the term above is -Inf or NaN (0 * log 0) and would make
// every proposal into that region fail. There the term is formed from
// log(1 - p) = -T log(1 + exp(eta)), which keeps its precision. Outcomes
// other than 0 and 1 keep the term as it is.
inline double stable_unit_log_likelihood(double term, double eta,
                                         double interval, double y) {
  if (y != 0.0 && y != 1.0) return term;
  const double log_kept = -interval * std::log1p(std::exp(eta));
  return y == 1.0 ? std::log(-std::expm1(log_kept)) : log_kept;
}

double deforestation_log_likelihood(const Matrix& outcome,
                                    const Matrix& design,
                                    const Matrix& interval,
                                    const Matrix& beta) {
  const unsigned int n = design.rows();
  const unsigned int p = design.cols();
  const double* x = design.getArray();
  const double* b = beta.getArray();
  double sum = 0.0;
  for (unsigned int i = 0; i < n; ++i) {
    const double eta = linear_predictor(x, n, p, i, b);
    const double theta = 1.0 / (1.0 + std::exp(-eta));
    const double survival = std::pow(1.0 - theta, interval(i));
    const double loss = 1.0 - survival;
    double term = unit_log_likelihood(loss, outcome(i));
    if (!std::isfinite(term))
      term = stable_unit_log_likelihood(term, eta, interval(i), outcome(i));
    sum += term;
  }
  return sum;
}

class DeforestationSampler : public ChainModel {
 public:
  DeforestationSampler(const RunSettings& settings, int n, int p,
                       const int* outcome, const double* design_matrix,
                       const double* interval, double* proposal_scale,
                       const double* base_variance,
                       double* coefficient_draws,
                       const double* prior_mean,
                       const double* prior_covariance,
                       double* deviance_draws)
      : n_retained_(settings.n_retained),
        outcome_(n, 1, outcome),
        design_(matrix_from_host(design_matrix, n, p)),
        interval_(matrix_from_host(interval, n, 1)),
        prior_(matrix_from_host(prior_mean, p, 1),
               matrix_from_host(prior_covariance, p, p)),
        identity_(scythe::eye<double>(p)),
        shape_(proposal_shape(matrix_from_host(base_variance, p, p),
                              matrix_from_host(prior_covariance, p, p))),
        beta_(p, 1, false),
        tuning_(settings.iterations, settings.burn_in, proposal_scale),
        coefficient_draws_(coefficient_draws),
        deviance_draws_(deviance_draws) {
    for (int j = 0; j < p; ++j) beta_(j) = coefficient_draws[j * n_retained_];
    log_likelihood_ = log_likelihood(beta_);
    log_prior_ = prior_(beta_);
    refresh_proposal_factor();
  }

  void update(Generator& generator) override {
    log_likelihood_before_move_ = log_likelihood_;
    const Matrix z = standard_normal_vector(generator, beta_.rows());
    const Matrix proposal = scythe::gaxpy(proposal_factor_, z, beta_);
    const double proposal_log_likelihood = log_likelihood(proposal);
    const double proposal_log_prior = prior_(proposal);
    const double ratio = std::exp((proposal_log_prior + proposal_log_likelihood) -
                                  (log_likelihood_ + log_prior_));
    const double u = generator.runif();
    if (ratio > u) {
      beta_ = proposal;
      log_likelihood_ = proposal_log_likelihood;
      log_prior_ = proposal_log_prior;
      tuning_.count_acceptance();
    }
  }

  void store_draw(int draw_index) override {
    for (unsigned int j = 0; j < beta_.rows(); ++j) {
      coefficient_draws_[draw_index + j * n_retained_] = beta_(j);
    }
    deviance_draws_[draw_index] = -2 * log_likelihood_before_move_;
  }

  void end_iteration(int iteration) override {
    if (tuning_.end_iteration(iteration)) refresh_proposal_factor();
  }

  void print_percentage_line(double percentage) const override {
    tuning_.print_percentage_line(percentage);
  }

  void finish() override { tuning_.finish(); }

 private:
  double log_likelihood(const Matrix& beta) const {
    return deforestation_log_likelihood(outcome_, design_, interval_, beta);
  }

  // L with L L' = (s I) V (s I); it changes only when s does.
  void refresh_proposal_factor() {
    const Matrix tuning = identity_ * tuning_.scale();
    proposal_factor_ = scythe::cholesky((tuning * shape_) * tuning);
  }

  const int n_retained_;
  const Matrix outcome_;
  const Matrix design_;
  const Matrix interval_;
  const CoefficientPrior prior_;
  const Matrix identity_;
  const Matrix shape_;
  Matrix beta_;
  ProposalTuning tuning_;
  Matrix proposal_factor_;
  double log_likelihood_ = 0.0;
  double log_prior_ = 0.0;
  double log_likelihood_before_move_ = 0.0;
  double* const coefficient_draws_;
  double* const deviance_draws_;
};

}  // namespace

std::unique_ptr<ChainModel> make_exact_deforestation(
    const RunSettings& settings, const DeforestationArguments& a) {
  return std::make_unique<DeforestationSampler>(
      settings, a.n_observations, a.n_covariates, a.outcome, a.design_matrix,
      a.interval, a.proposal_scale, a.base_variance, a.coefficient_draws,
      a.coefficient_prior_mean, a.coefficient_prior_covariance,
      a.deviance_draws);
}

}  // namespace sylvetra
