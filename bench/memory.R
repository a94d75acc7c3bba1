# Peak memory and set-up time of default fits on large data. Every fit runs
# in a fresh R process: the data (a response and five covariates, and a
# grouping factor for the mixed model) are simulated after
# library(sylvetra), the resident set size then is R's own, and the peak
# resident set size of the fit (VmHWM, reset through /proc/self/clear_refs
# before the fit) above it is divided by the size of the data frame. The
# steps of the fit are timed by wrapping the package's functions that do
# them: model frame, design matrix, design checks, default prior, starting
# values, the chains (the samplers' own time apart), and the rest of the
# call (the draws put together, convergence checks and the fit object).
#   Rscript bench/memory.R [--lib=DIR] [--n=1e5,1e6] [--groups=1e4]
#                          [--model=fixed,mixed,deforestation] [--repeats=3]
#                          [--chains=4] [--iter=default]
# --lib      the library holding sylvetra (default: the library path)
# --iter     `default` for the default run length, or a number of
#            iterations per chain

args <- commandArgs(TRUE)
option <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit) == 0) default else sub(sprintf("^--%s=", name), "", hit[1])
}
lib <- option("lib", "")
sizes <- as.numeric(strsplit(option("n", "1e5,1e6"), ",")[[1]])
groups <- as.numeric(option("groups", "1e4"))
models <- strsplit(option("model", "fixed,mixed,deforestation"), ",")[[1]]
repeats <- as.integer(option("repeats", "3"))
chains <- as.integer(option("chains", "4"))
iter <- option("iter", "default")

# The code run in a fresh process; it prints its measurements as one
# deparsed list.
fit_code <- function(model, n) sprintf('
  library(sylvetra)
  status_kb <- function(field) {
    line <- grep(sprintf("^%%s:", field), readLines("/proc/self/status"),
      value = TRUE)
    as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\\\1", line))
  }
  reset_peak <- function() cat("5", file = "/proc/self/clear_refs")
  model <- "%s"
  n <- %.0f
  groups <- %.0f
  set.seed(42)
  x <- matrix(rnorm(n * 5), n, 5, dimnames = list(NULL, paste0("x", 1:5)))
  eta <- drop(x %%*%% c(0.5, -0.3, 0.2, 0.1, -0.1))
  data <- as.data.frame(x)
  if (model == "deforestation") {
    years <- sample.int(10, n, replace = TRUE)
    theta <- plogis(-3 + eta)
    data <- cbind(y = rbinom(n, 1, 1 - (1 - theta)^years), data,
      years = years)
    formula <- y ~ . - years
  } else if (model == "mixed") {
    g <- sample.int(groups, n, replace = TRUE)
    y <- 1 + eta + rnorm(groups, 0, 0.7)[g] +
      rnorm(groups, 0, 0.3)[g] * x[, 1] + rnorm(n, 0, 0.8)
    data <- cbind(y = y, data, g = factor(g))
    formula <- y ~ . - g + (1 + x1 | g)
  } else {
    data <- cbind(y = 1 + eta + rnorm(n), data)
    formula <- y ~ .
  }
  rm(list = intersect(ls(), c("x", "eta", "theta", "g", "y", "years")))

  # Timers around the functions that do each step; `sampling` is the time
  # inside the native calls, which the chains step contains.
  namespace <- asNamespace("sylvetra")
  steps <- list(
    frame = list("sylvetra", "build_model_frame"),
    design = list("stats", "model.matrix"),
    checks = list("sylvetra", "check_design_rank"),
    priors = list("sylvetra", c("resolve_demography_prior",
      "resolve_deforestation_prior")),
    starts = list("sylvetra", c("least_squares", "prepare_fixed",
      "prepare_mixed", "exposure_mode", "exposure_base_variance")),
    chains = list("sylvetra", "run_chains"),
    sampling = list("sylvetra", "run_native_model"))
  seconds <- setNames(double(length(steps)), names(steps))
  peak_kb <- 0
  for (step in names(steps)) {
    where <- asNamespace(steps[[step]][[1]])
    for (name in steps[[step]][[2]]) {
      if (!exists(name, envir = where, inherits = FALSE)) next
      local({
        original <- get(name, envir = where)
        label <- step
        timed <- function(...) {
          started <- proc.time()[["elapsed"]]
          on.exit(seconds[[label]] <<- seconds[[label]] +
            proc.time()[["elapsed"]] - started)
          original(...)
        }
        unlockBinding(name, where)
        assign(name, timed, envir = where)
        lockBinding(name, where)
      })
    }
  }
  # A small fit first loads every namespace and routine a fit uses, so that
  # the memory of R itself counts them.
  fit_model <- function(data, iter) suppressWarnings(
    if (model == "deforestation") {
      deforestation(formula, data = data, interval = "years", chains = %d,
        iter = iter, seed = 1, progress = FALSE)
    } else {
      demography(formula, data = data, chains = %d, iter = iter, seed = 1,
        progress = FALSE)
    })
  invisible(fit_model(data[seq_len(500), ], 200))
  seconds[] <- 0
  invisible(gc())
  own_kb <- status_kb("VmRSS")
  reset_peak()
  iter <- %s
  total <- system.time(fit <- fit_model(data, iter))[["elapsed"]]
  peak_kb <- status_kb("VmHWM")
  cat(deparse(list(total = total, seconds = seconds,
    peak_mb = (peak_kb - own_kb) / 1024, own_mb = own_kb / 1024,
    fit_mb = as.numeric(object.size(fit)) / 2^20,
    data_mb = as.numeric(object.size(data)) / 2^20,
    iter = fit$settings$iter)), sep = "")
', model, n, groups, chains, chains,
  if (iter == "default") "NULL" else iter)

