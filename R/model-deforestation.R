# The deforestation model: unit i is lost over its interval T_i with
# probability 1 - (1 - theta_i)^T_i, theta_i = invlogit(x_i beta), sampled
# by a tuned random-walk Metropolis step, on the fast engine by default
# mixed with an independence step. Its front end is deforestation().

#' @export
model_label.sylvetra_deforestation <- function(fit) {
  if (identical(fit$kernel, "mixture")) {
    return(paste0("Deforestation model (logistic exposure, random-walk and ",
      "independence Metropolis-Hastings)"))
  }
  "Deforestation model (logistic exposure, random-walk Metropolis)"
}

# The arguments of the compiled deforestation sampler. `start` holds the
# starting coefficients; `proposal_scale` the starting scale of the
# random-walk proposal (its sign does not matter), and returns the tuned
# one.
#' @export
model_native_contract.sylvetra_deforestation <- function(fit) {
  arg <- native_argument
  native_contract(C_deforestation, C_fast_deforestation,
    arguments = c(run_length_arguments(), list(
      arg("n_observations", "integer", "count", value = function(k) k$n),
      arg("n_covariates", "integer", "count", value = function(k) k$p),
      arg("outcome", "integer", "input", function(k) k$n),
      arg("design_matrix", "double", "input", function(k) c(k$n, k$p),
        check = "design", min_rows = 1L),
      arg("interval", "double", "input", function(k) k$n, check = "finite"),
      arg("proposal_scale", "double", "start", function(k) 1L),
      arg("base_variance", "double", "input", function(k) c(k$p, k$p),
        check = "covariance"),
      arg("coefficient_draws", "double", "start",
        function(k) c(k$n_retained, k$p), from = "start", check = "finite")),
    coefficient_prior_arguments(), list(
      arg("deviance_draws", "double", "output", function(k) k$n_retained),
      arg("seed", "integer", "setting"),
      arg("verbose", "integer", "setting"),
      arg("kernel", "integer", "option", value = function(inputs, engine) {
        match(inputs$kernel, deforestation_kernels) - 1L
      }),
      arg("proposal_centre", "double", "option",
        value = function(inputs, engine) inputs$proposal_centre))),
    counts = function(inputs) {
      list(n = nrow(inputs$design_matrix), p = ncol(inputs$design_matrix))
    },
    validate = validate_deforestation_inputs,
    returns = c("coefficient_draws", "deviance_draws", "proposal_scale"),
    result = name_coefficient_draws,
    # A chain of a fit keeps each draw's own deviance, which the fast
    # sampler stores and the exact one's stored deviances give.
    chain = function(outputs, inputs) {
      if (identical(inputs$engine, "fast")) return(outputs)
      outputs$deviance_draws <- own_deviance(outputs$coefficient_draws,
        outputs$deviance_draws, list(outcome = inputs$outcome,
          design = inputs$design_matrix, interval = inputs$interval),
        inputs$thinning)
      outputs
    })
}

# The units of both deforestation samplers: `n` outcomes of 0 or 1 (TRUE
# or FALSE taken as 1 or 0) and positive intervals.
validate_loss_units <- function(inputs, n) {
  outcome <- inputs$outcome
  if (is.logical(outcome)) outcome <- as.integer(outcome)
  if (!is.numeric(outcome) || length(outcome) != n || anyNA(outcome) ||
        !all_zero_one(outcome)) {
    abort_argument("outcome", sprintf("%d values that are each 0 or 1", n))
  }
  inputs$outcome <- outcome
  if (min(inputs$interval) <= 0) {
    abort_argument("interval", "finite and positive for every unit")
  }
  inputs
}

