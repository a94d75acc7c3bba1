# Simulation-based calibration and Geweke's joint-distribution test of the
# fast engine's deforestation sampler with group effects, in the shape of
# validation/run.R for the other models (models.R has the model,
# sbc.R and geweke.R the studies), with a deliberately wrong sampler (the
# intervals ignored) beside the correct one to show that the studies see a
# fault of this size. It writes validation/DEFORESTATION-GROUPS-CALIBRATION.md.
# From the package root:
#   Rscript validation/deforestation-groups-calibration.R
# It installs the working tree into a temporary library first, unless
# SYLVETRA_LIBRARY names a library that already holds the package. The
# work runs on VALIDATION_CORES cores (default 2); every replication and
# chain has its own fixed seed, so the results do not depend on the cores.

root <- normalizePath(".")
if (!file.exists(file.path(root, "validation",
                           "deforestation-groups-calibration.R"))) {
  stop("run validation/deforestation-groups-calibration.R from the package ",
    "root", call. = FALSE)
}
library_path <- Sys.getenv("SYLVETRA_LIBRARY")
if (!nzchar(library_path)) {
  library_path <- tempfile("sylvetra-calibration-")
  status <- system2("sh", c(file.path(root, "tools", "install-private"),
    library_path), stdout = FALSE)
  if (status != 0) stop("installing the package failed", call. = FALSE)
}
.libPaths(c(library_path, .libPaths()))
invisible(loadNamespace("sylvetra"))
source(file.path(root, "validation", "models.R"))
source(file.path(root, "validation", "sbc.R"))
source(file.path(root, "validation", "geweke.R"))

cores <- as.integer(Sys.getenv("VALIDATION_CORES", 2))
replications <- as.integer(Sys.getenv("VALIDATION_REPLICATIONS", 1000))
sbc_design <- list(replications = replications, draws = 199, bins = 20,
  burn_in = 1000, thinning = 10, block = 50)
geweke_design <- list(marginal = 80000, chains = 8, length = 10000,
  transition = 100, batches = 20)

studies <- list(
  correct = deforestation_groups_model(c(2, 3, 3, 4, 5, 6), q = 1),
  slopes = deforestation_groups_model(c(3, 4, 4, 5, 6, 8), q = 2),
  interval_ignored = deforestation_groups_model(c(2, 3, 3, 4, 5, 6), q = 1,
    fault = "interval_ignored"))
seeds <- c(correct = 1e6, slopes = 2e6, interval_ignored = 1e6)

jobs <- list()
for (name in names(studies)) {
  model <- studies[[name]]
  for (first in seq(1, sbc_design$replications, by = sbc_design$block)) {
    jobs[[length(jobs) + 1]] <- list(study = name, kind = "sbc",
      run = local({
        model <- model; first <- first; name <- name
        function() sbc_ranks(model, seeds[[name]], first, sbc_design$block,
          sbc_design$draws, sbc_design$thinning, sbc_design$burn_in)
      }))
  }
  set.seed(seeds[[name]] + 999)
  design <- model$draw_design()
  jobs[[length(jobs) + 1]] <- list(study = name, kind = "marginal",
    run = local({
      model <- model; name <- name; design <- design
      function() geweke_marginal(model, design, geweke_design$marginal,
        seeds[[name]] + 1000)
    }))
  for (chain in seq_len(geweke_design$chains)) {
    jobs[[length(jobs) + 1]] <- list(study = name, kind = "successive",
      run = local({
        model <- model; name <- name; chain <- chain; design <- design
        function() geweke_successive(model, design, geweke_design$length,
          geweke_design$transition, seeds[[name]] + 2000 + chain)
      }))
  }
}
jobs <- jobs[order(vapply(jobs, function(job) job$kind != "successive",
  logical(1)))]

started <- Sys.time()
outputs <- parallel::mclapply(jobs, function(job) job$run(),
  mc.cores = cores, mc.preschedule = FALSE)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
failed <- vapply(outputs, inherits, logical(1), "try-error")
if (any(failed)) stop(outputs[[which(failed)[1]]], call. = FALSE)
collect <- function(name, kind) {
  outputs[vapply(jobs, function(job) job$study == name && job$kind == kind,
    logical(1))]
}

table_lines <- function(frame, digits = 3) {
  cells <- lapply(frame, function(column) {
    if (is.numeric(column)) formatC(column, digits = digits, format = "fg")
    else as.character(column)
  })
  c(paste0("| ", paste(names(frame), collapse = " | "), " |"),
    paste0("|", paste(rep(" --- |", length(frame)), collapse = "")),
    do.call(paste, c(cells, sep = " | ")) |>
      (\(rows) paste0("| ", rows, " |"))())
}

lines <- c("# Calibration of the deforestation sampler with group effects", "",
  sprintf(paste0("Written by validation/deforestation-groups-calibration.R ",
    "in %.1f minutes on %d cores. SBC: %d replications, %d draws each ",
    "(thinned by %d after %d burn-in iterations), ranks in %d bins; ",
    "Geweke: %d marginal-conditional draws against %d successive-",
    "conditional chains of %d steps of %d iterations (no burn-in), ",
    "standard errors from %d batch means per chain."), elapsed, cores,
    sbc_design$replications, sbc_design$draws, sbc_design$thinning,
    sbc_design$burn_in, sbc_design$bins, geweke_design$marginal,
    geweke_design$chains, geweke_design$length, geweke_design$transition,
    geweke_design$batches), "")
for (name in names(studies)) {
  ranks <- do.call(rbind, collect(name, "sbc"))
  uniformity <- rank_uniformity(ranks, sbc_design$draws, sbc_design$bins)
  geweke <- geweke_comparison(collect(name, "marginal")[[1]],
    collect(name, "successive"), geweke_design$batches)
  lines <- c(lines, sprintf("## %s (%s)", studies[[name]]$label, name), "",
    "SBC rank uniformity:", "", table_lines(uniformity), "",
    "Geweke joint-distribution test:", "", table_lines(geweke), "")
}
writeLines(lines, file.path(root, "validation",
  "DEFORESTATION-GROUPS-CALIBRATION.md"))
cat(lines, sep = "\n")
