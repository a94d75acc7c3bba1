# The deforestation model and its tuned random-walk Metropolis sampler,
# through direct calls of the entry point and through run_native_model().

test_that("the n = 2 worked example stores the deviance of beta = 0", {
  out <- quietly(call_native_model("deforestation", start = 0))
  expect_equal(out$deviance_draws[1], -2 * (log(0.5) + log(0.25)), tolerance = 1e-15)
})

test_that("each stored deviance belongs to the state before that iteration's move", {
  data <- simulate_deforestation(200, c(-1, 0.7), seed = 8)
  out <- quietly(call_native_model("deforestation", outcome = data$outcome, design_matrix = data$x,
    interval = data$interval, start = c(0.3, -0.2), base_variance = diag(2) * 0.02,
    iterations = 300L))
  draws <- matrix(out$coefficient_draws, ncol = 2)
  before <- rbind(c(0.3, -0.2), draws[-nrow(draws), ])
  expected <- apply(before, 1, deforestation_loglik_reference,
    outcome = data$outcome, x = data$x, interval = data$interval)
  expect_equal(out$deviance_draws, -2 * expected, tolerance = 1e-12)

  moved <- which(rowSums(draws != before) > 0)
  expect_gt(length(moved), 20)
  at_draw <- apply(draws[moved, ], 1, deforestation_loglik_reference,
    outcome = data$outcome, x = data$x, interval = data$interval)
  expect_true(all(abs(out$deviance_draws[moved] + 2 * at_draw) > 1e-9))
})

test_that("the fast sampler stores each draw's own deviance, with either kernel", {
  data <- simulate_deforestation(300, c(-1, 0.7), seed = 8)
  for (case in list(list(kernel = "random_walk", thin = 1L),
                    list(kernel = "mixture", thin = 3L))) {
    out <- quietly(sylvetra:::run_native_model("deforestation",
      outcome = data$outcome, design_matrix = data$x,
      interval = data$interval, proposal_scale = 1,
      base_variance = diag(2) * 0.02, start = c(0.3, -0.2),
      prior_mean = c(0, 0), prior_covariance = diag(2) * 10,
      iterations = 600L, burn_in = 300L, thinning = case$thin, seed = 8L,
      kernel = case$kernel, proposal_centre = c(-1, 0.7), engine = "fast"))
    draws <- out$coefficient_draws
    expect_gt(sylvetra:::move_rate(draws), 0.2)
    at_draw <- apply(draws, 1, deforestation_loglik_reference,
      outcome = data$outcome, x = data$x, interval = data$interval)
    expect_equal(out$deviance_draws, -2 * at_draw, tolerance = 1e-12,
      label = case$kernel)
  }
})

test_that("starting values are read from the first row of the draw array", {
  # A unit lost over an interval of 0 makes every log-likelihood -Inf, so
  # the chain never moves and every draw shows where it started.
  draws <- matrix(99, 50, 2)
  draws[1, ] <- c(0.25, -4)
  for (outcome in list(c(1L, 0L), c(1L, 1L))) {
    out <- quietly(call_native_model("deforestation", outcome = outcome, design_matrix = cbind(1, c(0.5, 2)),
      interval = c(0, 1), iterations = 1000L, burn_in = 500L, thinning = 10L,
      coefficient_draws = draws))
    expect_identical(out$coefficient_draws, rep(c(0.25, -4), each = 50))
  }
})

test_that("unit terms stay finite where theta or 1 - theta rounds to 0", {
  # y = (1, 0), T = (1, 2). At beta = 50, 1 - theta is 0: the kept unit adds
  # -2 log(1 + e^50). At beta = -50, theta rounds away in 1 - theta: the lost
  # unit adds log(1 - (1 + e^-50)^-1).
  deviance_at <- function(beta) {
    quietly(call_native_model("deforestation", start = beta, iterations = 100L,
      prior_covariance = matrix(1e-12)))$deviance_draws[1]
  }
  expect_identical(deviance_at(50), -2 * (0 - 2 * log1p(exp(50))))
  expect_identical(deviance_at(-50), -2 * log(-expm1(-log1p(exp(-50)))))
  expect_equal(deviance_at(-50), 100, tolerance = 1e-12)

  # A unit observed for no time that stays forest adds 0; one that is lost
  # over no time keeps the likelihood at -Inf.
  kept_over_nothing <- quietly(call_native_model("deforestation", outcome = c(0L, 1L),
    interval = c(0, 1), iterations = 100L))
  expect_identical(kept_over_nothing$deviance_draws[1], -2 * log(0.5))
  lost_over_nothing <- quietly(call_native_model("deforestation", outcome = c(1L, 1L),
    interval = c(0, 1), iterations = 100L))
  expect_identical(lost_over_nothing$deviance_draws[1], Inf)
})

