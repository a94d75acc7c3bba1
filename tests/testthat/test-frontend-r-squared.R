# Bayesian and LOO R-squared: rstanarm's definitions, against rstanarm fits
# of the same data, and formed chunk by chunk as from the whole matrices.

test_that("bayes_R2() and loo_R2() agree with rstanarm's within Monte Carlo error", {
  skip_if_not_installed("rstanarm")
  fixed <- short_fit(demography(growth ~ dbh + light + species,
    data = tree_growth, chains = 2, iter = 1000, seed = 42))
  mixed <- short_fit(demography(growth ~ dbh + light + species + (1 | plot),
    data = tree_growth, chains = 2, iter = 1000, seed = 43))
  fixed_reference <- rstanarm::stan_glm(growth ~ dbh + light + species,
    data = tree_growth, chains = 2, iter = 1000, seed = 42, refresh = 0)
  mixed_reference <- rstanarm::stan_glmer(growth ~ dbh + light + species +
    (1 | plot), data = tree_growth, family = stats::gaussian(), chains = 2,
    iter = 1000, seed = 42, refresh = 0)
  # Posterior sds of about 0.03 and 1,000 draws: Monte Carlo errors of the
  # means about 0.001. The group effects add 0.07 to R-squared here.
  cases <- list(
    list(bayes_R2(fixed), rstanarm::bayes_R2(fixed_reference)),
    list(loo_R2(fixed), rstanarm::loo_R2(fixed_reference)),
    list(bayes_R2(mixed), rstanarm::bayes_R2(mixed_reference)),
    list(bayes_R2(mixed, random_effects = FALSE),
      rstanarm::bayes_R2(mixed_reference, re.form = NA)),
    # rstanarm's smoothing warns of Pareto k above 0.5 for a few plots.
    list(loo_R2(mixed), withCallingHandlers(
      rstanarm::loo_R2(mixed_reference), warning = function(w) {
        if (grepl("Pareto k", conditionMessage(w))) {
          invokeRestart("muffleWarning")
        }
      })))
  for (case in cases) {
    expect_length(case[[1]], 1000)
    expect_lt(abs(mean(case[[1]]) - mean(case[[2]])), 0.01)
    expect_lt(abs(sd(case[[1]]) / sd(case[[2]]) - 1), 0.2)
  }
})

test_that("R-squared of the deforestation model is that of a Bernoulli outcome", {
  fit <- short_fit(deforestation(lost ~ distance_road + elevation,
    data = forest_loss, interval = "years", chains = 2, iter = 300,
    seed = 41))
  expected <- posterior_epred(fit)
  explained <- apply(expected, 1, var)
  expect_equal(bayes_R2(fit), explained / (explained +
    rowMeans(expected * (1 - expected))))

  # LOO R-squared from loo's own smoothing and E_loo(), with the bootstrap
  # weights of one draws x observations matrix.
  log_likelihood <- log_lik(fit)
  psis <- suppressWarnings(loo::psis(-log_likelihood,
    r_eff = loo::relative_eff(exp(log_likelihood), rep(1:2, each = 150))))
  error <- loo::E_loo(expected, psis, log_ratios = -log_likelihood)$value -
    forest_loss$lost
  set.seed(7)
  weights <- matrix(rexp(300 * 500), 300, 500)
  weights <- weights / rowSums(weights)
  variance <- function(x) {
    (weights %*% x^2 - (weights %*% x)^2) * 500 / 499
  }
  expected_r2 <- pmax(-1, pmin(1, drop(1 - variance(error) /
    variance(forest_loss$lost))))
  set.seed(1)
  state <- .Random.seed
  previous <- options(sylvetra.chunk_size = 7 * 300)
  on.exit(options(previous))
  expect_equal(loo_R2(fit, seed = 7), expected_r2, tolerance = 1e-10)
  expect_identical(.Random.seed, state)
  expect_identical(loo_R2(fit), loo_R2(fit, seed = 41))
  expect_error(loo_R2(fit, seed = -1), "`seed` must be")
  expect_error(bayes_R2(fit, random_effects = FALSE),
    "does not take the argument `random_effects`")
})
