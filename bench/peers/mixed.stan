// Normal linear mixed model: y = X beta + W b_g + e, b_g ~ N(0, Omega),
// Omega ~ inverse-Wishart(nu, nu S), sigma2 ~ inverse-gamma(a0, d0).
// The random effects are written non-centred, b_g = L z_g with L L' = Omega.
data {
  int<lower=1> n;
  int<lower=1> n_groups;
  int<lower=1> p;
  int<lower=1> q;
  matrix[n, p] X;
  matrix[n, q] W;
  int<lower=1, upper=n_groups> group[n];
  vector[n] y;
  vector[p] prior_mean;
  cov_matrix[p] prior_covariance;
  real<lower=0> prior_df;
  cov_matrix[q] prior_scale;
  real<lower=0> prior_shape;
  real<lower=0> prior_rate;
}
parameters {
  vector[p] beta;
  matrix[q, n_groups] z;
  cov_matrix[q] Omega;
  real<lower=0> sigma2;
}
model {
  matrix[n_groups, q] b = (cholesky_decompose(Omega) * z)';
  beta ~ multi_normal(prior_mean, prior_covariance);
  Omega ~ inv_wishart(prior_df, prior_df * prior_scale);
  sigma2 ~ inv_gamma(prior_shape, prior_rate);
  to_vector(z) ~ std_normal();
  y ~ normal(X * beta + rows_dot_product(W, b[group]), sqrt(sigma2));
}
