# Printing, summaries, extractors and draw conversions of the three fits,
# checked against computations from the stored draws.

loss_fit <- short_fit(deforestation(
  lost ~ distance_road + elevation + protected, data = forest_loss,
  interval = "years", chains = 2, iter = 300, seed = 31))
fixed_fit <- short_fit(demography(growth ~ dbh + light + species,
  data = tree_growth, chains = 2, iter = 300, seed = 32))
mixed_fit <- short_fit(demography(growth ~ dbh + light + (1 + light | plot),
  data = tree_growth, chains = 2, iter = 300, seed = 33))

test_that("print and summary show the fit", {
  expect_snapshot(print(loss_fit))
  expect_snapshot(summary(loss_fit))
  expect_snapshot(print(fixed_fit))
  expect_snapshot(summary(mixed_fit))
  thinned <- short_fit(deforestation(lost ~ distance_road, data = forest_loss,
    interval = "years", chains = 1, iter = 400, thin = 2, seed = 34))
  expect_snapshot(summary(thinned, probs = c(0.1, 0.9)))
  summarised <- summary(loss_fit)
  for (object in list(loss_fit, summarised)) {
    utils::capture.output(returned <- withVisible(print(object)))
    expect_false(returned$visible)
    expect_identical(returned$value, object)
    for (digits in list("a", 0, NA, 2.5)) {
      expect_error(print(object, digits = digits),
        "`digits` must be a single whole number", fixed = TRUE)
    }
  }
  exact <- short_fit(update(fixed_fit, . ~ ., engine = "exact", iter = 200))
  expect_output(print(exact), "Engine: exact", fixed = TRUE)
  expect_output(print(fixed_fit), "Engine: fast", fixed = TRUE)
})

test_that("print and summary say how many rows were dropped for missing values", {
  gappy <- tree_growth
  gappy$dbh[c(3, 8, 20)] <- NA
  cases <- list(
    list(na.omit, "(3 observations deleted due to missingness)"),
    list(na.exclude, "(3 observations deleted due to missingness)"))
  for (case in cases) {
    fit <- convergence_warnings(demography(growth ~ dbh, data = gappy,
      chains = 2, iter = 200, seed = 35, na.action = case[[1]]))$value
    expect_output(print(fit), case[[2]], fixed = TRUE)
    expect_output(print(summary(fit)), case[[2]], fixed = TRUE)
    expect_identical(summary(fit)$n_missing, 3L)
  }
  one <- convergence_warnings(deforestation(lost ~ distance_road,
    data = transform(forest_loss, distance_road = replace(distance_road, 7,
      NA)), interval = "years", chains = 2, iter = 200, seed = 36))$value
  expect_output(print(one), "(1 observation deleted due to missingness)",
    fixed = TRUE)
  expect_false(any(grepl("missingness", utils::capture.output(
    print(fixed_fit)))))
})

test_that("the summary table is computed from the pooled draws", {
  for (fit in list(loss_fit, fixed_fit)) {
    table <- summary(fit, probs = c(0.1, 0.9))$parameters
    draws <- stacked(fit, "coefficient_draws")
    if (inherits(fit, "sylvetra_demography")) {
      draws <- cbind(draws,
        sigma = sqrt(as.vector(stacked(fit, "variance_draws"))))
    }
    expect_identical(rownames(table), colnames(draws))
    expect_identical(names(table), c("mean", "sd", "10%", "90%", "rhat",
      "ess_bulk", "ess_tail", "mcse"))
    expect_equal(table$mean, unname(colMeans(draws)))
    expect_equal(table$sd, unname(apply(draws, 2, sd)))
    expect_equal(table[["90%"]], unname(apply(draws, 2, quantile, 0.9)))
  }
})

