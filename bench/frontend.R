# What a user gets from a default fit: each peer set of the benchmark as a
# data frame with named columns, fitted by deforestation() or demography()
# with one chain, a seed and every other argument at its default (the fast
# engine, the automatic run length, the default priors and threads). Every
# run is a fresh R process timed from library(sylvetra) to the returned
# fit; the sampling time is that of the native calls, the set-up the rest
# (loading the package, the model frame and design, the priors, the
# starting values, the convergence checks between rounds). Prints a
# markdown table beside the best of Stan and JAGS:
#   Rscript bench/frontend.R [--lib=DIR] [--sets=D1,F1] [--seeds=1,2,3]
#                            [--render] [--peers=stan,jags]
# --lib=DIR     use the sylvetra installed in DIR instead of installing the
#               working tree into a temporary library
# --render      print the table from the raw results of the last run
# --peers=...   run these peers (bench/run_one.R) on the sets and seeds
#               instead of the default fits, to compare at the same load
# The raw results go beside the data sets, in frontend-raw.rds and
# frontend-peers.rds; a peer missing there is taken from the last run of
# bench/run.R.

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[1])))
})
source(file.path(bench_dir, "run.R"))
source(file.path(bench_dir, "run_one.R"))

frontend_raw_file <- function() file.path(data_dir(bench_dir), "frontend-raw.rds")
frontend_peers_file <- function() {
  file.path(data_dir(bench_dir), "frontend-peers.rds")
}

# The set as the data frame a user would hold: the outcome, the covariates
# x1, x2, ... (the design's columns after the intercept), the interval in
# `years` and the grouping factor `g`.
frontend_data <- function(data) {
  covariates <- data$design_matrix[, -1, drop = FALSE]
  colnames(covariates) <- sprintf("x%d", seq_len(ncol(covariates)))
  frame <- as.data.frame(covariates)
  switch(data$model,
    deforestation = cbind(lost = data$outcome, frame, years = data$interval),
    fixed = cbind(y = data$response, frame),
    mixed = cbind(y = data$response, frame,
      g = factor(data$group_index + 1L)))
}

frontend_formula <- function(data) {
  covariates <- paste(sprintf("x%d", seq_len(data$p - 1)), collapse = " + ")
  switch(data$model,
    deforestation = stats::as.formula(paste("lost ~", covariates)),
    fixed = stats::as.formula(paste("y ~", covariates)),
    mixed = stats::as.formula(sprintf("y ~ %s + (1 + %s | g)", covariates,
      paste(sprintf("x%d", seq_len(data$q - 1)), collapse = " + "))))
}

# Replaces the model's native sampler in the package namespace by one that
# adds its elapsed and CPU seconds to `clock`; the front end looks the
# sampler up there at every round.
time_native_calls <- function(model, clock) {
  name <- "run_native_model"
  native <- utils::getFromNamespace(name, "sylvetra")
  timed <- function(...) {
    start <- proc.time()
    on.exit({
      used <- proc.time() - start
      clock$elapsed <- clock$elapsed + used[["elapsed"]]
      clock$cpu <- clock$cpu + used[["user.self"]] + used[["sys.self"]]
      clock$calls <- clock$calls + 1L
    })
    native(...)
  }
  utils::assignInNamespace(name, timed, "sylvetra")
}

