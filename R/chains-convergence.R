# Whether the chains of a fit have converged, the automatic run length of
# the default fits, and the warning given when a fit ends short.

# Every main parameter must reach both.
convergence_target <- list(rhat = 1.01, ess_bulk = 400)

# Every chain must also have settled: the mean of its first `early` share
# of draws of every main parameter must agree with the mean of its last
# `late` share (Geweke 1992), at a family-wise level `level` over the
# chains and parameters. Rank-normalised R-hat counts a few draws far out
# in the tails of every chain (a transient from a distant start) no more
# than draws just beyond the bulk; the means weigh them by how far out
# they are, against the spread of the means of draws from the stationary
# distribution.
stationarity_target <- list(early = 0.1, late = 0.5, level = 0.001,
  least_ess = 100)

# Default fits run `first_iter` iterations, then continue in rounds until
# the target is met, within `max_iter` iterations per chain in all and
# `max_rounds` rounds. A round whose chains had not settled first drops up
# to `most_dropped` of the retained draws as further warm-up (in steps of
# `dropped_step`). A model whose sampler tunes itself in burn-in tunes
# again in the next round's first `retune_iter` iterations when the round
# dropped draws or when some R-hat is above `retune_rhat`: either way the
# chains were still on their way in when they were tuned.
automatic_run <- list(first_iter = 2000L, max_iter = 50000L, max_rounds = 8L,
  dropped_step = 0.1, most_dropped = 0.5, retune_iter = 1000L,
  retune_rhat = 1.1)

# The iterations of the first run of a default fit: 2000, or 1000 after a
# longer burn-in given by the user.
first_run_iter <- function(burnin, thin) {
  if (is.null(burnin) || !is_whole_number(burnin)) {
    return(automatic_run$first_iter)
  }
  max(automatic_run$first_iter, burnin + 1000L * thin)
}

# The chains whose retained draws never change: stuck at their start (with
# every proposal rejected) or at their first retained draw.
stuck_chains <- function(draws) {
  which(vapply(seq_len(dim(draws)[2]), function(chain) {
    values <- matrix(draws[, chain, ], dim(draws)[1])
    nrow(values) > 1 && all(values == rep(values[1, ], each = nrow(values)))
  }, logical(1)))
}

# R-hat and bulk effective sample size of every main parameter. With a stuck
# chain the chains cannot be compared: R-hat is infinite and the effective
# sample sizes are missing.
convergence_statistics <- function(draws) {
  variables <- dimnames(draws)[[3]]
  # Each statistic makes dozens of copies of a parameter's draws; they are
  # collected parameter by parameter rather than left to pile up.
  per_variable <- function(statistic) vapply(variables, function(name) {
    value <- statistic(matrix(draws[, , name], dim(draws)[1]))
    collect_temporaries()
    value
  }, double(1))
  statistics <- data.frame(rhat = per_variable(rank_rhat),
    ess_bulk = per_variable(rank_ess_bulk), row.names = variables)
  stuck <- stuck_chains(draws)
  if (length(stuck) > 0) {
    statistics$rhat <- Inf
    statistics$ess_bulk <- NA_real_
  }
  list(statistics = statistics, stuck = stuck)
}

