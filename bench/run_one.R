# One timed run in a fresh R process, so that its peak memory is its own:
#   Rscript bench/run_one.R ENGINE SET OUTPUT [SEED] [THREADS]
# ENGINE is sylvetra (the exact engine), sylvetra-fast (the fast engine on
# THREADS threads, default 1), sylvetra-fast-increment (the CPU time of a
# further iteration of the fast engine, see run_increment()), stan or jags.
# OUTPUT receives an .rds list with the timings in seconds, the peak
# resident memory of the run in MB and the retained draws of the main parameters (beta, sigma2, the distinct
# elements of Omega), one column each.

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[1])))
})
source(file.path(bench_dir, "sets.R"))
run_native_sampler <- compiler::cmpfun(run_native_sampler)

# Peak resident set size of this process in MB; resetting it first makes
# the next reading the peak of what runs in between (Linux only).
reset_peak_memory <- function() {
  try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
}
peak_memory_mb <- function() {
  status <- readLines("/proc/self/status")
  line <- grep("^VmHWM:", status, value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
resident_memory_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE))) / 1024
}

elapsed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}

# Distinct elements of a q x q covariance, named Omega[e,f] with e >= f.
covariance_columns <- function(q) {
  index <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  list(linear = (index[, 2] - 1) * q + index[, 1],
    names = sprintf("Omega[%d,%d]", index[, 1], index[, 2]))
}

run_sylvetra <- function(data, set, seed, engine = "exact", threads = 1L) {
  run <- sylvetra_runs[[set]]
  arguments <- list(iterations = run$iterations, thinning = 1L,
    burn_in = run$burn_in, seed = seed, engine = engine, threads = threads)
  # The harness's own closures are compiled before the clock starts, so
  # that the sampling time holds no compilation by R's JIT.
  call <- compiler::cmpfun(function() run_native_sampler(data, arguments))
  loaded <- elapsed(suppressPackageStartupMessages(library(sylvetra)))
  invisible(gc())
  reset_peak_memory()
  baseline <- resident_memory_mb()
  fit <- NULL
  # The samplers print a banner; keep it out of the bench log.
  sampling <- elapsed(utils::capture.output(fit <- call()))
  peak <- peak_memory_mb()
  draws <- fit$coefficient_draws
  colnames(draws) <- sprintf("beta[%d]", seq_len(ncol(draws)))
  if (data$model != "deforestation") {
    draws <- cbind(draws, sigma2 = fit$variance_draws)
  }
  if (data$model == "mixed") {
    omega <- covariance_columns(data$q)
    extra <- fit$random_covariance_draws[, omega$linear, drop = FALSE]
    colnames(extra) <- omega$names
    draws <- cbind(draws, extra)
  }
  list(engine = if (engine == "fast") "sylvetra-fast" else "sylvetra",
    threads = threads, set = set, iterations = run$iterations,
    setup_seconds = loaded, sampling_seconds = sampling,
    peak_mb = peak, call_peak_mb = peak - baseline, draws = draws)
}

# The CPU time of a further iteration of the fast engine once its pass over
# the data is done: the least CPU time of `repeats` calls of the set's run
# length and of that plus `extra` iterations, alternating in this process,
# and their difference per extra iteration (in ms).
run_increment <- function(data, set, seed, threads = 1L,
                          extra = increment_iterations, repeats = 5L) {
  run <- sylvetra_runs[[set]]
  suppressPackageStartupMessages(library(sylvetra))
  cpu_seconds <- function(iterations) {
    arguments <- list(iterations = iterations, thinning = 1L,
      burn_in = run$burn_in, seed = seed, engine = "fast", threads = threads)
    fit <- NULL
    start <- proc.time()
    utils::capture.output(fit <- run_native_sampler(data, arguments))
    used <- proc.time() - start
    used[["user.self"]] + used[["sys.self"]]
  }
  times <- replicate(repeats, c(cpu_seconds(run$iterations),
    cpu_seconds(run$iterations + extra)))
  short <- min(times[1, ])
  long <- min(times[2, ])
  list(engine = "sylvetra-fast-increment", threads = threads, set = set,
    iterations = run$iterations, extra_iterations = extra,
    short_cpu_seconds = short, long_cpu_seconds = long,
    increment_ms = 1000 * (long - short) / extra)
}

stan_data <- function(data) {
  common <- list(n = data$n, p = data$p, X = data$design_matrix,
    prior_mean = data$prior$mean, prior_covariance = data$prior$covariance)
  switch(data$model,
    deforestation = c(common, list(y = data$outcome, interval = data$interval)),
    fixed = c(common, list(y = data$response, prior_shape = data$prior$shape,
      prior_rate = data$prior$rate)),
    mixed = c(common, list(n_groups = data$groups, q = data$q,
      W = data$random_design_matrix, group = data$group_index + 1L,
      y = data$response, prior_df = data$prior$df,
      prior_scale = data$prior$scale, prior_shape = data$prior$shape,
      prior_rate = data$prior$rate)))
}

