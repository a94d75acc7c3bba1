// Fixed-effects demography, fast engine: the normal linear regression and
// two-block Gibbs sampler of exact_demography_fixed.cpp, with every iteration
// costing p x p algebra whatever the number of observations.
//
// One pass over the data forms X'X and X'y; a reference point b0 (least
// squares, as far as X'X allows) and a second pass give the residuals
// r0 = y - X b0 through SSR0 = r0'r0 and g = X'r0. For any beta, with
// d = beta - b0,
//   SSR(beta) = SSR0 - 2 d'g + d'X'X d,
// three terms on the scale of the residuals, so that no sum of the size of
// y'y is cancelled (y'y - 2 beta'X'y + beta'X'X beta loses about
// log10(y'y / SSR) digits; where even these terms are too large against
// their sum, far from b0 along nearly collinear covariates, the rows are
// summed instead), and the conditional mean of beta is
// b0 + P^-1 (C0^-1 (m0 - b0) + g / sigma2), P = C0^-1 + X'X / sigma2.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "fast_samplers.h"
#include "fast_sums.h"
#include "kit_numerical.h"

namespace sylvetra {

namespace {

// Each thread sums at least this many blocks of rows.
constexpr std::size_t kBlocksPerWorker = 8;

struct RegressionData {
  std::size_t n;
  unsigned int p;
  const double* response;
  const double* design;
};

// x_r' beta for rows begin ... end - 1 of the design, into eta.
void block_linear_predictor(const RegressionData& data, const double* beta,
                            std::size_t begin, std::size_t end, double* eta) {
  const std::size_t rows = end - begin;
  for (std::size_t r = 0; r < rows; ++r) eta[r] = 0.0;
  for (unsigned int k = 0; k < data.p; ++k) {
    const double* column = data.design + k * data.n + begin;
    const double b = beta[k];
    for (std::size_t r = 0; r < rows; ++r) eta[r] += b * column[r];
  }
}

class FastFixedSampler : public ChainModel {
 public:
  FastFixedSampler(const RunSettings& settings, const RegressionData& data,
                   int threads, double* coefficient_draws,
                   double* variance_draws, const double* prior_mean,
                   const double* prior_covariance, double prior_shape,
                   double prior_rate, double* deviance_draws,
                   double* fitted_mean)
      : data_(data),
        p_(data.p),
        n_retained_(settings.n_retained),
        blocks_(kit::block_count(data.n, fast::kRowsPerBlock)),
        workers_(kit::worker_count(threads, blocks_, kBlocksPerWorker)),
        cross_product_(p_ * p_),
        reference_(p_, 0.0),
        reference_score_(p_),
        prior_precision_(p_ * p_),
        prior_offset_(p_),
        precision_(p_ * p_),
        beta_(p_),
        difference_(p_),
        work_(p_),
        beta_sum_(p_, 0.0),
        direct_partial_(blocks_),
        variance_shape_(static_cast<double>(data.n) / 2.0 + prior_shape),
        variance_prior_rate_(prior_rate),
        coefficient_draws_(coefficient_draws),
        variance_draws_(variance_draws),
        deviance_draws_(deviance_draws),
        fitted_mean_(fitted_mean) {
    form_statistics();

    std::copy(prior_covariance, prior_covariance + p_ * p_,
              precision_.begin());
    if (!kit::cholesky_in_place(precision_.data(), p_)) {
      throw InvalidArgument("the prior covariance is not positive definite");
    }
    kit::inverse_from_factor(precision_.data(), p_, prior_precision_.data(),
                              work_.data());
    // C0^-1 (m0 - b0)
    for (unsigned int i = 0; i < p_; ++i) {
      work_[i] = prior_mean[i] - reference_[i];
    }
    for (unsigned int i = 0; i < p_; ++i) {
      double sum = 0.0;
      for (unsigned int j = 0; j < p_; ++j) {
        sum += prior_precision_[i + j * p_] * work_[j];
      }
      prior_offset_[i] = sum;
    }

    for (unsigned int j = 0; j < p_; ++j) {
      beta_[j] = coefficient_draws[j * n_retained_];
    }
    variance_ = variance_draws[0];
  }

  void update(Generator& generator) override {
    draw_coefficients(generator);
    residual_sum_of_squares_ = residual_sum_of_squares();
    const double rate = 0.5 * residual_sum_of_squares_ + variance_prior_rate_;
    variance_ = 1.0 / gamma_draw(generator, variance_shape_, rate);
  }

