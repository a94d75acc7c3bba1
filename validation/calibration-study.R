# A calibration study of several sampler settings: SBC for every setting
# and, for the settings `geweke_names`, Geweke's joint-distribution test,
# one setting per worker; and the table of verdicts. Needs sbc.R and
# geweke.R.

# One result per setting: `uniformity` and `geweke`, or the `error` that
# stopped it. Setting k is seeded with seed_base * k.
run_calibration <- function(settings, geweke_names, sbc_design,
                            geweke_design, cores, seed_base) {
  results <- parallel::mclapply(seq_along(settings), function(k) tryCatch({
    model <- settings[[k]]
    seed <- seed_base * k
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
  results
}

# The table of the results, one row per setting. A setting passes when no
# quantity's chi-square p-value falls below 0.01 / (its quantities), and no
# |z| of either study exceeds 3.5.
calibration_table <- function(results) {
  lines <- c(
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
  lines
}
