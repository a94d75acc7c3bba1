# The default priors scaled to the data, explicit priors reaching the
# samplers, and the maximum-likelihood fit behind the deforestation
# sampler's starting values and proposal.

test_that("the default deforestation prior is scaled to the data", {
  fit <- deforestation(lost ~ distance_road + protected, data = forest_loss,
    interval = "years", chains = 1, iter = 100, seed = 1)
  distance <- forest_loss$distance_road
  m <- c(mean(distance), mean(forest_loss$protected))
  # A 0/1 covariate is scaled by the difference of its values, 1.
  slope_variance <- c((2.5 / sd(distance))^2, 2.5^2)
  crude_rate <- 1 - (1 - mean(forest_loss$lost))^(1 / mean(forest_loss$years))
  expected <- matrix(0, 3, 3)
  expected[1, 1] <- 2.5^2 + sum(m^2 * slope_variance)
  expected[1, 2:3] <- expected[2:3, 1] <- -m * slope_variance
  expected[2, 2] <- slope_variance[1]
  expected[3, 3] <- slope_variance[2]
  expect_equal(unname(fit$prior$coefficient_mean), c(qlogis(crude_rate), 0, 0))
  expect_equal(unname(fit$prior$coefficient_covariance), expected)
  expect_identical(rownames(fit$prior$coefficient_covariance),
    c("(Intercept)", "distance_road", "protected"))

  tighter <- deforestation(lost ~ distance_road + protected,
    data = forest_loss, interval = "years", chains = 1, iter = 100, seed = 1,
    prior = deforestation_prior(scale = 1))
  expect_equal(tighter$prior$coefficient_covariance,
    fit$prior$coefficient_covariance / 2.5^2)

  no_intercept <- deforestation(lost ~ 0 + distance_road, data = forest_loss,
    interval = "years", chains = 1, iter = 100, seed = 1)
  expect_equal(unname(no_intercept$prior$coefficient_covariance),
    matrix((2.5 / sd(distance))^2))
  expect_equal(unname(no_intercept$prior$coefficient_mean), 0)
})

test_that("the default demography priors are scaled to the data", {
  fit <- demography(growth ~ dbh + (1 + light | plot), data = tree_growth,
    chains = 1, iter = 100, seed = 1)
  y <- tree_growth$growth
  dbh <- tree_growth$dbh
  slope_variance <- (2.5 * sd(y) / sd(dbh))^2
  expect_equal(unname(fit$prior$coefficient_mean), c(mean(y), 0))
  expect_equal(unname(fit$prior$coefficient_covariance), matrix(c(
    (2.5 * sd(y))^2 + mean(dbh)^2 * slope_variance, -mean(dbh) * slope_variance,
    -mean(dbh) * slope_variance, slope_variance), 2))
  expect_identical(fit$prior$variance_shape, 1)
  expect_equal(fit$prior$variance_rate, var(y) / 2)
  expect_identical(fit$prior$random_covariance_df, 3)
  expect_equal(unname(fit$prior$random_covariance_scale),
    diag(c(var(y) / 10, var(y) / (10 * var(tree_growth$light)))))
})

test_that("explicit priors reach the samplers", {
  # Priors far tighter than the likelihood fix the posterior at their values
  # (the random walk starts there, as its steps are as small as the prior).
  loss <- deforestation(lost ~ distance_road + elevation, data = forest_loss,
    interval = "years", chains = 1, iter = 400, seed = 2,
    start = c(-2, -1, 0.5), prior = deforestation_prior(
      coefficient_mean = c(elevation = 0.5, distance_road = -1,
        `(Intercept)` = -2),
      coefficient_covariance = 1e-6))
  expect_equal(unname(coef(loss)), c(-2, -1, 0.5), tolerance = 1e-3)

  covariance <- diag(c(1e-6, 1e-6))
  dimnames(covariance) <- list(c("light", "(Intercept)"),
    c("light", "(Intercept)"))
  fixed <- demography(growth ~ light, data = tree_growth, chains = 1,
    iter = 400, seed = 3,
    prior = demography_prior(coefficient_mean = c(3, 0.25),
      coefficient_covariance = covariance,
      variance_shape = 1e6, variance_rate = 4e6))
  expect_equal(unname(coef(fixed)), c(3, 0.25), tolerance = 1e-3)
  expect_equal(sigma(fixed), 2, tolerance = 1e-3)

  mixed <- demography(growth ~ light + (1 + light | plot), data = tree_growth,
    chains = 1, iter = 400, seed = 4,
    prior = demography_prior(random_covariance_df = 1e4,
      random_covariance_scale = matrix(c(0.09, 0.03, 0.03, 0.04), 2)))
  estimates <- summary(mixed)$parameters$mean
  names(estimates) <- rownames(summary(mixed)$parameters)
  expect_equal(unname(estimates[c("sd_plot__(Intercept)", "sd_plot__light",
    "cor_plot__(Intercept)__light")]), c(0.3, 0.2, 0.5), tolerance = 0.01)
})

test_that("starting values and proposal come from the maximum-likelihood fit", {
  fit <- deforestation(lost ~ distance_road + elevation + protected,
    data = forest_loss, interval = "years", chains = 1, iter = 100, seed = 5)
  x <- fit$data$design
  y <- forest_loss$lost
  years <- forest_loss$years
  negative_log_likelihood <- function(beta) {
    loss <- 1 - (1 - plogis(drop(x %*% beta)))^years
    -sum(dbinom(y, 1, loss, log = TRUE))
  }
  optimum <- optim(c(-1, 0, 0, 0), negative_log_likelihood, method = "BFGS",
    control = list(reltol = 1e-14, maxit = 1000))
  expect_equal(unname(fit$ml_estimate$coefficients), optimum$par,
    tolerance = 1e-5)
  # The inverse of the expected information at the estimate.
  theta <- plogis(drop(x %*% optimum$par))
  loss <- 1 - (1 - theta)^years
  slope <- years * theta * (1 - theta)^years
  information <- crossprod(x * (slope^2 / (loss * (1 - loss))), x)
  expect_equal(unname(fit$base_variance), unname(solve(information)),
    tolerance = 1e-4)

  # Under complete separation there is no estimate: the chains start around
  # the prior mean and the proposal is scaled from the prior.
  separated <- forest_loss
  separated$lost <- as.integer(separated$distance_road < 3)
  fallback <- deforestation(lost ~ distance_road, data = separated,
    interval = "years", chains = 1, iter = 100, seed = 5)
  expect_equal(fallback$base_variance,
    diag(diag(fallback$prior$coefficient_covariance) / 500),
    ignore_attr = TRUE)
  expect_identical(fallback$ml_estimate$coefficients,
    fallback$prior$coefficient_mean)
})

test_that("a prior object prints what it holds", {
  expect_snapshot(print(deforestation_prior()))
  expect_snapshot(print(demography_prior(variance_shape = 2,
    coefficient_mean = c(1, 0))))
})
