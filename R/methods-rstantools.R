# The draws-based generics of rstantools and bayesplot, as rstanarm and brms
# users call them: linear predictors, expected outcomes, new outcomes,
# predictive errors and posterior predictive checks.

#' Posterior draws of predictors, expected outcomes and new outcomes
#'
#' The methods of the rstantools generics for fits of [deforestation()] and
#' [demography()], each a matrix with one row per draw (the draws of the
#' first chain, then those of the second, and so on) and one column per row
#' of `newdata` (by default the observations of the fit, padded with `NA`
#' for the rows that `na.action = na.exclude` left out).
#'
#' * `posterior_linpred()`: the linear predictor; for the deforestation
#'   model \eqn{x \beta}, the logit of the chance of loss per unit of time,
#'   for the demography models the mean response (with the group effects in
#'   the mixed model). With `transform = TRUE` it is `posterior_epred()`.
#' * `posterior_epred()`: the expected outcome; for the deforestation model
#'   the chance of loss over `interval`, for the demography models the mean
#'   response.
#' * `posterior_predict()`: draws of new outcomes; for the deforestation
#'   model 0/1 outcomes over `interval`, for the demography models responses
#'   with the residual noise \eqn{\sigma} of every draw.
#' * `predictive_error()`: the observed outcome minus `posterior_predict()`;
#'   with `newdata`, the outcome is taken from it.
#' * `pp_check()` (after `library(bayesplot)`): a posterior predictive
#'   check of bayesplot, `bayesplot::ppc_<type>(y, yrep, ...)`, with `ndraws`
#'   draws of `posterior_predict()`, evenly spaced over all chains.
#'
#' @param object A fit from [deforestation()] or [demography()].
#' @param newdata `NULL` for the observations of the fit, or a data frame as
#'   for [predict.sylvetra_deforestation()] or [predict.sylvetra_demography()].
#' @param transform If `TRUE`, the expected outcome instead of the linear
#'   predictor.
#' @param interval For the deforestation model: the length of the interval
#'   over which loss is predicted, as for [predict.sylvetra_deforestation()];
#'   `NULL` for each unit's own interval without `newdata`, and with it for
#'   the column of `newdata` named as the fit's interval column (or the one
#'   value the fit gave every unit).
#' @param random_effects For a model with group effects: `TRUE` to add the group
#'   effects (new groups get effects drawn from their distribution), `FALSE`
#'   for the fixed part alone.
#' @param seed `NULL` or a whole number: the seed of the random draws (new
#'   outcomes, effects of new groups). With `NULL` they come from R's
#'   generator, so [set.seed()] makes them reproducible; with a number R's
#'   generator is left as it was.
#' @param type The name of a bayesplot `ppc_` function without its prefix,
#'   for instance `"dens_overlay"`, `"hist"`, `"stat"` or `"bars"`.
#' @param ndraws For `pp_check()`, the number of draws to show; otherwise
#'   `NULL` for all draws, or the number of draws to use, evenly spaced over
#'   the draws of all chains (always the same ones).
#' @param draws rstanarm's name for `ndraws` (give one of them).
#' @param re.form lme4's and rstanarm's choice of group effects: `NULL`
#'   for the group effects (as `random_effects = TRUE`), `NA` or `~0` for
#'   none (as `random_effects = FALSE`); other formulas are refused. For a
#'   model without group effects both mean the same.
#' @param plotfun,nreps rstanarm's names of `type` (with or without the
#'   prefix `ppc_`) and `ndraws`.
#' @param ... For `pp_check()`, passed to the bayesplot function; otherwise
#'   not used.
#' @return A draws by observations matrix; `pp_check()` a ggplot.
#' @examples
#' fit <- demography(growth ~ dbh + light, data = tree_growth, chains = 2,
#'   seed = 20)
#' dim(posterior_predict(fit, seed = 1))
#' newdata <- data.frame(dbh = c(20, 40), light = 0.5)
#' colMeans(posterior_epred(fit, newdata))
#' loss <- deforestation(lost ~ distance_road, data = forest_loss,
#'   interval = "years", chains = 2, seed = 21)
#' outcomes <- posterior_predict(loss, interval = 10, seed = 2)
#' mean(outcomes)
#' if (requireNamespace("bayesplot", quietly = TRUE)) {
#'   bayesplot::pp_check(fit, ndraws = 20)
#' }
#' @name sylvetra-posterior-predictions
NULL

