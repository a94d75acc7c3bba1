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
#include <cmath>
#include <cstddef>
#include <vector>

#include "exact_group_blocks.h"
#include "exact_samplers.h"
#include "frame_run.h"
#include "kit_algebra.h"
#include "kit_numerical.h"

namespace sylvetra {

namespace {

class MixedDemographySampler : public ChainModel {
 public:
  MixedDemographySampler(const RunSettings& settings, int n, int n_groups,
                         int p, int q, const DemographyMixedArguments& arrays)
      : n_retained_(settings.n_retained),
        n_groups_(n_groups),
        p_(p),
        q_(q),
        blocks_(build_group_blocks(n, n_groups, p, q, arrays.group_index,
                                   arrays.response, arrays.design_matrix,
                                   arrays.random_design_matrix)),
        omega_inverse_(q * q),
        group_precision_(q * q),
        group_covariance_(q * q),
        scaled_xtw_(p * q),
        projection_(p * q),
        precision_correction_(p * p),
        score_correction_(p),
        effect_score_(q),
        effect_mean_(q),
        standard_normals_(q),
        effect_deviation_(q),
        effect_outer_product_(q * q),
        group_workspace_(q),
        group_effects_(static_cast<std::size_t>(n_groups) * q),
        coefficient_draws_(arrays.coefficient_draws),
        group_effect_draws_(arrays.random_effect_draws),
        random_covariance_draws_(arrays.random_covariance_draws),
        variance_draws_(arrays.variance_draws),
        deviance_draws_(arrays.deviance_draws),
        fitted_mean_(arrays.fitted_mean) {
    std::size_t n_grouped = 0;
    for (const GroupBlock& block : blocks_) {
      for (int j : block.members) fitted_mean_[j] = 0.0;
      n_grouped += block.members.size();
    }
    residual_.resize(n_grouped);
    linear_predictor_.resize(n_grouped);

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
    for (std::size_t g = 0; g < static_cast<std::size_t>(n_groups); ++g) {
      for (int e = 0; e < q; ++e) {
        group_effects_[g * q + e] =
            group_effect_draws_[g * N + e * N * n_groups_];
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
    std::copy(omega_inverse.getArray(),
              omega_inverse.getArray() + omega_inverse_.size(),
              omega_inverse_.begin());
    draw_coefficients(generator);
    draw_group_effects(generator);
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
        group_effect_draws_[k + g * N + e * N * G] = group_effects_[g * q_ + e];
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
    for (const GroupBlock& block : blocks_) {
      const double* y = block.empty() ? nullptr : block.y.getArray();
      const double* linear_predictor = linear_predictor_.data() + block.offset;
      for (std::size_t r = 0; r < block.members.size(); ++r) {
        log_likelihood +=
            std::log(normal_density(y[r], linear_predictor[r], sd));
        fitted_mean_[block.members[r]] += linear_predictor[r] / retained;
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
  // Per group, as the library would form them with 1 x 1 matrices of 1/s2
  // and 1/s4: D = (W' (1/s2)) W (zero for an empty group),
  // Omega*_g = invpd(Omega^-1 + D), P = ((X'W) (1/s4)) Omega*_g, and
  // A_g = (X'X) (1/s2) - P W'X, a_g = (X'y) (1/s2) - P W'y.
  void draw_coefficients(Generator& generator) {
    const unsigned int p = p_;
    const unsigned int q = q_;
    const double reciprocal = 1.0 / variance_;
    const double reciprocal_squared = reciprocal * reciprocal;
    Matrix precision_sum(p, p, true, 0.0);
    Matrix score_sum(p, 1, true, 0.0);
    double* const a_sum = precision_sum.getArray();
    double* const b_sum = score_sum.getArray();
    for (const GroupBlock& block : blocks_) {
      const unsigned int rows = block.members.size();
      if (block.empty()) {
        std::fill(group_precision_.begin(), group_precision_.end(), 0.0);
      } else {
        data_precision(block.w.getArray(), rows, reciprocal);
      }
      for (unsigned int i = 0; i < q * q; ++i) {
        group_precision_[i] = omega_inverse_[i] + group_precision_[i];
      }
      small_inverse_pd(group_precision_.data(), q, group_covariance_.data(),
                       group_workspace_);
      const double* xtw = block.xtw.getArray();
      for (unsigned int i = 0; i < p * q; ++i) {
        scaled_xtw_[i] = xtw[i] * reciprocal_squared;
      }
      small_product(scaled_xtw_.data(), p, q, group_covariance_.data(), q, q,
                    projection_.data());
      small_product(projection_.data(), p, q, block.wtx.getArray(), q, p,
                    precision_correction_.data());
      const double* xtx = block.xtx.getArray();
      for (unsigned int i = 0; i < p * p; ++i) {
        a_sum[i] = a_sum[i] + (xtx[i] * reciprocal - precision_correction_[i]);
      }
      small_product(projection_.data(), p, q, block.wty.getArray(), q, 1,
                    score_correction_.data());
      const double* xty = block.xty.getArray();
      for (unsigned int i = 0; i < p; ++i) {
        b_sum[i] = b_sum[i] + (xty[i] * reciprocal - score_correction_[i]);
      }
    }
    const Matrix covariance = inverse_pd(prior_precision_ + precision_sum);
    const Matrix mean = covariance * (prior_precision_mean_ + score_sum);
    const Matrix z = standard_normal_vector(generator, p_);
    beta_ = mean + scythe::cholesky(covariance) * z;
  }

  // group_precision_ = (W' (1/s2)) W of a block with `rows` > 0 rows,
  // element by element: each product of W'(1/s2) and W summed over the
  // rows from 0.
  void data_precision(const double* w, unsigned int rows, double reciprocal) {
    const unsigned int q = q_;
    if (q * rows == 1) {
      group_precision_[0] = (w[0] * reciprocal) * w[0];
      return;
    }
    for (unsigned int f = 0; f < q; ++f) {
      for (unsigned int e = 0; e < q; ++e) {
        double sum = 0.0;
        for (unsigned int r = 0; r < rows; ++r) {
          sum += w[r + f * rows] * (w[r + e * rows] * reciprocal);
        }
        group_precision_[e + f * q] = sum;
      }
    }
  }

  // b_g | beta, Omega, sigma2, one group after the other:
  // Omega*_g = invpd(Omega^-1 + W'W / s2), r_g = y_g - X_g beta,
  // m_g = Omega*_g ((W' r_g) / s2), b_g = m_g + cholesky(Omega*_g) z.
  // The same pass leaves the fitted means X_g beta + W_g b_g of the
  // deviance and the residual sum of squares of the variance step, which
  // depend only on this group's draw.
  void draw_group_effects(Generator& generator) {
    const unsigned int p = p_;
    const unsigned int q = q_;
    const double* const beta = beta_.getArray();
    residual_sum_of_squares_ = 0.0;
    for (int g = 0; g < n_groups_; ++g) {
      const GroupBlock& block = blocks_[g];
      const unsigned int rows = block.members.size();
      const double* wtw = block.wtw.getArray();
      for (unsigned int i = 0; i < q * q; ++i) {
        group_precision_[i] = omega_inverse_[i] + wtw[i] / variance_;
      }
      small_inverse_pd(group_precision_.data(), q, group_covariance_.data(),
                       group_workspace_);

      double* const linear_predictor = linear_predictor_.data() + block.offset;
      double* const residual = residual_.data() + block.offset;
      if (block.empty()) {
        std::fill(effect_score_.begin(), effect_score_.end(), 0.0);
      } else {
        const double* y = block.y.getArray();
        const double* x = block.x.getArray();
        const double* w = block.w.getArray();
        for (unsigned int r = 0; r < rows; ++r) {
          linear_predictor[r] = small_row_product(x, rows, p, r, beta);
          residual[r] = y[r] - linear_predictor[r];
        }
        small_product_transposed(w, rows, q, residual, effect_score_.data());
      }
      for (unsigned int e = 0; e < q; ++e) {
        effect_score_[e] = effect_score_[e] / variance_;
      }
      small_product(group_covariance_.data(), q, q, effect_score_.data(), q, 1,
                    effect_mean_.data());
      for (unsigned int e = 0; e < q; ++e) {
        standard_normals_[e] = generator.rnorm(0.0, 1.0);
      }
      small_cholesky(group_covariance_.data(), q,
                     group_workspace_.factor.data());
      small_product(group_workspace_.factor.data(), q, q,
                    standard_normals_.data(), q, 1, effect_deviation_.data());
      double* const effect = &group_effects_[static_cast<std::size_t>(g) * q];
      for (unsigned int e = 0; e < q; ++e) {
        effect[e] = effect_mean_[e] + effect_deviation_[e];
      }
      if (block.empty()) continue;

      const double* w = block.w.getArray();
      double group_sum = 0.0;
      for (unsigned int r = 0; r < rows; ++r) {
        const double random = small_row_product(w, rows, q, r, effect);
        const double difference = residual[r] - random;
        group_sum += difference * difference;
        linear_predictor[r] = linear_predictor[r] + random;
      }
      residual_sum_of_squares_ += group_sum;
    }
  }

  // Omega | b: the inverse of a Wishart draw with scale (S_b + nu S)^-1.
  void draw_random_covariance(Generator& generator) {
    const unsigned int q = q_;
    Matrix outer_sum(q, q, true, 0.0);
    double* const sum = outer_sum.getArray();
    for (int g = 0; g < n_groups_; ++g) {
      const double* effect = &group_effects_[static_cast<std::size_t>(g) * q];
      small_product(effect, q, 1, effect, 1, q, effect_outer_product_.data());
      for (unsigned int i = 0; i < q * q; ++i) {
        sum[i] = sum[i] + effect_outer_product_[i];
      }
    }
    const Matrix scale = inverse_pd(outer_sum + prior_scale_);
    omega_ = inverse_pd(wishart_draw(generator, wishart_df_, scale));
  }

  // sigma2 | beta, b: inverse gamma from the grouped residuals, whose sum
  // of squares the random-effect pass has left.
  void draw_variance(Generator& generator) {
    const double rate = 0.5 * residual_sum_of_squares_ + variance_prior_rate_;
    variance_ = 1.0 / gamma_draw(generator, variance_shape_, rate);
  }

  const int n_retained_;
  const int n_groups_;
  const int p_;
  const int q_;
  const std::vector<GroupBlock> blocks_;

  // Prior terms that never change: C0^-1, C0^-1 m0 and nu S.
  Matrix prior_precision_;
  Matrix prior_precision_mean_;
  Matrix prior_scale_;
  int wishart_df_ = 0;
  double variance_shape_ = 0.0;
  double variance_prior_rate_ = 0.0;

  // Per grouped row, blocks end to end: y - X beta, and X beta, which
  // becomes X beta + W b once the group's effects are drawn.
  std::vector<double> residual_;
  std::vector<double> linear_predictor_;
  double residual_sum_of_squares_ = 0.0;

  // Work arrays of the per-group algebra, sized once, with what they hold
  // (Omega*_g = (Omega^-1 + W'W / s2)^-1, P = (X'W / s4) Omega*_g).
  std::vector<double> omega_inverse_;
  std::vector<double> group_precision_;       // Omega^-1 + W'W / s2
  std::vector<double> group_covariance_;      // Omega*_g
  std::vector<double> scaled_xtw_;            // X'W / s4
  std::vector<double> projection_;            // P
  std::vector<double> precision_correction_;  // P W'X
  std::vector<double> score_correction_;      // P W'y
  std::vector<double> effect_score_;          // W'(y - X beta) / s2
  std::vector<double> effect_mean_;           // Omega*_g effect_score_
  std::vector<double> standard_normals_;      // z
  std::vector<double> effect_deviation_;      // cholesky(Omega*_g) z
  std::vector<double> effect_outer_product_;  // b_g b_g'
  SmallWorkspace group_workspace_;            // the factor of Omega*_g

  Matrix beta_;
  std::vector<double> group_effects_;  // G x q, group by group
  Matrix omega_;
  double variance_ = 0.0;

  double* const coefficient_draws_;
  double* const group_effect_draws_;
  double* const random_covariance_draws_;
  double* const variance_draws_;
  double* const deviance_draws_;
  double* const fitted_mean_;
};

}  // namespace

std::unique_ptr<ChainModel> make_exact_demography_mixed(
    const RunSettings& settings, const DemographyMixedArguments& a) {
  return std::make_unique<MixedDemographySampler>(
      settings, a.n_observations, a.n_groups, a.n_covariates,
      a.n_random_effects, a);
}

}  // namespace sylvetra
