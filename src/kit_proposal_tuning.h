// The tuning of the deforestation samplers' random-walk proposal, the same
// in both engines: during burn-in, at the end of every window of
// iterations, the proposal scale moves toward an acceptance rate of 0.44.
#ifndef SYLVETRA_KIT_PROPOSAL_TUNING_H
#define SYLVETRA_KIT_PROPOSAL_TUNING_H

// Rprintf, for the progress line.
#include "sylvetra.h"

namespace sylvetra {

constexpr double kTargetAcceptance = 0.44;

// Iterations per tuning window: 100, or a tenth of a shorter run.
inline int tuning_window(int iterations) {
  return iterations >= 1000 ? 100 : iterations / 10;
}

// The scale after a window whose acceptance rate was `rate`: larger above
// the target, smaller below it.
inline double tuned_scale(double scale, double rate) {
  if (rate >= kTargetAcceptance) return scale * (2 - (1 - rate) / 0.56);
  return scale / (2 - rate / kTargetAcceptance);
}

// The bookkeeping of a tuned proposal over one run: the accepted proposals
// of the current window, the rate of the last window (which the progress
// line shows), the scale and, at the end of the run, the scale written back
// to the caller's argument. In a `mixed` kernel the tuned proposal takes
// only some of the steps: the progress line shows the rate of every step,
// and the scale follows the tuned proposal's own steps.
class ProposalTuning {
 public:
  // `scale` holds the starting scale and receives the final one.
  ProposalTuning(int iterations, int burn_in, double* scale,
                 bool mixed = false)
      : window_(tuning_window(iterations)),
        burn_in_(burn_in),
        mixed_(mixed),
        scale_(*scale),
        scale_out_(scale) {}

  double scale() const { return scale_; }

  // An accepted step of the tuned proposal.
  void count_acceptance() {
    ++accepted_;
    ++tuned_accepted_;
  }
  // In a mixed kernel: a step of the tuned proposal, and an accepted step
  // of another one.
  void count_tuned_step() { ++tuned_steps_; }
  void count_other_acceptance() { ++accepted_; }

  // After iteration `iteration`: ends a window when one is complete, and
  // within burn-in tunes the scale. True when the scale changed.
  bool end_iteration(int iteration) {
    if (iteration % window_ != 0) return false;
    double rate = static_cast<double>(accepted_) / window_;
    shown_rate_ = rate;
    accepted_ = 0;
    if (mixed_) {
      rate = tuned_steps_ > 0
                 ? static_cast<double>(tuned_accepted_) / tuned_steps_
                 : kTargetAcceptance;
      tuned_steps_ = 0;
    }
    tuned_accepted_ = 0;
    if (iteration > burn_in_) return false;
    scale_ = tuned_scale(scale_, rate);
    return true;
  }

  void print_percentage_line(double percentage) const {
    Rprintf(":%.1f%%, mean accept. rate=%.3f\n", percentage, shown_rate_);
  }

  void finish() const { *scale_out_ = scale_; }

 private:
  const int window_;
  const int burn_in_;
  const bool mixed_;
  double scale_;
  double* const scale_out_;
  int accepted_ = 0;
  int tuned_steps_ = 0;
  int tuned_accepted_ = 0;
  double shown_rate_ = 0.0;
};

}  // namespace sylvetra

#endif  // SYLVETRA_KIT_PROPOSAL_TUNING_H
