# Internal wrapper of the compiled normal linear regression sampler: checks
# every input, calls the core once and returns its outputs by name.
# `engine` picks the exact or the fast routine; `threads` is the number of
# threads the fast one may use.
#
# A design matrix with no rows is allowed: the draws then come from the
# prior. `start_coefficients` and `start_variance` are the chain's starting
# values; `prior_shape` and `prior_rate` are those of the inverse-gamma
# prior on the residual variance.
native_demography_fixed <- function(response, design_matrix,
                                    start_coefficients, start_variance,
                                    prior_mean, prior_covariance,
                                    prior_shape, prior_rate,
                                    iterations, thinning, burn_in,
                                    seed, verbose = 0L, engine = "exact",
                                    threads = 1L) {
  settings <- check_settings(iterations, thinning, burn_in)
  design_matrix <- check_design(design_matrix, "design_matrix")
  n <- nrow(design_matrix)
  p <- ncol(design_matrix)
  response <- check_finite_numeric(response, "response", length = n)
  start_coefficients <- check_finite_numeric(start_coefficients,
    "start_coefficients", length = p)
  start_variance <- check_positive(start_variance, "start_variance")
  prior_mean <- check_finite_numeric(prior_mean, "prior_mean", length = p)
  prior_covariance <- check_covariance(prior_covariance, "prior_covariance", p)
  prior_shape <- check_positive(prior_shape, "prior_shape")
  prior_rate <- check_positive(prior_rate, "prior_rate")
  seed <- check_seed(seed)
  verbose <- check_verbose(verbose)
  engine <- check_engine(engine)
  threads <- check_threads(threads)

  n_retained <- settings$n_retained
  coefficient_draws <- matrix(0, n_retained, p)
  coefficient_draws[1, ] <- start_coefficients
  variance_draws <- double(n_retained)
  variance_draws[1] <- start_variance
  result <- call_native(engine, C_demography_fixed, C_fast_demography_fixed,
    threads,
    iterations = settings$iterations,
    thinning = settings$thinning,
    burn_in = settings$burn_in,
    n_observations = as.integer(n),
    n_covariates = as.integer(p),
    response = as.double(response),
    design_matrix = design_matrix,
    coefficient_draws = coefficient_draws,
    variance_draws = variance_draws,
    coefficient_prior_mean = prior_mean,
    coefficient_prior_covariance = prior_covariance,
    variance_prior_shape = prior_shape,
    variance_prior_rate = prior_rate,
    deviance_draws = double(n_retained),
    fitted_mean = double(n),
    seed = seed,
    verbose = verbose)
  coefficient_draws <- result$coefficient_draws
  colnames(coefficient_draws) <- colnames(design_matrix)
  list(coefficient_draws = coefficient_draws,
    variance_draws = result$variance_draws,
    deviance_draws = result$deviance_draws,
    fitted_mean = result$fitted_mean)
}
