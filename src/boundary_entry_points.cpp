// Every registered entry point of the samplers: the exact engine's .C
// routines, which take the caller's pointers as given, and the fast
// engine's .Call routines, which read the same arguments by name from a
// list (frame_call.h). Each reads its arguments, names its counts for the
// run frame and builds its model's sampler in the model's own file.
//
// A further sampler takes its arguments' struct (kit_sampler_arguments.h),
// its entry point here and one line of registration in init.cpp.
#include <algorithm>
#include <cstddef>
#include <memory>

#include "exact_samplers.h"
#include "fast_samplers.h"
#include "frame_call.h"
#include "frame_run.h"

using sylvetra::DeforestationArguments;
using sylvetra::DemographyFixedArguments;
using sylvetra::DemographyMixedArguments;
using sylvetra::RunSettings;
using sylvetra::frame::CallArguments;

// ---- Exact engine (.C) -----------------------------------------------------

extern "C" void deforestation(
    int* iterations, int* thinning, int* burn_in, int* n_observations,
    int* n_covariates, int* outcome, double* design_matrix, double* interval,
    double* proposal_scale, double* base_variance, double* coefficient_draws,
    double* coefficient_prior_mean, double* coefficient_prior_covariance,
    double* deviance_draws, int* seed, int* verbose) {
  // The counts are read through their pointers here, while the arrays are passed on as bare
  // addresses that carry no length, so this route has no counterpart to the require_length checks
  // of the .Call routines. The fields are filled by position, so their order must follow the
  // struct. The closing 0 and nullptr stand where fast_deforestation puts the kernel and the
  // proposal centre: kernel 0, no centre.
  const DeforestationArguments arguments{*n_observations,
                                         *n_covariates,
                                         outcome,
                                         design_matrix,
                                         interval,
                                         proposal_scale,
                                         base_variance,
                                         coefficient_draws,
                                         coefficient_prior_mean,
                                         coefficient_prior_covariance,
                                         deviance_draws,
                                         0,
                                         nullptr};
  // Each count is given as its value, the least value accepted and the name to report. A model of
  // zero observations or zero covariates is therefore turned away before the callback builds a
  // sampler.
  sylvetra::run_sampler(
      "deforestation", sylvetra::kDeforestationBanner,
      {*iterations, *thinning, *burn_in, *seed, *verbose},
      {{*n_observations, 1, "n_observations"},
       {*n_covariates, 1, "n_covariates"}},
      [&](const RunSettings& settings) {
        // The sampler is built inside the callback because it needs the RunSettings that
        // run_sampler derives from the five raw integers. The capture is by reference, so
        // arguments has to stay in scope for the whole call, which it does as a local of this
        // function.
        return sylvetra::make_exact_deforestation(settings, arguments);
      });
}

