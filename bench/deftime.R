# The wall time of a default deforestation fit (every argument at its
# default: 4 chains one after another, threads = NULL, iter = NULL) on the
# correlated sets of bench/kernels.R (10 coefficients), beside glm() on the
# same data, and where the fit's time goes: the model frame and design, the
# default prior, the posterior mode and curvature, the chains (the native
# calls), the convergence checks and the fit constructor. Each size is fit
# `--repeats` times (the best is shown) and the load average is printed
# beside it, the machine being shared.
#   Rscript bench/deftime.R [--sizes=1e5,1e6] [--repeats=2]
suppressPackageStartupMessages(library(sylvetra))
`%||%` <- function(a, b) if (is.null(a)) b else a

args <- commandArgs(TRUE)
option <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit) == 0) default else sub(sprintf("^--%s=", name), "", hit[1])
}
sizes <- as.numeric(strsplit(option("sizes", "1e5,1e6"), ",")[[1]])
repeats <- as.integer(option("repeats", "2"))

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[1])))
})
source(file.path(bench_dir, "kernel-sets.R"))

# The stages, by the internal functions that do them; each is wrapped to
# add its elapsed time to `spent`.
stages <- c(model_frame = "build_model_frame", design_check = "check_design_rank",
  prior = "resolve_deforestation_prior", mode = "exposure_mode",
  chains = "sample_chains", convergence = "convergence_diagnosis",
  settle = "settle_chains", fit = "new_sylvetra_fit")
spent <- new.env()
namespace <- asNamespace("sylvetra")
for (stage in names(stages)) {
  local({
    name <- stages[[stage]]
    label <- stage
    original <- get(name, envir = namespace)
    wrapper <- function(...) {
      start <- proc.time()[["elapsed"]]
      on.exit(spent[[label]] <- (spent[[label]] %||% 0) +
        proc.time()[["elapsed"]] - start)
      original(...)
    }
    environment(wrapper) <- list2env(list(original = original,
      label = label, spent = spent), parent = namespace)
    utils::assignInNamespace(name, wrapper, "sylvetra")
  })
}

load_average <- function() {
  strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
}

rows <- list()
for (n in sizes) {
  case <- simulated_correlated(n)
  best <- NULL
  for (r in seq_len(repeats)) {
    rm(list = ls(spent), envir = spent)
    before <- load_average()
    total <- system.time(fit <- deforestation(case$formula, case$data,
      interval = "years", seed = 1, progress = FALSE))[["elapsed"]]
    glm_time <- system.time(stats::glm(case$formula, stats::binomial(),
      case$data))[["elapsed"]]
    # The front end's own set-up before the chains: stages nested in
    # sample_chains() or in other stages are not counted twice.
    parts <- vapply(names(stages), function(s) spent[[s]] %||% 0, double(1))
    row <- data.frame(n = n, p = ncol(fit$sampler_data$design),
      iter = fit$settings$iter, rounds = if (is.matrix(fit$seeds))
        nrow(fit$seeds) else 1L,
      seconds = total, glm_seconds = glm_time, t(parts),
      other = total - sum(parts),
      min_ess = min(summary(fit)$parameters$ess_bulk),
      load = paste(before, load_average(), sep = "/"))
    if (is.null(best) || row$seconds < best$seconds) best <- row
  }
  rows[[length(rows) + 1]] <- best
}
options(width = 250)
cat(sprintf("threads = NULL gives %d threads on this machine\n",
  sylvetra:::default_threads()))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
