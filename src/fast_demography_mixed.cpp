// Mixed-effects demography, fast engine: the linear mixed model and
// four-block Gibbs sampler of exact_demography_mixed.cpp (beta with the random
// effects integrated out, then each b_g, then Omega, then sigma2), with an
// iteration that costs per-group q x q algebra whatever the group sizes.
//
// Two passes over the data form, per group, X'X, X'W, W'W and, for the
// residuals r0 = y - X b0 from a reference point b0 (pooled least
// squares), r0'r0, X'r0 and W'r0. With d = beta - b0 everything the
// sampler needs follows from them:
//   W'(y - X beta) = W'r0 - W'X d,
//   |y - X beta - W b|^2 = r0'r0 - 2 d'X'r0 - 2 b'W'r0
//                          + d'X'X d + 2 d'X'W b + b'W'W b,
// all on the scale of the residuals rather than of y'y (a group whose
// terms are still too large against their sum is summed from its rows
// instead). One factor
// L_g L_g' = Omega^-1 + W'W / sigma2 per group serves the beta and the
// b_g steps, and Omega is drawn by the Bartlett decomposition.
//
// Omega takes either the inverse-Wishart prior of the exact sampler or
// Huang and Wand's hierarchical one, set on the effects c_g = T^-1 b_g of
// a reparametrised design (W T, such as W with its covariates centred):
// their covariance Omega_c = T^-1 Omega T^-T has Omega_c | a ~ IW(nu + q -
// 1, 2 nu diag(1 / a)), a_k ~ IG(1/2, 1 / A_k^2) (shape, rate), which
// gives each sd of c a half-t(nu, A_k) prior and, for nu = 2, each
// correlation a uniform one. An inverse Wishart stays one under T, so
// Omega | a ~ IW(nu + q - 1, T 2 nu diag(1 / a) T'); the Omega step draws
// Omega_c, which stays well conditioned where Omega is nearly singular,
// and carries it over. The extra Gibbs step draws
//   a_k | Omega ~ IG((nu + q) / 2, nu (T' Omega^-1 T)_kk + 1 / A_k^2)
// at the start of the Omega step, from the Omega of the iteration before,
// then Omega | a, b ~ IW(G + nu + q - 1, T 2 nu diag(1 / a) T' + sum b b').
// As a is drawn afresh before anything reads it, it is no part of the
// state a chain continues from: (beta, b, Omega, sigma2) still are the
// whole of it.
//
// Between the two, a move of the group of scalings c_g -> C c_g, Omega_c
// -> C Omega_c C, a -> C^-2 a (C = diag(c), c_k != 0) keeps the chain from
// sticking where a variance is near zero and the effects are shrunk with
// it (Liu and Sabatti's generalised Gibbs step). With Haar measure dc/|c|
// the Jacobians and the invariance of the normal and inverse-Wishart
// densities under the scaling leave as c's density the likelihood, with
// the effects' part of the linear predictor sum_k c_k (W T)_k c_gk, times
// prod_k exp(-c_k^2 / (A_k^2 a_k)): normal, with precision
// M / sigma2 + diag(2 / (A_k^2 a_k)) and mean its inverse times h / sigma2,
// M_kl = sum_g c_gk c_gl (T' W_g'W_g T)_kl, h_k = sum_g c_gk (T' W_g'r)_k,
// r = y - X beta.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "fast_samplers.h"
#include "fast_sums.h"
#include "kit_group_sums.h"
#include "kit_normals.h"
#include "kit_numerical.h"

