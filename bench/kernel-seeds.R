# The worst case of the fast deforestation sampler's default kernel over
# seeds: for every data set and seed a default fit (iter = NULL, 4 chains,
# every other argument at its default) and the smallest bulk effective
# sample size over the coefficients per retained draw of its first round,
# with the wall time of the fit.
#   Rscript bench/kernel-seeds.R [names of sets of bench/kernel-sets.R]
suppressPackageStartupMessages(library(sylvetra))

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[1])))
})
source(file.path(bench_dir, "kernel-sets.R"))

seeds <- list(D1 = 1:6, birthwt = 1:12, `1e5 x 10` = 1:2)

chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen) == 0) chosen <- names(seeds)
cases <- stats::setNames(lapply(chosen, kernel_set), chosen)

least_ess_per_draw <- function(fit) {
  draws <- posterior::as_draws_array(fit)
  coefficients <- setdiff(posterior::variables(draws), "deviance")
  min(vapply(coefficients, function(name) {
    posterior::ess_bulk(posterior::subset_draws(draws, variable = name))
  }, double(1))) / posterior::ndraws(draws)
}

for (name in names(cases)) {
  case <- cases[[name]]
  rows <- lapply(seeds[[name]], function(seed) {
    time <- system.time(fit <- withCallingHandlers(
      deforestation(case$formula, case$data, interval = case$interval,
        seed = seed, progress = FALSE),
      sylvetra_convergence_warning = function(w) {
        invokeRestart("muffleWarning")
      }))[["elapsed"]]
    c(seed = seed, ess = least_ess_per_draw(fit), seconds = time)
  })
  table <- do.call(rbind, rows)
  cat(sprintf("%s: ess/draw %s; min %.3f; seconds %.2f (fastest)\n", name,
    paste(sprintf("%.3f", table[, "ess"]), collapse = " "),
    min(table[, "ess"]), min(table[, "seconds"])))
}
cat(sprintf("load average: %s\n",
  paste(readLines("/proc/loadavg"), collapse = "")))
