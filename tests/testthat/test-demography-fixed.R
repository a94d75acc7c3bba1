# The fixed-effects demography model (normal linear regression, two-block
# Gibbs sampler), through direct calls of the entry point and through
# the checked call of run_native_model().

test_that("with no observations the draws come from the prior and every deviance is -0", {
  prior_covariance <- matrix(c(2, 0.6, 0.6, 1), 2)
  fit <- quietly(sylvetra:::run_native_model("demography_fixed",
    response = numeric(0),
    design_matrix = matrix(numeric(0), 0, 2, dimnames = list(NULL, c("a", "b"))),
    start_coefficients = c(0, 0), start_variance = 1, prior_mean = c(1, -2),
    prior_covariance = prior_covariance, prior_shape = 3, prior_rate = 2,
    iterations = 20000, thinning = 1, burn_in = 0, seed = 11))
  expect_identical(fit$fitted_mean, double(0))
  expect_true(all(fit$deviance_draws == 0 & 1 / fit$deviance_draws == -Inf))
  expect_identical(colnames(fit$coefficient_draws), c("a", "b"))
  expect_lt(max(abs(colMeans(fit$coefficient_draws) - c(1, -2))), 0.05)
  expect_lt(max(abs(cov(fit$coefficient_draws) - prior_covariance)), 0.1)
  # 1 / sigma2 ~ Gamma(shape 3, rate 2): mean 1.5, variance 0.75.
  precision <- 1 / fit$variance_draws
  expect_lt(abs(mean(precision) - 1.5), 0.03)
  expect_lt(abs(var(precision) - 0.75), 0.05)
})

test_that("the variance shape adds the exact half of an odd number of observations", {
  # A prior that pins beta at its mean fixes SSR = 1 + 1 + 4, so each 1 / sigma2
  # is Gamma(3 / 2 + 0.5, 1 + 6 / 2): mean 0.5. Halving 3 in integers gives 0.375.
  x <- cbind(1, c(-1, 0, 1))
  beta <- c(2, 0.5)
  y <- drop(x %*% beta) + c(1, -1, 2)
  out <- quietly(call_native_model("demography_fixed", response = y, design_matrix = x, prior_mean = beta,
    prior_covariance = diag(2) * 1e-14, prior_shape = 0.5, prior_rate = 1,
    iterations = 20000L, seed = 5L))
  expect_equal(range(out$coefficient_draws[1:20000]), c(2, 2), tolerance = 1e-5)
  expect_equal(mean(1 / out$variance_draws), 0.5, tolerance = 0.02)
})

test_that("one covariate: beta | sigma2 has the closed-form mean and variance", {
  # Variance pinned at 1 by its prior, so beta ~ N(b, B) with
  # B = 1 / (1 / C0 + sum x^2) and b = B (m0 / C0 + sum x y).
  x <- c(0.5, -1, 2, 1.5)
  y <- c(1, -1.5, 3.5, 2)
  out <- quietly(call_native_model("demography_fixed", response = y, design_matrix = matrix(x),
    prior_mean = 0.3, prior_covariance = 0.5, prior_shape = 1e9, prior_rate = 1e9,
    iterations = 20000L, seed = 9L))
  B <- 1 / (1 / 0.5 + sum(x^2))
  b <- B * (0.3 / 0.5 + sum(x * y))
  expect_equal(mean(out$coefficient_draws), b, tolerance = 0.01)
  expect_equal(sd(out$coefficient_draws), sqrt(B), tolerance = 0.02)
  expect_equal(out$fitted_mean, x * mean(out$coefficient_draws), tolerance = 1e-12)
})

test_that("each draw stores its deviance and the fitted means average x beta over the draws", {
  set.seed(3)
  x <- cbind(1, rnorm(30), runif(30))
  y <- drop(x %*% c(1, -0.5, 2)) + rnorm(30, sd = 0.7)
  out <- quietly(call_native_model("demography_fixed", response = y, design_matrix = x,
    iterations = 300L, burn_in = 100L, thinning = 2L, seed = 4L))
  draws <- matrix(out$coefficient_draws, ncol = 3)
  expected <- vapply(seq_len(nrow(draws)), function(k) {
    deviance_reference(draws[k, ], out$variance_draws[k], y, x)
  }, double(1))
  expect_equal(out$deviance_draws, expected, tolerance = 1e-13)
  expect_equal(out$fitted_mean, drop(x %*% colMeans(draws)), tolerance = 1e-13)

  # The density value itself is logged: a residual of 40 sd underflows it to 0
  # and the deviance to Inf, while 38 sd still gives a finite deviance.
  pinned <- function(y) {
    quietly(call_native_model("demography_fixed", response = y, design_matrix = matrix(1, 2, 1),
      prior_mean = 0, prior_covariance = 1e-20, prior_shape = 1e10, prior_rate = 1e10))
  }
  expect_true(all(pinned(c(0, 40))$deviance_draws == Inf))
  expect_true(all(is.finite(pinned(c(0, 38))$deviance_draws)))
})

