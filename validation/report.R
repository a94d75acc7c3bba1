# Writes RESULTS.md and the rank histograms of a run of validation/run.R.

fault_descriptions <- c(
  interval_ignored = "likelihood takes every interval as 1",
  integer_half_shape = "variance shape adds floor(n/2), not n/2 (odd n)",
  prior_mean_dropped = "coefficient update ignores the prior mean",
  omega_scale_unscaled = "Omega update uses S, not nu S, as prior scale")

format_number <- function(x, digits = 3) formatC(x, digits = digits,
  format = "fg", flag = "#")

format_p <- function(p) ifelse(p < 1e-4, formatC(p, digits = 1,
  format = "e"), formatC(p, digits = 3, format = "f"))

markdown_table <- function(frame) {
  header <- paste0("| ", paste(names(frame), collapse = " | "), " |")
  rule <- paste0("|", paste(rep("---", ncol(frame)), collapse = "|"), "|")
  rows <- apply(frame, 1, function(row) {
    paste0("| ", paste(row, collapse = " | "), " |")
  })
  c(header, rule, rows, "")
}

# The verdict of one set of rank tests at the per-test levels `alpha`
# (chi-square) and `z_limit` (both z-scores).
rank_verdict <- function(uniformity, alpha, z_limit) {
  uniformity$p_value >= alpha & abs(uniformity$location_z) < z_limit &
    abs(uniformity$spread_z) < z_limit
}

sbc_table <- function(names, studies, results, alpha, z_limit) {
  do.call(rbind, lapply(names, function(name) {
    u <- results[[name]]$uniformity
    data.frame(setting = name, quantity = u$quantity,
      "chi-square" = format_number(u$chi_square), "p-value" =
        format_p(u$p_value), "location z" = format_number(u$location_z, 2),
      "spread z" = format_number(u$spread_z, 2),
      uniform = ifelse(rank_verdict(u, alpha, z_limit), "yes", "**no**"),
      check.names = FALSE)
  }))
}

geweke_table <- function(names, results, z_limit) {
  do.call(rbind, lapply(names, function(name) {
    g <- results[[name]]$geweke
    data.frame(setting = name, statistic = g$statistic,
      "marginal-conditional" = sprintf("%s (%s)",
        format_number(g$marginal_mean, 4), format_number(g$marginal_se, 2)),
      "successive-conditional" = sprintf("%s (%s)",
        format_number(g$successive_mean, 4),
        format_number(g$successive_se, 2)),
      z = format_number(g$z, 2),
      agree = ifelse(abs(g$z) < z_limit, "yes", "**no**"),
      check.names = FALSE)
  }))
}

power_table <- function(names, studies, results, alpha, z_limit,
                        geweke_limit) {
  do.call(rbind, lapply(names, function(name) {
    study <- studies[[name]]
    u <- results[[name]]$uniformity
    g <- results[[name]]$geweke
    worst_p <- which.min(u$p_value)
    largest_z <- pmax(abs(u$location_z), abs(u$spread_z))
    worst_z <- which.max(largest_z)
    worst_g <- which.max(abs(g$z))
    data.frame(setting = study$setting, sampler = study$sampler,
      "SBC smallest p" = sprintf("%s (%s)", format_p(u$p_value[worst_p]),
        u$quantity[worst_p]),
      "SBC largest abs z" = sprintf("%s (%s)",
        format_number(largest_z[worst_z], 2), u$quantity[worst_z]),
      "SBC verdict" = if (all(rank_verdict(u, alpha, z_limit))) "passes"
        else "**fails**",
      "Geweke largest abs z" = sprintf("%s (%s)",
        format_number(abs(g$z[worst_g]), 2), g$statistic[worst_g]),
      "Geweke verdict" = if (all(abs(g$z) < geweke_limit)) "passes"
        else "**fails**",
      check.names = FALSE)
  }))
}

