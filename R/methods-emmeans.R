# What emmeans needs to form marginal means and contrasts from a fit: the
# data of the fit, and the design of a reference grid with the draws of the
# coefficients, so that its summaries are posterior ones as for rstanarm.
# The methods are registered when emmeans is loaded.

#' Marginal means with emmeans
#'
#' The methods of emmeans' `recover_data()` and `emm_basis()` let
#' `emmeans::emmeans()`, `emmeans::contrast()` and the rest of emmeans work
#' on fits of [deforestation()] and [demography()] (for the mixed model,
#' on its fixed part), from the draws of the coefficients: estimates are
#' posterior medians with highest posterior density intervals, as for
#' rstanarm's fits, and `emmeans::as.mcmc()` gives the draws of every
#' mean. For the deforestation model the means are on the logit scale of
#' the chance of loss per unit of time; `type = "response"` gives that
#' chance.
#'
#' @param object A fit from [deforestation()] or [demography()].
#' @param trms,xlev,grid The terms, factor levels and reference grid that
#'   emmeans gives.
#' @param ... Passed on by emmeans.
#' @return What emmeans expects: the data of the fit, or the list of the
#'   grid's design `X`, the posterior means `bhat`, their covariance `V`
#'   and the draws `post.beta`.
#' @examples
#' fit <- demography(growth ~ dbh + light + species, data = tree_growth,
#'   chains = 2, seed = 30)
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   emmeans::emmeans(fit, ~ species)
#' }
#' @name sylvetra-emmeans
NULL

#' @rdname sylvetra-emmeans
#' @exportS3Method emmeans::recover_data
recover_data.sylvetra_fit <- function(object, ...) {
  fixed_terms <- stats::delete.response(object$terms)
  emmeans::recover_data(object$call, fixed_terms, object$na.action,
    frame = object$model, ...)
}

#' @rdname sylvetra-emmeans
#' @exportS3Method emmeans::emm_basis
emm_basis.sylvetra_fit <- function(object, trms, xlev, grid, ...) {
  frame <- stats::model.frame(trms, grid, na.action = stats::na.pass,
    xlev = xlev)
  design <- stats::model.matrix(trms, frame,
    contrasts.arg = object$contrasts)
  draws <- pooled_draws(object, "coefficient_draws")
  misc <- list()
  if (inherits(object, "sylvetra_deforestation")) misc$tran <- "logit"
  list(X = design, bhat = colMeans(draws), nbasis = matrix(NA),
    V = stats::cov(draws), dffun = function(k, dfargs) Inf,
    dfargs = list(), misc = misc, post.beta = draws)
}
