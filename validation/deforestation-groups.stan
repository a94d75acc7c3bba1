// Logistic exposure model with group effects, under the default priors of
// sylvetra's deforestation fits with group effects. Unit i is lost over its
// interval T_i with probability 1 - (1 - theta_i)^T_i,
//   theta_i = invlogit(x_i' beta + z_i' b_g[i]),  b_g ~ N(0, Omega);
// beta ~ N(m, C); Omega = Tr Omega_c Tr' (Tr maps the effects with the
// other columns of z centred to z as it stands), with Huang and Wand's
// hierarchical inverse Wishart written in its hierarchical form:
//   a_k ~ InvGamma(1/2, 1 / A_k^2),
//   Omega_c | a ~ InvWishart(nu + q - 1, 2 nu diag(1 / a)).
// The group effects are sampled non-centred, b_g = chol(Omega) u_g.
data {
  int<lower=1> N;
  int<lower=1> P;
  int<lower=1> Q;
  int<lower=1> G;
  matrix[N, P] X;
  matrix[N, Q] Z;
  int<lower=1, upper=G> group[N];
  int<lower=0, upper=1> lost[N];
  vector<lower=0>[N] interval;
  vector[P] prior_mean;
  cov_matrix[P] prior_covariance;
  real<lower=0> nu;
  vector<lower=0>[Q] sd_scale;
  matrix[Q, Q] transform;
}
parameters {
  vector[P] beta;
  matrix[Q, G] u;
  vector<lower=0>[Q] a;
  cov_matrix[Q] omega_centred;
}
transformed parameters {
  cov_matrix[Q] omega = quad_form_sym(omega_centred, transform');
  matrix[G, Q] b = (cholesky_decompose(omega) * u)';
}
model {
  vector[N] eta = X * beta + rows_dot_product(Z, b[group]);
  // log P(kept over T) = T log(1 - theta) = -T log(1 + exp(eta))
  vector[N] log_kept = -interval .* log1p_exp(eta);
  beta ~ multi_normal(prior_mean, prior_covariance);
  a ~ inv_gamma(0.5, 1 ./ square(sd_scale));
  omega_centred ~ inv_wishart(nu + Q - 1, diag_matrix(2 * nu ./ a));
  to_vector(u) ~ std_normal();
  for (i in 1:N) {
    target += lost[i] == 1 ? log1m_exp(log_kept[i]) : log_kept[i];
  }
}
generated quantities {
  vector[Q] group_sd = sqrt(diagonal(omega));
}