namespace sylvetra {

namespace {

// Each thread works on at least this many blocks of groups (1024 groups,
// some 0.1 ms per pass), or of rows for the fitted means. An iteration
// makes two passes over the groups, each ending in a wait for the slowest
// thread, which below that costs more than the threads save
// (bench/threads.R).
constexpr std::size_t kGroupBlocksPerWorker = 16;
constexpr std::size_t kRowBlocksPerWorker = 8;

struct MixedData {
  std::size_t n;
  std::size_t n_groups;
  unsigned int p;
  unsigned int q;
  const int* group_index;
  const double* response;
  const double* design;
  const double* random_design;
};

struct MixedOutputs {
  double* coefficient_draws;
  // Every retained draw of the group effects, or only the last one (one
  // row): the state a continued chain starts from, when the caller forms
  // the draws it needs again from those of the other parameters.
  double* group_effect_draws;
  std::size_t group_effect_rows;
  double* random_covariance_draws;
  double* variance_draws;
  double* deviance_draws;
  double* fitted_mean;
};

struct MixedPrior {
  const double* coefficient_mean;
  const double* coefficient_covariance;
  double random_covariance_df;
  const double* random_covariance_scale;
  double variance_shape;
  double variance_rate;
  // With the hierarchical prior of Omega, the scales A_k of the half-t
  // priors of the sds (q of them) and the q x q map T; nullptr for the
  // inverse-Wishart one.
  const double* random_sd_scale;
  const double* random_sd_transform;
  // Whether the hierarchical prior's step adds the shears.
  bool shears;
};

class FastMixedSampler : public ChainModel {
 public:
  FastMixedSampler(const RunSettings& settings, const MixedData& data,
                   const MixedPrior& prior, const MixedOutputs& outputs,
                   int threads)
      : data_(data),
        p_(data.p),
        q_(data.q),
        n_groups_(data.n_groups),
        n_retained_(settings.n_retained),
        blocks_(kit::block_count(data.n_groups, fast::kGroupsPerBlock)),
        threads_(threads),
        workers_(kit::worker_count(threads, blocks_, kGroupBlocksPerWorker)),
        out_(outputs),
        rows_(kit::group_rows(data.n, data.n_groups, data.group_index)),
        n_grouped_(rows_.grouped()),
        factors_(n_groups_ * q_ * q_),
        factor_reciprocals_(n_groups_ * q_),
        group_effects_(n_groups_ * q_),
        normals_(n_groups_ * q_),
        group_effect_sum_(n_groups_ * q_, 0.0),
        reference_(p_, 0.0),
        prior_precision_(p_ * p_),
        prior_offset_(p_),
        prior_scale_(q_ * q_),
        omega_(q_ * q_),
        omega_inverse_(q_ * q_),
        beta_(p_),
        difference_(p_),
        beta_sum_(p_, 0.0),
        beta_partial_(blocks_ * (p_ * p_ + p_)),
        effect_partial_(blocks_ * (q_ * q_ + 2)),
        direct_partial_(blocks_),
        xtx_total_(p_ * p_, 0.0),
        xtr_total_(p_, 0.0),
        scratch_(blocks_ * scratch_width()),
        failed_(blocks_, 0) {
    form_statistics();
    for (std::size_t g = 0; g < n_groups_; ++g) {
      for (unsigned int i = 0; i < p_ * p_; ++i) xtx_total_[i] += xtx_[g * p_ * p_ + i];
      for (unsigned int i = 0; i < p_; ++i) xtr_total_[i] += xtr_[g * p_ + i];
      squares_total_ += squares_[g];
    }

    std::vector<double> column(std::max(p_, q_));
    std::vector<double> factor(prior.coefficient_covariance,
                               prior.coefficient_covariance + p_ * p_);
    if (!kit::cholesky_in_place(factor.data(), p_)) {
      throw InvalidArgument("the prior covariance is not positive definite");
    }
    kit::inverse_from_factor(factor.data(), p_, prior_precision_.data(),
                              column.data());
    for (unsigned int i = 0; i < p_; ++i) {
      double sum = 0.0;
      for (unsigned int j = 0; j < p_; ++j) {
        sum += prior_precision_[i + j * p_] *
               (prior.coefficient_mean[j] - reference_[j]);
      }
      prior_offset_[i] = sum;
    }
    const double nu = prior.random_covariance_df;
    if (prior.random_sd_scale != nullptr) {
      hierarchical_ = true;
      hierarchical_df_ = nu;
      sd_scale_precision_.resize(q_);
      for (unsigned int k = 0; k < q_; ++k) {
        const double scale = prior.random_sd_scale[k];
        if (!(scale > 0.0) || !std::isfinite(1.0 / (scale * scale))) {
          throw InvalidArgument(
              "the scales of the group-effect sds must be positive with a "
              "finite reciprocal square");
        }
        sd_scale_precision_[k] = 1.0 / (scale * scale);
      }
      sd_transform_.assign(prior.random_sd_transform,
                           prior.random_sd_transform + q_ * q_);
      sd_transform_inverse_ = general_inverse(sd_transform_, q_);
      inverse_auxiliary_.assign(q_, 0.0);
      scaling_partial_.assign(blocks_ * (3 * q_ * q_ + 2 * q_), 0.0);
      centred_outer_.assign(q_ * q_, 0.0);
      std::fill(prior_scale_.begin(), prior_scale_.end(), 0.0);
      wishart_df_ = wishart_degrees_of_freedom(
          static_cast<int>(n_groups_), nu + static_cast<double>(q_) - 1.0);
    } else {
      for (unsigned int i = 0; i < q_ * q_; ++i) {
        prior_scale_[i] = prior.random_covariance_scale[i] * nu;
      }
      wishart_df_ =
          wishart_degrees_of_freedom(static_cast<int>(n_groups_), nu);
    }
    variance_shape_ =
        static_cast<double>(n_grouped_) / 2.0 + prior.variance_shape;
    variance_prior_rate_ = prior.variance_rate;
    shears_ = prior.shears;

    const std::size_t N = n_retained_;
    for (unsigned int c = 0; c < p_; ++c) {
      beta_[c] = out_.coefficient_draws[c * N];
    }
    for (unsigned int i = 0; i < q_ * q_; ++i) {
      omega_[i] = out_.random_covariance_draws[i * N];
    }
    invert_pd(omega_.data(), omega_inverse_.data(),
              "the random-effect covariance is not positive definite");
    if (hierarchical_) {
      // Omega_c = T^-1 Omega T^-T.
      const double* t_inverse = sd_transform_inverse_.data();
      std::vector<double> centred(q_ * q_);
      for (unsigned int j = 0; j < q_; ++j) {
        for (unsigned int i = 0; i <= j; ++i) {
          double sum = 0.0;
          for (unsigned int k = 0; k < q_; ++k) {
            for (unsigned int l = 0; l < q_; ++l) {
              sum += t_inverse[i + k * q_] * omega_[k + l * q_] *
                     t_inverse[j + l * q_];
            }
          }
          centred[i + j * q_] = centred[j + i * q_] = sum;
        }
      }
      centred_omega_inverse_.assign(q_ * q_, 0.0);
      invert_pd(centred.data(), centred_omega_inverse_.data(),
                "the random-effect covariance is not positive definite");
    }
    variance_ = out_.variance_draws[0];
  }

  void update(Generator& generator) override {
    switch (q_) {
      case 1:
        update_with<1>(generator);
        break;
      case 2:
        update_with<2>(generator);
        break;
      default:
        update_with<0>(generator);
    }
  }

  void store_draw(int draw_index) override {
    const std::size_t k = draw_index;
    const std::size_t N = n_retained_;
    const std::size_t G = n_groups_;
    for (unsigned int c = 0; c < p_; ++c) {
      out_.coefficient_draws[k + c * N] = beta_[c];
      beta_sum_[c] += beta_[c];
    }
    const std::size_t rows = out_.group_effect_rows;
    const std::size_t row = rows == 1 ? 0 : k;
    for (std::size_t g = 0; g < G; ++g) {
      for (unsigned int e = 0; e < q_; ++e) {
        const double effect = group_effects_[g * q_ + e];
        out_.group_effect_draws[row + g * rows + e * rows * G] = effect;
        group_effect_sum_[g * q_ + e] += effect;
      }
    }
    for (unsigned int i = 0; i < q_ * q_; ++i) {
      out_.random_covariance_draws[k + i * N] = omega_[i];
    }
    out_.variance_draws[k] = variance_;
    out_.deviance_draws[k] =
        static_cast<double>(n_grouped_) * (kLogTwoPi + std::log(variance_)) +
        residual_sum_of_squares_ / variance_;
  }

  void print_percentage_line(double percentage) const override {
    Rprintf(":%.1f%%\n", percentage);
  }

  // The fitted means are linear in the draws: x_j' mean(beta) +
  // w_j' mean(b_g) for every grouped observation j.
  void finish() override {
    const double retained = static_cast<double>(n_retained_);
    std::vector<double> beta(p_);
    for (unsigned int c = 0; c < p_; ++c) beta[c] = beta_sum_[c] / retained;
    std::vector<double> effects(group_effect_sum_.size());
    for (std::size_t i = 0; i < effects.size(); ++i) {
      effects[i] = group_effect_sum_[i] / retained;
    }
    const MixedData& data = data_;
    const std::size_t row_blocks =
        kit::block_count(data.n, fast::kRowsPerBlock);
    const int workers =
        kit::worker_count(threads_, row_blocks, kRowBlocksPerWorker);
    double* const fitted = out_.fitted_mean;
    kit::for_each_block(row_blocks, workers, [&](std::size_t b) {
      const std::size_t begin = b * fast::kRowsPerBlock;
      const std::size_t end = std::min(begin + fast::kRowsPerBlock, data.n);
      for (std::size_t j = begin; j < end; ++j) {
        const int g = data.group_index[j];
        if (g < 0 || static_cast<std::size_t>(g) >= data.n_groups) continue;
        double mean = 0.0;
        for (unsigned int c = 0; c < data.p; ++c) {
          mean += data.design[j + c * data.n] * beta[c];
        }
        for (unsigned int e = 0; e < data.q; ++e) {
          mean += data.random_design[j + e * data.n] *
                  effects[static_cast<std::size_t>(g) * data.q + e];
        }
        fitted[j] = mean;
      }
    });
  }

