// Fixed-effects demography: normal linear regression.
//
// Model: y_i ~ Normal(x_i beta, sigma2), independent for i = 0 ... n-1.
// Prior: beta ~ Normal_p(m0, C0); sigma2 ~ Inverse-gamma(a0, d0), that is
// 1 / sigma2 ~ Gamma(shape a0, rate d0).
// Sampler: two-block Gibbs, in this order every iteration:
//   beta   | sigma2 ~ Normal_p(b, B), B = (C0^-1 + X'X / sigma2)^-1,
//                     b = B (C0^-1 m0 + X'y / sigma2);
//   sigma2 | beta   ~ Inverse-gamma(a0 + n / 2, d0 + SSR / 2),
//                     SSR = sum_i (y_i - x_i beta)^2.
#include <cmath>
#include <cstddef>
#include <vector>

#include "exact_samplers.h"
#include "frame_run.h"
#include "kit_numerical.h"

namespace sylvetra {

namespace {

// X'X, summed over the observations in input order from a zero matrix.
Matrix design_cross_product(const Matrix& design) {
  const unsigned int n = design.rows();
  const unsigned int p = design.cols();
  Matrix sum(p, p, true, 0.0);
  const double* x = design.getArray();
  for (unsigned int b = 0; b < p; ++b) {
    for (unsigned int a = b; a < p; ++a) {
      double total = 0.0;
      for (unsigned int i = 0; i < n; ++i) {
        total += x[i + a * n] * x[i + b * n];
      }
      sum(a, b) = total;
      sum(b, a) = total;
    }
  }
  return sum;
}

// X'y, summed over the observations in input order from a zero vector.
Matrix design_cross_response(const Matrix& design,
                             const std::vector<double>& response) {
  const unsigned int n = design.rows();
  const unsigned int p = design.cols();
  Matrix sum(p, 1, true, 0.0);
  const double* x = design.getArray();
  for (unsigned int j = 0; j < p; ++j) {
    double total = 0.0;
    for (unsigned int i = 0; i < n; ++i) total += x[i + j * n] * response[i];
    sum(j) = total;
  }
  return sum;
}

class DemographyFixedSampler : public ChainModel {
 public:
  DemographyFixedSampler(const RunSettings& settings, int n, int p,
                         const double* response, const double* design_matrix,
                         double* coefficient_draws, double* variance_draws,
                         const double* prior_mean,
                         const double* prior_covariance,
                         const double* prior_shape, const double* prior_rate,
                         double* deviance_draws, double* fitted_mean)
      : n_(n),
        n_retained_(settings.n_retained),
        response_(response, response + n),
        design_(matrix_from_host(design_matrix, n, p)),
        linear_predictor_(n, 0.0),
        cross_product_(design_cross_product(design_)),
        cross_response_(design_cross_response(design_, response_)),
        prior_precision_(scythe::invpd(matrix_from_host(prior_covariance, p, p))),
        prior_precision_mean_(prior_precision_ *
                              matrix_from_host(prior_mean, p, 1)),
        prior_shape_(*prior_shape),
        prior_rate_(*prior_rate),
        beta_(p, 1, false),
        coefficient_draws_(coefficient_draws),
        variance_draws_(variance_draws),
        deviance_draws_(deviance_draws),
        fitted_mean_(fitted_mean) {
    for (int i = 0; i < n_; ++i) fitted_mean_[i] = 0.0;
    for (int j = 0; j < p; ++j) beta_(j) = coefficient_draws[j * n_retained_];
    variance_ = variance_draws[0];
  }

  void update(Generator& generator) override {
    update_coefficients(generator);
    update_variance(generator);
  }

  void store_draw(int draw_index) override {
    for (unsigned int j = 0; j < beta_.rows(); ++j) {
      coefficient_draws_[draw_index + j * n_retained_] = beta_(j);
    }
    variance_draws_[draw_index] = variance_;
    deviance_draws_[draw_index] = deviance_and_fitted_mean();
  }

  void print_percentage_line(double percentage) const override {
    Rprintf(":%.1f%%\n", percentage);
  }

 private:
  void update_coefficients(Generator& generator) {
    const Matrix covariance =
        scythe::invpd(prior_precision_ + cross_product_ / variance_);
    const Matrix mean =
        covariance * (prior_precision_mean_ + cross_response_ / variance_);
    const Matrix z = standard_normal_vector(generator, beta_.rows());
    const Matrix factor = scythe::cholesky(covariance);
    beta_ = mean + factor * z;
  }

  // Also leaves x_i beta of the new beta in place for the retained-draw
  // writes, since beta does not change again within the iteration.
  void update_variance(Generator& generator) {
    const double ssr = refresh_linear_predictor();
    const double shape = static_cast<double>(n_) / 2.0 + prior_shape_;
    const double rate = 0.5 * ssr + prior_rate_;
    variance_ = 1.0 / gamma_draw(generator, shape, rate);
  }

  // x_i beta for every i, each summed over the coefficients in order from
  // a zero start, as the library's product of a row and beta adds them
  // (with one coefficient it skips the zero start, which can change only
  // the sign of a zero x_i beta, and no output depends on that sign).
  // Returns the sum of squared residuals, added in observation order; one
  // pass over the rows forms both.
  double refresh_linear_predictor() {
    const double* x = design_.getArray();
    const unsigned int p = beta_.rows();
    const double* beta = beta_.getArray();
    const std::size_t n = n_;
    double ssr = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double eta = 0.0;
      for (unsigned int j = 0; j < p; ++j) eta += beta[j] * x[i + j * n];
      linear_predictor_[i] = eta;
      const double residual = response_[i] - eta;
      ssr += residual * residual;
    }
    return ssr;
  }

  // -2 log-likelihood of the current state, summed in observation order,
  // with the fitted-mean update in the same pass. The logarithm is taken
  // of the density value, so a density that underflows to 0 gives an
  // infinite deviance.
  double deviance_and_fitted_mean() {
    const double sd = std::sqrt(variance_);
    const double retained = static_cast<double>(n_retained_);
    double log_likelihood = 0.0;
    for (int i = 0; i < n_; ++i) {
      log_likelihood +=
          std::log(normal_density(response_[i], linear_predictor_[i], sd));
      fitted_mean_[i] += linear_predictor_[i] / retained;
    }
    return -2 * log_likelihood;
  }

  const int n_;
  const int n_retained_;
  const std::vector<double> response_;
  const Matrix design_;
  std::vector<double> linear_predictor_;
  const Matrix cross_product_;
  const Matrix cross_response_;
  const Matrix prior_precision_;
  const Matrix prior_precision_mean_;
  const double prior_shape_;
  const double prior_rate_;
  Matrix beta_;
  double variance_ = 0.0;
  double* const coefficient_draws_;
  double* const variance_draws_;
  double* const deviance_draws_;
  double* const fitted_mean_;
};

}  // namespace

std::unique_ptr<ChainModel> make_exact_demography_fixed(
    const RunSettings& settings, const DemographyFixedArguments& a) {
  return std::make_unique<DemographyFixedSampler>(
      settings, a.n_observations, a.n_covariates, a.response, a.design_matrix,
      a.coefficient_draws, a.variance_draws, a.coefficient_prior_mean,
      a.coefficient_prior_covariance, &a.variance_prior_shape,
      &a.variance_prior_rate, a.deviance_draws, a.fitted_mean);
}

}  // namespace sylvetra
