// The per-group sums from which set-up forms the mixed model's default
// prior and starting estimates (kit_group_sums.h), without a vector of
// the observations' length.
#include <cstddef>
#include <cstring>
#include <vector>

#include "kit_group_sums.h"
#include "frame_run.h"

namespace {

struct NamedSum {
  const char* name;
  sylvetra::kit::GroupSum flag;
};

constexpr NamedSum kNamedSums[] = {
    {"xtx", sylvetra::kit::kSumXtX}, {"xtw", sylvetra::kit::kSumXtW},
    {"wtw", sylvetra::kit::kSumWtW}, {"xtr", sylvetra::kit::kSumXtR},
    {"wtr", sylvetra::kit::kSumWtR}, {"rtr", sylvetra::kit::kSumRtR}};

const std::vector<double>& sum_of(const sylvetra::kit::GroupSums& sums,
                                  sylvetra::kit::GroupSum flag) {
  switch (flag) {
    case sylvetra::kit::kSumXtX: return sums.xtx;
    case sylvetra::kit::kSumXtW: return sums.xtw;
    case sylvetra::kit::kSumWtW: return sums.wtw;
    case sylvetra::kit::kSumXtR: return sums.xtr;
    case sylvetra::kit::kSumWtR: return sums.wtr;
    default: return sums.rtr;
  }
}

// The doubles of one group's sum.
std::size_t sum_width(sylvetra::kit::GroupSum flag, unsigned int p,
                      unsigned int q) {
  switch (flag) {
    case sylvetra::kit::kSumXtX: return std::size_t{p} * p;
    case sylvetra::kit::kSumXtW: return std::size_t{p} * q;
    case sylvetra::kit::kSumWtW: return std::size_t{q} * q;
    case sylvetra::kit::kSumXtR: return p;
    case sylvetra::kit::kSumWtR: return q;
    default: return 1;
  }
}

}  // namespace

// group: one 0-based group index per observation (an index outside
// 0 ... n_groups - 1 counts in no group); residual: the n values r;
// design: n x p, or NULL when no sum asked involves X; random_design:
// n x q; sums: the names of the sums wanted, among "xtx", "xtw", "wtw",
// "xtr", "wtr" and "rtr". Returns the named list of those sums, each an
// n_groups x k matrix whose row g holds group g's sum, column-major (X'W
// at column a + p e).
extern "C" SEXP group_sums(SEXP group, SEXP n_groups, SEXP residual,
                           SEXP design, SEXP random_design, SEXP sums) {
  const char* const routine = "group_sums";
  if (TYPEOF(group) != INTSXP || TYPEOF(residual) != REALSXP ||
      TYPEOF(random_design) != REALSXP || !Rf_isMatrix(random_design) ||
      (design != R_NilValue &&
       (TYPEOF(design) != REALSXP || !Rf_isMatrix(design))) ||
      TYPEOF(sums) != STRSXP) {
    Rf_error("group_sums: `group` must be integer, `residual` double, "
             "`design` NULL or a double matrix, `random_design` a double "
             "matrix and `sums` character");
  }
  const R_xlen_t n = XLENGTH(residual);
  const int groups = Rf_asInteger(n_groups);
  if (XLENGTH(group) != n || Rf_nrows(random_design) != n ||
      (design != R_NilValue && Rf_nrows(design) != n) || groups < 0 ||
      groups == NA_INTEGER) {
    Rf_error("group_sums: the arguments must have the same rows");
  }
  const unsigned int p =
      design == R_NilValue ? 0u : static_cast<unsigned int>(Rf_ncols(design));
  const unsigned int q = static_cast<unsigned int>(Rf_ncols(random_design));
  // No C++ object lives across an R error: the names asked are kept in a
  // plain array, each at most once.
  constexpr std::size_t kMostSums = sizeof kNamedSums / sizeof kNamedSums[0];
  if (XLENGTH(sums) > static_cast<R_xlen_t>(kMostSums)) {
    Rf_error("group_sums: at most %d sums", static_cast<int>(kMostSums));
  }
  unsigned int which = 0;
  const NamedSum* asked[kMostSums];
  const std::size_t n_asked = static_cast<std::size_t>(XLENGTH(sums));
  for (R_xlen_t i = 0; i < XLENGTH(sums); ++i) {
    const char* name = CHAR(STRING_ELT(sums, i));
    const NamedSum* found = nullptr;
    for (const NamedSum& named : kNamedSums) {
      if (std::strcmp(named.name, name) == 0) found = &named;
    }
    if (found == nullptr) Rf_error("group_sums: no sum named `%s`", name);
    if ((found->flag & (sylvetra::kit::kSumXtX | sylvetra::kit::kSumXtW |
                        sylvetra::kit::kSumXtR)) != 0 &&
        design == R_NilValue) {
      Rf_error("group_sums: `%s` needs the design", name);
    }
    if ((which & found->flag) != 0) {
      Rf_error("group_sums: `%s` is asked for twice", name);
    }
    which |= found->flag;
    asked[i] = found;
  }
  const sylvetra::kit::GroupData data{
      static_cast<std::size_t>(n), p, q, REAL_RO(residual),
      design == R_NilValue ? nullptr : REAL_RO(design),
      REAL_RO(random_design)};
  const int* index = INTEGER_RO(group);
  const std::size_t G = static_cast<std::size_t>(groups);

  const SEXP result = PROTECT(Rf_allocVector(VECSXP, n_asked));
  const SEXP names = PROTECT(Rf_allocVector(STRSXP, n_asked));
  for (std::size_t i = 0; i < n_asked; ++i) {
    SET_STRING_ELT(names, i, Rf_mkChar(asked[i]->name));
    SET_VECTOR_ELT(result, i,
                   Rf_allocMatrix(REALSXP, groups,
                                  static_cast<int>(sum_width(asked[i]->flag,
                                                             p, q))));
  }
  Rf_setAttrib(result, R_NamesSymbol, names);
  sylvetra::run_entry_point(routine, [&] {
    const sylvetra::kit::GroupSums formed = sylvetra::kit::group_sums(
        data, index, G, nullptr, which, nullptr, 1);
    for (std::size_t i = 0; i < n_asked; ++i) {
      const std::vector<double>& values = sum_of(formed, asked[i]->flag);
      const std::size_t width = sum_width(asked[i]->flag, p, q);
      double* out = REAL(VECTOR_ELT(result, i));
      for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t k = 0; k < width; ++k) {
          out[g + k * G] = values[g * width + k];
        }
      }
    }
  });
  UNPROTECT(2);
  return result;
}