test_that("the extractors agree with the draws", {
  for (fit in list(loss_fit, fixed_fit, mixed_fit)) {
    draws <- stacked(fit, "coefficient_draws")
    expect_equal(fixef(fit), colMeans(draws))
    expect_equal(vcov(fit), cov(draws))
    expect_identical(nobs(fit), nrow(fit$model))
  }
  expect_equal(formula(mixed_fit), growth ~ dbh + light + (1 + light | plot),
    ignore_formula_env = TRUE)
  # stats passes these arguments to any model (as.formula() passes `env`,
  # step() and add1() `use.fallback`).
  expect_identical(as.formula(mixed_fit), formula(mixed_fit))
  expect_identical(nobs(loss_fit, use.fallback = TRUE), nobs(loss_fit))
  expect_equal(sigma(fixed_fit),
    mean(sqrt(stacked(fixed_fit, "variance_draws"))))

  # The fixed model's fitted values are the linear predictor at the mean
  # coefficients.
  expect_equal(unname(fitted(fixed_fit)),
    unname(drop(fixed_fit$sampler_data$design %*% coef(fixed_fit))))
  expect_equal(unname(residuals(fixed_fit)),
    tree_growth$growth - unname(fitted(fixed_fit)))

  # The mixed model's add every draw's group effects: the effects of group
  # g are columns g (intercept) and 24 + g (light slope) of the flattened
  # draws.
  effects <- do.call(rbind, lapply(1:2, function(k) {
    matrix(group_draws(mixed_fit, k), nrow(mixed_fit$chains[[k]]$coefficient_draws))
  }))
  group <- as.integer(tree_growth$plot)
  coefficients <- stacked(mixed_fit, "coefficient_draws")
  by_hand <- vapply(seq_len(nrow(tree_growth)), function(i) {
    mean(coefficients %*% mixed_fit$sampler_data$design[i, ] + effects[, group[i]] +
      effects[, 24 + group[i]] * tree_growth$light[i])
  }, double(1))
  expect_equal(unname(fitted(mixed_fit)), by_hand)

  # The deforestation model's are the loss probabilities over each unit's
  # own interval.
  coefficients <- stacked(loss_fit, "coefficient_draws")
  theta <- plogis(coefficients %*% t(loss_fit$sampler_data$design))
  by_hand <- unname(colMeans(1 - (1 - theta)^rep(forest_loss$years,
    each = nrow(theta))))
  expect_equal(unname(fitted(loss_fit)), by_hand)
  expect_equal(unname(residuals(loss_fit)), forest_loss$lost - by_hand)
})

test_that("draws convert to posterior and coda, chain by chain", {
  draws <- posterior::as_draws_array(mixed_fit)
  variables <- c("(Intercept)", "dbh", "light", "sd_plot__(Intercept)",
    "sd_plot__light", "cor_plot__(Intercept)__light", "sigma")
  expect_s3_class(draws, "draws_array")
  expect_identical(dim(draws), c(150L, 2L, 7L))
  expect_identical(posterior::variables(draws), variables)
  chain <- mixed_fit$chains[[2]]
  covariance <- chain$random_covariance_draws
  expect_equal(as.vector(draws[, 2, "light"]),
    unname(chain$coefficient_draws[, "light"]))
  expect_equal(as.vector(draws[, 2, "sd_plot__light"]), sqrt(covariance[, 4]))
  expect_equal(as.vector(draws[, 2, "cor_plot__(Intercept)__light"]),
    covariance[, 3] / sqrt(covariance[, 1] * covariance[, 4]))
  expect_equal(as.vector(draws[, 2, "sigma"]), sqrt(chain$variance_draws))

  with_effects <- posterior::as_draws_array(mixed_fit, random_effects = TRUE)
  expect_identical(dim(with_effects), c(150L, 2L, 7L + 48L))
  expect_equal(as.vector(with_effects[, 1, "r_plot[P05,light]"]),
    group_draws(mixed_fit, 1)[, 5, 2])

  frame <- posterior::as_draws_df(loss_fit)
  expect_s3_class(frame, "draws_df")
  expect_identical(nrow(frame), 300L)
  expect_identical(frame$.chain, rep(1:2, each = 150))
  expect_equal(frame$elevation, stacked(loss_fit, "coefficient_draws")[,
    "elevation"], ignore_attr = TRUE)

  chains <- as.mcmc.list(fixed_fit)
  expect_s3_class(chains, "mcmc.list")
  expect_identical(coda::nchain(chains), 2L)
  expect_identical(coda::niter(chains), 150L)
  expect_identical(coda::varnames(chains), c("(Intercept)", "dbh", "light",
    "speciesoak", "speciespine", "sigma"))
  expect_identical(stats::start(chains[[1]]), 151)
})

test_that("plot draws traces and densities of the chosen parameters", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(loss_fit))
  expect_identical(plot(mixed_fit, variables = c("light", "sigma")),
    mixed_fit)
  # rstanarm's names choose the parameters rather than reach graphics.
  traced <- new.env()
  traced$names <- NULL
  suppressMessages(trace(coda::traceplot, bquote(assign("names",
    c(get("names", envir = .(traced)), coda::varnames(x)),
    envir = .(traced))), print = FALSE, where = asNamespace("coda")))
  on.exit(suppressMessages(untrace(coda::traceplot,
    where = asNamespace("coda"))), add = TRUE)
  cases <- list(
    list(pars = "light", regex_pars = NULL, shown = "light"),
    list(pars = NULL, regex_pars = "^sd_", shown = c("sd_plot__(Intercept)",
      "sd_plot__light")),
    list(pars = "sigma", regex_pars = "^cor_", shown = c("sigma",
      "cor_plot__(Intercept)__light")))
  for (case in cases) {
    traced$names <- NULL
    expect_no_warning(plot(mixed_fit, pars = case$pars,
      regex_pars = case$regex_pars))
    expect_identical(traced$names, case$shown)
  }
  expect_error(plot(mixed_fit, pars = "slope"), "`pars` names `slope`")
})
