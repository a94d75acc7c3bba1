// Mixed-effects demography with several random-effect terms, fast engine:
// y = X beta + sum_k Z_k b_k + e, e ~ N(0, sigma2 I), where term k has
// G_k groups of q_k effects, b_kg ~ N(0, Omega_k), each term with its own
// covariance. Terms may share a grouping factor (independent effects),
// nest or cross each other; the sampler sees only their designs.
//
// Three Gibbs blocks per iteration:
//  1. theta = (beta, b_1, ..., b_K) | Omega, sigma2 is normal with
//     precision C = A'A / sigma2 + blockdiag(B0^-1, I (x) Omega_k^-1) and
//     mean C^-1 (A'y / sigma2 + [B0^-1 m0; 0]), A = [X Z_1 ... Z_K]. C is
//     sparse; its pattern never changes, so the fill-reducing ordering and
//     the symbolic factorisation are done once per call, and each iteration
//     redoes only the numeric factorisation P C P' = L L'. The draw is
//     theta = mu + P' L^-T z, z ~ N(0, I), whose covariance is C^-1.
//  2. Omega_k | b_k for every term: under the inverse Wishart
//     IW(G_k + nu, nu S + sum_g b_g b_g'); under Huang and Wand's prior, set
//     on c_g = T^-1 b_g, first 1 / a_j | Omega_c ~ Gamma((nu + q) / 2,
//     nu (Omega_c^-1)_jj + 1 / A_j^2) and then Omega_c | a, c ~ IW(G + nu
//     + q - 1, 2 nu diag(1 / a) + sum c c'), Omega = T Omega_c T'.
//  3. sigma2 | theta ~ IG(a0 + n / 2, d0 + |y - A theta|^2 / 2).
// Everything runs on the calling thread, so the draws do not depend on
// the number of threads asked for.
#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "fast_samplers.h"
#include "kit_numerical.h"
#include "kit_term_covariance.h"

