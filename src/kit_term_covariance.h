// The covariance Omega_k of a term's group effects, shared by the fast
// samplers with several terms: dense algebra on Eigen and the draw of
// Omega_k given the term's effects under either prior.
#ifndef SYLVETRA_KIT_TERM_COVARIANCE_H
#define SYLVETRA_KIT_TERM_COVARIANCE_H

#include <Eigen/Dense>

#include <cmath>
#include <stdexcept>

#include "kit_numerical.h"

namespace sylvetra {
namespace kit {

using DenseMatrix = Eigen::MatrixXd;

inline DenseMatrix from_host(const double* values, int rows, int cols) {
  return Eigen::Map<const DenseMatrix>(values, rows, cols);
}

inline DenseMatrix inverse_spd(const DenseMatrix& a, const char* what) {
  Eigen::LLT<DenseMatrix> factor(a);
  if (factor.info() != Eigen::Success) throw std::runtime_error(what);
  return factor.solve(DenseMatrix::Identity(a.rows(), a.cols()));
}

// A Wishart draw with `df` degrees of freedom and scale sum^-1, by the
// Bartlett decomposition: L A A' L' with L L' = sum^-1, A lower
// triangular, A_ii^2 ~ chi-square(df - i), A_ij ~ N(0, 1).
inline DenseMatrix wishart_of_inverse(Generator& generator, double df,
                                      const DenseMatrix& sum) {
  const int q = static_cast<int>(sum.rows());
  const DenseMatrix scale = inverse_spd(
      sum, "the scale of a group-effect covariance update is not positive "
           "definite");
  Eigen::LLT<DenseMatrix> root(scale);
  DenseMatrix bartlett = DenseMatrix::Zero(q, q);
  for (int i = 0; i < q; ++i) {
    bartlett(i, i) = std::sqrt(gamma_draw(generator, 0.5 * (df - i), 0.5));
    for (int j = 0; j < i; ++j) bartlett(i, j) = generator.rnorm(0.0, 1.0);
  }
  const DenseMatrix product = DenseMatrix(root.matrixL()) * bartlett;
  return product * product.transpose();
}

// The prior of one term's covariance: the inverse Wishart IW(nu, nu S)
// (`scale` = S), or Huang and Wand's with the scales A_j (`sd_scale`) set
// on the centred effects c_g = T^-1 b_g.
struct TermCovariancePrior {
  bool hierarchical;
  double df;
  const double* scale;
  const double* sd_scale;
};

// The state of one term's covariance: Omega, its inverse and, under the
// hierarchical prior, the inverse of the centred Omega_c with the
// transform T (Omega = T Omega_c T') and its inverse.
struct TermCovarianceState {
  DenseMatrix& omega;
  DenseMatrix& omega_inverse;
  DenseMatrix& centred_inverse;
  const DenseMatrix& transform;
  const DenseMatrix& transform_inverse;
};

// Omega | b for the q x G effects b: IW(G + nu, nu S + sum_g b_g b_g'), or
// under the hierarchical prior first 1 / a_j | Omega_c ~ Gamma((nu + q) /
// 2, nu (Omega_c^-1)_jj + 1 / A_j^2), then Omega_c | a, c ~ IW(G + nu + q
// - 1, 2 nu diag(1 / a) + sum c c').
inline void draw_term_covariance(Generator& generator,
                                 const Eigen::Ref<const DenseMatrix>& effects,
                                 const TermCovariancePrior& prior,
                                 const TermCovarianceState& state) {
  const int q = static_cast<int>(effects.rows());
  const int G = static_cast<int>(effects.cols());
  const double nu = prior.df;
  if (!prior.hierarchical) {
    const DenseMatrix sum =
        nu * from_host(prior.scale, q, q) + effects * effects.transpose();
    state.omega_inverse = wishart_of_inverse(generator, G + nu, sum);
    state.omega = inverse_spd(state.omega_inverse,
                              "a drawn group-effect precision is not "
                              "positive definite");
    return;
  }
  const DenseMatrix centred = state.transform_inverse * effects;
  DenseMatrix sum = centred * centred.transpose();
  const double shape = 0.5 * (nu + q);
  for (int j = 0; j < q; ++j) {
    const double rate = nu * state.centred_inverse(j, j) +
                        1.0 / (prior.sd_scale[j] * prior.sd_scale[j]);
    sum(j, j) += 2.0 * nu * gamma_draw(generator, shape, rate);
  }
  state.centred_inverse = wishart_of_inverse(generator, G + nu + q - 1, sum);
  const DenseMatrix centred_covariance = inverse_spd(
      state.centred_inverse, "a drawn group-effect precision is not "
                             "positive definite");
  state.omega =
      state.transform * centred_covariance * state.transform.transpose();
  state.omega_inverse = state.transform_inverse.transpose() *
                        state.centred_inverse * state.transform_inverse;
}

}  // namespace kit
}  // namespace sylvetra

#endif
