// Deforestation, fast engine: the logistic exposure model and the tuned
// random-walk Metropolis sampler of exact_deforestation.cpp, with a cheaper
// likelihood that is summed over fixed blocks of units on several threads.
//
// With eta = x' beta and T the interval, the chance of keeping the unit is
// (1 - invlogit(eta))^T, so
//   log(1 - p) = -T softplus(eta),  log p = log(-expm1(-T softplus(eta))),
// softplus(eta) = log(1 + exp(eta)) formed without overflow. This is the
// same quantity as the exact engine's term, with no power and one
// logarithm fewer per unit, and finite for every finite eta and positive T.
//
// Each stored deviance is that of its own draw (the state after the
// iteration's step, whose log-likelihood the step has formed), where the
// exact engine stores that of the state before the step.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

#include "fast_independence_step.h"
#include "fast_samplers.h"
#include "fast_sums.h"
#include "kit_numerical.h"
#include "kit_proposal_tuning.h"

namespace sylvetra {

namespace {

// Each thread sums at least this many blocks of units (about 8,000 units,
// some 0.1 ms per likelihood): below that the start and the wait for the
// slowest thread cost more than the threads save (bench/threads.R).
constexpr std::size_t kBlocksPerWorker = 4;

// The most proposals whose log-likelihoods one pass over the units forms.
// With the mixture, runs of independence steps are about five long.
constexpr int kMostBatched = 16;

// log(1 + exp(eta)) = max(eta, 0) + log1p(exp(-|eta|)), without overflow.
// The maximum is a comparison rather than std::fmax, which the compiler
// leaves as a call of the library's fmax; both give the same sum for
// every eta, NaN included.
inline double softplus(double eta) {
  const double positive = eta > 0.0 ? eta : 0.0;
  return positive + std::log1p(std::exp(-std::fabs(eta)));
}

// log p = log(1 - exp(-a)), a = T softplus(eta). Far in the left tail
// softplus(eta) = exp(eta) to double precision and a may underflow to 0;
// there log p = log a - a / 2 + O(a^2) = log T + eta - a / 2.
inline double log_loss(double eta, double interval, double log_kept) {
  if (eta < -36.0 && -log_kept < 1e-8) {
    return std::log(interval) + eta + 0.5 * log_kept;
  }
  return std::log(-std::expm1(log_kept));
}

// The units of the model as the caller holds them (column-major design).
struct ExposureData {
  std::size_t n;
  unsigned int p;
  const int* outcome;
  const double* design;
  const double* interval;
};

// Sum of the log-likelihood terms of units begin ... end - 1: every unit
// adds log(1 - p), in unit order, and then each lost unit (lost[0] ...
// lost[n_lost - 1], ascending) adds log p - log(1 - p). Splitting the two
// keeps the loop over all units free of a branch on the outcome. The
// linear predictors of the block are formed column by column.
double block_log_likelihood(const ExposureData& data, const double* beta,
                            std::size_t begin, std::size_t end,
                            const std::size_t* lost, std::size_t n_lost) {
  double eta[fast::kRowsPerBlock];
  double log_kept[fast::kRowsPerBlock];
  const std::size_t rows = end - begin;
  for (std::size_t r = 0; r < rows; ++r) eta[r] = 0.0;
  for (unsigned int k = 0; k < data.p; ++k) {
    const double* column = data.design + k * data.n + begin;
    const double b = beta[k];
    for (std::size_t r = 0; r < rows; ++r) eta[r] += b * column[r];
  }
  double sum = 0.0;
  const double* interval = data.interval + begin;
  for (std::size_t r = 0; r < rows; ++r) {
    log_kept[r] = -interval[r] * softplus(eta[r]);
    sum += log_kept[r];
  }
  for (std::size_t m = 0; m < n_lost; ++m) {
    const std::size_t r = lost[m] - begin;
    sum += log_loss(eta[r], interval[r], log_kept[r]) - log_kept[r];
  }
  return sum;
}

// The blocks of a pass over the units, taken by the threads one at a time
// as each ends its last: a thread that the system holds back (on a machine
// busy with other work) delays the pass by one block rather than by a
// fixed share of them. A block's sums are the same whichever thread forms
// them. body must not throw.
template <class Body>
void for_each_block_taken(std::size_t blocks, int workers, Body body) {
#ifdef _OPENMP
  if (workers > 1) {
    kit::note_threads_started();
    const long n = static_cast<long>(blocks);
#pragma omp parallel for num_threads(workers) schedule(dynamic)
    for (long b = 0; b < n; ++b) body(static_cast<std::size_t>(b));
    return;
  }
#endif
  for (std::size_t b = 0; b < blocks; ++b) body(b);
}

// The threads a pass runs on. On a machine that other work keeps busy, a
// pass on every core waits, at each of its ends, for threads the system
// holds back, and can take several times as long as one on fewer threads;
// on an idle machine it is the fastest. So, after two passes that start
// the threads, the passes try the requested
// threads and half of them, kTrialPasses passes each, then a quarter of
// them when half was faster or three quarters when it was not, and run on
// the fastest per proposal for kChosenPasses passes before trying again.
// The draws do not depend on the threads, only the time does.
class WorkerChoice {
 public:
  explicit WorkerChoice(int most) : most_(most) { start_trials(); }

