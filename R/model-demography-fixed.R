# The normal linear regression y ~ N(X beta, sigma^2), sampled by a
# two-block Gibbs sampler; everything else it shares with the mixed model
# (R/model-demography.R).

#' @export
model_label.sylvetra_demography_fixed <- function(fit) {
  "Demography model: normal linear regression (Gibbs sampler)"
}

#' @export
model_native_call.sylvetra_demography_fixed <- function(fit) {
  native_demography_fixed
}

#' @export
model_native_data.sylvetra_demography_fixed <- function(fit) {
  data <- fit$data
  prior <- fit$prior
  list(response = data$response, design_matrix = data$design,
    prior_mean = unname(prior$coefficient_mean),
    prior_covariance = unname(prior$coefficient_covariance),
    prior_shape = prior$variance_shape, prior_rate = prior$variance_rate)
}

#' @export
model_continuation_state.sylvetra_demography_fixed <- function(fit, chain) {
  last <- nrow(chain$coefficient_draws)
  list(start_coefficients = unname(chain$coefficient_draws[last, ]),
    start_variance = chain$variance_draws[last])
}
