// Deforestation with group effects, fast engine: the logistic exposure
// model with eta_i = x_i' beta + sum_k w_ik' b_k,g_k(i), where term k has
// G_k groups of q_k effects, b_kg ~ N(0, Omega_k), each term with its own
// covariance under the prior of the mixed models' terms.
//
// One iteration:
//  1. Every group's effects, term after term, by a Metropolis-Hastings step
//     whose proposal is the Laplace approximation of the group's
//     conditional at the current value: N(b + H^-1 g, H^-1), with g and H
//     the gradient and the curvature (the likelihood's information, its
//     negative parts set to 0, plus Omega_k^-1) of the group's log
//     posterior, the rest of the linear predictor held fixed. The reverse
//     proposal needs the same at the proposed value. A step reads only the
//     group's units, so the groups of a term are updated side by side; the
//     normals and uniforms of all of a term's groups are drawn first, on the
//     calling thread, in group order, so that the draws do not depend on
//     the number of threads.
//  2. beta by the same kind of step on the full likelihood, its sums formed
//     over fixed blocks of units.
//  3. For every column of a term's design that is also a column of the
//     design (an intercept, a slope that varies by group), the shift
//     beta_c + d, b_g - d for every group, which leaves every linear
//     predictor unchanged, by an exact Gibbs draw of d from its normal
//     conditional: without it, where groups hold many units, beta and the
//     mean of the effects would move only by steps of the size of beta's
//     conditional spread.
//  4. For every term, the scale move b_kg -> c b_kg for every group and
//     Omega_k -> c^2 Omega_k, log c ~ N(0, s_k^2) with s_k tuned in
//     burn-in, accepted with the ratio of the posteriors times the move's
//     Jacobian, c^(G q + q (q + 1)): where the groups' data say little of
//     their effects, the effects and their spread otherwise move only
//     together, by small steps.
//  5. Omega_k given the effects as in the terms sampler of the demography
//     model: the inverse Wishart's conjugate draw, or Huang and Wand's
//     auxiliary scales and then the inverse Wishart on the centred effects.
// The linear predictor of every unit is kept, recomputed in full at every
// beta step, so that a move costs only the units it touches.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numeric>
#include <vector>

#include "fast_samplers.h"
#include "fast_sums.h"
#include "kit_algebra.h"
#include "kit_blocks.h"
#include "kit_numerical.h"
#include "kit_proposal_tuning.h"
#include "kit_term_covariance.h"

