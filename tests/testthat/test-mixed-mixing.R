# The fast mixed sampler's shears of the centred group effects (its default
# under the hierarchical prior of Omega) against long runs of the Gibbs
# sampler without them: the same posterior means and sds within 3.5
# combined Monte Carlo standard errors, and more effective draws per draw.

# Chains of the fast mixed sampler on a fit's data and prior, started where
# the fit's chains ended, as one draws x chains x parameters array of beta,
# the entries of Omega on and below the diagonal, and sigma2.
mixing_chains <- function(fit, mixing, iterations, seed) {
  data <- sylvetra:::model_native_data(fit)
  chains <- lapply(seq_along(fit$chains), function(k) {
    start <- sylvetra:::model_continuation_state(fit, fit$chains[[k]])
    run <- quietly(do.call(sylvetra:::run_native_model,
      c(list("demography_mixed"), data, start, list(iterations = iterations,
        burn_in = 500L, thinning = 1L, seed = seed + k, mixing = mixing,
        engine = "fast", threads = 1L))))
    q <- sqrt(ncol(run$random_covariance_draws))
    lower <- which(lower.tri(diag(q), diag = TRUE))
    cbind(run$coefficient_draws, run$random_covariance_draws[, lower],
      sigma2 = run$variance_draws)
  })
  draws <- array(unlist(chains), c(dim(chains[[1]]), length(chains)))
  aperm(draws, c(1, 3, 2))
}

mixing_summary <- function(draws) {
  columns <- seq_len(dim(draws)[3])
  summary <- function(f) vapply(columns, function(j) f(draws[, , j]), 0)
  list(mean = summary(mean), sd = summary(sd),
    mcse_mean = summary(posterior::mcse_mean),
    mcse_sd = summary(posterior::mcse_sd),
    ess = summary(posterior::ess_bulk) / (dim(draws)[1] * dim(draws)[2]))
}

test_that("the shears sample the Gibbs sampler's posterior with draws closer to independent", {
  # tree_growth's plots and lme4's sleepstudy subjects, intercepts and
  # slopes under the default (hierarchical) prior.
  cases <- list(
    list(formula = growth ~ dbh + light + species + (1 + light | plot),
      data = tree_growth),
    list(formula = Reaction ~ Days + (1 + Days | Subject),
      data = lme4::sleepstudy))
  for (case in cases) {
    # A short fit for its data, prior and starting points.
    fit <- short_fit(demography(case$formula, case$data, chains = 2,
      iter = 1000, seed = 3, progress = FALSE))
    reference <- mixing_summary(mixing_chains(fit, "gibbs", 20500, 10))
    result <- mixing_summary(mixing_chains(fit, "shear", 4500, 20))
    z_mean <- (result$mean - reference$mean) /
      sqrt(result$mcse_mean^2 + reference$mcse_mean^2)
    z_sd <- (result$sd - reference$sd) /
      sqrt(result$mcse_sd^2 + reference$mcse_sd^2)
    expect_lt(max(abs(c(z_mean, z_sd))), 3.5)
    # The group-effect covariance's least effective draws per draw, some
    # 0.26 and 0.30 without the shears, rise by more than a quarter.
    omega <- seq(length(result$ess) - 3, length(result$ess) - 1)
    expect_gt(min(result$ess[omega]) / min(reference$ess[omega]), 1.25)
  }
})

test_that("the mixed sampler's moves are checked and the exact engine has the Gibbs sampler alone", {
  m <- list(group_index = rep(0:3, 3), n_groups = 4L, response = 1:12 / 4,
    design_matrix = cbind(1, seq(-1, 1, length.out = 12)),
    random_design_matrix = matrix(1, 12, 1), start_coefficients = double(2),
    start_random_effects = matrix(0, 4, 1),
    start_random_covariance = diag(1), start_variance = 1,
    prior_mean = double(2), prior_covariance = diag(2) * 100,
    random_covariance_prior_df = 2, random_covariance_prior_scale = diag(1),
    prior_shape = 1, prior_rate = 1, random_sd_prior_scale = 1,
    iterations = 200L, burn_in = 100L, thinning = 1L, seed = 4L)
  run <- function(...) {
    quietly(do.call(sylvetra:::run_native_model,
      c(list("demography_mixed"), m, list(...))))
  }
  expect_error(run(engine = "fast", mixing = "shears"),
    "`mixing` must be NULL or one of \"gibbs\", \"shear\"")
  expect_error(run(engine = "exact", mixing = "shear", random_sd_prior_scale = NULL),
    "`mixing` must be \"gibbs\" \\(or NULL\\) with the exact engine")
  # With one effect there is no shear: the default is the Gibbs sampler,
  # draw for draw.
  expect_identical(run(engine = "fast"), run(engine = "fast", mixing = "gibbs"))
})