in_fresh_r <- function(code) {
  environment <- if (nzchar(lib)) paste0("R_LIBS=", lib) else character()
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  output <- system2("Rscript", c("--vanilla", script), env = environment,
    stdout = TRUE)
  eval(parse(text = output[length(output)]))
}

load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

cat(sprintf("load average before: %s\n", load_average()))
rows <- list()
for (model in models) {
  for (n in sizes) {
    runs <- lapply(seq_len(repeats), function(k) in_fresh_r(fit_code(model,
      n)))
    median_of <- function(f) stats::median(vapply(runs, f, double(1)))
    seconds <- vapply(names(runs[[1]]$seconds), function(step)
      median_of(function(run) run$seconds[[step]]), double(1))
    total <- median_of(function(run) run$total)
    sampling <- seconds[["sampling"]]
    setup <- seconds[c("frame", "design", "checks", "priors", "starts")]
    rest <- total - sum(setup) - seconds[["chains"]]
    rows[[length(rows) + 1]] <- data.frame(model = model, n = n,
      data_mb = runs[[1]]$data_mb,
      peak_over_data = median_of(function(run) run$peak_mb / run$data_mb),
      fit_over_data = median_of(function(run) run$fit_mb / run$data_mb),
      iter = runs[[1]]$iter, total_s = total, sampling_s = sampling,
      t(setup), chains_other_s = seconds[["chains"]] - sampling,
      rest_s = rest,
      starts_pct = 100 * seconds[["starts"]] / sampling,
      setup_pct = 100 * sum(setup) / sampling)
    cat(sprintf(paste0("%s n = %.0f: data %.1f MB, peak above R's own %.1f x ",
      "the data (fit object %.1f x), ",
      "total %.2f s, sampling %.2f s, ",
      "starting values %.2f s (%.1f %% of sampling), set-up %.2f s (%.1f %%)",
      " [%d runs, load %s]\n"), model, n, runs[[1]]$data_mb,
      rows[[length(rows)]]$peak_over_data,
      rows[[length(rows)]]$fit_over_data,
      total, sampling, seconds[["starts"]],
      100 * seconds[["starts"]] / sampling, sum(setup),
      100 * sum(setup) / sampling, repeats, load_average()))
  }
}
table <- do.call(rbind, rows)
print(format(table, digits = 3), row.names = FALSE)
