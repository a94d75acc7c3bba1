# The normal linear regression y ~ N(X beta, sigma^2), sampled by a
# two-block Gibbs sampler; everything else it shares with the mixed model
# (R/model-demography.R).

#' @export
model_label.sylvetra_demography_fixed <- function(fit) {
  "Demography model: normal linear regression (Gibbs sampler)"
}

# The arguments of the compiled regression sampler. A design matrix with no
# rows is allowed: the draws then come from the prior.
# `start_coefficients` and `start_variance` are the chain's starting values;
# `prior_shape` and `prior_rate` are those of the inverse-gamma prior on the
# residual variance.
#' @export
model_native_contract.sylvetra_demography_fixed <- function(fit) {
  arg <- native_argument
  native_contract(C_demography_fixed, C_fast_demography_fixed,
    arguments = c(run_length_arguments(), list(
      arg("n_observations", "integer", "count", value = function(k) k$n),
      arg("n_covariates", "integer", "count", value = function(k) k$p),
      arg("response", "double", "input", function(k) k$n, check = "finite"),
      arg("design_matrix", "double", "input", function(k) c(k$n, k$p),
        check = "design"),
      arg("coefficient_draws", "double", "start",
        function(k) c(k$n_retained, k$p), from = "start_coefficients",
        check = "finite"),
      arg("variance_draws", "double", "start", function(k) k$n_retained,
        from = "start_variance", check = "positive")),
    coefficient_prior_arguments(), variance_prior_arguments(), list(
      arg("deviance_draws", "double", "output", function(k) k$n_retained),
      arg("fitted_mean", "double", "output", function(k) k$n),
      arg("seed", "integer", "setting"),
      arg("verbose", "integer", "setting"))),
    counts = function(inputs) {
      list(n = nrow(inputs$design_matrix), p = ncol(inputs$design_matrix))
    },
    validate = function(inputs, counts, engine) inputs,
    returns = c("coefficient_draws", "variance_draws", "deviance_draws",
      "fitted_mean"),
    result = name_coefficient_draws)
}

#' @export
model_native_data.sylvetra_demography_fixed <- function(fit) {
  data <- fit$sampler_data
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
