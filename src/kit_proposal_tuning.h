// The tuning of the deforestation samplers' random-walk proposal, the same
// in both engines: during burn-in, at the end of every window of
// iterations, the proposal scale moves toward an acceptance rate of 0.44.
#ifndef SYLVETRA_KIT_PROPOSAL_TUNING_H
#define SYLVETRA_KIT_PROPOSAL_TUNING_H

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

}  // namespace sylvetra

#endif  // SYLVETRA_KIT_PROPOSAL_TUNING_H