  // The threads of the next pass.
  int workers() const {
    return trying_ && warm_up_ == 0 ? trial_[phase_] : chosen_;
  }

  bool timed() const { return most_ > 1; }

  // Records the pass just run on workers() threads, which formed `width`
  // log-likelihoods in `seconds`.
  void record(int width, double seconds) {
    // The first passes of a chain start the threads and bring the units
    // into the caches.
    if (warm_up_ > 0) {
      --warm_up_;
      return;
    }
    if (!trying_) {
      if (++pass_ == kChosenPasses) start_trials();
      return;
    }
    seconds_[phase_] += seconds / width;
    if (++pass_ < kTrialPasses) return;
    pass_ = 0;
    ++phase_;
    if (phase_ == 2) {
      trial_[2] = seconds_[1] < seconds_[0] ? std::max(1, most_ / 4)
                                            : std::max(1, (3 * most_ + 3) / 4);
    }
    if (phase_ == 3) {
      const std::size_t best = static_cast<std::size_t>(
          std::min_element(seconds_.begin(), seconds_.end()) -
          seconds_.begin());
      chosen_ = trial_[best];
      trying_ = false;
    }
  }

 private:
  static constexpr int kTrialPasses = 3;
  static constexpr int kChosenPasses = 300;
  static constexpr int kWarmUpPasses = 2;

  void start_trials() {
    trial_ = {most_, std::max(1, (most_ + 1) / 2), most_};
    seconds_ = {0.0, 0.0, 0.0};
    phase_ = 0;
    pass_ = 0;
    trying_ = most_ > 1;
    chosen_ = most_;
  }

