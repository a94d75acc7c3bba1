# The mixed-effects demography model and its four-block Gibbs sampler,
# through direct calls of the entry point and through
# the checked call of run_native_model().

# Random intercepts and slopes for n_groups groups of per_group
# observations; the random design is the first q columns of the design.
mixed_data <- function(n_groups = 3, per_group = 8, q = 2, sigma = 0.5,
                       omega = diag(c(0.5, 0.2))[seq_len(q), seq_len(q), drop = FALSE],
                       beta = c(1, -0.5), seed = 1) {
  set.seed(seed)
  n <- n_groups * per_group
  group_index <- rep(seq_len(n_groups) - 1L, each = per_group)
  x <- cbind(1, rnorm(n))
  w <- x[, seq_len(q), drop = FALSE]
  effects <- matrix(rnorm(n_groups * q), n_groups) %*% chol(omega)
  response <- drop(x %*% beta) +
    rowSums(w * effects[group_index + 1, , drop = FALSE]) + rnorm(n, sd = sigma)
  list(group_index = group_index, response = response, x = x, w = w,
    n_groups = n_groups)
}

# The 25 arguments of a direct call, with draw arrays sized from the
# settings and starting values in their first slots.
mixed_args <- function(data = mixed_data(), iterations = 100L, thinning = 1L,
                       burn_in = 0L, seed = 1L) {
  n <- length(data$response)
  p <- ncol(data$x)
  q <- ncol(data$w)
  n_retained <- (iterations - burn_in) %/% thinning
  covariance_draws <- double(n_retained * q * q)
  covariance_draws[(seq_len(q * q) - 1) * n_retained + 1] <- diag(q)
  list(iterations = iterations, thinning = thinning, burn_in = burn_in,
    n_observations = n, n_groups = data$n_groups, n_covariates = p,
    n_random_effects = q, group_index = data$group_index,
    response = data$response, design_matrix = data$x,
    random_design_matrix = data$w,
    coefficient_draws = double(n_retained * p),
    random_effect_draws = double(n_retained * data$n_groups * q),
    random_covariance_draws = covariance_draws,
    variance_draws = c(1, double(n_retained - 1)),
    coefficient_prior_mean = double(p),
    coefficient_prior_covariance = diag(p) * 100,
    random_covariance_prior_df = 3, random_covariance_prior_scale = diag(q),
    variance_prior_shape = 1, variance_prior_rate = 1,
    deviance_draws = double(n_retained), fitted_mean = double(n),
    seed = seed, verbose = 0L)
}

# The draws of one run, without the inputs that .C hands back.
mixed_outputs <- function(result) {
  result[c("coefficient_draws", "random_effect_draws", "random_covariance_draws",
    "variance_draws", "deviance_draws", "fitted_mean")]
}

# Deviance of every stored draw and the fitted means, recomputed from the
# stored draws read in the documented layout.
mixed_reference <- function(args, result) {
  n_retained <- length(result$variance_draws)
  p <- args$n_covariates
  q <- args$n_random_effects
  beta <- matrix(result$coefficient_draws, n_retained, p)
  effects <- array(result$random_effect_draws, c(n_retained, args$n_groups, q))
  grouped <- args$group_index >= 0 & args$group_index < args$n_groups
  x <- matrix(args$design_matrix, ncol = p)[grouped, , drop = FALSE]
  w <- matrix(args$random_design_matrix, ncol = q)[grouped, , drop = FALSE]
  g <- args$group_index[grouped] + 1
  mu <- sapply(seq_len(n_retained), function(k) {
    drop(x %*% beta[k, ]) + rowSums(w * matrix(effects[k, g, ], ncol = q))
  })
  y <- args$response[grouped]
  deviance <- vapply(seq_len(n_retained), function(k) {
    -2 * sum(dnorm(y, mu[, k], sqrt(result$variance_draws[k]), log = TRUE))
  }, 0)
  list(deviance = deviance, fitted = rowMeans(mu))
}