# Draws of beta, sigma2 and the distinct elements of Omega (Omega[e,f],
# e >= f) from the fit's standard deviations and correlations.
main_parameter_draws <- function(fit, data) {
  draws <- as.matrix(fit)
  p <- data$p
  main <- draws[, seq_len(p), drop = FALSE]
  colnames(main) <- sprintf("beta[%d]", seq_len(p))
  if (data$model == "deforestation") return(main)
  main <- cbind(main, sigma2 = draws[, "sigma"]^2)
  if (data$model == "fixed") return(main)
  sds <- draws[, grep("^sd_g__", colnames(draws)), drop = FALSE]
  correlations <- draws[, grep("^cor_g__", colnames(draws)), drop = FALSE]
  q <- ncol(sds)
  correlation_of <- function(e, f) {
    # The correlations are named after the pairs in the order of the lower
    # triangle by columns, as Omega's distinct elements are.
    index <- which(lower.tri(diag(q)), arr.ind = TRUE)
    correlations[, which(index[, 1] == e & index[, 2] == f)]
  }
  omega <- covariance_columns(q)
  pairs <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  extra <- vapply(seq_len(nrow(pairs)), function(k) {
    e <- pairs[k, 1]
    f <- pairs[k, 2]
    if (e == f) return(sds[, e]^2)
    correlation_of(e, f) * sds[, e] * sds[, f]
  }, double(nrow(draws)))
  colnames(extra) <- omega$names
  cbind(main, extra)
}

# One default fit in this process.
run_frontend <- function(set, seed) {
  data <- readRDS(data_file(bench_dir, set, "rds"))
  frame <- frontend_data(data)
  formula <- frontend_formula(data)
  invisible(gc())
  start <- proc.time()
  loaded <- elapsed(suppressPackageStartupMessages(library(sylvetra)))
  clock <- new.env()
  clock$elapsed <- 0
  clock$cpu <- 0
  clock$calls <- 0L
  time_native_calls(data$model, clock)
  warnings <- character()
  fit <- NULL
  fitting <- elapsed(withCallingHandlers({
    fit <- if (data$model == "deforestation") {
      sylvetra::deforestation(formula, data = frame, interval = "years",
        chains = 1, seed = seed)
    } else {
      sylvetra::demography(formula, data = frame, chains = 1, seed = seed)
    }
  }, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  }))
  used <- proc.time() - start
  list(set = set, seed = seed, load_seconds = loaded,
    fit_seconds = fitting, sampling_seconds = clock$elapsed,
    setup_seconds = loaded + fitting - clock$elapsed,
    cpu_seconds = used[["user.self"]] + used[["sys.self"]],
    sampling_cpu_seconds = clock$cpu, native_calls = clock$calls,
    iterations = fit$settings$iter, burn_in = fit$settings$burnin,
    threads = fit$threads, engine = fit$engine, warnings = warnings,
    draws = main_parameter_draws(fit, data))
}

run_frontend_worker <- function(set, seed, lib) {
  output <- tempfile(fileext = ".rds")
  env <- if (is.na(lib)) character() else sprintf("R_LIBS=%s", shQuote(lib))
  rscript <- file.path(R.home("bin"), "Rscript")
  status <- system2(rscript, c(shQuote(file.path(bench_dir, "frontend.R")),
    "--worker", set, seed, shQuote(output)), env = env, stdout = FALSE,
    stderr = FALSE)
  if (status != 0 || !file.exists(output)) {
    say("the default fit of %s failed (status %s)", set, status)
    return(NULL)
  }
  result <- readRDS(output)
  unlink(output)
  result
}

# A peer's runs of one set: the median min-ESS/s with set-up (loading and
# compilation) over its seeds, and the median seconds.
peer_summary <- function(runs, name) {
  runs <- Filter(Negate(is.null), runs)
  if (length(runs) == 0) return(NULL)
  of <- function(field) vapply(runs, function(r) r[[field]], double(1))
  ess <- vapply(runs, function(r) min_ess(r$draws)$value, double(1))
  list(name = name, runs = length(runs),
    rate = median(ess / (of("setup_seconds") + of("sampling_seconds"))),
    setup = median(of("setup_seconds")), sampling = median(of("sampling_seconds")))
}

