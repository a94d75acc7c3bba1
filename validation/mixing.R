# Calibration (SBC) and Geweke's joint-distribution test of the fast mixed
# sampler's shears of the centred effects under the hierarchical prior of Omega,
# beside the Gibbs sampler without them, with the squared-scale fault as
# the power check; writes validation/MIXING.md. A small study (2 cores, a
# few minutes). From the package root, against an installed package:
#   R_LIBS=<lib> Rscript validation/mixing.R
suppressPackageStartupMessages(library(sylvetra))
root <- normalizePath(".")
for (file in c("models.R", "sbc.R", "geweke.R")) {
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
results <- parallel::mclapply(seq_along(settings), function(k) tryCatch({
  model <- settings[[k]]
  seed <- as.numeric(Sys.getenv("VALIDATION_SEED", 1e6)) * k
  ranks <- sbc_ranks(model, seed, 1, sbc_design$replications,
    sbc_design$draws, sbc_design$thinning, sbc_design$burn_in)
  result <- list(uniformity = rank_uniformity(ranks, sbc_design$draws,
    sbc_design$bins))
  if (names(settings)[[k]] %in% geweke_names) {
    set.seed(seed + 999)
    design <- model$draw_design()
    marginal <- geweke_marginal(model, design, geweke_design$marginal,
      seed + 1000)
    successive <- lapply(seq_len(geweke_design$chains), function(chain) {
      geweke_successive(model, design, geweke_design$length,
        geweke_design$transition, seed + 2000 + chain)
    })
    result$geweke <- geweke_comparison(marginal, successive,
      geweke_design$batches)
  }
  result
}, error = function(e) list(error = conditionMessage(e))),
mc.cores = cores, mc.preschedule = FALSE)
names(results) <- names(settings)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))

# A setting passes when no quantity's chi-square p-value falls below 0.01
# / (its quantities), and no |z| of either study exceeds 3.5.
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
    elapsed, cores), "",
  "| setting | least SBC p | largest SBC abs(z) | largest Geweke abs(z) | verdict |",
  "|---|---|---|---|---|")
for (name in names(results)) {
  if (!is.null(results[[name]]$error)) {
    lines <- c(lines, sprintf("| %s | - | - | - | FAIL (%s) |", name,
      results[[name]]$error))
    next
  }
  uniformity <- results[[name]]$uniformity
  least_p <- min(uniformity$p_value)
  sbc_z <- max(abs(c(uniformity$location_z, uniformity$spread_z)))
  geweke_z <- if (is.null(results[[name]]$geweke)) NA else
    max(abs(results[[name]]$geweke$z))
  pass <- least_p >= 0.01 / nrow(uniformity) && sbc_z <= 3.5 &&
    (is.na(geweke_z) || geweke_z <= 3.5)
  lines <- c(lines, sprintf("| %s | %.3g | %.2f | %s | %s |", name, least_p,
    sbc_z, if (is.na(geweke_z)) "-" else sprintf("%.2f", geweke_z),
    if (pass) "pass" else "FAIL"))
}
lines <- c(lines, "", paste0("The fault (the A_k squared) must fail; ",
  "every other setting must pass."))
writeLines(lines, file.path(root, "validation", "MIXING.md"))
cat(lines, sep = "\n")
