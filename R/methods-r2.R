# Bayesian R-squared and its leave-one-out version, with the definitions of
# rstanarm: per draw the variance of the expected outcomes over the
# observations against it plus the residual variance, and one minus the
# variance of the LOO prediction errors over that of the outcome, both
# variances over Bayesian-bootstrap weights of the observations.

#' Bayesian R-squared and LOO R-squared
#'
#' `bayes_R2()` gives, for every draw, \eqn{var(\mu) / (var(\mu) +
#' \sigma^2)}, where \eqn{\mu} are the expected outcomes of the observations
#' ([posterior_epred()]) and their variance is taken over the observations;
#' \eqn{\sigma^2} is the residual variance of the draw for the demography
#' models and the mean of \eqn{\mu (1 - \mu)} for the deforestation model
#' (a Bernoulli outcome), as rstanarm defines them for Gaussian and binomial
#' models. `loo_R2()` gives draws of \eqn{1 - var(e) / var(y)}, where \eqn{e}
#' are the leave-one-out prediction errors (the expected outcome weighted by
#' the Pareto-smoothed importance weights of [loo()], minus the outcome)
#' and both variances are weighted by one Bayesian-bootstrap draw of
#' weights of the observations per posterior draw, limited to \eqn{[-1,
#' 1]}.
#'
#' @param object A fit from [deforestation()] or [demography()].
#' @param random_effects For `bayes_R2()` of a mixed model: `TRUE` for the
#'   expected outcomes with the group effects, `FALSE` without (as
#'   rstanarm's `re.form = NA`).
#' @param seed For `loo_R2()`: the seed of the Bayesian-bootstrap weights
#'   (by default the fit's own `seed`; `NULL` draws them from R's generator
#'   as it stands). The caller's generator is left as it was when a seed is
#'   used.
#' @param ... Not used: an argument given here is an error, so that a
#'   misspelt one is not ignored.
#' @return A vector with one value per draw (all chains, one after the
#'   other).
#' @examples
#' fit <- demography(growth ~ dbh + light, data = tree_growth, chains = 2,
#'   iter = 300, seed = 9)
#' median(bayes_R2(fit))
#' median(loo_R2(fit))
#' @name sylvetra-r-squared
NULL

#' @rdname sylvetra-r-squared
#' @method bayes_R2 sylvetra_deforestation
#' @export
bayes_R2.sylvetra_deforestation <- function(object, ...) {
  check_dots_empty(...)
  expected <- observed_columns(posterior_epred(object))
  r_squared(expected, matrixStats::rowMeans2(expected * (1 - expected)))
}

#' @rdname sylvetra-r-squared
#' @method bayes_R2 sylvetra_demography
#' @export
bayes_R2.sylvetra_demography <- function(object, random_effects = TRUE,
                                         ...) {
  check_dots_empty(...)
  check_flag(random_effects, "random_effects")
  expected <- observed_columns(posterior_epred(object,
    random_effects = random_effects))
  r_squared(expected, unlist(lapply(object$chains, `[[`, "variance_draws"),
    use.names = FALSE))
}

#' @rdname sylvetra-r-squared
#' @method loo_R2 sylvetra_fit
#' @export
loo_R2.sylvetra_fit <- function(object, seed = object$seed, ...) {
  check_dots_empty(...)
  seed <- check_user_seed(seed)
  log_likelihood <- log_lik(object)
  smoothed <- .Call(C_psis_loo_units, log_likelihood,
    as.integer(n_chains(object)), loo_normal_scores(), TRUE,
    transform_threads())
  # E_loo() of loo: the expected outcome weighted by the normalised weights.
  weights <- exp(sweep(smoothed$log_weights, 2, smoothed$norm_const_log))
  expected <- observed_columns(posterior_epred(object))
  outcome <- as.double(model_observed(object))
  error <- matrixStats::colSums2(weights * expected) - outcome
  rm(weights, expected, log_likelihood, smoothed)
  sums <- bootstrap_sums(cbind(1, outcome, outcome^2, error, error^2),
    nrow = n_chains(object) * object$settings$n_retained, seed = seed)
  n <- length(outcome)
  weighted_variance <- function(first, second) {
    (sums[, second] / sums[, 1] - (sums[, first] / sums[, 1])^2) * (n /
      (n - 1))
  }
  result <- 1 - weighted_variance(4, 5) / weighted_variance(2, 3)
  pmin(pmax(result, -1), 1)
}

# The columns of a draws x rows prediction that are observations of the
# fit (without those that na.exclude padded in).
observed_columns <- function(values) {
  if (ncol(values) == 0) return(values)
  values[, !is.na(values[1, ]), drop = FALSE]
}

r_squared <- function(expected, residual_variance) {
  explained <- matrixStats::rowVars(expected)
  explained / (explained + residual_variance)
}

# Per row of a `nrow` x units matrix of standard exponential draws (drawn
# after `seed`, column by column, in chunks of units so that the matrix is
# never held whole), its sums with the columns of `values` (units x k).
bootstrap_sums <- function(values, nrow, seed) {
  with_seed(seed, {
    sums <- matrix(0, nrow, ncol(values))
    for (units in unit_chunks(nrow(values), nrow)) {
      draws <- matrix(stats::rexp(nrow * length(units)), nrow, length(units))
      sums <- sums + draws %*% values[units, , drop = FALSE]
    }
    sums
  })
}

#' @importFrom rstantools bayes_R2
#' @export
rstantools::bayes_R2

#' @importFrom rstantools loo_R2
#' @export
rstantools::loo_R2
