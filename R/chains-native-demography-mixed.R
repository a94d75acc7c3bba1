# Internal wrapper of the compiled mixed-effects demography sampler: checks
# every input, calls the core once and returns its outputs by name.
# `engine` picks the exact or the fast routine; `threads` is the number of
# threads the fast one may use.
#
# `group_index` gives each observation's group as a 0-based index; an
# observation whose index lies outside 0 ... n_groups - 1 belongs to no
# group and takes part in no update (a warning counts them), and its
# `fitted_mean` element stays 0. `start_random_effects` is an
# n_groups x q matrix, `start_random_covariance` a q x q matrix, where q is
# the number of columns of `random_design_matrix`. The draws come back as
# an N x p matrix, an N x n_groups x q array, an N x q^2 matrix whose rows
# hold the covariance matrix in column-major order, and two vectors. With
# `keep_random_effect_draws = FALSE` the array is replaced by
# `last_random_effects`, the n_groups x q matrix of the last draw, which a
# continued chain starts from (the fast routine then never builds the
# array).
#
# With `random_sd_prior_scale`, the scales A_1 ... A_q, the fast routine
# takes Huang and Wand's prior of the group-effect covariance instead of
# the inverse Wishart, on the effects c_g = T^-1 b_g of the design W T for
# the invertible q x q `random_sd_prior_transform` T (the identity when
# NULL): Omega_c | a ~ InvWishart(nu + q - 1, 2 nu diag(1 / a)),
# a_k ~ InvGamma(1/2, 1 / A_k^2), Omega = T Omega_c T', with
# nu = `random_covariance_prior_df` (a whole number >= 1);
# `random_covariance_prior_scale` is then not used and may be NULL.
# The exact routine has only the inverse Wishart.
native_demography_mixed <- function(group_index, n_groups, response,
                                    design_matrix, random_design_matrix,
                                    start_coefficients, start_random_effects,
                                    start_random_covariance, start_variance,
                                    prior_mean, prior_covariance,
                                    random_covariance_prior_df,
                                    random_covariance_prior_scale,
                                    prior_shape, prior_rate,
                                    iterations, thinning, burn_in,
                                    seed, verbose = 0L, engine = "exact",
                                    threads = 1L,
                                    keep_random_effect_draws = TRUE,
                                    random_sd_prior_scale = NULL,
                                    random_sd_prior_transform = NULL) {
  settings <- check_settings(iterations, thinning, burn_in)
  design_matrix <- check_design(design_matrix, "design_matrix")
  n <- nrow(design_matrix)
  p <- ncol(design_matrix)
  if (n < 1) abort_argument("design_matrix", "a matrix with at least one row")
  random_design_matrix <- check_design(random_design_matrix,
    "random_design_matrix", rows = n)
  q <- ncol(random_design_matrix)
  n_groups <- check_whole(n_groups, "n_groups", minimum = 0)
  group_index <- check_group_index(group_index, n, n_groups)
  response <- check_finite_numeric(response, "response", length = n)
  start_coefficients <- check_finite_numeric(start_coefficients,
    "start_coefficients", length = p)
  start_random_effects <- check_random_effects(start_random_effects,
    n_groups, q)
  start_random_covariance <- check_covariance(start_random_covariance,
    "start_random_covariance", q)
  start_variance <- check_positive(start_variance, "start_variance")
  prior_mean <- check_finite_numeric(prior_mean, "prior_mean", length = p)
  prior_covariance <- check_covariance(prior_covariance, "prior_covariance", p)
  random_covariance_prior_df <- check_whole(random_covariance_prior_df,
    "random_covariance_prior_df", minimum = 0,
    maximum = .Machine$integer.max - n_groups)
  if (is.null(random_covariance_prior_scale) &&
        !is.null(random_sd_prior_scale)) {
    random_covariance_prior_scale <- diag(q)
  }
  random_covariance_prior_scale <- check_covariance(
    random_covariance_prior_scale, "random_covariance_prior_scale", q)
  prior_shape <- check_positive(prior_shape, "prior_shape")
  prior_rate <- check_positive(prior_rate, "prior_rate")
  seed <- check_seed(seed)
  verbose <- check_verbose(verbose)
  engine <- check_engine(engine)
  threads <- check_threads(threads)
  check_flag(keep_random_effect_draws, "keep_random_effect_draws")
  hierarchical <- NULL
  if (!is.null(random_sd_prior_scale)) {
    if (engine != "fast") {
      abort_argument("random_sd_prior_scale",
        "NULL with the exact engine, which has no hierarchical prior")
    }
    random_sd_prior_scale <- check_finite_numeric(random_sd_prior_scale,
      "random_sd_prior_scale", length = q)
    if (any(random_sd_prior_scale <= 0) ||
          any(!is.finite(random_sd_prior_scale^-2))) {
      abort_argument("random_sd_prior_scale", sprintf(
        "%d positive numbers whose reciprocal squares are finite", q))
    }
    check_whole(random_covariance_prior_df, "random_covariance_prior_df",
      minimum = 1, maximum = .Machine$integer.max - n_groups - q)
    transform <- random_sd_prior_transform %||% diag(q)
    if (!is.numeric(transform) || !is.matrix(transform) ||
          !all(dim(transform) == q) || !all_finite(transform) ||
          rcond(transform) < .Machine$double.eps) {
      abort_argument("random_sd_prior_transform", sprintf(
        "NULL or an invertible %d x %d matrix", q, q))
    }
    storage.mode(transform) <- "double"
    hierarchical <- list(random_covariance_prior_family = 1L,
      random_sd_prior_scale = as.double(random_sd_prior_scale),
      random_sd_prior_transform = transform)
  }

  n_retained <- settings$n_retained
  coefficient_draws <- matrix(0, n_retained, p)
  coefficient_draws[1, ] <- start_coefficients
  # The fast routine builds the array of every draw of the random effects
  # itself from their first draw, the start (on 10^4 groups the array has
  # 10^7 elements).
  random_effect_draws <- array(start_random_effects, c(1L, n_groups, q))
  if (engine == "exact") {
    random_effect_draws <- array(0, c(n_retained, n_groups, q))
    random_effect_draws[1, , ] <- start_random_effects
  }
  random_covariance_draws <- matrix(0, n_retained, q * q)
  random_covariance_draws[1, ] <- start_random_covariance
  variance_draws <- double(n_retained)
  variance_draws[1] <- start_variance
  keep <- if (engine == "fast" && !keep_random_effect_draws) {
    list(keep_random_effect_draws = 0L)
  }
  result <- do.call(call_native, c(list(engine, C_demography_mixed,
    C_fast_demography_mixed, threads,
    iterations = settings$iterations,
    thinning = settings$thinning,
    burn_in = settings$burn_in,
    n_observations = as.integer(n),
    n_groups = n_groups,
    n_covariates = as.integer(p),
    n_random_effects = as.integer(q),
    group_index = group_index,
    response = response,
    design_matrix = design_matrix,
    random_design_matrix = random_design_matrix,
    coefficient_draws = coefficient_draws,
    random_effect_draws = random_effect_draws,
    random_covariance_draws = random_covariance_draws,
    variance_draws = variance_draws,
    coefficient_prior_mean = prior_mean,
    coefficient_prior_covariance = prior_covariance,
    random_covariance_prior_df = as.double(random_covariance_prior_df),
    random_covariance_prior_scale = random_covariance_prior_scale,
    variance_prior_shape = prior_shape,
    variance_prior_rate = prior_rate,
    deviance_draws = double(n_retained),
    fitted_mean = double(n),
    seed = seed,
    verbose = verbose), keep, hierarchical))
  coefficient_draws <- result$coefficient_draws
  colnames(coefficient_draws) <- colnames(design_matrix)
  effects <- if (keep_random_effect_draws) {
    list(random_effect_draws = result$random_effect_draws)
  } else {
    list(last_random_effects = last_draw_of_effects(
      result$random_effect_draws, n_groups, q))
  }
  c(list(coefficient_draws = coefficient_draws), effects, list(
    random_covariance_draws = result$random_covariance_draws,
    variance_draws = result$variance_draws,
    deviance_draws = result$deviance_draws,
    fitted_mean = result$fitted_mean))
}