  const int most_;
  std::array<int, 3> trial_ = {};
  std::array<double, 3> seconds_ = {};
  std::size_t phase_ = 0;
  int pass_ = 0;
  bool trying_ = false;
  int chosen_ = 1;
  int warm_up_ = kWarmUpPasses;
};

// Small dense helpers on p x p column-major arrays.
std::vector<double> inverse_pd(const double* a, unsigned int p) {
  std::vector<double> factor(a, a + p * p);
  if (!kit::cholesky_in_place(factor.data(), p)) {
    throw InvalidArgument("a covariance matrix is not positive definite");
  }
  std::vector<double> inverse(p * p), column(p);
  kit::inverse_from_factor(factor.data(), p, inverse.data(), column.data());
  return inverse;
}

// The kernels: the tuned random walk alone, or the random walk mixed with
// the independence step of fast_independence_step.h.
enum class DeforestationKernel { random_walk = 0, mixture = 1 };

class FastDeforestationSampler : public ChainModel {
 public:
  FastDeforestationSampler(const RunSettings& settings, const ExposureData& data,
                           int threads, double* proposal_scale,
                           const double* base_variance,
                           double* coefficient_draws, const double* prior_mean,
                           const double* prior_covariance,
                           double* deviance_draws, DeforestationKernel kernel,
                           const double* proposal_centre)
      : data_(data),
        p_(data.p),
        n_retained_(settings.n_retained),
        iterations_(settings.iterations),
        burn_in_(settings.burn_in),
        blocks_(kit::block_count(data.n, fast::kRowsPerBlock)),
        worker_choice_(kit::worker_count(threads, blocks_, kBlocksPerWorker)),
        partial_(blocks_ * kMostBatched),
        lost_start_(blocks_ + 1, 0),
        prior_mean_(prior_mean, prior_mean + p_),
        prior_factor_(prior_covariance, prior_covariance + p_ * p_),
        beta_(p_),
        proposals_(kMostBatched * p_),
        z_(p_),
        work_(p_),
        tuning_(settings.iterations, settings.burn_in, proposal_scale,
                kernel == DeforestationKernel::mixture),
        coefficient_draws_(coefficient_draws),
        deviance_draws_(deviance_draws) {
    for (std::size_t b = 0; b < blocks_; ++b) {
      const std::size_t end = std::min((b + 1) * fast::kRowsPerBlock, data.n);
      for (std::size_t i = b * fast::kRowsPerBlock; i < end; ++i) {
        if (data.outcome[i] == 1) lost_.push_back(i);
      }
      lost_start_[b + 1] = lost_.size();
    }
    if (!kit::cholesky_in_place(prior_factor_.data(), p_)) {
      throw InvalidArgument("the prior covariance is not positive definite");
    }
    double log_determinant = 0.0;
    for (unsigned int j = 0; j < p_; ++j) {
      log_determinant += 2.0 * std::log(prior_factor_[j + j * p_]);
    }
    prior_constant_ = -0.5 * p_ * kLogTwoPi - 0.5 * log_determinant;

    // Proposal covariance at scale 1: V = (Sigma^-1 + B^-1)^-1.
    std::vector<double> precision = inverse_pd(prior_covariance, p_);
    const std::vector<double> base_precision = inverse_pd(base_variance, p_);
    for (unsigned int i = 0; i < p_ * p_; ++i) precision[i] += base_precision[i];
    shape_factor_ = inverse_pd(precision.data(), p_);
    if (kernel == DeforestationKernel::mixture) {
      const std::size_t lost = lost_.size();
      independence_ = std::make_unique<fast::IndependenceProposal>(
          proposal_centre, shape_factor_.data(), p_,
          fast::independence_spread(p_, std::min(lost, data.n - lost)));
    }
    if (!kit::cholesky_in_place(shape_factor_.data(), p_)) {
      throw InvalidArgument("the proposal covariance is not positive definite");
    }

    for (unsigned int j = 0; j < p_; ++j) {
      beta_[j] = coefficient_draws[j * n_retained_];
    }
    std::copy(beta_.begin(), beta_.end(), proposals_.begin());
    log_likelihoods(1, &log_likelihood_);
    log_prior_ = log_prior(beta_.data());
    if (independence_) {
      log_proposal_ = independence_->log_density(beta_.data());
    }
  }

  void update(Generator& generator) override {
    ++iteration_;
    if (next_ == batch_size_) fill_batch(generator);
    decide(next_++);
  }

  void store_draw(int draw_index) override {
    for (unsigned int j = 0; j < p_; ++j) {
      coefficient_draws_[draw_index + j * n_retained_] = beta_[j];
    }
    deviance_draws_[draw_index] = -2 * log_likelihood_;
  }

  void end_iteration(int iteration) override {
    if (independence_ && iteration <= burn_in_) adapt(iteration);
    tuning_.end_iteration(iteration);
  }

  void print_percentage_line(double percentage) const override {
    tuning_.print_percentage_line(percentage);
  }

  void finish() override { tuning_.finish(); }