test_that("a steep slope is not truncated where the linear predictor passes -37", {
  set.seed(3)
  x <- runif(2000, 0, 14)
  y <- rbinom(2000, 1, plogis(2 - 3 * x))
  design <- cbind(1, x)
  # Fitted probabilities of 0 or 1 are the point of this data set.
  ml <- suppressWarnings(stats::glm(y ~ x, family = stats::binomial))
  fit <- quietly(sylvetra:::run_native_model("deforestation", outcome = y,
    design_matrix = design, interval = rep(1, 2000), proposal_scale = 1,
    base_variance = stats::vcov(ml), start = stats::coef(ml),
    prior_mean = c(0, 0), prior_covariance = diag(2) * 100, iterations = 6000,
    thinning = 1, burn_in = 1000, seed = 5))
  slope <- fit$coefficient_draws[, 2]
  expect_true(all(is.finite(fit$deviance_draws)))
  expect_lt(abs(mean(slope) - stats::coef(ml)[[2]]),
    0.5 * sqrt(stats::vcov(ml)[2, 2]))
  expect_lt(min(slope), stats::coef(ml)[[2]] - 1.5 * sqrt(stats::vcov(ml)[2, 2]))
})

# A chain that rejects everything (NaN likelihood) or accepts everything
# (flat likelihood, vague prior) tunes its scale by exact halving or
# doubling, which shows the window length and the tuning rule.
tuned_scale <- function(iterations, burn_in, proposal_scale = 1, accept = FALSE) {
  args <- list(iterations = as.integer(iterations), burn_in = as.integer(burn_in),
    proposal_scale = proposal_scale)
  if (accept) {
    args$design_matrix <- matrix(0, 2, 1)
    args$prior_covariance <- matrix(1e300)
  } else {
    args$interval <- c(0, 0)
  }
  quietly(do.call(call_native_model, c(list("deforestation"), args)))$proposal_scale
}

test_that("the tuning window is 100 from 1000 iterations on, else a tenth of the run", {
  # Window ends within the burn-in: 9 at W = 50, 10 at W = 99, 9 at W = 100.
  expect_identical(tuned_scale(500, 499), 2^-9)
  expect_identical(tuned_scale(999, 998), 2^-10)
  expect_identical(tuned_scale(1000, 999), 2^-9)
  expect_identical(tuned_scale(100000, 99999), 2^-999)
  expect_identical(tuned_scale(1000, 999, accept = TRUE), 2^9)
})

test_that("the scale changes only at window ends inside the burn-in", {
  expect_identical(tuned_scale(1000, 0, proposal_scale = 0.3), 0.3)
  expect_identical(tuned_scale(1000, 250), 1 / 4)   # ends 100, 200; not 300
  expect_identical(tuned_scale(1000, 500), 1 / 32)  # ends 100 ... 500
  expect_identical(tuned_scale(1000, 500, proposal_scale = -2), -2 / 32)
})

test_that("a negative starting scale proposes like its absolute value", {
  data <- simulate_deforestation(100, c(-1, 0.5), seed = 2)
  run <- function(scale) {
    quietly(call_native_model("deforestation", outcome = data$outcome, design_matrix = data$x,
      interval = data$interval, proposal_scale = scale, iterations = 400L, burn_in = 200L))
  }
  positive <- run(0.8)
  negative <- run(-0.8)
  expect_identical(negative$coefficient_draws, positive$coefficient_draws)
  expect_identical(negative$proposal_scale, -positive$proposal_scale)
})