extern "C" void demography_fixed(
    int* iterations, int* thinning, int* burn_in, int* n_observations,
    int* n_covariates, double* response, double* design_matrix,
    double* coefficient_draws, double* variance_draws,
    double* coefficient_prior_mean, double* coefficient_prior_covariance,
    double* variance_prior_shape, double* variance_prior_rate,
    double* deviance_draws, double* fitted_mean, int* seed, int* verbose) {
  // The prior's shape and rate are copied as values, whereas variance_draws, coefficient_draws,
  // deviance_draws and fitted_mean stay pointers because results go back to the caller through
  // them.
  const DemographyFixedArguments arguments{*n_observations,
                                           *n_covariates,
                                           response,
                                           design_matrix,
                                           coefficient_draws,
                                           variance_draws,
                                           coefficient_prior_mean,
                                           coefficient_prior_covariance,
                                           *variance_prior_shape,
                                           *variance_prior_rate,
                                           deviance_draws,
                                           fitted_mean};
  // The minimum for n_observations is 0 here, not 1 as in deforestation, so an empty data set
  // passes the count check; at least one covariate is still required.
  sylvetra::run_sampler(
      "demography_fixed", sylvetra::kDemographyBanner,
      {*iterations, *thinning, *burn_in, *seed, *verbose},
      {{*n_observations, 0, "n_observations"},
       {*n_covariates, 1, "n_covariates"}},
      [&](const RunSettings& settings) {
        return sylvetra::make_exact_demography_fixed(settings, arguments);
      });
}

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
  // The last four fields are options that only the fast engine fills from its caller: the number
  // of stored rows of group effects, the two arrays of the hierarchical prior and the mixing
  // switch. This entry point has no parameters for them and passes zero, null, null and zero. A
  // field added to the struct must be placed in both this list and the one in
  // fast_demography_mixed.
  const DemographyMixedArguments arguments{*n_observations,
                                           *n_groups,
                                           *n_covariates,
                                           *n_random_effects,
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
                                           fitted_mean,
                                           0,
                                           nullptr,
                                           nullptr,
                                           0};
  // Zero groups are accepted along with zero observations, but the number of random effects must
  // be at least 1, as must the number of covariates.
  sylvetra::run_sampler(
      "demography_mixed", sylvetra::kDemographyBanner,
      {*iterations, *thinning, *burn_in, *seed, *verbose},
      {{*n_observations, 0, "n_observations"},
       {*n_groups, 0, "n_groups"},
       {*n_covariates, 1, "n_covariates"},
       {*n_random_effects, 1, "n_random_effects"}},
      [&](const RunSettings& settings) {
        return sylvetra::make_exact_demography_mixed(settings, arguments);
      });
}

// ---- Fast engine (.Call) ---------------------------------------------------
// The arguments are read before the run starts (an R error there releases
// only protected R objects); their lengths are checked once the settings
// and counts are, before anything is written.

extern "C" SEXP fast_deforestation(SEXP list, SEXP threads) {
  const char* const routine = "fast_deforestation";
  CallArguments call(routine, list);
  // R raises an error by a long jump that skips C++ destructors. Code added between here and
  // run_sampler should therefore hold plain values and pointers into R objects, not containers
  // that own memory.
  const sylvetra::HostSettings host = call.host_settings();
  // Elements of a braced list are evaluated left to right, so the arguments are looked up in the
  // order of the struct's fields. The struct is not const, unlike those of the other routines,
  // because proposal_centre is filled in afterwards. Note that proposal_scale is requested through
  // output, like the draws, so the sampler receives a writable pointer to it.
  DeforestationArguments arguments{
      call.integer("n_observations"),
      call.integer("n_covariates"),
      call.integers("outcome"),
      call.doubles("design_matrix"),
      call.doubles("interval"),
      call.output("proposal_scale"),
      call.doubles("base_variance"),
      call.output("coefficient_draws"),
      call.doubles("coefficient_prior_mean"),
      call.doubles("coefficient_prior_covariance"),
      call.output("deviance_draws"),
      call.optional_integer("kernel", 0),
      nullptr};
  // The independence step of the mixture starts at the proposal's centre.
  if (arguments.kernel == 1) {
    // The centre is looked up only for kernel 1, so a caller using kernel 0 need not supply it.
    // Another value leaves the pointer null, and the callback rejects that value before a sampler
    // is built.
    arguments.proposal_centre = call.doubles("proposal_centre");
  }
  const int thread_count = sylvetra::frame::thread_argument(routine, threads);
  // Listing kernel among the counts with a minimum of 0 covers negative values; the upper limit is
  // tested in the callback. Together they leave 0 and 1.
  sylvetra::run_sampler(
      routine, sylvetra::kDeforestationBanner, host,
      {{arguments.n_observations, 1, "n_observations"},
       {arguments.n_covariates, 1, "n_covariates"},
       {thread_count, 1, "threads"},
       {arguments.kernel, 0, "kernel"}},
      [&](const RunSettings& settings) {
        // The counts are widened only after run_sampler has checked them, since a negative int
        // would turn into a huge size_t. Widening before multiplying also matters: 100000 rows by
        // 30000 columns is 3000000000, more than a 32-bit int holds but no problem for a 64-bit
        // size_t.
        const std::size_t n = arguments.n_observations;
        const std::size_t p = arguments.n_covariates;
        // The number of retained draws comes from the settings, not from the list, which is why
        // the output lengths cannot be checked until this point.
        const std::size_t retained = settings.n_retained;
        call.require_length("outcome", n);
        call.require_length("design_matrix", n * p);
        call.require_length("interval", n);
        call.require_length("proposal_scale", 1);
        call.require_length("base_variance", p * p);
        // One row per retained draw and one column per coefficient: 1000 draws of 4 coefficients
        // need 4000 elements. The deviance below has a single value per draw, so 1000.
        call.require_length("coefficient_draws", retained * p);
        call.require_length("coefficient_prior_mean", p);
        call.require_length("coefficient_prior_covariance", p * p);
        call.require_length("deviance_draws", retained);
        // This function has no try block, so the exception has to be thrown within the callback,
        // beneath run_sampler, and not in the code around it.
        if (arguments.kernel > 1) {
          throw sylvetra::InvalidArgument("kernel must be 0 or 1");
        }
        // The condition must match the one under which the centre was read; for kernel 0 there is
        // no vector whose length could be checked.
        if (arguments.kernel == 1) call.require_length("proposal_centre", p);
        return sylvetra::make_fast_deforestation(settings, arguments,
                                                 thread_count);
      });
  // The result comes from the same object that handed out the output pointers, so call must
  // outlive the run and this line must follow it.
  return call.result();
}