namespace sylvetra {

namespace {

using DenseMatrix = Eigen::MatrixXd;

// Each thread takes at least this many blocks of units or of groups.
constexpr std::size_t kBlocksPerWorker = 4;
// A block of groups holds whole groups, added until it holds this many
// units, so that few large groups still spread over the threads.
constexpr std::size_t kUnitsPerGroupBlock = 2048;
// The largest number of coefficients, and of effects per group, the
// steps' work arrays hold on the stack (of the calling thread, and of the
// worker threads).
constexpr unsigned int kMaxSmall = 64;
constexpr unsigned int kMaxEffects = 16;

// A unit's log-likelihood, its derivative in eta and its information (the
// negative second derivative, 0 where that is negative).
struct UnitTerms {
  double value;
  double gradient;
  double weight;
};

// With s = softplus(eta) = log(1 + e^eta), formed without overflow, and
// a = T s: log(1 - p) = -a and log p = log(1 - e^-a).
inline UnitTerms unit_terms(int lost, double eta, double interval) {
  const double e = std::exp(-std::fabs(eta));
  const double s = std::fmax(eta, 0.0) + std::log1p(e);
  const double theta = eta >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
  const double a = interval * s;
  if (lost == 0) {
    return {-a, -interval * theta, interval * theta * (1.0 - theta)};
  }
  // Far in the left tail softplus(eta) = exp(eta) and log p = log T + eta -
  // a / 2 + O(a^2).
  if (eta < -36.0 && a < 1e-8) {
    return {std::log(interval) + eta - 0.5 * a, 1.0 - 0.5 * a, 0.5 * a};
  }
  const double loss = -std::expm1(-a);  // p = 1 - e^-a
  const double rate = interval * theta;
  // d log p / d eta = rate e^-a / p, its derivative in eta adding
  // rate (1 - theta) e^-a / p and -rate^2 e^-a / p^2.
  const double ratio = rate * (1.0 - loss) / loss;
  const double second = ratio * (1.0 - theta) - ratio * rate / loss;
  return {std::log(loss), ratio, std::fmax(-second, 0.0)};
}

using kit::from_host;
using kit::inverse_spd;

// The Laplace proposal of a k-vector x from its log posterior's gradient
// and curvature there: the Cholesky factor of the curvature, the Newton
// point x + H^-1 g and half the log determinant. False when the curvature
// is not positive definite.
template <unsigned int M>
struct Laplace {
  double factor[M * M];
  double centre[M];
  double half_log_det;
};

template <unsigned int M>
inline bool laplace_at(const double* x, const double* gradient,
                       const double* curvature, unsigned int k,
                       Laplace<M>& out) {
  std::copy(curvature, curvature + k * k, out.factor);
  if (!kit::cholesky_in_place(out.factor, k)) return false;
  std::copy(gradient, gradient + k, out.centre);
  kit::solve_lower(out.factor, k, out.centre);
  kit::solve_upper_transposed(out.factor, k, out.centre);
  out.half_log_det = 0.0;
  for (unsigned int j = 0; j < k; ++j) {
    out.centre[j] += x[j];
    out.half_log_det += std::log(out.factor[j + j * k]);
  }
  return true;
}

// log N(x; centre, (L L')^-1) up to the constant: half_log_det - |L'(x -
// centre)|^2 / 2.
template <unsigned int M>
inline double laplace_log_density(const Laplace<M>& proposal, const double* x,
                                  unsigned int k) {
  double sum = 0.0;
  for (unsigned int j = 0; j < k; ++j) {
    double v = 0.0;
    for (unsigned int i = j; i < k; ++i) {
      v += proposal.factor[i + j * k] * (x[i] - proposal.centre[i]);
    }
    sum += v * v;
  }
  return proposal.half_log_det - 0.5 * sum;
}

// centre + L'^-1 z, a draw of the proposal from the standard normals z.
template <unsigned int M>
inline void laplace_draw(const Laplace<M>& proposal, const double* z,
                         unsigned int k, double* x) {
  std::copy(z, z + k, x);
  kit::solve_upper_transposed(proposal.factor, k, x);
  for (unsigned int j = 0; j < k; ++j) x[j] += proposal.centre[j];
}

// Every unit's linear predictor and its terms there.
struct UnitState {
  explicit UnitState(std::size_t n)
      : eta(n), value(n), gradient(n), weight(n) {}
  void set(std::size_t i, double e, const UnitTerms& t) {
    eta[i] = e;
    value[i] = t.value;
    gradient[i] = t.gradient;
    weight[i] = t.weight;
  }
  void copy_from(std::size_t i, const UnitState& other, std::size_t j) {
    eta[i] = other.eta[j];
    value[i] = other.value[j];
    gradient[i] = other.gradient[j];
    weight[i] = other.weight[j];
  }
  void swap(UnitState& other) {
    eta.swap(other.eta);
    value.swap(other.value);
    gradient.swap(other.gradient);
    weight.swap(other.weight);
  }
  std::vector<double> eta, value, gradient, weight;
};

// Iterations between two passes that form the linear predictors anew.
constexpr int kFreshPeriod = 50;
// The scale moves' starting proposal scale (of log c) and the iterations
// of burn-in over which each tuning of it counts the acceptances.
constexpr double kStartingScale = 0.1;
constexpr int kScaleWindow = 50;

class GroupsSampler : public ChainModel {
 public:
  GroupsSampler(const RunSettings& settings,
                const DeforestationGroupsArguments& a, int threads)
      : a_(a),
        n_(static_cast<std::size_t>(a.n_observations)),
        p_(static_cast<unsigned int>(a.n_covariates)),
        K_(a.n_terms),
        n_retained_(settings.n_retained),
        burn_in_(settings.burn_in),
        unit_blocks_(kit::block_count(n_, fast::kRowsPerBlock)),
        unit_workers_(kit::worker_count(threads, unit_blocks_,
                                        kBlocksPerWorker)),
        beta_(p_),
        current_(n_),
        proposed_(n_),
        accepted_(K_ + 1, 0.0),
        tried_(K_ + 1, 0.0) {
    if (p_ > kMaxSmall) {
      throw InvalidArgument("the design has more than 64 columns");
    }
    effect_offset_.assign(K_, 0);
    column_offset_.assign(K_, 0);
    covariance_offset_.assign(K_, 0);
    std::size_t effects = 0, columns = 0, covariances = 0;
    for (int k = 0; k < K_; ++k) {
      const int q = a.term_effects[k];
      if (q > static_cast<int>(kMaxEffects)) {
        throw InvalidArgument("a term has more than 16 effects per group");
      }
      effect_offset_[k] = effects;
      column_offset_[k] = columns;
      covariance_offset_[k] = covariances;
      effects += static_cast<std::size_t>(q) * a.term_groups[k];
      columns += q;
      covariances += static_cast<std::size_t>(q) * q;
    }
    n_effects_ = effects;

    // The sampler holds the units sorted by their group of the first term
    // (stably, so in unit order within a group), so that a group's units
    // are read in one stretch; per further term, the units sorted by group
    // in that order, and where each group begins among them.
    std::vector<std::size_t> order(n_);
    {
      const int G = a.term_groups[0];
      std::vector<std::size_t> next(static_cast<std::size_t>(G) + 1, 0);
      for (std::size_t i = 0; i < n_; ++i) {
        if (a.term_index[i] < 0 || a.term_index[i] >= G) {
          throw InvalidArgument("a group index lies outside its term");
        }
        ++next[a.term_index[i] + 1];
      }
      for (int g = 0; g < G; ++g) next[g + 1] += next[g];
      for (std::size_t i = 0; i < n_; ++i) order[next[a.term_index[i]]++] = i;
    }
    design_.resize(n_ * p_);
    for (unsigned int c = 0; c < p_; ++c) {
      for (std::size_t m = 0; m < n_; ++m) {
        design_[c * n_ + m] = a.design_matrix[c * n_ + order[m]];
      }
    }
    term_design_.resize(n_ * columns);
    for (std::size_t c = 0; c < columns; ++c) {
      for (std::size_t m = 0; m < n_; ++m) {
        term_design_[c * n_ + m] = a.term_design[c * n_ + order[m]];
      }
    }
    term_index_.resize(n_ * K_);
    for (int k = 0; k < K_; ++k) {
      const std::size_t offset = static_cast<std::size_t>(k) * n_;
      for (std::size_t m = 0; m < n_; ++m) {
        term_index_[offset + m] = a.term_index[offset + order[m]];
      }
    }
    outcome_.resize(n_);
    interval_.resize(n_);
    for (std::size_t m = 0; m < n_; ++m) {
      outcome_[m] = a.outcome[order[m]];
      interval_[m] = a.interval[order[m]];
    }
    std::vector<std::size_t>().swap(order);

    members_.resize(K_);
    member_start_.resize(K_);
    group_block_start_.resize(K_);
    group_workers_.assign(K_, 1);
    for (int k = 0; k < K_; ++k) {
      const int G = a.term_groups[k];
      const int* index = term_index_.data() + static_cast<std::size_t>(k) * n_;
      std::vector<std::size_t>& start = member_start_[k];
      start.assign(static_cast<std::size_t>(G) + 1, 0);
      for (std::size_t i = 0; i < n_; ++i) {
        if (index[i] < 0 || index[i] >= G) {
          throw InvalidArgument("a group index lies outside its term");
        }
        ++start[index[i] + 1];
      }
      for (int g = 0; g < G; ++g) start[g + 1] += start[g];
      // The first term's members are the units in their order.
      if (k > 0) {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        members_[k].resize(n_);
        for (std::size_t i = 0; i < n_; ++i) {
          members_[k][next[index[i]]++] = static_cast<unsigned int>(i);
        }
      }
      std::vector<int>& blocks = group_block_start_[k];
      blocks.push_back(0);
      for (int g = 0; g < G; ++g) {
        if (start[g + 1] - start[blocks.back()] >= kUnitsPerGroupBlock &&
            g + 1 < G) {
          blocks.push_back(g + 1);
        }
      }
      blocks.push_back(G);
      group_workers_[k] =
          kit::worker_count(threads, blocks.size() - 1, kBlocksPerWorker);
    }

    // The shifts: per term, its columns that are columns of the design
    // (the first such, where the design repeats one).
    shifts_.resize(K_);
    for (int k = 0; k < K_; ++k) {
      for (int j = 0; j < a.term_effects[k]; ++j) {
        const double* wj = term_design_.data() + (column_offset_[k] + j) * n_;
        for (unsigned int c = 0; c < p_; ++c) {
          const double* xc = design_.data() + c * n_;
          if (std::equal(wj, wj + n_, xc)) {
            shifts_[k].push_back({j, static_cast<int>(c)});
            break;
          }
        }
      }
    }

    prior_mean_.assign(a.coefficient_prior_mean,
                       a.coefficient_prior_mean + p_);
    prior_precision_ = inverse_spd(
        from_host(a.coefficient_prior_covariance, p_, p_),
        "the prior covariance of the coefficients is not positive definite");

    for (unsigned int j = 0; j < p_; ++j) {
      beta_[j] = a.coefficient_draws[static_cast<std::size_t>(j) * n_retained_];
    }
    effects_.resize(n_effects_);
    for (int k = 0; k < K_; ++k) {
      const int q = a.term_effects[k], G = a.term_groups[k];
      for (int j = 0; j < q; ++j) {
        for (int g = 0; g < G; ++g) {
          // The draws hold a term's effects effect after effect, groups
          // fastest; the state holds them group after group.
          effects_[effect_offset_[k] + static_cast<std::size_t>(g) * q + j] =
              a.start_effects[effect_offset_[k] +
                              static_cast<std::size_t>(j) * G + g];
        }
      }
    }
    omega_.resize(K_);
    omega_inverse_.resize(K_);
    centred_inverse_.resize(K_);
    transform_.resize(K_);
    transform_inverse_.resize(K_);
    for (int k = 0; k < K_; ++k) {
      const int q = a.term_effects[k];
      DenseMatrix start(q, q);
      for (int c = 0; c < q * q; ++c) {
        start(c % q, c / q) =
            a.covariance_draws[(covariance_offset_[k] + c) *
                               static_cast<std::size_t>(n_retained_)];
      }
      omega_[k] = start;
      omega_inverse_[k] = inverse_spd(
          start, "a starting group-effect covariance is not positive "
                 "definite");
      if (a.hierarchical) {
        transform_[k] =
            from_host(a.sd_prior_transform + covariance_offset_[k], q, q);
        transform_inverse_[k] = transform_[k].inverse();
        centred_inverse_[k] =
            transform_[k].transpose() * omega_inverse_[k] * transform_[k];
      }
    }
    scale_.assign(K_, kStartingScale);
    scale_accepted_.assign(K_, 0);
    scale_partial_.assign(unit_blocks_, 0.0);
    const std::size_t width = 1 + p_ + p_ * p_;
    partial_.assign(unit_blocks_ * width, 0.0);
    totals_.assign(width, 0.0);
    // The linear predictors of the start and their terms, which the first
    // group steps take.
    std::vector<double> gradient(p_), curvature(p_ * p_);
    coefficient_terms(Pass::fresh, beta_.data(), nullptr, gradient.data(),
                      curvature.data());
    log_likelihood_ = likelihood_sum_;
  }