# One row per set: medians over the seeds beside the best peer.
frontend_table <- function(raw, peers) {
  rows <- lapply(names(raw$runs), function(set) {
    runs <- Filter(Negate(is.null), raw$runs[[set]])
    if (length(runs) == 0) return(NULL)
    of <- function(field) vapply(runs, function(r) as.double(r[[field]]),
      double(1))
    ess <- lapply(runs, function(r) min_ess(r$draws))
    ess_value <- vapply(ess, `[[`, double(1), "value")
    total <- of("setup_seconds") + of("sampling_seconds")
    rate <- ess_value / total
    candidates <- Filter(Negate(is.null), list(
      peer_summary(peers$stan[[set]], "Stan"),
      peer_summary(peers$jags[[set]], "JAGS")))
    best <- candidates[[which.max(vapply(candidates, `[[`, double(1),
      "rate"))]]
    middle <- which.min(abs(ess_value - median(ess_value)))
    data.frame(set = set, model = bench_sets[[set]]$model,
      n = bench_sets[[set]]$n, runs = length(runs),
      threads = runs[[1]]$threads,
      load = median(of("load_seconds")), setup = median(of("setup_seconds")),
      sampling = median(of("sampling_seconds")),
      cpu = median(of("cpu_seconds")),
      iterations = median(of("iterations")),
      iterations_min = min(of("iterations")),
      iterations_max = max(of("iterations")),
      rounds = median(of("native_calls")),
      min_ess = median(ess_value), min_ess_parameter = ess[[middle]]$parameter,
      rate = median(rate), peer = best$name, peer_runs = best$runs,
      peer_rate = best$rate, peer_setup = best$setup,
      peer_sampling = best$sampling, ratio = median(rate) / best$rate,
      warnings = sum(lengths(lapply(runs, `[[`, "warnings"))),
      stringsAsFactors = FALSE)
  })
  do.call(rbind, Filter(Negate(is.null), rows))
}

frontend_lines <- function(table) {
  header <- c("set", "model", "n", "threads", "set-up s (load)",
    "sampling s", "CPU s", "iterations (min-max)", "rounds", "min ESS (parameter)",
    "min ESS/s with set-up", "best peer with set-up (s: set-up + sample)",
    "ratio (target >= 5)")
  rows <- lapply(seq_len(nrow(table)), function(i) {
    r <- table[i, ]
    c(r$set, r$model, format_number(r$n), r$threads,
      sprintf("%s (%s)", format_number(r$setup), format_number(r$load)),
      format_number(r$sampling), format_number(r$cpu),
      sprintf("%s (%s-%s)", format_number(r$iterations),
        format_number(r$iterations_min), format_number(r$iterations_max)),
      format_number(r$rounds),
      sprintf("%s (%s)", format_number(r$min_ess), r$min_ess_parameter),
      format_number(r$rate),
      sprintf("%s %s (%s + %s; %d run%s)", r$peer,
        format_number(r$peer_rate), format_number(r$peer_setup),
        format_number(r$peer_sampling), r$peer_runs,
        if (r$peer_runs == 1) "" else "s"),
      sprintf("%s, %s", format_number(r$ratio), verdict(r$ratio >= 5)))
  })
  markdown_table(header, rows)
}

# The peers' runs of every set (a list of runs, one per seed): those of
# --peers runs where there are any, the rest from the last run of
# bench/run.R (seed 1).
peer_results <- function() {
  bench <- readRDS(raw_results_file())
  peers <- lapply(list(stan = bench$stan, jags = bench$jags),
    function(results) lapply(results, list))
  peers$source <- sprintf("the bench run of %s (load %s)",
    format(bench$started, "%Y-%m-%d %H:%M UTC"), bench$machine$load)
  if (!file.exists(frontend_peers_file())) return(peers)
  own <- readRDS(frontend_peers_file())
  for (engine in c("stan", "jags")) {
    for (set in names(own[[engine]])) {
      peers[[engine]][[set]] <- own[[engine]][[set]]
    }
  }
  runs <- own$runs
  peers$source <- paste(c(sprintf("%s %s seed %d at %s (load %s)",
    runs$engine, runs$set, runs$seed, format(runs$time, "%H:%M UTC"),
    runs$load), sprintf("the rest from %s", peers$source)), collapse = "; ")
  peers
}

