# The generics of posterior, rstantools, bayesplot, lme4/nlme, generics and
# stats on the three fits, checked against computations from the stored
# draws.

# Short chains: the fits are fixtures of the methods, not converged.
quiet <- function(code) suppressWarnings(code)
loss_fit <- quiet(deforestation(lost ~ distance_road + elevation,
  data = forest_loss, interval = "years", chains = 2, iter = 300, seed = 41))
fixed_fit <- quiet(demography(growth ~ dbh + light + species,
  data = tree_growth, chains = 2, iter = 300, seed = 42))
mixed_fit <- quiet(demography(growth ~ dbh + light + (1 + light | plot),
  data = tree_growth, chains = 2, iter = 300, seed = 43))
fits <- list(loss = loss_fit, fixed = fixed_fit, mixed = mixed_fit)

test_that("every draws format of posterior and base R holds the same draws", {
  for (fit in fits) {
    reference <- as.array(fit)
    expect_identical(dimnames(reference)[[3]],
      colnames(sylvetra:::model_parameters(fit, fit$chains[[1]])))
    expect_equal(reference[, 2, 1], unname(fit$chains[[2]]$coefficient_draws[, 1]))
    flat <- as.matrix(fit)
    expect_identical(dim(flat), c(300L, dim(reference)[3]))
    expect_equal(flat[151:300, ], reference[, 2, ], ignore_attr = TRUE)
    expect_equal(as.data.frame(fit), as.data.frame(flat, optional = TRUE))
    conversions <- list(as_draws = "draws_array",
      as_draws_array = "draws_array", as_draws_df = "draws_df",
      as_draws_matrix = "draws_matrix", as_draws_list = "draws_list",
      as_draws_rvars = "draws_rvars")
    for (name in names(conversions)) {
      draws <- getExportedValue("posterior", name)(fit)
      expect_s3_class(draws, conversions[[name]])
      expect_identical(posterior::nchains(draws), 2L, label = name)
      expect_equal(unclass(posterior::as_draws_matrix(draws)), flat,
        ignore_attr = TRUE, label = name)
    }
  }
  effects <- posterior::as_draws_rvars(mixed_fit, random_effects = TRUE)
  expect_identical(posterior::ndraws(effects), 300L)
  expect_identical(ncol(as.matrix(mixed_fit, random_effects = TRUE)),
    7L + 48L)
})

test_that("the base R formats keep the parameters asked for and refuse other arguments", {
  all_draws <- as.matrix(mixed_fit, random_effects = TRUE)
  cases <- list(
    list(list(pars = "sigma"), "sigma"),
    list(list(variable = c("sigma", "dbh")), c("sigma", "dbh")),
    list(list(regex_pars = "^sd_"), c("sd_plot__(Intercept)",
      "sd_plot__light")),
    list(list(pars = "dbh", regex_pars = c("^cor_", "P02")),
      c("dbh", "cor_plot__(Intercept)__light", "r_plot[P02,(Intercept)]",
        "r_plot[P02,light]")))
  for (case in cases) {
    arguments <- c(list(mixed_fit, random_effects = TRUE), case[[1]])
    kept <- do.call(as.matrix, arguments)
    expect_identical(kept, all_draws[, case[[2]], drop = FALSE])
    expect_identical(dimnames(do.call(as.array, arguments))[[3]], case[[2]])
    expect_identical(names(do.call(as.data.frame, arguments)), case[[2]])
  }
  refused <- list(
    list(quote(as.matrix(mixed_fit, pars = "sigma2")),
      "`pars` names `sigma2`, which is not among the parameters"),
    list(quote(as.array(mixed_fit, variable = "r_plot[P02,light]")),
      "(group effects need `random_effects = TRUE`)"),
    list(quote(as.data.frame(loss_fit, regex_pars = "^sd")),
      "`regex_pars` (\"^sd\") matches none of the parameters"),
    list(quote(as.matrix(loss_fit, pars = "elevation", variable = "elevation")),
      "`variable` and `pars` both name the parameters"),
    list(quote(as.matrix(loss_fit, parameters = "elevation")),
      "`parameters`"),
    list(quote(as.data.frame(fixed_fit, inc_warmup = TRUE)), "`inc_warmup`"))
  for (case in refused) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = case[[2]])
  }
})

# A model fitted by stats with its coefficients replaced by `coefficients`,
# whose predict() then forms the design and the linear predictor its own way.
stats_reference <- function(model, coefficients) {
  model$coefficients[] <- coefficients
  model
}

