# What the two demography models share: a normal likelihood around the
# linear predictor with residual standard deviation sigma, sampled by Gibbs
# steps that store every draw's deviance. The front end of both is
# demography().

#' @export
model_prior_family.sylvetra_demography <- function(fit) "demography"

#' @export
model_parameters.sylvetra_demography <- function(fit, chain) {
  cbind(chain$coefficient_draws, sigma = sqrt(chain$variance_draws))
}

# The coefficients, the residual variance and the deviance.
#' @export
model_values_per_draw.sylvetra_demography <- function(fit) {
  ncol(fit$sampler_data$design) + 2
}

#' @export
model_n_parameters.sylvetra_demography <- function(fit) {
  ncol(fit$sampler_data$design) + 1
}

#' @export
model_unit_draws.sylvetra_demography <- function(fit) {
  list(coefficients = pooled_draws(fit, "coefficient_draws"),
    sd = sqrt(pooled_draws(fit, "variance_draws")))
}

# In compiled code on transform_threads() threads, with the values of
#   matrix(stats::dnorm(rep(fit$sampler_data$response[units],
#     each = nrow(linear_predictor)), linear_predictor, draws$sd,
#     log = TRUE), nrow(linear_predictor))
#' @export
model_pointwise_loglik.sylvetra_demography <- function(fit,
                                                       linear_predictor,
                                                       draws, units) {
  .Call(C_normal_log_likelihood_block, fit$sampler_data$response[units],
    linear_predictor, draws$sd, transform_threads())
}

#' @export
model_loo_term.sylvetra_demography <- function(fit, draws, units) {
  list(term = 1L, values = as.double(fit$sampler_data$response[units]),
    intervals = double(), sds = as.double(draws$sd))
}

#' @export
model_newdata_log_lik.sylvetra_demography <- function(fit, newdata,
                                                      random_effects = TRUE,
                                                      seed = NULL, ...) {
  check_dots_empty(...)
  mean_value <- stats::predict(fit, newdata, random_effects = random_effects,
    summary = FALSE, seed = seed)
  response <- observed_outcome(fit, newdata)
  sd <- sqrt(pooled_draws(fit, "variance_draws"))
  matrix(stats::dnorm(rep(response, each = nrow(mean_value)), mean_value,
    sd, log = TRUE), nrow(mean_value), dimnames = dimnames(mean_value))
}

#' @export
model_observed.sylvetra_demography <- function(fit) fit$sampler_data$response

#' @export
model_outcome_values.sylvetra_demography <- function(fit, values, name) {
  as.double(values)
}

# The posterior mean of the linear predictor, x' mean(beta).
#' @export
model_fitted.sylvetra_demography <- function(fit) {
  drop(fit$sampler_data$design %*% coef.sylvetra_fit(fit))
}

#' @export
model_pearson_scale.sylvetra_demography <- function(fit, expected) {
  sigma.sylvetra_demography(fit)
}

#' @export
model_plugin_deviance.sylvetra_demography <- function(fit) {
  normal_plugin_deviance(fit,
    drop(fit$sampler_data$design %*% coef.sylvetra_fit(fit)))
}

# The deviance of the response around `mean_value` with the posterior mean
# of the residual variance.
normal_plugin_deviance <- function(fit, mean_value) {
  variance <- mean(pooled_draws(fit, "variance_draws"))
  -2 * sum(stats::dnorm(fit$sampler_data$response, mean_value, sqrt(variance),
    log = TRUE))
}

#' @export
model_tidy_ran_pars.sylvetra_demography <- function(fit) {
  list(residual = tidy_rows("ran_pars", "Residual", "sd__Observation",
    matrix(sqrt(pooled_draws(fit, "variance_draws")))))
}
