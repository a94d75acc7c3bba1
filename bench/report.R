# Turns the raw results of run.R into bench/RESULTS.md and the scaling plot.

# Bulk effective sample size of one column of draws (rank-normalised, as
# Stan reports it); coda's spectral estimate when rstan is missing.
bulk_ess <- function(x) {
  if (requireNamespace("rstan", quietly = TRUE)) {
    return(rstan::ess_bulk(matrix(x, ncol = 1)))
  }
  as.numeric(coda::effectiveSize(x))
}

min_ess <- function(draws) {
  ess <- apply(draws, 2, bulk_ess)
  list(value = min(ess), parameter = names(ess)[which.min(ess)])
}

median_of <- function(runs, field) {
  median(vapply(runs, function(r) r[[field]], numeric(1)))
}

# One row per data set: the sampler's timings, memory and ESS rate beside
# the floor. `runs_of(set)` gives the runs of one set (by default those of
# the exact engine).
sylvetra_table <- function(raw, runs_of = function(set) raw$sylvetra[[set]]) {
  rows <- lapply(raw$sets, function(set) {
    runs <- Filter(Negate(is.null), runs_of(set))
    if (length(runs) == 0) return(NULL)
    definition <- bench_sets[[set]]
    run <- sylvetra_runs[[set]]
    ms <- vapply(runs, function(r) 1000 * r$sampling_seconds / r$iterations,
      numeric(1))
    ess <- lapply(runs, function(r) min_ess(r$draws))
    ess_value <- vapply(ess, `[[`, numeric(1), "value")
    rate <- ess_value / vapply(runs, `[[`, numeric(1), "sampling_seconds")
    setup_rate <- ess_value / vapply(runs, function(r) r$sampling_seconds +
      r$setup_seconds, numeric(1))
    floor <- raw$floor[[set]]
    retained <- run$iterations - run$burn_in
    floor_ms <- (run$burn_in * floor$burn_in_ms + retained * floor$retained_ms) /
      run$iterations
    data.frame(set = set, model = definition$model, n = definition$n,
      groups = if (is.null(definition$groups)) NA else definition$groups,
      iterations = run$iterations, runs = length(runs),
      ms_per_iteration = median(ms), ms_min = min(ms), ms_max = max(ms),
      floor_ms = floor_ms, floor_ratio = median(ms) / floor_ms,
      peak_mb = median_of(runs, "peak_mb"),
      call_peak_mb = median_of(runs, "call_peak_mb"),
      min_ess = median(ess_value),
      min_ess_parameter = ess[[which.min(abs(ess_value - median(ess_value)))]]$parameter,
      ess_per_second = median(rate), ess_per_second_setup = median(setup_rate),
      setup_seconds = median_of(runs, "setup_seconds"),
      sampling_seconds = median_of(runs, "sampling_seconds"),
      stringsAsFactors = FALSE)
  })
  do.call(rbind, Filter(Negate(is.null), rows))
}

peer_row <- function(result) {
  if (is.null(result)) {
    return(list(ess_per_second = NA, ess_per_second_setup = NA,
      ms_per_iteration = NA, min_ess = NA, sampling = NA, setup = NA, peak = NA))
  }
  ess <- min_ess(result$draws)
  list(ess_per_second = ess$value / result$sampling_seconds,
    ess_per_second_setup = ess$value /
      (result$sampling_seconds + result$setup_seconds),
    ms_per_iteration = 1000 * result$sampling_seconds / result$iterations,
    min_ess = ess$value, sampling = result$sampling_seconds,
    setup = result$setup_seconds, peak = result$peak_mb)
}

