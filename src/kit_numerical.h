// The numerical kit of the samplers: draws, densities and small matrix
// helpers on the matrix library, and the two link functions.
#ifndef SYLVETRA_KIT_NUMERICAL_H
#define SYLVETRA_KIT_NUMERICAL_H

#include "sylvetra.h"

namespace sylvetra {

constexpr double kLogTwoPi = 1.8378770664093453;

// A 1 x 1 matrix holding value, the scalar operand of matrix arithmetic.
Matrix scalar_matrix(double value);

// rows x 1 standard normal draws, element 0 first, through the generator's
// pair cache.
Matrix standard_normal_vector(Generator& generator, unsigned int rows);

// Gamma variate with the given shape and rate (mean shape / rate).
double gamma_draw(Generator& generator, double shape, double rate);

// Wishart sum with degrees_of_freedom outer products of L z, L L' = scale.
// Zero degrees of freedom give the zero matrix.
Matrix wishart_draw(Generator& generator, int degrees_of_freedom,
                    const Matrix& scale);

// Normal density value (not its logarithm).
double normal_density(double x, double mean, double sd);

// invpd(a, cholesky(a)): the inverse of a positive definite matrix.
Matrix inverse_pd(const Matrix& a);

// The Wishart degrees of freedom of the random-effect covariance update,
// floor(G + nu) for G groups, capped at INT_MAX; 0 (no pass) when the sum
// is not positive.
int wishart_degrees_of_freedom(int n_groups, double nu);

// Determinant by LU with partial pivoting; the single element for 1 x 1.
double determinant(const Matrix& a);

// Copies a column-major host array into a rows x cols matrix.
Matrix matrix_from_host(const double* values, unsigned int rows,
                        unsigned int cols);

}  // namespace sylvetra

// The link functions, exported as ordinary C++ functions.
double logit(double x);
double invlogit(double x);

#endif  // SYLVETRA_KIT_NUMERICAL_H
