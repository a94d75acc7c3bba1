# loo() and waic() formed chunk by chunk. Every quantity of loo's matrix
# methods belongs to one unit, a column of the draws x units log-likelihood:
# its relative efficiency, its smoothed importance weights and Pareto k, its
# pointwise elpd and Monte Carlo error. So each chunk of units is worked
# through on its own, keeping only its pointwise table and diagnostics (and,
# with `save_psis`, its smoothed log weights), and the object of the fit is
# the one loo's matrix methods give for the whole matrix. loo() and waic()
# run through a chunk's units in compiled code on several threads
# (src/post_psis_loo.cpp), with loo's arithmetic.

# loo's normal scores for the Monte Carlo error of a unit's elpd_loo.
loo_normal_scores <- function(n = 1000) {
  stats::qnorm((seq_len(n) - 3 / 8) / (n - 2 * 3 / 8 + 1))
}

# The pointwise results, diagnostics and, with `save_psis`, the log weights
# of the fit's units `units` (named `names`), from their linear predictor
# at the model's unit draws `draws`: the log-likelihood of a unit is formed
# beside its smoothing when the model gives it as a term
# (model_loo_term()), else taken from the chunk's matrix.
chunk_loo <- function(fit, draws, units, names, chain_id, save_psis = FALSE) {
  linear_predictor <- model_linear_predictor(fit, draws, units)
  term <- model_loo_term(fit, draws, units)
  chains <- as.integer(max(chain_id))
  smoothed <- if (is.null(term)) {
    .Call(C_psis_loo_units, model_pointwise_loglik(fit, linear_predictor,
      draws, units), chains, loo_normal_scores(), save_psis,
      transform_threads())
  } else {
    .Call(C_psis_loo_term_units, linear_predictor, term$term, term$values,
      term$intervals, term$sds, chains, loo_normal_scores(), save_psis,
      transform_threads())
  }
  if (anyNA(smoothed$r_eff)) {
    bad <- which(is.na(smoothed$r_eff))[1]
    abort_frontend(paste0("the log-likelihood of observation %s is the same ",
      "at every draw: loo() cannot weigh its draws"), names[bad])
  }
  pointwise <- smoothed$pointwise
  dimnames(pointwise) <- list(names, c("elpd_loo", "mcse_elpd_loo", "p_loo",
    "looic", "influence_pareto_k"))
  smoothed$pointwise <- pointwise
  smoothed
}

# The units x 3 matrix of elpd_waic, p_waic and waic of the fit's units
# `units`, their log-likelihood formed as for chunk_loo().
chunk_waic <- function(fit, draws, units, names, chain_id) {
  linear_predictor <- model_linear_predictor(fit, draws, units)
  term <- model_loo_term(fit, draws, units)
  pointwise <- if (is.null(term)) {
    .Call(C_waic_term_units, model_pointwise_loglik(fit, linear_predictor,
      draws, units), 0L, double(), double(), double(), transform_threads())
  } else {
    .Call(C_waic_term_units, linear_predictor, term$term, term$values,
      term$intervals, term$sds, transform_threads())
  }
  dimnames(pointwise) <- list(names, c("elpd_waic", "p_waic", "waic"))
  pointwise
}

# The compiled loo and waic hold the chunk's linear predictor, and its
# log-likelihood for a model without a term of it (and loo the weights when
# they are kept).
chunk_copies <- c(loo = 2, waic = 2)

# The loo object over all units of the fit, computed chunk by chunk in
# `cores` processes, with loo's warnings raised once for all units.
loo_by_chunk <- function(fit, save_psis, cores) {
  pieces <- chunk_pieces(fit, function(...) chunk_loo(..., save_psis),
    chunk_copies[["loo"]] + save_psis, cores)
  back <- unit_positions(pieces)
  field <- function(name) {
    unlist(lapply(pieces, function(piece) piece$value[[name]]),
      use.names = FALSE)[back]
  }
  pointwise <- do.call(rbind, lapply(pieces, function(piece) {
    piece$value$pointwise
  }))[back, , drop = FALSE]
  n_draws <- n_chains(fit) * fit$settings$n_retained
  diagnostics <- list(pareto_k = field("pareto_k"), n_eff = field("n_eff"))
  psis_object <- NULL
  if (save_psis) {
    log_weights <- matrix(NA_real_, n_draws, nrow(pointwise))
    for (piece in pieces) {
      log_weights[, piece$units] <- piece$value$log_weights
    }
    psis_object <- structure(list(log_weights = log_weights,
      diagnostics = diagnostics), norm_const_log = field("norm_const_log"),
      tail_len = field("tail_len"), r_eff = field("r_eff"),
      dims = dim(log_weights), method = "psis",
      class = c("psis", "importance_sampling", "list"))
  }
  for (message in psis_warnings(field("tail_len"), field("flat_tail"),
    diagnostics$pareto_k)) {
    warning(message, call. = FALSE)
  }
  psis_loo_object(pointwise, diagnostics, c(n_draws, nrow(pointwise)),
    psis_object)
}

# The object of loo::loo.matrix() from its parts.
psis_loo_object <- function(pointwise, diagnostics, dims, psis_object) {
  estimates <- estimates_table(pointwise[, c("elpd_loo", "p_loo", "looic"),
    drop = FALSE])
  result <- list(estimates = estimates, pointwise = pointwise,
    diagnostics = diagnostics, psis_object = psis_object)
  result[c("elpd_loo", "p_loo", "looic", "se_elpd_loo", "se_p_loo",
    "se_looic")] <- as.list(estimates)
  structure(result, dims = dims,
    class = c("psis_loo", "importance_sampling_loo", "loo"))
}

