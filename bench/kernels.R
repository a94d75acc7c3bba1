# Effective draws per draw of the fast deforestation kernels, beside glm.
# For every data set: both kernels at the same fixed length (4 chains of
# 2000 iterations, half burn-in; the smallest bulk effective sample size
# over the coefficients per retained draw), then a default fit
# (iter = NULL) of the default kernel: its iterations per chain, rounds
# and wall time (4 chains one after another, threads = NULL), and glm's
# time on the same data.
#   Rscript bench/kernels.R [names of sets of bench/kernel-sets.R]
suppressPackageStartupMessages(library(sylvetra))

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[1])))
})
source(file.path(bench_dir, "kernel-sets.R"))

quiet <- function(code) {
  withCallingHandlers(code, sylvetra_convergence_warning = function(w) {
    invokeRestart("muffleWarning")
  })
}

fit_case <- function(case, ...) {
  quiet(deforestation(case$formula, case$data, interval = case$interval,
    seed = 1, progress = FALSE, ...))
}

least_ess_per_draw <- function(fit) {
  table <- summary(fit)$parameters
  min(table$ess_bulk) / nrow(posterior::as_draws_matrix(fit))
}

chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen) == 0) chosen <- kernel_set_names
cases <- stats::setNames(lapply(chosen, kernel_set), chosen)
rows <- lapply(names(cases), function(name) {
  case <- cases[[name]]
  fixed <- vapply(c("random_walk", "mixture"), function(kernel) {
    least_ess_per_draw(fit_case(case, iter = 2000, kernel = kernel))
  }, double(1))
  time <- system.time(fit <- fit_case(case))[["elapsed"]]
  glm_data <- case$data
  glm_time <- system.time(stats::glm(case$formula, binomial(), glm_data))[[
    "elapsed"]]
  table <- summary(fit)$parameters
  data.frame(data = name, n = nobs(fit), p = ncol(fit$sampler_data$design),
    ess_walk = fixed[["random_walk"]], ess_mixture = fixed[["mixture"]],
    default_iter = fit$settings$iter,
    rounds = if (is.matrix(fit$seeds)) nrow(fit$seeds) else 1L,
    default_ess = least_ess_per_draw(fit), max_rhat = max(table$rhat),
    seconds = time, glm_seconds = glm_time)
})
options(width = 200)
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
