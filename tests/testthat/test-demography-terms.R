# The mixed demography model with several random-effect terms: nested,
# crossed and independent groupings, sampled as one Gaussian block of the
# location effects.

# Trees in plots in sites (nested) or in plots measured over census years
# (crossed), with known variance components.
simulate_terms <- function(layout, seed) {
  set.seed(seed)
  if (layout == "nested") {
    data <- expand.grid(tree = 1:6, plot = factor(1:5),
      site = factor(sprintf("S%02d", 1:40)))
    outer <- stats::rnorm(40, 0, 0.8)[data$site]
    inner <- stats::rnorm(200, 0, 0.4)[interaction(data$site, data$plot)]
  } else {
    data <- expand.grid(tree = 1:3, year = factor(2001:2030),
      plot = factor(sprintf("P%02d", 1:40)))
    outer <- stats::rnorm(40, 0, 0.8)[data$plot]
    inner <- stats::rnorm(30, 0, 0.4)[data$year]
  }
  data$x <- stats::rnorm(nrow(data))
  data$y <- 2 + 0.5 * data$x + outer + inner +
    stats::rnorm(nrow(data), 0, 0.3)
  data
}

fit_terms <- function(formula, data, iter = 100, chains = 1, ...) {
  short_fit(demography(formula, data = data, chains = chains, iter = iter,
    seed = 12, ...))
}

test_that("terms are read as lme4 reads them, one covariance per term", {
  cases <- list(
    list(formula = growth ~ light + (1 | plot) + (0 + light | plot),
      labels = c("plot", "plot.1"), groups = c(24, 24), effects = c(1, 1)),
    list(formula = growth ~ light + (1 + light || plot),
      labels = c("plot", "plot.1"), groups = c(24, 24), effects = c(1, 1)),
    list(formula = growth ~ light + (1 + light | plot) + (1 | species),
      labels = c("plot", "species"), groups = c(24, 3), effects = c(2, 1)),
    list(formula = growth ~ light + (1 | plot) + (0 + species | plot),
      labels = c("plot", "plot.1"), groups = c(24, 24), effects = c(1, 3)),
    list(formula = growth ~ light + (1 | species/plot),
      labels = c("species", "species:plot"), groups = c(3, 72),
      effects = c(1, 1)),
    list(formula = growth ~ light + (1 | species:plot) + (1 | plot),
      labels = c("species:plot", "plot"), groups = c(72, 24),
      effects = c(1, 1)))
  for (case in cases) {
    fit <- fit_terms(case$formula, tree_growth)
    label <- deparse(case$formula)
    expect_s3_class(fit, "sylvetra_demography_terms")
    correlations <- VarCorr(fit)
    expect_identical(names(correlations), case$labels, label = label)
    expect_identical(unname(vapply(correlations, nrow, integer(1))),
      as.integer(case$effects), label = label)
    effects <- ranef(fit)
    expect_identical(unname(vapply(effects, nrow, integer(1))),
      as.integer(unique(case$groups)), label = label)
    expect_identical(ncol(as.matrix(fit, random_effects = TRUE)),
      ncol(as.matrix(fit)) + as.integer(sum(case$groups * case$effects)),
      label = label)
  }
  # Two terms on one factor give one data frame of ranef() with both effects.
  fit <- fit_terms(growth ~ light + (1 + light || plot), tree_growth)
  expect_identical(names(ranef(fit)), "plot")
  expect_identical(colnames(ranef(fit)$plot), c("(Intercept)", "light"))
  # coef() gives each group's coefficients, fixed plus group effects.
  by_group <- coef(fit)$plot
  expect_equal(as.matrix(by_group),
    sweep(as.matrix(ranef(fit)$plot), 2, fixef(fit), "+"))
  expect_output(print(prior_summary(fit)),
    "Omega of `plot.1` ~ hierarchical", fixed = TRUE)
  skip_if_not_installed("generics")
  expect_identical(generics::tidy(fit, effects = "ran_pars")$term,
    c("sd__(Intercept)", "sd__light", "sd__Observation"))
})

test_that("bad terms and term choices are refused with their names", {
  data <- tree_growth
  data$one <- "a"
  expect_error(fit_terms(growth ~ (1 | plot) + (1 | one), data),
    "the grouping factor `one` must have at least two levels", fixed = TRUE)
  fit <- fit_terms(growth ~ light + (1 | plot) + (1 | species), tree_growth)
  expect_error(predict(fit, random_effects = "site"),
    "`random_effects` must be TRUE, FALSE or names of the fit's", fixed = TRUE)
  expect_error(predict(fit, data.frame(light = 1, plot = "P01")),
    "`newdata` has no grouping variable `species`", fixed = TRUE)
})

test_that("known variance components are recovered, nested and crossed", {
  cases <- list(
    list(layout = "nested", formula = y ~ x + (1 | site/plot),
      names = c("sd_site__(Intercept)", "sd_site:plot__(Intercept)")),
    list(layout = "crossed", formula = y ~ x + (1 | plot) + (1 | year),
      names = c("sd_plot__(Intercept)", "sd_year__(Intercept)")))
  for (case in cases) {
    data <- simulate_terms(case$layout, 4)
    fit <- fit_terms(case$formula, data, iter = 1500, chains = 2)
    estimates <- colMeans(as.matrix(fit))
    # sd 0.8 from 40 groups is known to about 0.1, 0.4 to about 0.03-0.06.
    expect_equal(unname(estimates[case$names]), c(0.8, 0.4), tolerance = 0.2,
      label = case$layout)
    expect_equal(unname(estimates["sigma"]), 0.3, tolerance = 0.05,
      label = case$layout)
    expect_equal(unname(estimates["x"]), 0.5, tolerance = 0.05,
      label = case$layout)
  }
})