 private:
  // The doubles of scratch per block: (p + 1) q for the beta step, 3 q for
  // the scaling move.
  std::size_t scratch_width() const {
    return static_cast<std::size_t>(std::max(p_ + 1, 3u)) * q_;
  }

  // Calls body(b, begin, end, scratch) for every block b of groups begin
  // ... end - 1, blocks spread over threads; scratch holds scratch_width()
  // doubles owned by the block.
  template <class Body>
  void for_each_group_block(Body body) {
    const std::size_t G = n_groups_;
    const std::size_t scratch_size = scratch_width();
    double* const scratch = scratch_.data();
    kit::for_each_block(blocks_, workers_, [&](std::size_t b) {
      const std::size_t begin = b * fast::kGroupsPerBlock;
      const std::size_t end = std::min(G, begin + fast::kGroupsPerBlock);
      body(b, begin, end, scratch + b * scratch_size);
    });
  }

  // Calls body(b, g, scratch) for every group g of every block b.
  template <class Body>
  void for_each_group(Body body) {
    for_each_group_block([&](std::size_t b, std::size_t begin,
                             std::size_t end, double* scratch) {
      for (std::size_t g = begin; g < end; ++g) body(b, g, scratch);
    });
  }

  // Per group X'X, X'W, W'W and X'y; then b0; then the residual statistics.
  void form_statistics() {
    const kit::GroupData data{data_.n, p_, q_, data_.response, data_.design,
                              data_.random_design};
    kit::GroupSums sums = kit::group_sums(
        data, data_.group_index, n_groups_, &rows_,
        kit::kSumXtX | kit::kSumXtW | kit::kSumWtW | kit::kSumXtR, nullptr,
        threads_);
    xtx_ = std::move(sums.xtx);
    xtw_ = std::move(sums.xtw);
    wtw_ = std::move(sums.wtw);
    solve_reference(sums.xtr);
    sums = kit::group_sums(data, data_.group_index, n_groups_, &rows_,
                           kit::kSumXtR | kit::kSumWtR | kit::kSumRtR,
                           reference_.data(), threads_);
    xtr_ = std::move(sums.xtr);
    wtr_ = std::move(sums.wtr);
    squares_ = std::move(sums.rtr);
  }

  // b0 from the pooled X'X b0 = X'y (summed over groups in order), with a
  // ridge of 10^-12 of each diagonal element; 0 when that fails. Any b0
  // keeps the identities exact; a good one keeps r0 small.
  void solve_reference(const std::vector<double>& xty) {
    const unsigned int p = p_;
    std::vector<double> factor(p * p, 0.0);
    std::fill(reference_.begin(), reference_.end(), 0.0);
    for (std::size_t g = 0; g < n_groups_; ++g) {
      for (unsigned int i = 0; i < p * p; ++i) factor[i] += xtx_[g * p * p + i];
      for (unsigned int i = 0; i < p; ++i) reference_[i] += xty[g * p + i];
    }
    for (unsigned int j = 0; j < p; ++j) {
      const double diagonal = factor[j + j * p];
      factor[j + j * p] += diagonal > 0.0 ? 1e-12 * diagonal : 1.0;
    }
    bool usable = kit::cholesky_in_place(factor.data(), p);
    if (usable) {
      kit::solve_lower(factor.data(), p, reference_.data());
      kit::solve_upper_transposed(factor.data(), p, reference_.data());
      for (double value : reference_) usable = usable && std::isfinite(value);
    }
    if (!usable) std::fill(reference_.begin(), reference_.end(), 0.0);
  }

  // The inverse of a small invertible matrix by Gauss-Jordan elimination
  // with partial pivoting.
  static std::vector<double> general_inverse(const std::vector<double>& a,
                                             unsigned int k) {
    std::vector<double> work(a), inverse(k * k, 0.0);
    for (unsigned int i = 0; i < k; ++i) inverse[i + i * k] = 1.0;
    for (unsigned int c = 0; c < k; ++c) {
      unsigned int pivot = c;
      for (unsigned int r = c + 1; r < k; ++r) {
        if (std::fabs(work[r + c * k]) > std::fabs(work[pivot + c * k])) {
          pivot = r;
        }
      }
      const double value = work[pivot + c * k];
      if (!(std::fabs(value) > 0.0) || !std::isfinite(value)) {
        throw InvalidArgument("the map of the group effects is not invertible");
      }
      for (unsigned int j = 0; j < k; ++j) {
        std::swap(work[c + j * k], work[pivot + j * k]);
        std::swap(inverse[c + j * k], inverse[pivot + j * k]);
      }
      for (unsigned int j = 0; j < k; ++j) {
        work[c + j * k] /= value;
        inverse[c + j * k] /= value;
      }
      for (unsigned int r = 0; r < k; ++r) {
        if (r == c) continue;
        const double factor = work[r + c * k];
        if (factor == 0.0) continue;
        for (unsigned int j = 0; j < k; ++j) {
          work[r + j * k] -= factor * work[c + j * k];
          inverse[r + j * k] -= factor * inverse[c + j * k];
        }
      }
    }
    return inverse;
  }

  void invert_pd(const double* a, double* inverse, const char* failure) {
    const unsigned int q = q_;
    std::vector<double> factor(a, a + q * q), column(q);
    if (!kit::cholesky_in_place(factor.data(), q)) {
      throw InvalidArgument(failure);
    }
    kit::inverse_from_factor(factor.data(), q, inverse, column.data());
  }

  void throw_if_failed(const char* failure) {
    for (char flag : failed_) {
      if (flag) throw InvalidArgument(failure);
    }
  }

  // beta | Omega, sigma2 with the random effects integrated out:
  // precision C0^-1 + X'X / s2 - sum_g V'V, V = L_g^-1 W'X / s2, and
  // mean b0 + P^-1 (C0^-1 (m0 - b0) + X'r0 / s2 - sum_g V'u),
  // u = L_g^-1 W'r0 / s2 (X'X and X'r0 summed over the groups once).
  // Leaves L_g and the reciprocals of its diagonal for the b_g step.
  // One iteration. Q > 0 is the number of random effects known when
  // compiling (the common intercept and intercept-and-slope models), so
  // that the per-group q x q algebra is unrolled; Q = 0 takes q_. Both do
  // the same operations in the same order.
  template <unsigned int Q>
  void update_with(Generator& generator) {
    draw_coefficients<Q>(generator);
    kit::draw_normal_points(generator, n_groups_ * q_, &normal_points_);
    draw_group_effects<Q>();
    draw_random_covariance(generator);
    const double rate = 0.5 * residual_sum_of_squares_ + variance_prior_rate_;
    variance_ = 1.0 / gamma_draw(generator, variance_shape_, rate);
  }

