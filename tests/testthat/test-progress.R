# Progress reported from inside the compiled loop, through progressr, and a
# fit ended by a time limit as a whole, its workers' chains included.

# A progressr handler that counts the steps it is told of.
counting_handler <- function(counter) {
  progressr::make_progression_handler("count", reporter = list(
    update = function(config, state, progression, ...) {
      counter$steps <- state$step
    }), enable = TRUE, times = Inf, interval = 0)
}

# The steps that the progress of one fit of two chains reaches, through the
# handlers of the fit's own progress reporting.
steps_of_fit <- function(progress, ...) {
  counter <- new.env()
  counter$steps <- 0
  saved <- options(progressr.handlers = list(counting_handler(counter)))
  on.exit(options(saved))
  suppressWarnings(demography(growth ~ dbh, data = tree_growth, chains = 2,
    iter = 500, seed = 61, progress = progress, engine = "exact", ...))
  counter$steps
}

native_runs <- function() {
  set.seed(62)
  x <- cbind(1, rnorm(60))
  y <- drop(x %*% c(1, 2)) + rnorm(60)
  group <- rep(0:5, 10)
  list(
    fixed = function() sylvetra:::run_native_model("demography_fixed",
      response = y, design_matrix = x, start_coefficients = c(0, 0),
      start_variance = 1, prior_mean = c(0, 0), prior_covariance = diag(2) * 10,
      prior_shape = 1, prior_rate = 1, iterations = 1000, thinning = 1,
      burn_in = 500, seed = 3),
    mixed = function() sylvetra:::run_native_model("demography_mixed",
      group_index = group, n_groups = 6, response = y, design_matrix = x,
      random_design_matrix = x[, 1, drop = FALSE], start_coefficients = c(0, 0),
      start_random_effects = matrix(0, 6, 1),
      start_random_covariance = matrix(1), start_variance = 1,
      prior_mean = c(0, 0), prior_covariance = diag(2) * 10,
      random_covariance_prior_df = 2, random_covariance_prior_scale = matrix(1),
      prior_shape = 1, prior_rate = 1, iterations = 1000, thinning = 1,
      burn_in = 500, seed = 3),
    deforestation = function() sylvetra:::run_native_model("deforestation",
      outcome = as.integer(y > 2), design_matrix = x, interval = rep(2, 60),
      proposal_scale = 1, base_variance = diag(2) * 0.1, start = c(0, 0),
      prior_mean = c(0, 0), prior_covariance = diag(2) * 10, iterations = 1000,
      thinning = 1, burn_in = 500, seed = 3))
}

test_that("the loop calls the progress callback every hundredth, leaving the draws as they are", {
  on.exit(sylvetra:::set_native_progress(NULL))
  for (name in names(runs <- native_runs())) {
    run <- runs[[name]]
    sylvetra:::set_native_progress(NULL)
    plain <- quietly(run())
    calls <- 0
    sylvetra:::set_native_progress(function() calls <<- calls + 1)
    reported <- quietly(run())
    expect_identical(calls, 100, label = name)
    expect_identical(reported, plain, label = name)

    sylvetra:::set_native_progress(function() stop("stopped by the callback"))
    expect_error(quietly(run()), "stopped by the callback", fixed = TRUE)
    sylvetra:::set_native_progress(NULL)
    expect_identical(quietly(run()), plain, label = name)
  }
  expect_error(sylvetra:::set_native_progress(1),
    "`callback` must be NULL or a function of no arguments", fixed = TRUE)
})

test_that("a fit's progress moves with the iterations of every chain, and not at all when off", {
  expect_equal(steps_of_fit(TRUE), 200)
  expect_equal(steps_of_fit(FALSE), 0)
  # rstan's `refresh`: 0 for none.
  expect_equal(steps_of_fit(TRUE, refresh = 0), 0)
  expect_equal(steps_of_fit(FALSE, refresh = 10), 200)
  expect_error(demography(growth ~ dbh, data = tree_growth, refresh = -1),
    "`refresh` must be NULL or a number >= 0")
  skip_on_cran()
  skip_if_not_installed("future")
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential), add = TRUE)
  expect_equal(steps_of_fit(TRUE), 200)
})

