# The mixed model's starting estimates from sufficient statistics, against
# the values that simulated the data and against lme4's maximum likelihood.

simulate_groups <- function(n_groups, per_group, seed) {
  set.seed(seed)
  g <- rep(seq_len(n_groups), per_group)
  x <- rnorm(length(g))
  omega <- matrix(c(0.6, 0.15, 0.15, 0.3), 2)
  effects <- matrix(rnorm(2 * n_groups), n_groups) %*% chol(omega)
  y <- 1 + 0.5 * x + effects[g, 1] + effects[g, 2] * x + rnorm(length(g),
    sd = 0.8)
  list(data = data.frame(y = y, x = x, g = factor(g)), omega = omega,
    effects = effects)
}

starting_estimate <- function(data, formula = y ~ x + (1 + x | g)) {
  fit <- suppressWarnings(demography(formula, data = data, chains = 1,
    iter = 100, seed = 1, progress = FALSE))
  list(fit = fit, estimate = sylvetra:::mixed_moment_fit(fit))
}

test_that("moment estimates recover the simulated variances and effects", {
  simulated <- simulate_groups(80, 40, seed = 51)
  estimate <- starting_estimate(simulated$data)$estimate
  # 3200 observations: sigma^2 within 5%, Omega within a third of the
  # truth (80 groups), effects close to the simulated ones.
  expect_equal(estimate$variance, 0.64, tolerance = 0.05)
  expect_equal(diag(estimate$random_covariance), diag(simulated$omega),
    tolerance = 0.35)
  expect_gt(cor(estimate$random_effects[, 1], simulated$effects[, 1]), 0.9)
  expect_gt(cor(estimate$random_effects[, 2], simulated$effects[, 2]), 0.9)
  expect_equal(estimate$coefficients, c(1, 0.5), tolerance = 0.3)

  skip_if_not_installed("lme4")
  reference <- lme4::lmer(y ~ x + (1 + x | g), data = simulated$data,
    REML = FALSE)
  expect_equal(estimate$variance, sigma(reference)^2, tolerance = 0.02)
  expect_equal(estimate$coefficients, unname(lme4::fixef(reference)),
    tolerance = 0.05)
  predicted <- as.matrix(lme4::ranef(reference)$g)
  expect_gt(min(diag(cor(estimate$random_effects, predicted))), 0.99)
  # Least squares is less precise than maximum likelihood, and its
  # covariance under the model says so.
  ratio <- diag(estimate$covariance) / diag(as.matrix(vcov(reference)))
  expect_true(all(ratio > 0.9 & ratio < 3))
})

test_that("groups whose effects cannot be told apart still get estimates", {
  simulated <- simulate_groups(30, 6, seed = 52)
  data <- simulated$data
  singles <- data.frame(y = rnorm(5), x = rnorm(5), g = factor(101:105))
  data <- rbind(data, singles)
  estimate <- starting_estimate(data)$estimate
  expect_true(all(is.finite(estimate$random_effects)))
  expect_identical(dim(estimate$random_effects), c(35L, 2L))
  expect_gt(min(eigen(estimate$random_covariance)$values), 0)

  # Without two groups of estimable effects the starts take the
  # unit-information scale of the group effects: the inverse Wishart's S,
  # which the hierarchical prior's fit forms the same way.
  one_each <- data.frame(y = rnorm(20), x = rnorm(20), g = factor(1:20))
  started <- starting_estimate(one_each)
  expect_equal(started$estimate$random_covariance, unname(
    sylvetra:::group_information_scale(started$fit$sampler_data$random_design,
      started$fit$sampler_data$group_index, started$estimate$variance)))
  inverse_wishart <- suppressWarnings(demography(y ~ x + (1 + x | g),
    data = one_each, chains = 1, iter = 100, seed = 1, progress = FALSE,
    prior = demography_prior(random_covariance = "inverse_wishart")))
  expect_equal(sylvetra:::mixed_moment_fit(inverse_wishart)$random_covariance,
    unname(inverse_wishart$prior$random_covariance_scale))
  expect_true(all(is.finite(started$estimate$random_effects)))
})

test_that("a group with one distinct slope value is fitted by its rank, in the start as in the prior", {
  # Group 5's slope takes one value: its W'W is singular up to rounding
  # (a Cholesky pivot of 1e-8 of its scale). Both the start's variance and
  # the prior's residual variance are the least squares within groups by
  # each group's rank (lm.fit), and the moment estimate of Omega leaves
  # that group out.
  set.seed(11)
  index <- rep(0:29, each = 8)
  n <- length(index)
  x <- cbind(1, rnorm(n))
  slope <- runif(n, 0, 10)
  slope[index == 4] <- 3.7
  w <- cbind(1, slope)
  effects <- cbind(rnorm(30), rnorm(30, sd = 0.3))
  y <- drop(x %*% c(2, -1)) + effects[index + 1, 1] +
    effects[index + 1, 2] * slope + rnorm(n)
  least <- sylvetra:::least_squares(x, y)
  scale <- diag(2)
  fit <- list(sampler_data = list(design = x, random_design = w, response = y,
    group_index = index), group_levels = as.character(1:30),
    prior = list(random_covariance_scale = scale))
  fits <- lapply(split(seq_len(n), index), function(rows) {
    lm.fit(w[rows, ], least$residuals[rows])
  })
  expect_identical(vapply(fits, `[[`, 1L, "rank")[5], c(`4` = 1L))
  variance <- sum(vapply(fits, function(f) sum(f$residuals^2), 1)) /
    sum(vapply(fits, function(f) length(f$residuals) - f$rank, 1))
  full <- fits[-5]
  group_effects <- t(vapply(full, `[[`, double(2), "coefficients"))
  noise <- Reduce(`+`, lapply(split(seq_len(n), index)[-5], function(rows) {
    solve(crossprod(w[rows, ]))
  })) / 29
  moment <- cov(group_effects) * 28 / 29 - variance * noise
  expect_gt(min(eigen(moment)$values), 0)
  start <- sylvetra:::mixed_moment_fit(fit, least)
  expect_equal(start$variance, variance, tolerance = 1e-10)
  expect_equal(sylvetra:::residual_variance_guess(least, w, index, sd(y)),
    variance, tolerance = 1e-10)
  expect_equal(start$random_covariance, unname(moment) + diag(2) / 100,
    tolerance = 1e-8)
})

test_that("the chains of a mixed fit start apart", {
  fit <- suppressWarnings(demography(growth ~ dbh + light + (1 + light | plot),
    data = tree_growth, chains = 3, iter = 100, seed = 53, progress = FALSE))
  starts <- fit$starts
  variances <- vapply(starts, `[[`, double(1), "start_variance")
  expect_identical(length(unique(variances)), 3L)
  coefficients <- vapply(starts, `[[`, double(3), "start_coefficients")
  expect_true(all(apply(coefficients, 1, function(row) length(unique(row))) ==
    3L))
})
