# The default priors scaled to the data, explicit priors reaching the
# samplers, and the posterior mode behind the deforestation sampler's
# starting values and proposal.

test_that("the default deforestation prior is scaled to the data", {
  fit <- short_fit(deforestation(lost ~ distance_road + protected,
    data = forest_loss, interval = "years", chains = 1, iter = 100,
    seed = 1))
  distance <- forest_loss$distance_road
  m <- c(mean(distance), mean(forest_loss$protected))
  # A 0/1 covariate is scaled by the difference of its values, 1.
  slope_variance <- c((2.5 / sd(distance))^2, 2.5^2)
  crude_rate <- 1 - (1 - mean(forest_loss$lost))^(1 / mean(forest_loss$years))
  expected <- matrix(0, 3, 3)
  expected[1, 1] <- 2.5^2 + sum(m^2 * slope_variance)
  expected[1, 2:3] <- expected[2:3, 1] <- -m * slope_variance
  expected[2, 2] <- slope_variance[1]
  expected[3, 3] <- slope_variance[2]
  expect_equal(unname(fit$prior$coefficient_mean), c(qlogis(crude_rate), 0, 0))
  expect_equal(unname(fit$prior$coefficient_covariance), expected)
  expect_identical(rownames(fit$prior$coefficient_covariance),
    c("(Intercept)", "distance_road", "protected"))

  tighter <- short_fit(deforestation(lost ~ distance_road + protected,
    data = forest_loss, interval = "years", chains = 1, iter = 100, seed = 1,
    prior = deforestation_prior(scale = 1)))
  expect_equal(tighter$prior$coefficient_covariance,
    fit$prior$coefficient_covariance / 2.5^2)

  no_intercept <- short_fit(deforestation(lost ~ 0 + distance_road,
    data = forest_loss, interval = "years", chains = 1, iter = 100,
    seed = 1))
  expect_equal(unname(no_intercept$prior$coefficient_covariance),
    matrix((2.5 / sd(distance))^2))
  expect_equal(unname(no_intercept$prior$coefficient_mean), 0)
})

