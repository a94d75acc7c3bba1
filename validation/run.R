# Runs the calibration and joint-distribution studies of the three samplers
# and writes validation/RESULTS.md with the rank histograms in
# validation/figures/. From the package root:
#   Rscript validation/run.R
# It installs the working tree into a temporary library first, so the
# results belong to the code in the tree. The work runs in parallel on
# VALIDATION_CORES cores (default: all); every replication and chain has
# its own fixed seed, so the results do not depend on the number of cores.
# VALIDATION_ENGINE=fast validates the fast engine instead of the exact
# one (report in validation/RESULTS-fast.md, figures named sbc-fast-*).

root <- normalizePath(".")
if (!file.exists(file.path(root, "validation", "run.R"))) {
  stop("run validation/run.R from the package root", call. = FALSE)
}
private_library <- tempfile("sylvetra-validation-")
status <- system2("sh", c(file.path(root, "tools", "install-private"),
  private_library), stdout = FALSE)
if (status != 0) stop("installing the package failed", call. = FALSE)
.libPaths(c(private_library, .libPaths()))
invisible(loadNamespace("sylvetra"))

source(file.path(root, "validation", "models.R"))
source(file.path(root, "validation", "sbc.R"))
source(file.path(root, "validation", "geweke.R"))
source(file.path(root, "validation", "report.R"))

cores <- as.integer(Sys.getenv("VALIDATION_CORES",
  parallel::detectCores()))
family_level <- 0.01
engine <- Sys.getenv("VALIDATION_ENGINE", "exact")
if (!engine %in% c("exact", "fast")) {
  stop("VALIDATION_ENGINE must be \"exact\" or \"fast\"", call. = FALSE)
}

sbc_design <- list(replications = 500, draws = 199, bins = 20,
  burn_in = 1000, block = 25,
  thinning = c(deforestation = 25, fixed = 5, mixed = 10))
geweke_design <- list(marginal = 40000, chains = 4, length = 10000,
  transition = 100, batches = 20)

correct <- validation_settings(engine)
geweke_names <- c("deforestation_small", "fixed_small_wide",
  "fixed_small_narrow", "mixed_small_slopes", "mixed_small_intercepts",
  "mixed_hierarchical_small")
studies <- c(
  lapply(stats::setNames(names(correct), names(correct)), function(name) {
    list(model = correct[[name]], sampler = "correct", setting = name,
      geweke = name %in% geweke_names)
  }),
  unlist(lapply(names(fault_settings(engine = engine)), function(name) {
    variants <- list(correct = fault_settings(FALSE, engine)[[name]],
      faulty = fault_settings(TRUE, engine)[[name]])
    lapply(stats::setNames(names(variants),
      paste0(name, "__", names(variants))), function(sampler) {
      list(model = variants[[sampler]], sampler = sampler, setting = name,
        geweke = TRUE)
    })
  }), recursive = FALSE))
seeds <- stats::setNames(1e6 * seq_along(studies), names(studies))
# A setting's correct and faulty samplers see the same replications.
for (name in names(studies)) {
  twin <- paste0(studies[[name]]$setting, "__correct")
  if (twin %in% names(seeds)) seeds[[name]] <- seeds[[twin]]
}

# The one design of each joint study, drawn here from its own seed.
geweke_designs <- lapply(stats::setNames(names(studies), names(studies)),
  function(name) {
    set.seed(seeds[[name]] + 999)
    studies[[name]]$model$draw_design()
  })

jobs <- list()
for (name in names(studies)) {
  model <- studies[[name]]$model
  thinning <- sbc_design$thinning[[model$name]]
  for (first in seq(1, sbc_design$replications, by = sbc_design$block)) {
    jobs[[length(jobs) + 1]] <- list(study = name, kind = "sbc",
      run = local({
        model <- model; first <- first; thinning <- thinning; name <- name
        function() sbc_ranks(model, seeds[[name]], first, sbc_design$block,
          sbc_design$draws, thinning, sbc_design$burn_in)
      }))
  }
  if (!studies[[name]]$geweke) next
  jobs[[length(jobs) + 1]] <- list(study = name, kind = "marginal",
    run = local({
      model <- model; name <- name
      function() geweke_marginal(model, geweke_designs[[name]],
        geweke_design$marginal, seeds[[name]] + 1000)
    }))
  for (chain in seq_len(geweke_design$chains)) {
    jobs[[length(jobs) + 1]] <- list(study = name, kind = "successive",
      run = local({
        model <- model; name <- name; chain <- chain
        function() geweke_successive(model, geweke_designs[[name]],
          geweke_design$length, geweke_design$transition,
          seeds[[name]] + 2000 + chain)
      }))
  }
}
# The long chains first, so that no core is left with one at the end.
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
results <- lapply(stats::setNames(names(studies), names(studies)),
  function(name) {
    ranks <- do.call(rbind, collect(name, "sbc"))
    result <- list(ranks = ranks, uniformity = rank_uniformity(ranks,
      sbc_design$draws, sbc_design$bins))
    if (studies[[name]]$geweke) {
      result$geweke <- geweke_comparison(collect(name, "marginal")[[1]],
        collect(name, "successive"), geweke_design$batches)
    }
    result
  })

write_report(file.path(root, "validation"), studies, results, sbc_design,
  geweke_design, family_level, cores, elapsed, engine)
