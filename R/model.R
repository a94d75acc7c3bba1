# The interface of a model. A model is the class of its fits (beside
# `sylvetra_fit`) and the methods of the generics below on that class, all
# in one file R/model-<name>.R (what two models share sits on their common
# class, as R/model-demography.R for both demography models); the methods
# shared by every model (print, summary, coef, fitted, residuals, log_lik,
# dic, loo, the draws formats, tidy, ...) are written once on top of them.
# Adding a model takes its file, its front end and one entry in
# `sylvetra_models`.

# The classes of the fits of every model, most specific first.
sylvetra_models <- list(
  deforestation = "sylvetra_deforestation",
  deforestation_groups = c("sylvetra_deforestation_groups",
    "sylvetra_deforestation"),
  demography_fixed = c("sylvetra_demography_fixed", "sylvetra_demography"),
  demography_mixed = c("sylvetra_demography_mixed", "sylvetra_demography"),
  demography_terms = c("sylvetra_demography_terms", "sylvetra_demography"))

model_classes <- function(model) {
  classes <- sylvetra_models[[model]]
  if (is.null(classes)) {
    stop(sprintf("no model is called \"%s\"", model), call. = FALSE)
  }
  c(classes, "sylvetra_fit")
}

# The name under which the model of `fit` is registered.
model_name <- function(fit) {
  first <- vapply(sylvetra_models, `[[`, character(1), 1)
  names(sylvetra_models)[match(class(fit)[1], first)]
}

# The title of the model, as print() and summary() show it.
model_label <- function(fit) UseMethod("model_label")

# The native-call contract of the model's compiled sampler (see
# native_contract() in R/chains-native-call.R), through which
# run_native_model() calls it.
model_native_contract <- function(fit) UseMethod("model_native_contract")

# The arguments of the native call that every chain shares, but for the
# settings and the engine: the data and the prior.
model_native_data <- function(fit) UseMethod("model_native_data")


# Whether the sampler tunes itself during burn-in, so that chains tuned
# before they settled are better tuned again.
model_tunes_in_burnin <- function(fit) UseMethod("model_tunes_in_burnin")

#' @export
model_tunes_in_burnin.sylvetra_fit <- function(fit) FALSE

# The fit's fields derived from all of its chains.
model_chain_fields <- function(fit) UseMethod("model_chain_fields")

#' @export
model_chain_fields.sylvetra_fit <- function(fit) list()

# The chain-specific native arguments that continue `chain` from its last
# draw.
model_continuation_state <- function(fit, chain) {
  UseMethod("model_continuation_state")
}

# Iteration x parameter matrix of the main parameters of one chain, the
# parameters of summary(), the draws formats and the convergence checks.
model_parameters <- function(fit, chain) UseMethod("model_parameters")

# Iteration x effect matrix of the group effects of chain `k`,
# `r_<group>[<level>, <term>]`; NULL for a model without them.
model_group_effects <- function(fit, k) UseMethod("model_group_effects")

#' @export
model_group_effects.sylvetra_fit <- function(fit, k) NULL

# Whether the model has group effects (and so a random-effect design).
model_has_groups <- function(fit) UseMethod("model_has_groups")

#' @export
model_has_groups.sylvetra_fit <- function(fit) FALSE

# The number of values the sampler keeps per draw.
model_values_per_draw <- function(fit) UseMethod("model_values_per_draw")

# The number of parameters, the degrees of freedom of logLik().
model_n_parameters <- function(fit) UseMethod("model_n_parameters")

# The pooled draws that unit-wise computations need (the argument `draws`
# below).
model_unit_draws <- function(fit) UseMethod("model_unit_draws")

#' @export
model_unit_draws.sylvetra_fit <- function(fit) {
  list(coefficients = pooled_draws(fit, "coefficient_draws"))
}

# Draw x unit matrix of the linear predictor of the fit's units `units`.
model_linear_predictor <- function(fit, draws, units) {
  UseMethod("model_linear_predictor")
}

# x'beta of every draw, in the compiled rows of predictions (without the
# offset, which the sampler's response has taken off).
#' @export
model_linear_predictor.sylvetra_fit <- function(fit, draws, units) {
  predictor_rows(list(coefficients = draws$coefficients,
    design = fit$sampler_data$design), units)
}

