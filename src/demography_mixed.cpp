// Mixed-effects demography: normal linear mixed model.
//
// Model: y_j = x_j beta + w_j b_g(j) + e_j, e_j ~ Normal(0, sigma2), with
// independent random effects b_g ~ Normal_q(0, Omega) for groups 0 ... G-1.
// Observations outside every group take part in no update.
// Priors: beta ~ Normal_p(m0, C0); Omega ~ inverse-Wishart(nu, nu S);
// 1 / sigma2 ~ Gamma(a0, rate d0).
// Gibbs sampler, in this order every iteration:
//   1. beta given Omega and sigma2, with the random effects integrated out;
//   2. each b_g given beta, Omega and sigma2, groups in ascending order;
//   3. Omega given the b_g: inverse-Wishart(floor(G + nu), nu S + sum b b');
//   4. sigma2 given beta and the b_g, counting the grouped observations.
// Scalars enter matrix expressions as 1 x 1 matrices; where the update
// multiplies by 1/sigma2 and where it divides by sigma2 are kept apart,
// since the two round differently.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include "group_blocks.h"
#include "sylvetra.h"

namespace sylvetra {

namespace {

Matrix inverse_pd(const Matrix& a) {
  return scythe::invpd(a, scythe::cholesky(a));
}

// floor(G + nu) for a non-negative sum; a negative one runs no pass.
int wishart_degrees_of_freedom(int n_groups, double nu) {
  const double sum = std::trunc(static_cast<double>(n_groups) + nu);
  if (!(sum > 0.0)) return 0;
  return static_cast<int>(std::min(sum, static_cast<double>(INT_MAX)));
}

struct MixedDemographyArrays {
  const int* group_index;
  const double* response;
  const double* design_matrix;
  const double* random_design_matrix;
  double* coefficient_draws;
  double* random_effect_draws;
  double* random_covariance_draws;
  double* variance_draws;
  const double* coefficient_prior_mean;
  const double* coefficient_prior_covariance;
  double random_covariance_prior_df;
  const double* random_covariance_prior_scale;
  double variance_prior_shape;
  double variance_prior_rate;
  double* deviance_draws;
  double* fitted_mean;
};

class MixedDemographySampler : public ChainModel {
 public:
  MixedDemographySampler(const RunSettings& settings, int n, int n_groups,
                         int p, int q, const MixedDemographyArrays& arrays)
      : n_retained_(settings.n_retained),
        n_groups_(n_groups),
        p_(p),
        q_(q),
        response_(arrays.response),
        blocks_(build_group_blocks(n, n_groups, p, q, arrays.group_index,
                                   arrays.response, arrays.design_matrix,
                                   arrays.random_design_matrix)),
        fixed_part_(n_groups),
        random_part_(n_groups),
        residual_(n_groups),
        effects_(n_groups),
        coefficient_draws_(arrays.coefficient_draws),
        random_effect_draws_(arrays.random_effect_draws),
        random_covariance_draws_(arrays.random_covariance_draws),
        variance_draws_(arrays.variance_draws),
        deviance_draws_(arrays.deviance_draws),
        fitted_mean_(arrays.fitted_mean) {
    std::size_t n_grouped = 0;
    for (const GroupBlock& block : blocks_) {
      for (int j : block.members) fitted_mean_[j] = 0.0;
      n_grouped += block.members.size();
    }

    const Matrix prior_mean = matrix_from_host(arrays.coefficient_prior_mean, p, 1);
    prior_precision_ =
        inverse_pd(matrix_from_host(arrays.coefficient_prior_covariance, p, p));
    prior_precision_mean_ = prior_precision_ * prior_mean;
    const double nu = arrays.random_covariance_prior_df;
    prior_scale_ =
        matrix_from_host(arrays.random_covariance_prior_scale, q, q) *
        scalar_matrix(nu);
    wishart_df_ = wishart_degrees_of_freedom(n_groups, nu);
    variance_shape_ =
        static_cast<double>(n_grouped) / 2.0 + arrays.variance_prior_shape;
    variance_prior_rate_ = arrays.variance_prior_rate;

    const std::size_t N = n_retained_;
    for (int g = 0; g < n_groups; ++g) {
      effects_[g] = Matrix(q, 1, false);
      for (int e = 0; e < q; ++e) {
        effects_[g](e) = random_effect_draws_[g * N + e * N * n_groups_];
      }
    }
    beta_ = Matrix(p, 1, false);
    for (int c = 0; c < p; ++c) beta_(c) = coefficient_draws_[c * N];
    omega_ = Matrix(q, q, false);
    for (int f = 0; f < q; ++f) {
      for (int e = 0; e < q; ++e) {
        omega_(e, f) = random_covariance_draws_[(e + f * q) * N];
      }
    }
    variance_ = variance_draws_[0];
  }