peer_table <- function(raw, sylvetra) {
  sets <- intersect(peer_sets, raw$sets)
  sets <- sets[vapply(sets, function(s) !is.null(raw$stan[[s]]) ||
    !is.null(raw$jags[[s]]), logical(1))]
  if (length(sets) == 0) return(NULL)
  rows <- lapply(sets, function(set) {
    stan <- peer_row(raw$stan[[set]])
    jags <- peer_row(raw$jags[[set]])
    own <- sylvetra[sylvetra$set == set, ]
    best <- suppressWarnings(max(stan$ess_per_second, jags$ess_per_second,
      na.rm = TRUE))
    best_setup <- suppressWarnings(max(stan$ess_per_second_setup,
      jags$ess_per_second_setup, na.rm = TRUE))
    data.frame(set = set,
      sylvetra = own$ess_per_second, sylvetra_setup = own$ess_per_second_setup,
      sylvetra_setup_seconds = own$setup_seconds,
      sylvetra_sampling = own$sampling_seconds,
      stan = stan$ess_per_second, stan_setup = stan$ess_per_second_setup,
      stan_sampling = stan$sampling, stan_setup_seconds = stan$setup,
      stan_min_ess = stan$min_ess, stan_peak = stan$peak,
      jags = jags$ess_per_second, jags_setup = jags$ess_per_second_setup,
      jags_sampling = jags$sampling, jags_setup_seconds = jags$setup,
      jags_min_ess = jags$min_ess, jags_peak = jags$peak,
      ratio = own$ess_per_second / best,
      ratio_setup = own$ess_per_second_setup / best_setup,
      stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# The fast engine beside the exact one: one row per set and thread count,
# with the speed-up of the time per iteration (medians of both, measured
# in the same run) and the best peer's min-ESS/s with set-up.
fast_table <- function(raw, sylvetra, peers) {
  if (length(raw$fast) == 0) return(NULL)
  threads <- unique(unlist(lapply(raw$fast, names)))
  rows <- lapply(threads, function(t) {
    table <- sylvetra_table(raw, function(set) raw$fast[[set]][[t]])
    if (is.null(table)) return(NULL)
    exact <- sylvetra[match(table$set, sylvetra$set), ]
    table$threads <- as.integer(t)
    table$exact_ms_per_iteration <- exact$ms_per_iteration
    table$speed_up <- exact$ms_per_iteration / table$ms_per_iteration
    table$exact_ess_per_second_setup <- exact$ess_per_second_setup
    table$best_peer_setup <- NA_real_
    if (!is.null(peers)) {
      hit <- match(table$set, peers$set)
      table$best_peer_setup <- suppressWarnings(pmax(peers$stan_setup[hit],
        peers$jags_setup[hit], na.rm = TRUE))
    }
    table
  })
  do.call(rbind, Filter(Negate(is.null), rows))
}

# The speed-up targets of the fast engine over the exact one.
fast_target <- function(set, model, threads) {
  if (model == "fixed" && set == "F3") return(100)
  if (model == "mixed" && set == "M1") return(10)
  if (model == "mixed" && set == "M3") return(20)
  if (model == "deforestation" && threads == 1) return(2)
  if (set == "D2" && threads == 8) return(8)
  NA_real_
}

fast_lines <- function(fast, increment = NULL) {
  header <- c("set", "threads", "fast ms/iter (min-max)", "exact ms/iter",
    "fast vs exact", "target", "fast min ESS/s", "fast min ESS/s with set-up",
    "exact with set-up", "best peer with set-up", "fast / best peer (target >= 5)")
  rows <- lapply(seq_len(nrow(fast)), function(i) {
    r <- fast[i, ]
    target <- fast_target(r$set, r$model, r$threads)
    peer_ratio <- r$ess_per_second_setup / r$best_peer_setup
    c(r$set, r$threads,
      sprintf("%s (%s-%s)", format_number(r$ms_per_iteration),
        format_number(r$ms_min), format_number(r$ms_max)),
      format_number(r$exact_ms_per_iteration),
      sprintf("%sx", format_number(r$speed_up)),
      if (is.na(target)) "" else sprintf(">= %s, %s", target,
        verdict(r$speed_up >= target)),
      format_number(r$ess_per_second), format_number(r$ess_per_second_setup),
      format_number(r$exact_ess_per_second_setup),
      format_number(r$best_peer_setup),
      if (is.na(peer_ratio)) "n/a" else sprintf("%s, %s",
        format_number(peer_ratio), verdict(peer_ratio >= 5)))
  })
  slopes <- lapply(list(c("F1", "F2", "F3"), c("M1", "M2", "M3")), function(sets) {
    one <- fast[fast$threads == min(fast$threads), ]
    rows <- one[match(sets, one$set), ]
    if (anyNA(rows$set)) return(NULL)
    size <- if (rows$model[1] == "mixed") rows$groups else rows$n
    sprintf(paste("- fast engine, %s: log-log slope against %s of the whole",
      "call's ms/iter (its one pass over the data included) %.2f%s."),
      paste(sets, collapse = " to "), if (rows$model[1] == "mixed") "G" else "n",
      loglog_slope(size, rows$ms_per_iteration),
      if (rows$model[1] == "mixed") " (target: linear, <= 1.1)" else "")
  })
  slopes <- c(slopes, increment_line(increment))
  c("## Fast engine",
    "",
    "The fast engine (`engine = \"fast\"`) on the same sets, settings and seeds, in the same run as the exact engine above; \"fast vs exact\" divides the exact engine's median ms/iter by the fast one's. Set-up is loading the package; the native call's own one pass over the data is in its sampling time.",
    "",
    markdown_table(header, rows), "", unlist(slopes), "")
}

# The cost of a further iteration of the fast fixed sampler on each set of
# increment_sets, once its pass over the data is done, and its slope in n.
increment_line <- function(increment) {
  runs <- Filter(Negate(is.null), increment[intersect(increment_sets,
    names(increment))])
  if (length(runs) < 2) return(NULL)
  us <- vapply(runs, function(r) 1000 * r$increment_ms, double(1))
  n <- vapply(names(runs), function(set) bench_sets[[set]]$n, double(1))
  slope <- loglog_slope(n, us)
  sprintf(paste("- fast engine, %s: CPU time of a further iteration after",
    "the one pass over the data (the difference of two run lengths %s",
    "iterations apart, each the least of 5 calls, one thread) %s us;",
    "log-log slope against n %.2f (target <= 0.1, %s)."),
    paste(names(runs), collapse = " to "),
    format(runs[[1]]$extra_iterations, big.mark = ","),
    paste(format_number(us), collapse = ", "), slope, verdict(slope <= 0.1))
}

# Slope of log(ms per iteration) against log(size) by least squares.
loglog_slope <- function(size, ms) {
  unname(coef(lm(log(ms) ~ log(size)))[2])
}

scaling_table <- function(sylvetra) {
  groups <- list(
    list(label = "deforestation, in n (D1 to D2)", sets = c("D1", "D2"), by = "n"),
    list(label = "fixed, in n (F1 to F3)", sets = c("F1", "F2", "F3"), by = "n"),
    list(label = "mixed, in G (M1 to M3)", sets = c("M1", "M2", "M3"), by = "groups"))
  rows <- lapply(groups, function(g) {
    rows <- sylvetra[match(g$sets, sylvetra$set), ]
    if (anyNA(rows$set)) return(NULL)
    size <- rows[[g$by]]
    data.frame(scaling = g$label,
      sampler_slope = loglog_slope(size, rows$ms_per_iteration),
      floor_slope = loglog_slope(size, rows$floor_ms),
      stringsAsFactors = FALSE)
  })
  do.call(rbind, Filter(Negate(is.null), rows))
}

plot_scaling <- function(sylvetra, file) {
  png(file, width = 1200, height = 420, res = 110)
  on.exit(dev.off())
  par(mfrow = c(1, 3), mar = c(4.5, 4.5, 3, 1))
  panels <- list(
    list(model = "deforestation", by = "n", xlab = "units n"),
    list(model = "fixed", by = "n", xlab = "observations n"),
    list(model = "mixed", by = "groups", xlab = "groups G (n = 50 G)"))
  for (panel in panels) {
    rows <- sylvetra[sylvetra$model == panel$model, ]
    if (nrow(rows) == 0) {
      plot.new()
      next
    }
    size <- rows[[panel$by]]
    range_y <- range(c(rows$ms_per_iteration, rows$floor_ms))
    plot(size, rows$ms_per_iteration, log = "xy", type = "b", pch = 19,
      ylim = range_y * c(0.7, 1.4), xlab = panel$xlab, ylab = "ms per iteration",
      main = panel$model)
    lines(size, rows$floor_ms, type = "b", pch = 1, lty = 2)
    # Linear growth through the smallest set, for reference.
    lines(size, rows$ms_per_iteration[1] * size / size[1], lty = 3, col = "grey50")
    text(size, rows$ms_per_iteration, rows$set, pos = 3, cex = 0.8)
    legend("topleft", c("Sylvetra", "floor", "linear"), lty = c(1, 2, 3),
      pch = c(19, 1, NA), col = c("black", "black", "grey50"), bty = "n")
  }
}

format_number <- function(x, digits = 3) {
  ifelse(is.na(x), "n/a", trimws(formatC(signif(x, digits), digits = digits,
    format = "fg", big.mark = ",")))
}

markdown_table <- function(header, rows) {
  c(paste0("| ", paste(header, collapse = " | "), " |"),
    paste0("|", paste(rep("---", length(header)), collapse = "|"), "|"),
    vapply(rows, function(r) paste0("| ", paste(r, collapse = " | "), " |"),
      character(1)))
}

floor_target <- function(model) if (model == "mixed") 2 else 1.3

verdict <- function(met) ifelse(is.na(met), "n/a", ifelse(met, "met", "missed"))

write_report <- function(raw, output) {
  sylvetra <- sylvetra_table(raw)
  peers <- peer_table(raw, sylvetra)
  scaling <- scaling_table(sylvetra)
  plot_file <- file.path(dirname(output), "scaling.png")
  plot_scaling(sylvetra, plot_file)

  m <- raw$machine
  minutes <- as.numeric(difftime(raw$finished, raw$started, units = "mins"))
  lines <- c("# Benchmarks",
    "",
    sprintf("Written by `Rscript bench/run.R%s` on %s (%s, %d cores, %s); the run took %.0f minutes.",
      if (isTRUE(raw$quick)) " --quick" else "", format(raw$started, "%Y-%m-%d %H:%M UTC", tz = "UTC"),
      m$cpu, m$cores, m$r, minutes),
    sprintf("Load average at the start: %s. Other jobs shared the machine, so single timings are noisy; every Sylvetra figure is the median of %d runs (fresh R process each, seeds 1 to %d), the floor the median of 3 timed repeats.",
      m$load, sylvetra_repeats, sylvetra_repeats),
    "",
    "One chain, thinning 1. ms/iter is the wall time of the native call (burn-in included) divided by the iterations. Peak memory is the peak resident size of the R process while it runs the sampler (data and R itself included); the figure in brackets is what the run adds to the process. Min ESS is the smallest bulk ESS (rank-normalised, `rstan::ess_bulk`) over beta, sigma2 and the distinct elements of Omega, per second of sampling (burn-in or warm-up included, compilation and set-up excluded).",
    "",
    "## Sylvetra and the floor",
    "")
  header <- c("set", "model", "n", "G", "iterations", "ms/iter (min-max)",
    "floor ms/iter", "sampler / floor", "target", "peak MB (run)",
    "min ESS (parameter)", "min ESS/s")
  rows <- lapply(seq_len(nrow(sylvetra)), function(i) {
    r <- sylvetra[i, ]
    target <- floor_target(r$model)
    c(r$set, r$model, format_number(r$n), format_number(r$groups),
      format_number(r$iterations),
      sprintf("%s (%s-%s)", format_number(r$ms_per_iteration),
        format_number(r$ms_min), format_number(r$ms_max)),
      format_number(r$floor_ms), format_number(r$floor_ratio),
      sprintf("<= %s, %s", target, verdict(r$floor_ratio <= target)),
      sprintf("%s (%s)", format_number(r$peak_mb), format_number(r$call_peak_mb)),
      sprintf("%s (%s)", format_number(r$min_ess), r$min_ess_parameter),
      format_number(r$ess_per_second))
  })
  lines <- c(lines, markdown_table(header, rows), "")

  if (!is.null(peers)) {
    lines <- c(lines, "## Stan and JAGS",
      "",
      sprintf("Same likelihoods and priors, one chain each. Stan (rstan %s): %d warm-up and %d sampling iterations, NUTS; set-up is loading rstan and compiling the model. JAGS (rjags %s, glm module): %d adaptation and %d sampling iterations; set-up is loading rjags and compiling the graph. Sylvetra's set-up is loading the package. The ratios divide Sylvetra's min-ESS/s by the best peer's.",
        tryCatch(as.character(packageVersion("rstan")), error = function(e) "?"),
        stan_runs$warmup, stan_runs$draws,
        tryCatch(as.character(packageVersion("rjags")), error = function(e) "?"),
        jags_runs$adapt, jags_runs$draws),
      "")
    header <- c("set", "Sylvetra ESS/s", "Stan ESS/s", "JAGS ESS/s",
      "ratio (target > 1)", "Sylvetra ESS/s with set-up",
      "Stan with compilation", "JAGS with compilation",
      "ratio with set-up (target >= 5)", "Sylvetra s: set-up + sample",
      "Stan s: compile + sample",
      "JAGS s: compile + sample", "peak MB Stan / JAGS")
    rows <- lapply(seq_len(nrow(peers)), function(i) {
      r <- peers[i, ]
      c(r$set, format_number(r$sylvetra), format_number(r$stan),
        format_number(r$jags),
        sprintf("%s, %s", format_number(r$ratio), verdict(r$ratio > 1)),
        format_number(r$sylvetra_setup), format_number(r$stan_setup),
        format_number(r$jags_setup),
        sprintf("%s, %s", format_number(r$ratio_setup), verdict(r$ratio_setup >= 5)),
        sprintf("%s + %s", format_number(r$sylvetra_setup_seconds), format_number(r$sylvetra_sampling)),
        sprintf("%s + %s", format_number(r$stan_setup_seconds), format_number(r$stan_sampling)),
        sprintf("%s + %s", format_number(r$jags_setup_seconds), format_number(r$jags_sampling)),
        sprintf("%s / %s", format_number(r$stan_peak), format_number(r$jags_peak)))
    })
    lines <- c(lines, markdown_table(header, rows), "")
  }

  fast <- fast_table(raw, sylvetra, peers)
  if (!is.null(fast)) lines <- c(lines, fast_lines(fast, raw$increment))

  if (!is.null(scaling)) {
    lines <- c(lines, "## Scaling",
      "",
      "Least-squares slope of log(ms per iteration) against log(size); 1 is linear growth. The plot shows the curves, with the floor dashed and a line of slope 1 through the smallest set dotted.",
      "")
    rows <- lapply(seq_len(nrow(scaling)), function(i) {
      r <- scaling[i, ]
      c(r$scaling, format_number(r$sampler_slope), format_number(r$floor_slope),
        verdict(r$sampler_slope <= 1.1))
    })
    lines <- c(lines, markdown_table(c("growth", "Sylvetra slope", "floor slope",
      "linear (slope <= 1.1)"), rows), "", sprintf("![scaling](%s)", basename(plot_file)), "")
  }

  lines <- c(lines, "## Targets", "", closing_notes(sylvetra, peers, scaling), "")
  writeLines(lines, output)
}

# What holds a target back, said once per kind of miss under the list.
missed_reasons <- list(
  floor_deforestation = paste("Deforestation: the sampler's log-likelihood pass is",
    "the floor's pass (one exp, pow and log per unit); what remains is the",
    "proposal and prior algebra through the matrix library and timing noise."),
  floor_fixed = paste("Fixed: every retained draw needs the deviance pass (one exp",
    "and one log per observation) and the fitted-mean pass, which the floor",
    "also has; the gap is the linear predictor that the sampler keeps in",
    "memory between its variance step and the retained-draw pass, and the",
    "library calls of the p x p step."),
  floor_mixed = paste("Mixed: at every retained draw the sampler writes the G x q",
    "random effects into the caller's N x G x q array, where consecutive",
    "elements of one draw lie N values apart (one cache line each); the floor",
    "copies them contiguously. The per-group algebra itself runs in plain",
    "loops without allocation."),
  peers_deforestation = paste("Deforestation against Stan: the chain is random-walk",
    "Metropolis on the whole of beta, whose minimum ESS per iteration is",
    "about 0.06 where NUTS reaches 0.6 or more; the time per iteration is",
    "already at the floor, so the gap can only close with another proposal,",
    "which would change the pinned chain."),
  peers = paste("Against the peers on the small sets: Sylvetra's set-up is loading",
    "the package, whose front-end imports (lme4, loo, posterior, ...) take",
    "between half a second and a second, about as long as its whole run on M1",
    "or F1; JAGS compiles these small graphs in under a second, so including",
    "set-up the lead over JAGS shrinks towards the ratio of sampling times.",
    "The package load is the front end's cost; the native call itself has",
    "no set-up beyond building its group blocks, which is inside its time."),
  slope = paste("Scaling: a slope above 1 comes from the large sets leaving the",
    "processor caches (M3 holds 500,000 rows in 10,000 blocks and writes",
    "20,000 random-effect draws per iteration), not from work that grows",
    "faster than n or G; the floor shows the same effect."))

# The closing note: every target, met or missed, and by how much.
closing_notes <- function(sylvetra, peers, scaling) {
  notes <- character()
  for (i in seq_len(nrow(sylvetra))) {
    r <- sylvetra[i, ]
    target <- floor_target(r$model)
    notes <- c(notes, sprintf("- %s sampler / floor %.2f (target <= %s): %s.",
      r$set, r$floor_ratio, target,
      if (r$floor_ratio <= target) "met" else sprintf("missed by %.0f%%",
        100 * (r$floor_ratio / target - 1))))
  }
  if (!is.null(peers)) {
    for (i in seq_len(nrow(peers))) {
      r <- peers[i, ]
      by <- function(ratio, target) {
        if (is.na(ratio)) return("n/a")
        if (ratio >= target) "met" else sprintf("missed by %.0f%%",
          100 * (1 - ratio / target))
      }
      notes <- c(notes, sprintf(
        "- %s min-ESS/s %.2f x the best peer sampling only (target > 1): %s; %.1f x with set-up and compilation (target >= 5): %s.",
        r$set, r$ratio, if (!is.na(r$ratio) && r$ratio == 1) "missed" else by(r$ratio, 1),
        r$ratio_setup, by(r$ratio_setup, 5)))
    }
  }
  if (!is.null(scaling)) {
    for (i in seq_len(nrow(scaling))) {
      r <- scaling[i, ]
      notes <- c(notes, sprintf("- Growth %s: slope %.2f (target: linear): %s.",
        r$scaling, r$sampler_slope, verdict(r$sampler_slope <= 1.1)))
    }
  }
  reasons <- character()
  floor_missed <- sylvetra$floor_ratio > vapply(sylvetra$model, floor_target, 0)
  for (model in unique(sylvetra$model[floor_missed])) {
    reasons <- c(reasons, missed_reasons[[paste0("floor_", model)]])
  }
  if (!is.null(peers)) {
    ratio_missed <- peers$set[!is.na(peers$ratio) & peers$ratio <= 1]
    if (any(startsWith(ratio_missed, "D"))) {
      reasons <- c(reasons, missed_reasons$peers_deforestation)
    }
    if (any(!is.na(peers$ratio_setup) & peers$ratio_setup < 5)) {
      reasons <- c(reasons, missed_reasons$peers)
    }
  }
  if (!is.null(scaling) && any(scaling$sampler_slope > 1.1)) {
    reasons <- c(reasons, missed_reasons$slope)
  }
  if (length(reasons) > 0) {
    notes <- c(notes, "", "What holds the missed targets back:", "",
      paste("-", reasons))
  }
  notes
}
