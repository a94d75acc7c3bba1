# Calibration (SBC) and Geweke's joint-distribution test of the fast mixed
# sampler's shears of the centred effects under the hierarchical prior of Omega,
# beside the Gibbs sampler without them, with the squared-scale fault as
# the power check; writes validation/MIXING.md. A small study (2 cores, a
# few minutes). From the package root, against an installed package:
#   R_LIBS=<lib> Rscript validation/mixing.R
suppressPackageStartupMessages(library(sylvetra))
root <- normalizePath(".")
for (file in c("models.R", "sbc.R", "geweke.R", "calibration-study.R")) {
  source(file.path(root, "validation", file))
}
cores <- as.integer(Sys.getenv("VALIDATION_CORES", 2))
sbc_design <- list(replications = 1000, draws = 199, bins = 20,
  burn_in = 500, thinning = 5)
geweke_design <- list(marginal = 40000, chains = 2, length = 10000,
  transition = 100, batches = 20)
settings <- list(
  shear_small = hierarchical_settings(
    mixing = "shear")$mixed_hierarchical_small,
  shear_moderate = hierarchical_settings(
    mixing = "shear")$mixed_hierarchical_moderate,
  gibbs_small = hierarchical_settings(
    mixing = "gibbs")$mixed_hierarchical_small,
  shear_sd_scale_squared = hierarchical_settings("sd_scale_squared",
    mixing = "shear")$mixed_hierarchical_small)
geweke_names <- c("shear_small", "gibbs_small", "shear_sd_scale_squared")

started <- Sys.time()
results <- run_calibration(settings, geweke_names, sbc_design, geweke_design,
  cores, as.numeric(Sys.getenv("VALIDATION_SEED", 1e6)))
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))

lines <- c("# The fast mixed sampler's moves: calibration and joint distribution",
  "",
  sprintf(paste0("Hierarchical prior of Omega (nu = 2, A = (0.5, 2), a ",
    "reparametrised design), q = 2. SBC: %d replications, %d draws ",
    "(thinning %d after %d burn-in), %d bins. Geweke: %d marginal draws, %d ",
    "successive chains of %d transitions of %d iterations, batch-means ",
    "errors. %.1f minutes on %d cores. Written by validation/mixing.R."),
    sbc_design$replications, sbc_design$draws, sbc_design$thinning,
    sbc_design$burn_in, sbc_design$bins, geweke_design$marginal,
    geweke_design$chains, geweke_design$length, geweke_design$transition,
    elapsed, cores), "")
lines <- c(lines, calibration_table(results))
lines <- c(lines, "", paste0("The fault (the A_k squared) must fail; ",
  "every other setting must pass."))
writeLines(lines, file.path(root, "validation", "MIXING.md"))
cat(lines, sep = "\n")
