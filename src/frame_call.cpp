// The .Call arguments of the fast routines (see frame_call.h).
#include "frame_call.h"

#include <cstring>
#include <string>

namespace sylvetra {
namespace frame {

// Gives a routine access by name to the list it was called with. Lookups run from find() through
// position(), which turns absence into an R error, to element(), which checks the type. Inputs are
// pointers into R's own vectors, while outputs are new vectors stored in a shallow duplicate of
// the list, so replacing an element leaves the caller's list alone. That duplicate stays protected
// from the constructor until result(), which must be the last call.
CallArguments::CallArguments(const char* routine, SEXP arguments)
    : routine_(routine), result_(R_NilValue) {
  if (TYPEOF(arguments) != VECSXP ||
      Rf_getAttrib(arguments, R_NamesSymbol) == R_NilValue) {
    Rf_error("%s: the arguments must come as a named list", routine);
  }
  result_ = PROTECT(Rf_shallow_duplicate(arguments));
}

// A linear search by exact name; the first match wins when a name is repeated, and -1 means
// absent.
R_xlen_t CallArguments::find(const char* name) const {
  const SEXP names = Rf_getAttrib(result_, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(result_); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return i;
  }
  return -1;
}

R_xlen_t CallArguments::position(const char* name) const {
  const R_xlen_t i = find(name);
  if (i < 0) Rf_error("%s: argument `%s` is missing", routine_, name);
  return i;
}

SEXP CallArguments::element(const char* name, SEXPTYPE type) const {
  const SEXP value = VECTOR_ELT(result_, position(name));
  if (TYPEOF(value) != type) {
    Rf_error("%s: argument `%s` must be of type %s, not %s", routine_, name,
             Rf_type2char(type), Rf_type2char(TYPEOF(value)));
  }
  return value;
}

int CallArguments::integer(const char* name) const {
  const SEXP value = element(name, INTSXP);
  if (XLENGTH(value) != 1) {
    Rf_error("%s: argument `%s` must be a single integer", routine_, name);
  }
  return INTEGER(value)[0];
}

// Only absence gives the fallback: an argument that is present with the wrong type or length still
// raises the R error.
int CallArguments::optional_integer(const char* name, int fallback) const {
  return find(name) < 0 ? fallback : integer(name);
}

HostSettings CallArguments::host_settings() const {
  return HostSettings{integer("iterations"), integer("thinning"),
                      integer("burn_in"), integer("seed"), integer("verbose")};
}

double CallArguments::number(const char* name) const {
  const SEXP value = element(name, REALSXP);
  if (XLENGTH(value) != 1) {
    Rf_error("%s: argument `%s` must be a single double", routine_, name);
  }
  return REAL(value)[0];
}

const int* CallArguments::integers(const char* name) const {
  return INTEGER_RO(element(name, INTSXP));
}

const double* CallArguments::doubles(const char* name) const {
  return REAL_RO(element(name, REALSXP));
}

double* CallArguments::output(const char* name) {
  const R_xlen_t i = position(name);
  // The copy is unprotected until SET_VECTOR_ELT puts it in the protected list, so nothing that
  // allocates may come between the two.
  const SEXP copy = Rf_duplicate(element(name, REALSXP));
  SET_VECTOR_ELT(result_, i, copy);
  return REAL(copy);
}

double* CallArguments::first_row_output(const char* name, std::size_t rows,
                                        std::size_t row_length) {
  const R_xlen_t i = position(name);
  const SEXP start = element(name, REALSXP);
  if (rows == 0 || static_cast<std::size_t>(XLENGTH(start)) != row_length) {
    return output(name);
  }
  const SEXP draws =
      PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(rows * row_length)));
  const SEXP dim = Rf_getAttrib(start, R_DimSymbol);
  if (dim != R_NilValue) {
    const SEXP full_dim = PROTECT(Rf_duplicate(dim));
    // Only the row count changes: a 1 x 3 start with 100 rows becomes 100 x 3. The dim vector is
    // duplicated first because the original belongs to the caller's argument.
    INTEGER(full_dim)[0] = static_cast<int>(rows);
    Rf_setAttrib(draws, R_DimSymbol, full_dim);
    UNPROTECT(1);
  }
  double* const values = REAL(draws);
  const double* const first = REAL_RO(start);
  // Storage is column-major, so with 100 rows the starting values go to elements 0, 100, 200 and
  // so on. The other elements are uninitialised until the routine writes them.
  for (std::size_t j = 0; j < row_length; ++j) values[j * rows] = first[j];
  SET_VECTOR_ELT(result_, i, draws);
  UNPROTECT(1);
  return values;
}

void CallArguments::require_length(const char* name,
                                   std::size_t length) const {
  const R_xlen_t i = find(name);
  // A missing argument counts as length 0, so it passes when 0 elements are required.
  const R_xlen_t actual = i < 0 ? 0 : XLENGTH(VECTOR_ELT(result_, i));
  if (static_cast<std::size_t>(actual) != length) {
    throw InvalidArgument(std::string(name) + " must have " +
                          std::to_string(length) + " elements, not " +
                          std::to_string(actual));
  }
}

SEXP CallArguments::result() {
  // Pops the top of R's protection stack, so later protections must already be released; the
  // caller must protect the list before allocating again.
  UNPROTECT(1);
  return result_;
}

std::size_t retained_draws(const HostSettings& host) {
  if (host.thinning < 1 || host.burn_in < 0 ||
      host.iterations - host.burn_in < host.thinning) {
    return 0;
  }
  // Division drops an incomplete last interval: 1005 iterations, 200 burn-in and thinning 10 give
  // 80.
  return static_cast<std::size_t>((host.iterations - host.burn_in) /
                                  host.thinning);
}

int thread_argument(const char* routine, SEXP threads) {
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1) {
    Rf_error("%s: `threads` must be a single integer", routine);
  }
  return INTEGER(threads)[0];
}

}  // namespace frame
}  // namespace sylvetra