test_that("linear predictors, expected and new outcomes of the deforestation model", {
  coefficients <- stacked(loss_fit, "coefficient_draws")
  reference <- stats::glm(lost ~ distance_road + elevation, family = binomial,
    data = forest_loss)
  newdata <- data.frame(distance_road = c(0.5, 4), elevation = 2)
  linear <- posterior_linpred(loss_fit)
  expect_identical(dim(linear), c(300L, nrow(forest_loss)))
  expect_equal(predict(loss_fit, type = "link", summary = FALSE), linear)
  expected <- posterior_epred(loss_fit)
  expect_identical(posterior_linpred(loss_fit, transform = TRUE), expected)
  ten_years <- posterior_epred(loss_fit, newdata, interval = 10)
  expect_equal(ten_years, predict(loss_fit, newdata, interval = 10,
    summary = FALSE))
  # The chance of a loss within k whole years of a yearly chance theta is
  # that of a first loss in at most k trials, pgeom(k - 1, theta).
  for (draw in c(1, 137, 300)) {
    draw_model <- stats_reference(reference, coefficients[draw, ])
    expect_equal(linear[draw, ], predict(draw_model, forest_loss),
      ignore_attr = TRUE, tolerance = 1e-12)
    theta <- predict(draw_model, forest_loss, type = "response")
    expect_equal(expected[draw, ], stats::pgeom(forest_loss$years - 1, theta),
      ignore_attr = TRUE, tolerance = 1e-12)
    theta_new <- predict(draw_model, newdata, type = "response")
    expect_equal(posterior_epred(loss_fit, newdata, interval = 1)[draw, ],
      theta_new, ignore_attr = TRUE, tolerance = 1e-12)
    expect_equal(ten_years[draw, ], stats::pgeom(9, theta_new),
      ignore_attr = TRUE, tolerance = 1e-12)
  }
  # Linear in the coefficients: the mean over the draws is the prediction
  # at their mean.
  expect_equal(colMeans(linear), predict(stats_reference(reference,
    colMeans(coefficients)), forest_loss), ignore_attr = TRUE,
    tolerance = 1e-12)

  set.seed(1)
  before <- .Random.seed
  outcomes <- posterior_predict(loss_fit, seed = 5)
  expect_identical(.Random.seed, before)
  expect_identical(outcomes, posterior_predict(loss_fit, seed = 5))
  expect_type(outcomes, "integer")
  expect_true(all(outcomes %in% 0:1))
  # 150000 Bernoulli draws: their mean is within 0.005 of the mean chance.
  expect_equal(mean(outcomes), mean(expected),
    tolerance = 0.005 / mean(expected))
  over_ten <- posterior_predict(loss_fit, newdata, interval = 10, seed = 5)
  expect_equal(colMeans(over_ten), colMeans(posterior_epred(loss_fit,
    newdata, interval = 10)), tolerance = 0.2)
  errors <- predictive_error(loss_fit, seed = 5)
  expect_equal(errors, -sweep(outcomes, 2, forest_loss$lost),
    ignore_attr = TRUE)
  labelled <- transform(newdata, lost = c(TRUE, FALSE), years = c(2, 8))
  expect_equal(predictive_error(loss_fit, labelled, seed = 5),
    -sweep(posterior_predict(loss_fit, labelled, seed = 5), 2, c(1, 0)))
  expect_error(predictive_error(loss_fit, newdata),
    "`newdata` has no column for the outcome `lost`", fixed = TRUE)
})

test_that("the mean predictions of the fixed demography model are lm's at each draw", {
  coefficients <- stacked(fixed_fit, "coefficient_draws")
  reference <- stats::lm(growth ~ dbh + light + species, data = tree_growth)
  newdata <- data.frame(dbh = c(12, 55), light = c(0.9, 0.1),
    species = factor(c("oak", "beech"), levels(tree_growth$species)))
  fitted_draws <- predict(fixed_fit, summary = FALSE)
  new_draws <- predict(fixed_fit, newdata, summary = FALSE)
  for (draw in c(1, 222)) {
    draw_model <- stats_reference(reference, coefficients[draw, ])
    expect_equal(fitted_draws[draw, ], predict(draw_model, tree_growth),
      ignore_attr = TRUE, tolerance = 1e-12)
    expect_equal(new_draws[draw, ], predict(draw_model, newdata),
      ignore_attr = TRUE, tolerance = 1e-12)
  }
})