  void update(Generator& generator) override {
    const Matrix omega_inverse = inverse_pd(omega_);
    draw_coefficients(generator, omega_inverse);
    draw_random_effects(generator, omega_inverse);
    draw_random_covariance(generator);
    draw_variance(generator);
  }

  void store_draw(int draw_index) override {
    const std::size_t k = draw_index;
    const std::size_t N = n_retained_;
    const std::size_t G = n_groups_;
    for (int c = 0; c < p_; ++c) coefficient_draws_[k + c * N] = beta_(c);
    for (std::size_t g = 0; g < G; ++g) {
      for (int e = 0; e < q_; ++e) {
        random_effect_draws_[k + g * N + e * N * G] = effects_[g](e);
      }
    }
    for (int f = 0; f < q_; ++f) {
      for (int e = 0; e < q_; ++e) {
        random_covariance_draws_[k + (e + f * q_) * N] = omega_(e, f);
      }
    }
    variance_draws_[k] = variance_;

    // The deviance draws nothing, so forming it only for stored draws
    // leaves the chain as it is.
    const double sd = std::sqrt(variance_);
    const double retained = static_cast<double>(n_retained_);
    double log_likelihood = 0.0;
    for (std::size_t g = 0; g < G; ++g) {
      const GroupBlock& block = blocks_[g];
      for (std::size_t r = 0; r < block.members.size(); ++r) {
        const int j = block.members[r];
        const double mean = fixed_part_[g](r) + random_part_[g](r);
        log_likelihood += std::log(normal_density(response_[j], mean, sd));
        fitted_mean_[j] += mean / retained;
      }
    }
    deviance_draws_[k] = -2.0 * log_likelihood;
  }

  void print_percentage_line(double percentage) const override {
    Rprintf(":%.1f%%\n", percentage);
  }

 private:
  // beta | Omega, sigma2 from the group products, where
  // A_g = X'X/s2 - (X'W/s4) Omega*_g W'X equals X'(s2 I + W Omega W')^-1 X.
  void draw_coefficients(Generator& generator, const Matrix& omega_inverse) {
    const double reciprocal = 1.0 / variance_;
    const Matrix precision = scalar_matrix(reciprocal);
    const Matrix precision_squared = scalar_matrix(reciprocal * reciprocal);
    Matrix precision_sum(p_, p_, true, 0.0);
    Matrix score_sum(p_, 1, true, 0.0);
    for (const GroupBlock& block : blocks_) {
      const Matrix data_precision =
          block.empty() ? Matrix(q_, q_, true, 0.0)
                        : (block.wt * precision) * block.w;
      const Matrix marginal = inverse_pd(omega_inverse + data_precision);
      const Matrix projection = (block.xtw * precision_squared) * marginal;
      precision_sum += block.xtx * precision - projection * block.wtx;
      score_sum += block.xty * precision - projection * block.wty;
    }
    const Matrix covariance = inverse_pd(prior_precision_ + precision_sum);
    const Matrix mean = covariance * (prior_precision_mean_ + score_sum);
    const Matrix z = standard_normal_vector(generator, p_);
    beta_ = mean + scythe::cholesky(covariance) * z;

    for (int g = 0; g < n_groups_; ++g) {
      if (!blocks_[g].empty()) fixed_part_[g] = blocks_[g].x * beta_;
    }
  }

  // b_g | beta, Omega, sigma2, one group after the other.
  void draw_random_effects(Generator& generator, const Matrix& omega_inverse) {
    const Matrix variance = scalar_matrix(variance_);
    for (int g = 0; g < n_groups_; ++g) {
      const GroupBlock& block = blocks_[g];
      const Matrix marginal = inverse_pd(omega_inverse + block.wtw / variance);
      Matrix weighted_residual(q_, 1, true, 0.0);
      if (!block.empty()) {
        residual_[g] = block.y - fixed_part_[g];
        weighted_residual = block.wt * residual_[g];
      }
      const Matrix mean = marginal * (weighted_residual / variance);
      const Matrix z = standard_normal_vector(generator, q_);
      effects_[g] = mean + scythe::cholesky(marginal) * z;
      if (!block.empty()) random_part_[g] = block.w * effects_[g];
    }
  }