test_that("estimates agree with lmer's on crossed data with many groups", {
  skip_if_not_installed("lme4")
  data <- simulate_terms("crossed", 9)
  fit <- fit_terms(y ~ x + (1 | plot) + (1 | year), data, iter = 1500,
    chains = 2)
  reference <- lme4::lmer(y ~ x + (1 | plot) + (1 | year), data = data,
    REML = TRUE)
  expect_equal(fixef(fit), lme4::fixef(reference), tolerance = 0.02)
  ours <- VarCorr(fit)
  theirs <- lme4::VarCorr(reference)
  expect_equal(unname(attr(ours$plot, "stddev")),
    unname(attr(theirs$plot, "stddev")), tolerance = 0.15)
  expect_equal(unname(attr(ours$year, "stddev")),
    unname(attr(theirs$year, "stddev")), tolerance = 0.15)
  expect_equal(sigma(fit), sigma(reference), tolerance = 0.03)
})

test_that("logLik() is the marginal log-likelihood at the posterior means", {
  data <- simulate_terms("crossed", 5)
  data <- droplevels(data[as.integer(data$plot) <= 6 &
    as.integer(data$year) <= 5, ])
  fit <- fit_terms(y ~ x + (1 + x | plot) + (1 | year), data)
  draws <- as.matrix(fit)
  covariance <- colMeans(fit$chains[[1]]$covariance_draws)
  plot_z <- stats::model.matrix(~ 0 + plot, data)
  year_z <- stats::model.matrix(~ 0 + year, data)
  slope_z <- plot_z * data$x
  z <- cbind(plot_z, slope_z, year_z)
  g <- ncol(plot_z)
  omega <- matrix(covariance[1:4], 2)
  blocks <- kronecker(omega, diag(g))
  lambda <- as.matrix(Matrix::bdiag(blocks, covariance[5] * diag(ncol(year_z))))
  variance <- mean(fit$chains[[1]]$variance_draws)
  v <- z %*% lambda %*% t(z) + variance * diag(nrow(data))
  residual <- data$y - drop(cbind(1, data$x) %*% fixef(fit))
  root <- chol(v)
  expected <- -0.5 * (nrow(data) * log(2 * pi) + 2 * sum(log(diag(root))) +
    sum(backsolve(root, residual, transpose = TRUE)^2))
  expect_equal(as.numeric(logLik(fit)), expected, tolerance = 1e-8)
})

test_that("predictions take new groups per term and a choice of terms", {
  fit <- fit_terms(growth ~ light + (1 | plot) + (1 | species), tree_growth,
    iter = 300)
  coefficients <- fixef(fit)
  effects <- ranef(fit)
  newdata <- data.frame(light = 0.5, plot = c("P01", "P01", "new", "new"),
    species = c("oak", "new", "oak", "new"))
  fixed <- coefficients[["(Intercept)"]] + 0.5 * coefficients[["light"]]
  plot_effect <- effects$plot["P01", 1]
  oak_effect <- effects$species["oak", 1]
  both <- predict(fit, newdata, seed = 3)
  expect_equal(both$mean[1], fixed + plot_effect + oak_effect)
  # A new group's effects are drawn afresh in every draw: wider intervals.
  width <- both$upper - both$lower
  expect_true(all(width[2:4] > width[1]))
  only_plot <- predict(fit, newdata, random_effects = "plot", seed = 3)
  expect_equal(only_plot$mean[1:2], rep(fixed + plot_effect, 2))
  expect_equal(predict(fit, newdata, random_effects = FALSE)$mean,
    rep(fixed, 4))
  # The same seed gives the same draws of the new groups.
  expect_identical(predict(fit, newdata, seed = 3), both)
  # The fit's own rows: the mean of predict()'s draws is fitted().
  expect_equal(predict(fit)$mean, unname(fitted(fit)))
  pointwise <- log_lik(fit)
  linear <- predict(fit, summary = FALSE)
  sd <- sqrt(fit$chains[[1]]$variance_draws)
  expect_equal(pointwise[, 1:5], stats::dnorm(rep(tree_growth$growth[1:5],
    each = nrow(linear)), linear[, 1:5], sd, log = TRUE),
    ignore_attr = TRUE)
})

test_that("update() continues the chains of a fit with several terms", {
  fit <- fit_terms(growth ~ light + (1 | plot) + (1 | species), tree_growth)
  longer <- short_fit(update(fit, iter = 100, append = TRUE))
  before <- as.matrix(fit, random_effects = TRUE)
  after <- as.matrix(longer, random_effects = TRUE)
  expect_gt(nrow(after), nrow(before))
  expect_identical(after[seq_len(nrow(before)), ], before)
  again <- fit_terms(growth ~ light + (1 | plot) + (1 | species), tree_growth)
  expect_identical(as.matrix(again, random_effects = TRUE),
    as.matrix(fit, random_effects = TRUE))
})