namespace sylvetra {

namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using DenseMatrix = Eigen::MatrixXd;
using DenseVector = Eigen::VectorXd;

using kit::from_host;
using kit::inverse_spd;

class TermsSampler : public ChainModel {
 public:
  TermsSampler(const RunSettings& settings, const TermsData& data,
               const TermsPrior& prior, const TermsStart& start,
               const TermsOutputs& outputs)
      : n_retained_(settings.n_retained), data_(data), prior_(prior),
        outputs_(outputs) {
    const int n = data.n, p = data.p, K = data.n_terms;
    parameter_offset_.assign(K, 0);
    effect_offset_.assign(K, 0);
    design_offset_.assign(K, 0);
    covariance_offset_.assign(K, 0);
    int parameters = p, design_columns = 0, covariance_values = 0;
    for (int k = 0; k < K; ++k) {
      parameter_offset_[k] = parameters;
      effect_offset_[k] = parameters - p;
      design_offset_[k] = design_columns;
      covariance_offset_[k] = covariance_values;
      parameters += data.groups[k] * data.effects[k];
      design_columns += data.effects[k];
      covariance_values += data.effects[k] * data.effects[k];
    }
    m_ = parameters;

    // A = [X Z_1 ... Z_K], column (k, g, j) at offset_k + g q_k + j.
    std::vector<Eigen::Triplet<double, int>> entries;
    entries.reserve(static_cast<std::size_t>(n) * (p + design_columns));
    for (int j = 0; j < p; ++j) {
      for (int i = 0; i < n; ++i) {
        const double x = data.design[i + static_cast<std::size_t>(j) * n];
        if (x != 0.0) entries.emplace_back(i, j, x);
      }
    }
    for (int k = 0; k < K; ++k) {
      const int q = data.effects[k];
      const int* index = data.index + static_cast<std::size_t>(k) * n;
      for (int j = 0; j < q; ++j) {
        const double* w = data.term_design +
                          static_cast<std::size_t>(design_offset_[k] + j) * n;
        for (int i = 0; i < n; ++i) {
          if (index[i] < 0 || index[i] >= data.groups[k]) {
            throw InvalidArgument("a group index lies outside its term");
          }
          if (w[i] != 0.0) {
            entries.emplace_back(i, parameter_offset_[k] + index[i] * q + j,
                                 w[i]);
          }
        }
      }
    }
    design_.resize(n, m_);
    design_.setFromTriplets(entries.begin(), entries.end());
    entries.clear();
    entries.shrink_to_fit();
    response_ = Eigen::Map<const DenseVector>(data.response, n);
    cross_response_ = design_.transpose() * response_;

    // The pattern of C: A'A and every prior block.
    const SparseMatrix cross = design_.transpose() * design_;
    std::vector<Eigen::Triplet<double, int>> blocks;
    for (int j = 0; j < p; ++j) {
      for (int i = 0; i < p; ++i) blocks.emplace_back(i, j, 1.0);
    }
    for (int k = 0; k < K; ++k) {
      const int q = data.effects[k];
      for (int g = 0; g < data.groups[k]; ++g) {
        const int first = parameter_offset_[k] + g * q;
        for (int b = 0; b < q; ++b) {
          for (int a = 0; a < q; ++a) {
            blocks.emplace_back(first + a, first + b, 1.0);
          }
        }
      }
    }
    SparseMatrix prior_pattern(m_, m_);
    prior_pattern.setFromTriplets(blocks.begin(), blocks.end());
    blocks.clear();
    blocks.shrink_to_fit();
    precision_ = cross + 0.0 * prior_pattern;
    precision_.makeCompressed();
    cross_values_.assign(precision_.valuePtr(),
                         precision_.valuePtr() + precision_.nonZeros());

    const DenseMatrix prior_precision = inverse_spd(
        from_host(prior.coefficient_covariance, p, p),
        "the prior covariance of the coefficients is not positive definite");
    fixed_prior_values_.assign(cross_values_.size(), 0.0);
    for (int j = 0; j < p; ++j) {
      for (int i = 0; i < p; ++i) {
        fixed_prior_values_[position(i, j)] = prior_precision(i, j);
      }
    }
    prior_shift_ = prior_precision *
                   Eigen::Map<const DenseVector>(prior.coefficient_mean, p);
    block_positions_.resize(K);
    for (int k = 0; k < K; ++k) {
      const int q = data.effects[k];
      std::vector<int>& positions = block_positions_[k];
      positions.reserve(static_cast<std::size_t>(data.groups[k]) * q * q);
      for (int g = 0; g < data.groups[k]; ++g) {
        const int first = parameter_offset_[k] + g * q;
        for (int b = 0; b < q; ++b) {
          for (int a = 0; a < q; ++a) {
            positions.push_back(position(first + a, first + b));
          }
        }
      }
    }
    factor_.analyzePattern(precision_);
    if (factor_.info() != Eigen::Success) {
      throw std::runtime_error("the symbolic analysis of the mixed-model "
                               "equations failed");
    }

    theta_ = DenseVector::Zero(m_);
    normals_ = DenseVector::Zero(m_);
    omega_.resize(K);
    omega_inverse_.resize(K);
    centred_inverse_.resize(K);
    transform_.resize(K);
    transform_inverse_.resize(K);
    for (int k = 0; k < K; ++k) {
      const int q = data.effects[k];
      omega_[k] = from_host(start.covariance + covariance_offset_[k], q, q);
      omega_inverse_[k] = inverse_spd(
          omega_[k], "a starting group-effect covariance is not positive "
                     "definite");
      if (prior.hierarchical) {
        transform_[k] = from_host(prior.sd_transform + covariance_offset_[k],
                                  q, q);
        transform_inverse_[k] = transform_[k].inverse();
        centred_inverse_[k] =
            transform_[k].transpose() * omega_inverse_[k] * transform_[k];
      }
    }
    variance_ = start.variance;
    variance_shape_ = prior.variance_shape + 0.5 * n;
  }

  void update(Generator& generator) override {
    draw_location(generator);
    for (int k = 0; k < data_.n_terms; ++k) draw_covariance(generator, k);
    const DenseVector residual = response_ - design_ * theta_;
    residual_sum_ = residual.squaredNorm();
    variance_ = 1.0 / gamma_draw(generator, variance_shape_,
                                 prior_.variance_rate + 0.5 * residual_sum_);
  }

