# Internal wrapper of the compiled deforestation sampler: checks every
# input, calls the core once and returns its outputs by name.
#
# `start` holds the starting coefficients; `proposal_scale` the starting
# scale of the random-walk proposal (its sign does not matter).
native_deforestation <- function(outcome, design_matrix, interval,
                                 proposal_scale, base_variance, start,
                                 prior_mean, prior_covariance,
                                 iterations, thinning, burn_in,
                                 seed, verbose = 0L, engine = "exact",
                                 threads = 1L) {
  settings <- check_settings(iterations, thinning, burn_in)
  design_matrix <- check_design(design_matrix, "design_matrix")
  n <- nrow(design_matrix)
  p <- ncol(design_matrix)
  if (n < 1) abort_argument("design_matrix", "a matrix with at least one row")
  if (is.logical(outcome)) outcome <- as.integer(outcome)
  if (!is.numeric(outcome) || length(outcome) != n || anyNA(outcome) ||
        !all_zero_one(outcome)) {
    abort_argument("outcome", sprintf("%d values that are each 0 or 1", n))
  }
  interval <- check_finite_numeric(interval, "interval", length = n)
  if (min(interval) <= 0) {
    abort_argument("interval", "finite and positive for every unit")
  }
  if (!is.numeric(proposal_scale) || length(proposal_scale) != 1 ||
        !is.finite(proposal_scale) || proposal_scale == 0) {
    abort_argument("proposal_scale", "a single finite non-zero number")
  }
  base_variance <- check_covariance(base_variance, "base_variance", p)
  start <- check_finite_numeric(start, "start", length = p)
  prior_mean <- check_finite_numeric(prior_mean, "prior_mean", length = p)
  prior_covariance <- check_covariance(prior_covariance, "prior_covariance", p)
  seed <- check_seed(seed)
  verbose <- check_verbose(verbose)
  engine <- check_engine(engine)
  threads <- check_threads(threads)

  n_retained <- settings$n_retained
  coefficient_draws <- matrix(0, n_retained, p)
  coefficient_draws[1, ] <- start
  result <- call_native(engine, C_deforestation, C_fast_deforestation,
    threads,
    iterations = settings$iterations,
    thinning = settings$thinning,
    burn_in = settings$burn_in,
    n_observations = as.integer(n),
    n_covariates = as.integer(p),
    outcome = as.integer(outcome),
    design_matrix = design_matrix,
    interval = interval,
    proposal_scale = as.double(proposal_scale),
    base_variance = base_variance,
    coefficient_draws = coefficient_draws,
    coefficient_prior_mean = prior_mean,
    coefficient_prior_covariance = prior_covariance,
    deviance_draws = double(n_retained),
    seed = seed,
    verbose = verbose)
  coefficient_draws <- result$coefficient_draws
  colnames(coefficient_draws) <- colnames(design_matrix)
  list(coefficient_draws = coefficient_draws,
    deviance_draws = result$deviance_draws,
    proposal_scale = result$proposal_scale)
}