test_that("draws land at index (k - 1) + j * n_retained; only the starting variance is used", {
  x <- cbind(1, c(0.2, -1, 0.7, 1.1, -0.4), c(3, 1, 2, 0, 1))
  y <- c(1.3, -0.2, 2.2, 0.9, 1.8)
  every <- quietly(call_native_model("demography_fixed", response = y, design_matrix = x,
    iterations = 1000L, burn_in = 500L, start_variance = 2))
  thinned <- quietly(call_native_model("demography_fixed", response = y, design_matrix = x,
    iterations = 1000L, burn_in = 500L, thinning = 10L, start_variance = 2))
  kept <- seq(10, 500, by = 10)
  expect_identical(matrix(thinned$coefficient_draws, 50),
    matrix(every$coefficient_draws, 500)[kept, ])
  expect_identical(thinned$variance_draws, every$variance_draws[kept])
  expect_identical(thinned$deviance_draws, every$deviance_draws[kept])

  # Row 0 of the coefficient draws is read at indices 0, 50 and 100, but beta
  # is drawn before it is used, so only the starting variance shapes the chain
  # (a NaN there spoils every draw).
  filled <- function(first_row, first_variance) {
    coefficient_draws <- matrix(NaN, 50, 3)
    coefficient_draws[1, ] <- first_row
    quietly(call_native_model("demography_fixed", response = y, design_matrix = x,
      iterations = 1000L, burn_in = 500L, thinning = 10L,
      coefficient_draws = coefficient_draws,
      variance_draws = c(first_variance, rep(NaN, 49))))[outputs]
  }
  expect_identical(filled(c(0, 0, 0), 2), thinned[outputs])
  expect_identical(filled(c(-7, 1e6, 3), 2), thinned[outputs])
  expect_true(all(is.nan(unlist(filled(c(0, 0, 0), NaN)))))
})

test_that("only the lower triangle of the prior covariance is read", {
  covariance <- matrix(c(2, 0.5, -0.3, 0.5, 1, 0.2, -0.3, 0.2, 3), 3)
  run <- function(prior_covariance) {
    quietly(call_native_model("demography_fixed", response = c(0.4, 1.1, -2, 0.3),
      design_matrix = cbind(1, c(1, 2, 3, 4), c(0, 1, 0, 1)),
      prior_covariance = prior_covariance, seed = 8L))[outputs]
  }
  reference <- run(covariance)
  for (upper in c(7, -100, NaN)) {
    changed <- covariance
    changed[upper.tri(changed)] <- upper
    expect_identical(run(changed), reference, info = paste("upper =", upper))
  }
})

test_that("preset fitted means are overwritten, not added to", {
  clean <- quietly(call_native_model("demography_fixed", iterations = 200L, burn_in = 100L))
  preset <- quietly(call_native_model("demography_fixed", iterations = 200L, burn_in = 100L,
    fitted_mean = c(1e6, NaN, -3)))
  expect_identical(preset$fitted_mean, clean$fitted_mean)
})

test_that("the same seed gives identical outputs, another seed another chain", {
  run <- function(seed) {
    quietly(sylvetra:::run_native_model("demography_fixed",
      response = c(1, 2, 4, 3), design_matrix = cbind(1, c(0, 1, 2, 3)),
      start_coefficients = c(0, 0), start_variance = 1, prior_mean = c(0, 0),
      prior_covariance = diag(2), prior_shape = 1, prior_rate = 1,
      iterations = 500, thinning = 5, burn_in = 100, seed = seed))
  }
  first <- run(2^32 - 1)
  expect_identical(run(2^32 - 1), first)
  other <- run(12)
  for (name in names(first)) {
    expect_false(identical(other[[name]], first[[name]]), info = name)
  }
})