  void store_draw(int draw) override {
    const std::size_t N = static_cast<std::size_t>(n_retained_);
    const std::size_t d = static_cast<std::size_t>(draw);
    for (int j = 0; j < data_.p; ++j) {
      outputs_.coefficients[d + j * N] = theta_[j];
    }
    for (int k = 0; k < data_.n_terms; ++k) {
      const int q = data_.effects[k], G = data_.groups[k];
      for (int j = 0; j < q; ++j) {
        for (int g = 0; g < G; ++g) {
          const std::size_t column =
              static_cast<std::size_t>(effect_offset_[k]) +
              static_cast<std::size_t>(j) * G + g;
          outputs_.effects[d + column * N] =
              theta_[parameter_offset_[k] + g * q + j];
        }
      }
      for (int c = 0; c < q * q; ++c) {
        outputs_.covariances[d + (covariance_offset_[k] + c) * N] =
            omega_[k](c % q, c / q);
      }
    }
    outputs_.variances[d] = variance_;
    outputs_.deviances[d] = data_.n * (kLogTwoPi + std::log(variance_)) +
                            residual_sum_ / variance_;
  }

  void print_percentage_line(double percentage) const override {
    Rprintf(":%.1f%%\n", percentage);
  }

 private:
  int position(int row, int col) {
    return static_cast<int>(&precision_.coeffRef(row, col) -
                            precision_.valuePtr());
  }

  void draw_location(Generator& generator) {
    const double reciprocal = 1.0 / variance_;
    double* values = precision_.valuePtr();
    const std::size_t size = cross_values_.size();
    for (std::size_t e = 0; e < size; ++e) {
      values[e] = cross_values_[e] * reciprocal + fixed_prior_values_[e];
    }
    for (int k = 0; k < data_.n_terms; ++k) {
      const int q = data_.effects[k];
      const std::vector<int>& positions = block_positions_[k];
      const double* inverse = omega_inverse_[k].data();
      for (std::size_t e = 0; e < positions.size(); ++e) {
        values[positions[e]] += inverse[e % (q * q)];
      }
    }
    factor_.factorize(precision_);
    if (factor_.info() != Eigen::Success) {
      throw std::runtime_error("the precision of the mixed-model equations "
                               "is not positive definite");
    }
    DenseVector right = cross_response_ * reciprocal;
    right.head(data_.p) += prior_shift_;
    const DenseVector mean = factor_.solve(right);
    for (int e = 0; e < m_; ++e) normals_[e] = generator.rnorm(0.0, 1.0);
    const DenseVector spread = factor_.matrixU().solve(normals_);
    theta_ = mean + factor_.permutationPinv() * spread;
  }

  void draw_covariance(Generator& generator, int k) {
    const int q = data_.effects[k], G = data_.groups[k];
    kit::draw_term_covariance(
        generator,
        Eigen::Map<const DenseMatrix>(theta_.data() + parameter_offset_[k], q,
                                      G),
        {prior_.hierarchical, prior_.covariance_df[k],
         prior_.covariance_scale + covariance_offset_[k],
         prior_.sd_scale + design_offset_[k]},
        {omega_[k], omega_inverse_[k], centred_inverse_[k], transform_[k],
         transform_inverse_[k]});
  }


  const int n_retained_;
  const TermsData data_;
  const TermsPrior prior_;
  const TermsOutputs outputs_;
  int m_ = 0;
  std::vector<int> parameter_offset_, effect_offset_, design_offset_,
      covariance_offset_;
  SparseMatrix design_;
  SparseMatrix precision_;
  std::vector<double> cross_values_, fixed_prior_values_;
  std::vector<std::vector<int>> block_positions_;
  DenseVector response_, cross_response_, prior_shift_, theta_, normals_;
  Eigen::SimplicialLLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>>
      factor_;
  std::vector<DenseMatrix> omega_, omega_inverse_, centred_inverse_,
      transform_, transform_inverse_;
  double variance_ = 1.0;
  double variance_shape_ = 0.0;
  double residual_sum_ = 0.0;
};

}  // namespace

std::unique_ptr<ChainModel> make_fast_demography_terms(
    const RunSettings& settings, const DemographyTermsArguments& arguments,
    int /* threads */) {
  return std::make_unique<TermsSampler>(settings, arguments.data,
                                        arguments.prior, arguments.start,
                                        arguments.outputs);
}

}  // namespace sylvetra