 private:
  // The proposals of this iteration and of the iterations after it that
  // take the independence step, drawn from the generator in the order in
  // which the iterations would draw them one by one (the kernel's choice,
  // the proposal, the uniform of the decision), and their log-likelihoods
  // summed in one pass over the units. Only a random-walk proposal depends
  // on the state before it, so a batch holds at most one, first; an
  // independence proposal does not, so a batch runs on until the next
  // random-walk step (whose choice is kept for the next batch), a batch's
  // most or the end of burn-in, where the independence proposal may move.
  // The draws are those of a pass per iteration; the design is read once
  // per batch rather than once per proposal.
  void fill_batch(Generator& generator) {
    const int last = iteration_ <= burn_in_ ? burn_in_ : iterations_;
    const int most = std::min<int>(kMostBatched, last - iteration_ + 1);
    batch_size_ = 0;
    next_ = 0;
    for (;;) {
      const int k = batch_size_;
      double* proposal = proposals_.data() + k * p_;
      bool random_walk = true;
      if (independence_) {
        if (!choice_drawn_) {
          random_walk_next_ = generator.runif() < fast::kRandomWalkShare;
        }
        choice_drawn_ = false;
        random_walk = random_walk_next_;
      }
      if (random_walk) {
        for (unsigned int j = 0; j < p_; ++j) z_[j] = generator.rnorm(0.0, 1.0);
        for (unsigned int i = 0; i < p_; ++i) {
          double step = 0.0;
          for (unsigned int j = 0; j <= i; ++j) {
            step += shape_factor_[i + j * p_] * z_[j];
          }
          proposal[i] = beta_[i] + tuning_.scale() * step;
        }
      } else {
        independence_->draw(generator, proposal);
      }
      batch_random_walk_[k] = random_walk;
      batch_uniform_[k] = generator.runif();
      ++batch_size_;
      if (!independence_ || batch_size_ == most) break;
      random_walk_next_ = generator.runif() < fast::kRandomWalkShare;
      choice_drawn_ = true;
      if (random_walk_next_) break;
    }
    log_likelihoods(batch_size_, batch_log_likelihood_.data());
  }

  // The Metropolis-Hastings decision on the batch's proposal k, the step
  // of this iteration.
  void decide(int k) {
    const double* proposal = proposals_.data() + k * p_;
    const double proposal_log_likelihood = batch_log_likelihood_[k];
    const double proposal_log_prior = log_prior(proposal);
    const double u = batch_uniform_[k];
    if (batch_random_walk_[k]) {
      if (independence_) tuning_.count_tuned_step();
      const double ratio =
          std::exp((proposal_log_prior + proposal_log_likelihood) -
                   (log_likelihood_ + log_prior_));
      if (ratio > u) {
        accept(proposal, proposal_log_likelihood, proposal_log_prior);
        tuning_.count_acceptance();
        if (independence_) {
          log_proposal_ = independence_->log_density(beta_.data());
        }
      }
      return;
    }
    const double proposal_log_proposal = independence_->log_density(proposal);
    const double ratio = std::exp(
        (proposal_log_prior + proposal_log_likelihood - proposal_log_proposal) -
        (log_likelihood_ + log_prior_ - log_proposal_));
    const bool accepted = ratio > u;
    if (accepted) {
      accept(proposal, proposal_log_likelihood, proposal_log_prior);
      log_proposal_ = proposal_log_proposal;
      tuning_.count_other_acceptance();
    }
    if (observing_) independence_->count_step(accepted);
  }

  void accept(const double* proposal, double proposal_log_likelihood,
              double proposal_log_prior) {
    std::copy(proposal, proposal + p_, beta_.begin());
    log_likelihood_ = proposal_log_likelihood;
    log_prior_ = proposal_log_prior;
  }

  // The second half of burn-in is observed; at its end the independence
  // proposal moves to the observed draws' mean and covariance.
  void adapt(int iteration) {
    if (2 * iteration > burn_in_) independence_->observe(beta_.data());
    // The next iteration's step is in the observed half.
    observing_ = 2 * (iteration + 1) > burn_in_ && iteration < burn_in_;
    if (iteration == burn_in_ && independence_->adapt()) {
      log_proposal_ = independence_->log_density(beta_.data());
    }
  }

