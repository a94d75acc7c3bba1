# The deforestation model: unit i is lost over its interval T_i with
# probability 1 - (1 - theta_i)^T_i, theta_i = invlogit(x_i beta), sampled
# by a tuned random-walk Metropolis step. Its front end is deforestation().

#' @export
model_label.sylvetra_deforestation <- function(fit) {
  "Deforestation model (logistic exposure, random-walk Metropolis)"
}

#' @export
model_native_call.sylvetra_deforestation <- function(fit) {
  native_deforestation
}

#' @export
model_native_data.sylvetra_deforestation <- function(fit) {
  data <- fit$data
  list(outcome = data$outcome, design_matrix = data$design,
    interval = data$interval, base_variance = fit$base_variance,
    prior_mean = unname(fit$prior$coefficient_mean),
    prior_covariance = unname(fit$prior$coefficient_covariance))
}

#' @export
model_prior_family.sylvetra_deforestation <- function(fit) "deforestation"

# Every draw's own deviance, from the deviances the sampler stored beside
# the draws of this run (see own_deviance()).
#' @export
model_run_fields.sylvetra_deforestation <- function(fit, run) {
  list(draw_deviance = lapply(run$chains, own_deviance, data = fit$data,
    thin = run$settings$thin))
}

#' @export
model_keep_draws.sylvetra_deforestation <- function(fit, kept) {
  fit$draw_deviance <- lapply(fit$draw_deviance, `[`, kept)
  fit
}

# The proposal scale is tuned during burn-in.
#' @export
model_tunes_in_burnin.sylvetra_deforestation <- function(fit) TRUE

#' @export
model_chain_fields.sylvetra_deforestation <- function(fit) {
  list(
    proposal_scale = vapply(fit$chains, function(chain)
      chain$proposal_scale, double(1)),
    acceptance_rate = vapply(fit$chains, function(chain)
      move_rate(chain$coefficient_draws), double(1)))
}

#' @export
model_continuation_state.sylvetra_deforestation <- function(fit, chain) {
  draws <- chain$coefficient_draws
  list(start = unname(draws[nrow(draws), ]),
    proposal_scale = chain$proposal_scale)
}

#' @export
model_parameters.sylvetra_deforestation <- function(fit, chain) {
  chain$coefficient_draws
}

# The coefficients and the deviance.
#' @export
model_values_per_draw.sylvetra_deforestation <- function(fit) {
  ncol(fit$data$design) + 1
}

#' @export
model_n_parameters.sylvetra_deforestation <- function(fit) {
  as.double(ncol(fit$data$design))
}

#' @export
model_pointwise_loglik.sylvetra_deforestation <- function(fit,
                                                          linear_predictor,
                                                          draws, units) {
  data <- fit$data
  loss_log_likelihood(data$outcome[units], linear_predictor,
    data$interval[units], each = nrow(linear_predictor))
}

#' @export
model_newdata_log_lik.sylvetra_deforestation <- function(fit, newdata,
                                                         interval = NULL,
                                                         ...) {
  check_dots_empty(...)
  linear_predictor <- stats::predict(fit, newdata, summary = FALSE,
    type = "link")
  interval <- newdata_interval(fit, newdata, interval)
  outcome <- observed_outcome(fit, newdata)
  result <- matrix(NA_real_, nrow(linear_predictor), ncol(linear_predictor),
    dimnames = dimnames(linear_predictor))
  known <- which(!is.na(outcome) & !is.na(interval))
  result[, known] <- loss_log_likelihood(outcome[known],
    linear_predictor[, known, drop = FALSE], interval[known],
    each = nrow(linear_predictor))
  result
}

# The interval of every row: for the fit's units their own unless another
# is given, for new data as predict() takes it.
#' @export
model_expected_term.sylvetra_deforestation <- function(fit, newdata, n,
                                                       interval = NULL,
                                                       ...) {
  if (is.null(newdata) && (is.null(interval) ||
        identical(interval, fit$interval_source))) {
    return(fit$data$interval)
  }
  interval <- in_time_unit(interval, fit$time_unit)
  if (!is.null(newdata)) interval <- newdata_interval(fit, newdata, interval)
  prediction_interval(interval, newdata, n)
}

#' @export
model_observed.sylvetra_deforestation <- function(fit) fit$data$outcome

#' @export
model_outcome_values.sylvetra_deforestation <- function(fit, values, name) {
  known <- !is.na(values)
  outcome <- rep(NA_integer_, length(values))
  outcome[known] <- as_outcome(values[known], name)
  outcome
}

# The chance of loss of every unit over its own interval.
#' @export
model_fitted.sylvetra_deforestation <- function(fit) {
  predictor <- model_predictor(fit, NULL, NULL)
  predictor_summaries(predictor, model_expected_term(fit, NULL,
    nrow(predictor$design)), tails = NULL)[, "mean"]
}

#' @export
model_pearson_scale.sylvetra_deforestation <- function(fit, expected) {
  sqrt(expected * (1 - expected))
}

