# Model comparison: the deviance information criterion from the deviances
# of the draws, pointwise log-likelihoods, and loo/waic through the loo
# package.

#' Deviance information criterion
#'
#' \eqn{DIC = \bar D + p_D}, where \eqn{\bar D} is the mean of the deviances
#' of the draws, pooled over the chains. The deviance of a draw is \eqn{-2}
#' times the log-likelihood at that draw, the sum of its row of
#' [log_lik()]. The Gibbs samplers of [demography()] store it beside each
#' draw. The sampler of [deforestation()] stores beside each draw the
#' deviance of the state before that iteration's Metropolis step (kept in
#' the chains as `deviance_draws`), which belongs to the draw before when
#' the step moved; the fit therefore holds every draw's own deviance in
#' `draw_deviance`, taken from the value stored beside the next iteration
#' where that is the draw's and computed from the draw otherwise (the last
#' draw of a chain, and draws that moved when thinning). With `type =
#' "variance"` (the default) the effective number of parameters is
#' \eqn{p_D = var(D) / 2}; with `type = "plugin"` it is \eqn{p_D = \bar D
#' - D(\bar\theta)}, the deviance at the posterior means of the parameters
#' (for the mixed model the coefficients, the group effects and the residual
#' variance) taken away from the mean deviance. The deviance of the mixed
#' model is that of the data given the group effects.
#'
#' @param object A fit from [deforestation()] or [demography()].
#' @param type `"variance"` or `"plugin"`, see above.
#' @param ... Not used: an argument given here is an error, so that a
#'   misspelt one is not ignored.
#' @return A named vector with `DIC`, `pD` and `deviance` (the mean
#'   deviance).
#' @examples
#' fit <- deforestation(lost ~ distance_road + elevation, data = forest_loss,
#'   interval = "years", chains = 2, iter = 300, seed = 8)
#' dic(fit)
#' dic(fit, type = "plugin")
#' @export
dic <- function(object, ...) UseMethod("dic")

#' @rdname dic
#' @export
dic.sylvetra_fit <- function(object, type = c("variance", "plugin"), ...) {
  check_dots_empty(...)
  type <- check_choice(type, c("variance", "plugin"), "type")
  deviance <- if (inherits(object, "sylvetra_deforestation")) {
    unlist(object$draw_deviance, use.names = FALSE)
  } else {
    pooled_draws(object, "deviance_draws")
  }
  mean_deviance <- mean(deviance)
  p_d <- if (type == "variance") {
    if (length(deviance) > 1) stats::var(deviance) / 2 else NA_real_
  } else {
    mean_deviance - plugin_deviance(object)
  }
  c(DIC = mean_deviance + p_d, pD = p_d, deviance = mean_deviance)
}

plugin_deviance <- function(fit) {
  data <- fit$data
  coefficients <- coef.sylvetra_fit(fit)
  mean_value <- drop(data$design %*% coefficients)
  if (inherits(fit, "sylvetra_deforestation")) {
    return(-2 * sum(loss_log_likelihood(data$outcome, mean_value,
      data$interval)))
  }
  if (inherits(fit, "sylvetra_demography_mixed")) {
    effects <- colMeans(pooled_draws(fit, "random_effect_draws"))
    effects <- matrix(effects, nrow = length(fit$group_levels))
    index <- match(data$group, fit$group_levels)
    mean_value <- mean_value + rowSums(data$random_design *
      effects[index, , drop = FALSE])
  }
  variance <- mean(pooled_draws(fit, "variance_draws"))
  -2 * sum(stats::dnorm(data$response, mean_value, sqrt(variance),
    log = TRUE))
}

# The deviance of every draw of a deforestation chain, -2 times the sum of
# its log_lik() row. Beside each draw the sampler stores the deviance of the
# state before that iteration's Metropolis step: with every iteration kept,
# the value beside the next draw is this draw's, and a draw equal to the one
# before (no move since) has its own beside it. The others (the last draw,
# and with thinning the draws that moved) are formed from the draws.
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