extern "C" SEXP fast_demography_fixed(SEXP list, SEXP threads) {
  const char* const routine = "fast_demography_fixed";
  CallArguments call(routine, list);
  const sylvetra::HostSettings host = call.host_settings();
  // No field depends on another, so the struct can be built in one step and stay const. The two
  // prior numbers are read by value, which is why they have no length check in the callback.
  const DemographyFixedArguments arguments{
      call.integer("n_observations"),
      call.integer("n_covariates"),
      call.doubles("response"),
      call.doubles("design_matrix"),
      call.output("coefficient_draws"),
      call.output("variance_draws"),
      call.doubles("coefficient_prior_mean"),
      call.doubles("coefficient_prior_covariance"),
      call.number("variance_prior_shape"),
      call.number("variance_prior_rate"),
      call.output("deviance_draws"),
      call.output("fitted_mean")};
  const int thread_count = sylvetra::frame::thread_argument(routine, threads);
  // Zero observations are allowed here, as in demography_fixed. The thread count is checked with
  // the model's own counts, so a value below 1 stops the run before the sampler is made.
  sylvetra::run_sampler(
      routine, sylvetra::kDemographyBanner, host,
      {{arguments.n_observations, 0, "n_observations"},
       {arguments.n_covariates, 1, "n_covariates"},
       {thread_count, 1, "threads"}},
      [&](const RunSettings& settings) {
        const std::size_t n = arguments.n_observations;
        const std::size_t p = arguments.n_covariates;
        const std::size_t retained = settings.n_retained;
        call.require_length("response", n);
        // With zero observations the product is 0, so the response, the design matrix and the
        // fitted mean are all expected to be empty, while the draws keep their full size.
        call.require_length("design_matrix", n * p);
        call.require_length("coefficient_draws", retained * p);
        call.require_length("variance_draws", retained);
        call.require_length("coefficient_prior_mean", p);
        call.require_length("coefficient_prior_covariance", p * p);
        call.require_length("deviance_draws", retained);
        // The fitted mean has one element per observation whatever the number of draws, because it
        // is an average over them and not a row per draw.
        call.require_length("fitted_mean", n);
        return sylvetra::make_fast_demography_fixed(settings, arguments,
                                                    thread_count);
      });
  return call.result();
}