  template <unsigned int Q>
  void draw_coefficients(Generator& generator) {
    const unsigned int p = p_;
    const unsigned int q = Q != 0 ? Q : q_;
    const double reciprocal = 1.0 / variance_;
    const std::size_t width = p * p + p;
    std::fill(beta_partial_.begin(), beta_partial_.end(), 0.0);
    std::fill(failed_.begin(), failed_.end(), 0);
    for_each_group_block([&](std::size_t b, std::size_t begin,
                             std::size_t end, double* scratch) {
      // The block's factors first: their square roots and divisions do
      // not wait for one another, so the processor overlaps them.
      for (std::size_t g = begin; g < end; ++g) {
        double* factor = &factors_[g * q * q];
        const double* wtw = &wtw_[g * q * q];
        for (unsigned int i = 0; i < q * q; ++i) {
          factor[i] = omega_inverse_[i] + wtw[i] * reciprocal;
        }
        if (!kit::cholesky_with_reciprocals(factor, q,
                                             &factor_reciprocals_[g * q])) {
          failed_[b] = 1;
        }
      }
      if (failed_[b]) return;
      for (std::size_t g = begin; g < end; ++g) {
        const double* factor = &factors_[g * q * q];
        const double* inverse_diagonal = &factor_reciprocals_[g * q];
        double* const v = scratch;  // q x p
        double* const u = scratch + p * q;
        const double* xtw = &xtw_[g * p * q];
        for (unsigned int c = 0; c < p; ++c) {
          for (unsigned int e = 0; e < q; ++e) {
            v[e + c * q] = xtw[c + e * p] * reciprocal;
          }
          kit::solve_lower_by_reciprocals(factor, inverse_diagonal, q,
                                           v + c * q);
        }
        for (unsigned int e = 0; e < q; ++e) {
          u[e] = wtr_[g * q + e] * reciprocal;
        }
        kit::solve_lower_by_reciprocals(factor, inverse_diagonal, q, u);
        // V'V is symmetric: each product below the diagonal is the one
        // above it, bit for bit.
        double* out = beta_partial_.data() + b * width;
        for (unsigned int c = 0; c < p; ++c) {
          for (unsigned int a = 0; a < c; ++a) {
            const double product = kit::dot(v + a * q, v + c * q, q);
            out[a + c * p] -= product;
            out[c + a * p] -= product;
          }
          out[c + c * p] -= kit::dot(v + c * q, v + c * q, q);
          out[p * p + c] -= kit::dot(v + c * q, u, q);
        }
      }
    });
    throw_if_failed(
        "the conditional precision of a group's effects is not positive "
        "definite");

    std::vector<double> total(width);
    kit::add_in_block_order(beta_partial_, width, total.data());
    std::vector<double> precision(p * p), mean(p);
    for (unsigned int i = 0; i < p * p; ++i) {
      precision[i] = prior_precision_[i] + (xtx_total_[i] * reciprocal + total[i]);
    }
    if (!kit::cholesky_in_place(precision.data(), p)) {
      throw InvalidArgument(
          "the conditional precision of the coefficients is not positive "
          "definite");
    }
    for (unsigned int i = 0; i < p; ++i) {
      mean[i] = prior_offset_[i] + (xtr_total_[i] * reciprocal + total[p * p + i]);
    }
    kit::solve_lower(precision.data(), p, mean.data());
    for (unsigned int i = 0; i < p; ++i) mean[i] += generator.rnorm(0.0, 1.0);
    kit::solve_upper_transposed(precision.data(), p, mean.data());
    for (unsigned int i = 0; i < p; ++i) {
      difference_[i] = mean[i];
      beta_[i] = reference_[i] + mean[i];
    }
  }

  // b_g | beta, Omega, sigma2 ~ N(K^-1 W'(y - X beta) / s2, K^-1),
  // K = L_g L_g', from the normals drawn in group order (each block makes
  // its own from the points drawn beforehand, kit_normals.h); the
  // same pass sums b_g b_g' and the group terms of the residual sum of
  // squares, SSR0 - 2 d'X'r0 + d'X'X d + sum_g (-2 b'W'r0 + 2 d'X'W b +
  // b'W'W b), and the sizes of those terms. When the terms are too large
  // against their sum, every group is summed from its rows instead.
  template <unsigned int Q>
  void draw_group_effects() {
    const unsigned int p = p_;
    const unsigned int q = Q != 0 ? Q : q_;
    const double reciprocal = 1.0 / variance_;
    const double* d = difference_.data();
    const std::size_t width = q * q + 2;
    std::fill(effect_partial_.begin(), effect_partial_.end(), 0.0);
    const auto draw = [&](std::size_t b, std::size_t g, double* scratch) {
      const double* factor = &factors_[g * q * q];
      const double* inverse_diagonal = &factor_reciprocals_[g * q];
      const double* xtw = &xtw_[g * p * q];
      const double* wr = &wtr_[g * q];
      double* effect = &group_effects_[g * q];
      // W'r0 - W'X d for the effect's mean, and W'X d with the sizes of
      // its terms for the cross term d'X'W b of the residual sum of
      // squares (the products are formed once for both).
      double t[Q != 0 ? Q : 1], t_size[Q != 0 ? Q : 1];
      double* const shift = Q != 0 ? t : scratch;
      double* const shift_size = Q != 0 ? t_size : scratch + q;
      for (unsigned int e = 0; e < q; ++e) {
        double c = wr[e], sum = 0.0, size = 0.0;
        for (unsigned int a = 0; a < p; ++a) {
          const double term = xtw[a + e * p] * d[a];
          c -= term;
          sum += term;
          size += std::fabs(term);
        }
        shift[e] = sum;
        shift_size[e] = size;
        effect[e] = c * reciprocal;
      }
      kit::solve_lower_by_reciprocals(factor, inverse_diagonal, q, effect);
      for (unsigned int e = 0; e < q; ++e) effect[e] += normals_[g * q + e];
      kit::solve_upper_transposed_by_reciprocals(factor, inverse_diagonal,
                                                  q, effect);

      const double* wtw = &wtw_[g * q * q];
      const double linear = kit::dot(effect, wr, q);
      double cross = 0.0, cross_size = 0.0;
      for (unsigned int e = 0; e < q; ++e) {
        cross += shift[e] * effect[e];
        cross_size += shift_size[e] * std::fabs(effect[e]);
      }
      double* out = effect_partial_.data() + b * width;
      for (unsigned int f = 0; f < q; ++f) {
        for (unsigned int e = 0; e < f; ++e) {
          const double product = effect[e] * effect[f];
          out[e + f * q] += product;
          out[f + e * q] += product;
        }
        out[f + f * q] += effect[f] * effect[f];
      }
      out[q * q] +=
          2.0 * (cross - linear) + kit::quadratic_form(wtw, q, effect);
      out[q * q + 1] += 2.0 * std::fabs(linear) + 2.0 * cross_size +
                        kit::absolute_quadratic_form(wtw, q, effect);
    };
    // Each block makes its groups' normals from the points drawn before.
    for_each_group_block([&](std::size_t b, std::size_t begin,
                             std::size_t end, double* scratch) {
      kit::transform_normals(normal_points_, begin * q, end * q,
                             &normals_[begin * q]);
      for (std::size_t g = begin; g < end; ++g) draw(b, g, scratch);
    });
    std::vector<double> total(width);
    kit::add_in_block_order(effect_partial_, width, total.data());
    outer_sum_.assign(total.begin(), total.begin() + q * q);
    const double linear = 2.0 * kit::dot(d, xtr_total_.data(), p);
    const double ssr = squares_total_ - linear +
                       kit::quadratic_form(xtx_total_.data(), p, d) +
                       total[q * q];
    const double magnitude =
        squares_total_ + std::fabs(linear) +
        kit::absolute_quadratic_form(xtx_total_.data(), p, d) +
        total[q * q + 1];
    const bool suffice = fast::cross_products_suffice(ssr, magnitude);
    residual_sum_of_squares_ =
        suffice ? std::max(ssr, 0.0) : direct_sum_of_squares();
    ssr_magnitude_ = suffice ? magnitude : residual_sum_of_squares_;
  }