  void update(Generator& generator) override {
    ++iteration_;
    for (int k = 0; k < K_; ++k) update_groups(generator, k);
    update_coefficients(generator);
    for (int k = 0; k < K_; ++k) {
      if (!shifts_[k].empty()) shift(generator, k);
    }
    for (int k = 0; k < K_; ++k) {
      rescale(generator, k);
      draw_covariance(generator, k);
    }
  }

  void end_iteration(int iteration) override {
    if (iteration > burn_in_ || iteration % kScaleWindow != 0) return;
    for (int k = 0; k < K_; ++k) {
      scale_[k] = tuned_scale(
          scale_[k], static_cast<double>(scale_accepted_[k]) / kScaleWindow);
      scale_accepted_[k] = 0;
    }
  }

  void store_draw(int draw) override {
    const std::size_t N = static_cast<std::size_t>(n_retained_);
    const std::size_t d = static_cast<std::size_t>(draw);
    for (unsigned int j = 0; j < p_; ++j) a_.coefficient_draws[d + j * N] = beta_[j];
    for (int k = 0; k < K_; ++k) {
      const int q = a_.term_effects[k], G = a_.term_groups[k];
      for (int j = 0; j < q; ++j) {
        for (int g = 0; g < G; ++g) {
          const std::size_t column =
              effect_offset_[k] + static_cast<std::size_t>(j) * G + g;
          a_.effect_draws[d + column * N] =
              effects_[effect_offset_[k] + static_cast<std::size_t>(g) * q + j];
        }
      }
      for (int c = 0; c < q * q; ++c) {
        a_.covariance_draws[d + (covariance_offset_[k] + c) * N] =
            omega_[k](c % q, c / q);
      }
    }
    a_.deviance_draws[d] = -2.0 * log_likelihood_;
  }

