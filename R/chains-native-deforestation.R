# Internal wrapper of the compiled deforestation sampler: checks every
# input, calls the core once and returns its outputs by name.
#
# `start` holds the starting coefficients; `proposal_scale` the starting
# scale of the random-walk proposal (its sign does not matter). The fast
# engine's `kernel` is the random walk alone or its mixture with an
# independence step whose t proposal starts at `proposal_centre` (the
# posterior mode; `start` when NULL) with the random walk's covariance at
# scale 1; the exact engine has the random walk only.
native_deforestation <- function(outcome, design_matrix, interval,
                                 proposal_scale, base_variance, start,
                                 prior_mean, prior_covariance,
                                 iterations, thinning, burn_in,
                                 seed, verbose = 0L, engine = "exact",
                                 threads = 1L, kernel = NULL,
                                 proposal_centre = NULL) {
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
  kernel <- check_kernel(kernel, engine)
  proposal_centre <- check_finite_numeric(proposal_centre %||% start,
    "proposal_centre", length = p)

  n_retained <- settings$n_retained
  coefficient_draws <- matrix(0, n_retained, p)
  coefficient_draws[1, ] <- start
  fast_only <- if (engine == "fast") {
    list(kernel = match(kernel, deforestation_kernels) - 1L,
      proposal_centre = as.double(proposal_centre))
  }
  result <- do.call(call_native, c(list(engine, C_deforestation,
    C_fast_deforestation, threads,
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
    verbose = verbose), fast_only))
  coefficient_draws <- result$coefficient_draws
  colnames(coefficient_draws) <- colnames(design_matrix)
  list(coefficient_draws = coefficient_draws,
    deviance_draws = result$deviance_draws,
    proposal_scale = result$proposal_scale)
}

# The kernels of the deforestation sampler: the fast engine's default mixes
# the tuned random walk with an independence step; the exact engine has
# the random walk only.
deforestation_kernels <- c("random_walk", "mixture")

check_kernel <- function(kernel, engine) {
  if (is.null(kernel)) {
    return(if (identical(engine, "fast")) "mixture" else "random_walk")
  }
  if (!is.character(kernel) || length(kernel) != 1 || is.na(kernel) ||
        !kernel %in% deforestation_kernels) {
    abort_argument("kernel", sprintf("NULL or one of %s",
      paste0("\"", deforestation_kernels, "\"", collapse = ", ")))
  }
  if (!identical(engine, "fast") && kernel != "random_walk") {
    abort_argument("kernel", sprintf(paste0("\"random_walk\" (or NULL) ",
      "with engine = \"%s\", whose sampler has the random walk only, not ",
      "\"%s\""), engine, kernel))
  }
  kernel
}
