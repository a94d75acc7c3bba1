// The arguments of the three samplers as the entry points of both engines
// hand them over: the counts and the caller's arrays, read or written in
// place, under the names of the models' native-call contracts (the
// argument names of the exact routines and the list names of the fast
// ones).
#ifndef SYLVETRA_KIT_SAMPLER_ARGUMENTS_H
#define SYLVETRA_KIT_SAMPLER_ARGUMENTS_H

#include <cstddef>

namespace sylvetra {

struct DeforestationArguments {
  int n_observations;
  int n_covariates;
  const int* outcome;
  const double* design_matrix;
  const double* interval;
  double* proposal_scale;
  const double* base_variance;
  double* coefficient_draws;
  const double* coefficient_prior_mean;
  const double* coefficient_prior_covariance;
  double* deviance_draws;
  // The fast engine's options: the kernel (0 the tuned random walk, 1 its
  // mixture with an independence step) and the centre of the independence
  // proposal (p values; nullptr for the random walk).
  int kernel;
  const double* proposal_centre;
};

struct DemographyFixedArguments {
  int n_observations;
  int n_covariates;
  const double* response;
  const double* design_matrix;
  double* coefficient_draws;
  double* variance_draws;
  const double* coefficient_prior_mean;
  const double* coefficient_prior_covariance;
  double variance_prior_shape;
  double variance_prior_rate;
  double* deviance_draws;
  double* fitted_mean;
};

struct DemographyMixedArguments {
  int n_observations;
  int n_groups;
  int n_covariates;
  int n_random_effects;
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
  // The fast engine's options: the rows of random_effect_draws (every
  // retained draw, or the last one alone), and the scales A_k and the map T
  // of the hierarchical prior of the group-effect covariance (nullptr for
  // the inverse Wishart).
  std::size_t random_effect_rows;
  const double* random_sd_prior_scale;
  const double* random_sd_prior_transform;
  // 1 (the default) to add the shears of the centred group effects under
  // the hierarchical prior, 0 for the Gibbs sampler alone.
  int shears;
};

// The sampler of several random-effect terms (fast engine only).
struct TermsData {
  int n;
  int p;
  int n_terms;
  const int* effects;   // q_k
  const int* groups;    // G_k
  const int* index;     // n x K, 0-based groups
  const double* response;
  const double* design;       // n x p
  const double* term_design;  // n x sum q_k, term after term
};

struct TermsPrior {
  const double* coefficient_mean;
  const double* coefficient_covariance;
  bool hierarchical;
  const double* covariance_df;     // K
  const double* covariance_scale;  // sum q_k^2 (inverse Wishart)
  const double* sd_scale;          // sum q_k (hierarchical)
  const double* sd_transform;      // sum q_k^2 (hierarchical)
  double variance_shape;
  double variance_rate;
};

struct TermsStart {
  const double* covariance;  // sum q_k^2
  double variance;
};

struct TermsOutputs {
  double* coefficients;
  double* effects;
  double* covariances;
  double* variances;
  double* deviances;
};

struct DemographyTermsArguments {
  TermsData data;
  TermsPrior prior;
  TermsStart start;
  TermsOutputs outputs;
};


// The deforestation sampler with group effects (fast engine only): term k
// has term_effects[k] effects in term_groups[k] groups; the designs of the
// terms are n x sum q_k, term after term. The
// draws hold per row one retained draw; their first rows hold the start,
// start_effects the effects' (laid out as a row of effect_draws).
struct DeforestationGroupsArguments {
  int n_observations;
  int n_covariates;
  int n_terms;
  const int* term_effects;
  const int* term_groups;
  const int* outcome;
  const double* design_matrix;
  const double* interval;
  const int* term_index;
  const double* term_design;
  const double* coefficient_prior_mean;
  const double* coefficient_prior_covariance;
  bool hierarchical;
  const double* covariance_prior_df;     // K
  const double* covariance_prior_scale;  // sum q_k^2 (inverse Wishart)
  const double* sd_prior_scale;          // sum q_k (hierarchical)
  const double* sd_prior_transform;      // sum q_k^2 (hierarchical)
  const double* start_effects;
  double* coefficient_draws;
  double* effect_draws;
  double* covariance_draws;
  double* deviance_draws;
  double* acceptance_rates;  // 1 + K: beta's step, then each term's
};

}  // namespace sylvetra

#endif  // SYLVETRA_KIT_SAMPLER_ARGUMENTS_H
