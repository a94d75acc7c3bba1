# The deforestation model with group effects: its sampler on simulated
# clustered data, its predictions for known and new groups, and what its
# fits answer.

simulate_regions <- function(n, groups, seed, beta = c(-2, 0.7), sd = 0.6,
                             interval = stats::runif(n, 1, 5)) {
  set.seed(seed)
  region <- sample(groups, n, replace = TRUE)
  effects <- stats::rnorm(groups, 0, sd)
  x <- stats::rnorm(n)
  theta <- stats::plogis(beta[1] + beta[2] * x + effects[region])
  lost <- stats::rbinom(n, 1, 1 - (1 - theta)^interval)
  data.frame(lost, x, years = interval, region = factor(region))
}

fit_regions <- function(formula, data, iter = 2000, ...) {
  deforestation(formula, data = data, interval = "years", chains = 2,
    iter = iter, seed = 7, progress = FALSE, ...)
}

regions <- simulate_regions(2000, 40, seed = 61)
region_fit <- fit_regions(lost ~ x + (1 | region), regions)

test_that("the sampler recovers the coefficients and the spread of the group effects", {
  draws <- as.matrix(region_fit)
  truth <- c("(Intercept)" = -2, x = 0.7, "sd_region__(Intercept)" = 0.6)
  means <- colMeans(draws)[names(truth)]
  sds <- apply(draws, 2, stats::sd)[names(truth)]
  expect_true(all(abs(means - truth) < 3 * sds),
    label = paste(format(means, digits = 3), collapse = ", "))
  # Without the group effects the intercept's interval is too narrow.
  plain <- deforestation(lost ~ x, data = regions, interval = "years",
    chains = 2, iter = 1000, seed = 7, progress = FALSE)
  expect_gt(sds[["(Intercept)"]],
    1.5 * stats::sd(as.matrix(plain)[, "(Intercept)"]))
  expect_true(all(summary(region_fit)$parameters[, "rhat"] < 1.02))
})

test_that("with intervals of one the posterior agrees with glmer's logistic fit", {
  skip_if_not_installed("lme4")
  data <- simulate_regions(3000, 30, seed = 62, interval = rep(1, 3000))
  fit <- fit_regions(lost ~ x + (1 | region), data)
  reference <- lme4::glmer(lost ~ x + (1 | region), data = data,
    family = stats::binomial)
  draws <- as.matrix(fit)
  sds <- apply(draws, 2, stats::sd)
  fixed <- lme4::fixef(reference)
  expect_true(all(abs(colMeans(draws)[names(fixed)] - fixed) <
    0.5 * sds[names(fixed)]))
  spread <- attr(lme4::VarCorr(reference)$region, "stddev")[[1]]
  expect_equal(mean(draws[, "sd_region__(Intercept)"]), spread,
    tolerance = 0.15)
})

test_that("two terms, one with a slope, recover their spreads and correlation", {
  set.seed(63)
  n <- 4000
  region <- sample(40, n, replace = TRUE)
  district <- sample(12, n, replace = TRUE)
  x <- stats::rnorm(n)
  covariance <- matrix(c(0.5^2, 0.5 * 0.3 * 0.6, 0.5 * 0.3 * 0.6, 0.3^2), 2)
  effects <- matrix(stats::rnorm(80), 40) %*% chol(covariance)
  other <- stats::rnorm(12, 0, 0.4)
  years <- stats::runif(n, 1, 6)
  theta <- stats::plogis(-2.5 + 0.5 * x + effects[region, 1] +
    effects[region, 2] * x + other[district])
  data <- data.frame(lost = stats::rbinom(n, 1, 1 - (1 - theta)^years), x,
    years, region = factor(region), district = factor(district))
  fit <- fit_regions(lost ~ x + (1 + x | region) + (1 | district), data,
    iter = 4000)
  draws <- as.matrix(fit)
  expect_identical(colnames(draws), c("(Intercept)", "x",
    "sd_region__(Intercept)", "sd_region__x", "cor_region__(Intercept)__x",
    "sd_district__(Intercept)"))
  truth <- c(-2.5, 0.5, 0.5, 0.3, 0.6, 0.4)
  means <- colMeans(draws)
  sds <- apply(draws, 2, stats::sd)
  expect_true(all(abs(means - truth) < 3 * sds),
    label = paste(format(means, digits = 3), collapse = ", "))
  expect_identical(names(ranef(fit)), c("region", "district"))
  expect_identical(dim(ranef(fit)$region), c(40L, 2L))
})

test_that("the same seed gives the same draws, and each draw's deviance is its log-likelihood's", {
  again <- fit_regions(lost ~ x + (1 | region), regions)
  expect_identical(again$chains, region_fit$chains)
  pointwise <- log_lik(region_fit)
  expect_equal(-2 * rowSums(pointwise),
    sylvetra:::pooled_draws(region_fit, "deviance_draws"), tolerance = 1e-9)
})