# What the table of the deforestation sampler does not check: outcomes of
# 0 or 1, positive intervals, a proposal scale that is not 0, and the fast
# engine's kernel, whose independence step starts at `proposal_centre`
# (the posterior mode; the start when NULL) with the random walk's
# covariance at scale 1.
validate_deforestation_inputs <- function(inputs, counts, engine) {
  inputs$kernel <- check_kernel(inputs$kernel, engine)
  inputs$proposal_centre <- check_finite_numeric(
    inputs$proposal_centre %||% inputs$start, "proposal_centre",
    length = counts$p)
  inputs <- validate_loss_units(inputs, counts$n)
  scale <- inputs$proposal_scale
  if (!is.numeric(scale) || length(scale) != 1 || !is.finite(scale) ||
        scale == 0) {
    abort_argument("proposal_scale", "a single finite non-zero number")
  }
  inputs
}

# The kernels of the deforestation sampler: the fast engine's default mixes
# the tuned random walk with an independence step; the exact engine has
# the random walk only.
deforestation_kernels <- c("random_walk", "mixture")

check_kernel <- function(kernel, engine) {
  if (is.null(kernel)) {
    return(if (identical(engine, "fast")) "mixture" else "random_walk")
  }
  if (!is.character(kernel) || length(kernel) != 1 || is.na(kernel) ||
        !kernel %in% deforestation_kernels) {
    abort_argument("kernel", sprintf("NULL or one of %s",
      paste0("\"", deforestation_kernels, "\"", collapse = ", ")))
  }
  if (!identical(engine, "fast") && kernel != "random_walk") {
    abort_argument("kernel", sprintf(paste0("\"random_walk\" (or NULL) ",
      "with engine = \"%s\", whose sampler has the random walk only, not ",
      "\"%s\""), engine, kernel))
  }
  kernel
}

#' @export
model_native_data.sylvetra_deforestation <- function(fit) {
  data <- fit$sampler_data
  list(outcome = data$outcome, design_matrix = data$design,
    interval = data$interval, base_variance = fit$base_variance,
    kernel = fit$kernel,
    proposal_centre = unname(fit$posterior_mode$coefficients),
    prior_mean = unname(fit$prior$coefficient_mean),
    prior_covariance = unname(fit$prior$coefficient_covariance))
}

#' @export
model_prior_family.sylvetra_deforestation <- function(fit) "deforestation"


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
  ncol(fit$sampler_data$design) + 1
}

#' @export
model_n_parameters.sylvetra_deforestation <- function(fit) {
  as.double(ncol(fit$sampler_data$design))
}

#' @export
model_pointwise_loglik.sylvetra_deforestation <- function(fit,
                                                          linear_predictor,
                                                          draws, units) {
  data <- fit$sampler_data
  loss_log_likelihood(data$outcome[units], linear_predictor,
    data$interval[units], each = nrow(linear_predictor))
}

#' @export
model_loo_term.sylvetra_deforestation <- function(fit, draws, units) {
  data <- fit$sampler_data
  list(term = 2L, values = as.double(data$outcome[units]),
    intervals = as.double(data$interval[units]), sds = double())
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
    return(fit$sampler_data$interval)
  }
  interval <- in_time_unit(interval, fit$time_unit)
  if (!is.null(newdata)) interval <- newdata_interval(fit, newdata, interval)
  prediction_interval(interval, newdata, n)
}

#' @export
model_observed.sylvetra_deforestation <- function(fit) fit$sampler_data$outcome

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
model_plugin_deviance.sylvetra_deforestation <- function(fit) {
  data <- fit$sampler_data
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

# The deviance of every draw of an exact chain's `draws`, -2 times the sum
# of its log_lik() row, which the chain keeps as its `deviance_draws`.
# Beside each draw the exact sampler stores (`stored`) the deviance of the
# state before that iteration's Metropolis step: with every iteration kept, the value beside
# the next draw is this draw's, and a draw equal to the one before (no move
# since) has its own beside it. The others (the last draw, and with
# thinning the draws that moved) are formed from the draws.
own_deviance <- function(draws, stored, data, thin) {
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