# -2 times the log-likelihood of the deforestation model at every row of
# `coefficients`, summed over chunks of units.
deviance_at <- function(coefficients, data) {
  total <- double(nrow(coefficients))
  for (units in unit_chunks(length(data$outcome), nrow(coefficients))) {
    linear_predictor <- data$design[units, , drop = FALSE] %*%
      t(coefficients)
    total <- total + colSums(matrix(loss_log_likelihood(
      rep(data$outcome[units], ncol(linear_predictor)), linear_predictor,
      data$interval[units]), length(units)))
  }
  -2 * total
}

# The logarithm of the chance that a unit stays forest over its interval,
# T log(1 - theta), formed so that it stays finite for extreme predictors.
log_kept <- function(linear_predictor, interval) {
  interval * stats::plogis(linear_predictor, lower.tail = FALSE, log.p = TRUE)
}

# The log-likelihood of every unit of the deforestation model; `outcome` and
# `interval` are recycled along `linear_predictor`. When the chance of loss
# is so small that T log(1 - theta) rounds to 0, log(1 - (1 - theta)^T) is
# log(T) + log(theta) to double precision.
loss_log_likelihood <- function(outcome, linear_predictor, interval) {
  kept <- log_kept(linear_predictor, interval)
  lost <- ifelse(kept > -1e-100,
    log(interval) + stats::plogis(linear_predictor, log.p = TRUE),
    log(-expm1(kept)))
  ifelse(outcome == 1, lost, kept)
}

#' Pointwise log-likelihood, LOO and WAIC
#'
#' `log_lik()` gives the log-likelihood of every observation at every draw
#' (for the mixed model given the group effects of the draw), the input of
#' the loo package. `loo()` and `waic()` compute Pareto-smoothed
#' importance-sampling leave-one-out cross-validation and the widely
#' applicable information criterion from it, with the relative efficiencies
#' of the chains for `loo()`.
#'
#' @param object,x A fit from [deforestation()] or [demography()].
#' @param ... For `loo()` and `waic()`, passed to the loo package's function
#'   methods ([loo::loo.function()], [loo::waic.function()]); otherwise an
#'   error.
#' @param cores The number of processes in which `loo()` computes the
#'   relative efficiencies and smooths the importance weights of the
#'   observations (forked, through the loo package).
#' @details `loo()` and `waic()` form the log-likelihood one observation at a
#'   time (the relative efficiencies in chunks of observations), so their
#'   memory does not grow with draws x observations; `log_lik()` returns
#'   the whole matrix.
#' @return `log_lik()`: a matrix with one row per draw (chain after chain)
#'   and one column per observation. `loo()` and `waic()`: objects of the
#'   loo package, which [loo::loo_compare()] compares.
#' @examples
#' fit <- demography(growth ~ dbh + light, data = tree_growth, chains = 2,
#'   iter = 300, seed = 9)
#' dim(log_lik(fit))
#' loo(fit)
#' @export
log_lik.sylvetra_fit <- function(object, ...) {
  check_dots_empty(...)
  result <- log_lik_chunk(object, unit_draws(object),
    seq_len(nobs.sylvetra_fit(object)))
  colnames(result) <- rownames(object$model)
  result
}

chain_ids <- function(fit) {
  rep(seq_len(n_chains(fit)), each = fit$settings$n_retained)
}

#' @rdname log_lik.sylvetra_fit
#' @method loo sylvetra_fit
#' @export
loo.sylvetra_fit <- function(x, ..., cores = getOption("mc.cores", 1)) {
  draws <- unit_draws(x)
  loo::loo(unit_log_lik_function(x), data = unit_index_table(x),
    draws = draws, r_eff = chunked_relative_eff(x, draws, cores),
    cores = cores,
    ...)
}

#' @rdname log_lik.sylvetra_fit
#' @method waic sylvetra_fit
#' @export
waic.sylvetra_fit <- function(x, ...) {
  loo::waic(unit_log_lik_function(x), data = unit_index_table(x),
    draws = unit_draws(x), ...)
}

#' @importFrom loo loo
#' @export
loo::loo

#' @importFrom loo waic
#' @export
loo::waic

#' @importFrom rstantools log_lik
#' @export
rstantools::log_lik