test_that("a prior with a non-positive determinant is switched off, a 1 x 1 one is not", {
  # One covariate, almost no data: the prior N(5, 1e-4) must dominate.
  out <- quietly(call_native_model("deforestation", outcome = 1L, design_matrix = matrix(1), interval = 1,
    start = 5, prior_mean = 5, prior_covariance = matrix(1e-4), base_variance = matrix(1e-4),
    iterations = 3000L, burn_in = 1000L))
  expect_equal(mean(out$coefficient_draws), 5, tolerance = 0.01)
  expect_lt(sd(out$coefficient_draws), 0.02)

  # det(Sigma) < 0: no prior term, and a proposal shape of NaN that
  # rejects every move.
  out <- quietly(call_native_model("deforestation", design_matrix = cbind(1, c(1, 2)), start = c(0.1, 0.2),
    prior_covariance = matrix(c(1, 2, 2, 1), 2), iterations = 200L))
  expect_identical(out$coefficient_draws, rep(c(0.1, 0.2), each = 200))
})

test_that("posterior means recover the coefficients of simulated data", {
  truth <- c(-2.5, 0.6, -0.4)
  data <- simulate_deforestation(4000, truth, seed = 21)
  fit <- quietly(sylvetra:::run_native_model("deforestation",
    outcome = data$outcome, design_matrix = data$x, interval = data$interval,
    proposal_scale = 1, base_variance = diag(3) * 0.01, start = c(0, 0, 0),
    prior_mean = c(0, 0, 0), prior_covariance = diag(3) * 100,
    iterations = 6000, thinning = 2, burn_in = 2000, seed = 4))
  posterior_mean <- colMeans(fit$coefficient_draws)
  posterior_sd <- apply(fit$coefficient_draws, 2, sd)
  expect_true(all(abs(posterior_mean - truth) < 4 * posterior_sd))
  expect_true(all(posterior_sd < 0.1))
  expect_gt(abs(fit$proposal_scale - 1), 0)
})

test_that("the deforestation sampler's call rejects malformed input, naming the argument", {
  x <- cbind(1, c(0.5, -0.5, 1))
  good <- list(outcome = c(1, 0, 1), design_matrix = x, interval = c(1, 2, 3),
    proposal_scale = 1, base_variance = diag(2), start = c(0, 0), prior_mean = c(0, 0),
    prior_covariance = diag(2), iterations = 100, thinning = 1, burn_in = 0, seed = 1)
  bad <- list(
    list(iterations = 99, "`iterations` must be a single whole number of at least 100"),
    list(iterations = 100.5, "`iterations`"),
    list(thinning = 0, "`thinning` must be a single whole number >= 1"),
    list(burn_in = -10, "`burn_in` must be a single whole number >= 0"),
    list(burn_in = 100, "`burn_in` (100) must be less than `iterations` (100)"),
    list(burn_in = 15, thinning = 10, "`burn_in` (15) must be a multiple of `thinning` (10): use `burn_in = 10`"),
    list(burn_in = 90, thinning = 30, "`iterations` (100) must be at least `burn_in` + `thinning` (120) so that a draw is kept"),
    list(outcome = c(1, 0, 2), "`outcome` must be 3 values that are each 0 or 1"),
    list(outcome = c(1, 0), "`outcome`"),
    list(outcome = c(1, NA, 0), "`outcome`"),
    list(design_matrix = c(1, 2, 3), "`design_matrix` must be a numeric matrix"),
    list(design_matrix = cbind(1, c(1, NA, 2)), "`design_matrix` must be numeric with no missing"),
    list(design_matrix = matrix(0, 0, 2), "`design_matrix` must be a matrix with at least one row"),
    list(interval = c(1, 0, 2), "`interval` must be finite and positive"),
    list(interval = c(1, Inf, 2), "`interval` must be numeric with no missing"),
    list(interval = c(1, 2), "`interval` must be of length 3"),
    list(proposal_scale = 0, "`proposal_scale`"),
    list(base_variance = diag(3), "`base_variance` must be a 2 x 2 matrix"),
    list(base_variance = matrix(c(1, 0.5, 0, 1), 2), "`base_variance` must be a symmetric"),
    list(prior_covariance = matrix(c(1, 2, 2, 1), 2), "`prior_covariance` must be a positive-definite"),
    list(prior_mean = c(0, NaN), "`prior_mean`"),
    list(start = 0, "`start` must be of length 2"),
    list(seed = -1, "`seed` must be a single whole number in 0"),
    list(seed = 2^32, "`seed`")
  )
  for (case in bad) {
    message <- case[[length(case)]]
    args <- utils::modifyList(good, case[-length(case)])
    expect_error(do.call(sylvetra:::run_native_model, c(list("deforestation"), args)), message, fixed = TRUE,
      info = message)
  }
})