# Geweke's z of every chain of one parameter's draws `x` (iterations x
# chains): the difference between the means of the chain's first and last
# parts over its standard error. The spectral density at zero that gives
# the standard error is that of the last parts of all chains (their
# variance times their autocorrelation time, as basic_ess() estimates it),
# which is what both means have when the chain is stationary: the first
# part's own, inflated by a trend inside it, would hide the trend. NA for
# draws too short or too constant to tell, or whose last parts hold fewer
# than `least_ess` effective draws: from fewer the density is too rough
# for the tails of z (such short chains fall short of the target's
# effective sample size anyway).
stationarity_z <- function(x, early = stationarity_target$early,
                           late = stationarity_target$late,
                           least_ess = stationarity_target$least_ess) {
  x <- as.matrix(x)
  n <- nrow(x)
  n_early <- ceiling(early * n)
  n_late <- floor(late * n)
  missing <- rep(NA_real_, ncol(x))
  if (n_early < 2L || n_late < 4L) return(missing)
  last <- x[seq.int(n - n_late + 1L, n), , drop = FALSE]
  ess <- basic_ess(last)
  if (!is.finite(ess) || ess < least_ess) return(missing)
  within <- mean(matrixStats::colVars(last))
  density <- within * length(last) / ess
  difference <- matrixStats::colMeans2(x[seq_len(n_early), , drop = FALSE]) -
    matrixStats::colMeans2(last)
  z <- difference / sqrt(density / n_early + density / n_late)
  z[!is.finite(z)] <- NA_real_
  z
}

# The chains and parameters of `draws` (iterations x chains x parameters)
# whose first draws disagree with their last ones: a data frame of
# `parameter`, `chain` and `z`, the largest |z| first.
unsettled_chains <- function(draws) {
  variables <- dimnames(draws)[[3]]
  z <- vapply(variables, function(name) {
    stationarity_z(matrix(draws[, , name], dim(draws)[1]))
  }, double(dim(draws)[2]))
  z <- matrix(z, dim(draws)[2], length(variables))
  tests <- sum(!is.na(z))
  critical <- stats::qnorm(stationarity_target$level / (2 * max(1, tests)),
    lower.tail = FALSE)
  failed <- which(!is.na(z) & abs(z) > critical, arr.ind = TRUE)
  result <- data.frame(parameter = variables[failed[, 2]],
    chain = as.integer(failed[, 1]), z = z[failed])
  result[order(-abs(result$z)), , drop = FALSE]
}

# What a fit's chains fall short of: `converged`, the stuck chains, the
# parameters short of the target, the chains that have not settled and,
# when short, a message saying so and what to do.
convergence_diagnosis <- function(fit, automatic = FALSE) {
  draws <- parameter_array(fit)
  checked <- convergence_statistics(draws)
  statistics <- checked$statistics
  high_rhat <- !is.finite(statistics$rhat) |
    statistics$rhat > convergence_target$rhat
  low_ess <- !is.finite(statistics$ess_bulk) |
    statistics$ess_bulk < convergence_target$ess_bulk
  unsettled <- if (length(checked$stuck) == 0) unsettled_chains(draws)
  diagnosis <- list(converged = !any(high_rhat | low_ess) &&
      NROW(unsettled) == 0, stuck = checked$stuck, statistics = statistics,
    high_rhat = rownames(statistics)[high_rhat],
    low_ess = rownames(statistics)[low_ess], unsettled = unsettled)
  if (!diagnosis$converged) {
    diagnosis$message <- convergence_message(fit, diagnosis, automatic)
  }
  diagnosis
}

