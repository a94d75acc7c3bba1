# Every check of the front end stops before any chain runs, with a message
# that names the argument and says what to change.

loss <- function(formula = lost ~ distance_road + elevation,
                 data = forest_loss, interval = "years", chains = 1,
                 iter = 100, seed = 1, ...) {
  short_fit(deforestation(formula, data = data, interval = interval,
    chains = chains, iter = iter, seed = seed, ...))
}

growth <- function(formula = growth ~ light + (1 + light | plot),
                   data = tree_growth, ...) {
  short_fit(demography(formula, data = data, chains = 1, iter = 100,
    seed = 1, ...))
}

# A call kept unevaluated, with the message it must stop with.
case <- function(call, message) {
  list(call = substitute(call), message = message)
}

test_that("bad model inputs are refused with a message naming them", {
  three_levels <- forest_loss
  three_levels$lost <- factor(rep(c("a", "b", "c"), length.out = 500))
  counts <- forest_loss
  counts$lost[1] <- 2
  zero_interval <- forest_loss
  zero_interval$years[c(4, 9)] <- 0
  factor_response <- tree_growth
  factor_response$growth <- factor(tree_growth$growth > 3)
  cases <- list(
    case(loss(data = as.matrix(forest_loss)), "`data` must be a data frame"),
    case(loss(formula = ~distance_road),
      "`formula` must be a two-sided formula such as `y ~ x`"),
    case(loss(formula = "lost ~ distance_road"),
      "`formula` must be a two-sided formula"),
    case(deforestation(lost ~ distance_road, data = forest_loss),
      "`interval` is missing: give the name of a column of `data`"),
    case(deforestation(lost ~ distance_road, data = forest_loss,
      interval = years), paste0("`interval` must be the name of a column ",
      "of `data` in quotes, such as `interval = \"years\"`")),
    case(demography(growth ~ light), paste0("`data` is missing: give the ",
      "data frame holding the variables of `formula`")),
    case(loss(interval = "duration"),
      "`interval` must be the name of a column of `data`, a numeric vector or a difftime"),
    case(loss(interval = c(1, 2)),
      "`interval` must be numeric or a difftime, with one value or 500 (one per row of `data`)"),
    case(loss(data = zero_interval),
      "`interval` must be positive and finite for every unit; it is not in row(s) 4, 9"),
    case(loss(data = three_levels),
      "the outcome `lost` must have two levels, not 3"),
    case(loss(data = counts),
      "the outcome `lost` must be 0/1, logical or a factor with two levels"),
    case(loss(subset = years > 20),
      "no rows of `data` are left after `subset` and `na.action`"),
    case(growth(data = factor_response),
      "the response `growth` must be a numeric vector"),
    case(loss(prior = demography_prior()),
      "`prior` must be NULL or the result of deforestation_prior()"),
    case(growth(prior = deforestation_prior()),
      "`prior` must be NULL or the result of demography_prior()"),
    case(loss(base_variance = diag(2)), "`base_variance` must be a 3 x 3 matrix"),
    case(loss(base_variance = -diag(3)),
      "`base_variance` must be a positive-definite matrix"),
    case(loss(start = c(0, 0)), "`start` must be of length 3, not 2"),
    case(loss(chains = 2, start = list(c(0, 0, 0))),
      "`start` must be a vector of 3 starting coefficients or a list of 2 such vectors"),
    case(loss(proposal_scale = 0),
      "`proposal_scale` must be a single finite non-zero number"))
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE,
      label = case$message)
  }
})

test_that("settings outside the sampler's limits say what to change", {
  cases <- list(
    case(loss(chains = 0), "`chains` must be a single whole number >= 1"),
    case(loss(chains = 1.5), "`chains` must be a single whole number >= 1"),
    case(loss(iter = 99),
      "`iter` must be a single whole number of at least 100 (burn-in included), not 99: raise `iter`"),
    case(loss(thin = 0), "`thin` must be a single whole number >= 1"),
    case(loss(burnin = -1), "`burnin` must be a single whole number >= 0"),
    case(loss(iter = 200, burnin = 200),
      "`burnin` (200) must be less than `iter` (200), which counts the burn-in: lower `burnin` or raise `iter`"),
    case(loss(iter = 200, burnin = 55, thin = 10),
      "`burnin` (55) must be a multiple of `thin` (10): use `burnin = 50` or `burnin = 60`"),
    case(loss(iter = 105, burnin = 100, thin = 10),
      "`iter` (105) must be at least `burnin` + `thin` (110) so that a draw is kept"),
    case(loss(seed = -1),
      "`seed` must be NULL or a single whole number in 0 ... 2^32 - 1"),
    case(loss(seed = 2^32),
      "`seed` must be NULL or a single whole number in 0 ... 2^32 - 1"),
    case(loss(seed = 1.5),
      "`seed` must be NULL or a single whole number in 0 ... 2^32 - 1"),
    case(loss(verbose = NA), "`verbose` must be TRUE or FALSE"),
    case(loss(progress = "yes"), "`progress` must be TRUE or FALSE"),
    case(growth(keep_group_draws = NA),
      "`keep_group_draws` must be TRUE or FALSE"),
    case(loss(chains = 1000, iter = 2e9),
      "keeping 1000000000 draws of 4 values in each of 1000 chains needs"),
    case(demography(growth ~ dbh + (1 + light | plot), data = tree_growth,
      chains = 1000, iter = 2e9, thin = 2),
      "raise `thin` or lower `iter`"))
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE,
      label = case$message)
  }
})