  void print_percentage_line(double percentage) const override {
    Rprintf(":%.1f%%\n", percentage);
  }

  void finish() override {
    for (int k = 0; k <= K_; ++k) {
      a_.acceptance_rates[k] = tried_[k] > 0 ? accepted_[k] / tried_[k] : 0.0;
    }
  }

 private:
  struct Shift {
    int effect;
    int column;
  };

  // The unit at place m among the members of term k.
  std::size_t member(int k, std::size_t m) const {
    return k == 0 ? m : members_[k][m];
  }

  // The term design's value of unit i, effect j of term k.
  double w(int k, std::size_t i, int j) const {
    return term_design_[(column_offset_[k] + j) * n_ + i];
  }

  // The group's log posterior (up to a constant), gradient and curvature
  // at its current effects b, from the terms its units hold.
  double group_current(int k, int g, const double* b, double* gradient,
                       double* curvature) const {
    const int q = a_.term_effects[k];
    const std::size_t begin = member_start_[k][g], end = member_start_[k][g + 1];
    for (int j = 0; j < q; ++j) gradient[j] = 0.0;
    for (int c = 0; c < q * q; ++c) curvature[c] = 0.0;
    double value = 0.0, wi[kMaxEffects];
    for (std::size_t m = begin; m < end; ++m) {
      const std::size_t i = member(k, m);
      for (int j = 0; j < q; ++j) wi[j] = w(k, i, j);
      value += current_.value[i];
      add_outer(current_.gradient[i], current_.weight[i], wi, q, gradient,
                curvature);
    }
    return value + group_prior(k, b, gradient, curvature);
  }