test_that("a continued chain starts from the state its last draw left", {
  continued <- suppressWarnings(update(region_fit, iter = 100))
  before <- sylvetra:::pooled_draws(region_fit, "deviance_draws")
  first <- vapply(continued$chains, function(chain) chain$deviance_draws[1],
    double(1))
  expect_true(all(first < stats::quantile(before, 0.999)))
})

test_that("predictions add the effects of known groups and draw those of new ones", {
  draws <- as.matrix(region_fit)
  effects <- sylvetra:::pooled_draws(region_fit, "effect_draws")
  newdata <- data.frame(x = c(0.5, 0.5, -1, 2), years = 3,
    region = c("4", "new", "new", "other"))
  link <- predict(region_fit, newdata, type = "link", summary = FALSE,
    seed = 1)
  fixed <- draws[, "(Intercept)"] + draws[, "x"] %o% newdata$x
  expect_equal(unname(link[, 1]), unname(fixed[, 1] + effects[, 4]))
  # The rows of one new group share its effect; another has its own.
  expect_equal(unname(link[, 2] - fixed[, 2]), unname(link[, 3] - fixed[, 3]))
  expect_gt(mean(abs((link[, 4] - fixed[, 4]) - (link[, 2] - fixed[, 2]))),
    0.1)
  expect_equal(mean((link[, 2] - fixed[, 2])^2),
    mean(draws[, "sd_region__(Intercept)"]^2), tolerance = 0.15)
  expect_identical(predict(region_fit, newdata, type = "link",
    summary = FALSE, seed = 1), link)
  without <- predict(region_fit, newdata, type = "link", summary = FALSE,
    re.form = NA)
  expect_equal(unname(without), unname(fixed))
  chance <- predict(region_fit, newdata, summary = FALSE, seed = 1,
    interval = 2)
  expect_equal(unname(chance), unname(1 - (1 - stats::plogis(link))^2))
  expect_identical(dim(posterior_predict(region_fit, newdata, seed = 2)),
    c(nrow(draws), 4L))
})

test_that("the group-effect methods answer as for the mixed demography model", {
  means <- colMeans(as.matrix(region_fit))
  expect_equal(coef(region_fit)$region$x, rep(fixef(region_fit)[["x"]], 40))
  expect_equal(coef(region_fit)$region[["(Intercept)"]],
    fixef(region_fit)[["(Intercept)"]] + ranef(region_fit)$region[[1]])
  expect_equal(attr(VarCorr(region_fit)$region, "stddev")[[1]],
    means[["sd_region__(Intercept)"]])
  expect_false(any(grepl("Residual", utils::capture.output(
    print(VarCorr(region_fit))))))
  skip_if_not_installed("generics")
  rows <- generics::tidy(region_fit, effects = "ran_pars")
  expect_identical(rows$term, "sd__(Intercept)")
  expect_identical(generics::glance(region_fit)$ngrps, 40L)
  expect_output(print(prior_summary(region_fit)),
    "Group-effect covariance Omega of `region`")
  expect_output(print(summary(region_fit)),
    "Acceptance rates after burn-in, per chain")
  skip_if_not_installed("insight")
  expect_identical(insight::find_random(region_fit)$random, "region")
})

test_that("options the sampler with group effects does not take are refused", {
  cases <- list(
    list(list(kernel = "mixture"), "`kernel` must be NULL with group effects"),
    list(list(base_variance = diag(2)),
      "`base_variance` must be NULL with group effects"))
  for (case in cases) {
    expect_error(do.call(fit_regions, c(list(lost ~ x + (1 | region),
      regions), case[[1]])), case[[2]], fixed = TRUE)
  }
  expect_error(deforestation(lost ~ x, data = regions, interval = "years",
    prior = deforestation_prior(random_sd_scale = 1)),
    "the prior sets `random_sd_scale`, the prior of the group effects",
    fixed = TRUE)
})

test_that("a direct call of the sampler checks what the table does not", {
  arguments <- list(outcome = c(1L, 0L, 0L, 1L), design_matrix = matrix(1, 4),
    interval = rep(1, 4), term_index = matrix(c(0L, 0L, 1L, 1L)),
    term_designs = list(matrix(1, 4)), term_groups = 2L, prior_mean = 0,
    prior_covariance = diag(1), covariance_prior = list(list(
      family = "huang_wand", df = 2, sd_scale = 1, transform = diag(1))),
    start = 0, start_covariance = list(diag(1)), iterations = 100L,
    burn_in = 50L, thinning = 1L, seed = 1L)
  call <- function(...) {
    do.call(sylvetra:::run_native_model, c(list("deforestation_groups"),
      utils::modifyList(arguments, list(...)), engine = "fast"))
  }
  cases <- list(
    list(list(outcome = c(2L, 0L, 0L, 1L)),
      "`outcome` must be 4 values that are each 0 or 1"),
    list(list(interval = c(1, 0, 1, 1)),
      "`interval` must be finite and positive for every unit"),
    list(list(start_effects = 1), "`start_effects`"),
    list(list(term_index = matrix(c(0L, 0L, 1L, 2L))), "`term_index` must be"))
  for (case in cases) {
    expect_error(do.call(call, case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_error(quietly(call()), NA)
})