# The n_groups x q matrix of the last row of a draws x n_groups x q array.
last_draw_of_effects <- function(draws, n_groups, q) {
  if (n_groups == 0) return(matrix(0, 0, q))
  rows <- length(draws) %/% (n_groups * q)
  matrix(array(draws, c(rows, n_groups, q))[rows, , ], n_groups, q)
}

# Whole-number group indices, one per observation; indices outside
# 0 ... n_groups - 1 are allowed but announced. An integer vector without
# NA is whole as it is, which spares three passes over the indices.
check_group_index <- function(group_index, n, n_groups) {
  whole <- function(x) {
    is.integer(x) || (all_finite(x) && all(x == round(x)) &&
      all(abs(x) <= .Machine$integer.max))
  }
  if (!is.numeric(group_index) || length(group_index) != n ||
        anyNA(group_index) || !whole(group_index)) {
    abort_argument("group_index", sprintf(
      "%d whole numbers (0-based group indices)", n))
  }
  group_index <- as.integer(group_index)
  outside <- if (n == 0 || (min(group_index) >= 0L &&
                              max(group_index) < n_groups)) {
    0L
  } else {
    sum(group_index < 0L | group_index >= n_groups)
  }
  if (outside > 0) {
    warning(sprintf(paste0("%d observation%s in no group (`group_index` ",
      "outside 0 ... `n_groups` - 1) and take%s part in no update"), outside,
      if (outside == 1) " is" else "s are", if (outside == 1) "s" else ""),
      call. = FALSE)
  }
  group_index
}

check_random_effects <- function(x, n_groups, q) {
  if (is.null(dim(x)) && q == 1 && length(x) == n_groups) {
    x <- matrix(x, n_groups, 1)
  }
  if (!is.matrix(x) || !all(dim(x) == c(n_groups, q))) {
    abort_argument("start_random_effects", sprintf(
      "a %d x %d matrix (groups by random effects)", n_groups, q))
  }
  check_finite_numeric(x, "start_random_effects")
}
