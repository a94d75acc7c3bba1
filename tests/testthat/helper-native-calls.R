# Direct calls of the compiled entry points, bypassing the R checks, for
# the tests of the samplers, of the run frame and of the routine
# registration.

# Direct calls of the compiled deforestation entry point, with every
# argument overridable. Draw arrays are sized from the settings unless
# given.
call_deforestation <- function(outcome = c(1L, 0L), design_matrix = matrix(1, 2, 1),
                               interval = c(1, 2), proposal_scale = 1,
                               base_variance = NULL, start = NULL,
                               prior_mean = NULL, prior_covariance = NULL,
                               iterations = 100L, thinning = 1L, burn_in = 0L,
                               seed = 1L, verbose = 0L,
                               coefficient_draws = NULL,
                               n_observations = NULL, n_covariates = NULL) {
  design_matrix <- as.matrix(design_matrix)
  n <- nrow(design_matrix)
  p <- ncol(design_matrix)
  n_retained <- max((iterations - burn_in) %/% max(thinning, 1L), 1L)
  if (is.null(base_variance)) base_variance <- diag(p)
  if (is.null(prior_mean)) prior_mean <- rep(0, p)
  if (is.null(prior_covariance)) prior_covariance <- diag(p)
  if (is.null(coefficient_draws)) {
    coefficient_draws <- matrix(0, n_retained, p)
    if (!is.null(start)) coefficient_draws[1, ] <- start
  }
  .C(sylvetra:::C_deforestation,
    iterations = as.integer(iterations),
    thinning = as.integer(thinning),
    burn_in = as.integer(burn_in),
    n_observations = as.integer(if (is.null(n_observations)) n else n_observations),
    n_covariates = as.integer(if (is.null(n_covariates)) p else n_covariates),
    outcome = as.integer(outcome),
    design_matrix = as.double(design_matrix),
    interval = as.double(interval),
    proposal_scale = as.double(proposal_scale),
    base_variance = as.double(base_variance),
    coefficient_draws = as.double(coefficient_draws),
    coefficient_prior_mean = as.double(prior_mean),
    coefficient_prior_covariance = as.double(prior_covariance),
    deviance_draws = double(n_retained),
    seed = as.integer(seed),
    verbose = as.integer(verbose),
    NAOK = TRUE)
}

quietly <- function(expr) {
  utils::capture.output(result <- expr)
  result
}

# Direct call of the compiled regression entry point, with every argument
# overridable. Draw arrays are sized from the settings
# unless given.
call_demography_fixed <- function(response = c(1, 2, 4), design_matrix = cbind(1, c(0, 1, 2)),
                                  start_coefficients = NULL, start_variance = 1,
                                  prior_mean = NULL, prior_covariance = NULL,
                                  prior_shape = 1, prior_rate = 1,
                                  iterations = 100L, thinning = 1L, burn_in = 0L,
                                  seed = 1L, verbose = 0L,
                                  coefficient_draws = NULL, variance_draws = NULL,
                                  fitted_mean = NULL,
                                  n_observations = NULL, n_covariates = NULL) {
  design_matrix <- as.matrix(design_matrix)
  n <- nrow(design_matrix)
  p <- ncol(design_matrix)
  n_retained <- max((iterations - burn_in) %/% max(thinning, 1L), 1L)
  if (is.null(prior_mean)) prior_mean <- rep(0, p)
  if (is.null(prior_covariance)) prior_covariance <- diag(p)
  if (is.null(coefficient_draws)) {
    coefficient_draws <- matrix(0, n_retained, p)
    if (!is.null(start_coefficients)) coefficient_draws[1, ] <- start_coefficients
  }
  if (is.null(variance_draws)) variance_draws <- c(start_variance, double(n_retained - 1))
  if (is.null(fitted_mean)) fitted_mean <- double(n)
  .C(sylvetra:::C_demography_fixed,
    iterations = as.integer(iterations),
    thinning = as.integer(thinning),
    burn_in = as.integer(burn_in),
    n_observations = as.integer(if (is.null(n_observations)) n else n_observations),
    n_covariates = as.integer(if (is.null(n_covariates)) p else n_covariates),
    response = as.double(response),
    design_matrix = as.double(design_matrix),
    coefficient_draws = as.double(coefficient_draws),
    variance_draws = as.double(variance_draws),
    coefficient_prior_mean = as.double(prior_mean),
    coefficient_prior_covariance = as.double(prior_covariance),
    variance_prior_shape = as.double(prior_shape),
    variance_prior_rate = as.double(prior_rate),
    deviance_draws = double(n_retained),
    fitted_mean = as.double(fitted_mean),
    seed = as.integer(seed),
    verbose = as.integer(verbose),
    NAOK = TRUE)
}

outputs <- c("coefficient_draws", "variance_draws", "deviance_draws", "fitted_mean")

# -2 log-likelihood of one draw, from the model's density term by term.
deviance_reference <- function(beta, variance, response, x) {
  sd <- sqrt(variance)
  mu <- drop(x %*% beta)
  e <- (response - mu) / sd
  -2 * sum(log(0.3989422804014327 * exp(-0.5 * e * e) / sd))
}

mixed_integer_arguments <- c("iterations", "thinning", "burn_in", "n_observations",
  "n_groups", "n_covariates", "n_random_effects", "group_index", "seed", "verbose")

# A direct call of the compiled mixed entry point with the named
# arguments `args` (see mixed_args() in test-demography-mixed.R), each
# given the storage type the routine registration expects.
call_demography_mixed <- function(args) {
  for (name in names(args)) {
    args[[name]] <- if (name %in% mixed_integer_arguments) {
      as.integer(args[[name]])
    } else {
      as.double(args[[name]])
    }
  }
  quietly(do.call(.C, c(list(sylvetra:::C_demography_mixed), args, NAOK = TRUE)))
}