test_that("new responses of the demography models carry the residual noise", {
  for (fit in fits[c("fixed", "mixed")]) {
    mean_draws <- predict(fit, summary = FALSE)
    expect_identical(posterior_epred(fit), mean_draws)
    expect_identical(posterior_linpred(fit), mean_draws)
    responses <- posterior_predict(fit, seed = 3)
    expect_identical(responses, predict(fit, summary = FALSE, seed = 3,
      prediction = TRUE))
    noise <- responses - mean_draws
    sigma <- sqrt(stacked(fit, "variance_draws"))
    # Scaled by its draw's sigma the noise is standard normal: 111000
    # values, whose variance is within 0.02 of 1.
    expect_equal(var(as.vector(noise / as.vector(sigma))), 1,
      tolerance = 0.02)
    expect_equal(predictive_error(fit, seed = 3),
      -sweep(responses, 2, tree_growth$growth), ignore_attr = TRUE)
  }
  newdata <- data.frame(dbh = 30, light = 0.5, plot = c("P01", "new"))
  expect_identical(dim(posterior_predict(mixed_fit, newdata, seed = 1)),
    c(300L, 2L))
  expect_identical(posterior_predict(mixed_fit, newdata,
    random_effects = FALSE, seed = 1)[, 1],
    posterior_predict(mixed_fit, newdata[c(1, 1), ], random_effects = FALSE,
      seed = 1)[, 1])
})

test_that("predict() of demography gives a prediction interval beside that of the mean", {
  newdata <- data.frame(dbh = c(20, 40), light = 0.5, species = "oak")
  summary <- predict(fixed_fit, newdata, prediction = TRUE, seed = 2)
  expect_named(summary, c("mean", "lower", "upper", "prediction_lower",
    "prediction_upper"))
  expect_equal(summary[1:3], predict(fixed_fit, newdata))
  expect_true(all(summary$prediction_lower < summary$lower &
    summary$prediction_upper > summary$upper))
  # With 300 draws the 95% interval of a new tree spans about 2 * 1.96
  # residual standard deviations.
  width <- summary$prediction_upper - summary$prediction_lower
  expect_equal(width, rep(2 * 1.96 * sigma(fixed_fit), 2), tolerance = 0.15)
  expect_identical(predict(fixed_fit, newdata, type = "link"),
    predict(fixed_fit, newdata))
  expect_error(predict(fixed_fit, type = "probability"),
    "`type` must be one of \"response\", \"link\"", fixed = TRUE)
  expect_error(predict(loss_fit, type = "terms"),
    "`type` must be one of \"response\", \"link\"", fixed = TRUE)
})

test_that("prior_summary() shows the priors as given and as adjusted", {
  shown <- utils::capture.output(print(prior_summary(mixed_fit)))
  expect_true(any(grepl("Specified: default (scale = 2.5)", shown,
    fixed = TRUE)))
  expect_true(any(grepl("^  Adjusted: shape = [0-9.e-]+, rate = ", shown)))
  expect_true(any(grepl("sd of each effect ~ half-t(df, A)", shown,
    fixed = TRUE)))
  expect_true(any(grepl("Adjusted: df = 2, A =", shown, fixed = TRUE)))
  expect_true(any(grepl("the intercept's at their means", shown,
    fixed = TRUE)))
  summary <- prior_summary(mixed_fit)
  expect_identical(summary$adjusted, mixed_fit$prior)
  expect_identical(summary$specified, demography_prior())

  given <- quiet(demography(growth ~ dbh, data = tree_growth, chains = 1,
    iter = 100, seed = 1, prior = demography_prior(variance_shape = 2,
      coefficient_mean = c(0, 0.1))))
  shown <- utils::capture.output(print(prior_summary(given)))
  expect_true(any(grepl(
    "Specified: coefficient_mean = 0.0 0.1; coefficient_covariance = default",
    shown, fixed = TRUE)))
  expect_true(any(grepl(
    "Specified: variance_shape = 2; variance_rate = default", shown,
    fixed = TRUE)))
  expect_false(any(grepl("Omega", shown)))
  loss_shown <- utils::capture.output(print(prior_summary(loss_fit)))
  expect_false(any(grepl("sigma", loss_shown)))
  expect_identical(prior_summary(loss_fit)$adjusted$coefficient_mean,
    loss_fit$prior$coefficient_mean)
})

