# Default fits of the deforestation model with group effects on large
# simulated landscapes, beside lme4::glmer's logistic exposure fit of the
# same model, in one run: units in regions with three covariates, intervals
# of 1 to 10 years and a region intercept of sd 0.5. Every fit runs in a
# fresh R process, after the data are simulated; the peak resident set
# size of the fit (VmHWM, reset through /proc/self/clear_refs before the
# fit) above the process's own is divided by the size of the data frame,
# as in bench/memory.R; for sylvetra also what the fit holds once it is
# returned (R's heap in use after a garbage collection, above that before
# the fit), of which its group-effect draws, and the peak less that (the
# memory the fit works in). For sylvetra it prints the time of the default fit
# (automatic rounds until convergence), its iterations, the largest R-hat
# and smallest bulk ESS over the coefficients and the group sd, and the
# posterior means; for glmer its time and estimates.
#   Rscript bench/deforestation-groups.R [--lib=DIR] [--cases=1e5:500,1e6:5000]
#                                        [--threads=default] [--glmer=TRUE]
# --lib      the library holding sylvetra (default: the library path)
# --cases    n:regions pairs
# --threads  the threads of each sylvetra chain (chains run one after the
#            other, so this is the number of cores the fit takes); "default"
#            leaves the fit's own choice

args <- commandArgs(TRUE)
option <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit) == 0) default else sub(sprintf("^--%s=", name), "", hit[1])
}
lib <- option("lib", "")
cases <- lapply(strsplit(strsplit(option("cases", "1e5:500,1e6:5000"),
  ",")[[1]], ":"), as.numeric)
threads <- option("threads", "default")
threads_argument <- if (threads == "default") "NULL" else as.character(
  as.integer(threads))
with_glmer <- as.logical(option("glmer", "TRUE"))

# The simulated data, the same in every process for one case.
data_code <- function(n, regions) sprintf('
  set.seed(20261226)
  n <- %.0f
  regions <- %.0f
  region <- sample.int(regions, n, replace = TRUE)
  x <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, paste0("x", 1:3)))
  effect <- rnorm(regions, 0, 0.5)
  eta <- -3 + drop(x %%*%% c(0.5, -0.3, 0.2)) + effect[region]
  years <- sample.int(10, n, replace = TRUE)
  data <- data.frame(lost = rbinom(n, 1, 1 - (1 - plogis(eta))^years), x,
    years = years, region = factor(region))
  rm(x, eta, effect, region)
  status_kb <- function(field) {
    line <- grep(sprintf("^%%s:", field), readLines("/proc/self/status"),
      value = TRUE)
    as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\\\1", line))
  }
  reset_peak <- function() cat("5", file = "/proc/self/clear_refs")
', n, regions)