#' @rdname sylvetra-posterior-predictions
#' @export
posterior_linpred.sylvetra_deforestation <- function(object,
                                                     transform = FALSE,
                                                     newdata = NULL,
                                                     interval = NULL,
                                                     ndraws = NULL,
                                                     draws = NULL,
                                                     re.form = NULL, ...,
                                                     random_effects = TRUE,
                                                     seed = NULL) {
  check_dots_empty(...)
  check_flag(transform, "transform")
  if (transform) {
    return(posterior_epred.sylvetra_deforestation(object, newdata, interval,
      ndraws = ndraws, draws = draws, re.form = re.form,
      random_effects = random_effects, seed = seed))
  }
  stats::predict(object, newdata, summary = FALSE, type = "link",
    ndraws = ndraws, draws = draws, re.form = re.form,
    random_effects = random_effects, seed = seed)
}

#' @rdname sylvetra-posterior-predictions
#' @export
posterior_linpred.sylvetra_demography <- function(object, transform = FALSE,
                                                  newdata = NULL,
                                                  random_effects = TRUE,
                                                  seed = NULL, ndraws = NULL,
                                                  draws = NULL,
                                                  re.form = NULL, ...) {
  check_flag(transform, "transform")
  # The link is the identity: the linear predictor is the expected value.
  posterior_epred.sylvetra_demography(object, newdata,
    random_effects = random_effects, seed = seed, ndraws = ndraws,
    draws = draws, re.form = re.form, ...)
}

#' @rdname sylvetra-posterior-predictions
#' @export
posterior_epred.sylvetra_deforestation <- function(object, newdata = NULL,
                                                   interval = NULL,
                                                   ndraws = NULL,
                                                   draws = NULL,
                                                   re.form = NULL, ...,
                                                   random_effects = TRUE,
                                                   seed = NULL) {
  check_dots_empty(...)
  stats::predict(object, newdata, interval = interval, summary = FALSE,
    ndraws = ndraws, draws = draws, re.form = re.form,
    random_effects = random_effects, seed = seed)
}

#' @rdname sylvetra-posterior-predictions
#' @export
posterior_epred.sylvetra_demography <- function(object, newdata = NULL,
                                                random_effects = TRUE,
                                                seed = NULL, ndraws = NULL,
                                                draws = NULL, re.form = NULL,
                                                ...) {
  check_dots_empty(...)
  stats::predict(object, newdata, random_effects = random_effects,
    summary = FALSE, seed = seed, ndraws = ndraws, draws = draws,
    re.form = re.form)
}

#' @rdname sylvetra-posterior-predictions
#' @export
posterior_predict.sylvetra_deforestation <- function(object, newdata = NULL,
                                                     interval = NULL,
                                                     seed = NULL,
                                                     ndraws = NULL,
                                                     draws = NULL,
                                                     re.form = NULL, ...,
                                                     random_effects = TRUE) {
  check_dots_empty(...)
  seed <- check_user_seed(seed)
  # Drawn chunk by chunk in place, in the order of one whole draw, after
  # the effects of any new group.
  with_seed(seed, {
    probability <- posterior_epred.sylvetra_deforestation(object, newdata,
      interval, ndraws = ndraws, draws = draws, re.form = re.form,
      random_effects = random_effects)
    for (units in unit_chunks(ncol(probability), nrow(probability))) {
      block <- probability[, units, drop = FALSE]
      known <- !is.na(block)
      block[known] <- stats::rbinom(sum(known), 1, block[known])
      probability[, units] <- block
    }
  })
  storage.mode(probability) <- "integer"
  probability
}

#' @rdname sylvetra-posterior-predictions
#' @export
posterior_predict.sylvetra_demography <- function(object, newdata = NULL,
                                                  random_effects = TRUE,
                                                  seed = NULL, ndraws = NULL,
                                                  draws = NULL,
                                                  re.form = NULL, ...) {
  check_dots_empty(...)
  stats::predict(object, newdata, random_effects = random_effects,
    summary = FALSE, seed = seed, prediction = TRUE, ndraws = ndraws,
    draws = draws, re.form = re.form)
}

#' @rdname sylvetra-posterior-predictions
#' @export
predictive_error.sylvetra_fit <- function(object, newdata = NULL,
                                          seed = NULL, ...) {
  observed <- observed_outcome(object, newdata)
  predicted <- posterior_predict(object, newdata = newdata, seed = seed,
    ...)
  -sweep(predicted, 2, observed)
}