# The parameters a peer monitors, and of its draws the columns compared
# with Sylvetra's: beta, sigma2 and the distinct elements of Omega.
peer_parameters <- function(model) {
  c("beta", if (model != "deforestation") "sigma2", if (model == "mixed") "Omega")
}

main_parameter_columns <- function(draws, data) {
  if (data$model != "mixed") return(draws)
  keep <- c(grep("^beta|^sigma2", colnames(draws), value = TRUE),
    covariance_columns(data$q)$names)
  draws[, keep, drop = FALSE]
}

run_stan <- function(data, set, seed) {
  loaded <- elapsed(suppressPackageStartupMessages(library(rstan)))
  rstan::rstan_options(auto_write = FALSE)
  # Debian's BH package points at the system Boost headers.
  if (!file.exists(rstan::rstan_options("boost_lib"))) {
    rstan::rstan_options(boost_lib = "/usr/include")
  }
  file <- file.path(bench_dir, "peers", paste0(data$model, ".stan"))
  model <- NULL
  compile <- elapsed(utils::capture.output(
    model <- rstan::stan_model(file, model_name = data$model)))
  input <- stan_data(data)
  invisible(gc())
  reset_peak_memory()
  baseline <- resident_memory_mb()
  fit <- NULL
  sampling <- elapsed(utils::capture.output(fit <- rstan::sampling(model,
    data = input, chains = 1, warmup = stan_runs$warmup,
    iter = stan_runs$warmup + stan_runs$draws, seed = seed, refresh = 0)))
  peak <- peak_memory_mb()
  pars <- peer_parameters(data$model)
  draws <- main_parameter_columns(as.matrix(fit, pars = pars), data)
  list(engine = "stan", set = set, iterations = stan_runs$warmup + stan_runs$draws,
    setup_seconds = loaded + compile, compile_seconds = compile,
    sampling_seconds = sampling, peak_mb = peak, call_peak_mb = peak - baseline,
    draws = draws)
}

jags_data <- function(data) {
  common <- list(n = data$n, X = data$design_matrix,
    prior_mean = data$prior$mean)
  precision <- solve(data$prior$covariance)
  switch(data$model,
    deforestation = c(common, list(p = data$p, y = data$outcome,
      interval = data$interval, prior_variance = diag(data$prior$covariance))),
    fixed = c(common, list(y = data$response, prior_precision = precision,
      prior_shape = data$prior$shape, prior_rate = data$prior$rate)),
    mixed = c(common, list(n_groups = data$groups, q = data$q,
      W = data$random_design_matrix, group = data$group_index + 1L,
      y = data$response, zero = rep(0, data$q), prior_precision = precision,
      prior_df = data$prior$df, prior_scale = data$prior$scale,
      prior_shape = data$prior$shape, prior_rate = data$prior$rate)))
}

run_jags <- function(data, set, seed) {
  loaded <- elapsed(suppressPackageStartupMessages({
    library(rjags)
    rjags::load.module("glm", quiet = TRUE)
  }))
  file <- file.path(bench_dir, "peers", paste0(data$model, ".jags"))
  input <- jags_data(data)
  invisible(gc())
  reset_peak_memory()
  baseline <- resident_memory_mb()
  model <- NULL
  inits <- list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = seed)
  compile <- elapsed(model <- rjags::jags.model(file, data = input,
    inits = inits, n.chains = 1, n.adapt = 0, quiet = TRUE))
  pars <- peer_parameters(data$model)
  samples <- NULL
  sampling <- elapsed({
    rjags::adapt(model, n.iter = jags_runs$adapt, end.adaptation = TRUE)
    samples <- rjags::coda.samples(model, pars, n.iter = jags_runs$draws)
  })
  peak <- peak_memory_mb()
  draws <- main_parameter_columns(as.matrix(samples[[1]]), data)
  list(engine = "jags", set = set, iterations = jags_runs$adapt + jags_runs$draws,
    setup_seconds = loaded + compile, compile_seconds = compile,
    sampling_seconds = sampling, peak_mb = peak, call_peak_mb = peak - baseline,
    draws = draws)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(TRUE)
  if (length(args) < 3) {
    stop("usage: run_one.R ENGINE SET OUTPUT [SEED]", call. = FALSE)
  }
  engine <- args[1]
  set <- args[2]
  seed <- if (length(args) > 3) as.integer(args[4]) else 1L
  threads <- if (length(args) > 4) as.integer(args[5]) else 1L
  data <- readRDS(data_file(bench_dir, set, "rds"))
  runner <- switch(engine, sylvetra = run_sylvetra,
    "sylvetra-fast" = function(data, set, seed) run_sylvetra(data, set, seed,
      "fast", threads),
    "sylvetra-fast-increment" = function(data, set, seed) run_increment(data,
      set, seed, threads),
    stan = run_stan, jags = run_jags,
    stop(sprintf("unknown engine %s", engine), call. = FALSE))
  saveRDS(runner(data, set, seed), args[3])
}
