# DIC from the deviances of the draws, pointwise log-likelihoods and
# loo/waic.

loss_fit <- short_fit(deforestation(lost ~ distance_road + elevation,
  data = forest_loss, interval = "years", chains = 2, iter = 300, seed = 41))
fixed_fit <- short_fit(demography(growth ~ dbh + light + species,
  data = tree_growth, chains = 2, iter = 300, seed = 42))
mixed_fit <- short_fit(demography(
  growth ~ dbh + light + species + (1 + light | plot), data = tree_growth,
  chains = 2, iter = 300, seed = 43))
mixed_kept <- short_fit(demography(
  growth ~ dbh + light + species + (1 + light | plot), data = tree_growth,
  chains = 2, iter = 300, seed = 43, keep_group_draws = TRUE))

pooled <- function(fit, name) {
  unlist(lapply(fit$chains, `[[`, name), use.names = FALSE)
}

test_that("DIC is the mean deviance plus half its variance", {
  # A mixed fit's deviances are the sampler's, with the group effects the
  # chains drew, whether it keeps their draws or not.
  expect_identical(dic(mixed_fit), dic(mixed_kept))
  for (fit in list(loss_fit, fixed_fit, mixed_kept)) {
    deviance <- -2 * rowSums(log_lik(fit))
    expect_length(deviance, 300)
    expect_equal(dic(fit), c(DIC = mean(deviance) + var(deviance) / 2,
      pD = var(deviance) / 2, deviance = mean(deviance)))
  }
})

test_that("plug-in DIC subtracts the deviance at the posterior means", {
  y <- tree_growth$growth
  mean_sd <- sqrt(mean(pooled(fixed_fit, "variance_draws")))
  at_means <- -2 * sum(dnorm(y, fixed_fit$sampler_data$design %*% coef(fixed_fit),
    mean_sd, log = TRUE))
  deviance <- mean(pooled(fixed_fit, "deviance_draws"))
  expect_equal(dic(fixed_fit, type = "plugin"), c(DIC = 2 * deviance -
    at_means, pD = deviance - at_means, deviance = deviance))

  eta <- drop(loss_fit$sampler_data$design %*% coef(loss_fit))
  loss <- 1 - (1 - plogis(eta))^forest_loss$years
  at_means <- -2 * sum(dbinom(forest_loss$lost, 1, loss, log = TRUE))
  deviance <- mean(-2 * rowSums(log_lik(loss_fit)))
  expect_equal(dic(loss_fit, type = "plugin")[["pD"]], deviance - at_means)
  # With a handful of coefficients both estimates of pD are near their
  # number.
  expect_gt(dic(loss_fit, type = "plugin")[["pD"]], 1.5)
  expect_lt(dic(loss_fit, type = "plugin")[["pD"]], 5)
})

test_that("log_lik() gives one row per draw and one column per observation", {
  expect_identical(dim(log_lik(mixed_fit)), c(300L, 370L))
  for (fit in list(fixed_fit, mixed_kept)) {
    values <- log_lik(fit)
    expect_identical(dim(values), c(300L, 370L))
    # The sampler's deviance is of the same state as the draw.
    expect_equal(rowSums(values), -pooled(fit, "deviance_draws") / 2)
  }
  values <- log_lik(loss_fit)
  expect_identical(dim(values), c(300L, 500L))
  expect_identical(colnames(values), as.character(1:500))
  # The deforestation chains keep each draw's own deviance too, though the
  # sampler stores that of the state before each move.
  expect_equal(rowSums(values), -pooled(loss_fit, "deviance_draws") / 2,
    tolerance = 1e-10)
})

test_that("every deforestation draw has its own deviance, also thinned or appended", {
  thinned <- short_fit(deforestation(lost ~ distance_road + elevation,
    data = forest_loss, interval = "years", chains = 2, iter = 300, thin = 3,
    seed = 45))
  appended <- short_fit(update(loss_fit, iter = 150, burnin = 30,
    append = TRUE))
  for (fit in list(loss_fit, thinned, appended)) {
    own <- -2 * rowSums(log_lik(fit))
    expect_equal(pooled(fit, "deviance_draws"), own, tolerance = 1e-10)
    expect_equal(dic(fit)[["deviance"]], mean(own), tolerance = 1e-12)
  }
})

test_that("the deforestation log-likelihood stays finite at extreme predictors", {
  values <- sylvetra:::loss_log_likelihood(c(1, 0, 1, 0), c(-800, 800, 40, -40),
    c(1, 1, 2, 2))
  expect_true(all(is.finite(values)))
  expect_equal(values, c(-800, -800, log(1 - plogis(-40)^2), 2 * log(1 -
    plogis(-40))), tolerance = 1e-12)
})

test_that("loo() and waic() rank a model without its main covariate lower", {
  without_light <- short_fit(demography(growth ~ dbh + species + (1 | plot),
    data = tree_growth, chains = 2, iter = 300, seed = 44))
  # A few observations have high Pareto k with 300 draws; loo warns.
  full <- suppressWarnings(loo(mixed_fit))
  reduced <- suppressWarnings(loo(without_light))
  expect_s3_class(full, "psis_loo")
  expect_identical(dim(full$pointwise), c(370L, 5L))
  comparison <- loo::loo_compare(full, reduced)
  expect_identical(rownames(comparison)[1], "model1")
  expect_gt(-comparison[2, "elpd_diff"], 4 * comparison[2, "se_diff"])

  information <- suppressWarnings(waic(fixed_fit))
  expect_s3_class(information, "waic")
  lppd <- sum(log(colMeans(exp(log_lik(fixed_fit)))))
  p_waic <- sum(apply(log_lik(fixed_fit), 2, var))
  expect_equal(information$estimates["elpd_waic", "Estimate"], lppd - p_waic)
})
