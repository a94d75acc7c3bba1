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

# Error in units of double precision: relative where the value is 1 or
# more, absolute below (near p = 0.5 a logit is a difference of two close
# logarithms, correct only to the absolute precision of either).
ulps <- function(x, reference) {
  max(abs(x - reference) / pmax(abs(reference), 1)) / .Machine$double.eps
}

test_that("both agree with the logistic quantile and distribution functions of stats", {
  p <- c(10^-(300:1), seq(0.001, 0.999, by = 0.001), 1 - 10^-(1:15))
  expect_lte(ulps(logit(p), stats::qlogis(p)), 4)
  x <- c(seq(-709, 709, length.out = 4001), -745, -720, -30, 36.9, 40, 1e3)
  expect_lte(ulps(invlogit(x), stats::plogis(x)), 4)
  expect_lte(ulps(invlogit(logit(p)), p), 4)
})

test_that("both give exact values at known points and in the tails", {
  expect_identical(invlogit(0), 0.5)
  expect_lte(ulps(logit(c(0.25, 0.75, 0.1)), c(-log(3), log(3), -log(9))), 1)
  expect_lte(ulps(invlogit(c(-log(3), log(3), log(9))), c(0.25, 0.75, 0.9)), 1)
  # Near 0.5, 2 atanh(2p - 1), whose argument is exact there.
  p <- 0.5 + c(-1, 1) * 2^-30
  expect_lte(ulps(logit(p), 2 * atanh(2 * p - 1)), 1)
  # Below 2^-54 the logit is log(p) to the last bit, down to the smallest
  # subnormal; at 1 - 2^-k it is log(2^k - 1), exact for k <= 53.
  tiny <- c(1e-17, 1e-100, 1e-300, 2^-1074)
  expect_identical(logit(tiny), log(tiny))
  k <- 2:53
  expect_lte(ulps(logit(1 - 2^-k), log(2^k - 1)), 2)
  # In the lower tail invlogit(x) is exp(x) / (1 + exp(x)), exp(x) to
  # within an ulp once exp(x) < 2^-53.
  x <- c(-40, -100, -700)
  expect_lte(max(abs(invlogit(x) / exp(x) - 1)) / .Machine$double.eps, 2)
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