run_peers <- function(engines, sets, seeds) {
  own <- if (file.exists(frontend_peers_file())) {
    readRDS(frontend_peers_file())
  } else {
    list(stan = list(), jags = list(), runs = data.frame(engine = character(),
      set = character(), seed = integer(), time = Sys.time()[0],
      load = character()))
  }
  make_data(sets)
  for (set in sets) for (engine in engines) {
    results <- list()
    runs <- own$runs[!(own$runs$engine == engine & own$runs$set == set), ]
    for (seed in seeds) {
      say("%s on %s, seed %d", engine, set, seed)
      load <- readLines("/proc/loadavg")
      result <- run_worker(engine, set, seed, NA_character_)
      if (is.null(result)) next
      results <- c(results, list(result))
      runs <- rbind(runs, data.frame(engine = engine, set = set, seed = seed,
        time = Sys.time(), load = sub(" .*", "", load)))
    }
    if (length(results) == 0) next
    own[[engine]][[set]] <- results
    own$runs <- runs
    saveRDS(own, frontend_peers_file())
  }
}

print_frontend <- function(raw) {
  peers <- peer_results()
  table <- frontend_table(raw, peers)
  cat(sprintf(paste0("Default fits, one chain, %s; load average at the ",
    "start %s. Peers: %s.\n\n"),
    paste("seeds", paste(raw$seeds, collapse = ", ")), raw$machine$load,
    peers$source))
  cat(frontend_lines(table), sep = "\n")
  if (any(table$warnings > 0)) {
    cat(sprintf("\nConvergence warnings: %s\n", paste(sprintf("%s %d",
      table$set, table$warnings)[table$warnings > 0], collapse = ", ")))
  }
  invisible(table)
}

frontend_options <- function(args) {
  value <- function(name, default) {
    hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
    if (length(hit) == 0) default else sub(sprintf("^--%s=", name), "", hit[1])
  }
  unknown <- args[!grepl("^--(render|lib=.*|sets=.*|seeds=.*|peers=.*)$",
    args)]
  if (length(unknown) > 0) {
    stop(sprintf("unknown option(s): %s", paste(unknown, collapse = " ")),
      call. = FALSE)
  }
  sets <- strsplit(value("sets", paste(peer_sets, collapse = ",")), ",")[[1]]
  if (!all(sets %in% names(bench_sets))) {
    stop(sprintf("--sets: known sets are %s",
      paste(names(bench_sets), collapse = ", ")), call. = FALSE)
  }
  peers <- strsplit(value("peers", ""), ",")[[1]]
  if (!all(peers %in% c("stan", "jags"))) {
    stop("--peers: stan, jags or both", call. = FALSE)
  }
  list(render = "--render" %in% args, lib = value("lib", NA_character_),
    peers = peers,
    sets = sets,
    seeds = as.integer(strsplit(value("seeds", "1,2,3"), ",")[[1]]))
}

frontend_main <- function(options) {
  if (length(options$peers) > 0) {
    run_peers(options$peers, options$sets, options$seeds)
  }
  if (options$render || length(options$peers) > 0) {
    return(invisible(print_frontend(readRDS(frontend_raw_file()))))
  }
  lib <- if (is.na(options$lib)) install_sylvetra() else options$lib
  make_data(options$sets)
  raw <- list(started = Sys.time(), seeds = options$seeds, runs = list(),
    machine = machine_description())
  for (set in options$sets) {
    raw$runs[[set]] <- lapply(options$seeds, function(seed) {
      say("default fit of %s, seed %d", set, seed)
      run_frontend_worker(set, seed, lib)
    })
  }
  raw$finished <- Sys.time()
  saveRDS(raw, frontend_raw_file())
  print_frontend(raw)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(TRUE)
  if (length(args) > 0 && args[1] == "--worker") {
    saveRDS(run_frontend(args[2], as.integer(args[3])), args[4])
  } else {
    frontend_main(frontend_options(args))
  }
}
