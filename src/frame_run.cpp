// The run frame shared by every entry point: settings, seeding, the
// iteration loop with its retained-draw rule, progress text and progress
// callback, and an interrupt check that returns to C++ so the call can
// release what it owns.
#include <csetjmp>
#include <cstdio>
#include <new>

#include "frame_run.h"

namespace sylvetra {

const char* const kDeforestationBanner =
    "\nRunning the Gibbs sampler. It may be long, please keep cool :)\n\n";
const char* const kDemographyBanner =
    "\nRunning the Gibbs sampler. It may be long, keep cool :)\n\n";

namespace {

// One call runs at a time in a process (the library is not reentrant), so
// the continuation of the running call can live here.
SEXP unwind_continuation = nullptr;

// The call `callback()` of the R function set by set_progress_callback, or
// nullptr; preserved from the garbage collector while it is set.
SEXP progress_call = nullptr;

SEXP poll_interrupt(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

SEXP evaluate_progress(void* call) {
  Rf_eval(static_cast<SEXP>(call), R_GlobalEnv);
  return R_NilValue;
}

// Called by R after its context is closed; on a pending jump, return to the
// setjmp in check_user_interrupt instead of letting R skip our destructors.
void return_to_sampler(void* jump_buffer, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(jump_buffer), 1);
}

// Calls the progress callback, if one is set, on the thread of the loop (the
// R thread). An error or interrupt inside it ends the call as an interrupt
// does: through C++, with every destructor run, then resumed in R.
void report_progress() {
  if (progress_call == nullptr) return;
  std::jmp_buf jump_buffer;
  if (setjmp(jump_buffer)) throw HostUnwind{unwind_continuation};
  R_UnwindProtect(evaluate_progress, progress_call, return_to_sampler,
                  &jump_buffer, unwind_continuation);
}

void print_and_flush(const char* text) {
  Rprintf("%s", text);
  R_FlushConsole();
}

}  // namespace

void check_user_interrupt() {
  std::jmp_buf jump_buffer;
  if (setjmp(jump_buffer)) throw HostUnwind{unwind_continuation};
  R_UnwindProtect(poll_interrupt, nullptr, return_to_sampler, &jump_buffer,
                  unwind_continuation);
}

void set_unwind_continuation(SEXP continuation) {
  unwind_continuation = continuation;
}

void set_progress_callback(SEXP callback) {
  if (progress_call != nullptr) {
    R_ReleaseObject(progress_call);
    progress_call = nullptr;
  }
  if (callback != R_NilValue) {
    progress_call = Rf_lang1(callback);
    R_PreserveObject(progress_call);
  }
}

void describe_failure(const char* entry_name, char* buffer, size_t size) {
  try {
    throw;
  } catch (const InvalidArgument& failure) {
    std::snprintf(buffer, size, "%s: %s", entry_name, failure.what());
  } catch (const scythe::scythe_exception& failure) {
    std::snprintf(buffer, size, "%s: the matrix library failed: %s",
                  entry_name, failure.message().c_str());
  } catch (const std::bad_alloc&) {
    std::snprintf(buffer, size, "%s: not enough memory", entry_name);
  } catch (const std::exception& failure) {
    std::snprintf(buffer, size, "%s: %s", entry_name, failure.what());
  } catch (...) {
    std::snprintf(buffer, size, "%s: unexpected failure", entry_name);
  }
}

void require_at_least(int value, int minimum, const char* name) {
  if (value < minimum) {
    throw InvalidArgument(std::string(name) + " must be at least " +
                          std::to_string(minimum) + ", not " +
                          std::to_string(value));
  }
}

RunSettings read_settings(const HostSettings& host) {
  RunSettings settings;
  settings.iterations = host.iterations;
  settings.thinning = host.thinning;
  settings.burn_in = host.burn_in;
  settings.seed = static_cast<unsigned int>(host.seed);
  settings.verbose = (host.verbose == 1);

  // At least 100 iterations keep the progress periods above zero.
  require_at_least(settings.iterations, 100, "iterations");
  require_at_least(settings.thinning, 1, "thinning");
  require_at_least(settings.burn_in, 0, "burn_in");
  if (settings.burn_in >= settings.iterations) {
    throw InvalidArgument("burn_in must be less than iterations");
  }
  if (settings.burn_in % settings.thinning != 0) {
    throw InvalidArgument(
        "burn_in must be a multiple of thinning, so that the first retained "
        "iteration is draw 1");
  }
  if (settings.iterations - settings.burn_in < settings.thinning) {
    throw InvalidArgument(
        "iterations - burn_in must be at least thinning, so that at least "
        "one draw is retained");
  }
  settings.n_retained =
      (settings.iterations - settings.burn_in) / settings.thinning;
  return settings;
}

void run_chain(const RunSettings& settings, const char* banner,
               ChainModel& model) {
  print_and_flush(banner);

  Generator generator;
  generator.initialize(settings.seed);

  const int star_period = settings.iterations / 100;
  const int line_period = settings.iterations / 10;
  for (int iteration = 1; iteration <= settings.iterations; ++iteration) {
    model.update(generator);

    if (iteration > settings.burn_in && iteration % settings.thinning == 0) {
      const int draw = (iteration - settings.burn_in) / settings.thinning;
      model.store_draw(draw - 1);
    }

    model.end_iteration(iteration);

    if (iteration % star_period == 0) report_progress();
    if (iteration % star_period == 0 && settings.verbose) {
      print_and_flush("*");
      if (iteration % line_period == 0) {
        const long long percent =
            100LL * iteration / static_cast<long long>(settings.iterations);
        model.print_percentage_line(static_cast<double>(percent));
        R_FlushConsole();
      }
    }

    check_user_interrupt();
  }
  model.finish();
}

}  // namespace sylvetra

// Registered routine: sets (a function) or clears (NULL) the progress
// callback of the run frame.
extern "C" SEXP set_progress_callback(SEXP callback) {
  sylvetra::set_progress_callback(callback);
  return R_NilValue;
}
