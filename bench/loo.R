# loo() and waic() against the sampling time of their fit, for the package
# in two libraries side by side (by default the one installed from this
# tree and another, e.g. the current main), in one run: for each model a
# fit of UNITS simulated rows with ITER kept draws per chain (4 chains),
# then loo() and waic(), each in a fresh R process per library, with the
# same data and seed. Prints the times, the ratio of loo() to the fit and
# the largest difference of the two libraries' pointwise results.
#
# Usage: Rscript bench/loo.R NEW_LIBRARY OLD_LIBRARY [UNITS [CORES [MODEL ...]]]
#   OLD_LIBRARY "-" runs the new library alone.
#   MODEL: fixed, mixed or deforestation, with its draws per chain after a
#   colon (fixed:1000 mixed:7000 mixed:1000 deforestation:2400 by default:
#   the draws of default fits of 10^5 rows, and the mixed model's at the
#   draws a better-mixing sampler needs).
#   CORES: the cores the package may use (options(mc.cores)), 2 by default.
arguments <- commandArgs(TRUE)
worker <- Sys.getenv("SYLVETRA_BENCH_WORKER") != ""

if (worker) {
  library(sylvetra, lib.loc = Sys.getenv("SYLVETRA_BENCH_LIBRARY"))
  model <- Sys.getenv("SYLVETRA_BENCH_MODEL")
  units <- as.numeric(Sys.getenv("SYLVETRA_BENCH_UNITS"))
  iter <- as.numeric(Sys.getenv("SYLVETRA_BENCH_ITER"))
  options(mc.cores = as.numeric(Sys.getenv("SYLVETRA_BENCH_CORES")))
  set.seed(1)
  data <- data.frame(x1 = rnorm(units), x2 = rnorm(units),
    years = sample(1:10, units, replace = TRUE),
    plot = factor(sample(seq_len(2000), units, replace = TRUE)))
  fit_time <- system.time(fit <- suppressWarnings(switch(model,
    fixed = {
      data$y <- 1 + 0.5 * data$x1 - 0.3 * data$x2 + rnorm(units)
      demography(y ~ x1 + x2, data = data, chains = 4, iter = iter + 100,
        burnin = 100, seed = 1, progress = FALSE)
    },
    mixed = {
      effects <- rnorm(2000, sd = 0.5)
      data$y <- 1 + 0.5 * data$x1 - 0.3 * data$x2 +
        effects[as.integer(data$plot)] + rnorm(units)
      demography(y ~ x1 + x2 + (1 | plot), data = data, chains = 4,
        iter = iter + 100, burnin = 100, seed = 1, progress = FALSE)
    },
    deforestation = {
      data$lost <- rbinom(units, 1, 1 - (1 - plogis(-3 + 0.5 * data$x1 -
        0.3 * data$x2))^data$years)
      deforestation(lost ~ x1 + x2, data = data, interval = "years",
        chains = 4, iter = iter + 100, burnin = 100, seed = 1,
        progress = FALSE)
    })))[["elapsed"]]
  loo_time <- system.time(criterion <- suppressWarnings(loo(fit)))[[
    "elapsed"]]
  waic_time <- system.time(information <- suppressWarnings(waic(fit)))[[
    "elapsed"]]
  saveRDS(list(fit = fit_time, loo = loo_time, waic = waic_time,
    draws = 4 * iter, pointwise = criterion$pointwise,
    waic_pointwise = information$pointwise),
    Sys.getenv("SYLVETRA_BENCH_OUTPUT"))
  quit(save = "no")
}

new_library <- arguments[1]
old_library <- arguments[2]
units <- if (length(arguments) >= 3) as.numeric(arguments[3]) else 1e5
cores <- if (length(arguments) >= 4) as.numeric(arguments[4]) else 2
models <- if (length(arguments) >= 5) arguments[-(1:4)] else
  c("fixed:1000", "mixed:7000", "mixed:1000", "deforestation:2400")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
  value = TRUE)[1])

run_worker <- function(library, model, iter) {
  output <- tempfile(fileext = ".rds")
  on.exit(unlink(output))
  env <- c(SYLVETRA_BENCH_WORKER = "1", SYLVETRA_BENCH_LIBRARY = library,
    SYLVETRA_BENCH_MODEL = model, SYLVETRA_BENCH_UNITS = units,
    SYLVETRA_BENCH_ITER = iter, SYLVETRA_BENCH_CORES = cores,
    SYLVETRA_BENCH_OUTPUT = output)
  status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
    env = paste0(names(env), "=", shQuote(env)))
  if (status != 0) stop("the run of ", model, " in ", library, " failed")
  readRDS(output)
}

cat(sprintf("%g rows, 4 chains, %g cores, load average %s\n", units, cores,
  readLines("/proc/loadavg")))
cat(sprintf("%-14s %7s %-4s %8s %8s %8s %9s  %s\n", "model", "draws", "lib",
  "fit s", "loo s", "waic s", "loo/fit", "load average before"))
for (case in strsplit(models, ":", fixed = TRUE)) {
  model <- case[1]
  iter <- if (length(case) > 1) as.numeric(case[2]) else
    c(fixed = 1000, mixed = 7000, deforestation = 2400)[[model]]
  results <- list()
  for (name in c("new", "old")) {
    library <- if (name == "new") new_library else old_library
    if (library == "-") next
    load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
    r <- results[[name]] <- run_worker(library, model, iter)
    cat(sprintf("%-14s %7d %-4s %8.1f %8.1f %8.1f %9.2f  %s\n", model,
      as.integer(r$draws), name, r$fit, r$loo, r$waic, r$loo / r$fit, load))
  }
  if (length(results) < 2) next
  cat(sprintf(paste0("%-14s largest difference of the pointwise loo ",
    "results %.2g, of waic %.2g\n"), "", max(abs(results$new$pointwise -
    results$old$pointwise)), max(abs(results$new$waic_pointwise -
    results$old$waic_pointwise))))
}
