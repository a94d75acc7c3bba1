# A call of any of the samplers ended by setTimeLimit() is ended by
# the interrupt check inside the loop, and leaves nothing behind: the next
# call gives bit for bit what the same call gave before the interrupt.

# Each sampler on a data set of 5000 observations, with the number of
# iterations of a long run: one that takes some 30 s uninterrupted, a
# hundred times the time limit.
interrupt_cases <- function() {
  set.seed(71)
  n <- 5000
  x <- cbind(1, rnorm(n), runif(n))
  group_index <- sample(0:49, n, replace = TRUE)
  response <- drop(x %*% c(1, -0.5, 2)) + rnorm(50)[group_index + 1] + rnorm(n)
  forest <- simulate_deforestation(n, c(-2, 0.5, 0.3), seed = 72)
  list(
    deforestation = list(long = 1.5e5, run = function(iterations, thinning) {
      sylvetra:::run_native_model("deforestation", outcome = forest$outcome,
        design_matrix = forest$x, interval = forest$interval,
        proposal_scale = 1, base_variance = diag(3), start = c(-1, 0, 0),
        prior_mean = double(3), prior_covariance = diag(3) * 10,
        iterations = iterations, thinning = thinning, burn_in = 0, seed = 9)
    }),
    demography_fixed = list(long = 2e6, run = function(iterations, thinning) {
      sylvetra:::run_native_model("demography_fixed", response = response,
        design_matrix = x, start_coefficients = double(3), start_variance = 1,
        prior_mean = double(3), prior_covariance = diag(3) * 100,
        prior_shape = 1, prior_rate = 1, iterations = iterations,
        thinning = thinning, burn_in = 0, seed = 9)
    }),
    demography_mixed = list(long = 1e5, run = function(iterations, thinning) {
      sylvetra:::run_native_model("demography_mixed", group_index = group_index,
        n_groups = 50, response = response, design_matrix = x,
        random_design_matrix = x[, 1:2], start_coefficients = double(3),
        start_random_effects = matrix(0, 50, 2),
        start_random_covariance = diag(2), start_variance = 1,
        prior_mean = double(3), prior_covariance = diag(3) * 100,
        random_covariance_prior_df = 3, random_covariance_prior_scale = diag(2),
        prior_shape = 1, prior_rate = 1, iterations = iterations,
        thinning = thinning, burn_in = 0, seed = 9)
    }),
    deforestation_groups = list(long = 5e4, run = function(iterations,
                                                           thinning) {
      sylvetra:::run_native_model("deforestation_groups",
        outcome = forest$outcome, design_matrix = forest$x,
        interval = forest$interval, term_index = matrix(group_index),
        term_designs = list(forest$x[, 1, drop = FALSE]), term_groups = 50L,
        prior_mean = double(3), prior_covariance = diag(3) * 10,
        covariance_prior = list(list(family = "huang_wand", df = 2,
          sd_scale = 1, transform = matrix(1))),
        start = c(-1, 0, 0), start_covariance = list(diag(0.3, 1)),
        iterations = iterations, thinning = thinning, burn_in = 0, seed = 9,
        engine = "fast")
    })
  )
}

# Runs the long call of a case under a time limit of 0.3 s and returns how
# long it took; the call must end with the time-limit error.
interrupted_seconds <- function(case) {
  started <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    quietly(case$run(case$long, thinning = 1000))
    "the call ran to its end"
  }, error = conditionMessage)
  setTimeLimit(elapsed = Inf)
  expect_match(outcome, "reached elapsed time limit")
  proc.time()[["elapsed"]] - started
}

test_that("after an interrupted call every sampler repeats its earlier chain bit for bit", {
  cases <- interrupt_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    before <- quietly(case$run(300, thinning = 1))
    # Ended by the check inside the loop, not by R after the call returned.
    expect_lt(interrupted_seconds(case), 3)
    expect_identical(quietly(case$run(300, thinning = 1)), before, info = name)
  }
})