convergence_message <- function(fit, diagnosis, automatic) {
  statistics <- diagnosis$statistics
  settings <- fit$settings
  lines <- sprintf(paste0("The chains have not converged: every parameter ",
    "needs R-hat <= %.2f and a bulk effective sample size >= %d, after %d ",
    "iterations per chain%s."), convergence_target$rhat,
    convergence_target$ess_bulk, settings$iter,
    if (automatic && settings$iter >= automatic_run$max_iter) {
      " (the most a default fit runs)"
    } else {
      ""
    })
  if (length(diagnosis$stuck) > 0) {
    advice <- model_stuck_advice(fit)
    lines <- c(lines, sprintf(paste0("Chain%s %s %s, so R-hat is infinite. ",
      "Give other starting values (`start`)%s."),
      if (length(diagnosis$stuck) == 1) "" else "s",
      paste(diagnosis$stuck, collapse = ", "), advice$what, advice$remedy))
    return(wrapped(lines))
  }
  if (length(diagnosis$high_rhat) > 0) {
    worst <- statistics[diagnosis$high_rhat, "rhat"]
    lines <- c(lines, paste0("R-hat above the target: ", listed(
      diagnosis$high_rhat[order(-worst)], above_target(sort(worst,
        decreasing = TRUE))), "."))
  }
  if (length(diagnosis$low_ess) > 0) {
    worst <- statistics[diagnosis$low_ess, "ess_bulk"]
    lines <- c(lines, paste0("Bulk effective sample size below the target: ",
      listed(diagnosis$low_ess[order(worst)], sprintf("%.0f", sort(worst))),
      "."))
  }
  unsettled <- diagnosis$unsettled
  if (NROW(unsettled) > 0) {
    # Rows come largest |z| first, so each parameter's first is its worst.
    parameters <- unique(unsettled$parameter)
    chains <- vapply(parameters, function(name) {
      chain <- sort(unsettled$chain[unsettled$parameter == name])
      paste0(if (length(chain) == 1) "chain " else "chains ",
        paste(chain, collapse = ", "))
    }, character(1))
    worst <- unsettled$z[match(parameters, unsettled$parameter)]
    lines <- c(lines, paste0("Not yet stationary (the mean of the first ",
      "10% of a chain's draws against that of its last half): ",
      listed(parameters, sprintf("%s; z = %.1f%s", chains, worst,
        ifelse(grepl(",", chains), " at worst", ""))),
      ". The chains may still carry their starting values."))
    return(paste0(wrapped(lines), sprintf(paste0("\nRun the chains further, ",
      "dropping the draws so far as warm-up, for\ninstance with\n  ",
      "update(fit, iter = %d)\nor fit again with a larger `iter` and ",
      "`burnin`."), further_iterations(fit, diagnosis))))
  }
  paste0(wrapped(lines), sprintf(paste0("\nRun the chains longer, for ",
    "instance with\n  update(fit, iter = %d, append = TRUE)\nor fit again ",
    "with a larger `iter`."), further_iterations(fit, diagnosis)))
}

# R-hat values above the target with three decimals, or as many more as
# keep them from reading as the target itself (1.0103, not 1.010).
above_target <- function(rhat) {
  vapply(rhat, function(value) {
    digits <- 3L
    while (is.finite(value) && digits < 6L &&
             round(value, digits) <= convergence_target$rhat) {
      digits <- digits + 1L
    }
    sprintf("%.*f", digits, value)
  }, character(1))
}

wrapped <- function(lines) {
  paste(vapply(lines, function(line) paste(strwrap(line, width = 72,
    exdent = 2), collapse = "\n"), character(1)), collapse = "\n")
}

# "`a` (1.2), `b` (1.1) and 3 more".
listed <- function(names, values, most = 5) {
  shown <- utils::head(seq_along(names), most)
  text <- paste0("`", names[shown], "` (", values[shown], ")",
    collapse = ", ")
  if (length(names) > most) {
    text <- sprintf("%s and %d more", text, length(names) - most)
  }
  text
}

# The further iterations per chain that should bring the chains to the
# target: the effective sample size grows about in proportion to the draws,
# so the draws are scaled by the shortfall of the smallest one, with a
# margin; R-hat short of its target alone doubles them. Short chains
# underestimate their effective sample size, so an automatic round
# multiplies the draws by at most `most` and the next round measures again.
further_iterations <- function(fit, diagnosis, most = Inf) {
  settings <- fit$settings
  ess <- diagnosis$statistics$ess_bulk
  factor <- if (length(diagnosis$low_ess) > 0 && all(is.finite(ess)) &&
                  min(ess) > 0) {
    min(most, 1.25 * convergence_target$ess_bulk / min(ess))
  } else {
    2
  }
  if (length(diagnosis$high_rhat) > 0 || NROW(diagnosis$unsettled) > 0) {
    factor <- max(factor, 2)
  }
  draws <- settings$n_retained * (factor - 1)
  max(500L, as.integer(ceiling(draws * settings$thin / 100) * 100))
}

