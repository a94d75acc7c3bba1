# Start-up and set-up costs of the front end, each measured in fresh R
# processes: the time and namespaces of library(sylvetra), whether a fit
# without a random term loads lme4, the set-up of a mixed-model fit on large
# data (everything demography() does besides the sampler) against the
# sampling time of a default fit, and the peak memory of a fit against R's
# own and the size of the data.
#   Rscript bench/startup.R [--lib=DIR] [--n=1e6] [--groups=1e4]
#                           [--loads=7] [--model=mixed]
# --lib  the library holding sylvetra (default: the library path as it is)

args <- commandArgs(TRUE)
option <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit) == 0) default else sub(sprintf("^--%s=", name), "", hit[1])
}
lib <- option("lib", "")
n <- as.numeric(option("n", "1e6"))
groups <- as.numeric(option("groups", "1e4"))
loads <- as.integer(option("loads", "7"))
models <- strsplit(option("model", "fixed,mixed"), ",")[[1]]

# Runs `code` (a string) in a fresh Rscript with the library in front and
# returns what it prints, as R values separated by newlines.
in_fresh_r <- function(code) {
  environment <- if (nzchar(lib)) paste0("R_LIBS=", lib) else character()
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  output <- system2("Rscript", c("--vanilla", script), env = environment,
    stdout = TRUE)
  eval(parse(text = output))
}

load_code <- "
  base <- length(loadedNamespaces())
  seconds <- system.time(library(sylvetra))[['elapsed']]
  cat(deparse(list(seconds = seconds,
    namespaces = length(loadedNamespaces()) - base)), sep = '')
"
runs <- lapply(seq_len(loads), function(k) in_fresh_r(load_code))
seconds <- vapply(runs, `[[`, double(1), "seconds")
cat(sprintf("library(sylvetra): median %.3f s (min %.3f, max %.3f) over %d fresh processes; %d namespaces loaded besides R's own\n",
  stats::median(seconds), min(seconds), max(seconds), loads,
  runs[[1]]$namespaces))
cat(sprintf("load average: %s\n", paste(readLines("/proc/loadavg"),
  collapse = "")))

lme4_code <- "
  library(sylvetra)
  fit <- suppressWarnings(demography(growth ~ dbh + light,
    data = tree_growth, chains = 1, iter = 100, seed = 1, progress = FALSE))
  cat(deparse('lme4' %in% loadedNamespaces()))
"
cat(sprintf("lme4 loaded by a fit without a random term: %s\n",
  in_fresh_r(lme4_code)))

# A fit on simulated data with one chain of 100 iterations: the sampler's
# time is taken from a timed copy of the native wrapper, the rest of the
# call is set-up. The default fit runs 2000 iterations per chain.
setup_code <- function(model) sprintf("
  proc_kb <- function(field) {
    line <- grep(sprintf('^%%s:', field), readLines('/proc/self/status'),
      value = TRUE)
    as.numeric(sub('^[^0-9]*([0-9]+).*$', '\\\\1', line))
  }
  library(sylvetra)
  set.seed(42)
  n <- %.0f
  groups <- %.0f
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  g <- sample.int(groups, n, replace = TRUE)
  data <- data.frame(y = 1 + rnorm(groups, 0, 0.7)[g] +
    (0.5 + rnorm(groups, 0, 0.3)[g]) * x1 - 0.3 * x2 + rnorm(n, 0, 0.8),
    x1 = x1, x2 = x2, g = factor(g))
  rm(x1, x2, g)
  formula <- if ('%s' == 'mixed') y ~ x1 + x2 + (1 + x1 | g) else
    y ~ x1 + x2
  invisible(gc())
  own_kb <- proc_kb('VmRSS')
  native <- 'run_native_model'
  namespace <- asNamespace('sylvetra')
  original <- get(native, namespace)
  sampling <- 0
  timed <- function(...) {
    started <- proc.time()[['elapsed']]
    on.exit(sampling <<- sampling + proc.time()[['elapsed']] - started)
    original(...)
  }
  unlockBinding(native, namespace)
  assign(native, timed, namespace)
  total <- system.time(fit <- suppressWarnings(demography(formula,
    data = data, chains = 1, iter = 100, seed = 1,
    progress = FALSE)))[['elapsed']]
  prepare <- get(if ('%s' == 'mixed') 'prepare_mixed' else 'prepare_fixed',
    namespace)
  starts <- system.time(prepare(fit))[['elapsed']]
  cat(deparse(list(total = total, sampling = sampling, starts = starts,
    peak_mb = (proc_kb('VmHWM') - own_kb) / 1024,
    data_mb = as.numeric(object.size(data)) / 2^20,
    lme4 = 'lme4' %%in%% loadedNamespaces())), sep = '')
", n, groups, model, model, model)

for (model in models) {
  result <- in_fresh_r(setup_code(model))
  default_sampling <- result$sampling / 100 * 2000
  setup <- result$total - result$sampling
  cat(sprintf(paste0("%s model, n = %.0f%s: sampling %.2f s for 100 ",
    "iterations, so %.0f s for one default chain of 2000; starting values ",
    "%.2f s (%.1f%% of that); all the rest of the call %.2f s (%.1f%%)\n",
    "  peak memory above R's own %.0f MB for %.0f MB of data (%.1f x); lme4 ",
    "loaded: %s\n"), model, n,
    if (model == "mixed") sprintf(" in %.0f groups", groups) else "",
    result$sampling, default_sampling, result$starts,
    100 * result$starts / default_sampling, setup,
    100 * setup / default_sampling, result$peak_mb, result$data_mb,
    result$peak_mb / result$data_mb, result$lme4))
}
