# The generics rstanarm users call on a fit beyond its draws: credible
# intervals, the family of the outcome and a one-row summary for broom.

#' Credible intervals, family and one-row summary of a fit
#'
#' `posterior_interval()` gives, as for rstanarm's fits, the central
#' credible interval of probability `prob` of every main parameter (see
#' [as.matrix.sylvetra_fit()] for their names and for `pars` and
#' `regex_pars`), one row per parameter and the quantiles as columns.
#' `family()` is the family of the outcome: `gaussian()` for the demography
#' models and `binomial()` with the logit link for the deforestation model,
#' whose linear predictor is the logit of the chance of loss per unit of
#' time (the chance over a unit's interval follows from it). `glance()`
#' (the generic of the generics package, as broom gives it) is a one-row
#' data frame: the sampling `algorithm`, the posterior sample size `pss`
#' (draws of all chains), `nobs`, for the demography models `sigma` and for
#' a model with group effects `ngrps`, the number of groups (of the first
#' random-effect term).
#'
#' @param object,x A fit from [deforestation()] or [demography()].
#' @param prob The probability of the interval, in (0, 1).
#' @param type Only `"central"`, the interval between the quantiles
#'   \eqn{(1 - prob) / 2} and \eqn{(1 + prob) / 2}.
#' @param pars,regex_pars The parameters to show, as for
#'   [as.matrix.sylvetra_fit()].
#' @param ... Not used: an argument given here is an error.
#' @return A matrix, a `family` object or a data frame.
#' @examples
#' fit <- demography(growth ~ dbh + light, data = tree_growth, chains = 2,
#'   seed = 32)
#' posterior_interval(fit, prob = 0.8)
#' family(fit)
#' if (requireNamespace("generics", quietly = TRUE)) generics::glance(fit)
#' @name sylvetra-generics
NULL

#' @rdname sylvetra-generics
#' @method posterior_interval sylvetra_fit
#' @export
posterior_interval.sylvetra_fit <- function(object, prob = 0.9,
                                            type = "central", pars = NULL,
                                            regex_pars = NULL, ...) {
  check_dots_empty(...)
  if (!is.numeric(prob) || length(prob) != 1 || is.na(prob) ||
        prob <= 0 || prob >= 1) {
    abort_argument("prob", "a single probability in (0, 1)")
  }
  check_choice(type, "central", "type")
  draws <- as.matrix.sylvetra_fit(object, pars = pars,
    regex_pars = regex_pars)
  probs <- c(1 - prob, 1 + prob) / 2
  intervals <- t(apply(draws, 2, stats::quantile, probs = probs,
    names = FALSE))
  dimnames(intervals) <- list(colnames(draws),
    paste0(format(100 * probs, trim = TRUE), "%"))
  intervals
}

#' @rdname sylvetra-generics
#' @importFrom stats family
#' @export
family.sylvetra_fit <- function(object, ...) {
  check_dots_empty(...)
  if (inherits(object, "sylvetra_deforestation")) {
    stats::binomial(link = "logit")
  } else {
    stats::gaussian()
  }
}

#' @rdname sylvetra-generics
#' @exportS3Method generics::glance
glance.sylvetra_fit <- function(x, ...) {
  check_dots_empty(...)
  result <- data.frame(algorithm = "sampling",
    pss = n_chains(x) * x$settings$n_retained, nobs = stats::nobs(x))
  if (!inherits(x, "sylvetra_deforestation")) result$sigma <- stats::sigma(x)
  # With several terms, the groups of the first.
  if (model_has_groups(x)) {
    result$ngrps <- if (is.null(x$grouping)) length(x$group_levels) else
      grouping_sizes(x$grouping)$groups[[1]]
  }
  result
}

#' @importFrom rstantools posterior_interval
#' @export
rstantools::posterior_interval
