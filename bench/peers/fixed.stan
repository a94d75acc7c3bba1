// Normal linear regression with a normal prior on beta and an
// inverse-gamma prior on the residual variance.
data {
  int<lower=0> n;
  int<lower=1> p;
  matrix[n, p] X;
  vector[n] y;
  vector[p] prior_mean;
  cov_matrix[p] prior_covariance;
  real<lower=0> prior_shape;
  real<lower=0> prior_rate;
}
parameters {
  vector[p] beta;
  real<lower=0> sigma2;
}
model {
  beta ~ multi_normal(prior_mean, prior_covariance);
  sigma2 ~ inv_gamma(prior_shape, prior_rate);
  y ~ normal_id_glm(X, 0, beta, sqrt(sigma2));
}