#' @export
model_draw_deviance.sylvetra_deforestation <- function(fit) {
  unlist(fit$draw_deviance, use.names = FALSE)
}

#' @export
model_plugin_deviance.sylvetra_deforestation <- function(fit) {
  data <- fit$data
  linear_predictor <- drop(data$design %*% coef.sylvetra_fit(fit))
  -2 * sum(loss_log_likelihood(data$outcome, linear_predictor,
    data$interval))
}

#' @export
model_summary_extras.sylvetra_deforestation <- function(fit) {
  list(proposal_scale = fit$proposal_scale,
    acceptance_rate = fit$acceptance_rate)
}

#' @export
model_stuck_advice.sylvetra_deforestation <- function(fit) {
  list(what = "never moved (acceptance rate 0)",
    remedy = " or a smaller `proposal_scale`")
}

# The transforms of the linear predictor below run in the compiled core,
# element by element on transform_threads() threads, with the values of the
# R expressions given with each. `interval` and `outcome` are recycled along
# `linear_predictor`, each of their values covering `each` consecutive
# elements: 1 for vectors of units, the number of draws for a draws x units
# block. `linear_predictor` is a double vector or matrix, read in place; the
# result has its attributes.

# The chance of loss over the interval, 1 - (1 - theta)^T, without
# cancellation when it is small: -expm1(kept) with
#   kept <- interval * stats::plogis(linear_predictor, lower.tail = FALSE,
#     log.p = TRUE),
# the logarithm of the chance that the unit stays forest, T log(1 - theta),
# which stays finite for extreme predictors.
loss_probability <- function(linear_predictor, interval, each = 1) {
  .Call(C_loss_probability_block, linear_predictor, as.double(interval),
    as.integer(each), transform_threads())
}

# The log-likelihood of every unit, with `kept` as above. When the chance of
# loss is so small that T log(1 - theta) rounds to 0, log(1 - (1 - theta)^T)
# is log(T) + log(theta) to double precision:
#   lost <- ifelse(kept > -1e-100,
#     log(interval) + stats::plogis(linear_predictor, log.p = TRUE),
#     log(-expm1(kept)))
#   ifelse(outcome == 1, lost, kept)
loss_log_likelihood <- function(outcome, linear_predictor, interval,
                                each = 1) {
  .Call(C_loss_log_likelihood_block, as.double(outcome),
    linear_predictor, as.double(interval), as.integer(each),
    transform_threads())
}

# The deviance of every draw of a chain, -2 times the sum of its log_lik()
# row. Beside each draw the sampler stores the deviance of the state before
# that iteration's Metropolis step: with every iteration kept, the value
# beside the next draw is this draw's, and a draw equal to the one before
# (no move since) has its own beside it. The others (the last draw, and
# with thinning the draws that moved) are formed from the draws.
own_deviance <- function(chain, data, thin) {
  draws <- chain$coefficient_draws
  stored <- chain$deviance_draws
  n <- nrow(draws)
  own <- rep(NA_real_, n)
  unmoved <- c(FALSE, rowSums(draws[-1, , drop = FALSE] !=
    draws[-n, , drop = FALSE]) == 0)
  own[unmoved] <- stored[unmoved]
  if (thin == 1 && n > 1) own[-n] <- stored[-1]
  formed <- which(is.na(own))
  own[formed] <- deviance_at(draws[formed, , drop = FALSE], data)
  own
}

# -2 times the log-likelihood at every row of `coefficients`, summed over
# chunks of units as unit_chunks() cuts them, in compiled code that forms
# no vector of the units' length.
deviance_at <- function(coefficients, data) {
  .Call(C_exposure_deviances, data$outcome, data$design, data$interval,
    coefficients, as.double(unit_chunk_length(nrow(coefficients))))
}

# The share of retained draws that moved away from the draw before: the
# acceptance rate after burn-in when every draw is kept (with thinning, the
# share of thinning intervals with at least one accepted proposal).
move_rate <- function(draws) {
  if (nrow(draws) < 2) return(NA_real_)
  moved <- rowSums(draws[-1, , drop = FALSE] != draws[-nrow(draws), ,
    drop = FALSE]) > 0
  mean(moved)
}

# The outcome as 0/1 integers: logical, 0/1 numbers, or a factor whose
# second level means "lost".
as_outcome <- function(y, name) {
  if (is.logical(y)) {
    y <- as.integer(y)
  } else if (is.factor(y)) {
    if (nlevels(y) != 2) {
      abort_frontend("the outcome `%s` must have two levels, not %d", name,
        nlevels(y))
    }
    y <- as.integer(y == levels(y)[2])
  }
  if (!is.numeric(y) || is.matrix(y) || !all_zero_one(y)) {
    abort_frontend(paste0("the outcome `%s` must be 0/1, logical or a ",
      "factor with two levels"), name)
  }
  as.integer(y)
}