  void store_draw(int draw_index) override {
    for (unsigned int j = 0; j < p_; ++j) {
      coefficient_draws_[draw_index + j * n_retained_] = beta_[j];
      beta_sum_[j] += beta_[j];
    }
    variance_draws_[draw_index] = variance_;
    const double n = static_cast<double>(data_.n);
    deviance_draws_[draw_index] =
        n * (kLogTwoPi + std::log(variance_)) +
        residual_sum_of_squares_ / variance_;
  }

  void print_percentage_line(double percentage) const override {
    Rprintf(":%.1f%%\n", percentage);
  }

  // The fitted means are linear in beta: X times the mean retained beta.
  void finish() override {
    std::vector<double> mean(p_);
    for (unsigned int j = 0; j < p_; ++j) {
      mean[j] = beta_sum_[j] / static_cast<double>(n_retained_);
    }
    const RegressionData& data = data_;
    double* const fitted = fitted_mean_;
    kit::for_each_block(blocks_, workers_, [&](std::size_t b) {
      const std::size_t begin = b * fast::kRowsPerBlock;
      const std::size_t end = std::min(begin + fast::kRowsPerBlock, data.n);
      block_linear_predictor(data, mean.data(), begin, end, fitted + begin);
    });
  }

 private:
  // X'X and X'y, then b0, then SSR0 and g: two blocked passes.
  void form_statistics() {
    const unsigned int p = p_;
    const RegressionData& data = data_;
    const std::size_t width = p * p + p;
    std::vector<double> partial(blocks_ * width);
    kit::for_each_block(blocks_, workers_, [&](std::size_t b) {
      const std::size_t begin = b * fast::kRowsPerBlock;
      const std::size_t end = std::min(begin + fast::kRowsPerBlock, data.n);
      const std::size_t rows = end - begin;
      double* out = partial.data() + b * width;
      for (unsigned int k = 0; k < p; ++k) {
        const double* xk = data.design + k * data.n + begin;
        for (unsigned int j = 0; j <= k; ++j) {
          const double* xj = data.design + j * data.n + begin;
          const double sum = kit::run_dot(xj, xk, rows);
          out[j + k * p] = sum;
          out[k + j * p] = sum;
        }
        out[p * p + k] = kit::run_dot(xk, data.response + begin, rows);
      }
    });
    std::vector<double> total(width);
    kit::add_in_block_order(partial, width, total.data());
    std::copy(total.begin(), total.begin() + p * p, cross_product_.begin());
    solve_reference(total.data() + p * p);

    const std::size_t score_width = p + 1;
    std::vector<double> score_partial(blocks_ * score_width);
    const double* reference = reference_.data();
    kit::for_each_block(blocks_, workers_, [&](std::size_t b) {
      const std::size_t begin = b * fast::kRowsPerBlock;
      const std::size_t end = std::min(begin + fast::kRowsPerBlock, data.n);
      double residual[fast::kRowsPerBlock];
      block_linear_predictor(data, reference, begin, end, residual);
      const std::size_t rows = end - begin;
      double* out = score_partial.data() + b * score_width;
      for (std::size_t r = 0; r < rows; ++r) {
        residual[r] = data.response[begin + r] - residual[r];
      }
      out[0] = kit::run_dot(residual, residual, rows);
      for (unsigned int k = 0; k < p; ++k) {
        out[1 + k] = kit::run_dot(data.design + k * data.n + begin, residual,
                                   rows);
      }
    });
    std::vector<double> score(score_width);
    kit::add_in_block_order(score_partial, score_width, score.data());
    reference_squares_ = score[0];
    std::copy(score.begin() + 1, score.end(), reference_score_.begin());
  }

  // b0 from X'X b0 = X'y, with a ridge of 10^-12 of each diagonal element
  // (1 for a zero column) so that a nearly singular X'X still gives a
  // point; any b0 makes the identities exact, a good one keeps r0 small.
  void solve_reference(const double* cross_response) {
    const unsigned int p = p_;
    std::vector<double> factor(cross_product_);
    for (unsigned int j = 0; j < p; ++j) {
      const double diagonal = factor[j + j * p];
      factor[j + j * p] += diagonal > 0.0 ? 1e-12 * diagonal : 1.0;
    }
    if (!kit::cholesky_in_place(factor.data(), p)) return;
    std::copy(cross_response, cross_response + p, reference_.begin());
    kit::solve_lower(factor.data(), p, reference_.data());
    kit::solve_upper_transposed(factor.data(), p, reference_.data());
    for (unsigned int j = 0; j < p; ++j) {
      if (!std::isfinite(reference_[j])) {
        std::fill(reference_.begin(), reference_.end(), 0.0);
        return;
      }
    }
  }