test_that("the default demography priors are scaled to the data", {
  fit <- short_fit(demography(growth ~ dbh + (1 + light | plot),
    data = tree_growth, chains = 1, iter = 100, seed = 1))
  y <- tree_growth$growth
  dbh <- tree_growth$dbh
  slope_variance <- (2.5 * sd(y) / sd(dbh))^2
  expect_equal(unname(fit$prior$coefficient_mean), c(mean(y), 0))
  expect_equal(unname(fit$prior$coefficient_covariance), matrix(c(
    (2.5 * sd(y))^2 + mean(dbh)^2 * slope_variance, -mean(dbh) * slope_variance,
    -mean(dbh) * slope_variance, slope_variance), 2))
  # The residual variance prior builds on the residual variance with an
  # intercept and a slope per plot.
  residual <- residuals(lm(growth ~ dbh, data = tree_growth))
  within <- lm(residual ~ 0 + plot + plot:light, data = tree_growth)
  expect_identical(fit$prior$variance_shape, 1)
  expect_equal(fit$prior$variance_rate, sigma(within)^2)
  # The group-effect covariance: half-t(2) priors on the sds of the
  # intercept at the mean light and of the slope, with scales of half the
  # response's spread over the columns' spreads.
  light <- tree_growth$light
  expect_identical(fit$prior$random_covariance, "huang_wand")
  expect_identical(fit$prior$random_covariance_df, 2)
  expect_equal(unname(fit$prior$random_sd_scale), sd(y) / 2 / c(1, sd(light)))
  expect_equal(unname(fit$prior$random_sd_transform),
    matrix(c(1, 0, -mean(light), 1), 2))
  expect_null(fit$prior$random_covariance_scale)
  # The inverse Wishart, asked for or on the exact engine: its scale
  # multiplies the residual variance by half the inverse of the
  # random-effect design's information per plot.
  w <- unname(cbind(1, light))
  inverse_wishart <- suppressWarnings(demography(growth ~ dbh + (1 + light | plot),
    data = tree_growth, chains = 1, iter = 100, seed = 1,
    prior = demography_prior(random_covariance = "inverse_wishart")))
  exact <- suppressWarnings(demography(growth ~ dbh + (1 + light | plot),
    data = tree_growth, chains = 1, iter = 100, seed = 1, engine = "exact"))
  for (resolved in list(inverse_wishart$prior, exact$prior)) {
    expect_identical(resolved$random_covariance, "inverse_wishart")
    expect_identical(resolved$random_covariance_df, 3)
    expect_equal(unname(resolved$random_covariance_scale),
      sigma(within)^2 * solve(crossprod(w) / nlevels(tree_growth$plot)) / 2)
    expect_null(resolved$random_sd_scale)
  }
  # Short runs: only the resolved prior matters here.
  fixed <- suppressWarnings(demography(growth ~ dbh, data = tree_growth,
    chains = 1, iter = 100, seed = 1))
  expect_equal(fixed$prior$variance_rate, sigma(lm(growth ~ dbh,
    data = tree_growth))^2)

  # Centring the slope's covariate carries either prior along, as it
  # carries the group effects: S = A S_c A' with the centring map A, and
  # the hierarchical prior is the same on the centred effects.
  centred_data <- transform(tree_growth, light = light - mean(light))
  centred_prior <- function(prior) {
    suppressWarnings(demography(growth ~ dbh + (1 + light | plot),
      data = centred_data, chains = 1, iter = 100, seed = 1,
      prior = prior))$prior
  }
  centring <- matrix(c(1, 0, -mean(tree_growth$light), 1), 2)
  expect_equal(inverse_wishart$prior$random_covariance_scale, centring %*%
    centred_prior(demography_prior(random_covariance = "inverse_wishart"))$
      random_covariance_scale %*% t(centring), ignore_attr = TRUE)
  centred <- centred_prior(NULL)
  expect_equal(centred$random_sd_scale, fit$prior$random_sd_scale)
  expect_equal(unname(centred$random_sd_transform), diag(2),
    tolerance = 1e-12)
})

test_that("the default demography priors leave lm's and lmer's answers", {
  # R^2 of 0.98: the residual variance prior must not inflate sigma, nor
  # with it the coefficients' uncertainty (an informative one did by 57 %).
  trees_fit <- demography(log(Volume) ~ log(Girth) + log(Height),
    data = datasets::trees, chains = 2, iter = 4000, seed = 1)
  least_squares <- lm(log(Volume) ~ log(Girth) + log(Height),
    data = datasets::trees)
  # With a flat prior the posterior mean of sigma exceeds lm's by about
  # 3 % on 28 residual degrees of freedom, the sds by as much.
  expect_equal(sigma(trees_fit) / sigma(least_squares), 1.03, tolerance = 0.03)
  expect_equal(unname(sqrt(diag(vcov(trees_fit)) /
    diag(vcov(least_squares)))), rep(1.03, 3), tolerance = 0.06)

  # Slopes of covariates far from zero with intercept-slope correlations
  # near -1: a prior on the group effects at the covariate's zero pulled the
  # correlation toward 0 and moved the between-group effects.
  set.seed(7)
  subjects <- 24
  effects <- matrix(rnorm(2 * subjects), subjects) %*%
    chol(matrix(c(9, -0.6, -0.6, 0.0625), 2))
  subject <- rep(seq_len(subjects), each = 4)
  treated <- rep(rbinom(subjects, 1, 0.5), each = 4)
  age <- rep(c(8, 10, 12, 14), subjects)
  simulated <- data.frame(age, treated, subject = factor(subject),
    size = 17 + 0.66 * age - 2 * treated + effects[subject, 1] +
      effects[subject, 2] * age + rnorm(4 * subjects, sd = 1.3))
  chicks <- as.data.frame(datasets::ChickWeight)
  cases <- list(
    list(formula = size ~ age + treated + (1 + age | subject),
      data = simulated, between = "treated"),
    list(formula = weight ~ Time + Diet + (1 + Time | Chick), data = chicks,
      between = c("Diet2", "Diet3", "Diet4")))
  for (case in cases) {
    reference <- lme4::lmer(case$formula, data = case$data)
    correlation <- attr(lme4::VarCorr(reference)[[1]], "correlation")[1, 2]
    sds <- attr(lme4::VarCorr(reference)[[1]], "stddev")
    # Runs of a fixed length, which end short of the convergence target;
    # the tolerances allow for their Monte Carlo error.
    fit <- suppressWarnings(demography(case$formula, data = case$data,
      chains = 4, iter = 2000, seed = 2))
    estimates <- summary(fit)$parameters
    group_rows <- grep("^(sd|cor)_", rownames(estimates))
    group_estimates <- estimates$mean[group_rows]
    expect_lt(max(abs(group_estimates[1:2] / sds - 1)), 0.25)
    # The posterior mean of a correlation near -1 lies inside lmer's mode:
    # -0.80 (sd 0.25) against -0.90 in the simulation, whose truth is -0.8.
    expect_lt(abs(group_estimates[3] - correlation), 0.15)
    standard_errors <- sqrt(diag(as.matrix(vcov(reference))))[case$between]
    shift <- (fixef(fit)[case$between] - lme4::fixef(reference)[case$between]) /
      standard_errors
    expect_lt(max(abs(shift)), 0.35)
    expect_lt(max(sqrt(diag(vcov(fit)))[case$between] / standard_errors),
      1.4)
  }
})

