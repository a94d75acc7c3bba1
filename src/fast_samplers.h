// The fast engine's samplers, as the entry points (boundary_entry_points.cpp)
// build them once the run frame has checked the settings, the counts and
// the lengths of the arguments; `threads` is the number of threads their
// sums may use.
#ifndef SYLVETRA_FAST_SAMPLERS_H
#define SYLVETRA_FAST_SAMPLERS_H

#include <memory>

#include "frame_run.h"
#include "kit_sampler_arguments.h"

namespace sylvetra {

std::unique_ptr<ChainModel> make_fast_deforestation(
    const RunSettings& settings, const DeforestationArguments& arguments,
    int threads);

std::unique_ptr<ChainModel> make_fast_demography_fixed(
    const RunSettings& settings, const DemographyFixedArguments& arguments,
    int threads);

std::unique_ptr<ChainModel> make_fast_demography_mixed(
    const RunSettings& settings, const DemographyMixedArguments& arguments,
    int threads);

std::unique_ptr<ChainModel> make_fast_demography_terms(
    const RunSettings& settings, const DemographyTermsArguments& arguments,
    int threads);

std::unique_ptr<ChainModel> make_fast_deforestation_groups(
    const RunSettings& settings, const DeforestationGroupsArguments& arguments,
    int threads);

}  // namespace sylvetra

#endif  // SYLVETRA_FAST_SAMPLERS_H
