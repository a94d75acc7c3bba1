# loo() and waic() formed chunk by chunk. Every quantity of loo's matrix
# methods belongs to one unit, a column of the draws x units log-likelihood:
# its relative efficiency, its smoothed importance weights and Pareto k, its
# pointwise elpd and Monte Carlo error. So each chunk of units goes through
# loo's matrix methods on its own, keeping only its pointwise table and
# diagnostics, and the object of the fit is that of the first chunk with the
# pointwise rows and diagnostics of all units, the estimates over them and
# the dimensions of the whole matrix. The importance weights themselves are
# not kept (`psis_object` is NULL, as loo gives without `save_psis`).

chunk_loo <- function(log_likelihood, chain_id) {
  loo::loo(log_likelihood, r_eff = loo::relative_eff(exp(log_likelihood),
    chain_id = chain_id, cores = 1), cores = 1)
}

# The warnings of loo's waic() count the units of the chunk; those of the
# whole fit are waic_warnings().
chunk_waic <- function(log_likelihood, chain_id) {
  suppressWarnings(loo::waic(log_likelihood))
}

# loo's matrix methods hold several draws x units matrices of a chunk at
# once (the log-likelihood, its exponential, the log ratios and weights):
# chunks of an eighth of the usual size keep them to about one chunk's
# memory, at the same speed.
chunk_copies <- 8

# The loo object of `criterion(log_likelihood, chain_id)` over all units of
# the fit, computed chunk by chunk in `cores` processes; the warnings of the
# chunks, muffled there, are replaced by `warnings(pieces, result)`.
criterion_by_chunk <- function(fit, criterion, warnings, cores) {
  draws <- model_unit_draws(fit)
  chain_id <- chain_ids(fit)
  # The names of the units as rownames() gives them, formed chunk by chunk.
  names <- attr(fit$model, "row.names")
  chunks <- unit_chunks(length(names), length(chain_id) * chunk_copies)
  pieces <- map_chunks(chunks, cores, function(units) {
    log_likelihood <- log_lik_chunk(fit, draws, units)
    colnames(log_likelihood) <- as.character(names[units])
    kept_warnings(criterion(log_likelihood, chain_id))
  })
  result <- join_chunks(lapply(pieces, `[[`, "value"), length(chain_id))
  for (message in warnings(pieces, result)) warning(message, call. = FALSE)
  result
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

# The loo object of all units from those of their chunks (in order) and the
# number of draws.
join_chunks <- function(pieces, n_draws) {
  result <- pieces[[1]]
  pointwise <- do.call(rbind, lapply(pieces, `[[`, "pointwise"))
  summarised <- pointwise[, rownames(result$estimates), drop = FALSE]
  estimates <- cbind(Estimate = matrixStats::colSums2(summarised),
    SE = sqrt(nrow(summarised) * matrixStats::colVars(summarised)))
  rownames(estimates) <- rownames(result$estimates)
  result$estimates <- estimates
  result$pointwise <- pointwise
  if (!is.null(result$diagnostics)) {
    names <- stats::setNames(nm = names(result$diagnostics))
    result$diagnostics <- lapply(names, function(name) {
      unlist(lapply(pieces, function(piece) piece$diagnostics[[name]]))
    })
  }
  # The estimates again as single elements, named as loo names them.
  result[c(rownames(estimates), paste0("se_", rownames(estimates)))] <-
    as.list(estimates)
  attr(result, "dims") <- c(n_draws, nrow(pointwise))
  result
}

# loo warns of high Pareto k values chunk by chunk, in words that depend on
# the largest k of the chunk; for the whole fit they are those of the chunk
# with the largest k. Any other warning is raised once.
loo_warnings <- function(pieces, result) {
  messages <- lapply(pieces, `[[`, "warnings")
  pareto <- lapply(messages, grepl, pattern = "Pareto k", fixed = TRUE)
  largest <- which.max(vapply(pieces, function(piece) {
    max(-Inf, piece$value$diagnostics$pareto_k, na.rm = TRUE)
  }, double(1)))
  c(unique(unlist(Map(`[`, messages, lapply(pareto, `!`)))),
    messages[[largest]][pareto[[largest]]])
}

# loo's warning of p_waic estimates above 0.4, counted over all units.
waic_warnings <- function(pieces, result) {
  high <- result$pointwise[, "p_waic"] > 0.4
  if (!any(high)) return(character())
  sprintf("\n%d (%s%%) p_waic estimates greater than 0.4. %s", sum(high),
    format(round(100 * mean(high), 1), nsmall = 1),
    "We recommend trying loo instead.")
}