  // The residual sum of squares summed from the rows, group by group.
  double direct_sum_of_squares() {
    std::vector<double>& partial = direct_partial_;
    std::fill(partial.begin(), partial.end(), 0.0);
    for_each_group([&](std::size_t b, std::size_t g, double*) {
      partial[b] += group_sum_of_squares(g, &group_effects_[g * q_]);
    });
    double sum = 0.0;
    kit::add_in_block_order(partial, 1, &sum);
    return sum;
  }

  // |y_g - X_g beta - W_g b_g|^2 summed over the group's rows.
  double group_sum_of_squares(std::size_t g, const double* effect) const {
    const MixedData& data = data_;
    const double* beta = beta_.data();
    double sum = 0.0;
    for (std::size_t m = rows_.start[g]; m < rows_.start[g + 1]; ++m) {
      const std::size_t j = rows_.members[m];
      double r = data.response[j];
      for (unsigned int a = 0; a < data.p; ++a) {
        r -= data.design[j + a * data.n] * beta[a];
      }
      for (unsigned int e = 0; e < data.q; ++e) {
        r -= data.random_design[j + e * data.n] * effect[e];
      }
      sum += r * r;
    }
    return sum;
  }

  // Omega | b: inverse-Wishart(floor(G + nu), nu S + sum b b'). Its inverse
  // is Wishart with scale (nu S + sum b b')^-1 = C C', drawn as C A A' C'
  // with A lower triangular, A_ii^2 ~ chi-square(df - i), A_ij ~ N(0, 1).
  // With fewer degrees of freedom than rows the sum of outer products is
  // drawn instead (and is singular).
  void draw_random_covariance(Generator& generator) {
    const unsigned int q = q_;
    if (hierarchical_) {
      draw_hierarchical_covariance(generator);
      return;
    }
    std::vector<double> precision(q * q, 0.0);
    for (unsigned int i = 0; i < q * q; ++i) {
      outer_sum_[i] += prior_scale_[i];
    }
    wishart_precision(generator, outer_sum_, precision);
    omega_inverse_ = precision;
    invert_pd(precision.data(), omega_.data(),
              "the drawn random-effect precision is not positive definite");
  }

  // Under the hierarchical prior: the a_k, the scaling move, then
  // Omega_c | a, c ~ IW(G + nu + q - 1, 2 nu diag(1 / a) + sum c c'), all
  // on the centred effects, where Omega_c stays well conditioned even when
  // Omega = T Omega_c T' is close to singular (a slope's variance far
  // above that of the intercept at the covariates' means); Omega and its
  // inverse T^-T Omega_c^-1 T^-1 follow by products.
  void draw_hierarchical_covariance(Generator& generator) {
    const unsigned int q = q_;
    const double nu = hierarchical_df_;
    draw_prior_weights(generator);
    draw_scaling(generator);
    std::vector<double> sum(centred_outer_), precision(q * q, 0.0);
    for (unsigned int k = 0; k < q; ++k) {
      sum[k + k * q] += 2.0 * nu * inverse_auxiliary_[k];
    }
    wishart_precision(generator, sum, precision);
    std::vector<double> centred(q * q);
    invert_pd(precision.data(), centred.data(),
              "the drawn random-effect precision is not positive definite");
    if (q > 1 && shears_) draw_shears(generator, centred, precision);
    centred_omega_inverse_ = precision;
    const double* t = sd_transform_.data();
    const double* t_inverse = sd_transform_inverse_.data();
    for (unsigned int j = 0; j < q; ++j) {
      for (unsigned int i = 0; i <= j; ++i) {
        double covariance = 0.0, inverse = 0.0;
        for (unsigned int k = 0; k < q; ++k) {
          for (unsigned int l = 0; l < q; ++l) {
            covariance += t[i + k * q] * centred[k + l * q] * t[j + l * q];
            inverse += t_inverse[k + i * q] * precision[k + l * q] *
                       t_inverse[l + j * q];
          }
        }
        omega_[i + j * q] = omega_[j + i * q] = covariance;
        omega_inverse_[i + j * q] = omega_inverse_[j + i * q] = inverse;
      }
    }
  }