  // The same at the proposed effects b (the current ones `from`), whose
  // units' linear predictors eta + w' (b - from) and terms are written to
  // `proposed_` at the units' places among the term's members.
  double group_proposed(int k, int g, const double* b, const double* from,
                        double* gradient, double* curvature) {
    const int q = a_.term_effects[k];
    const std::size_t begin = member_start_[k][g], end = member_start_[k][g + 1];
    double delta[kMaxEffects], wi[kMaxEffects];
    for (int j = 0; j < q; ++j) {
      delta[j] = b[j] - from[j];
      gradient[j] = 0.0;
    }
    for (int c = 0; c < q * q; ++c) curvature[c] = 0.0;
    double value = 0.0;
    for (std::size_t m = begin; m < end; ++m) {
      const std::size_t i = member(k, m);
      double e = current_.eta[i];
      for (int j = 0; j < q; ++j) {
        wi[j] = w(k, i, j);
        e += wi[j] * delta[j];
      }
      const UnitTerms t = unit_terms(outcome_[i], e, interval_[i]);
      proposed_.set(m, e, t);
      value += t.value;
      add_outer(t.gradient, t.weight, wi, q, gradient, curvature);
    }
    return value + group_prior(k, b, gradient, curvature);
  }

  static void add_outer(double slope, double weight, const double* wi, int q,
                        double* gradient, double* curvature) {
    for (int j = 0; j < q; ++j) {
      gradient[j] += slope * wi[j];
      const double wj = weight * wi[j];
      for (int l = j; l < q; ++l) curvature[l + j * q] += wj * wi[l];
    }
  }

  // Adds the normal prior's part to the value, gradient and (lower)
  // curvature, and fills the upper triangle.
  double group_prior(int k, const double* b, double* gradient,
                     double* curvature) const {
    const int q = a_.term_effects[k];
    const double* inverse = omega_inverse_[k].data();
    double value = 0.0;
    for (int j = 0; j < q; ++j) {
      for (int l = 0; l < q; ++l) {
        const double v = inverse[j + l * q];
        gradient[j] -= v * b[l];
        value -= 0.5 * b[j] * v * b[l];
        if (l >= j) curvature[l + j * q] += v;
      }
    }
    for (int j = 0; j < q; ++j) {
      for (int l = j + 1; l < q; ++l) curvature[j + l * q] = curvature[l + j * q];
    }
    return value;
  }

  void update_groups(Generator& generator, int k) {
    const int q = a_.term_effects[k], G = a_.term_groups[k];
    normals_.resize(static_cast<std::size_t>(G) * (q + 1));
    for (int g = 0; g < G; ++g) {
      double* row = normals_.data() + static_cast<std::size_t>(g) * (q + 1);
      for (int j = 0; j < q; ++j) row[j] = generator.rnorm(0.0, 1.0);
      row[q] = generator.runif();
    }
    group_accepted_.assign(G, 0);
    const std::vector<int>& blocks = group_block_start_[k];
    kit::for_each_block(blocks.size() - 1, group_workers_[k],
                        [&](std::size_t block) {
      for (int g = blocks[block]; g < blocks[block + 1]; ++g) group_step(k, g);
    });
    if (iteration_ > burn_in_) {
      for (int g = 0; g < G; ++g) {
        tried_[k + 1] += 1.0;
        accepted_[k + 1] += group_accepted_[g];
      }
    }
  }

  // Worker threads: reads the state, writes the group's own effects, its
  // units' predictors and terms (and their places in `proposed_`) and its
  // acceptance flag only.
  void group_step(int k, int g) {
    const int q = a_.term_effects[k];
    double* b = effects_.data() + effect_offset_[k] + static_cast<std::size_t>(g) * q;
    const double* random = normals_.data() + static_cast<std::size_t>(g) * (q + 1);
    double gradient[kMaxEffects], curvature[kMaxEffects * kMaxEffects];
    double proposal[kMaxEffects];
    Laplace<kMaxEffects> forward, backward;
    const double current = group_current(k, g, b, gradient, curvature);
    if (!laplace_at(b, gradient, curvature, q, forward)) return;
    laplace_draw(forward, random, q, proposal);
    const double moved = group_proposed(k, g, proposal, b, gradient, curvature);
    if (!std::isfinite(moved)) return;
    if (!laplace_at(proposal, gradient, curvature, q, backward)) return;
    const double log_ratio = moved - current +
                             laplace_log_density(backward, b, q) -
                             laplace_log_density(forward, proposal, q);
    if (!(std::log(random[q]) < log_ratio)) return;
    std::copy(proposal, proposal + q, b);
    const std::size_t begin = member_start_[k][g], end = member_start_[k][g + 1];
    for (std::size_t m = begin; m < end; ++m) {
      current_.copy_from(member(k, m), proposed_, m);
    }
    group_accepted_[g] = 1;
  }

  // How a pass over the units forms their linear predictors and terms: from
  // scratch (x' beta plus the group effects) into `current_`; from the
  // terms `current_` holds; or at beta + delta, eta + x' delta, into
  // `proposed_`.
  enum class Pass { fresh, held, proposed };

