// The exact engine's samplers, as the entry points (boundary_entry_points.cpp)
// build them once the run frame has checked the settings and the counts.
#ifndef SYLVETRA_EXACT_SAMPLERS_H
#define SYLVETRA_EXACT_SAMPLERS_H

#include <memory>

#include "frame_run.h"
#include "kit_sampler_arguments.h"

namespace sylvetra {

std::unique_ptr<ChainModel> make_exact_deforestation(
    const RunSettings& settings, const DeforestationArguments& arguments);

std::unique_ptr<ChainModel> make_exact_demography_fixed(
    const RunSettings& settings, const DemographyFixedArguments& arguments);

std::unique_ptr<ChainModel> make_exact_demography_mixed(
    const RunSettings& settings, const DemographyMixedArguments& arguments);

}  // namespace sylvetra

#endif  // SYLVETRA_EXACT_SAMPLERS_H