test_that("settings and counts outside the sampler's limits end in an R error", {
  cases <- list(
    list(iterations = 99L, message = "iterations must be at least 100"),
    list(thinning = 0L, message = "thinning must be at least 1"),
    list(burn_in = 15L, thinning = 10L, message = "burn_in must be a multiple of thinning"),
    list(n_observations = -1L, message = "n_observations must be at least 0"),
    list(n_groups = -1L, message = "n_groups must be at least 0"),
    list(n_covariates = 0L, message = "n_covariates must be at least 1"),
    list(n_random_effects = 0L, message = "n_random_effects must be at least 1")
  )
  for (case in cases) {
    message <- case$message
    case$message <- NULL
    args <- utils::modifyList(mixed_args(), case)
    expect_error(quietly(do.call(call_native_model, c(list("demography_mixed"), args))), paste("demography_mixed:", message), fixed = TRUE,
      info = message)
  }
})

test_that("starting values are read from the first slots and draw k lands at (k - 1)", {
  # iterations 1000, burn_in 500, thinning 10, G = 3, q = 2: N = 50. A
  # strong prior on Omega makes its two diagonal elements tell apart.
  args <- mixed_args(iterations = 1000L, burn_in = 500L, thinning = 10L)
  args$random_covariance_prior_df <- 50
  args$random_covariance_prior_scale <- diag(c(4, 0.25))
  args$random_covariance_draws[c(1, 51, 151)] <- c(2, 0.3, 1)
  args$variance_draws[1] <- 0.7
  clean <- quietly(do.call(call_native_model, c(list("demography_mixed"), args)))

  # Only Omega's lower triangle (indices 0, 50, 150) and sigma2 (index 0)
  # enter the chain: every other slot of the four draw arrays, the unused
  # starting beta and random effects among them, changes nothing.
  noisy <- args
  for (name in c("coefficient_draws", "random_effect_draws",
                 "random_covariance_draws", "variance_draws")) {
    read <- switch(name, random_covariance_draws = c(1, 51, 151), variance_draws = 1,
      integer(0))
    noisy[[name]][setdiff(seq_along(noisy[[name]]), read)] <- NaN
  }
  expect_identical(mixed_outputs(quietly(do.call(call_native_model, c(list("demography_mixed"), noisy)))), mixed_outputs(clean))
  # The Gibbs chain forgets its start within the burn-in, so each read slot
  # is shown to matter on a run that keeps every draw (N = 100).
  short <- mixed_args(iterations = 100L)
  first <- quietly(do.call(call_native_model, c(list("demography_mixed"), short)))$coefficient_draws
  for (slot in list(list("random_covariance_draws", 1, 1.01),
                    list("random_covariance_draws", 101, 0.01),
                    list("random_covariance_draws", 301, 1.01),
                    list("variance_draws", 1, 1.01))) {
    moved <- short
    moved[[slot[[1]]]][slot[[2]]] <- slot[[3]]
    expect_false(identical(quietly(do.call(call_native_model, c(list("demography_mixed"), moved)))$coefficient_draws, first),
      info = paste(slot[[1]], slot[[2]]))
  }

  # Draw k belongs to iteration 500 + 10 k.
  every <- quietly(do.call(call_native_model, c(list("demography_mixed"), utils::modifyList(args, list(thinning = 1L,
    coefficient_draws = double(1000), random_effect_draws = double(3000),
    random_covariance_draws = replace(double(2000), c(1, 501, 1501), c(2, 0.3, 1)),
    variance_draws = c(0.7, double(499)), deviance_draws = double(500))))))
  kept <- seq(10, 500, by = 10)
  expect_identical(clean$coefficient_draws, as.vector(matrix(every$coefficient_draws, 500)[kept, ]))
  expect_identical(clean$random_effect_draws,
    as.vector(array(every$random_effect_draws, c(500, 3, 2))[kept, , ]))
  expect_identical(clean$random_covariance_draws,
    as.vector(matrix(every$random_covariance_draws, 500)[kept, ]))
  expect_identical(clean$variance_draws, every$variance_draws[kept])
  expect_identical(clean$deviance_draws, every$deviance_draws[kept])

  # Beta (N x p), random effects (N x G x q) and sigma2 read in that layout
  # reproduce every stored deviance and the fitted means.
  reference <- mixed_reference(args, clean)
  expect_equal(clean$deviance_draws, reference$deviance, tolerance = 1e-12)
  expect_equal(clean$fitted_mean, reference$fitted, tolerance = 1e-12)

  # Omega's row k - 1 holds its elements in column-major order.
  omega <- matrix(clean$random_covariance_draws, 50)
  expect_equal(omega[, 2], omega[, 3], tolerance = 1e-12)
  expect_equal(mean(omega[, 1]), 4, tolerance = 0.25)
  expect_equal(mean(omega[, 4]), 0.25, tolerance = 0.25)
  expect_true(all(omega[, 1] * omega[, 4] > omega[, 2]^2))
})

