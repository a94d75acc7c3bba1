# Agreement of the fast engine with the exact one: on every benchmark set
# (bench/sets.R) and on the package's data, both engines fit the same model
# from the same start, and for every main parameter the posterior mean,
# standard deviation and 2.5 % and 97.5 % quantiles of the fast chains must
# lie within 3.5 combined Monte Carlo standard errors of the exact ones.
# From the package root:
#   Rscript validation/agreement.R [SET ...]
# Writes validation/AGREEMENT.md. Runs in parallel on VALIDATION_CORES
# cores (default 4); the fast engine uses AGREEMENT_THREADS threads
# (default 4). Every run has a fixed seed.

root <- normalizePath(".")
if (!file.exists(file.path(root, "validation", "agreement.R"))) {
  stop("run validation/agreement.R from the package root", call. = FALSE)
}
private_library <- tempfile("sylvetra-agreement-")
status <- system2("sh", c(file.path(root, "tools", "install-private"),
  private_library), stdout = FALSE)
if (status != 0) stop("installing the package failed", call. = FALSE)
.libPaths(c(private_library, .libPaths()))
suppressPackageStartupMessages(library(sylvetra))

bench_dir <- file.path(root, "bench")
source(file.path(bench_dir, "sets.R"))

cores <- as.integer(Sys.getenv("VALIDATION_CORES", "4"))
threads <- as.integer(Sys.getenv("AGREEMENT_THREADS", "4"))
limit <- 3.5

# Run lengths: long enough for Monte Carlo standard errors of the tail
# quantiles to be meaningful, short enough for the exact engine on 10^6
# observations.
agreement_runs <- list(
  D1 = c(iterations = 12000, burn_in = 2000),
  D2 = c(iterations = 2500, burn_in = 500),
  F1 = c(iterations = 8000, burn_in = 1000),
  F2 = c(iterations = 4000, burn_in = 500),
  F3 = c(iterations = 2000, burn_in = 300),
  M1 = c(iterations = 8000, burn_in = 1000),
  M2 = c(iterations = 4000, burn_in = 500),
  M3 = c(iterations = 1200, burn_in = 200)
)

quiet <- function(expr) {
  value <- NULL
  utils::capture.output(value <- expr)
  value
}

# The retained draws of beta, sigma2 and the distinct elements of Omega.
main_draws <- function(fit, model, q = 0) {
  draws <- fit$coefficient_draws
  colnames(draws) <- sprintf("beta[%d]", seq_len(ncol(draws)))
  if (model != "deforestation") draws <- cbind(draws, sigma2 = fit$variance_draws)
  if (model == "mixed") {
    index <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
    omega <- fit$random_covariance_draws[, (index[, 2] - 1) * q + index[, 1],
      drop = FALSE]
    colnames(omega) <- sprintf("Omega[%d,%d]", index[, 1], index[, 2])
    draws <- cbind(draws, omega)
  }
  draws
}

run_bench_set <- function(set, engine, seed) {
  data <- readRDS(data_file(bench_dir, set))
  run <- agreement_runs[[set]]
  arguments <- list(iterations = run[["iterations"]], thinning = 1L,
    burn_in = run[["burn_in"]], seed = seed, engine = engine,
    threads = if (engine == "fast") threads else 1L)
  fit <- quiet(run_native_sampler(data, arguments))
  list(main_draws(fit, data$model, if (is.null(data$q)) 0 else data$q))
}

# The package's data through the front end: four chains of each engine.
real_fits <- list(
  forest_loss = function(engine) deforestation(
    lost ~ distance_road + elevation + protected, data = forest_loss,
    interval = "years", chains = 4, iter = 6000, seed = seeds[[engine]] + 11,
    engine = engine,
    threads = 1, progress = FALSE),
  tree_growth_fixed = function(engine) demography(
    growth ~ dbh + light + species, data = tree_growth, chains = 4,
    iter = 4000, seed = seeds[[engine]] + 12, engine = engine, threads = 1,
    progress = FALSE),
  tree_growth_mixed = function(engine) demography(
    growth ~ dbh + light + (1 + light | plot), data = tree_growth,
    chains = 4, iter = 4000, seed = seeds[[engine]] + 13, engine = engine,
    threads = 1,
    progress = FALSE)
)

run_real <- function(name, engine) {
  fit <- real_fits[[name]](engine)
  model <- c(deforestation = "deforestation", demography_fixed = "fixed",
    demography_mixed = "mixed")[[sylvetra:::model_name(fit)]]
  q <- if (model == "mixed") ncol(fit$sampler_data$random_design) else 0
  lapply(fit$chains, main_draws, model = model, q = q)
}