test_that("fixef(), ranef() and VarCorr() give posterior means in lme4's layout", {
  expect_equal(fixef(mixed_fit),
    colMeans(stacked(mixed_fit, "coefficient_draws")))
  effects <- ranef(mixed_fit)
  expect_named(effects, "plot")
  expect_identical(dim(effects$plot), c(24L, 2L))
  expect_identical(rownames(effects$plot), levels(tree_growth$plot))
  expect_equal(effects$plot[5, "light"],
    mean(group_draws(mixed_fit, 1)[, 5, 2]) / 2 +
      mean(group_draws(mixed_fit, 2)[, 5, 2]) / 2)

  components <- VarCorr(mixed_fit)
  covariance <- stacked(mixed_fit, "random_covariance_draws")
  expect_equal(unname(attr(components$plot, "stddev")),
    colMeans(sqrt(covariance[, c(1, 4)])))
  expect_equal(attr(components$plot, "correlation")[2, 1],
    mean(covariance[, 2] / sqrt(covariance[, 1] * covariance[, 4])))
  # The matrix, its attributes, the printed table and tidy() are one
  # summary: posterior means of the sds and correlations.
  expect_equal(sqrt(diag(components$plot)),
    attr(components$plot, "stddev"))
  expect_equal(cov2cor(components$plot),
    attr(components$plot, "correlation"), ignore_attr = TRUE)
  expect_equal(attr(components, "sc"), sigma(mixed_fit))
  tidied <- generics::tidy(mixed_fit, effects = "ran_pars")
  expect_equal(tidied$estimate, c(unname(attr(components$plot, "stddev")),
    attr(components$plot, "correlation")[2, 1], sigma(mixed_fit)))
  shown <- utils::capture.output(print(components))
  expect_match(shown[1], "Groups +Name +Std.Dev. +Corr")
  expect_match(shown[4], "^ Residual")

  # coef(): each group's coefficients, the fixed effects plus its own.
  coefficients <- coef(mixed_fit)
  expect_named(coefficients, "plot")
  expect_identical(dimnames(coefficients$plot),
    list(levels(tree_growth$plot), names(fixef(mixed_fit))))
  expect_equal(coefficients$plot$dbh, rep(fixef(mixed_fit)[["dbh"]], 24))
  expect_equal(coefficients$plot$light,
    fixef(mixed_fit)[["light"]] + effects$plot$light)

  skip_if_not_installed("lme4")
  expect_identical(lme4::fixef(mixed_fit), fixef(mixed_fit))
  reference <- lme4::lmer(growth ~ dbh + light + (1 + light | plot),
    data = tree_growth)
  expect_identical(dimnames(coefficients$plot),
    dimnames(coef(reference)$plot))
  expect_lt(max(abs(as.matrix(coefficients$plot) -
    as.matrix(coef(reference)$plot))), 0.5)
  frame <- as.data.frame(lme4::VarCorr(mixed_fit))
  expect_equal(frame$sdcor[c(1, 2, 4)],
    c(unname(attr(components$plot, "stddev")), sigma(mixed_fit)))
})

test_that("the extractors refuse what the model does not have", {
  cases <- list(
    list(quote(ranef(fixed_fit)), "ranef() needs the mixed demography model"),
    list(quote(VarCorr(loss_fit)), "VarCorr() needs the mixed demography model"),
    list(quote(sigma(loss_fit)),
      "the deforestation model has no residual standard deviation"),
    list(quote(model.matrix(fixed_fit, type = "random")),
      "`type` must be \"fixed\" for a fit without group effects"),
    list(quote(residuals(fixed_fit, type = "deviance")),
      "`type` must be one of \"response\", \"pearson\""),
    list(quote(generics::tidy(loss_fit, effects = "ran_vals")),
      "tidy() needs the mixed demography model"),
    list(quote(generics::tidy(loss_fit, effects = "random")),
      "`effects` must be any of \"fixed\", \"ran_pars\", \"ran_vals\""),
    list(quote(generics::tidy(mixed_fit, conf.level = 95)),
      "`conf.level` must be a single probability between 0 and 1"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
      label = case[[2]])
  }
})

