# Least squares and the rank check from the design's crossproduct, against
# lm.fit() and qr() on designs from well conditioned to aliased.

designs <- function() {
  set.seed(71)
  n <- 200
  x1 <- rnorm(n)
  x2 <- runif(n)
  year <- 2000 + rnorm(n, sd = 0.01)
  list(
    clear = cbind(1, x1, x2, dummy = rbinom(n, 1, 0.3)),
    # A covariate far from zero with a small spread: X'X is nearly
    # singular although qr() finds full rank.
    ill_conditioned = cbind(1, year, x1),
    nearly_aliased = cbind(1, x1, x2, x3 = x1 + x2 + rnorm(n, sd = 1e-5)),
    aliased_within_rounding = cbind(1, x1, x2,
      x3 = x1 + x2 + rnorm(n, sd = 1e-10)),
    aliased = cbind(1, x1, x2, x3 = x1 - 2 * x2))
}

test_that("least squares from the crossproduct match lm.fit()", {
  for (name in c("clear", "ill_conditioned", "nearly_aliased")) {
    design <- designs()[[name]]
    response <- drop(design %*% seq_len(ncol(design))) +
      rnorm(nrow(design))
    estimate <- sylvetra:::least_squares(design, response)
    reference <- stats::lm.fit(design, response)
    expect_equal(estimate$coefficients, reference$coefficients,
      tolerance = 1e-8, label = name)
    expect_equal(estimate$residual_sum, sum(reference$residuals^2),
      tolerance = 1e-10, label = name)
    expect_identical(estimate$degrees, nrow(design) - ncol(design))
    unscaled <- chol2inv(qr.R(reference$qr))
    unscaled[reference$qr$pivot, reference$qr$pivot] <- unscaled
    expect_equal(estimate$unscaled_covariance, unscaled, tolerance = 1e-8,
      label = name)
  }
})

test_that("the residual sum of squares keeps its digits without residuals", {
  design <- designs()$clear
  signal <- drop(design %*% c(100, 1, 2, 3))
  # With noise of 1e-5 y'y - b'X'y cancels to about 1e-14 of y'y, which
  # only the residuals themselves give to ten digits.
  for (noise in c(1, 1e-5)) {
    response <- signal + rnorm(nrow(design), sd = noise)
    estimate <- sylvetra:::least_squares(design, response, residuals = FALSE)
    expect_equal(estimate$residual_sum,
      sum(stats::lm.fit(design, response)$residuals^2), tolerance = 1e-10,
      label = sprintf("noise %g", noise))
  }
})

test_that("the rank check decides as qr() does", {
  for (name in names(designs())) {
    design <- designs()[[name]]
    full_rank <- qr(design)$rank == ncol(design)
    checked <- tryCatch({
      sylvetra:::check_design_rank(design, "demography_fixed")
      TRUE
    }, error = function(e) FALSE)
    expect_identical(checked, full_rank, label = name)
  }
  expect_false(qr(designs()$aliased_within_rounding)$rank == 4)
  expect_true(qr(designs()$nearly_aliased)$rank == 4)
})

test_that("residuals within groups match qr() group by group", {
  set.seed(72)
  group_index <- rep(0:5, c(8, 7, 2, 6, 9, 5))
  n <- length(group_index)
  x <- rnorm(n)
  # Group 3 has one value of x (rank 1 within it), group 2 no more rows
  # than effects, group 5 nearly aliased columns.
  x[group_index == 3] <- 0.4
  x[group_index == 5] <- 1 + rnorm(5, sd = 1e-9)
  random_design <- cbind(1, x)
  residuals <- rnorm(n)
  pieces <- vapply(split(seq_len(n), group_index), function(rows) {
    if (length(rows) <= 2) return(c(0, 0))
    decomposition <- qr(random_design[rows, , drop = FALSE])
    c(sum(qr.resid(decomposition, residuals[rows])^2),
      length(rows) - decomposition$rank)
  }, double(2))
  within <- sylvetra:::group_least_squares(random_design, group_index,
    residuals)
  expect_equal(within$sum, sum(pieces[1, ]), tolerance = 1e-10)
  expect_equal(within$degrees, sum(pieces[2, ]))
  expect_identical(sum(pieces[2, ]), 6 + 5 + 5 + 7 + 4)
})
