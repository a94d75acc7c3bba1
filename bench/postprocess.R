# Post-processing bench: fitted(), residuals() and one pass of the
# log-likelihood over all chunks of units on a deforestation fit of UNITS
# units with 4,000 draws (4 chains of 1,000 kept draws, run under
# multisession; ITER "auto" lets the automatic rounds choose them), and
# loo() and waic() with CORES processes on the first LOO_UNITS units of the
# data (refitted unless they are all of them), with the peak resident memory
# of the process during each step. Run under /usr/bin/time for the peak of
# the whole process and of the largest of its forks.
#
# Usage: Rscript bench/postprocess.R [UNITS [LOO_UNITS [CORES [ITER]]]]
library(sylvetra)
arguments <- commandArgs(TRUE)
units <- if (length(arguments) >= 1) as.numeric(arguments[1]) else 1e6
loo_units <- if (length(arguments) >= 2) as.numeric(arguments[2]) else units
cores <- if (length(arguments) >= 3) as.numeric(arguments[3]) else 4
automatic <- length(arguments) >= 4 && arguments[4] == "auto"
iter <- if (automatic) NULL else 1100
burnin <- if (automatic) NULL else 100

# Resets the peak resident size of this process (Linux) so that the next
# peak_mb() is that of what follows.
reset_peak <- function() {
  gc()
  writeLines("5", "/proc/self/clear_refs")
}

status_mb <- function(field) {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(field, status,
    value = TRUE))) / 1024
}
peak_mb <- function() status_mb("^VmHWM")
current_mb <- function() status_mb("^VmRSS")

set.seed(1)
data <- data.frame(x1 = rnorm(units), x2 = rnorm(units),
  years = sample(1:10, units, replace = TRUE))
data$lost <- rbinom(units, 1,
  1 - (1 - plogis(-3 + 0.5 * data$x1 - 0.3 * data$x2))^data$years)
future::plan(future::multisession, workers = 4)
fit_time <- system.time(fit <- deforestation(lost ~ x1 + x2, data = data,
  interval = "years", chains = 4, iter = iter, burnin = burnin, seed = 1,
  progress = FALSE))[["elapsed"]]
future::plan(future::sequential)
draws <- fit$settings$chains * fit$settings$n_retained
stopifnot(automatic || draws == 4000)
fit_mb <- peak_mb()
reset_peak()
fitted_time <- system.time(values <- fitted(fit))[["elapsed"]]
fitted_mb <- peak_mb()
residuals_time <- system.time(residuals(fit))[["elapsed"]]
unit_draws <- sylvetra:::model_unit_draws(fit)
log_lik_time <- system.time(for (chunk in sylvetra:::unit_chunks(units, draws)) {
  sylvetra:::log_lik_chunk(fit, unit_draws, chunk)
})[["elapsed"]]
reset_peak()
small <- if (loo_units == units) fit else deforestation(lost ~ x1 + x2,
  data = data[seq_len(loo_units), ], interval = "years", chains = 4,
  iter = iter, burnin = burnin, seed = 1, progress = FALSE)
loo_start_mb <- current_mb()
reset_peak()
loo_time <- system.time(criterion <- suppressWarnings(loo(small,
  cores = cores)))[["elapsed"]]
loo_mb <- peak_mb()
reset_peak()
waic_time <- system.time(information <- suppressWarnings(waic(small,
  cores = cores)))[["elapsed"]]
waic_mb <- peak_mb()
cat(sprintf(paste0("units %d draws %d: fit %.0f s, peak RSS up to the ",
  "end of the fit %.0f MB, load average %s\n"), units, draws, fit_time,
  fit_mb, readLines("/proc/loadavg")))
cat(sprintf(paste0("fitted %.1f s (%.3g units x draws / s), peak RSS ",
  "during fitted %.0f MB\n"), fitted_time, units * draws / fitted_time,
  fitted_mb))
cat(sprintf("residuals %.1f s, log-likelihood of every chunk %.1f s\n",
  residuals_time, log_lik_time))
cat(sprintf("resident before loo %.0f MB\n", loo_start_mb))
cat(sprintf(paste0("loo on %d units, cores %d: %.1f s, %.3g ms per unit; ",
  "extrapolated to %d units %.0f s; peak RSS during loo %.0f MB\n"), loo_units,
  cores, loo_time, 1000 * loo_time / loo_units, units,
  loo_time * units / loo_units, loo_mb))
cat(sprintf("waic on %d units, cores %d: %.1f s; peak RSS during waic %.0f MB\n",
  loo_units, cores, waic_time, waic_mb))
print(criterion)
print(information)
