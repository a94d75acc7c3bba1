# Milliseconds per iteration of the fast engine's deforestation and mixed
# samplers by thread count and size, for one or more installed libraries
# side by side (each run in a fresh R process, the best of `repeats`):
#   Rscript bench/threads.R --lib=OLD,NEW [--threads=1,2,6] [--repeats=3]
# A run's time less that of a run with a tenth of the iterations is taken
# over the iterations between them, so the set-up does not count.

args <- commandArgs(TRUE)
option <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit) == 0) default else sub(sprintf("^--%s=", name), "", hit[1])
}
libs <- strsplit(option("lib", ""), ",")[[1]]
if (length(libs) == 0) stop("--lib=DIR[,DIR...] is required", call. = FALSE)
threads <- as.integer(strsplit(option("threads", "1,2,6"), ",")[[1]])
repeats <- as.integer(option("repeats", "3"))

cases <- rbind(
  data.frame(model = "deforestation", size = c(1e4, 3e4, 1e5, 3e5),
    iter = c(4000, 2000, 1000, 1000)),
  data.frame(model = "mixed", size = c(1e3, 5e3, 1e4, 2e4, 5e4),
    iter = c(8000, 4000, 2000, 1000, 1000))
)

code <- "
  suppressMessages(library(sylvetra))
  model <- '%s'; size <- %.0f; iter <- %.0f; threads <- %d
  set.seed(1)
  time_run <- function(iterations) {
    if (model == 'deforestation') {
      n <- size
      x <- cbind(1, matrix(rnorm(n * 2), n, 2))
      interval <- rep(5, n)
      outcome <- rbinom(n, 1, 0.3)
      system.time(sylvetra:::run_native_model('deforestation',
        outcome = outcome, design_matrix = x, interval = interval,
        proposal_scale = 1, base_variance = diag(3) / n,
        start = c(-2, 0, 0), prior_mean = rep(0, 3),
        prior_covariance = diag(3) * 100, iterations = iterations,
        thinning = 1L, burn_in = 0L, seed = 1L, kernel = 'random_walk',
        engine = 'fast', threads = threads))[['elapsed']]
    } else {
      groups <- size
      n <- groups * 5
      g <- rep(seq_len(groups), each = 5)
      x <- cbind(1, rnorm(n))
      w <- x
      b <- matrix(rnorm(groups * 2), groups, 2)
      y <- drop(x %%*%% c(1, 0.5)) + rowSums(w * b[g, ]) + rnorm(n)
      system.time(sylvetra:::run_native_model('demography_mixed',
        group_index = g - 1L, n_groups = groups, response = y,
        design_matrix = x, random_design_matrix = w,
        start_coefficients = c(0, 0),
        start_random_effects = matrix(0, groups, 2),
        start_random_covariance = diag(2), start_variance = 1,
        prior_mean = c(0, 0), prior_covariance = diag(2) * 100,
        random_covariance_prior_df = 3,
        random_covariance_prior_scale = diag(2), prior_shape = 1,
        prior_rate = 1, iterations = iterations, thinning = 1L,
        burn_in = 0L, seed = 1L, keep_random_effect_draws = FALSE,
        engine = 'fast', threads = threads))[['elapsed']]
    }
  }
  long <- time_run(iter)
  short <- time_run(iter / 10)
  cat(1000 * (long - short) / (iter - iter / 10))
"

run_case <- function(lib, case, k) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(sprintf(code, case$model, case$size, case$iter, k), script)
  best <- Inf
  for (r in seq_len(repeats)) {
    out <- system2("Rscript", c("--vanilla", script),
      env = paste0("R_LIBS=", lib), stdout = TRUE)
    best <- min(best, as.numeric(out[length(out)]))
  }
  best
}

rows <- list()
for (i in seq_len(nrow(cases))) {
  for (k in threads) {
    for (lib in libs) {
      ms <- run_case(lib, cases[i, ], k)
      rows[[length(rows) + 1]] <- data.frame(model = cases$model[i],
        size = cases$size[i], threads = k, lib = basename(dirname(
          paste0(lib, "/x"))), ms = ms)
      message(sprintf("%-13s %7.0f  %d threads  %-16s %8.3f ms/iteration",
        cases$model[i], cases$size[i], k, basename(lib), ms))
    }
  }
}
results <- do.call(rbind, rows)
wide <- reshape(results, idvar = c("model", "size", "lib"),
  timevar = "threads", direction = "wide")
for (k in threads[threads > 1]) {
  wide[[sprintf("speedup.%d", k)]] <- round(wide$ms.1 / wide[[paste0("ms.", k)]], 2)
}
wide <- wide[order(wide$model, wide$size, wide$lib), ]
print(wide, row.names = FALSE, digits = 3)