test_that("the default variance priors keep chains moving where the data cannot part them", {
  # With one observation per group only the sum of the residual and the
  # group-effect variance is learnt; a prior of vanishing weight let the
  # residual variance drift toward zero with chains that hardly moved.
  set.seed(3)
  singles <- data.frame(plot = factor(1:50), growth = rnorm(50, sd = 2))
  fit <- demography(growth ~ 1 + (1 | plot), data = singles, seed = 1)
  convergence <- summary(fit)$parameters[c("sd_plot__(Intercept)", "sigma"),
    c("rhat", "ess_bulk")]
  expect_lt(max(convergence$rhat), 1.03)
  expect_gt(min(convergence$ess_bulk), 200)
})

test_that("explicit priors reach the samplers", {
  # Priors far tighter than the likelihood fix the posterior at their values
  # (the random walk starts there, as its steps are as small as the prior).
  loss <- short_fit(deforestation(lost ~ distance_road + elevation,
    data = forest_loss, interval = "years", chains = 1, iter = 400, seed = 2,
    start = c(-2, -1, 0.5), prior = deforestation_prior(
      coefficient_mean = c(elevation = 0.5, distance_road = -1,
        `(Intercept)` = -2),
      coefficient_covariance = 1e-6)))
  expect_equal(unname(coef(loss)), c(-2, -1, 0.5), tolerance = 1e-3)

  covariance <- diag(c(1e-6, 1e-6))
  dimnames(covariance) <- list(c("light", "(Intercept)"),
    c("light", "(Intercept)"))
  fixed <- short_fit(demography(growth ~ light, data = tree_growth, chains = 1,
    iter = 400, seed = 3,
    prior = demography_prior(coefficient_mean = c(3, 0.25),
      coefficient_covariance = covariance,
      variance_shape = 1e6, variance_rate = 4e6)))
  expect_equal(unname(coef(fixed)), c(3, 0.25), tolerance = 1e-3)
  expect_equal(sigma(fixed), 2, tolerance = 1e-3)

  mixed <- short_fit(demography(growth ~ light + (1 + light | plot),
    data = tree_growth, chains = 1, iter = 400, seed = 4,
    prior = demography_prior(random_covariance_df = 1e4,
      random_covariance_scale = matrix(c(0.09, 0.03, 0.03, 0.04), 2))))
  estimates <- summary(mixed)$parameters$mean
  names(estimates) <- rownames(summary(mixed)$parameters)
  expect_equal(unname(estimates[c("sd_plot__(Intercept)", "sd_plot__light",
    "cor_plot__(Intercept)__light")]), c(0.3, 0.2, 0.5), tolerance = 0.01)
})