test_that("bad priors are refused when set or when fitted", {
  cases <- list(
    case(deforestation_prior(coefficient_mean = NA),
      "`coefficient_mean` must be NULL or numeric with no missing or infinite values"),
    case(deforestation_prior(scale = 0), "`scale` must be a single positive finite number"),
    case(demography_prior(variance_shape = -1),
      "`variance_shape` must be a single positive finite number"),
    case(demography_prior(variance_rate = c(1, 2)),
      "`variance_rate` must be a single positive finite number"),
    case(demography_prior(random_covariance_df = 2.5),
      "`random_covariance_df` must be a single whole number >= 0"),
    case(loss(prior = deforestation_prior(coefficient_mean = c(0, 1))),
      "`coefficient_mean` must be one number or 3 (one for each of `(Intercept)`, `distance_road`, `elevation`)"),
    case(loss(prior = deforestation_prior(
      coefficient_mean = c(a = 0, b = 0, c = 0))),
      "`coefficient_mean` names `a`, `b`, `c`, which are not coefficients of the model; its coefficients are `(Intercept)`, `distance_road`, `elevation`"),
    case(loss(prior = deforestation_prior(coefficient_covariance = c(1, 0, 1))),
      "`coefficient_covariance` must be positive variances"),
    case(loss(prior = deforestation_prior(
      coefficient_covariance = matrix(c(1, 2, 0, 1), 2))),
      "`coefficient_covariance` must be a 3 x 3 matrix"),
    case(growth(prior = demography_prior(random_covariance_df = 1,
      random_covariance = "inverse_wishart")),
      "`random_covariance_df` (1) must be at least the number of effects per group (2) for a proper prior: raise it"),
    case(growth(prior = demography_prior(random_covariance_df = 0)),
      "`random_covariance_df` (0) must be at least 1 for the hierarchical prior of the group-effect covariance: raise it"),
    case(growth(prior = demography_prior(
      random_covariance_scale = matrix(c(1, 2, 2, 1), 2))),
      "`random_covariance_scale` must be a positive-definite matrix"),
    case(demography_prior(random_covariance = "wishart"),
      "`random_covariance` must be NULL, \"huang_wand\" or \"inverse_wishart\""),
    case(demography_prior(random_sd_scale = c(1, 0)),
      "`random_sd_scale` must be NULL or positive numbers"),
    case(demography_prior(random_sd_scale = 1, random_covariance_scale = 1),
      "`random_covariance_scale` (of the inverse Wishart) and `random_sd_scale` (of the hierarchical prior) belong to different priors: give one of them"),
    case(demography_prior(random_covariance = "huang_wand",
      random_covariance_scale = 1),
      "`random_covariance_scale` is not a setting of `random_covariance = \"huang_wand\"`"),
    case(growth(prior = demography_prior(random_sd_scale = c(1, 2, 3))),
      "`random_sd_scale` must be one number or 2 (one for each of `(Intercept)`, `light`)"))
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE,
      label = case$message)
  }
})

test_that("methods refuse what they cannot do", {
  fit <- loss()
  cases <- list(
    case(update(fit, chain = 3),
      "update() continues the chains of a fit (arguments `iter`, `burnin`, `thin`, `seed`, `append`, `verbose`, `progress`) and does not take `chain`; to change the model, give a new formula"),
    case(update(fit, . ~ ., append = TRUE),
      "with a new formula update() fits the model again: drop `append`"),
    case(update(fit, thin = 2, append = TRUE),
      "`append = TRUE` needs the thinning of the fit (1): set `thin = 1` or `append = FALSE`"),
    case(update(fit, iter = 50), "`iter` must be a single whole number of at least 100"),
    case(summary(fit, probs = 1.5), "`probs` must be probabilities in [0, 1]"),
    case(dic(fit, type = "pd"), "`type` must be one of \"variance\", \"plugin\""),
    case(plot(fit, variables = "slope"),
      "`variables` must be names among `(Intercept)`, `distance_road`, `elevation`"),
    case(posterior::as_draws_array(fit, random_effects = NA),
      "`random_effects` must be TRUE or FALSE"))
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE,
      label = case$message)
  }
})

test_that("methods name the arguments they do not take", {
  loss_fit <- loss()
  growth_fit <- growth()
  cases <- list(
    case(predict(loss_fit, intervall = 5),
      "predict() does not take the argument `intervall`; it takes `object`, `newdata`, `interval`, `summary`, `level`"),
    case(predict(loss_fit, random_effect = FALSE, se.fit = TRUE),
      "predict() does not take the arguments `random_effect`, `se.fit`"),
    case(predict(growth_fit, se.fit = TRUE),
      "predict() does not take the argument `se.fit`"),
    case(coef(loss_fit, 2), "coef() does not take the argument `2` (unnamed)"),
    case(summary(growth_fit, digit = 2),
      "summary() does not take the argument `digit`; it takes `object`, `probs`"),
    case(dic(loss_fit, tpe = "plugin"),
      "dic() does not take the argument `tpe`"),
    case(sigma(growth_fit, use.fallback = TRUE),
      "sigma() does not take the argument `use.fallback`"))
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE,
      label = case$message)
  }
  methods <- list(print = print, summary = summary, coef = coef,
    vcov = vcov, fitted = fitted, residuals = residuals, nobs = nobs,
    formula = formula, dic = dic, log_lik = log_lik,
    as_draws_array = posterior::as_draws_array,
    as_draws_df = posterior::as_draws_df,
    as.mcmc.list = as.mcmc.list, predict = predict)
  for (name in names(methods)) {
    expect_error(methods[[name]](growth_fit, bogus = 1),
      sprintf("%s() does not take the argument `bogus`", name), fixed = TRUE)
  }
  printed <- summary(loss_fit)
  expect_error(print(printed, bogus = 1),
    "print() does not take the argument `bogus`", fixed = TRUE)
})
