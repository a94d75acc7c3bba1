# The fast engine's mixture of the random walk with an independence step
# against long runs of the exact engine's random walk: the same posterior
# means and sds within 3.5 combined Monte Carlo standard errors, and draws
# close to independent where the posterior is close to normal.

kernel_summary <- function(fit) {
  draws <- posterior::as_draws_array(fit)
  summary <- posterior::summarise_draws(draws, mean = mean, sd = sd,
    mcse_mean = posterior::mcse_mean, mcse_sd = posterior::mcse_sd,
    ess_bulk = posterior::ess_bulk)
  lapply(as.list(summary)[-1], as.numeric)
}

test_that("the mixture kernel samples the exact engine's posterior with draws close to independent", {
  # Besides the package's data, data in which no protected unit is lost:
  # the protected coefficient is held by its prior alone in one direction,
  # and its posterior is skewed, so that the mixture runs longer there.
  separated <- forest_loss
  separated$lost[separated$protected == 1] <- 0L
  cases <- list(
    list(data = forest_loss, iter = NULL, least_ess = 0.25),
    list(data = separated, iter = 8000, least_ess = 0.1))
  formula <- lost ~ distance_road + elevation + protected
  for (case in cases) {
    exact <- deforestation(formula, case$data, interval = "years",
      chains = 2, iter = 42000, burnin = 2000, seed = 11, progress = FALSE,
      engine = "exact")
    mixture <- deforestation(formula, case$data, interval = "years",
      iter = case$iter, seed = 12, progress = FALSE, kernel = "mixture")
    reference <- kernel_summary(exact)
    result <- kernel_summary(mixture)
    z_mean <- (result$mean - reference$mean) /
      sqrt(result$mcse_mean^2 + reference$mcse_mean^2)
    z_sd <- (result$sd - reference$sd) /
      sqrt(result$mcse_sd^2 + reference$mcse_sd^2)
    expect_lt(max(abs(c(z_mean, z_sd))), 3.5)
    draws <- nrow(posterior::as_draws_matrix(mixture))
    expect_gt(min(result$ess_bulk) / draws, case$least_ess)
    expect_identical(mixture$kernel, "mixture")
  }
  # The random walk of the same length on the near-normal posterior falls
  # far short.
  walk <- short_fit(deforestation(formula, forest_loss, interval = "years",
    iter = 2000, seed = 12, progress = FALSE, kernel = "random_walk"))
  walk_ess <- kernel_summary(walk)$ess_bulk
  expect_lt(min(walk_ess) / 4000, 0.15)
})

test_that("a default fit of the mixture ends in one round of 1250 iterations", {
  expect_no_warning(fit <- deforestation(lost ~ distance_road + elevation +
    protected, forest_loss, interval = "years", seed = 5, progress = FALSE))
  expect_identical(unlist(fit$settings[c("iter", "burnin", "n_retained")]),
    c(iter = 1250L, burnin = 250L, n_retained = 1000L))
  table <- summary(fit)$parameters
  expect_lte(max(table$rhat), 1.01)
  expect_gte(min(table$ess_bulk), 400)
  # With thinning the lengths are in units of thin; a given burn-in keeps
  # the rule of the other kernels.
  expect_identical(
    sylvetra:::deforestation_first_run(NULL, NULL, 3, "mixture"),
    list(iter = 3750, burnin = 750))
  # Enough burn-in that its second half can place the independence
  # proposal of 40 coefficients.
  expect_identical(
    sylvetra:::deforestation_first_run(NULL, NULL, 1, "mixture", p = 40),
    list(iter = 1320, burnin = 320))
  expect_identical(
    sylvetra:::deforestation_first_run(NULL, 800, 1, "mixture"),
    list(iter = 2000, burnin = 800))
  expect_identical(
    sylvetra:::deforestation_first_run(NULL, NULL, 1, "random_walk"),
    list(iter = 2000L, burnin = NULL))
})

test_that("the fast engine mixes by default and the exact engine walks", {
  short <- function(...) {
    short_fit(deforestation(lost ~ elevation, forest_loss, interval = "years",
      chains = 1, iter = 200, seed = 1, progress = FALSE, ...))
  }
  fast <- short()
  exact <- short(engine = "exact")
  expect_identical(c(fast$kernel, exact$kernel), c("mixture", "random_walk"))
  # A continuation keeps the chains' kernel.
  walk <- short(kernel = "random_walk")
  longer <- short_fit(update(walk, iter = 200, append = TRUE))
  expect_identical(longer$kernel, "random_walk")
  expect_false(identical(fast$chains[[1]]$coefficient_draws,
    walk$chains[[1]]$coefficient_draws))
})

test_that("where the data are few the independence proposal covers the posterior's tails", {
  # 59 low birth weights beside 10 coefficients: the posterior is wider
  # than the inverse curvature at its mode, and with a proposal of that
  # curvature alone one chain of this seed stuck in a tail (least bulk ESS
  # per draw 0.21 where the other seeds give about 0.32).
  skip_if_not_installed("MASS")
  birthwt <- MASS::birthwt
  birthwt$race <- factor(birthwt$race)
  expect_no_warning(fit <- deforestation(low ~ age + lwt + race + smoke +
    ptl + ht + ui + ftv, birthwt, interval = 1, seed = 4, progress = FALSE))
  ess <- kernel_summary(fit)$ess_bulk
  expect_gt(min(ess) / nrow(posterior::as_draws_matrix(fit)), 0.28)
})
