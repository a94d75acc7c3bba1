# logit() and invlogit() through the compiled link functions.

test_that("logit is exact at 0.5, infinite at 0 and 1, NaN outside [0, 1]", {
  expect_identical(logit(c(0.5, 0, 1)), c(0, -Inf, Inf))
  expect_true(all(is.nan(logit(c(1.5, -0.5, -Inf, Inf)))))
})

test_that("invlogit saturates exactly: 1 from 40 on, 0 once exp(-x) overflows", {
  expect_identical(invlogit(c(0, 40, -710, Inf, -Inf)), c(0.5, 1, 0, 1, 0))
  # Just below the overflow of exp(-x) the result is still positive.
  expect_gt(invlogit(-700), 0)
})

test_that("both follow their formulas bit for bit, not a rearranged form", {
  p <- c(1e-300, 1e-10, 0.1, 0.3, 0.7, 0.9, 1 - 1e-10)
  expect_identical(logit(p), log(p) - log(1 - p))
  x <- c(-745, -720, -30, -2.5, -0.1, 0.3, 7, 36.9)
  expect_identical(invlogit(x), 1 / (exp(-x) + 1))
})

test_that("NA stays NA, NaN stays NaN, and shape and names are kept", {
  for (link in list(logit, invlogit)) {
    out <- link(c(NA, NaN, 0.5))
    expect_true(is.na(out[1]) && !is.nan(out[1]))
    expect_true(is.nan(out[2]))
  }
  x <- matrix(c(0.2, 0.4, 0.6, 0.8), 2, dimnames = list(c("a", "b"), NULL))
  expect_identical(dimnames(logit(x)), dimnames(x))
  expect_identical(invlogit(c(mid = 0)), c(mid = 0.5))
  expect_identical(logit(TRUE), Inf)
})

test_that("non-numeric input is refused with the argument's name", {
  expect_error(logit("0.5"), "`x` must be numeric, not character", fixed = TRUE)
  expect_error(invlogit(list(1)), "`x` must be numeric, not list", fixed = TRUE)
})
