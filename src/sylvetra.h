// The package header: the matrix library and R's headers in the order the
// library needs, and the matrix and generator types every layer uses. The
// run frame (frame_run.h) and the numerical kit (kit_numerical.h) build on
// it.
#ifndef SYLVETRA_H
#define SYLVETRA_H

// The matrix library includes R.h itself in its R mode; everything from R
// beyond that comes after it, without R's short-name macros.
#include "matrix.h"
#include "la.h"
#include "ide.h"
#include "smath.h"
#include "rng.h"
#include "rng/mersenne.h"

#define R_NO_REMAP
#include <R_ext/Print.h>
#include <Rinternals.h>

namespace sylvetra {

using Matrix = scythe::Matrix<double>;
using Generator = scythe::mersenne;

}  // namespace sylvetra

#endif  // SYLVETRA_H