  // The shears c_gl <- c_gl + s c_gk of the centred effects, for every
  // ordered pair k != l, each with Omega_c <- A Omega_c A' (A = I + s e_l
  // e_k'), a move of the same kind as the scaling's that lets the
  // correlations travel where the effects are shrunk. A's determinant is
  // 1 and the shears form a group with Haar measure ds, so s's density is
  // the likelihood times the inverse-Wishart term exp(-tr(A^-1 D A^-T
  // Omega_c^-1) / 2), D = 2 nu diag(1 / a): normal, with precision
  // v'v / sigma2 + D_kk (Omega_c^-1)_ll and mean its inverse times
  // v'e / sigma2 + D_kk (Omega_c^-1)_kl, v_g = (W T)_l c_gk, e the
  // residuals y - X beta - W b.
  void draw_shears(Generator& generator, std::vector<double>& centred,
                   std::vector<double>& precision) {
    const unsigned int p = p_;
    const unsigned int q = q_;
    const double nu = hierarchical_df_;
    const double* d = difference_.data();
    const double* t = sd_transform_.data();
    const double* t_inverse = sd_transform_inverse_.data();
    const double reciprocal = 1.0 / variance_;
    std::vector<double> map(q * q, 0.0), total(3 * q * q + 2 * q);
    bool pending = false;
    // Applies the shear drawn last to b_g and, for k < q, sums for the
    // shear of l by k: c_gk^2 (T'W'W T)_ll, c_gk (T'W'e)_l and its size.
    const auto pass = [&](unsigned int k, unsigned int l) {
      std::fill(scaling_partial_.begin(), scaling_partial_.end(), 0.0);
      const std::size_t width = 3 * q * q + 2 * q;
      const double* k_map = map.data();
      for_each_group([&](std::size_t b, std::size_t g, double* scratch) {
        double* effect = &group_effects_[g * q];
        if (pending) {
          for (unsigned int i = 0; i < q; ++i) {
            double sum = 0.0;
            for (unsigned int j = 0; j < q; ++j) {
              sum += k_map[i + j * q] * effect[j];
            }
            scratch[i] = sum;
          }
          for (unsigned int i = 0; i < q; ++i) effect[i] = scratch[i];
        }
        if (k >= q) return;
        const double* xtw = &xtw_[g * p * q];
        const double* wtw = &wtw_[g * q * q];
        double* const residual = scratch;  // W'e
        for (unsigned int e = 0; e < q; ++e) {
          double value = wtr_[g * q + e];
          for (unsigned int a = 0; a < p; ++a) value -= xtw[a + e * p] * d[a];
          for (unsigned int f = 0; f < q; ++f) {
            value -= wtw[e + f * q] * effect[f];
          }
          residual[e] = value;
        }
        double centred_k = 0.0, projected = 0.0, form = 0.0;
        for (unsigned int e = 0; e < q; ++e) {
          centred_k += t_inverse[k + e * q] * effect[e];
          projected += t[e + l * q] * residual[e];
          double row = 0.0;
          for (unsigned int f = 0; f < q; ++f) {
            row += wtw[e + f * q] * t[f + l * q];
          }
          form += t[e + l * q] * row;
        }
        double* out = scaling_partial_.data() + b * width;
        out[0] += centred_k * centred_k * form;
        out[1] += centred_k * projected;
        out[2] += std::fabs(centred_k * projected);
      });
      if (k < q) kit::add_in_block_order(scaling_partial_, width, total.data());
    };
    for (unsigned int k = 0; k < q; ++k) {
      for (unsigned int l = 0; l < q; ++l) {
        if (l == k) continue;
        pass(k, l);
        const double weight = 2.0 * nu * inverse_auxiliary_[k];
        const double shear_precision =
            total[0] * reciprocal + weight * precision[l + l * q];
        if (!(shear_precision > 0.0) || !std::isfinite(shear_precision)) {
          throw InvalidArgument(
              "the conditional precision of a group-effect shear is not "
              "positive");
        }
        const double shear =
            (total[1] * reciprocal + weight * precision[k + l * q]) /
                shear_precision +
            generator.rnorm(0.0, 1.0) / std::sqrt(shear_precision);
        if (!std::isfinite(shear)) {
          throw InvalidArgument("the drawn group-effect shear is not finite");
        }
        // A Omega_c A' and A^-T Omega_c^-1 A^-1. A shear after which
        // Omega^-1 = T^-T Omega_c^-1 T^-1 would no longer factor, with a
        // margin, is not made: the move, drawn from its conditional, then
        // leaves invariant the posterior restricted to the states the
        // sampler can carry on from (all but those with an Omega so close
        // to singular that the other steps could fail there too).
        std::vector<double> sheared(precision);
        for (unsigned int i = 0; i < q; ++i) sheared[i + k * q] -= shear * sheared[i + l * q];
        for (unsigned int j = 0; j < q; ++j) sheared[k + j * q] -= shear * sheared[l + j * q];
        // The pass applied the shear before, if any.
        pending = false;
        if (!factors_with_margin(sheared)) continue;
        precision = sheared;
        for (unsigned int j = 0; j < q; ++j) centred[l + j * q] += shear * centred[k + j * q];
        for (unsigned int i = 0; i < q; ++i) centred[i + l * q] += shear * centred[i + k * q];
        // |e - s v|^2 = |e|^2 - 2 s v'e + s^2 v'v.
        const double ssr = residual_sum_of_squares_ - 2.0 * shear * total[1] +
                           shear * shear * total[0];
        const double magnitude = ssr_magnitude_ +
                                 2.0 * std::fabs(shear) * total[2] +
                                 shear * shear * total[0];
        for (unsigned int j = 0; j < q; ++j) {
          for (unsigned int i = 0; i < q; ++i) {
            map[i + j * q] = (i == j ? 1.0 : 0.0) +
                             shear * t[i + l * q] * t_inverse[k + j * q];
          }
        }
        pending = true;
        if (fast::cross_products_suffice(ssr, magnitude)) {
          residual_sum_of_squares_ = std::max(ssr, 0.0);
          ssr_magnitude_ = magnitude;
        } else {
          pass(q, q);
          pending = false;
          residual_sum_of_squares_ = direct_sum_of_squares();
          ssr_magnitude_ = residual_sum_of_squares_;
        }
      }
    }
    if (pending) pass(q, q);
  }

  // Whether T^-T P T^-1 for a centred precision P has a Cholesky factor
  // whose every pivot keeps more than 10^-6 of its diagonal element.
  bool factors_with_margin(const std::vector<double>& centred_precision) const {
    const unsigned int q = q_;
    const double* t_inverse = sd_transform_inverse_.data();
    std::vector<double> a(q * q);
    for (unsigned int j = 0; j < q; ++j) {
      for (unsigned int i = 0; i < q; ++i) {
        double sum = 0.0;
        for (unsigned int k = 0; k < q; ++k) {
          for (unsigned int l = 0; l < q; ++l) {
            sum += t_inverse[k + i * q] * centred_precision[k + l * q] *
                   t_inverse[l + j * q];
          }
        }
        a[i + j * q] = sum;
      }
    }
    for (unsigned int j = 0; j < q; ++j) {
      const double diagonal = a[j + j * q];
      double d = diagonal;
      for (unsigned int m = 0; m < j; ++m) d -= a[j + m * q] * a[j + m * q];
      if (!(d > 1e-6 * diagonal) || !std::isfinite(d)) return false;
      const double root = std::sqrt(d);
      a[j + j * q] = root;
      for (unsigned int i = j + 1; i < q; ++i) {
        double h = a[i + j * q];
        for (unsigned int m = 0; m < j; ++m) h -= a[i + m * q] * a[j + m * q];
        a[i + j * q] = h / root;
      }
    }
    return true;
  }