test_that("posterior mean and sd of beta agree with lm() on a large data set", {
  set.seed(17)
  n <- 5000
  x <- cbind(1, rnorm(n), rexp(n))
  y <- drop(x %*% c(-1, 0.8, 2.5)) + rnorm(n, sd = 1.5)
  ols <- summary(lm(y ~ x - 1))
  fit <- quietly(sylvetra:::run_native_model("demography_fixed", response = y,
    design_matrix = x, start_coefficients = c(0, 0, 0), start_variance = 1,
    prior_mean = c(0, 0, 0), prior_covariance = diag(3) * 1e6,
    prior_shape = 0.001, prior_rate = 0.001, iterations = 4500, thinning = 2,
    burn_in = 500, seed = 6))
  estimate <- ols$coefficients[, "Estimate"]
  standard_error <- ols$coefficients[, "Std. Error"]
  # Monte Carlo errors with 2000 draws: 0.022 se for the mean, 1.6% for the sd.
  expect_lt(max(abs(colMeans(fit$coefficient_draws) - estimate) / standard_error), 0.1)
  expect_equal(unname(apply(fit$coefficient_draws, 2, sd)), unname(standard_error),
    tolerance = 0.06)
  expect_equal(mean(fit$variance_draws), ols$sigma^2 * (n - 3) / (n - 5), tolerance = 0.005)
})

test_that("direct calls with invalid settings or counts end in an R error", {
  cases <- list(
    list(args = list(iterations = 99L), message = "demography_fixed: iterations must be at least 100"),
    list(args = list(thinning = 0L), message = "thinning must be at least 1"),
    list(args = list(burn_in = 100L), message = "burn_in must be less than iterations"),
    list(args = list(burn_in = 5L, thinning = 10L), message = "multiple of thinning"),
    list(args = list(n_observations = -1L), message = "n_observations must be at least 0, not -1"),
    list(args = list(n_covariates = 0L), message = "n_covariates must be at least 1, not 0")
  )
  for (case in cases) {
    expect_error(quietly(do.call(call_native_model, c(list("demography_fixed"), case$args))), case$message,
      fixed = TRUE, info = case$message)
  }
})

test_that("the regression sampler's call rejects malformed input, naming the argument", {
  good <- list(response = c(1, 2, 4), design_matrix = cbind(1, c(0, 1, 2)),
    start_coefficients = c(0, 0), start_variance = 1, prior_mean = c(0, 0),
    prior_covariance = diag(2), prior_shape = 1, prior_rate = 1,
    iterations = 100, thinning = 1, burn_in = 0, seed = 1)
  bad <- list(
    list(iterations = 50, "`iterations` must be a single whole number of at least 100"),
    list(burn_in = 15, thinning = 10, "`burn_in` (15) must be a multiple of `thinning` (10): use `burn_in = 10`"),
    list(response = c(1, 2), "`response` must be of length 3, not 2"),
    list(response = c(1, NA, 4), "`response` must be numeric with no missing"),
    list(response = c("1", "2", "4"), "`response` must be numeric"),
    list(design_matrix = c(0, 1, 2), "`design_matrix` must be a numeric matrix"),
    list(design_matrix = cbind(1, c(0, Inf, 2)), "`design_matrix` must be numeric with no missing"),
    list(design_matrix = matrix(0, 3, 0), "`design_matrix` must be a matrix with at least one column"),
    list(start_coefficients = 0, "`start_coefficients` must be of length 2, not 1"),
    list(start_variance = 0, "`start_variance` must be a single positive finite number"),
    list(start_variance = c(1, 2), "`start_variance`"),
    list(prior_mean = c(0, NaN), "`prior_mean` must be numeric with no missing"),
    list(prior_covariance = diag(3), "`prior_covariance` must be a 2 x 2 matrix"),
    list(prior_covariance = matrix(c(1, 0.5, 0, 1), 2), "`prior_covariance` must be a symmetric"),
    list(prior_covariance = matrix(c(1, 2, 2, 1), 2), "`prior_covariance` must be a positive-definite"),
    list(prior_shape = 0, "`prior_shape` must be a single positive finite number"),
    list(prior_rate = -1, "`prior_rate` must be a single positive finite number"),
    list(prior_rate = NA, "`prior_rate`"),
    list(seed = -1, "`seed` must be a single whole number in 0")
  )
  for (case in bad) {
    message <- case[[length(case)]]
    args <- utils::modifyList(good, case[-length(case)])
    expect_error(do.call(sylvetra:::run_native_model, c(list("demography_fixed"), args)), message, fixed = TRUE,
      info = message)
  }
})