test_that("repeated interrupts alternating between samplers leave every call working", {
  cases <- interrupt_cases()
  before <- lapply(cases, function(case) quietly(case$run(200, thinning = 1)))
  for (round in 1:2) for (case in cases) interrupted_seconds(case)
  after <- lapply(rev(cases), function(case) quietly(case$run(200, thinning = 1)))
  expect_identical(after[names(before)], before)
})

test_that("workers stop the chains and the map tiles of a session that was killed", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("future")
  skip_if_not_installed("terra")
  skip_if_not(dir.exists("/proc/self"), "a system without /proc")
  # Not ended, or ended and not yet reaped.
  running <- function(pids) {
    vapply(file.path("/proc", pids, "stat"), function(file) {
      status <- tryCatch(readLines(file, n = 1L, warn = FALSE),
        error = function(e) "", warning = function(w) "")
      nzchar(status) && !grepl("^[0-9]+ [(].*[)] [ZX]", status)
    }, TRUE)
  }
  # A session that writes its process id, then those of its two
  # multisession workers, and gives them work of over a minute: two chains,
  # or a map of four tiles of 50000 one-row blocks.
  session <- tempfile(fileext = ".R")
  on.exit(unlink(session), add = TRUE)
  writeLines(c(
    "arguments <- commandArgs(TRUE)",
    "writeLines(as.character(Sys.getpid()), arguments[1])",
    "library(sylvetra)",
    "future::plan(future::multisession, workers = 2)",
    "workers <- lapply(1:2, function(k) future::future({",
    "  Sys.sleep(1)",
    "  Sys.getpid()",
    "}))",
    "pids <- c(Sys.getpid(), unlist(future::value(workers)))",
    "if (arguments[2] == 'chains') {",
    "  set.seed(73)",
    "  data <- data.frame(x = rnorm(5000))",
    "  data$y <- data$x + rnorm(5000)",
    "  writeLines(as.character(pids), arguments[1])",
    "  demography(y ~ x, data = data, chains = 2, iter = 5e6, thin = 1000,",
    "    seed = 1, progress = FALSE, engine = 'exact')",
    "} else {",
    "  fit <- suppressWarnings(deforestation(lost ~ distance_road,",
    "    data = forest_loss, interval = 'years', chains = 1, iter = 200,",
    "    seed = 74))",
    "  layers <- terra::writeRaster(terra::rast(nrows = 2e5, ncols = 2,",
    "    vals = 0.5, names = 'distance_road'), tempfile(fileext = '.tif'))",
    "  options(sylvetra.chunk_size = 1)",
    "  writeLines(as.character(pids), arguments[1])",
    "  predict(fit, layers, interval = 1)",
    "}"), session)
  library_path <- paste(.libPaths(), collapse = .Platform$path.sep)
  for (name in c("chains", "map")) {
    pid_file <- tempfile()
    log <- tempfile()
    on.exit(unlink(c(pid_file, log)), add = TRUE)
    system2(file.path(R.home("bin"), "Rscript"), c(shQuote(session),
      shQuote(pid_file), name), stdout = log, stderr = log, wait = FALSE,
      env = paste0("R_LIBS=", shQuote(library_path)))
    pids <- integer()
    started <- proc.time()[["elapsed"]]
    while (length(pids) < 3 && proc.time()[["elapsed"]] - started < 60) {
      Sys.sleep(0.1)
      if (file.exists(pid_file)) {
        pids <- suppressWarnings(as.integer(readLines(pid_file)))
        pids <- pids[!is.na(pids)]
      }
    }
    on.exit(tools::pskill(pids, tools::SIGKILL), add = TRUE, after = FALSE)
    expect_length(pids, 3)
    # The workers are at their work; the session dies without a word.
    Sys.sleep(2)
    expect_true(all(running(pids)), info = name)
    tools::pskill(pids[1], tools::SIGKILL)
    started <- proc.time()[["elapsed"]]
    while (any(running(pids[-1])) && proc.time()[["elapsed"]] - started < 20) {
      Sys.sleep(0.2)
    }
    expect_false(any(running(pids[-1])), info = name)
  }
})
