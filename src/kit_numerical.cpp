// Draws, density and matrix helpers shared by the samplers, and the two
// exported link functions.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "kit_numerical.h"

namespace sylvetra {

Matrix scalar_matrix(double value) { return Matrix(1, 1, true, value); }

Matrix standard_normal_vector(Generator& generator, unsigned int rows) {
  return generator.rnorm(rows, 1, 0, 1);
}

double gamma_draw(Generator& generator, double shape, double rate) {
  return generator.rgamma(shape, rate);
}

// The library's own Wishart draw refuses fewer degrees of freedom than
// rows; the mixed model's posterior allows them, so the sum is written out.
// Each pass is sum += x x' with x = factor z, formed with plain loops in the
// order of the library's products (element-wise for q = 1), so that the
// G + nu passes allocate nothing.
Matrix wishart_draw(Generator& generator, int degrees_of_freedom,
                    const Matrix& scale) {
  const unsigned int q = scale.rows();
  const Matrix factor = scythe::cholesky(scale);
  const double* l = factor.getArray();
  Matrix result(q, q, true, 0.0);
  double* sum = result.getArray();
  std::vector<double> z(q);
  std::vector<double> x(q);
  for (int pass = 0; pass < degrees_of_freedom; ++pass) {
    for (unsigned int i = 0; i < q; ++i) z[i] = generator.rnorm(0.0, 1.0);
    if (q == 1) {
      x[0] = l[0] * z[0];
      sum[0] = sum[0] + x[0] * x[0];
      continue;
    }
    for (unsigned int i = 0; i < q; ++i) {
      double total = 0.0;
      for (unsigned int k = 0; k < q; ++k) total += z[k] * l[i + k * q];
      x[i] = total;
    }
    for (unsigned int j = 0; j < q; ++j) {
      for (unsigned int i = 0; i < q; ++i) {
        sum[i + j * q] = sum[i + j * q] + (0.0 + x[j] * x[i]);
      }
    }
  }
  return result;
}

// Written out rather than taken from the library, whose version raises an
// error for a zero standard deviation instead of letting NaN flow on.
double normal_density(double x, double mean, double sd) {
  const double z = (x - mean) / sd;
  return (0.3989422804014327 * std::exp((-0.5 * z) * z)) / sd;
}

Matrix inverse_pd(const Matrix& a) {
  return scythe::invpd(a, scythe::cholesky(a));
}

int wishart_degrees_of_freedom(int n_groups, double nu) {
  const double sum = std::trunc(static_cast<double>(n_groups) + nu);
  if (!(sum > 0.0)) return 0;
  return static_cast<int>(std::min(sum, static_cast<double>(INT_MAX)));
}

// The library's LU gives 0 for a 1 x 1 matrix; its determinant is the
// element itself.
double determinant(const Matrix& a) {
  if (a.rows() == 1 && a.cols() == 1) return a(0, 0);
  return scythe::det(a);
}

Matrix matrix_from_host(const double* values, unsigned int rows,
                        unsigned int cols) {
  return Matrix(rows, cols, values);
}

}  // namespace sylvetra

double logit(double x) { return std::log(x) - std::log(1.0 - x); }

double invlogit(double x) { return 1.0 / (std::exp(-x) + 1.0); }
