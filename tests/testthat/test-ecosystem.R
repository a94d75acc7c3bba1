# The packages around a Bayesian fit (emmeans, insight, bayestestR,
# parameters, performance, broom) on fits of sylvetra, against the same
# calls on rstanarm's fit of the same data.

fixed_fit <- demography(growth ~ dbh + light + species, data = tree_growth,
  chains = 2, seed = 71, progress = FALSE)
loss_fit <- deforestation(lost ~ distance_road + protected,
  data = forest_loss, interval = "years", chains = 2, seed = 72,
  progress = FALSE)

# rstanarm's fit of the regression of `fixed_fit`, made once.
reference_fit <- local({
  fit <- NULL
  function() {
    skip_if_not_installed("rstanarm")
    if (is.null(fit)) {
      fit <<- suppressMessages(rstanarm::stan_glm(growth ~ dbh + light +
        species, data = tree_growth, chains = 2, iter = 1000, refresh = 0,
        seed = 73))
    }
    fit
  }
})

test_that("emmeans gives posterior marginal means and contrasts from the draws", {
  skip_if_not_installed("emmeans")
  reference <- as.data.frame(emmeans::emmeans(reference_fit(), ~ species))
  means <- emmeans::emmeans(fixed_fit, ~ species)
  shown <- as.data.frame(means)
  expect_identical(names(shown), names(reference))
  expect_identical(shown$species, reference$species)
  expect_equal(shown$emmean, reference$emmean, tolerance = 0.02)
  draws <- as.matrix(emmeans::as.mcmc.emmGrid(means))
  expect_identical(nrow(draws), 2L * fixed_fit$settings$n_retained)
  beta <- stacked(fixed_fit, "coefficient_draws")
  at_means <- colMeans(tree_growth[c("dbh", "light")])
  expect_equal(unname(draws[, 1]), unname(drop(beta[, 1:3] %*%
    c(1, at_means))))
  pairs <- as.data.frame(emmeans::contrast(means, "pairwise"))
  expect_equal(pairs$estimate[2], median(-beta[, "speciespine"]))

  chances <- as.data.frame(emmeans::emmeans(loss_fit, ~ protected,
    at = list(protected = 0:1), type = "response"))
  loss_beta <- stacked(loss_fit, "coefficient_draws")
  at_distance <- mean(forest_loss$distance_road)
  expect_equal(chances$response, c(
    median(plogis(loss_beta[, 1] + loss_beta[, 2] * at_distance)),
    median(plogis(loss_beta %*% c(1, at_distance, 1)))))
})

test_that("insight finds the draws and the kind of model", {
  skip_if_not_installed("insight")
  reference <- reference_fit()
  draws <- insight::get_parameters(fixed_fit)
  expect_identical(names(draws), names(insight::get_parameters(reference)))
  expect_equal(as.matrix(draws), stacked(fixed_fit, "coefficient_draws"),
    ignore_attr = TRUE)
  expect_identical(names(insight::get_parameters(fixed_fit, effects = "all")),
    colnames(as.matrix(fixed_fit)))
  expect_identical(insight::find_parameters(fixed_fit)$conditional,
    insight::find_parameters(reference)$conditional)
  fields <- c("is_bayesian", "is_linear", "is_binomial", "is_mixed",
    "family", "link_function", "n_obs")
  expect_identical(insight::model_info(fixed_fit)[fields],
    insight::model_info(reference)[fields])
  mixed <- suppressWarnings(demography(growth ~ dbh + (1 | plot),
    data = tree_growth, chains = 2, iter = 300, seed = 74))
  expect_true(insight::model_info(mixed)$is_mixed)
  crossed <- suppressWarnings(demography(growth ~ dbh + (1 + dbh | plot) +
    (1 | species), data = tree_growth, chains = 2, iter = 300, seed = 74))
  expect_identical(insight::find_random(crossed)$random, c("plot", "species"))
  expect_identical(insight::find_random_slopes(crossed)$random, "dbh")
  expect_equal(insight::find_formula(crossed)$conditional,
    growth ~ dbh, ignore_formula_env = TRUE)
  expect_identical(insight::find_random(mixed)$random, "plot")
  expect_null(insight::find_random(fixed_fit))
  loss_info <- insight::model_info(loss_fit)
  expect_true(loss_info$is_binomial && loss_info$is_bayesian)
})

