# What the easystats packages (insight, bayestestR, parameters, performance)
# look for in a fit: its draws, its kind of model, posterior summaries and
# the Bayesian R-squared. The methods are registered when those packages
# are loaded, so loading sylvetra loads none of them.

#' Fits in insight, bayestestR, parameters and performance
#'
#' The methods that let the easystats packages treat a fit as they treat
#' rstanarm's:
#'
#' * `insight::get_parameters()`: a data frame of the draws of the
#'   coefficients (one row per draw of all chains); with `effects = "all"`
#'   the other main parameters as well (see [as.matrix.sylvetra_fit()]).
#'   `insight::find_parameters()` gives their names.
#' * `insight::find_formula()`: the formula without its group terms, and
#'   with group effects each term as `~ effects | group`, as for lme4's
#'   fits, so that `insight::find_random()` names the grouping factors.
#' * `insight::model_info()`: the kind of model, a Bayesian one, with the
#'   family of [family()][family.sylvetra_fit()].
#' * `bayestestR::describe_posterior()` and `parameters::model_parameters()`:
#'   the posterior summaries of bayestestR for the draws of
#'   `get_parameters()`, with the R-hat and bulk effective sample size of
#'   [summary()][summary.sylvetra_fit()].
#' * `performance::r2()` and `performance::r2_bayes()`: the Bayesian
#'   R-squared of Gelman, Goodrich, Gabry and Vehtari (2019), for each draw
#'   the variance of the expected outcomes over the observations divided by
#'   that plus the residual variance (for the deforestation model the mean
#'   of \eqn{p (1 - p)} over the units' chances of loss \eqn{p}).
#' * `performance::check_model()`: for a demography fit, the checks of its
#'   frequentist counterpart (`lm()`, or `lme4::lmer()` with group effects,
#'   of the same formula and observations), as performance does for
#'   rstanarm's fits; the deforestation model has no such counterpart and
#'   is refused.
#'
#' @param x,model,posteriors A fit from [deforestation()] or [demography()].
#' @param effects `"fixed"` for the coefficients, `"all"` for every main
#'   parameter.
#' @param verbose Not used.
#' @param ... Passed to bayestestR's and parameters' functions for a data
#'   frame of draws; otherwise not used.
#' @return A data frame, a list of names, the list of `insight::model_info()`,
#'   a bayestestR or parameters table, or the R-squared of performance.
#' @references Gelman, A., Goodrich, B., Gabry, J. and Vehtari, A. (2019).
#'   R-squared for Bayesian regression models. *The American Statistician*
#'   73, 307-309.
#' @examples
#' fit <- demography(growth ~ dbh + light + species, data = tree_growth,
#'   chains = 2, seed = 31)
#' if (requireNamespace("bayestestR", quietly = TRUE)) {
#'   bayestestR::describe_posterior(fit)
#' }
#' if (requireNamespace("performance", quietly = TRUE)) {
#'   performance::r2(fit)
#' }
#' @name sylvetra-easystats
NULL

#' @rdname sylvetra-easystats
#' @exportS3Method insight::get_parameters
get_parameters.sylvetra_fit <- function(x, effects = c("fixed", "all"), ...) {
  effects <- check_choice(effects, c("fixed", "all"), "effects")
  draws <- if (effects == "fixed") {
    pooled_draws(x, "coefficient_draws")
  } else {
    as.matrix.sylvetra_fit(x)
  }
  as.data.frame(draws, optional = TRUE)
}

#' @rdname sylvetra-easystats
#' @exportS3Method insight::find_parameters
find_parameters.sylvetra_fit <- function(x, effects = c("fixed", "all"),
                                         ...) {
  effects <- check_choice(effects, c("fixed", "all"), "effects")
  list(conditional = names(get_parameters.sylvetra_fit(x, effects)))
}

#' @rdname sylvetra-easystats
#' @exportS3Method insight::find_formula
find_formula.sylvetra_fit <- function(x, verbose = TRUE, ...) {
  formula <- formula.sylvetra_fit(x)
  result <- list(conditional = drop_bars(formula))
  if (model_has_groups(x)) {
    random <- lapply(find_bars(formula), function(bar) {
      stats::as.formula(call("~", bar), env = environment(formula))
    })
    result$random <- if (length(random) == 1) random[[1]] else random
  }
  structure(result, class = c("insight_formula", "list"))
}

#' @rdname sylvetra-easystats
#' @exportS3Method insight::model_info
model_info.sylvetra_fit <- function(x, ...) {
  info <- NextMethod()
  info$is_bayesian <- TRUE
  info$is_mixed <- model_has_groups(x)
  info$n_obs <- stats::nobs(x)
  info
}

#' @rdname sylvetra-easystats
#' @exportS3Method bayestestR::describe_posterior
describe_posterior.sylvetra_fit <- function(posteriors, ...) {
  with_diagnostics(posteriors, bayestestR::describe_posterior(
    get_parameters.sylvetra_fit(posteriors), ...))
}

# Registered under another name, as the package's own generic of the
# parameters of a model is called model_parameters() too.
#' @rdname sylvetra-easystats
#' @rawNamespace S3method(parameters::model_parameters, sylvetra_fit, easystats_model_parameters)
easystats_model_parameters <- function(model, ...) {
  with_diagnostics(model, parameters::model_parameters(
    get_parameters.sylvetra_fit(model), as_draws = TRUE, ...))
}

# `table` (one row per coefficient, in a column `Parameter`) with the
# R-hat and bulk effective sample size of each coefficient.
with_diagnostics <- function(fit, table) {
  statistics <- convergence_statistics(parameter_array(fit))$statistics
  rows <- match(table$Parameter, rownames(statistics))
  table$Rhat <- statistics$rhat[rows]
  table$ESS <- statistics$ess_bulk[rows]
  table
}

#' @rdname sylvetra-easystats
#' @exportS3Method performance::r2
r2.sylvetra_fit <- function(model, ...) {
  performance::r2_bayes(model, ...)
}

#' @rdname sylvetra-easystats
#' @exportS3Method performance::r2_posterior
r2_posterior.sylvetra_fit <- function(model, ...) {
  list(R2_Bayes = bayes_R2(model))
}

#' @rdname sylvetra-easystats
#' @exportS3Method performance::check_model
check_model.sylvetra_demography <- function(x, ...) {
  performance::check_model(frequentist_counterpart(x), ...)
}

#' @rdname sylvetra-easystats
#' @exportS3Method performance::check_model
check_model.sylvetra_deforestation <- function(x, ...) {
  abort_frontend(paste0("check_model() checks a model through its ",
    "frequentist counterpart, which the deforestation model (a logistic ",
    "exposure model) has not: use pp_check() and loo() instead"))
}

# The least-squares fit of a demography fit's formula to its observations:
# lm() without group effects, lme4::lmer() (REML) with them.
frequentist_counterpart <- function(fit) {
  data <- fit$data[rownames(fit$model), , drop = FALSE]
  if (!model_has_groups(fit)) {
    return(eval(bquote(stats::lm(.(fit$formula), data = data))))
  }
  if (!requireNamespace("lme4", quietly = TRUE)) {
    abort_frontend("check_model() of a fit with group effects needs lme4")
  }
  eval(bquote(lme4::lmer(.(fit$formula), data = data)))
}
