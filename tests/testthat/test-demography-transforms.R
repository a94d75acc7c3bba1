# The compiled transforms of the demography models' linear predictor
# against the R expressions they replace, bit for bit.

# NA and NaN kept apart, signed zeros compared.
expect_same_doubles <- function(object, expected) {
  expect_true(identical(object, expected, num.eq = FALSE))
}
normal_block <- function(response, eta, sd, threads = 1L) {
  .Call(sylvetra:::C_normal_log_likelihood_block, response, eta, sd,
    as.integer(threads))
}
effect_terms <- function(eta, effects, position, w, threads = 1L) {
  .Call(sylvetra:::C_group_effect_terms, eta, effects, position, w,
    as.integer(threads))
}

test_that("the normal log-likelihood is dnorm()'s at the extremes and for missing values", {
  values <- c(NA, NaN, Inf, -Inf, 0, -0, 1e-300, 2.5, -3, 1e154, 1e155,
    1e308, -1e308)
  sds <- c(NA, NaN, Inf, 0, 1e-300, 0.5, 1, 1e300, -1)
  cases <- expand.grid(y = values, eta = values, sd = sds)
  expect_same_doubles(suppressWarnings(normal_block(cases$y,
    matrix(cases$eta, 1), cases$sd)), suppressWarnings(matrix(stats::dnorm(
    cases$y, cases$eta, cases$sd, log = TRUE), 1)))
})

test_that("a block takes one response per unit and one sd per draw, on any threads", {
  set.seed(8)
  draws <- 40
  units <- 700
  eta <- matrix(rnorm(draws * units, 3), draws)
  y <- rnorm(units, 3)
  sd <- rexp(draws)
  expected <- matrix(stats::dnorm(rep(y, each = draws), eta, sd, log = TRUE),
    draws)
  for (threads in c(1, 3, 16)) {
    expect_same_doubles(normal_block(y, eta, sd, threads), expected)
  }
})

test_that("group terms add each unit's effects chain by chain and term by term", {
  set.seed(9)
  units <- 900
  for (q in 1:2) {
    chains <- list(array(rnorm(30 * 5 * q), c(30, 5, q)),
      array(rnorm(12 * 5 * q), c(12, 5, q)))
    eta <- matrix(rnorm(42 * units), 42)
    position <- sample(5L, units, replace = TRUE)
    w <- matrix(runif(units * q), units, q)
    expected <- eta
    first <- 0L
    for (effects in chains) {
      rows <- first + seq_len(dim(effects)[1])
      for (term in seq_len(q)) {
        expected[rows, ] <- expected[rows, ] +
          matrix(effects[, position, term], length(rows)) *
          rep(w[, term], each = length(rows))
      }
      first <- first + length(rows)
    }
    for (threads in c(1, 4)) {
      expect_same_doubles(effect_terms(eta, chains, position, w, threads),
        expected)
    }
  }
  effects <- list(array(0, c(2, 3, 1)))
  eta <- matrix(0, 2, 4)
  w <- matrix(1, 4, 1)
  expect_error(effect_terms(eta, effects, c(1L, 2L, 3L, 4L), w),
    "`position` must be group numbers in 1 ... 3")
  expect_error(effect_terms(matrix(0, 3, 4), effects, rep(1L, 4), w),
    "the arrays of `effects` hold 2 draws, not 3")
  expect_error(effect_terms(eta, list(array(0, c(2, 3, 2))), rep(1L, 4), w),
    "`effects` must hold draws x groups x 1 double arrays")
})
