// What the entry points share: the run frame that owns the iteration loop
// and the error boundary towards R.
#ifndef SYLVETRA_FRAME_RUN_H
#define SYLVETRA_FRAME_RUN_H

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

#include "sylvetra.h"

namespace sylvetra {

// A setting or count outside the limits the samplers are written for.
// Raised before anything is written to the caller's arrays.
class InvalidArgument : public std::runtime_error {
 public:
  explicit InvalidArgument(const std::string& message)
      : std::runtime_error(message) {}
};

// The five settings every entry point takes, as the host passes them.
struct HostSettings {
  int iterations;
  int thinning;
  int burn_in;
  int seed;
  int verbose;
};

// The settings, checked, plus n_retained.
struct RunSettings {
  int iterations;
  int thinning;
  int burn_in;
  int n_retained;
  unsigned int seed;
  bool verbose;
};

// Checks the host's settings, rejecting values that would break the loop
// (a star period of 0, a first draw outside the arrays).
RunSettings read_settings(const HostSettings& host);

// A count argument of an entry point and the least value its sampler is
// written for.
struct CountArgument {
  int value;
  int minimum;
  const char* name;
};

// Rejects a count below its allowed minimum, naming the argument.
void require_at_least(int value, int minimum, const char* name);

// What a model supplies to the run frame. The frame owns the loop; a model
// owns its data, its chain state and what a retained draw writes.
class ChainModel {
 public:
  virtual ~ChainModel() = default;
  // One iteration's updates, drawing from the call's generator.
  virtual void update(Generator& generator) = 0;
  // Writes the current state as the draw stored at 0-based draw_index.
  virtual void store_draw(int draw_index) = 0;
  // Work after the retained-draw step of iteration i (tuning windows).
  virtual void end_iteration(int /* iteration */) {}
  // Prints the percentage line of the progress report.
  virtual void print_percentage_line(double percentage) const = 0;
  // End-of-run values, written after the last iteration.
  virtual void finish() {}
};

// Prints the banner, seeds the generator and runs iterations 1 ... the
// requested number, with the retained-draw rule, progress (text and the
// progress callback) and interrupt checks. An interrupt unwinds through C++
// (destructors run) and is resumed by run_entry_point once everything the
// call owns is released.
void run_chain(const RunSettings& settings, const char* banner,
               ChainModel& model);

// Banners printed at the start of every call.
extern const char* const kDeforestationBanner;
extern const char* const kDemographyBanner;

// Thrown by the interrupt check when R wants to end the call; carries R's
// continuation so that the call can be ended once the C++ stack is gone.
struct HostUnwind {
  SEXP continuation;
};

// The continuation that the interrupt check hands to R for this call.
void set_unwind_continuation(SEXP continuation);

// Throws HostUnwind when R has an interrupt pending; within
// run_entry_point, on the R thread only.
void check_user_interrupt();

// Sets the R function (of no arguments) that the loop calls at every
// hundredth of its iterations, or with R_NilValue none. It stays set across
// calls until it is changed.
void set_progress_callback(SEXP callback);

// Writes the message of a caught exception into buffer (never overruns).
void describe_failure(const char* entry_name, char* buffer, size_t size);

// Runs an entry point's body so that nothing C++ crosses into R: every
// object the body owns is destroyed before an error is raised or an
// interrupt is resumed. Library failures and invalid arguments become R
// errors carrying their message as data, never as a format.
template <class Body>
void run_entry_point(const char* entry_name, Body body) {
  char message[1024];
  bool failed = false;
  SEXP pending_unwind = nullptr;
  SEXP continuation = PROTECT(R_MakeUnwindCont());
  set_unwind_continuation(continuation);
  try {
    body();
  } catch (const HostUnwind& unwind) {
    pending_unwind = unwind.continuation;
  } catch (...) {
    describe_failure(entry_name, message, sizeof message);
    failed = true;
  }
  set_unwind_continuation(nullptr);
  if (pending_unwind != nullptr) R_ContinueUnwind(pending_unwind);
  UNPROTECT(1);
  if (failed) Rf_error("%s", message);
}

// What every sampler's entry point does beyond its own arguments: within
// run_entry_point, checks the settings and then the counts in the order
// given, builds the model with make_model(settings) (a std::unique_ptr to
// a ChainModel) and runs its chain under the banner.
template <class MakeModel>
void run_sampler(const char* entry_name, const char* banner,
                 const HostSettings& host,
                 std::initializer_list<CountArgument> counts,
                 MakeModel make_model) {
  run_entry_point(entry_name, [&] {
    const RunSettings settings = read_settings(host);
    for (const CountArgument& count : counts) {
      require_at_least(count.value, count.minimum, count.name);
    }
    const std::unique_ptr<ChainModel> model = make_model(settings);
    run_chain(settings, banner, *model);
  });
}

}  // namespace sylvetra

#endif  // SYLVETRA_FRAME_RUN_H