test_that("starting values and proposal come from the posterior mode", {
  # The forest data, and a steep slope whose linear predictor reaches -40,
  # where the literal log-likelihood is not finite.
  set.seed(11)
  steep <- data.frame(x = runif(2000, 0, 14), years = 1)
  steep$lost <- rbinom(2000, 1, plogis(2 - 3 * steep$x))
  cases <- list(
    list(formula = lost ~ distance_road + elevation + protected,
      data = forest_loss),
    list(formula = lost ~ x, data = steep))
  for (case in cases) {
    fit <- short_fit(deforestation(case$formula, data = case$data,
      interval = "years", chains = 1, iter = 100, seed = 5))
    x <- fit$sampler_data$design
    mean <- fit$prior$coefficient_mean
    precision <- solve(fit$prior$coefficient_covariance)
    log_likelihood <- function(beta) {
      eta <- drop(x %*% beta)
      kept <- case$data$years * plogis(eta, lower.tail = FALSE, log.p = TRUE)
      sum(ifelse(case$data$lost == 1, log(-expm1(kept)), kept))
    }
    log_posterior <- function(beta) {
      log_likelihood(beta) - 0.5 * sum((beta - mean) * (precision %*%
        (beta - mean)))
    }
    optimum <- optim(unname(mean), log_posterior, method = "BFGS",
      control = list(fnscale = -1, reltol = 1e-15, maxit = 1000))
    mode <- fit$posterior_mode
    expect_equal(unname(mode$coefficients), optimum$par, tolerance = 1e-4)
    # The proposal's base is the inverse curvature of the log-likelihood
    # alone, so that the core's (Sigma^-1 + B^-1)^-1 is the posterior's.
    information <- -optimHess(mode$coefficients, log_likelihood)
    expect_equal(unname(solve(fit$base_variance)), unname(information),
      tolerance = 1e-4)
    expect_equal(unname(mode$covariance),
      unname(solve(information + precision)), tolerance = 1e-4)
  }
})

test_that("the sums over units for the mode and the deviances match the unit terms", {
  # Predictors from -800 to 800: theta and 1 - theta round to 0 at the ends,
  # and lost units there have a chance of loss that rounds to 0.
  x <- cbind(1, seq(-20, 20, length.out = 23))
  outcome <- rep(c(1L, 0L, 0L, 1L, 1L), length.out = 23)
  interval <- rep(c(1, 2.5, 10), length.out = 23)
  unit_sums <- function(beta) {
    eta <- drop(x %*% beta)
    theta <- plogis(eta)
    g <- interval * theta
    kept <- interval * plogis(eta, lower.tail = FALSE, log.p = TRUE)
    loss <- -expm1(kept)
    lost <- outcome == 1
    ratio <- ifelse(loss == 0, 1, g * (1 - loss) / loss)
    slope <- ifelse(lost, ratio, -g)
    weight <- ifelse(lost, ifelse(loss == 0, 0, ratio * (g / loss -
      (1 - theta))), g * (1 - theta))
    log_likelihood <- ifelse(lost, ifelse(kept > -1e-100,
      log(interval) + plogis(eta, log.p = TRUE), log(loss)), kept)
    list(log_likelihood = sum(log_likelihood),
      gradient = drop(crossprod(x, slope)),
      information = crossprod(x * sqrt(pmax(weight, 0))))
  }
  betas <- rbind(c(0, 0), c(-3, 0.4), c(1, -40), c(-2, 40))
  for (k in seq_len(nrow(betas))) {
    expected <- unit_sums(betas[k, ])
    for (block in c(65536L, 4L, 1L)) {
      terms <- sylvetra:::exposure_terms(outcome, x, interval, betas[k, ],
        block = block)
      expect_equal(terms, expected, tolerance = 1e-12)
    }
  }
  data <- list(outcome = outcome, design = x, interval = interval)
  expected <- -2 * apply(betas, 1, function(beta)
    unit_sums(beta)$log_likelihood)
  expect_equal(sylvetra:::deviance_at(betas, data), expected,
    tolerance = 1e-12)
  chunk_option <- options(sylvetra.chunk_size = 10)
  on.exit(options(chunk_option))
  expect_equal(sylvetra:::deviance_at(betas, data), expected,
    tolerance = 1e-12)
})