test_that("sigma(), the model's frame, design, terms and log-likelihood", {
  expect_equal(sigma(fixed_fit), mean(sqrt(stacked(fixed_fit,
    "variance_draws"))))
  expect_length(sigma(mixed_fit), 1)
  expect_identical(model.frame(mixed_fit), mixed_fit$model)
  expect_identical(model.matrix(loss_fit), loss_fit$sampler_data$design)
  expect_identical(colnames(model.matrix(mixed_fit, type = "random")),
    c("(Intercept)", "light"))
  expect_identical(attr(terms(mixed_fit), "term.labels"), c("dbh", "light"))
  expect_identical(attr(terms(mixed_fit, fixed.only = FALSE), "term.labels"),
    c("dbh", "light", "plot"))
  for (case in list(list(loss_fit, 3), list(fixed_fit, 6))) {
    fit <- case[[1]]
    value <- logLik(fit)
    criterion <- dic(fit, type = "plugin")
    expect_equal(as.numeric(value),
      -(criterion[["deviance"]] - criterion[["pD"]]) / 2)
    expect_identical(attr(value, "df"), case[[2]])
    expect_equal(AIC(value), -2 * as.numeric(value) + 2 * case[[2]])
  }
})

# The marginal log-density of y with dense per-group covariance matrices.
dense_marginal <- function(data, beta, covariance, variance) {
  residual <- data$response - drop(data$design %*% beta)
  groups <- split(seq_along(residual), data$group_index)
  sum(vapply(groups, function(rows) {
    z <- data$random_design[rows, , drop = FALSE]
    v <- z %*% covariance %*% t(z) + diag(variance, length(rows))
    r <- residual[rows]
    -0.5 * (length(rows) * log(2 * pi) +
      as.numeric(determinant(v)$modulus) + sum(r * solve(v, r)))
  }, double(1)))
}

test_that("logLik() of the mixed model integrates the group effects out", {
  value <- logLik(mixed_fit)
  expect_identical(attr(value, "df"), 7)
  expect_identical(attr(value, "nobs"), nobs(mixed_fit))
  means <- list(beta = fixef(mixed_fit),
    covariance = matrix(colMeans(stacked(mixed_fit,
      "random_covariance_draws")), 2),
    variance = mean(stacked(mixed_fit, "variance_draws")))
  expect_equal(as.numeric(value), do.call(dense_marginal,
    c(list(mixed_fit$sampler_data), means)), tolerance = 1e-12)
  # Not the plug-in deviance given the group effects, which dic() keeps.
  plugin <- dic(mixed_fit, type = "plugin")
  expect_lt(as.numeric(value), -(plugin[["deviance"]] - plugin[["pD"]]) / 2 -
    10)
  expect_equal(BIC(value), -2 * as.numeric(value) + 7 * log(nobs(mixed_fit)))

  # One random intercept, with unequal groups, at arbitrary values.
  data <- mixed_fit$sampler_data
  data$random_design <- data$random_design[, 1, drop = FALSE]
  expect_equal(sylvetra:::marginal_log_likelihood(data, 24L, c(1, 0.02, 0.4),
    matrix(0.3), 0.5), dense_marginal(data, c(1, 0.02, 0.4), matrix(0.3),
    0.5), tolerance = 1e-12)

  # lme4's maximum-likelihood fit: the same value at its estimates.
  skip_if_not_installed("lme4")
  ml <- lme4::lmer(growth ~ dbh + light + (1 + light | plot),
    data = tree_growth, REML = FALSE)
  covariance <- matrix(as.vector(lme4::VarCorr(ml)$plot), 2)
  expect_equal(sylvetra:::marginal_log_likelihood(mixed_fit$sampler_data, 24L,
    unname(lme4::fixef(ml)), covariance, sigma(ml)^2),
    as.numeric(logLik(ml)), tolerance = 1e-12)
})

test_that("Pearson residuals divide by the outcome's standard deviation", {
  chance <- fitted(loss_fit)
  expect_equal(residuals(loss_fit, type = "pearson"),
    (forest_loss$lost - chance) / sqrt(chance * (1 - chance)))
  expect_equal(residuals(mixed_fit, type = "pearson"),
    residuals(mixed_fit) / sigma(mixed_fit))
  expect_identical(residuals(fixed_fit, type = "response"),
    residuals(fixed_fit))
})