write_report <- function(directory, studies, results, sbc_design,
                         geweke_design, family_level, cores, elapsed,
                         engine = "exact") {
  figures <- file.path(directory, "figures")
  # Figure names of a setting: sbc-<setting>.png, sbc-fast-<setting>.png
  # for the fast engine.
  figure <- function(name) {
    sprintf("sbc-%s%s.png", if (engine == "fast") "fast-" else "",
      sub("__faulty", "-faulty", name))
  }
  dir.create(figures, showWarnings = FALSE)
  main <- names(studies)[!grepl("__", names(studies))]
  power <- names(studies)[grepl("__", names(studies))]
  geweke_main <- main[vapply(main, function(n) studies[[n]]$geweke,
    logical(1))]

  # Bonferroni over every test of the correct samplers in each study.
  sbc_tests <- 3 * sum(vapply(main, function(n)
    nrow(results[[n]]$uniformity), integer(1)))
  alpha <- family_level / sbc_tests
  z_limit <- stats::qnorm(1 - alpha / 2)
  geweke_tests <- sum(vapply(geweke_main, function(n)
    nrow(results[[n]]$geweke), integer(1)))
  geweke_limit <- stats::qnorm(1 - family_level / geweke_tests / 2)

  for (name in names(studies)) {
    if (studies[[name]]$sampler == "correct" && name %in% power) next
    plot_rank_histograms(results[[name]]$ranks, sbc_design$draws,
      sbc_design$bins, c(sub("__faulty", " (faulty sampler)", name),
        studies[[name]]$model$label),
      file.path(figures, figure(name)))
  }

  settings_rows <- do.call(rbind, lapply(main, function(name) {
    data.frame(setting = name, model = studies[[name]]$model$label,
      "SBC thinning" = sbc_design$thinning[[studies[[name]]$model$name]],
      "Geweke" = if (studies[[name]]$geweke) "yes" else "no",
      check.names = FALSE)
  }))
  commit <- tryCatch(system2("git", c("-C", directory, "rev-parse",
    "--short", "HEAD"), stdout = TRUE), error = function(e) "unknown")

  lines <- c(
    if (engine == "fast") "# Validation of the three samplers of the fast engine"
    else "# Validation of the three samplers",
    "",
    sprintf(paste("Written by `Rscript validation/run.R` at commit %s",
      "(working tree as installed by the script), %s, on %d cores in",
      "%.1f minutes of wall time. Every replication and chain has a fixed",
      "seed; the numbers below do not depend on the number of cores."),
      commit[1], R.version.string, cores, elapsed),
    "",
    "Both studies call the compiled samplers through their internal R",
    "calls (`run_native_model()` of each model,",
    sprintf("with `engine = \"%s\"`).", engine),
    "Every data set of a study shares one",
    "design (covariates, intervals, groups), drawn before the parameters.",
    "Residual-variance priors have means 4 or 0.25, well away from 1, and",
    "every small data set has an odd number of observations, where the",
    "variance shape a0 + n/2 differs from a0 + floor(n/2).",
    "",
    markdown_table(settings_rows),
    "## Simulation-based calibration",
    "",
    sprintf(paste("Each setting: %d replications. A replication draws",
      "every parameter from its prior, simulates a data set, runs the",
      "sampler from the fixed starting values of `models.R` for %d",
      "burn-in iterations (the deforestation proposal scale is tuned",
      "there) and keeps %d draws thinned as listed above, then records",
      "the rank of each true value among the %d draws (0 ... %d). A",
      "correct sampler gives uniform ranks."), sbc_design$replications,
      sbc_design$burn_in, sbc_design$draws, sbc_design$draws,
      sbc_design$draws),
    "",
    sprintf(paste("Tests per quantity: Pearson's chi-square of the counts",
      "in %d bins of %d ranks (%d degrees of freedom); the location",
      "z-score of the mean of u = (rank + 1/2)/%d against 1/2 (a shifted",
      "posterior); the spread z-score of the mean of (u - 1/2)^2 against",
      "its uniform value (positive: posterior too narrow, negative: too",
      "wide)."), sbc_design$bins, (sbc_design$draws + 1) / sbc_design$bins,
      sbc_design$bins - 1, sbc_design$draws + 1),
    "",
    sprintf(paste("Multiple testing: the table holds %d tests. At a",
      "family-wise level of %.2f (Bonferroni) a quantity counts as uniform",
      "when its chi-square p-value is at least %s and both |z| are below",
      "%.2f. Without the correction, about %.1f of the %d tests would fall",
      "below 0.01 by chance alone."), sbc_tests, family_level,
      format_p(alpha), z_limit, 0.01 * sbc_tests, sbc_tests),
    "",
    markdown_table(sbc_table(main, studies, results, alpha, z_limit)),
    "Rank histograms (bars: replications per bin; line: the expected",
    "count; band: its pointwise 99% binomial interval, so about one bin in",
    "a hundred leaves it by chance):",
    "",
    unlist(lapply(main, function(name) {
      c(sprintf("![%s](figures/%s)", name, figure(name)), "")
    })),
    "## Joint-distribution test (Geweke)",
    "",
    sprintf(paste("Each setting: %d independent marginal-conditional",
      "draws (parameters from the prior, data from the model) against %d",
      "successive-conditional chains of %d steps, each step a new data set",
      "given the parameters and then one transition of %d sampler",
      "iterations started from the current parameters (no burn-in; the",
      "deforestation proposal keeps scale 1). The standard error of a",
      "successive-conditional mean comes from %d batch means per chain."),
      geweke_design$marginal, geweke_design$chains, geweke_design$length,
      geweke_design$transition, geweke_design$batches),
    "",
    sprintf(paste("Test functions: the parameters and their squares, the",
      "logarithms of the variances, the random-effect correlation, the",
      "first group's random effects over their standard deviations (each",
      "standard normal) and their squares, and functions of data and",
      "parameters together (the mean squared residual over sigma2, the",
      "mean response, the deforestation log-likelihood per unit), which",
      "test the likelihood the sampler uses. Multiple testing: %d",
      "z-scores; at a family-wise level of %.2f (Bonferroni) the two",
      "means agree when |z| < %.2f."), geweke_tests, family_level,
      geweke_limit),
    "",
    "Means, with standard errors in parentheses:",
    "",
    markdown_table(geweke_table(geweke_main, results, geweke_limit)),
    "## Power: deliberately wrong samplers",
    "",
    paste("Each fault is emulated by what the study hands to the compiled",
      "sampler (the compiled code is unchanged), on a small data set with",
      "an odd number of observations. The correct and the faulty sampler",
      "see the same replications and the same Geweke seeds, and are judged",
      "at the levels of the main tables."),
    "",
    markdown_table(data.frame(fault = names(fault_descriptions),
      "what the faulty sampler does" = unname(fault_descriptions),
      check.names = FALSE)),
    markdown_table(power_table(power, studies, results, alpha, z_limit,
      geweke_limit)),
    unlist(lapply(power[grepl("__faulty$", power)], function(name) {
      c(sprintf("![%s](figures/%s)", name, figure(name)), "")
    }))
  )
  report <- if (engine == "fast") "RESULTS-fast.md" else "RESULTS.md"
  writeLines(lines, file.path(directory, report))
  invisible(lines)
}