  // The Wishart draw of a precision with the inverse of `sum` as its scale
  // and wishart_df_ degrees of freedom, by the Bartlett decomposition.
  void wishart_precision(Generator& generator, const std::vector<double>& sum,
                         std::vector<double>& precision) {
    const unsigned int q = q_;
    std::vector<double> scale(q * q);
    invert_pd(sum.data(), scale.data(),
              "the scale of the random-effect covariance update is not "
              "positive definite");
    if (wishart_df_ < static_cast<int>(q)) {
      const Matrix draw = wishart_draw(
          generator, wishart_df_, matrix_from_host(scale.data(), q, q));
      std::copy(draw.getArray(), draw.getArray() + q * q, precision.begin());
    } else {
      std::vector<double> bartlett(q * q, 0.0), product(q * q, 0.0);
      for (unsigned int i = 0; i < q; ++i) {
        const double df = static_cast<double>(wishart_df_) - i;
        bartlett[i + i * q] = std::sqrt(gamma_draw(generator, 0.5 * df, 0.5));
        for (unsigned int j = 0; j < i; ++j) {
          bartlett[i + j * q] = generator.rnorm(0.0, 1.0);
        }
      }
      kit::cholesky_in_place(scale.data(), q);
      // product = C A (lower triangular times lower triangular)
      for (unsigned int j = 0; j < q; ++j) {
        for (unsigned int i = j; i < q; ++i) {
          double sum = 0.0;
          for (unsigned int m = j; m <= i; ++m) {
            sum += scale[i + m * q] * bartlett[m + j * q];
          }
          product[i + j * q] = sum;
        }
      }
      for (unsigned int j = 0; j < q; ++j) {
        for (unsigned int i = 0; i < q; ++i) {
          double sum = 0.0;
          for (unsigned int m = 0; m <= std::min(i, j); ++m) {
            sum += product[i + m * q] * product[j + m * q];
          }
          precision[i + j * q] = sum;
        }
      }
    }
  }

  // The hierarchical prior's step: 1 / a_k | Omega ~ Gamma((nu + q) / 2,
  // nu (Omega_c^-1)_kk + 1 / A_k^2) (shape, rate), Omega_c^-1 =
  // T' Omega^-1 T, from the Omega drawn last.
  void draw_prior_weights(Generator& generator) {
    const unsigned int q = q_;
    const double nu = hierarchical_df_;
    const double shape = 0.5 * (nu + static_cast<double>(q));
    for (unsigned int k = 0; k < q; ++k) {
      const double rate =
          nu * centred_omega_inverse_[k + k * q] + sd_scale_precision_[k];
      inverse_auxiliary_[k] = gamma_draw(generator, shape, rate);
    }
  }

  // The scaling move (see the top of the file): c ~ N(P^-1 h / sigma2,
  // P^-1), then b_g <- T C T^-1 b_g, 1 / a_k <- c_k^2 / a_k, and the sums
  // the Omega and sigma2 steps take (sum c_g c_g' of the centred effects,
  // the residual sum of squares) carried along.
  void draw_scaling(Generator& generator) {
    const unsigned int p = p_;
    const unsigned int q = q_;
    const double* d = difference_.data();
    const double* t = sd_transform_.data();
    const double* t_inverse = sd_transform_inverse_.data();
    const std::size_t width = 3 * q * q + 2 * q;
    std::fill(scaling_partial_.begin(), scaling_partial_.end(), 0.0);
    for_each_group([&](std::size_t b, std::size_t g, double* scratch) {
      const double* xtw = &xtw_[g * p * q];
      const double* wr = &wtr_[g * q];
      const double* wtw = &wtw_[g * q * q];
      const double* effect = &group_effects_[g * q];
      // scratch: W'r (q), T' W'r (q), c_g (q).
      double* const residual = scratch;
      double* const centred_residual = scratch + q;
      double* const centred = scratch + 2 * q;
      for (unsigned int e = 0; e < q; ++e) {
        double value = wr[e];
        for (unsigned int a = 0; a < p; ++a) value -= xtw[a + e * p] * d[a];
        residual[e] = value;
      }
      for (unsigned int k = 0; k < q; ++k) {
        double sum = 0.0, centred_sum = 0.0;
        for (unsigned int e = 0; e < q; ++e) {
          sum += t[e + k * q] * residual[e];
          centred_sum += t_inverse[k + e * q] * effect[e];
        }
        centred_residual[k] = sum;
        centred[k] = centred_sum;
      }
      double* out = scaling_partial_.data() + b * width;
      for (unsigned int l = 0; l < q; ++l) {
        for (unsigned int k = 0; k < q; ++k) {
          // (T' W'W T)_kl
          double form = 0.0;
          for (unsigned int e = 0; e < q; ++e) {
            double row = 0.0;
            for (unsigned int f = 0; f < q; ++f) {
              row += wtw[e + f * q] * t[f + l * q];
            }
            form += t[e + k * q] * row;
          }
          const double product = centred[k] * centred[l];
          const double term = product * form;
          out[k + l * q] += term;
          out[q * q + q + k + l * q] += std::fabs(term);
          out[2 * q * q + 2 * q + k + l * q] += product;
        }
        const double term = centred[l] * centred_residual[l];
        out[q * q + l] += term;
        out[2 * q * q + q + l] += std::fabs(term);
      }
    });
    std::vector<double> total(width);
    kit::add_in_block_order(scaling_partial_, width, total.data());
    const double* m = total.data();
    const double* h = total.data() + q * q;
    const double* m_size = total.data() + q * q + q;
    const double* h_size = total.data() + 2 * q * q + q;
    const double* outer = total.data() + 2 * q * q + 2 * q;

    const double reciprocal = 1.0 / variance_;
    std::vector<double> precision(q * q), scaling(q);
    for (unsigned int i = 0; i < q * q; ++i) precision[i] = m[i] * reciprocal;
    for (unsigned int k = 0; k < q; ++k) {
      precision[k + k * q] +=
          2.0 * sd_scale_precision_[k] * inverse_auxiliary_[k];
      scaling[k] = h[k] * reciprocal;
    }
    if (!kit::cholesky_in_place(precision.data(), q)) {
      throw InvalidArgument(
          "the conditional precision of the group-effect scaling is not "
          "positive definite");
    }
    kit::solve_lower(precision.data(), q, scaling.data());
    for (unsigned int k = 0; k < q; ++k) {
      scaling[k] += generator.rnorm(0.0, 1.0);
    }
    kit::solve_upper_transposed(precision.data(), q, scaling.data());
    for (unsigned int k = 0; k < q; ++k) {
      if (!(std::fabs(scaling[k]) > 0.0) || !std::isfinite(scaling[k])) {
        throw InvalidArgument("the drawn group-effect scaling is not usable");
      }
    }

    // C sum c c' C, and K = T C T^-1, which carries b_g.
    for (unsigned int j = 0; j < q; ++j) {
      for (unsigned int i = 0; i <= j; ++i) {
        const double value = scaling[i] * outer[i + j * q] * scaling[j];
        centred_outer_[i + j * q] = centred_outer_[j + i * q] = value;
      }
    }
    std::vector<double> map(q * q);
    for (unsigned int j = 0; j < q; ++j) {
      for (unsigned int i = 0; i < q; ++i) {
        double sum = 0.0;
        for (unsigned int k = 0; k < q; ++k) {
          sum += t[i + k * q] * scaling[k] * t_inverse[k + j * q];
        }
        map[i + j * q] = sum;
      }
    }
    const double* k_map = map.data();
    for_each_group([&](std::size_t, std::size_t g, double* scratch) {
      double* effect = &group_effects_[g * q];
      for (unsigned int i = 0; i < q; ++i) {
        double sum = 0.0;
        for (unsigned int j = 0; j < q; ++j) sum += k_map[i + j * q] * effect[j];
        scratch[i] = sum;
      }
      for (unsigned int i = 0; i < q; ++i) effect[i] = scratch[i];
    });
    for (unsigned int k = 0; k < q; ++k) {
      inverse_auxiliary_[k] *= scaling[k] * scaling[k];
    }

    // |r - sum_k c_k u_k|^2 = SSR(1) - 2 (c - 1)'h + c'M c - 1'M 1.
    double ssr = residual_sum_of_squares_;
    double magnitude = ssr_magnitude_;
    for (unsigned int k = 0; k < q; ++k) {
      const double step = scaling[k] - 1.0;
      ssr -= 2.0 * step * h[k];
      magnitude += 2.0 * std::fabs(step) * h_size[k];
      for (unsigned int l = 0; l < q; ++l) {
        const double change = scaling[k] * scaling[l] - 1.0;
        ssr += change * m[k + l * q];
        magnitude += std::fabs(change) * m_size[k + l * q];
      }
    }
    const bool suffice = fast::cross_products_suffice(ssr, magnitude);
    residual_sum_of_squares_ =
        suffice ? std::max(ssr, 0.0) : direct_sum_of_squares();
    ssr_magnitude_ = suffice ? magnitude : residual_sum_of_squares_;
  }