  // The block sums over units begin ... end - 1 of the log-likelihood, its
  // gradient in beta and the information X' diag(w) X (lower triangle).
  void coefficient_block(Pass pass, std::size_t begin, std::size_t end,
                         const double* beta, const double* delta,
                         double* sums) {
    const std::size_t rows = end - begin;
    double eta[fast::kRowsPerBlock];
    if (pass == Pass::fresh) {
      for (std::size_t r = 0; r < rows; ++r) eta[r] = 0.0;
      for (unsigned int c = 0; c < p_; ++c) {
        const double* column = design_.data() + c * n_ + begin;
        for (std::size_t r = 0; r < rows; ++r) eta[r] += beta[c] * column[r];
      }
      for (int k = 0; k < K_; ++k) {
        const int q = a_.term_effects[k];
        const int* index = term_index_.data() + static_cast<std::size_t>(k) * n_ + begin;
        const double* b = effects_.data() + effect_offset_[k];
        for (int j = 0; j < q; ++j) {
          const double* column = term_design_.data() + (column_offset_[k] + j) * n_ + begin;
          for (std::size_t r = 0; r < rows; ++r) {
            eta[r] += column[r] * b[static_cast<std::size_t>(index[r]) * q + j];
          }
        }
      }
    } else if (pass == Pass::proposed) {
      for (std::size_t r = 0; r < rows; ++r) eta[r] = current_.eta[begin + r];
      for (unsigned int c = 0; c < p_; ++c) {
        const double* column = design_.data() + c * n_ + begin;
        for (std::size_t r = 0; r < rows; ++r) eta[r] += delta[c] * column[r];
      }
    }
    UnitState& out = pass == Pass::proposed ? proposed_ : current_;
    const std::size_t width = 1 + p_ + p_ * p_;
    for (std::size_t e = 0; e < width; ++e) sums[e] = 0.0;
    if (pass != Pass::held) {
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t i = begin + r;
        out.set(i, eta[r], unit_terms(outcome_[i], eta[r], interval_[i]));
      }
    }
    const double* value = out.value.data() + begin;
    const double* slope = out.gradient.data() + begin;
    const double* weight = out.weight.data() + begin;
    for (std::size_t r = 0; r < rows; ++r) sums[0] += value[r];
    double* gradient = sums + 1;
    double* information = sums + 1 + p_;
    for (unsigned int c = 0; c < p_; ++c) {
      const double* xc = design_.data() + c * n_ + begin;
      gradient[c] = dot(slope, xc, rows);
      for (unsigned int l = c; l < p_; ++l) {
        information[l + c * p_] =
            weighted_dot(weight, xc, design_.data() + l * n_ + begin, rows);
      }
    }
  }

  // sum_r u_r v_r and sum_r w_r u_r v_r, in four interleaved partial sums
  // (added in a fixed order), which keep the processor's adders busy.
  static double dot(const double* u, const double* v, std::size_t rows) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t r = 0;
    for (; r + 4 <= rows; r += 4) {
      s0 += u[r] * v[r];
      s1 += u[r + 1] * v[r + 1];
      s2 += u[r + 2] * v[r + 2];
      s3 += u[r + 3] * v[r + 3];
    }
    for (; r < rows; ++r) s0 += u[r] * v[r];
    return (s0 + s1) + (s2 + s3);
  }