  // beta | sigma2 ~ N(b0 + P^-1 (C0^-1 (m0 - b0) + g / sigma2), P^-1).
  void draw_coefficients(Generator& generator) {
    const unsigned int p = p_;
    for (unsigned int i = 0; i < p * p; ++i) {
      precision_[i] = prior_precision_[i] + cross_product_[i] / variance_;
    }
    if (!kit::cholesky_in_place(precision_.data(), p)) {
      throw InvalidArgument(
          "the conditional precision of the coefficients is not positive "
          "definite");
    }
    for (unsigned int i = 0; i < p; ++i) {
      work_[i] = prior_offset_[i] + reference_score_[i] / variance_;
    }
    kit::solve_lower(precision_.data(), p, work_.data());
    for (unsigned int i = 0; i < p; ++i) work_[i] += generator.rnorm(0.0, 1.0);
    kit::solve_upper_transposed(precision_.data(), p, work_.data());
    for (unsigned int i = 0; i < p; ++i) {
      difference_[i] = work_[i];
      beta_[i] = reference_[i] + work_[i];
    }
  }

  // SSR0 - 2 d'g + d'X'X d for d = beta - b0, never below 0; summed from
  // the rows when those terms are too large against their sum.
  double residual_sum_of_squares() {
    const double* d = difference_.data();
    const double linear = 2.0 * kit::dot(d, reference_score_.data(), p_);
    const double ssr = reference_squares_ - linear +
                       kit::quadratic_form(cross_product_.data(), p_, d);
    const double magnitude =
        reference_squares_ + std::fabs(linear) +
        kit::absolute_quadratic_form(cross_product_.data(), p_, d);
    if (fast::cross_products_suffice(ssr, magnitude)) return std::max(ssr, 0.0);
    return direct_sum_of_squares();
  }

  double direct_sum_of_squares() {
    const RegressionData& data = data_;
    const double* beta = beta_.data();
    std::vector<double>& partial = direct_partial_;
    kit::for_each_block(blocks_, workers_, [&](std::size_t b) {
      const std::size_t begin = b * fast::kRowsPerBlock;
      const std::size_t end = std::min(begin + fast::kRowsPerBlock, data.n);
      double residual[fast::kRowsPerBlock];
      block_linear_predictor(data, beta, begin, end, residual);
      const std::size_t rows = end - begin;
      for (std::size_t r = 0; r < rows; ++r) {
        residual[r] = data.response[begin + r] - residual[r];
      }
      partial[b] = kit::run_dot(residual, residual, rows);
    });
    double sum = 0.0;
    kit::add_in_block_order(partial, 1, &sum);
    return sum;
  }

  const RegressionData data_;
  const unsigned int p_;
  const int n_retained_;
  const std::size_t blocks_;
  const int workers_;
  std::vector<double> cross_product_;
  std::vector<double> reference_;
  std::vector<double> reference_score_;
  double reference_squares_ = 0.0;
  std::vector<double> prior_precision_;
  std::vector<double> prior_offset_;
  std::vector<double> precision_;
  std::vector<double> beta_;
  std::vector<double> difference_;
  std::vector<double> work_;
  std::vector<double> beta_sum_;
  std::vector<double> direct_partial_;
  const double variance_shape_;
  const double variance_prior_rate_;
  double variance_ = 0.0;
  double residual_sum_of_squares_ = 0.0;
  double* const coefficient_draws_;
  double* const variance_draws_;
  double* const deviance_draws_;
  double* const fitted_mean_;
};

}  // namespace

std::unique_ptr<ChainModel> make_fast_demography_fixed(
    const RunSettings& settings, const DemographyFixedArguments& a,
    int threads) {
  const RegressionData data{static_cast<std::size_t>(a.n_observations),
                            static_cast<unsigned int>(a.n_covariates),
                            a.response, a.design_matrix};
  return std::make_unique<FastFixedSampler>(
      settings, data, threads, a.coefficient_draws, a.variance_draws,
      a.coefficient_prior_mean, a.coefficient_prior_covariance,
      a.variance_prior_shape, a.variance_prior_rate, a.deviance_draws,
      a.fitted_mean);
}

}  // namespace sylvetra
