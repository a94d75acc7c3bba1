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
model_continuation_state.sylvetra_demography_fixed <- function(fit, chain) {
  last <- nrow(chain$coefficient_draws)
  list(start_coefficients = unname(chain$coefficient_draws[last, ]),
    start_variance = chain$variance_draws[last])
}
