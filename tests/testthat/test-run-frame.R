# The run frame as seen through the deforestation entry point: settings
# limits, the retained-draw rule, console text, seeding and interrupts.

test_that("settings outside the loop's limits end in an R error, not a crash", {
  cases <- list(
    list(args = list(iterations = 99L), message = "iterations must be at least 100"),
    list(args = list(iterations = 0L), message = "iterations must be at least 100"),
    list(args = list(thinning = 0L), message = "thinning must be at least 1"),
    list(args = list(burn_in = -1L), message = "burn_in must be at least 0"),
    list(args = list(burn_in = 100L), message = "burn_in must be less than iterations"),
    list(args = list(burn_in = 15L, thinning = 10L), message = "multiple of thinning"),
    list(args = list(burn_in = 90L, thinning = 30L), message = "at least one draw"),
    list(args = list(n_observations = 0L), message = "n_observations must be at least 1"),
    list(args = list(n_covariates = 0L), message = "n_covariates must be at least 1")
  )
  for (case in cases) {
    expect_error(do.call(call_native_model, c(list("deforestation"), case$args)), case$message,
      info = paste(names(case$args), collapse = ","))
  }
})

test_that("retained iterations are burn_in + k * thinning", {
  every <- quietly(call_native_model("deforestation", iterations = 1000L, burn_in = 500L, thinning = 1L))
  thinned <- quietly(call_native_model("deforestation", iterations = 1000L, burn_in = 500L, thinning = 10L))
  expect_length(thinned$coefficient_draws, 50)
  expect_identical(thinned$coefficient_draws, every$coefficient_draws[seq(10, 500, by = 10)])
  expect_identical(thinned$deviance_draws, every$deviance_draws[seq(10, 500, by = 10)])

  # Iterations past the last full multiple of thinning run but are not kept.
  every <- quietly(call_native_model("deforestation", iterations = 1005L))
  thinned <- quietly(call_native_model("deforestation", iterations = 1005L, thinning = 10L))
  expect_length(thinned$coefficient_draws, 100)
  expect_identical(thinned$coefficient_draws, every$coefficient_draws[seq(10, 1000, by = 10)])
})

test_that("the banner is printed always and progress only with verbose = 1", {
  banner <- "Running the Gibbs sampler. It may be long, please keep cool :)"
  silent <- capture.output(quiet_result <- call_native_model("deforestation", verbose = 2L))
  expect_identical(silent, c("", banner, ""))

  lines_for <- function(iterations) {
    out <- capture.output(result <- call_native_model("deforestation", iterations = iterations, verbose = 1L))
    out[-(1:3)]
  }
  stars <- function(k) strrep("*", k)

  at_1000 <- lines_for(1000L)
  expect_length(at_1000, 10)
  expect_match(at_1000[1], paste0("^\\*{10}:10\\.0%, mean accept\\. rate=[01]\\.[0-9]{3}$"))
  expect_match(at_1000[10], "^\\*{10}:100\\.0%, mean accept\\. rate=")

  # Star period 10, line period 105: lines only where both divide i.
  at_1050 <- lines_for(1050L)
  expect_identical(sub(",.*", "", at_1050),
    paste0(stars(21), ":", c("20.0", "40.0", "60.0", "80.0", "100.0"), "%"))

  # Star period 3, line period 33: the first line shows the integer part 9.
  at_333 <- lines_for(333L)
  expect_identical(sub(",.*", "", at_333[1]), paste0(stars(11), ":9.0%"))
  expect_identical(sum(nchar(gsub("[^*]", "", at_333))), 111L)
})

test_that("the same seed gives the same chain and another seed another", {
  run <- function(seed) quietly(call_native_model("deforestation", iterations = 500L, burn_in = 100L, seed = seed))
  first <- run(11L)
  expect_identical(run(11L), first)
  other <- run(12L)
  expect_false(identical(other$coefficient_draws, first$coefficient_draws))
})

test_that("seeds are read as unsigned 32-bit values", {
  high <- sylvetra:::check_seed(2^32 - 1)
  expect_identical(high, -1L)
  a <- quietly(call_native_model("deforestation", seed = -1L))
  b <- quietly(call_native_model("deforestation", seed = high))
  expect_identical(a, b)
})

test_that("a time limit ends a long call and leaves the session working", {
  data <- simulate_deforestation(20000, c(-2, 0.5), seed = 3)
  long_call <- function(iterations) {
    quietly(call_native_model("deforestation", outcome = data$outcome, design_matrix = data$x,
      interval = data$interval, iterations = iterations, seed = 5L))
  }
  expect_error({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf))
    long_call(100000L)
  }, "time limit")
  setTimeLimit(elapsed = Inf)
  expect_identical(long_call(200L), long_call(200L))
})

test_that("a failure of the matrix library becomes an R error with its message", {
  # With no observations and a negative prior shape the variance draw has
  # shape <= 0, which the library's gamma draw refuses.
  failing_call <- function() {
    .C(sylvetra:::C_demography_fixed,
      100L, 1L, 0L, 0L, 1L, double(0), double(0),
      coefficient_draws = double(100), variance_draws = c(1, double(99)),
      0, 1, variance_prior_shape = -1, variance_prior_rate = 1,
      double(100), double(0), 1L, 0L)
  }
  for (attempt in 1:3) {
    expect_error(capture.output(failing_call()),
      "demography_fixed: the matrix library failed: shape <= 0", fixed = TRUE)
  }
  expect_length(quietly(call_native_model("deforestation"))$deviance_draws, 100)
})
