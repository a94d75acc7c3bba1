// Deforestation model: unit i is lost over its interval T_i with
// probability 1 - (1 - theta_i)^T_i, theta_i = inv_logit(x_i beta).
data {
  int<lower=1> n;
  int<lower=1> p;
  matrix[n, p] X;
  int<lower=0, upper=1> y[n];
  vector<lower=0>[n] interval;
  vector[p] prior_mean;
  cov_matrix[p] prior_covariance;
}
transformed data {
  vector[n] outcome = to_vector(y);
}
parameters {
  vector[p] beta;
}
model {
  // log(1 - theta)^T, the log survival over the interval.
  vector[n] log_survival = interval .* log1m_inv_logit(X * beta);
  beta ~ multi_normal(prior_mean, prior_covariance);
  target += dot_product(outcome, log1m_exp(log_survival)) +
            dot_product(1 - outcome, log_survival);
}