test_that("observations outside every group change nothing and keep their fitted_mean", {
  data <- mixed_data()
  grouped_args <- mixed_args(data, iterations = 300L)
  grouped_args$fitted_mean[] <- 5
  grouped <- quietly(do.call(call_native_model, c(list("demography_mixed"), grouped_args)))

  # Indices -1, G and beyond, placed between the grouped observations.
  at <- c(5, 12, 13, 28)
  inside <- setdiff(1:28, at)
  extended <- list(group_index = integer(28), response = double(28),
    x = matrix(9, 28, 2), w = matrix(9, 28, 2), n_groups = 3)
  extended$group_index[at] <- c(-1L, 3L, 7L, -5L)
  extended$group_index[inside] <- data$group_index
  extended$response[at] <- c(100, -40, 3, 0)
  extended$response[inside] <- data$response
  extended$x[inside, ] <- data$x
  extended$w[inside, ] <- data$w
  args <- mixed_args(extended, iterations = 300L)
  args$fitted_mean <- replace(rep(5, 28), at, c(-2.5, 7.25, NaN, 1e300))
  result <- quietly(do.call(call_native_model, c(list("demography_mixed"), args)))

  expect_identical(result$fitted_mean[at], c(-2.5, 7.25, NaN, 1e300))
  expect_identical(result$fitted_mean[-at], grouped$fitted_mean)
  expect_identical(mixed_outputs(result)[1:5], mixed_outputs(grouped)[1:5])
  expect_equal(grouped$fitted_mean, mixed_reference(grouped_args, grouped)$fitted,
    tolerance = 1e-12)
})

test_that("sigma2 is inverse gamma with shape n_grouped / 2 + a0", {
  # With zero designs every residual is the response itself, so each
  # sigma2 draw is independent with a known distribution. Seven grouped
  # observations give shape 4.5 (not 4, from integer halving) and the
  # three ungrouped ones add nothing (not 6).
  response <- c(1, -2, 0.5, 3, -1, 2, 1.5, 50, -50, 7)
  data <- list(group_index = c(0, 0, 0, 1, 1, 1, 1, -1, 2, 9), response = response,
    x = matrix(0, 10, 2), w = matrix(0, 10, 2), n_groups = 2)
  args <- mixed_args(data, iterations = 20000L)
  result <- quietly(do.call(call_native_model, c(list("demography_mixed"), args)))
  rate <- 0.5 * sum(response[1:7]^2) + 1
  precision <- 1 / result$variance_draws
  expect_equal(mean(precision) * rate, 4.5, tolerance = 0.02)
  expect_equal(var(precision) * rate^2, 4.5, tolerance = 0.1)
  expect_equal(result$deviance_draws[1:100],
    -2 * vapply(result$variance_draws[1:100], function(s2) {
      sum(dnorm(response[1:7], 0, sqrt(s2), log = TRUE))
    }, 0), tolerance = 1e-12)

  # No grouped observation: sigma2 follows its prior, the deviance is -0.
  args$group_index[] <- -1L
  args$variance_prior_shape <- 3
  args$variance_prior_rate <- 2
  none <- quietly(do.call(call_native_model, c(list("demography_mixed"), args)))
  expect_identical(1 / none$deviance_draws, rep(-Inf, 20000))
  expect_equal(mean(1 / none$variance_draws), 1.5, tolerance = 0.02)
  expect_identical(none$fitted_mean, double(10))
})

