# Post-processing in chunks of units. Fitted values, log-likelihoods and
# predictive summaries are formed for a run of units at a time, so that no
# draws x units matrix is ever held: memory stays bounded by the chunk
# (option `sylvetra.chunk_size`, numbers per draws x units block) and time
# grows as units x draws.

chunk_size <- function() {
  size <- getOption("sylvetra.chunk_size", 2^22)
  if (!is_whole_number(size) || size < 1) {
    abort_argument("options(sylvetra.chunk_size)", "a single whole number >= 1")
  }
  size
}

# The number of units in a chunk for `n_draws` draws: about chunk_size() /
# n_draws, at least one.
unit_chunk_length <- function(n_draws) {
  max(1, floor(chunk_size() / max(1, n_draws)))
}

# Runs of consecutive indices in 1..n, each of unit_chunk_length(n_draws).
unit_chunks <- function(n, n_draws) {
  if (n == 0) return(list())
  size <- unit_chunk_length(n_draws)
  starts <- seq(1, n, by = size)
  lapply(starts, function(start) start:min(n, start + size - 1))
}

# Draw x unit matrix of the log-likelihood of the fit's units `units`;
# `draws` are the model's unit draws (model_unit_draws()).
log_lik_chunk <- function(fit, draws, units) {
  model_pointwise_loglik(fit, model_linear_predictor(fit, draws, units),
    draws, units)
}

# `f(units)` for every chunk of the fit's units, with the results joined by
# `combine`.
by_unit_chunk <- function(fit, f, combine = c) {
  chunks <- unit_chunks(nobs.sylvetra_fit(fit), n_chains(fit) *
    fit$settings$n_retained)
  do.call(combine, lapply(chunks, f))
}

# The draw x row matrix of `n` rows, filled chunk by chunk with
# `draw_rows(rows)` (a matrix whose columns are named): only the result
# spans all rows, not the temporaries of the computation, which take
# several times its size.
draws_by_unit_chunk <- function(draw_rows, n, n_draws) {
  if (n == 0) return(draw_rows(integer()))
  result <- matrix(NA_real_, n_draws, n)
  names <- character(n)
  for (rows in unit_chunks(n, n_draws)) {
    block <- draw_rows(rows)
    result[, rows] <- block
    names[rows] <- colnames(block)
  }
  colnames(result) <- names
  result
}

# The draws (`summary = FALSE`) of `n` predicted rows whose draw x row
# matrices are `draw_rows(rows)`, or their summaries by `summarise()` formed
# chunk by chunk, padded with the rows that `na_action` left out.
finish_prediction <- function(draw_rows, n, n_draws, summary, summarise,
                              na_action) {
  if (!summary) {
    return(pad_excluded(draws_by_unit_chunk(draw_rows, n, n_draws),
      na_action))
  }
  result <- if (n == 0) summarise(draw_rows(integer())) else
    do.call(rbind, lapply(unit_chunks(n, n_draws), function(rows) {
      summarise(draw_rows(rows))
    }))
  if (is.null(na_action)) return(result)
  padded <- stats::napredict(na_action, as.matrix(result))
  data.frame(padded, row.names = rownames(padded))
}