test_that("a covariate that separates the outcome leaves the chains moving", {
  # No loss observed inside the protected areas: the likelihood keeps rising
  # as the protected coefficient falls, and only the prior bounds it.
  separated <- forest_loss
  separated$lost[separated$protected == 1] <- 0
  fit <- short_fit(deforestation(lost ~ distance_road + protected,
    data = separated, interval = "years", chains = 2, iter = 1000,
    seed = 6))
  expect_gt(min(fit$acceptance_rate), 0.2)
  expect_true(all(is.finite(diag(fit$base_variance))))
  table <- summary(fit)$parameters
  expect_true(all(is.finite(as.matrix(table))))
  expect_lt(max(table$rhat), 1.1)
  # The coefficient sits well below 0, as far as the prior (sd 2.5 for a
  # dummy) lets it: neither the separated -18 nor hundreds.
  expect_lt(table["protected", "97.5%"], -1)
  expect_gt(table["protected", "2.5%"], -12)
  expect_true(is.finite(dic(fit)[["DIC"]]))
})

test_that("data with no loss or no unit kept are refused", {
  for (value in 0:1) {
    same <- forest_loss
    same$lost <- value
    expect_error(deforestation(lost ~ distance_road, data = same,
      interval = "years", chains = 1, iter = 100, seed = 1),
      sprintf("the outcome `lost` is %d for every unit", value), fixed = TRUE)
  }
})

test_that("a prior object prints what it holds", {
  expect_snapshot(print(deforestation_prior()))
  expect_snapshot(print(demography_prior(variance_shape = 2,
    coefficient_mean = c(1, 0))))
})

