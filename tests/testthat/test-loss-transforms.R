# The compiled transforms of the deforestation model's linear predictor
# against the R expressions they replace.
reference_kept <- function(eta, interval) {
  interval * stats::plogis(eta, lower.tail = FALSE, log.p = TRUE)
}
reference_probability <- function(eta, interval) {
  -expm1(reference_kept(eta, interval))
}
reference_log_likelihood <- function(outcome, eta, interval) {
  kept <- reference_kept(eta, interval)
  lost <- ifelse(kept > -1e-100,
    log(interval) + stats::plogis(eta, log.p = TRUE),
    log(-expm1(kept)))
  ifelse(outcome == 1, lost, kept)
}

# Bit for bit, signed zeros included; NA and NaN kept apart.
expect_same_doubles <- function(object, expected) {
  expect_true(identical(object, expected, num.eq = FALSE))
}

test_that("the transforms give the R values at the extremes and for missing values", {
  # Around R's switches of log(1 + exp(x)) at 18 and 33.3, where the
  # exponential under- or overflows, and the tiny-probability branch.
  eta <- c(NA, NaN, Inf, -Inf, 0, -0, 1e-20, 2.5, -2.5, 18, 18 + 1e-9, 33.3,
    33.3 + 1e-9, -18 - 1e-9, -33.3 - 1e-9, 40, -40, 230, -230, 745, -745,
    -746, 800, -800, 1e308, -1e308)
  cases <- expand.grid(eta = eta, interval = c(0, 1e-300, 0.5, 1, 7, 1e300,
    Inf, NA, NaN), outcome = c(0, 1, NA))
  with(cases, {
    expect_same_doubles(sylvetra:::loss_probability(eta, interval),
      reference_probability(eta, interval))
    expect_same_doubles(sylvetra:::loss_log_likelihood(outcome, eta, interval),
      reference_log_likelihood(outcome, eta, interval))
  })
})

test_that("one value per unit covers the draws of a block, whose shape is kept", {
  set.seed(7)
  n_draws <- 30
  units <- 41
  eta <- matrix(rnorm(n_draws * units, -3, 6), n_draws, units,
    dimnames = list(NULL, paste0("u", seq_len(units))))
  interval <- sample(c(0.5, 1:10), units, replace = TRUE)
  outcome <- rbinom(units, 1, 0.4)
  outcome[3] <- NA
  per_draw <- function(values) rep(values, each = n_draws)
  block <- sylvetra:::loss_log_likelihood(outcome, eta, interval,
    each = n_draws)
  expected <- reference_log_likelihood(per_draw(outcome), eta,
    per_draw(interval))
  expect_same_doubles(c(block), expected)
  expect_identical(dimnames(block), dimnames(eta))
  expect_same_doubles(sylvetra:::loss_probability(eta, interval,
    each = n_draws), reference_probability(eta, per_draw(interval)))
})

test_that("the transforms do not depend on the number of threads", {
  # Enough elements for several threads, not a whole number of blocks.
  set.seed(8)
  n_draws <- 500
  units <- 613
  eta <- matrix(rnorm(n_draws * units, -2, 10), n_draws)
  eta[sample(length(eta), 50)] <- NA
  original <- eta + 0
  interval <- as.double(sample(1:10, units, replace = TRUE))
  outcome <- as.double(rbinom(units, 1, 0.3))
  each <- as.integer(n_draws)
  calls <- list(
    function(threads) .Call(sylvetra:::C_loss_probability_block, eta,
      interval, each, threads),
    function(threads) .Call(sylvetra:::C_loss_log_likelihood_block, outcome,
      eta, interval, each, threads))
  for (transform in calls) {
    single <- transform(1L)
    expect_same_doubles(transform(3L), single)
    expect_same_doubles(transform(16L), single)
  }
  expect_same_doubles(eta, original)
})

test_that("the per-unit terms that worker threads run read nothing of R", {
  # R's NA and NaN are R globals and ISNA() an R function: the terms build
  # and test them from their bits instead. A check of the sources, where
  # the tests run beside them.
  header <- test_path("..", "..", "src", "kit_loss_terms.h")
  skip_if_not(file.exists(header), "the package sources are not here")
  code <- gsub("//.*$", "", readLines(header))
  expect_false(any(grepl(paste0("\\b(ISNA|ISNAN|NA_REAL|R_NaN|R_NaReal|",
    "R_PosInf|R_NegInf|R_IsNA|R_finite|Rf_[A-Za-z_]+)\\b|#include <R"), code)))
  # NA stays NA through arithmetic on it (a quiet NA keeps its payload), on
  # several threads.
  eta <- rep(c(NA, NA_real_ + 1, NaN, -NaN, 1), 2e4)
  expect_same_doubles(.Call(sylvetra:::C_loss_probability_block, eta, 3,
    1L, 3L), reference_probability(eta, 3))
})