test_that("bayestestR, parameters and performance summarise the posterior as for rstanarm", {
  skip_if_not_installed("bayestestR")
  skip_if_not_installed("parameters")
  skip_if_not_installed("performance")
  reference <- reference_fit()
  statistics <- summary(fixed_fit)$parameters
  cases <- list(
    describe_posterior = bayestestR::describe_posterior,
    model_parameters = parameters::model_parameters)
  # Called from outside the package, as a user calls them: from here,
  # within the package's namespace, parameters' model_parameters() would
  # find the package's own generic of that name first.
  as_user <- function(f, fit) eval(quote(f(fit)), list(f = f, fit = fit),
    globalenv())
  for (name in names(cases)) {
    ours <- as.data.frame(as_user(cases[[name]], fixed_fit))
    theirs <- as.data.frame(cases[[name]](reference))
    expect_identical(ours$Parameter, theirs$Parameter, label = name)
    expect_equal(ours$Median, theirs$Median, tolerance = 0.03, label = name)
    expect_equal(ours$Median, unname(apply(stacked(fixed_fit,
      "coefficient_draws"), 2, median)), label = name)
    expect_equal(ours$Rhat, statistics[ours$Parameter, "rhat"], label = name)
    expect_true(all(c("CI_low", "pd", "Rhat", "ESS") %in% names(ours)),
      label = name)
  }
  ours <- performance::r2(fixed_fit)
  theirs <- performance::r2(reference)
  expect_s3_class(ours, "r2_bayes")
  expect_equal(ours$R2_Bayes, theirs$R2_Bayes, tolerance = 0.03)
  expect_gt(performance::r2(loss_fit)$R2_Bayes, 0)
})

test_that("check_model() checks a demography fit through its least-squares counterpart", {
  skip_if_not_installed("performance")
  skip_if_not_installed("lme4")
  checked <- performance::check_model(fixed_fit)
  expect_s3_class(checked, "check_model")
  reference <- performance::check_model(stats::lm(growth ~ dbh + light +
    species, data = tree_growth))
  expect_equal(checked$QQ, reference$QQ)
  mixed <- demography(growth ~ dbh + (1 | plot), data = tree_growth,
    seed = 74, progress = FALSE)
  expect_s3_class(performance::check_model(mixed), "check_model")
  expect_error(performance::check_model(loss_fit), "frequentist counterpart")
})

test_that("posterior_interval(), family() and glance() answer as for rstanarm", {
  reference <- if (requireNamespace("rstanarm", quietly = TRUE)) {
    reference_fit()
  }
  intervals <- posterior_interval(fixed_fit, prob = 0.8)
  draws <- as.matrix(fixed_fit)
  expect_identical(dimnames(intervals), list(colnames(draws),
    c("10%", "90%")))
  expect_equal(intervals[, 2], apply(draws, 2, quantile, 0.9,
    names = FALSE))
  expect_identical(rownames(posterior_interval(fixed_fit, pars = "dbh",
    regex_pars = "^species")), c("dbh", "speciesoak", "speciespine"))
  expect_error(posterior_interval(fixed_fit, prob = 1),
    "`prob` must be a single probability in (0, 1)", fixed = TRUE)
  if (!is.null(reference)) {
    expect_identical(dimnames(posterior_interval(fixed_fit)),
      dimnames(posterior_interval(reference)))
  }
  expect_identical(family(fixed_fit)$family, "gaussian")
  expect_identical(unlist(family(loss_fit)[c("family", "link")]),
    c(family = "binomial", link = "logit"))
  skip_if_not_installed("generics")
  summary_row <- generics::glance(fixed_fit)
  expect_identical(names(summary_row), c("algorithm", "pss", "nobs", "sigma"))
  expect_equal(summary_row$pss, 2 * fixed_fit$settings$n_retained)
  expect_equal(summary_row$sigma, sigma(fixed_fit))
  expect_identical(names(generics::glance(loss_fit)),
    c("algorithm", "pss", "nobs"))
})

test_that("shinystan takes a fit, its method set when shinystan is loaded", {
  skip_if_not_installed("shinystan")
  explorer <- shinystan::as.shinystan(fixed_fit, model_name = "growth")
  expect_s4_class(explorer, "shinystan")
  expect_identical(explorer@param_names, colnames(as.matrix(fixed_fit)))
  expect_equal(explorer@posterior_sample, as.array(fixed_fit),
    ignore_attr = TRUE)
  expect_identical(explorer@model_name, "growth")
})