sylvetra_code <- function(n, regions) paste0(data_code(n, regions), sprintf('
  suppressPackageStartupMessages(library(sylvetra))
  formula <- lost ~ x1 + x2 + x3 + (1 | region)
  # A small fit first loads every namespace and routine a fit uses.
  invisible(suppressWarnings(deforestation(formula, data = data[1:2000, ],
    interval = "years", chains = 2, iter = 200, seed = 1, progress = FALSE)))
  heap_mb <- function() sum(gc()[, 2])
  own_heap_mb <- heap_mb()
  own_kb <- status_kb("VmRSS")
  reset_peak()
  warned <- character()
  total <- system.time(fit <- withCallingHandlers(deforestation(formula,
    data = data, interval = "years", seed = 1, threads = %s,
    progress = FALSE), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))[["elapsed"]]
  peak_kb <- status_kb("VmHWM")
  kept_mb <- heap_mb() - own_heap_mb
  draws_mb <- sum(vapply(fit$chains, function(chain) {
    as.numeric(object.size(chain$effect_draws))
  }, double(1))) / 2^20
  parameters <- summary(fit)$parameters
  cat(deparse(list(total = total, iter = fit$settings$iter,
    chains = fit$settings$chains, warned = warned,
    rhat = max(parameters$rhat), ess = min(parameters$ess_bulk),
    means = setNames(parameters$mean, rownames(parameters)),
    peak_mb = (peak_kb - own_kb) / 1024,
    kept_mb = kept_mb, draws_mb = draws_mb,
    data_mb = as.numeric(object.size(data)) / 2^20)), sep = "")
', threads_argument))

logexp_code <- '
  logexp_family <- function(exposure) {
    force(exposure)
    link <- structure(list(
      linkfun = function(mu) stats::qlogis(mu^(1 / exposure)),
      linkinv = function(eta) stats::plogis(eta)^exposure,
      mu.eta = function(eta) exposure * stats::plogis(eta)^(exposure - 1) *
        stats::dlogis(eta),
      valideta = function(eta) TRUE, name = "logexp"), class = "link-glm")
    stats::binomial(link = link)
  }
'

glmer_code <- function(n, regions) paste0(data_code(n, regions), logexp_code, '
  suppressPackageStartupMessages(library(lme4))
  data$kept <- 1 - data$lost
  invisible(gc())
  own_kb <- status_kb("VmRSS")
  reset_peak()
  total <- system.time(fit <- glmer(kept ~ x1 + x2 + x3 + (1 | region),
    data = data, family = logexp_family(data$years)))[["elapsed"]]
  peak_kb <- status_kb("VmHWM")
  cat(deparse(list(total = total,
    means = c(-fixef(fit), sd = attr(VarCorr(fit)$region, "stddev")),
    peak_mb = (peak_kb - own_kb) / 1024,
    data_mb = as.numeric(object.size(data)) / 2^20)), sep = "")
')

in_fresh_r <- function(code) {
  environment <- c(if (nzchar(lib)) paste0("R_LIBS=", lib),
    "OMP_NUM_THREADS=2")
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

rows <- list()
for (case in cases) {
  n <- case[1]
  regions <- case[2]
  before <- load_average()
  ours <- in_fresh_r(sylvetra_code(n, regions))
  theirs <- if (with_glmer) in_fresh_r(glmer_code(n, regions))
  cat(sprintf(paste0("n = %.0f, %d regions (data %.1f MB): sylvetra %.1f s ",
    "(%d chains x %d iterations, threads %s), max R-hat %.4f, min bulk ESS ",
    "%.0f, peak %.2f x the data%s; glmer %s [load %s before, %s after]\n"),
    n, regions, ours$data_mb, ours$total, ours$chains, ours$iter, threads,
    ours$rhat, ours$ess, ours$peak_mb / ours$data_mb,
    if (length(ours$warned)) paste0(" (warned: ", paste(ours$warned,
      collapse = "; "), ")") else "",
    if (with_glmer) sprintf("%.1f s, peak %.2f x the data", theirs$total,
      theirs$peak_mb / theirs$data_mb) else "not run", before,
    load_average()))
  shown <- c("(Intercept)", "x1", "x2", "x3")
  estimates <- rbind(truth = c(-3, 0.5, -0.3, 0.2, 0.5),
    sylvetra = c(ours$means[shown], ours$means[grep("^sd_",
      names(ours$means))][1]),
    glmer = if (with_glmer) theirs$means)
  colnames(estimates) <- c(shown, "sd(region)")
  print(round(estimates, 4))
  rows[[length(rows) + 1]] <- data.frame(n = n, regions = regions,
    data_mb = ours$data_mb, sylvetra_s = ours$total, iter = ours$iter,
    rhat = ours$rhat, ess_bulk = ours$ess,
    peak_over_data = ours$peak_mb / ours$data_mb,
    kept_over_data = ours$kept_mb / ours$data_mb,
    draws_over_data = ours$draws_mb / ours$data_mb,
    working_over_data = (ours$peak_mb - ours$kept_mb) / ours$data_mb,
    glmer_s = if (with_glmer) theirs$total else NA,
    glmer_peak_over_data = if (with_glmer) theirs$peak_mb / theirs$data_mb
      else NA)
}
print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