  // Omega | b: the inverse of a Wishart draw with scale (S_b + nu S)^-1.
  void draw_random_covariance(Generator& generator) {
    Matrix outer_sum(q_, q_, true, 0.0);
    for (const Matrix& effect : effects_) {
      outer_sum += effect * scythe::t(effect);
    }
    const Matrix scale = inverse_pd(outer_sum + prior_scale_);
    omega_ = inverse_pd(wishart_draw(generator, wishart_df_, scale));
  }

  // sigma2 | beta, b: inverse gamma from the grouped residuals.
  void draw_variance(Generator& generator) {
    double residual_sum_of_squares = 0.0;
    for (int g = 0; g < n_groups_; ++g) {
      if (blocks_[g].empty()) continue;
      const Matrix residual = residual_[g] - random_part_[g];
      residual_sum_of_squares += scythe::crossprod(residual)(0);
    }
    const double rate = 0.5 * residual_sum_of_squares + variance_prior_rate_;
    variance_ = 1.0 / gamma_draw(generator, variance_shape_, rate);
  }

  const int n_retained_;
  const int n_groups_;
  const int p_;
  const int q_;
  const double* const response_;
  const std::vector<GroupBlock> blocks_;

  // Prior terms that never change: C0^-1, C0^-1 m0 and nu S.
  Matrix prior_precision_;
  Matrix prior_precision_mean_;
  Matrix prior_scale_;
  int wishart_df_ = 0;
  double variance_shape_ = 0.0;
  double variance_prior_rate_ = 0.0;

  // Per group and iteration: X_g beta, W_g b_g and y_g - X_g beta, shared
  // by the steps that need them (empty groups leave theirs null).
  std::vector<Matrix> fixed_part_;
  std::vector<Matrix> random_part_;
  std::vector<Matrix> residual_;

  Matrix beta_;
  std::vector<Matrix> effects_;
  Matrix omega_;
  double variance_ = 0.0;

  double* const coefficient_draws_;
  double* const random_effect_draws_;
  double* const random_covariance_draws_;
  double* const variance_draws_;
  double* const deviance_draws_;
  double* const fitted_mean_;
};

}  // namespace

}  // namespace sylvetra

extern "C" void demography_mixed(
    int* iterations, int* thinning, int* burn_in, int* n_observations,
    int* n_groups, int* n_covariates, int* n_random_effects, int* group_index,
    double* response, double* design_matrix, double* random_design_matrix,
    double* coefficient_draws, double* random_effect_draws,
    double* random_covariance_draws, double* variance_draws,
    double* coefficient_prior_mean, double* coefficient_prior_covariance,
    double* random_covariance_prior_df, double* random_covariance_prior_scale,
    double* variance_prior_shape, double* variance_prior_rate,
    double* deviance_draws, double* fitted_mean, int* seed, int* verbose) {
  sylvetra::run_entry_point("demography_mixed", [&] {
    const sylvetra::RunSettings settings =
        sylvetra::read_settings(iterations, thinning, burn_in, seed, verbose);
    sylvetra::require_at_least(*n_observations, 0, "n_observations");
    sylvetra::require_at_least(*n_groups, 0, "n_groups");
    sylvetra::require_at_least(*n_covariates, 1, "n_covariates");
    sylvetra::require_at_least(*n_random_effects, 1, "n_random_effects");
    const sylvetra::MixedDemographyArrays arrays{
        group_index,
        response,
        design_matrix,
        random_design_matrix,
        coefficient_draws,
        random_effect_draws,
        random_covariance_draws,
        variance_draws,
        coefficient_prior_mean,
        coefficient_prior_covariance,
        *random_covariance_prior_df,
        random_covariance_prior_scale,
        *variance_prior_shape,
        *variance_prior_rate,
        deviance_draws,
        fitted_mean};
    sylvetra::MixedDemographySampler sampler(
        settings, *n_observations, *n_groups, *n_covariates,
        *n_random_effects, arrays);
    sylvetra::run_chain(settings, sylvetra::kDemographyBanner, sampler);
  });
}