test_that("named prior values set the coefficients they name and leave the rest at their defaults", {
  loss_design <- model.matrix(~ distance_road + elevation + protected,
    forest_loss)
  loss_default <- sylvetra:::resolve_deforestation_prior(deforestation_prior(),
    loss_design, forest_loss$lost, forest_loss$years)
  growth_design <- model.matrix(~ dbh + light, tree_growth)
  growth_default <- sylvetra:::resolve_demography_prior(demography_prior(),
    growth_design, tree_growth$growth)
  # What each prior should resolve to, from the default.
  with_mean <- function(default, values) {
    default$coefficient_mean[names(values)] <- values
    default
  }
  with_block <- function(default, block) {
    set <- rownames(block)
    default$coefficient_covariance[set, ] <- 0
    default$coefficient_covariance[, set] <- 0
    default$coefficient_covariance[set, set] <- block
    default
  }
  block <- matrix(c(0.04, 0.01, 0.01, 0.09), 2,
    dimnames = list(c("light", "dbh"), c("light", "dbh")))
  full <- growth_default$coefficient_covariance[c(3, 1, 2), c(3, 1, 2)]
  cases <- list(
    list(deforestation_prior(coefficient_mean = c(protected = -1)),
      with_mean(loss_default, c(protected = -1))),
    list(deforestation_prior(coefficient_mean = c(elevation = 0.5,
      `(Intercept)` = -3), coefficient_covariance = c(protected = 0.25)),
      with_block(with_mean(loss_default, c(elevation = 0.5,
        `(Intercept)` = -3)), matrix(0.25, 1, 1,
          dimnames = list("protected", "protected")))),
    list(demography_prior(coefficient_mean = c(dbh = 0.5)),
      with_mean(growth_default, c(dbh = 0.5))),
    list(demography_prior(coefficient_covariance = c(dbh = 1e-6)),
      with_block(growth_default, matrix(1e-6, 1, 1,
        dimnames = list("dbh", "dbh")))),
    list(demography_prior(coefficient_covariance = block),
      with_block(growth_default, block[c("dbh", "light"), c("dbh", "light")])),
    # A full matrix is matched by its names, whatever their order.
    list(demography_prior(coefficient_covariance = full), growth_default))
  for (case in cases) {
    label <- deparse1(case[[1]][c("coefficient_mean",
      "coefficient_covariance")])
    resolved <- if (case[[1]]$model == "deforestation") {
      sylvetra:::resolve_deforestation_prior(case[[1]], loss_design,
        forest_loss$lost, forest_loss$years)
    } else {
      sylvetra:::resolve_demography_prior(case[[1]], growth_design,
        tree_growth$growth)
    }
    expect_identical(resolved$coefficient_mean, case[[2]]$coefficient_mean,
      label = label)
    expect_identical(resolved$coefficient_covariance,
      case[[2]]$coefficient_covariance, label = label)
  }

  # Names that are no coefficient are refused by name, in the front end.
  expect_error(demography(growth ~ dbh + light, data = tree_growth,
    prior = demography_prior(coefficient_mean = c(dbh = 0.5, DBH = 1))),
    paste0("`coefficient_mean` names `DBH`, which is not a coefficient of ",
      "the model; its coefficients are `(Intercept)`, `dbh`, `light`"),
    fixed = TRUE)
  expect_error(deforestation(lost ~ elevation, data = forest_loss,
    interval = "years", prior = deforestation_prior(
      coefficient_covariance = c(protected = 1, slope = 2))),
    "`coefficient_covariance` names `protected`, `slope`, which are not",
    fixed = TRUE)

  # The fit samples from it and prior_summary() shows it.
  fit <- suppressWarnings(demography(growth ~ dbh + light, data = tree_growth,
    chains = 1, iter = 400, seed = 8, prior = demography_prior(
      coefficient_mean = c(dbh = 0.5), coefficient_covariance = c(dbh = 1e-6))),
    classes = "sylvetra_convergence_warning")
  expect_equal(fixef(fit)[["dbh"]], 0.5, tolerance = 0.01)
  expect_gt(abs(fixef(fit)[["(Intercept)"]] - 0.5), 1)
  shown <- capture.output(print(prior_summary(fit)))
  expect_match(shown, "coefficient_mean = (dbh = 0.5); coefficient_covariance = (dbh = 1e-06)",
    fixed = TRUE, all = FALSE)
  expect_match(shown, "^ +dbh +0\\.50 +0\\.001$", all = FALSE)
})

test_that("a group-effect prior for a model without group effects is refused", {
  cases <- list(
    list(demography_prior(random_covariance_df = 5), "`random_covariance_df`"),
    list(demography_prior(random_covariance_scale = diag(2)),
      "`random_covariance_scale`"),
    list(demography_prior(random_covariance = "huang_wand"),
      "`random_covariance`"),
    list(demography_prior(random_sd_scale = c(1, 2), random_covariance_df = 3),
      "`random_covariance_df` and `random_sd_scale`"))
  for (case in cases) {
    expect_error(demography(growth ~ dbh, data = tree_growth,
      prior = case[[1]]), sprintf(paste0("the prior sets %s, the prior of ",
        "the group effects, but the formula has no random-effect term"),
        case[[2]]), fixed = TRUE)
  }
})

test_that("the default group-effect prior leaves weakly identified variance components to the data", {
  # lmer's fit is singular here: the 14 seeds hardly tell the spread of the
  # intercepts at age 0 nor its correlation with the slopes. The inverse
  # Wishart kept every variance from zero and pulled the correlation to a
  # posterior mean of -0.70 (sd 0.20), the intercepts' sd to 1.39 and the
  # slope's posterior sd to 1.15 times lmer's standard error; the half-t
  # priors give -0.40 (sd 0.47), 1.08 and 1.05.
  loblolly <- as.data.frame(datasets::Loblolly)
  loblolly$Seed <- factor(as.character(loblolly$Seed))
  fit <- demography(height ~ age + (1 + age | Seed), data = loblolly,
    seed = 5)
  draws <- as.matrix(fit)
  correlation <- draws[, "cor_Seed__(Intercept)__age"]
  expect_gt(sd(correlation), 0.35)
  expect_lt(abs(mean(correlation)), 0.55)
  expect_lt(mean(draws[, "sd_Seed__(Intercept)"]), 1.25)
  reference <- suppressMessages(lme4::lmer(height ~ age + (1 + age | Seed),
    data = loblolly))
  expect_lt(sd(draws[, "age"]) / sqrt(vcov(reference)["age", "age"]), 1.1)
})