// The optional integer `keep_random_effect_draws` (1 when absent) set to 0
// keeps only the last draw of the group effects. The optional integer
// `random_covariance_prior_family` (0 when absent) set to 1 takes Huang and
// Wand's prior of Omega, with `random_covariance_prior_df` its nu, the
// double vector `random_sd_prior_scale` (q elements) its A_k and the q x q
// double matrix `random_sd_prior_transform` its T;
// `random_covariance_prior_scale` is then not read. The optional integer
// `mixing` (1 when absent) set to 0 leaves out the shears of the centred
// group effects under the hierarchical prior.
extern "C" SEXP fast_demography_mixed(SEXP list, SEXP threads) {
  const char* const routine = "fast_demography_mixed";
  CallArguments call(routine, list);
  const sylvetra::HostSettings host = call.host_settings();
  // These two counts are read ahead of the struct because the size of one row of
  // random_effect_draws is needed while the struct is being filled.
  const int n_groups = call.integer("n_groups");
  const int n_random_effects = call.integer("n_random_effects");
  const bool keep_random_effect_draws =
      call.optional_integer("keep_random_effect_draws", 1) != 0;
  // Only the value 1 selects the hierarchical prior. The flag then decides three things that must
  // agree: which arrays are read, which pointers are null and which lengths are checked.
  const bool hierarchical =
      call.optional_integer("random_covariance_prior_family", 0) == 1;
  // The settings object does not exist yet, so the number of retained draws is worked out from the
  // host's raw settings. If the draws are not kept, one row is enough, and it is overwritten as
  // the chain moves on.
  const std::size_t random_effect_rows =
      keep_random_effect_draws ? sylvetra::frame::retained_draws(host) : 1;
  // The counts have not been checked when the row size of random_effect_draws is computed, so each
  // is clamped at zero first: without that, -1 groups would convert to the largest size_t. The
  // clamp only keeps the product sensible; the count check that follows still rejects the negative
  // value. The two hierarchical arrays are null under the default family, and mixing is reduced to
  // exactly 0 or 1.
  const DemographyMixedArguments arguments{
      call.integer("n_observations"),
      n_groups,
      call.integer("n_covariates"),
      n_random_effects,
      call.integers("group_index"),
      call.doubles("response"),
      call.doubles("design_matrix"),
      call.doubles("random_design_matrix"),
      call.output("coefficient_draws"),
      call.first_row_output(
          "random_effect_draws", random_effect_rows,
          static_cast<std::size_t>(std::max(n_groups, 0)) *
              static_cast<std::size_t>(std::max(n_random_effects, 0))),
      call.output("random_covariance_draws"),
      call.output("variance_draws"),
      call.doubles("coefficient_prior_mean"),
      call.doubles("coefficient_prior_covariance"),
      call.number("random_covariance_prior_df"),
      call.doubles("random_covariance_prior_scale"),
      call.number("variance_prior_shape"),
      call.number("variance_prior_rate"),
      call.output("deviance_draws"),
      call.output("fitted_mean"),
      random_effect_rows,
      hierarchical ? call.doubles("random_sd_prior_scale") : nullptr,
      hierarchical ? call.doubles("random_sd_prior_transform") : nullptr,
      call.optional_integer("mixing", 1) != 0 ? 1 : 0};
  const int thread_count = sylvetra::frame::thread_argument(routine, threads);
  // The unclamped n_groups and n_random_effects are passed here, so a negative count is reported
  // as such even though the row size above treated it as zero.
  sylvetra::run_sampler(
      routine, sylvetra::kDemographyBanner, host,
      {{arguments.n_observations, 0, "n_observations"},
       {n_groups, 0, "n_groups"},
       {arguments.n_covariates, 1, "n_covariates"},
       {n_random_effects, 1, "n_random_effects"},
       {thread_count, 1, "threads"}},
      [&](const RunSettings& settings) {
        const std::size_t n = arguments.n_observations;
        const std::size_t groups = n_groups;
        const std::size_t p = arguments.n_covariates;
        const std::size_t q = n_random_effects;
        const std::size_t retained = settings.n_retained;
        call.require_length("group_index", n);
        call.require_length("response", n);
        call.require_length("design_matrix", n * p);
        call.require_length("random_design_matrix", n * q);
        call.require_length("coefficient_draws", retained * p);
        // The expected length follows the same choice as random_effect_rows, so the two must
        // change together. With 1000 retained draws, 50 groups and 3 effects it is 150000 when the
        // draws are kept and 150 when they are not.
        call.require_length(
            "random_effect_draws",
            (keep_random_effect_draws ? retained : 1) * groups * q);
        call.require_length("random_covariance_draws", retained * q * q);
        call.require_length("variance_draws", retained);
        call.require_length("coefficient_prior_mean", p);
        call.require_length("coefficient_prior_covariance", p * p);
        // This length is required under both prior families, so a caller choosing the hierarchical
        // one still passes a q x q matrix here.
        call.require_length("random_covariance_prior_scale", q * q);
        // Checked under the same flag that guarded the reads: one scale per random effect, and a
        // square transform of that order.
        if (hierarchical) {
          call.require_length("random_sd_prior_scale", q);
          call.require_length("random_sd_prior_transform", q * q);
        }
        call.require_length("deviance_draws", retained);
        call.require_length("fitted_mean", n);
        return sylvetra::make_fast_demography_mixed(settings, arguments,
                                                    thread_count);
      });
  return call.result();
}

