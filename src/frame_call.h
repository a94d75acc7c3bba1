// The calling convention of the fast routines. Each is called through
// .Call with the named list of the arguments its exact counterpart takes
// through .C, and the number of threads, and returns that list with its
// outputs filled in, as .C does. The inputs are read where R holds them:
// .C would copy every argument on the way in and again on the way out,
// which on 10^6 observations costs several times a fast run's own pass
// over the data. Each output is a copy of its argument, so the caller's
// vectors are never changed.
//
// Everything here calls the R API and runs on the main thread, before the
// sampler starts: a missing argument or one of the wrong type is an R
// error raised while nothing but protected R objects are live.
#ifndef SYLVETRA_FRAME_CALL_H
#define SYLVETRA_FRAME_CALL_H

#include <cstddef>

// The run frame, and through it R's headers in the order the matrix
// library needs.
#include "frame_run.h"

namespace sylvetra {
namespace frame {

class CallArguments {
 public:
  // Checks that `arguments` is a named list and protects (on R's stack,
  // so an R error releases it) the list that result() returns.
  CallArguments(const char* routine, SEXP arguments);

  // The value of the named argument, a single integer or double.
  int integer(const char* name) const;
  double number(const char* name) const;
  // The same for an argument the caller may leave out: `fallback` then.
  int optional_integer(const char* name, int fallback) const;
  // The run settings every routine takes (iterations, thinning, burn-in,
  // seed, verbose).
  HostSettings host_settings() const;
  // The elements of the named argument, which must be of that type, read
  // in place (a read-only view: asking for write access would make R
  // copy an argument that is a shared object or a wrapper of one).
  const int* integers(const char* name) const;
  const double* doubles(const char* name) const;
  // Puts a copy of the named double argument into the result and returns
  // the copy's elements, for the routine to write.
  double* output(const char* name);

  // The same for an array of draws (one per row) of which the routine
  // reads only the first row, its starting values: an argument holding
  // that row alone (`row_length` elements) becomes a fresh array of `rows`
  // rows with it as the first, so that the caller need not build and the
  // call need not copy the whole array; any other argument is copied.
  double* first_row_output(const char* name, std::size_t rows,
                           std::size_t row_length);

  // Throws InvalidArgument unless the named argument has `length`
  // elements; called in the routine's body, once the lengths are known.
  void require_length(const char* name, std::size_t length) const;

  // The list of the arguments with the outputs in place; ends the
  // protection begun by the constructor.
  SEXP result();

 private:
  SEXP element(const char* name, SEXPTYPE type) const;
  // The index of the named argument, or -1; position() raises an R error
  // when it is missing.
  R_xlen_t find(const char* name) const;
  R_xlen_t position(const char* name) const;

  const char* routine_;
  SEXP result_;
};

// The number of threads, a single integer (its range is checked by the
// routine).
int thread_argument(const char* routine, SEXP threads);

// The number of retained draws of the settings, or 0 when they are not
// valid (the routine then refuses them before it writes anything).
std::size_t retained_draws(const HostSettings& host);

}  // namespace frame
}  // namespace sylvetra

#endif  // SYLVETRA_FRAME_CALL_H