# The linear predictor of the rows of `newdata` (a data frame; NULL for
# the fit's units) at the pooled draws `index` (NULL for all of them), as
# prediction_rows() takes it: a list of the draws x covariates
# `coefficients`, the rows x covariates `design`, the `offset` (NULL for
# none), the group effects (NULL, or `effects`, draws x groups x terms,
# with every row's `position` among their groups and its `random_design`)
# and the names of the `rows`. Effects of new groups are drawn here, from
# R's generator.
model_predictor <- function(fit, newdata, index, random_effects = TRUE) {
  UseMethod("model_predictor")
}

#' @export
model_predictor.sylvetra_fit <- function(fit, newdata, index,
                                         random_effects = TRUE) {
  coefficients <- pooled_draws(fit, "coefficient_draws")
  if (!is.null(index)) coefficients <- coefficients[index, , drop = FALSE]
  if (is.null(newdata)) {
    design <- fit$sampler_data$design
    offset <- fit$sampler_data$offset
    rows <- rownames(fit$model)
  } else {
    newdata <- model_newdata(newdata, fit$terms, fit$xlevels,
      environment(fit$formula))
    design <- new_design(fit$terms, newdata, fit$xlevels, fit$contrasts)
    offset <- new_offset(fit, newdata)
    rows <- rownames(newdata)
  }
  list(coefficients = coefficients, design = design, offset = offset,
    effects = NULL, rows = rows)
}

# The model's per-unit term, from the linear predictor of each row to its
# expected outcome, as prediction_rows() takes it: the interval of every row
# for the chance of loss over it, NULL for the identity. `newdata` and `...`
# as for model_predictor() and the model's predict().
model_expected_term <- function(fit, newdata, n, ...) {
  UseMethod("model_expected_term")
}

#' @export
model_expected_term.sylvetra_fit <- function(fit, newdata, n, ...) NULL

# Draw x unit matrix of the log-likelihood of the fit's units `units`,
# given their linear predictor.
model_pointwise_loglik <- function(fit, linear_predictor, draws, units) {
  UseMethod("model_pointwise_loglik")
}

# Draw x row matrix of the log-likelihood of the rows of the data frame
# `newdata` (log_lik(newdata =)), with the arguments `...` of the model's
# predictions.
model_newdata_log_lik <- function(fit, newdata, ...) {
  UseMethod("model_newdata_log_lik")
}

# The observed outcome of every unit of the fit.
model_observed <- function(fit) UseMethod("model_observed")

# The outcome values `values` (of the outcome `name` in new data) as the
# model counts them.
model_outcome_values <- function(fit, values, name) {
  UseMethod("model_outcome_values")
}

# The posterior mean of every unit's expected outcome, without the offset.
model_fitted <- function(fit) UseMethod("model_fitted")

# The standard deviation of the outcome of every unit whose expected
# outcome is `expected`, by which Pearson residuals are scaled.
model_pearson_scale <- function(fit, expected) {
  UseMethod("model_pearson_scale")
}

# The deviance of every draw, pooled over the chains.
model_draw_deviance <- function(fit) UseMethod("model_draw_deviance")

#' @export
model_draw_deviance.sylvetra_fit <- function(fit) {
  pooled_draws(fit, "deviance_draws")
}

# The deviance at the posterior means of the parameters.
model_plugin_deviance <- function(fit) UseMethod("model_plugin_deviance")

# The log-likelihood that logLik() reports, at the posterior means of the
# parameters; by default the plug-in of dic(), -D(mean theta) / 2.
model_log_likelihood <- function(fit) UseMethod("model_log_likelihood")

#' @export
model_log_likelihood.sylvetra_fit <- function(fit) {
  -model_plugin_deviance(fit) / 2
}

# What summary() shows beside the parameter table, as a named list.
model_summary_extras <- function(fit) UseMethod("model_summary_extras")

#' @export
model_summary_extras.sylvetra_fit <- function(fit) list()

# What the convergence warning says of a stuck chain (`what`) and what else
# to try beside other starting values (`remedy`, "" for nothing).
model_stuck_advice <- function(fit) UseMethod("model_stuck_advice")

#' @export
model_stuck_advice.sylvetra_fit <- function(fit) {
  list(what = "never moved", remedy = "")
}

# The rows of tidy()'s `"ran_pars"`: a list of tidy_rows() results.
model_tidy_ran_pars <- function(fit) UseMethod("model_tidy_ran_pars")

#' @export
model_tidy_ran_pars.sylvetra_fit <- function(fit) list()

# The front end whose prior the model takes ("deforestation" for
# deforestation_prior(), ...).
model_prior_family <- function(fit) UseMethod("model_prior_family")
