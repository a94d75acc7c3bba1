# Calibration (SBC) and Geweke's joint-distribution test of the fast
# deforestation kernels, the mixture beside the random walk, with the
# interval-ignoring fault as the power check; writes validation/KERNELS.md.
# A small study (2 cores, a few minutes). From the package root, against an
# installed package:
#   R_LIBS=<lib> Rscript validation/kernels.R
suppressPackageStartupMessages(library(sylvetra))
root <- normalizePath(".")
for (file in c("models.R", "sbc.R", "geweke.R", "calibration-study.R")) {
  source(file.path(root, "validation", file))
}
cores <- as.integer(Sys.getenv("VALIDATION_CORES", 2))
sbc_design <- list(replications = 1000, draws = 199, bins = 20,
  burn_in = 1000, thinning = 10)
geweke_design <- list(marginal = 40000, chains = 2, length = 10000,
  transition = 100, batches = 20)
slope_covariance <- matrix(c(0.5, -0.1, -0.1, 0.3), 2, 2)
settings <- list(
  mixture_small = deforestation_model(15, c(-2, 0.5), slope_covariance,
    engine = "fast", kernel = "mixture"),
  mixture_moderate = deforestation_model(200, c(-2.5, 0.5, -0.3),
    diag(c(0.5, 0.3, 0.3)), engine = "fast", kernel = "mixture"),
  random_walk_small = deforestation_model(15, c(-2, 0.5), slope_covariance,
    engine = "fast", kernel = "random_walk"),
  mixture_interval_ignored = deforestation_model(15, c(-2, 0.5),
    slope_covariance, fault = "interval_ignored", engine = "fast",
    kernel = "mixture"))
geweke_names <- c("mixture_small", "random_walk_small",
  "mixture_interval_ignored")

started <- Sys.time()
results <- run_calibration(settings, geweke_names, sbc_design, geweke_design,
  cores, 1e6)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))

lines <- c("# The fast deforestation kernels: calibration and joint distribution",
  "",
  sprintf(paste0("SBC: %d replications, %d draws (thinning %d after %d ",
    "burn-in), %d bins. Geweke: %d marginal draws, %d successive chains of ",
    "%d transitions of %d iterations, no burn-in (the mixture's proposal at ",
    "the prior mean, unadapted), batch-means errors. %.1f minutes on %d ",
    "cores. Written by validation/kernels.R."), sbc_design$replications,
    sbc_design$draws, sbc_design$thinning, sbc_design$burn_in,
    sbc_design$bins, geweke_design$marginal, geweke_design$chains,
    geweke_design$length, geweke_design$transition, elapsed, cores), "")
lines <- c(lines, calibration_table(results))
lines <- c(lines, "", paste0("The fault (intervals ignored) must fail; ",
  "every other setting must pass."))
writeLines(lines, file.path(root, "validation", "KERNELS.md"))
cat(lines, sep = "\n")