  static double weighted_dot(const double* w, const double* u,
                             const double* v, std::size_t rows) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t r = 0;
    for (; r + 4 <= rows; r += 4) {
      s0 += w[r] * u[r] * v[r];
      s1 += w[r + 1] * u[r + 1] * v[r + 1];
      s2 += w[r + 2] * u[r + 2] * v[r + 2];
      s3 += w[r + 3] * u[r + 3] * v[r + 3];
    }
    for (; r < rows; ++r) s0 += w[r] * u[r] * v[r];
    return (s0 + s1) + (s2 + s3);
  }

  // The log posterior of beta (up to a constant) with its gradient and
  // curvature, from the summed block terms.
  double coefficient_terms(Pass pass, const double* beta, const double* delta,
                           double* gradient, double* curvature) {
    const std::size_t width = 1 + p_ + p_ * p_;
    double* const partial = partial_.data();
    kit::for_each_block(unit_blocks_, unit_workers_, [&](std::size_t block) {
      const std::size_t begin = block * fast::kRowsPerBlock;
      const std::size_t end = std::min(begin + fast::kRowsPerBlock, n_);
      coefficient_block(pass, begin, end, beta, delta, partial + block * width);
    });
    kit::add_in_block_order(partial_, width, totals_.data());
    likelihood_sum_ = totals_[0];
    double difference[kMaxSmall];
    for (unsigned int c = 0; c < p_; ++c) difference[c] = beta[c] - prior_mean_[c];
    double value = totals_[0];
    for (unsigned int c = 0; c < p_; ++c) {
      gradient[c] = totals_[1 + c];
      for (unsigned int l = 0; l < p_; ++l) {
        const double v = prior_precision_(c, l);
        gradient[c] -= v * difference[l];
        value -= 0.5 * difference[c] * v * difference[l];
        const double info = l >= c ? totals_[1 + p_ + l + c * p_]
                                   : totals_[1 + p_ + c + l * p_];
        curvature[c + l * p_] = info + v;
      }
    }
    return value;
  }

  void update_coefficients(Generator& generator) {
    double gradient[kMaxSmall], curvature[kMaxSmall * kMaxSmall];
    double proposal[kMaxSmall], delta[kMaxSmall], z[kMaxSmall];
    Laplace<kMaxSmall> forward, backward;
    for (unsigned int c = 0; c < p_; ++c) z[c] = generator.rnorm(0.0, 1.0);
    const double u = generator.runif();
    // The predictors are formed anew now and then, so that the rounding of
    // the steps that move them does not pile up.
    const Pass pass = iteration_ % kFreshPeriod == 0 ? Pass::fresh : Pass::held;
    const double current = coefficient_terms(pass, beta_.data(), nullptr,
                                             gradient, curvature);
    log_likelihood_ = likelihood_sum_;
    if (iteration_ > burn_in_) tried_[0] += 1.0;
    if (!laplace_at(beta_.data(), gradient, curvature, p_, forward)) return;
    laplace_draw(forward, z, p_, proposal);
    for (unsigned int c = 0; c < p_; ++c) delta[c] = proposal[c] - beta_[c];
    const double moved = coefficient_terms(Pass::proposed, proposal, delta,
                                           gradient, curvature);
    if (!std::isfinite(moved)) return;
    if (!laplace_at(proposal, gradient, curvature, p_, backward)) return;
    const double log_ratio = moved - current +
                             laplace_log_density(backward, beta_.data(), p_) -
                             laplace_log_density(forward, proposal, p_);
    if (!(std::log(u) < log_ratio)) return;
    std::copy(proposal, proposal + p_, beta_.begin());
    current_.swap(proposed_);
    log_likelihood_ = likelihood_sum_;
    if (iteration_ > burn_in_) accepted_[0] += 1.0;
  }

  // The scale move of term k's effects and covariance.
  void rescale(Generator& generator, int k) {
    const double log_c = scale_[k] * generator.rnorm(0.0, 1.0);
    const double u = generator.runif();
    const double c = std::exp(log_c);
    const int q = a_.term_effects[k], G = a_.term_groups[k];
    const double* b = effects_.data() + effect_offset_[k];
    const int* index = term_index_.data() + static_cast<std::size_t>(k) * n_;
    const double* w = term_design_.data() + column_offset_[k] * n_;
    double* const partial = scale_partial_.data();
    kit::for_each_block(unit_blocks_, unit_workers_, [&](std::size_t block) {
      const std::size_t begin = block * fast::kRowsPerBlock;
      const std::size_t end = std::min(begin + fast::kRowsPerBlock, n_);
      double sum = 0.0;
      for (std::size_t i = begin; i < end; ++i) {
        const double* bg = b + static_cast<std::size_t>(index[i]) * q;
        double part = 0.0;
        for (int j = 0; j < q; ++j) part += w[j * n_ + i] * bg[j];
        const double e = current_.eta[i] + (c - 1.0) * part;
        const UnitTerms t = unit_terms(outcome_[i], e, interval_[i]);
        proposed_.set(i, e, t);
        sum += t.value;
      }
      partial[block] = sum;
    });
    double moved = 0.0;
    kit::add_in_block_order(scale_partial_, 1, &moved);
    const double nu = a_.covariance_prior_df[k];
    double log_ratio = moved - log_likelihood_ + q * (q + 1) * log_c;
    if (a_.hierarchical) {
      const double* scales = a_.sd_prior_scale + column_offset_[k];
      log_ratio -= (nu + 2 * q) * q * log_c;
      for (int j = 0; j < q; ++j) {
        const double d = nu * centred_inverse_[k](j, j);
        const double tail = 1.0 / (scales[j] * scales[j]);
        log_ratio -= 0.5 * (nu + q) *
                     (std::log(d / (c * c) + tail) - std::log(d + tail));
      }
    } else {
      const DenseMatrix prior_scale =
          nu * from_host(a_.covariance_prior_scale + covariance_offset_[k], q,
                         q);
      const double trace = (prior_scale * omega_inverse_[k]).trace();
      log_ratio -= (nu + q + 1) * q * log_c +
                   0.5 * (1.0 / (c * c) - 1.0) * trace;
    }
    if (!std::isfinite(moved) || !(std::log(u) < log_ratio)) return;
    double* effects = effects_.data() + effect_offset_[k];
    for (std::size_t e = 0; e < static_cast<std::size_t>(G) * q; ++e) {
      effects[e] *= c;
    }
    omega_[k] *= c * c;
    omega_inverse_[k] /= c * c;
    if (a_.hierarchical) centred_inverse_[k] /= c * c;
    current_.swap(proposed_);
    log_likelihood_ = moved;
    if (iteration_ <= burn_in_) ++scale_accepted_[k];
  }

  // beta_c + d and b_g,j - d for every group, d normal given the rest.
  void shift(Generator& generator, int k) {
    const std::vector<Shift>& shifts = shifts_[k];
    const unsigned int s = static_cast<unsigned int>(shifts.size());
    const int q = a_.term_effects[k], G = a_.term_groups[k];
    const double* b = effects_.data() + effect_offset_[k];
    std::vector<double> total(q, 0.0);
    for (int g = 0; g < G; ++g) {
      for (int j = 0; j < q; ++j) total[j] += b[static_cast<std::size_t>(g) * q + j];
    }
    double precision[kMaxSmall * kMaxSmall], linear[kMaxSmall], z[kMaxSmall];
    for (unsigned int x = 0; x < s; ++x) {
      const int cx = shifts[x].column, jx = shifts[x].effect;
      double h = 0.0;
      for (unsigned int c = 0; c < p_; ++c) {
        h -= prior_precision_(cx, c) * (beta_[c] - prior_mean_[c]);
      }
      for (int j = 0; j < q; ++j) h += omega_inverse_[k](jx, j) * total[j];
      linear[x] = h;
      for (unsigned int y = 0; y < s; ++y) {
        precision[x + y * s] = prior_precision_(cx, shifts[y].column) +
                               G * omega_inverse_[k](jx, shifts[y].effect);
      }
    }
    for (unsigned int x = 0; x < s; ++x) z[x] = generator.rnorm(0.0, 1.0);
    if (!kit::cholesky_in_place(precision, s)) return;
    kit::solve_lower(precision, s, linear);
    for (unsigned int x = 0; x < s; ++x) linear[x] += z[x];
    kit::solve_upper_transposed(precision, s, linear);
    double* effects = effects_.data() + effect_offset_[k];
    for (unsigned int x = 0; x < s; ++x) {
      beta_[shifts[x].column] += linear[x];
      for (int g = 0; g < G; ++g) {
        effects[static_cast<std::size_t>(g) * q + shifts[x].effect] -= linear[x];
      }
    }
  }

  void draw_covariance(Generator& generator, int k) {
    const int q = a_.term_effects[k], G = a_.term_groups[k];
    kit::draw_term_covariance(
        generator,
        Eigen::Map<const DenseMatrix>(effects_.data() + effect_offset_[k], q,
                                      G),
        {a_.hierarchical, a_.covariance_prior_df[k],
         a_.covariance_prior_scale + covariance_offset_[k],
         a_.sd_prior_scale + column_offset_[k]},
        {omega_[k], omega_inverse_[k], centred_inverse_[k], transform_[k],
         transform_inverse_[k]});
  }


  const DeforestationGroupsArguments a_;
  // The data in the sampler's order of the units.
  std::vector<double> design_, term_design_, interval_;
  std::vector<int> term_index_, outcome_;
  const std::size_t n_;
  const unsigned int p_;
  const int K_;
  const int n_retained_;
  const int burn_in_;
  const std::size_t unit_blocks_;
  const int unit_workers_;
  std::size_t n_effects_ = 0;
  std::vector<std::size_t> effect_offset_, column_offset_, covariance_offset_;
  std::vector<std::vector<unsigned int>> members_;
  std::vector<std::vector<std::size_t>> member_start_;
  // Per term, the first group of each block of groups, and G.
  std::vector<std::vector<int>> group_block_start_;
  std::vector<int> group_workers_;
  std::vector<std::vector<Shift>> shifts_;
  std::vector<double> prior_mean_;
  DenseMatrix prior_precision_;
  std::vector<double> beta_, effects_;
  // The units' state, and the proposals' (of beta, or of the groups' at
  // their units' places among a term's members).
  UnitState current_, proposed_;
  std::vector<DenseMatrix> omega_, omega_inverse_, centred_inverse_,
      transform_, transform_inverse_;
  std::vector<double> normals_, partial_, totals_;
  std::vector<char> group_accepted_;
  std::vector<double> accepted_, tried_;
  // The scale moves' proposal scales and their acceptances in the current
  // tuning window.
  std::vector<double> scale_, scale_partial_;
  std::vector<int> scale_accepted_;
  double log_likelihood_ = 0.0;
  double likelihood_sum_ = 0.0;
  int iteration_ = 0;
};

}  // namespace

std::unique_ptr<ChainModel> make_fast_deforestation_groups(
    const RunSettings& settings, const DeforestationGroupsArguments& arguments,
    int threads) {
  return std::make_unique<GroupsSampler>(settings, arguments, threads);
}

}  // namespace sylvetra