  const MixedData data_;
  const unsigned int p_;
  const unsigned int q_;
  const std::size_t n_groups_;
  const int n_retained_;
  const std::size_t blocks_;
  const int threads_;
  const int workers_;
  const MixedOutputs out_;

  const kit::GroupRows rows_;
  const std::size_t n_grouped_;

  // Per group, group after group.
  std::vector<double> xtx_;
  std::vector<double> xtw_;
  std::vector<double> wtw_;
  std::vector<double> xtr_;
  std::vector<double> wtr_;
  std::vector<double> squares_;
  std::vector<double> factors_;
  std::vector<double> factor_reciprocals_;
  std::vector<double> group_effects_;
  std::vector<double> normals_;
  kit::NormalPoints normal_points_;
  std::vector<double> group_effect_sum_;

  std::vector<double> reference_;
  std::vector<double> prior_precision_;
  std::vector<double> prior_offset_;
  std::vector<double> prior_scale_;
  bool hierarchical_ = false;
  double hierarchical_df_ = 0.0;
  std::vector<double> sd_scale_precision_;
  std::vector<double> sd_transform_;
  std::vector<double> sd_transform_inverse_;
  // 1 / a_k of the current iteration.
  std::vector<double> inverse_auxiliary_;
  std::vector<double> scaling_partial_;
  // sum c_g c_g' of the centred effects and Omega_c^-1.
  std::vector<double> centred_outer_;
  std::vector<double> centred_omega_inverse_;
  // The rounding size of the terms of the residual sum of squares.
  double ssr_magnitude_ = 0.0;
  int wishart_df_ = 0;
  bool shears_ = false;
  double variance_shape_ = 0.0;
  double variance_prior_rate_ = 0.0;

  std::vector<double> omega_;
  std::vector<double> omega_inverse_;
  std::vector<double> outer_sum_;
  std::vector<double> beta_;
  std::vector<double> difference_;
  std::vector<double> beta_sum_;
  double variance_ = 0.0;
  double residual_sum_of_squares_ = 0.0;

  std::vector<double> beta_partial_;
  std::vector<double> effect_partial_;
  std::vector<double> direct_partial_;
  // X'X, X'r0 and r0'r0 summed over the groups.
  std::vector<double> xtx_total_;
  std::vector<double> xtr_total_;
  double squares_total_ = 0.0;
  std::vector<double> scratch_;
  std::vector<char> failed_;
};

}  // namespace

std::unique_ptr<ChainModel> make_fast_demography_mixed(
    const RunSettings& settings, const DemographyMixedArguments& a,
    int threads) {
  const MixedPrior prior{a.coefficient_prior_mean,
                         a.coefficient_prior_covariance,
                         a.random_covariance_prior_df,
                         a.random_covariance_prior_scale,
                         a.variance_prior_shape,
                         a.variance_prior_rate,
                         a.random_sd_prior_scale,
                         a.random_sd_prior_transform,
                         a.shears != 0};
  const MixedOutputs outputs{a.coefficient_draws,
                             a.random_effect_draws,
                             a.random_effect_rows,
                             a.random_covariance_draws,
                             a.variance_draws,
                             a.deviance_draws,
                             a.fitted_mean};
  const MixedData data{static_cast<std::size_t>(a.n_observations),
                       static_cast<std::size_t>(a.n_groups),
                       static_cast<unsigned int>(a.n_covariates),
                       static_cast<unsigned int>(a.n_random_effects),
                       a.group_index,
                       a.response,
                       a.design_matrix,
                       a.random_design_matrix};
  return std::make_unique<FastMixedSampler>(settings, data, prior, outputs,
                                            threads);
}

}  // namespace sylvetra

// The optional integer `keep_random_effect_draws` (1 when absent) set to 0
// makes `random_effect_draws` one row long, 1 x n_groups x q: the last
// retained draw of the group effects. Every other output is the same.