  // The log-likelihoods of the `count` coefficient vectors of proposals_
  // into `total`: each block of units is read once for all of them, and
  // each one's sum is the same as that of a pass of its own.
  void log_likelihoods(int count, double* total) {
    const ExposureData& data = data_;
    const std::size_t width = static_cast<std::size_t>(count);
    partial_.resize(blocks_ * width);
    double* const partial = partial_.data();
    const double* const proposals = proposals_.data();
    const unsigned int p = p_;
    const int workers = worker_choice_.workers();
    const auto start = std::chrono::steady_clock::now();
    for_each_block_taken(blocks_, workers, [&](std::size_t b) {
      const std::size_t begin = b * fast::kRowsPerBlock;
      const std::size_t end = std::min(begin + fast::kRowsPerBlock, data.n);
      const std::size_t first = lost_start_[b];
      for (std::size_t k = 0; k < width; ++k) {
        partial[b * width + k] = block_log_likelihood(
            data, proposals + k * p, begin, end, lost_.data() + first,
            lost_start_[b + 1] - first);
      }
    });
    if (worker_choice_.timed()) {
      const std::chrono::duration<double> elapsed =
          std::chrono::steady_clock::now() - start;
      worker_choice_.record(count, elapsed.count());
    }
    kit::add_in_block_order(partial_, width, total);
  }

  double log_prior(const double* beta) {
    for (unsigned int j = 0; j < p_; ++j) work_[j] = beta[j] - prior_mean_[j];
    kit::solve_lower(prior_factor_.data(), p_, work_.data());
    return prior_constant_ - 0.5 * kit::dot(work_.data(), work_.data(), p_);
  }

  const ExposureData data_;
  const unsigned int p_;
  const int n_retained_;
  const int iterations_;
  const int burn_in_;
  const std::size_t blocks_;
  WorkerChoice worker_choice_;
  std::vector<double> partial_;
  // The lost units, ascending, and where each block's begin among them.
  std::vector<std::size_t> lost_;
  std::vector<std::size_t> lost_start_;
  const std::vector<double> prior_mean_;
  std::vector<double> prior_factor_;
  double prior_constant_ = 0.0;
  std::vector<double> shape_factor_;
  std::vector<double> beta_;
  // The batch of proposals (kMostBatched x p, by proposal), their kind,
  // uniforms and log-likelihoods; next_ is the one the next iteration
  // decides on.
  std::vector<double> proposals_;
  std::array<bool, kMostBatched> batch_random_walk_ = {};
  std::array<double, kMostBatched> batch_uniform_ = {};
  std::array<double, kMostBatched> batch_log_likelihood_ = {};
  int batch_size_ = 0;
  int next_ = 0;
  int iteration_ = 0;
  // The kernel's choice for the iteration after a batch, when the batch
  // drew it.
  bool choice_drawn_ = false;
  bool random_walk_next_ = false;
  std::vector<double> z_;
  std::vector<double> work_;
  ProposalTuning tuning_;
  double log_likelihood_ = 0.0;
  double log_prior_ = 0.0;
  std::unique_ptr<fast::IndependenceProposal> independence_;
  double log_proposal_ = 0.0;
  bool observing_ = false;
  double* const coefficient_draws_;
  double* const deviance_draws_;
};

}  // namespace

std::unique_ptr<ChainModel> make_fast_deforestation(
    const RunSettings& settings, const DeforestationArguments& a,
    int threads) {
  const ExposureData data{static_cast<std::size_t>(a.n_observations),
                          static_cast<unsigned int>(a.n_covariates),
                          a.outcome, a.design_matrix, a.interval};
  return std::make_unique<FastDeforestationSampler>(
      settings, data, threads, a.proposal_scale, a.base_variance,
      a.coefficient_draws, a.coefficient_prior_mean,
      a.coefficient_prior_covariance, a.deviance_draws,
      static_cast<DeforestationKernel>(a.kernel), a.proposal_centre);
}

}  // namespace sylvetra
