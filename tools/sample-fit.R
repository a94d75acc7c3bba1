# A sample fit of the deforestation model on simulated data.
library(sylvetra)

set.seed(1)
n <- 2000
design_matrix <- cbind(intercept = 1, slope = rnorm(n), distance = rnorm(n))
interval <- runif(n, 1, 10)
truth <- c(-3, 0.5, -0.3)
outcome <- rbinom(n, 1, 1 - (1 - invlogit(drop(design_matrix %*% truth)))^interval)

fit <- sylvetra:::native_deforestation(outcome, design_matrix, interval,
  proposal_scale = 1, base_variance = diag(3) * 0.01, start = rep(0, 3),
  prior_mean = rep(0, 3), prior_covariance = diag(3) * 100,
  iterations = 5000, thinning = 1, burn_in = 1000, seed = 1, verbose = 1)
summary_table <- cbind(truth = truth,
  mean = colMeans(fit$coefficient_draws),
  sd = apply(fit$coefficient_draws, 2, sd))
print(round(summary_table, 3))