# The outcome of the fit's rows (padded as its predictions are), or that of
# the rows of `newdata`.
observed_outcome <- function(fit, newdata) {
  if (is.null(newdata)) {
    return(unname(stats::naresid(fit$na.action, model_observed(fit))))
  }
  check_newdata(newdata, "NULL or a data frame")
  left <- fit$formula[[2]]
  name <- deparse1(left)
  if (!all(all.vars(left) %in% names(newdata))) {
    abort_frontend(paste0("`newdata` has no column for the outcome `%s`, ",
      "which predictive errors need"), name)
  }
  model_outcome_values(fit, eval(left, newdata, environment(fit$formula)),
    name)
}

#' @rdname sylvetra-posterior-predictions
#' @exportS3Method bayesplot::pp_check
pp_check.sylvetra_fit <- function(object, type = "dens_overlay",
                                  ndraws = 50, seed = NULL, plotfun = NULL,
                                  nreps = NULL, ...) {
  if (!is.null(plotfun)) {
    if (!missing(type)) {
      abort_frontend("`type` and `plotfun` both name the plot: give one of them")
    }
    if (!is.character(plotfun) || length(plotfun) != 1 || is.na(plotfun)) {
      abort_argument("plotfun", "the name of a bayesplot `ppc_` function")
    }
    type <- sub("^ppc_", "", plotfun)
  }
  if (!is.null(nreps)) {
    if (!missing(ndraws)) {
      abort_frontend(paste0("`ndraws` and `nreps` both give the number of ",
        "draws: give one of them"))
    }
    ndraws <- check_whole(nreps, "nreps", minimum = 1)
  }
  if (!is.character(type) || length(type) != 1 || is.na(type)) {
    abort_argument("type", "the name of a bayesplot `ppc_` function")
  }
  plotter <- paste0("ppc_", type)
  if (!exists(plotter, envir = asNamespace("bayesplot"), inherits = FALSE)) {
    abort_argument("type", sprintf(
      "the name of a bayesplot `ppc_` function, without its prefix; `%s` is not one",
      plotter))
  }
  n_draws <- n_chains(object) * object$settings$n_retained
  ndraws <- check_whole(ndraws, "ndraws", minimum = 1)
  predicted <- posterior_predict(object, seed = seed)
  kept <- !is.na(predicted[1, ])
  chosen <- unique(round(seq(1, n_draws, length.out = min(ndraws, n_draws))))
  observed <- observed_outcome(object, NULL)
  get(plotter, envir = asNamespace("bayesplot"))(observed[kept],
    predicted[chosen, kept, drop = FALSE], ...)
}

#' R-hat and effective sample size ratios for bayesplot
#'
#' The methods of bayesplot's `rhat()` and `neff_ratio()`, so that
#' `bayesplot::mcmc_rhat(rhat(fit))` and
#' `bayesplot::mcmc_neff(neff_ratio(fit))` work as for rstanarm and brms
#' fits: for every parameter of [summary.sylvetra_fit()] its rank-normalised
#' R-hat, and its bulk effective sample size divided by the number of kept
#' draws of all chains.
#'
#' @param object A fit from [deforestation()] or [demography()].
#' @param ... Not used: an argument given here is an error.
#' @return A named vector with one value per parameter.
#' @examples
#' fit <- demography(growth ~ dbh + light, data = tree_growth, chains = 2,
#'   seed = 22)
#' if (requireNamespace("bayesplot", quietly = TRUE)) {
#'   bayesplot::rhat(fit)
#'   bayesplot::mcmc_neff(bayesplot::neff_ratio(fit))
#' }
#' @name sylvetra-bayesplot-diagnostics
NULL

#' @rdname sylvetra-bayesplot-diagnostics
#' @exportS3Method bayesplot::rhat
rhat.sylvetra_fit <- function(object, ...) {
  check_dots_empty(...)
  statistics <- convergence_statistics(parameter_array(object))$statistics
  stats::setNames(statistics$rhat, rownames(statistics))
}

#' @rdname sylvetra-bayesplot-diagnostics
#' @exportS3Method bayesplot::neff_ratio
neff_ratio.sylvetra_fit <- function(object, ...) {
  check_dots_empty(...)
  statistics <- convergence_statistics(parameter_array(object))$statistics
  stats::setNames(statistics$ess_bulk /
    (n_chains(object) * object$settings$n_retained), rownames(statistics))
}

#' @importFrom rstantools posterior_linpred
#' @export
rstantools::posterior_linpred

#' @importFrom rstantools posterior_epred
#' @export
rstantools::posterior_epred

#' @importFrom rstantools posterior_predict
#' @export
rstantools::posterior_predict

#' @importFrom rstantools predictive_error
#' @export
rstantools::predictive_error

#' @importFrom rstantools prior_summary
#' @export
rstantools::prior_summary