test_that("tidy() gives broom.mixed's columns with posterior summaries", {
  table <- generics::tidy(mixed_fit)
  expect_named(table, c("effect", "group", "term", "estimate", "std.error",
    "conf.low", "conf.high"))
  expect_identical(table$term, c("(Intercept)", "dbh", "light",
    "sd__(Intercept)", "sd__light", "cor__(Intercept).light",
    "sd__Observation"))
  expect_identical(table$group, c(NA, NA, NA, "plot", "plot", "plot",
    "Residual"))
  draws <- as.matrix(mixed_fit)
  expect_equal(table$estimate, unname(colMeans(draws)))
  expect_equal(table$std.error, unname(apply(draws, 2, sd)))
  expect_equal(table$conf.high, unname(apply(draws, 2, quantile, 0.975)))
  narrow <- generics::tidy(mixed_fit, conf.level = 0.9)
  expect_equal(narrow$conf.low, unname(apply(draws, 2, quantile, 0.05)))

  values <- generics::tidy(mixed_fit, effects = "ran_vals", conf.int = FALSE)
  expect_named(values, c("effect", "group", "level", "term", "estimate",
    "std.error"))
  expect_identical(nrow(values), 48L)
  expect_equal(values$estimate[values$level == "P05" &
    values$term == "light"], ranef(mixed_fit)$plot["P05", "light"])

  expect_identical(generics::tidy(loss_fit)$effect, rep("fixed", 3))
  expect_identical(generics::tidy(fixed_fit)$term[6], "sd__Observation")
  expect_identical(nrow(generics::tidy(loss_fit, effects = "ran_pars")), 0L)
  skip_if_not_installed("broom.mixed")
  expect_identical(broom.mixed::tidy(mixed_fit), table)
})

test_that("pp_check() compares the outcome with draws of new outcomes", {
  skip_if_not_installed("bayesplot")
  plot <- bayesplot::pp_check(fixed_fit, ndraws = 10, seed = 1)
  expect_s3_class(plot, "ggplot")
  layers <- ggplot2::ggplot_build(plot)$data
  expect_identical(length(unique(layers[[1]]$group)), 10L)
  expect_s3_class(bayesplot::pp_check(loss_fit, type = "bars", seed = 1),
    "ggplot")
  # rstanarm's names of the arguments.
  for (plotfun in c("hist", "ppc_hist")) {
    histograms <- bayesplot::pp_check(fixed_fit, plotfun = plotfun,
      nreps = 3, seed = 1)
    expect_identical(sort(unique(histograms$data$rep_id)), 1:3)
    expect_true(inherits(histograms$layers[[1]]$geom, "GeomBar"))
  }
  expect_error(bayesplot::pp_check(fixed_fit, type = "hist",
    plotfun = "hist"), "`type` and `plotfun` both name the plot")
  expect_error(bayesplot::pp_check(loss_fit, type = "nonsense"),
    "`ppc_nonsense` is not one", fixed = TRUE)
})

test_that("bayesplot's rhat() and neff_ratio() give the summary's diagnostics", {
  skip_if_not_installed("bayesplot")
  for (name in names(fits)) {
    fit <- fits[[name]]
    table <- summary(fit)$parameters
    expect_equal(bayesplot::rhat(fit), stats::setNames(table$rhat,
      rownames(table)), label = name)
    expect_equal(bayesplot::neff_ratio(fit), stats::setNames(table$ess_bulk /
      300, rownames(table)), label = name)
  }
  expect_s3_class(bayesplot::mcmc_rhat(bayesplot::rhat(mixed_fit)), "ggplot")
  expect_s3_class(bayesplot::mcmc_neff(bayesplot::neff_ratio(loss_fit)),
    "ggplot")
  expect_error(bayesplot::rhat(loss_fit, pars = "x"),
    "does not take the argument `pars`", fixed = TRUE)
})

test_that("the summary table fits 80 columns, as R wraps a table", {
  withr_width <- options(width = 80)
  on.exit(options(withr_width))
  for (fit in fits) {
    shown <- utils::capture.output(print(summary(fit)))
    table <- shown[seq(grep("mean", shown)[1], grep("DIC", shown) - 2)]
    expect_lt(max(nchar(table)), 80)
    expect_identical(sum(grepl("mcse", shown)), 1L)
  }
})

test_that("density plots say how many draws they show", {
  labels <- function(...) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    grDevices::dev.control("enable")
    plot(loss_fit, variables = "elevation", ...)
    items <- grDevices::recordPlot()[[1]]
    text <- unlist(lapply(items, function(item) {
      Filter(is.character, unlist(item[[2]]))
    }))
    grep("^N = ", text, value = TRUE)
  }
  expect_match(labels(), "^N = 300 draws of 2 chains in all, bandwidth")
  expect_identical(unname(labels(combine_chains = FALSE)),
    "N = 150 draws per chain, one density per chain")
})