test_that("beta is drawn with the random effects integrated out, at the model's precision", {
  # One observation with x = w = 1 and y = 3 under sigma2 = 2, Omega = 1,
  # C0 = 1, m0 = 0: the first beta comes from Normal(3/4, 3/4). Dividing
  # the group sums by sigma2 once more would give Normal(3/7, 6/7).
  data <- list(group_index = 0L, response = 3, x = matrix(1), w = matrix(1), n_groups = 1)
  args <- mixed_args(data)
  args$variance_draws[1] <- 2
  args$coefficient_prior_covariance <- 1
  first <- vapply(1:2000, function(seed) {
    args$seed <- seed
    quietly(do.call(call_native_model, c(list("demography_mixed"), args)))$coefficient_draws[1]
  }, 0)
  expect_lt(abs(mean(first) - 0.75), 0.08)
  expect_lt(abs(var(first) - 0.75), 0.1)
})

test_that("a group without members draws its random effects from Normal(0, Omega)", {
  data <- mixed_data(n_groups = 4, per_group = 6)
  data$group_index[data$group_index == 1] <- 3L
  args <- mixed_args(data, iterations = 6000L, burn_in = 1000L)
  args$random_covariance_prior_df <- 20
  args$random_covariance_prior_scale <- diag(c(1, 0.25))
  result <- quietly(do.call(call_native_model, c(list("demography_mixed"), args)))
  effects <- array(result$random_effect_draws, c(5000, 4, 2))[, 2, ]
  omega <- matrix(result$random_covariance_draws, 5000)
  expect_true(all(is.finite(unlist(mixed_outputs(result)))))
  expect_equal(apply(effects, 2, var), colMeans(omega[, c(1, 4)]), tolerance = 0.15)
  expect_true(all(abs(colMeans(effects)) < 4 * sqrt(colMeans(omega[, c(1, 4)]) / 5000)))
})

test_that("the Wishart step adds floor(G + nu) outer products", {
  # nu * S is the same product for (nu, S) = (2.9, 2) and (2, 2.9), so the
  # runs agree exactly when both take 3 + 2 = 5 degrees of freedom.
  args <- mixed_args(iterations = 200L)
  truncated <- utils::modifyList(args, list(random_covariance_prior_df = 2.9,
    random_covariance_prior_scale = diag(2) * 2))
  whole <- utils::modifyList(args, list(random_covariance_prior_df = 2,
    random_covariance_prior_scale = diag(2) * 2.9))
  expect_identical(mixed_outputs(quietly(do.call(call_native_model, c(list("demography_mixed"), truncated)))), mixed_outputs(quietly(do.call(call_native_model, c(list("demography_mixed"), whole)))))
})

test_that("upper triangles of C0, S and the starting Omega are never read", {
  args <- mixed_args(iterations = 200L)
  args$coefficient_prior_covariance <- matrix(c(2, 0.5, 0.5, 3), 2)
  args$random_covariance_prior_scale <- matrix(c(1, 0.2, 0.2, 0.5), 2)
  args$random_covariance_draws[c(1, 201, 401, 601)] <- c(1, 0.3, 0.3, 2)
  lopsided <- args
  lopsided$coefficient_prior_covariance[1, 2] <- -7
  lopsided$random_covariance_prior_scale[1, 2] <- 40
  lopsided$random_covariance_draws[401] <- -3
  expect_identical(mixed_outputs(quietly(do.call(call_native_model, c(list("demography_mixed"), lopsided)))), mixed_outputs(quietly(do.call(call_native_model, c(list("demography_mixed"), args)))))
})