# Per parameter: the four summaries of each engine, their Monte Carlo
# standard errors (posterior's estimators over all chains) and the
# standardised differences.
compare <- function(exact, fast) {
  summaries <- function(chains, column) {
    x <- do.call(cbind, lapply(chains, function(chain) chain[, column]))
    unlist(lapply(list(mean = mean(x), sd = stats::sd(x),
      q2.5 = stats::quantile(x, 0.025), q97.5 = stats::quantile(x, 0.975),
      mcse_mean = posterior::mcse_mean(x), mcse_sd = posterior::mcse_sd(x),
      mcse_q2.5 = posterior::mcse_quantile(x, 0.025),
      mcse_q97.5 = posterior::mcse_quantile(x, 0.975),
      ess = posterior::ess_bulk(x)), unname))
  }
  do.call(rbind, lapply(colnames(exact[[1]]), function(column) {
    e <- summaries(exact, column)
    f <- summaries(fast, column)
    z <- vapply(c("mean", "sd", "q2.5", "q97.5"), function(s) {
      (f[[s]] - e[[s]]) / sqrt(e[[paste0("mcse_", s)]]^2 +
        f[[paste0("mcse_", s)]]^2)
    }, double(1))
    data.frame(parameter = column, exact_mean = e[["mean"]],
      fast_mean = f[["mean"]], exact_sd = e[["sd"]], fast_sd = f[["sd"]],
      ess_exact = e[["ess"]], ess_fast = f[["ess"]],
      z_mean = z[["mean"]], z_sd = z[["sd"]], z_q2.5 = z[["q2.5"]],
      z_q97.5 = z[["q97.5"]], agree = all(abs(z) < limit))
  }))
}

args <- commandArgs(TRUE)
sets <- if (length(args) > 0) intersect(args, names(bench_sets)) else
  names(bench_sets)
reals <- if (length(args) > 0) intersect(args, names(real_fits)) else
  names(real_fits)
# The sets are simulated once and cached by the benchmark's own script.
if (length(sets) > 0 && system2(file.path(R.home("bin"), "Rscript"),
  c(file.path(bench_dir, "make_data.R"), sets)) != 0) {
  stop("simulating the benchmark sets failed", call. = FALSE)
}

# The engines run from different seeds: the fast deforestation sampler
# makes the same proposals from the same random numbers, and the fast
# linear-model draws use the same normal deviates, so a shared seed would
# give nearly the same chains and hide a difference in distribution.
seeds <- c(exact = 101L, fast = 202L)
jobs <- c(
  unlist(lapply(sets, function(set) lapply(c("exact", "fast"), function(engine)
    list(name = set, engine = engine, run = function() run_bench_set(set,
      engine, seeds[[engine]])))), recursive = FALSE),
  unlist(lapply(reals, function(name) lapply(c("exact", "fast"),
    function(engine) list(name = name, engine = engine,
      run = function() run_real(name, engine)))), recursive = FALSE))
started <- Sys.time()
outputs <- parallel::mclapply(jobs, function(job) {
  seconds <- system.time(draws <- job$run())[["elapsed"]]
  list(draws = draws, seconds = seconds)
}, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(outputs, inherits, logical(1), "try-error")
if (any(failed)) stop(outputs[[which(failed)[1]]], call. = FALSE)
# The draws of the last run, for a look beyond the table.
saveRDS(list(jobs = lapply(jobs, `[`, c("name", "engine")), outputs = outputs),
  file.path(tempdir(), "..", "sylvetra-agreement-draws.rds"))
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))

output_of <- function(name, engine) {
  outputs[[which(vapply(jobs, function(job) job$name == name &&
    job$engine == engine, logical(1)))]]
}
tables <- lapply(stats::setNames(c(sets, reals), c(sets, reals)), function(name) {
  table <- compare(output_of(name, "exact")$draws, output_of(name, "fast")$draws)
  cbind(data = name, table)
})
table <- do.call(rbind, tables)
seconds <- do.call(rbind, lapply(c(sets, reals), function(name) {
  data.frame(data = name, exact_seconds = output_of(name, "exact")$seconds,
    fast_seconds = output_of(name, "fast")$seconds)
}))

format_row <- function(row) paste0("| ", paste(row, collapse = " | "), " |")
markdown <- function(frame) {
  numeric <- vapply(frame, is.numeric, logical(1))
  frame[numeric] <- lapply(frame[numeric], function(x) formatC(x, digits = 3,
    format = "g"))
  frame[] <- lapply(frame, as.character)
  c(format_row(names(frame)), format_row(rep("---", ncol(frame))),
    apply(frame, 1, format_row), "")
}
commit <- tryCatch(system2("git", c("-C", root, "rev-parse", "--short",
  "HEAD"), stdout = TRUE), error = function(e) "unknown")
lines <- c(
  "# Agreement of the fast engine with the exact one",
  "",
  sprintf(paste("Written by `Rscript validation/agreement.R` at commit %s,",
    "%s, on %d cores (the fast engine on %d threads) in %.1f minutes of",
    "wall time, with other work running on the machine (so the seconds",
    "below are rough)."), commit[1], R.version.string, cores, threads,
    elapsed),
  "",
  paste("The benchmark sets (bench/sets.R) are fitted by the native wrappers",
    "with one chain of each engine from the set's starting values; the",
    "package's data sets by the front end with four chains of each engine.",
    "The two engines run from different seeds.",
    "For every main parameter the posterior mean, standard deviation and",
    "2.5 % and 97.5 % quantiles are compared: z is the difference over the",
    "combined Monte Carlo standard error (posterior's mcse_mean, mcse_sd,",
    "mcse_quantile), and the engines agree when every |z| <",
    sprintf("%.1f.", limit)),
  "",
  sprintf("Parameters agreeing: %d of %d.", sum(table$agree), nrow(table)),
  "",
  markdown(table),
  "Run times of the whole call (seconds, set-up included):",
  "",
  markdown(seconds))
writeLines(lines, file.path(root, "validation", "AGREEMENT.md"))
cat(sprintf("%d of %d parameters agree\n", sum(table$agree), nrow(table)))