// Arguments (by name): the run settings; n_observations, n_covariates,
// n_terms; the integer vectors term_effects (q_k) and term_groups (G_k);
// term_index (n x K, 0-based); response, design_matrix (n x p) and
// term_design (n x sum q_k, term after term); coefficient_prior_mean and
// _covariance; covariance_prior_family (0 inverse Wishart, 1 Huang and
// Wand), covariance_prior_df (K), covariance_prior_scale (sum q_k^2, the
// S of IW(nu, nu S)), sd_prior_scale (sum q_k) and sd_prior_transform
// (sum q_k^2); variance_prior_shape and _rate; start_covariance (sum
// q_k^2) and start_variance. Outputs, one row per retained draw:
// coefficient_draws (p), effect_draws (per term a G_k x q_k block, groups
// fastest), covariance_draws (per term its q_k x q_k matrix, column-major),
// variance_draws and deviance_draws.
extern "C" SEXP fast_demography_terms(SEXP list, SEXP threads) {
  const char* const routine = "fast_demography_terms";
  CallArguments call(routine, list);
  const sylvetra::HostSettings host = call.host_settings();
  const int n = call.integer("n_observations");
  const int p = call.integer("n_covariates");
  const int K = call.integer("n_terms");
  // The family is read with integer and has no default here, whereas fast_demography_mixed treats
  // it as optional.
  const bool hierarchical = call.integer("covariance_prior_family") == 1;
  // The pointers in this struct cover all terms at once: what belongs to one term is found by
  // adding up the sizes of the terms before it, so the order of the terms must be the same in
  // every array.
  const sylvetra::TermsData data{n,
                                 p,
                                 K,
                                 call.integers("term_effects"),
                                 call.integers("term_groups"),
                                 call.integers("term_index"),
                                 call.doubles("response"),
                                 call.doubles("design_matrix"),
                                 call.doubles("term_design")};
  // The arrays of both families are fetched whatever the flag says, unlike in
  // fast_demography_mixed where unused ones become null. The hierarchical field tells the sampler
  // which of them apply, and the callback checks lengths for those alone.
  const sylvetra::TermsPrior prior{
      call.doubles("coefficient_prior_mean"),
      call.doubles("coefficient_prior_covariance"),
      hierarchical,
      call.doubles("covariance_prior_df"),
      call.doubles("covariance_prior_scale"),
      call.doubles("sd_prior_scale"),
      call.doubles("sd_prior_transform"),
      call.number("variance_prior_shape"),
      call.number("variance_prior_rate")};
  // The chain's start consists of covariances and a residual variance; no starting coefficients or
  // group effects are taken from the caller.
  const sylvetra::TermsStart start{call.doubles("start_covariance"),
                                   call.number("start_variance")};
  const sylvetra::TermsOutputs outputs{
      call.output("coefficient_draws"), call.output("effect_draws"),
      call.output("covariance_draws"), call.output("variance_draws"),
      call.output("deviance_draws")};
  const int thread_count = sylvetra::frame::thread_argument(routine, threads);
  sylvetra::run_sampler(
      routine, sylvetra::kDemographyBanner, host,
      {{n, 1, "n_observations"},
       {p, 1, "n_covariates"},
       {K, 1, "n_terms"},
       {thread_count, 1, "threads"}},
      [&](const sylvetra::RunSettings& settings) {
        const std::size_t rows = static_cast<std::size_t>(n);
        const std::size_t N = settings.n_retained;
        std::size_t design_columns = 0, effects = 0, covariances = 0;
        // These two lengths must be checked before the loop, which reads K elements from both
        // vectors to work out the remaining sizes.
        call.require_length("term_effects", K);
        call.require_length("term_groups", K);
        for (int k = 0; k < K; ++k) {
          const int q = data.effects[k], G = data.groups[k];
          // The count list covers single numbers only, so the sizes of the individual terms are
          // tested here. This has to precede the sums, where a negative size would wrap around in
          // the unsigned totals.
          if (q < 1 || G < 1) {
            throw sylvetra::InvalidArgument(
                "every term needs at least one effect and one group");
          }
          // For example, a term with 2 effects and 10 groups followed by one with 1 effect and 5
          // groups gives 2 + 1 = 3 design columns, 20 + 5 = 25 effects and 4 + 1 = 5 covariance
          // elements.
          design_columns += q;
          effects += static_cast<std::size_t>(q) * G;
          covariances += static_cast<std::size_t>(q) * q;
        }
        call.require_length("term_index", rows * K);
        call.require_length("response", rows);
        call.require_length("design_matrix", rows * p);
        call.require_length("term_design", rows * design_columns);
        call.require_length("coefficient_prior_mean", p);
        // The cast makes the product unsigned and wide; as plain ints, p * p would overflow from p
        // = 46341 on.
        call.require_length("coefficient_prior_covariance",
                            static_cast<std::size_t>(p) * p);
        call.require_length("covariance_prior_df", K);
        call.require_length("start_covariance", covariances);
        if (hierarchical) {
          // There is one scale per effect of each term, so the total equals the number of design
          // columns, while the transforms are square blocks laid out like the covariances.
          call.require_length("sd_prior_scale", design_columns);
          call.require_length("sd_prior_transform", covariances);
        } else {
          call.require_length("covariance_prior_scale", covariances);
        }
        call.require_length("coefficient_draws", N * p);
        // A row holds the effects of all terms, so the two terms of the example take 25 elements
        // per draw, or 25000 for 1000 retained draws; their covariances take 5000.
        call.require_length("effect_draws", N * effects);
        call.require_length("covariance_draws", N * covariances);
        call.require_length("variance_draws", N);
        call.require_length("deviance_draws", N);
        // The four structs are grouped into one argument only here, after the checks. They hold
        // pointers into the caller's vectors, so call must stay alive while the sampler runs.
        return sylvetra::make_fast_demography_terms(
            settings, {data, prior, start, outputs}, thread_count);
      });
  return call.result();
}