test_that("the same seed gives the same outputs and another seed another chain", {
  args <- mixed_args(iterations = 200L, seed = 7L)
  first <- mixed_outputs(quietly(do.call(call_native_model, c(list("demography_mixed"), args))))
  expect_identical(mixed_outputs(quietly(do.call(call_native_model, c(list("demography_mixed"), args)))), first)
  args$seed <- 8L
  other <- mixed_outputs(quietly(do.call(call_native_model, c(list("demography_mixed"), args))))
  expect_false(identical(other$coefficient_draws, first$coefficient_draws))
  expect_false(identical(other$variance_draws, first$variance_draws))
})

fit_mixed <- function(data, iterations = 4000, burn_in = 1000, seed = 3) {
  q <- ncol(data$w)
  quietly(sylvetra:::run_native_model("demography_mixed",
    group_index = data$group_index, n_groups = data$n_groups,
    response = data$response, design_matrix = data$x,
    random_design_matrix = data$w, start_coefficients = c(0, 0),
    start_random_effects = matrix(0, data$n_groups, q),
    start_random_covariance = diag(q), start_variance = 1, prior_mean = c(0, 0),
    prior_covariance = diag(2) * 100, random_covariance_prior_df = q + 1,
    random_covariance_prior_scale = diag(q) * 0.1, prior_shape = 0.01,
    prior_rate = 0.01, iterations = iterations, thinning = 1, burn_in = burn_in,
    seed = seed))
}

test_that("posterior summaries agree with lme4::lmer on simulated data", {
  skip_if_not_installed("lme4")
  # sigma2 = 0.25 far from 1: a data precision off by 1/sigma2 would halve
  # the posterior spread of beta.
  truth <- list(beta = c(1, -0.5), omega = matrix(c(0.8, 0.2, 0.2, 0.3), 2), sigma2 = 0.25)
  cases <- list(
    list(q = 2, omega = truth$omega, formula = response ~ x + (x | group)),
    list(q = 1, omega = truth$omega[1, 1, drop = FALSE], formula = response ~ x + (1 | group))
  )
  for (case in cases) {
    data <- mixed_data(n_groups = 50, per_group = 12, q = case$q, sigma = sqrt(truth$sigma2),
      omega = case$omega, beta = truth$beta, seed = 11)
    fit <- fit_mixed(data)
    frame <- data.frame(response = data$response, x = data$x[, 2],
      group = factor(data$group_index))
    reference <- lme4::lmer(case$formula, data = frame, REML = TRUE)
    estimate <- lme4::fixef(reference)
    standard_error <- sqrt(diag(as.matrix(vcov(reference))))
    omega_hat <- unname(as.matrix(lme4::VarCorr(reference)$group))[seq_len(case$q),
      seq_len(case$q), drop = FALSE]
    info <- paste("q =", case$q)

    expect_identical(dim(fit$random_effect_draws), c(3000L, 50L, as.integer(case$q)))
    expect_identical(dim(fit$random_covariance_draws), c(3000L, as.integer(case$q^2)))
    posterior_mean <- colMeans(fit$coefficient_draws)
    posterior_sd <- apply(fit$coefficient_draws, 2, sd)
    expect_true(all(abs(posterior_mean - estimate) < 0.3 * standard_error), info = info)
    expect_true(all(abs(posterior_sd / standard_error - 1) < 0.25), info = info)
    expect_true(all(abs(posterior_mean - truth$beta) < 3 * standard_error), info = info)
    expect_equal(mean(fit$variance_draws), sigma(reference)^2, tolerance = 0.05, info = info)
    omega_mean <- matrix(colMeans(fit$random_covariance_draws), case$q)
    expect_true(all(abs(omega_mean - omega_hat) < 0.2 * max(diag(omega_hat))), info = info)
    expect_equal(diag(omega_mean), diag(omega_hat), tolerance = 0.25, info = info)
    expect_equal(fit$fitted_mean, unname(fitted(reference)), tolerance = 0.05, info = info)
  }
})