# loo's table of the estimates and standard errors of the sums of the
# columns of `pointwise`.
estimates_table <- function(pointwise) {
  estimates <- cbind(Estimate = matrixStats::colSums2(pointwise),
    SE = sqrt(nrow(pointwise) * matrixStats::colVars(pointwise)))
  rownames(estimates) <- colnames(pointwise)
  estimates
}

# The warnings loo's psis() raises for the whole matrix: too short tails,
# tails too flat to fit, and high Pareto k.
psis_warnings <- function(tail_len, flat_tail, pareto_k) {
  messages <- character()
  short <- which(tail_len < 5)
  if (length(short) == 1 && length(tail_len) == 1) {
    messages <- paste("Not enough tail samples to fit the generalized",
      "Pareto distribution.")
  } else if (length(short) > 0) {
    messages <- paste0("Not enough tail samples to fit the generalized ",
      "Pareto distribution in some or all columns of matrix of log ",
      "importance ratios. Skipping the following columns: ",
      paste(utils::head(short, 10), collapse = ", "),
      if (length(short) > 10) paste0(", ... [", length(short) - 10,
        " more not printed].\n") else "\n")
  }
  messages <- c(messages, rep(paste0("Can't fit generalized Pareto ",
    "distribution because all tail values are the same."), sum(flat_tail)))
  help <- "See help('pareto-k-diagnostic') for details.\n"
  if (any(pareto_k > 0.7)) {
    messages <- c(messages, paste0("Some Pareto k diagnostic values are too ",
      "high. ", help))
  } else if (any(pareto_k > 0.5)) {
    messages <- c(messages, paste0("Some Pareto k diagnostic values are ",
      "slightly high. ", help))
  }
  messages
}

# The object of loo::waic.matrix() over all units of the fit, computed
# chunk by chunk in `cores` processes; loo's warning of high p_waic is
# raised once.
waic_by_chunk <- function(fit, cores) {
  pieces <- chunk_pieces(fit, chunk_waic, chunk_copies[["waic"]], cores)
  pointwise <- do.call(rbind, lapply(pieces, `[[`, "value"))[
    unit_positions(pieces), , drop = FALSE]
  estimates <- estimates_table(pointwise)
  result <- c(list(estimates = estimates, pointwise = pointwise),
    stats::setNames(as.list(estimates), c("elpd_waic", "p_waic", "waic",
      "se_elpd_waic", "se_p_waic", "se_waic")))
  result <- structure(result, dims = c(n_chains(fit) *
    fit$settings$n_retained, nrow(pointwise)), class = c("waic", "loo"))
  for (message in waic_warnings(result)) warning(message, call. = FALSE)
  result
}

# `criterion(fit, draws, units, names, chain_id)` of every chunk of the
# fit's `units` (in the order of model_unit_order()), at the model's unit
# draws `draws`, with the units' `names` as rownames() gives them; chunks
# of 1 / `copies` of the usual size, in `cores` processes, with the warnings
# it raised muffled and kept and the chunk's `units`.
chunk_pieces <- function(fit, criterion, copies, cores) {
  draws <- model_unit_draws(fit)
  chain_id <- chain_ids(fit)
  # The names of the units as rownames() gives them, formed chunk by chunk.
  names <- attr(fit$model, "row.names")
  chunks <- unit_chunks(length(names), length(chain_id) * copies)
  order <- model_unit_order(fit)
  if (!is.null(order)) chunks <- lapply(chunks, function(run) order[run])
  pieces <- map_chunks(chunks, cores, function(units) {
    kept_warnings(criterion(fit, draws, units, as.character(names[units]),
      chain_id))
  })
  for (k in seq_along(pieces)) pieces[[k]]$units <- chunks[[k]]
  pieces
}

# Where each unit of the fit is among the units of the chunks `pieces`
# joined in order.
unit_positions <- function(pieces) {
  units <- unlist(lapply(pieces, `[[`, "units"), use.names = FALSE)
  positions <- integer(length(units))
  positions[units] <- seq_along(units)
  positions
}

# f() of every chunk, in order, in `cores` forked processes (in this one
# on Windows, where R cannot fork).
map_chunks <- function(chunks, cores, f) {
  cores <- min(cores, length(chunks))
  if (cores <= 1 || .Platform$OS.type == "windows") return(lapply(chunks, f))
  parent_cores <- transform_cores()
  in_child <- function(chunk) {
    share_transform_cores(parent_cores, cores)
    f(chunk)
  }
  # Failures are reported below, in place of mclapply's warning about them.
  results <- suppressWarnings(parallel::mclapply(chunks, in_child,
    mc.cores = cores))
  failed <- vapply(results, function(result) {
    is.null(result) || inherits(result, "try-error")
  }, logical(1))
  if (any(failed)) {
    first <- results[[which(failed)[1]]]
    abort_frontend("a process computing chunks of units failed: %s",
      if (is.null(first)) "it ended without a result" else
        conditionMessage(attr(first, "condition")))
  }
  results
}

# The value of `code` and the messages of the warnings it raised, which are
# muffled.
kept_warnings <- function(code) {
  messages <- character()
  value <- withCallingHandlers(code, warning = function(condition) {
    messages <<- c(messages, conditionMessage(condition))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

# loo's warning of p_waic estimates above 0.4, counted over all units.
waic_warnings <- function(result) {
  high <- result$pointwise[, "p_waic"] > 0.4
  if (!any(high)) return(character())
  sprintf("\n%d (%s%%) p_waic estimates greater than 0.4. %s", sum(high),
    format(round(100 * mean(high), 1), nsmall = 1),
    "We recommend trying loo instead.")
}