// Arguments (by name): the run settings; n_observations, n_covariates,
// n_terms; the integer vectors term_effects (q_k) and term_groups (G_k);
// outcome (0/1), design_matrix (n x p), interval; term_index (n x K,
// 0-based) and term_design (n x sum q_k, term after term);
// coefficient_prior_mean and _covariance; covariance_prior_family,
// covariance_prior_df, covariance_prior_scale, sd_prior_scale and
// sd_prior_transform as for fast_demography_terms; start_effects (sum G_k
// q_k, laid out as a row of effect_draws). Outputs, one row per retained
// draw, whose first rows hold the start: coefficient_draws (p),
// effect_draws (per term a G_k x q_k block, groups fastest),
// covariance_draws (per term its q_k x q_k matrix), deviance_draws; and
// acceptance_rates (1 + K: the coefficients' step, then the share of
// accepted steps of each term's groups, after burn-in).
extern "C" SEXP fast_deforestation_groups(SEXP list, SEXP threads) {
  const char* const routine = "fast_deforestation_groups";
  CallArguments call(routine, list);
  const sylvetra::HostSettings host = call.host_settings();
  const int n = call.integer("n_observations");
  const int p = call.integer("n_covariates");
  const int K = call.integer("n_terms");
  const bool hierarchical = call.integer("covariance_prior_family") == 1;
  // Unlike fast_demography_terms, this model has no residual variance, so neither its prior nor
  // its draws appear, and the chain starts from group effects instead of covariances.
  const sylvetra::DeforestationGroupsArguments arguments{
      n,
      p,
      K,
      call.integers("term_effects"),
      call.integers("term_groups"),
      call.integers("outcome"),
      call.doubles("design_matrix"),
      call.doubles("interval"),
      call.integers("term_index"),
      call.doubles("term_design"),
      call.doubles("coefficient_prior_mean"),
      call.doubles("coefficient_prior_covariance"),
      hierarchical,
      call.doubles("covariance_prior_df"),
      call.doubles("covariance_prior_scale"),
      call.doubles("sd_prior_scale"),
      call.doubles("sd_prior_transform"),
      call.doubles("start_effects"),
      call.output("coefficient_draws"),
      call.output("effect_draws"),
      call.output("covariance_draws"),
      call.output("deviance_draws"),
      call.output("acceptance_rates")};
  const int thread_count = sylvetra::frame::thread_argument(routine, threads);
  sylvetra::run_sampler(
      routine, sylvetra::kDeforestationBanner, host,
      {{n, 1, "n_observations"},
       {p, 1, "n_covariates"},
       {K, 1, "n_terms"},
       {thread_count, 1, "threads"}},
      [&](const sylvetra::RunSettings& settings) {
        const std::size_t rows = static_cast<std::size_t>(n);
        const std::size_t N = settings.n_retained;
        std::size_t design_columns = 0, effects = 0, covariances = 0;
        // As in fast_demography_terms, these checks protect the loop's reads, and the loop in turn
        // supplies the totals used by the checks after it.
        call.require_length("term_effects", K);
        call.require_length("term_groups", K);
        for (int k = 0; k < K; ++k) {
          const int q = arguments.term_effects[k];
          const int G = arguments.term_groups[k];
          if (q < 1 || G < 1) {
            throw sylvetra::InvalidArgument(
                "every term needs at least one effect and one group");
          }
          design_columns += q;
          effects += static_cast<std::size_t>(q) * G;
          covariances += static_cast<std::size_t>(q) * q;
        }
        call.require_length("outcome", rows);
        call.require_length("design_matrix", rows * p);
        call.require_length("interval", rows);
        call.require_length("term_index", rows * K);
        call.require_length("term_design", rows * design_columns);
        call.require_length("coefficient_prior_mean", p);
        call.require_length("coefficient_prior_covariance",
                            static_cast<std::size_t>(p) * p);
        call.require_length("covariance_prior_df", K);
        if (hierarchical) {
          call.require_length("sd_prior_scale", design_columns);
          call.require_length("sd_prior_transform", covariances);
        } else {
          call.require_length("covariance_prior_scale", covariances);
        }
        // The start is a single row of group effects, so it needs the total over terms without the
        // factor N.
        call.require_length("start_effects", effects);
        call.require_length("coefficient_draws", N * p);
        call.require_length("effect_draws", N * effects);
        call.require_length("covariance_draws", N * covariances);
        call.require_length("deviance_draws", N);
        // The rates summarise the whole run, so their number depends on the terms and not on the
        // draws: 2 terms need 3 elements.
        call.require_length("acceptance_rates", K + 1);
        return sylvetra::make_fast_deforestation_groups(settings, arguments,
                                                        thread_count);
      });
  return call.result();
}