test_that("the mixed sampler's call names its outputs and warns about ungrouped observations", {
  data <- mixed_data()
  data$group_index[c(2, 9)] <- c(-1L, 3L)
  expect_warning(fit <- fit_mixed(data, iterations = 200, burn_in = 100),
    "2 observations are in no group")
  expect_identical(colnames(fit$coefficient_draws), NULL)
  expect_identical(fit$fitted_mean[c(2, 9)], c(0, 0))
  expect_true(all(fit$fitted_mean[-c(2, 9)] != 0))
  colnames(data$x) <- c("intercept", "slope")
  data$group_index[c(2, 9)] <- c(0L, 1L)
  expect_no_warning(fit <- fit_mixed(data, iterations = 200, burn_in = 100))
  expect_identical(colnames(fit$coefficient_draws), c("intercept", "slope"))
  expect_named(fit, c("coefficient_draws", "random_effect_draws", "random_covariance_draws",
    "variance_draws", "deviance_draws", "fitted_mean"))
})

test_that("the mixed sampler's call rejects malformed input, naming the argument", {
  data <- mixed_data()
  good <- list(group_index = data$group_index, n_groups = 3, response = data$response,
    design_matrix = data$x, random_design_matrix = data$w, start_coefficients = c(0, 0),
    start_random_effects = matrix(0, 3, 2), start_random_covariance = diag(2),
    start_variance = 1, prior_mean = c(0, 0), prior_covariance = diag(2),
    random_covariance_prior_df = 3, random_covariance_prior_scale = diag(2),
    prior_shape = 1, prior_rate = 1, iterations = 100, thinning = 1, burn_in = 0, seed = 1)
  not_pd <- matrix(c(1, 2, 2, 1), 2)
  bad <- list(
    list(iterations = 99, "`iterations` must be a single whole number of at least 100"),
    list(burn_in = 15, thinning = 10, "`burn_in` (15) must be a multiple of `thinning` (10): use `burn_in = 10`"),
    list(group_index = replace(data$group_index, 1, 0.5), "`group_index` must be 24 whole numbers"),
    list(group_index = replace(data$group_index, 1, NA), "`group_index`"),
    list(group_index = data$group_index[-1], "`group_index` must be 24"),
    list(n_groups = -1, "`n_groups` must be a single whole number >= 0"),
    list(n_groups = 2.5, "`n_groups`"),
    list(response = data$response[-1], "`response` must be of length 24"),
    list(response = replace(data$response, 3, Inf), "`response` must be numeric"),
    list(design_matrix = data$x[, 1], "`design_matrix` must be a numeric matrix"),
    list(random_design_matrix = data$w[-1, ], "`random_design_matrix` must be a matrix with 24 rows"),
    list(start_coefficients = 0, "`start_coefficients` must be of length 2"),
    list(start_random_effects = matrix(0, 2, 2), "`start_random_effects` must be a 3 x 2 matrix"),
    list(start_random_effects = matrix(NaN, 3, 2), "`start_random_effects` must be numeric"),
    list(start_random_covariance = not_pd, "`start_random_covariance` must be a positive-definite"),
    list(start_random_covariance = diag(3), "`start_random_covariance` must be a 2 x 2 matrix"),
    list(start_variance = 0, "`start_variance` must be a single positive"),
    list(prior_mean = c(0, NA), "`prior_mean`"),
    list(prior_covariance = not_pd, "`prior_covariance` must be a positive-definite"),
    list(random_covariance_prior_df = 2.5, "`random_covariance_prior_df` must be a single whole number >= 0"),
    list(random_covariance_prior_df = -1, "`random_covariance_prior_df`"),
    list(random_covariance_prior_scale = not_pd, "`random_covariance_prior_scale` must be a positive-definite"),
    list(random_covariance_prior_scale = matrix(c(1, 0.5, 0, 1), 2),
      "`random_covariance_prior_scale` must be a symmetric"),
    list(prior_shape = -1, "`prior_shape` must be a single positive"),
    list(prior_rate = 0, "`prior_rate` must be a single positive"),
    list(seed = -1, "`seed`")
  )
  for (case in bad) {
    message <- case[[length(case)]]
    args <- utils::modifyList(good, case[-length(case)])
    expect_error(do.call(sylvetra:::run_native_model, c(list("demography_mixed"), args)), message, fixed = TRUE,
      info = message)
  }
})
