# Model comparison: the deviance information criterion from the deviances
# of the draws, pointwise log-likelihoods, and loo/waic through the loo
# package.

#' Deviance information criterion
#'
#' \eqn{DIC = \bar D + p_D}, where \eqn{\bar D} is the mean of the deviances
#' of the draws, pooled over the chains. The deviance of a draw is \eqn{-2}
#' times the log-likelihood at that draw, the sum of its row of
#' [log_lik()]. The Gibbs samplers of [demography()] store it beside each
#' draw (for the mixed model with the group effects the chain drew, so that
#' it is the sum of [log_lik()]'s row only for a fit with
#' `keep_group_draws = TRUE`; without, [log_lik()] uses group effects drawn
#' again, whose deviances have the same posterior). The sampler of
#' [deforestation()] stores beside each draw the deviance of the state
#' before that iteration's Metropolis step, which belongs to the draw before
#' when the step moved; its chains therefore keep every draw's own deviance,
#' taken from the value stored beside the next iteration where that is the
#' draw's and computed from the draw otherwise (the last draw of a chain,
#' and draws that moved when thinning). With `type =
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
#'   interval = "years", chains = 2, seed = 8)
#' dic(fit)
#' dic(fit, type = "plugin")
#' @export
dic <- function(object, ...) UseMethod("dic")

#' @rdname dic
#' @export
dic.sylvetra_fit <- function(object, type = c("variance", "plugin"), ...) {
  check_dots_empty(...)
  type <- check_choice(type, c("variance", "plugin"), "type")
  deviance <- model_draw_deviance(object)
  mean_deviance <- mean(deviance)
  p_d <- if (type == "variance") {
    if (length(deviance) > 1) stats::var(deviance) / 2 else NA_real_
  } else {
    mean_deviance - model_plugin_deviance(object)
  }
  c(DIC = mean_deviance + p_d, pD = p_d, deviance = mean_deviance)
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
#' @param newdata For `log_lik()`: `NULL` for the observations of the fit,
#'   or a data frame with the outcome and the covariates of new
#'   observations, whose log-likelihood is that of their outcome given the
#'   draws of [posterior_linpred()] (for the mixed model with the effects
#'   of their groups; new groups get effects drawn from their
#'   distribution).
#' @param ... For `log_lik()` with `newdata`: `interval` for the
#'   deforestation model (as for [posterior_epred()]: by default the
#'   column of `newdata` named as the fit's interval column),
#'   `random_effects` and `seed` for the demography models (as for
#'   [posterior_predict()]). Otherwise not used: an argument given here is
#'   an error, so that a misspelt one is not ignored.
#' @param cores The number of processes in which `loo()` and `waic()` work
#'   through the chunks of observations (forked; one on Windows). The result
#'   does not depend on it.
#' @param save_psis For `loo()`: whether to keep the smoothed importance
#'   weights in the result's `psis_object` (a draws x observations matrix),
#'   as [loo::loo.matrix()] does, for LOO-PIT checks and [loo::E_loo()].
#' @details `loo()` and `waic()` form the log-likelihood in chunks of
#'   observations (see the Memory section of [sylvetra-package]), keeping
#'   of each chunk only its pointwise results and diagnostics; every one of
#'   these belongs to one observation, so the result is that of the loo
#'   package's matrix methods on the whole matrix ([loo::loo.matrix()] with
#'   [loo::relative_eff()] over the chains, [loo::waic.matrix()]), while the
#'   memory does not grow with draws x observations unless `save_psis =
#'   TRUE`. `loo()` computes the log-likelihood, the relative efficiencies
#'   and the Pareto smoothing of every observation in compiled code, on
#'   several threads, with the arithmetic of the loo package (the same
#'   numbers up to the order of additions and rounding in the last
#'   digits); so does `waic()` for the log of the mean likelihood and the
#'   variance of the log-likelihood. Neither result depends on the chunks,
#'   threads or `cores`.
#'   Warnings about short tails, high Pareto k or p_waic values are raised
#'   once, for all observations. `log_lik()` returns the whole matrix.
#' @examples
#' fit <- demography(growth ~ dbh + light, data = tree_growth, chains = 2,
#'   seed = 9)
#' dim(log_lik(fit))
#' loo(fit)
#' @export
log_lik.sylvetra_fit <- function(object, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    return(model_newdata_log_lik(object,
      check_newdata(newdata, "NULL or a data frame"), ...))
  }
  check_dots_empty(...)
  draws <- model_unit_draws(object)
  names <- rownames(object$model)
  draws_by_unit_chunk(function(units) {
    block <- log_lik_chunk(object, draws, units)
    colnames(block) <- names[units]
    block
  }, nobs.sylvetra_fit(object), n_chains(object) * object$settings$n_retained)
}

chain_ids <- function(fit) {
  rep(seq_len(n_chains(fit)), each = fit$settings$n_retained)
}

#' @rdname log_lik.sylvetra_fit
#' @method loo sylvetra_fit
#' @export
loo.sylvetra_fit <- function(x, ..., save_psis = FALSE,
                             cores = getOption("mc.cores", 1)) {
  check_dots_empty(...)
  if (!is.logical(save_psis) || length(save_psis) != 1 || is.na(save_psis)) {
    abort_argument("save_psis", "TRUE or FALSE")
  }
  cores <- check_whole(cores, "cores", minimum = 1)
  loo_by_chunk(x, save_psis, cores)
}

#' @rdname log_lik.sylvetra_fit
#' @method waic sylvetra_fit
#' @export
waic.sylvetra_fit <- function(x, ..., cores = getOption("mc.cores", 1)) {
  check_dots_empty(...)
  cores <- check_whole(cores, "cores", minimum = 1)
  waic_by_chunk(x, cores)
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