test_that("a fit leaves no file behind, whether it ends, fails or is interrupted", {
  before <- list.files(tempdir(), all.files = TRUE, no.. = TRUE)
  expect_length(sylvetra:::run_chains(function(...) 1, list(),
    list(list(), list()), verbose = FALSE, progress = FALSE), 2)
  expect_error(sylvetra:::run_chains(function(...) stop("a chain failed"),
    list(), list(list(), list()), verbose = FALSE, progress = FALSE),
    "a chain failed", fixed = TRUE)
  set.seed(64)
  data <- data.frame(x = rnorm(5000))
  data$y <- data$x + rnorm(5000)
  outcome <- tryCatch({
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    demography(y ~ x, data = data, chains = 2, iter = 2e5, thin = 100,
      seed = 1, progress = FALSE, engine = "exact")
    "the fit ran to its end"
  }, error = conditionMessage)
  setTimeLimit(elapsed = Inf)
  expect_match(outcome, "reached elapsed time limit")
  expect_identical(setdiff(list.files(tempdir(), all.files = TRUE,
    no.. = TRUE), before), character(0))
})

test_that("a time limit ends every chain of a fit, not only the running one", {
  set.seed(63)
  n <- 5000
  data <- data.frame(x = rnorm(n))
  data$y <- data$x + rnorm(n)
  # One chain of this fit takes some 3 s; three of them some 9 s.
  started <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    suppressWarnings(demography(y ~ x, data = data, chains = 3, iter = 2e5,
      thin = 100, seed = 1, progress = FALSE, engine = "exact"))
    "the fit ran to its end"
  }, error = conditionMessage)
  setTimeLimit(elapsed = Inf)
  expect_match(outcome, "reached elapsed time limit")
  expect_lt(proc.time()[["elapsed"]] - started, 1.5)

  # Under a multisession plan the workers' chains stop too, within a few
  # progress periods, instead of running on to their end (each of these
  # chains takes over a minute). A worker still busy with its chain leaves
  # both short tasks to the other one, so the fit's chains have stopped
  # once two tasks run on two different workers. How soon depends on how
  # fast the build runs a progress period, hence the generous bound.
  skip_on_cran()
  skip_if_not_installed("future")
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential), add = TRUE)
  outcome <- tryCatch({
    setTimeLimit(elapsed = 2, transient = TRUE)
    suppressWarnings(demography(y ~ x, data = data, chains = 2, iter = 5e6,
      thin = 1000, seed = 1, progress = FALSE, engine = "exact"))
    "the fit ran to its end"
  }, error = conditionMessage)
  setTimeLimit(elapsed = Inf)
  expect_match(outcome, "reached elapsed time limit")
  started <- proc.time()[["elapsed"]]
  repeat {
    workers <- future.apply::future_lapply(1:2, function(k) {
      Sys.sleep(0.2)
      Sys.getpid()
    }, future.chunk.size = 1L)
    waited <- proc.time()[["elapsed"]] - started
    if (length(unique(unlist(workers))) == 2 || waited > 20) break
  }
  expect_length(unique(unlist(workers)), 2)
  expect_lt(waited, 20)
})

test_that("the progress of each automatic round says which round it shows", {
  saved <- options(progressr.handlers = list(progressr::handler_void()))
  on.exit(options(saved))
  # A model whose default fit needs a second round.
  said <- capture_messages(fit <- demography(growth ~ dbh +
    (1 + light | plot), data = tree_growth, chains = 2, seed = 3,
    progress = TRUE))
  expect_gt(length(said), 1)
  expect_identical(said[1],
    "Sampling, round 1: 2000 iterations per chain\n")
  expect_match(said[-1], sprintf(paste0("^Sampling, round %d \\(the chains ",
    "have not converged yet\\): [0-9]+ more iterations per chain"),
    seq_along(said)[-1]))
  expect_length(capture_messages(demography(growth ~ dbh +
    (1 + light | plot), data = tree_growth, chains = 2, seed = 3,
    progress = FALSE)), 0)
  expect_length(capture_messages(suppressWarnings(demography(growth ~ dbh,
    data = tree_growth, chains = 2, iter = 300, seed = 3,
    progress = TRUE))), 0)
})
