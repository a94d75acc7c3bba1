// Routine registration: every .C entry point with its argument count and
// the type of each argument, so that R refuses a malformed call itself;
// the .Call routines (the fast samplers check their list of arguments
// themselves) with their argument counts.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {

// These declarations repeat signatures defined elsewhere. With C linkage the parameter types are
// not part of the symbol name, so the linker accepts a declaration that disagrees with its
// definition; a changed argument list has to be carried here, into the type array and into the
// count by hand. Each argument is a pointer because .C passes vectors as bare arrays, and results
// go back through those same arrays.
void deforestation(int*, int*, int*, int*, int*, int*, double*, double*,
                   double*, double*, double*, double*, double*, double*, int*,
                   int*);
void demography_fixed(int*, int*, int*, int*, int*, double*, double*, double*,
                      double*, double*, double*, double*, double*, double*,
                      double*, int*, int*);
void demography_mixed(int*, int*, int*, int*, int*, int*, int*, int*, double*,
                      double*, double*, double*, double*, double*, double*,
                      double*, double*, double*, double*, double*, double*,
                      double*, double*, int*, int*);
// A .Call routine takes and returns R objects, so only the number of its arguments can be
// registered, not their types.
SEXP fast_deforestation(SEXP, SEXP);
SEXP fast_demography_fixed(SEXP, SEXP);
SEXP fast_demography_mixed(SEXP, SEXP);
SEXP fast_demography_terms(SEXP, SEXP);
SEXP fast_deforestation_groups(SEXP, SEXP);
SEXP logit_vector(SEXP);
SEXP invlogit_vector(SEXP);
SEXP prediction_rows(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                     SEXP);
SEXP loss_probability_block(SEXP, SEXP, SEXP, SEXP);
SEXP loss_log_likelihood_block(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP normal_log_likelihood_block(SEXP, SEXP, SEXP, SEXP);
SEXP group_effect_terms(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP psis_loo_units(SEXP, SEXP, SEXP, SEXP, SEXP);
// The global wrapper in frame_run.cpp, which forwards to the function of the same name in
// namespace sylvetra and returns NULL.
SEXP set_progress_callback(SEXP);
SEXP group_sums(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP exposure_mode_terms(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP exposure_deviances(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP group_effect_statistics(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP group_effect_draws(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                        SEXP);

// One entry per pointer in declaration order, INTSXP for int* and REALSXP for double*: 6 integer,
// 8 double, 2 integer, 16 in all.
static R_NativePrimitiveArgType deforestation_types[16] = {
    INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP};

// 5 integer, 10 double, 2 integer: 17.
static R_NativePrimitiveArgType demography_fixed_types[17] = {
    INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,
    INTSXP};

// 8 integer, 15 double, 2 integer: 25.
static R_NativePrimitiveArgType demography_mixed_types[25] = {
    INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,
    INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, INTSXP,  INTSXP};

// The cast to DL_FUNC drops the signature, so the compiler cannot compare a count with its
// function. R reads as many types as the count says, so the count must equal the array's length.
// The NULL row ends the table.
static const R_CMethodDef c_methods[] = {
    {"deforestation", (DL_FUNC)&deforestation, 16, deforestation_types},
    {"demography_fixed", (DL_FUNC)&demography_fixed, 17,
     demography_fixed_types},
    {"demography_mixed", (DL_FUNC)&demography_mixed, 25,
     demography_mixed_types},
    {NULL, NULL, 0, NULL}};

// Each number must equal the count of SEXP parameters declared above, as R passes exactly that
// many; the NULL row marks the end.
static const R_CallMethodDef call_methods[] = {
    {"logit_vector", (DL_FUNC)&logit_vector, 1},
    {"invlogit_vector", (DL_FUNC)&invlogit_vector, 1},
    {"prediction_rows", (DL_FUNC)&prediction_rows, 10},
    {"loss_probability_block", (DL_FUNC)&loss_probability_block, 4},
    {"loss_log_likelihood_block", (DL_FUNC)&loss_log_likelihood_block, 5},
    {"normal_log_likelihood_block", (DL_FUNC)&normal_log_likelihood_block,
     4},
    {"group_effect_terms", (DL_FUNC)&group_effect_terms, 5},
    {"psis_loo_units", (DL_FUNC)&psis_loo_units, 5},
    {"set_progress_callback", (DL_FUNC)&set_progress_callback, 1},
    {"group_sums", (DL_FUNC)&group_sums, 6},
    {"exposure_mode_terms", (DL_FUNC)&exposure_mode_terms, 5},
    {"exposure_deviances", (DL_FUNC)&exposure_deviances, 5},
    {"group_effect_statistics", (DL_FUNC)&group_effect_statistics, 6},
    {"group_effect_draws", (DL_FUNC)&group_effect_draws, 10},
    {"fast_deforestation", (DL_FUNC)&fast_deforestation, 2},
    {"fast_demography_fixed", (DL_FUNC)&fast_demography_fixed, 2},
    {"fast_demography_mixed", (DL_FUNC)&fast_demography_mixed, 2},
    {"fast_demography_terms", (DL_FUNC)&fast_demography_terms, 2},
    {"fast_deforestation_groups", (DL_FUNC)&fast_deforestation_groups, 2},
    {NULL, NULL, 0}};

// R finds this function by its name, R_init_ plus the library's name, and calls it when the
// library is loaded.
void R_init_sylvetra(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
  // Limits symbol lookup to the two tables, so a routine left out of them cannot be called from R.
  R_useDynamicSymbols(dll, FALSE);
  // Makes R code call through the registered symbol objects; a routine name given as a character
  // string is refused.
  R_forceSymbols(dll, TRUE);
}

}  // extern "C"