# Continues a default fit in rounds until its chains reach the target, as
# far as the limits of `automatic_run` and the memory free at each round
# (`available()`, in bytes) allow: a round keeps no more draws than fit in
# it, so that a long default run ends with its warning rather than an error
# that loses its draws. A fit with a stuck chain is not continued. Returns
# the fit and the diagnosis of its last draws.
run_until_converged <- function(fit, verbose, progress,
                                available = available_memory) {
  for (round in seq_len(automatic_run$max_rounds + 1L)) {
    settled <- settle_chains(fit)
    fit <- settled$fit
    diagnosis <- convergence_diagnosis(fit, automatic = TRUE)
    if (diagnosis$converged || length(diagnosis$stuck) > 0 ||
          round > automatic_run$max_rounds) {
      return(list(fit = fit, diagnosis = diagnosis))
    }
    thin <- fit$settings$thin
    far_apart <- any(diagnosis$statistics$rhat > automatic_run$retune_rhat)
    retune <- model_tunes_in_burnin(fit) && (settled$dropped || far_apart)
    warm_up <- if (retune) automatic_run$retune_iter %/% thin * thin else 0L
    affordable <- affordable_draws(model_values_per_draw(fit),
      fit$settings$chains, available())
    more <- min(further_iterations(fit, diagnosis, most = 4),
      automatic_run$max_iter - fit$settings$iter - warm_up,
      affordable * thin)
    if (more < 100) return(list(fit = fit, diagnosis = diagnosis))
    fit <- continue_chains(fit, iter = more + warm_up, burnin = warm_up,
      thin = thin, seed = NULL, append = TRUE, verbose = verbose,
      progress = progress, automatic = TRUE, round = round + 1L)
  }
}

# The fit without the early draws of chains that have not settled, as
# Heidelberger and Welch (1983) control a run's length: the smallest
# share of the retained draws, in steps of `automatic_run$dropped_step`,
# after which every chain passes the check of unsettled_chains(), or the
# largest share allowed when none does. The dropped draws become burn-in;
# `dropped` tells whether there were any.
settle_chains <- function(fit) {
  draws <- parameter_array(fit)
  unchanged <- list(fit = fit, dropped = FALSE)
  if (length(stuck_chains(draws)) > 0 ||
        NROW(unsettled_chains(draws)) == 0) {
    return(unchanged)
  }
  n <- dim(draws)[1]
  shares <- seq(automatic_run$dropped_step, automatic_run$most_dropped,
    by = automatic_run$dropped_step)
  dropped <- floor(automatic_run$most_dropped * n)
  for (share in shares) {
    first <- seq_len(floor(share * n))
    if (NROW(unsettled_chains(draws[-first, , , drop = FALSE])) == 0) {
      dropped <- length(first)
      break
    }
  }
  list(fit = drop_first_draws(fit, dropped), dropped = dropped > 0)
}

# Ends the fitting functions: the automatic rounds of a default fit (one
# whose run length the user left to measurement, `automatic_iter`), then a
# warning if the chains fall short.
finish_fit <- function(fit, verbose, progress) {
  if (!fit$automatic_iter) {
    warn_convergence(fit)
    return(fit)
  }
  run <- run_until_converged(fit, verbose, progress)
  warn_convergence(run$fit, run$diagnosis)
  run$fit
}

# `diagnosis`, when given, is that of the fit's draws as they stand.
warn_convergence <- function(fit, diagnosis = NULL) {
  diagnosis <- diagnosis %||%
    convergence_diagnosis(fit, isTRUE(fit$automatic_iter))
  if (!diagnosis$converged) {
    warning(structure(class = c("sylvetra_convergence_warning", "warning",
      "condition"), list(message = diagnosis$message, call = NULL)))
  }
  invisible(diagnosis)
}