test_that("the exact engine keeps the inverse Wishart and refuses the hierarchical prior", {
  growth_fit <- function(...) {
    suppressWarnings(demography(growth ~ dbh + (1 + light | plot),
      data = tree_growth, chains = 1, iter = 100, seed = 4, ...))
  }
  exact <- growth_fit(engine = "exact")
  explicit <- growth_fit(engine = "exact",
    prior = demography_prior(random_covariance = "inverse_wishart"))
  expect_identical(exact$prior, explicit$prior)
  expect_identical(exact$chains, explicit$chains)
  shown <- utils::capture.output(print(prior_summary(exact)))
  expect_true(any(grepl("Adjusted: df = 3, S =", shown, fixed = TRUE)))
  expect_error(growth_fit(engine = "exact",
    prior = demography_prior(random_covariance = "huang_wand")),
    paste0("the exact engine samples the group-effect covariance under the ",
      "inverse-Wishart prior only"), fixed = TRUE)
  expect_error(growth_fit(engine = "exact",
    prior = demography_prior(random_sd_scale = 1)),
    "inverse-Wishart prior only", fixed = TRUE)
  # The fast engine runs the inverse Wishart when it is asked for, with the
  # native arguments of the exact engine.
  fast <- growth_fit(prior = demography_prior(
    random_covariance = "inverse_wishart"))
  same <- setdiff(names(exact$native_arguments), "engine")
  expect_identical(fast$native_arguments[same], exact$native_arguments[same])
  expect_null(fast$native_arguments$random_sd_prior_scale)
  # The exact routine's call refuses the hierarchical prior's arguments.
  hierarchical <- growth_fit()
  expect_error(do.call(sylvetra:::run_native_model, c(list("demography_mixed"),
    sylvetra:::model_native_data(hierarchical),
    sylvetra:::model_continuation_state(hierarchical,
      hierarchical$chains[[1]]),
    list(iterations = 100, thinning = 1, burn_in = 0, seed = 1,
      engine = "exact"))),
    "`random_sd_prior_scale` must be NULL with the exact engine",
    fixed = TRUE)
})

test_that("update() continues a fit under its hierarchical prior", {
  fit <- suppressWarnings(demography(growth ~ dbh + (1 + light | plot),
    data = tree_growth, chains = 1, iter = 200, seed = 6))
  continued <- suppressWarnings(update(fit, iter = 200, seed = 7,
    append = TRUE))
  # The new draws are those of the hierarchical prior's sampler from the
  # chain's last (beta, b, Omega, sigma2): the a_k are drawn afresh from
  # Omega before they are read, so they are no part of that state.
  state <- sylvetra:::model_continuation_state(fit, fit$chains[[1]])
  direct <- function(prior) {
    arguments <- sylvetra:::model_native_data(fit)
    if (prior == "inverse_wishart") {
      arguments$random_sd_prior_scale <- NULL
      arguments$random_covariance_prior_scale <- diag(2)
    }
    quietly(do.call(sylvetra:::run_native_model, c(list("demography_mixed"), arguments, state,
      list(iterations = 200, thinning = 1, burn_in = 0,
        seed = continued$seeds[2, 1], engine = "fast"))))
  }
  last <- nrow(fit$chains[[1]]$coefficient_draws)
  new <- continued$chains[[1]]$random_covariance_draws[-(1:last), ]
  expect_identical(unname(new),
    unname(direct("huang_wand")$random_covariance_draws))
  expect_false(identical(unname(new),
    unname(direct("inverse_wishart")$random_covariance_draws)))
})
