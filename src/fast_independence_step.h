// The independence proposal of the fast deforestation sampler: a
// multivariate t with kIndependenceDegrees degrees of freedom, centred at
// the posterior mode with the posterior covariance there, widened by
// independence_spread() where the data are few, as its scale matrix.
// Where it fits the posterior badly (fewer than half its proposals
// accepted in the second half of burn-in) it is re-centred and re-scaled
// once, at the end of burn-in, to the mean and covariance of that half's
// draws; where it fits well the curvature is kept, being free of the
// sampling error of a few hundred draws. Where
// the posterior is close to normal its draws are accepted most of the time
// and the chain's draws are close to independent; the sampler mixes it
// with the tuned random walk, so that where the proposal fits badly (heavy
// tails, separation) the chain still moves by the random walk's steps.
// Each step is a Metropolis-Hastings step that leaves the posterior
// invariant whatever the proposal's centre and scale, and the proposal
// changes only in burn-in.
#ifndef SYLVETRA_FAST_INDEPENDENCE_STEP_H
#define SYLVETRA_FAST_INDEPENDENCE_STEP_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "kit_algebra.h"
#include "frame_run.h"

namespace sylvetra {
namespace fast {

// Tails somewhat heavier than the normal's, and light enough that a
// near-normal posterior in ten dimensions accepts most proposals (with 12
// degrees of freedom a fifth fewer than with 30); tails heavier still are
// left to the random walk.
constexpr double kIndependenceDegrees = 20.0;

// Of the iterations, the share given to the random walk.
constexpr double kRandomWalkShare = 0.2;

// The factor on the inverse curvature at the mode that gives the
// proposal's scale matrix: 1 + p / m, m the number of units in the smaller
// of the two outcomes (lost, kept), at most 2. Where m is small beside p
// the posterior is skewed and its covariance exceeds the inverse
// curvature by a share of about that order; a proposal narrower than the
// posterior in some direction leaves the chain stuck, for long stretches,
// at the draws in that direction's tail. Where m is large the factor is
// close to 1, and the proposal of a near-normal posterior stays as tight
// as its curvature. A warm-up estimate of the excess (from a few hundred
// correlated draws, one chain's alone) was too noisy to widen by
// (bench/kernel-seeds.md).
inline double independence_spread(unsigned int p, std::size_t smaller_outcome) {
  if (smaller_outcome <= p) return 2.0;
  return 1.0 + static_cast<double>(p) / static_cast<double>(smaller_outcome);
}

class IndependenceProposal {
 public:
  // `centre` and `spread` times `covariance` (p x p, column-major) give
  // the proposal before any adaptation.
  IndependenceProposal(const double* centre, const double* covariance,
                       unsigned int p, double spread)
      : p_(p),
        centre_(centre, centre + p),
        origin_(centre, centre + p),
        factor_(covariance, covariance + p * p),
        z_(p),
        sum_(p, 0.0),
        cross_(p * p, 0.0) {
    for (double& value : factor_) value *= spread;
    if (!kit::cholesky_in_place(factor_.data(), p_)) {
      throw InvalidArgument(
          "the independence proposal's covariance is not positive definite");
    }
    set_log_determinant();
  }

  // A draw of the proposal into `proposal`.
  void draw(Generator& generator, double* proposal) {
    for (unsigned int j = 0; j < p_; ++j) z_[j] = generator.rnorm(0.0, 1.0);
    const double w =
        std::sqrt(kIndependenceDegrees / generator.rchisq(kIndependenceDegrees));
    for (unsigned int i = 0; i < p_; ++i) {
      double step = 0.0;
      for (unsigned int j = 0; j <= i; ++j) step += factor_[i + j * p_] * z_[j];
      proposal[i] = centre_[i] + w * step;
    }
  }

  // The log density of the proposal at beta, up to a constant that does
  // not change with its centre or scale.
  double log_density(const double* beta) {
    for (unsigned int j = 0; j < p_; ++j) z_[j] = beta[j] - centre_[j];
    kit::solve_lower(factor_.data(), p_, z_.data());
    const double q = kit::dot(z_.data(), z_.data(), p_);
    return -half_log_determinant_ -
           0.5 * (kIndependenceDegrees + p_) *
               std::log1p(q / kIndependenceDegrees);
  }

  // Counts a step of this proposal in the observed part of burn-in.
  void count_step(bool accepted) {
    ++steps_;
    if (accepted) ++accepted_;
  }

  // Counts a draw of burn-in toward the re-centred proposal. The sums are
  // of the differences from the first centre, so that a mean far from 0
  // beside the spread costs no precision.
  void observe(const double* beta) {
    ++count_;
    for (unsigned int i = 0; i < p_; ++i) z_[i] = beta[i] - origin_[i];
    for (unsigned int i = 0; i < p_; ++i) {
      sum_[i] += z_[i];
      for (unsigned int j = 0; j <= i; ++j) cross_[i + j * p_] += z_[i] * z_[j];
    }
  }

  // Moves the proposal to the mean and covariance of the observed draws
  // when it fitted badly, there are enough draws and their covariance is
  // positive definite; returns whether it moved.
  bool adapt() {
    const double count = static_cast<double>(count_);
    if (steps_ == 0 || 2 * accepted_ >= steps_) return false;
    if (count_ < 20 || count_ < 4 * static_cast<long>(p_)) return false;
    std::vector<double> mean(p_), factor(p_ * p_, 0.0);
    for (unsigned int i = 0; i < p_; ++i) mean[i] = sum_[i] / count;
    for (unsigned int j = 0; j < p_; ++j) {
      for (unsigned int i = j; i < p_; ++i) {
        const double c =
            (cross_[i + j * p_] - count * mean[i] * mean[j]) / (count - 1);
        factor[i + j * p_] = c;
        factor[j + i * p_] = c;
      }
    }
    if (!kit::cholesky_in_place(factor.data(), p_)) return false;
    for (unsigned int i = 0; i < p_; ++i) mean[i] += origin_[i];
    centre_.swap(mean);
    factor_.swap(factor);
    set_log_determinant();
    return true;
  }

 private:
  void set_log_determinant() {
    half_log_determinant_ = 0.0;
    for (unsigned int j = 0; j < p_; ++j) {
      half_log_determinant_ += std::log(factor_[j + j * p_]);
    }
  }

  const unsigned int p_;
  std::vector<double> centre_;
  const std::vector<double> origin_;
  std::vector<double> factor_;
  std::vector<double> z_;
  std::vector<double> sum_;
  std::vector<double> cross_;
  long count_ = 0;
  long steps_ = 0;
  long accepted_ = 0;
  double half_log_determinant_ = 0.0;
};

}  // namespace fast
}  // namespace sylvetra

#endif  // SYLVETRA_FAST_INDEPENDENCE_STEP_H
