# The three models as generative programs and as fits, shared by the
# calibration (sbc.R) and joint-distribution (geweke.R) studies and by the
# reduced calibration test of the test suite.
#
# A model object is a list with
#   name, label             its key and a readable description
#   fault                   "none", or the name of the fault (below)
#   draw_design()           covariates, intervals, groups: drawn apart from
#                           the parameters, so every study conditions on them
#   draw_prior()            one draw of every parameter from its prior
#   draw_data(design, par)  the data given the parameters
#   start                   the fixed starting state of a calibration fit
#   fit(design, data, start, iterations, thinning, burn_in, seed)
#                           the retained states, as a list of parameter sets
#   track(par)              the named quantities that calibration ranks
#   statistics(design, data, par)
#                           the named test functions of the joint study:
#                           functions of the parameters with finite
#                           moments, and functions of parameters and data
# where a parameter set is a list(beta, sigma2, omega, effects) holding what
# the model has.
#
# `fault` names a deliberately wrong sampler, emulated by what the fit hands
# to the compiled sampler (the compiled code is never altered), so that the
# studies can show that they detect it:
#   "integer_half_shape"  the residual-variance shape adds floor(n / 2)
#                         instead of n / 2 (a prior shape lowered by 1/2 on
#                         data with an odd number of observations)
#   "prior_mean_dropped"  the coefficient update ignores the prior mean
#   "omega_scale_unscaled" the random-effect covariance update uses S
#                         instead of nu * S as the prior scale matrix
#   "interval_ignored"    the deforestation likelihood takes every interval
#                         as 1

quiet <- function(expr) {
  value <- NULL
  utils::capture.output(value <- expr)
  value
}

draw_inverse_wishart <- function(df, scale) {
  solve(stats::rWishart(1, df, solve(scale))[, , 1])
}

draw_inverse_gamma <- function(shape, rate) 1 / stats::rgamma(1, shape, rate)

draw_normal <- function(mean, covariance) {
  as.vector(mean + t(chol(covariance)) %*% stats::rnorm(length(mean)))
}

new_seed <- function() sample.int(.Machine$integer.max, 1)

coefficient_names <- function(p) sprintf("beta[%d]", seq_len(p))

# The shape handed to the sampler: the prior's, or for the integer-half
# fault the one that turns n / 2 + shape into floor(n / 2) + shape.
sampler_shape <- function(prior_shape, n, fault) {
  if (identical(fault, "integer_half_shape")) prior_shape - (n %% 2) / 2
  else prior_shape
}

check_fault <- function(fault, allowed) {
  if (!fault %in% c("none", allowed)) {
    stop(sprintf("`fault` must be one of %s, not \"%s\"",
      paste0("\"", c("none", allowed), "\"", collapse = ", "), fault),
      call. = FALSE)
  }
  fault
}

# Logistic exposure model: unit i is lost over its interval T_i with
# probability 1 - (1 - invlogit(x_i b))^T_i; b ~ N(mu, Sigma). `kernel`
# picks the fast engine's kernel (NULL: the engine's default); the
# independence proposal of the mixture is centred at the prior mean, the
# same for every call, so that a chain of calls is one kernel.
deforestation_model <- function(n, prior_mean, prior_covariance,
                                fault = "none", engine = "exact",
                                kernel = NULL) {
  fault <- check_fault(fault, "interval_ignored")
  p <- length(prior_mean)
  loss_probability <- function(design, beta) {
    theta <- stats::plogis(as.vector(design$x %*% beta))
    1 - (1 - theta)^design$interval
  }
  list(
    name = "deforestation",
    fault = fault,
    label = sprintf("deforestation, n = %d, p = %d", n, p),
    draw_design = function() {
      covariates <- matrix(stats::rnorm(n * (p - 1)), n, p - 1)
      list(x = cbind(1, covariates),
        interval = sample(seq(1, 10, by = 0.5), n, replace = TRUE))
    },
    draw_prior = function() {
      list(beta = draw_normal(prior_mean, prior_covariance))
    },
    draw_data = function(design, par) {
      as.integer(stats::runif(n) < loss_probability(design, par$beta))
    },
    start = list(beta = prior_mean),
    fit = function(design, data, start, iterations, thinning, burn_in,
                   seed) {
      interval <- if (fault == "interval_ignored") rep(1, n) else
        design$interval
      # The proposal's base variance is the prior covariance, so its shape
      # is half of it; burn-in (when there is one) tunes the scale from 1.
      result <- quiet(sylvetra:::run_native_model("deforestation",
        outcome = data, design_matrix = design$x, interval = interval,
        proposal_scale = 1, base_variance = prior_covariance,
        start = start$beta, prior_mean = prior_mean,
        prior_covariance = prior_covariance, iterations = iterations,
        thinning = thinning, burn_in = burn_in, seed = seed, engine = engine,
        kernel = kernel, proposal_centre = prior_mean))
      lapply(seq_len(nrow(result$coefficient_draws)), function(k) {
        list(beta = unname(result$coefficient_draws[k, ]))
      })
    },
    track = function(par) {
      stats::setNames(par$beta, coefficient_names(p))
    },
    statistics = function(design, data, par) {
      loss <- loss_probability(design, par$beta)
      c(stats::setNames(par$beta, coefficient_names(p)),
        stats::setNames(par$beta^2, sprintf("beta[%d]^2", seq_len(p))),
        "mean outcome" = mean(data),
        "log-likelihood / n" = mean(data * log(loss) +
          (1 - data) * log1p(-loss)))
    }
  )
}

# Normal linear regression: y ~ N(X b, s2), b ~ N(m0, C0),
# s2 ~ InvGamma(a0, rate d0).
fixed_model <- function(n, prior_mean, prior_covariance, prior_shape,
                        prior_rate, fault = "none", engine = "exact") {
  fault <- check_fault(fault, c("integer_half_shape", "prior_mean_dropped"))
  p <- length(prior_mean)
  fit_mean <- if (fault == "prior_mean_dropped") 0 * prior_mean else
    prior_mean
  fit_shape <- sampler_shape(prior_shape, n, fault)
  list(
    name = "fixed",
    fault = fault,
    label = sprintf("demography fixed, n = %d, p = %d, E(sigma2) = %.3g", n,
      p, prior_rate / (prior_shape - 1)),
    draw_design = function() {
      list(x = cbind(1, matrix(stats::rnorm(n * (p - 1)), n, p - 1)))
    },
    draw_prior = function() {
      list(beta = draw_normal(prior_mean, prior_covariance),
        sigma2 = draw_inverse_gamma(prior_shape, prior_rate))
    },
    draw_data = function(design, par) {
      as.vector(design$x %*% par$beta) + sqrt(par$sigma2) * stats::rnorm(n)
    },
    start = list(beta = prior_mean,
      sigma2 = prior_rate / (prior_shape + 1)),
    fit = function(design, data, start, iterations, thinning, burn_in,
                   seed) {
      result <- quiet(sylvetra:::run_native_model("demography_fixed",
        response = data, design_matrix = design$x,
        start_coefficients = start$beta, start_variance = start$sigma2,
        prior_mean = fit_mean, prior_covariance = prior_covariance,
        prior_shape = fit_shape, prior_rate = prior_rate,
        iterations = iterations, thinning = thinning, burn_in = burn_in,
        seed = seed, engine = engine))
      lapply(seq_along(result$variance_draws), function(k) {
        list(beta = unname(result$coefficient_draws[k, ]),
          sigma2 = result$variance_draws[k])
      })
    },
    track = function(par) {
      c(stats::setNames(par$beta, coefficient_names(p)),
        sigma2 = par$sigma2)
    },
    statistics = function(design, data, par) {
      residual <- data - as.vector(design$x %*% par$beta)
      c(stats::setNames(par$beta, coefficient_names(p)),
        stats::setNames(par$beta^2, sprintf("beta[%d]^2", seq_len(p))),
        "log sigma2" = log(par$sigma2),
        "(log sigma2)^2" = log(par$sigma2)^2,
        "mean residual^2 / sigma2" = mean(residual^2) / par$sigma2,
        "mean response" = mean(data))
    }
  )
}

# Normal linear mixed model: y_j ~ N(x_j b + w_j u_g(j), s2) with the random
# design w_j = (1, x_j2, ...) of the first q columns of x;
# u_g ~ N_q(0, Omega), Omega ~ InvWishart(nu, nu S), b ~ N(m0, C0),
# s2 ~ InvGamma(a0, rate d0). `group_sizes` gives the number of
# observations of each group; nu is a whole number, as the sampler takes
# its posterior degrees of freedom G + nu as one. With `sd_scale` (the A_k)
# Omega has Huang and Wand's prior instead (fast engine only), on the
# effects c = T^-1 u for the map T `transform`: Omega = T Omega_c T',
# Omega_c | a ~ InvWishart(nu + q - 1, 2 nu diag(1 / a)),
# a_k ~ InvGamma(1/2, 1 / A_k^2); `prior_scale` is then not used. Its fault
# `sd_scale_squared` hands the sampler A_k^2 for A_k, `transform_dropped`
# the identity for T. `mixing` picks the fast sampler's moves (NULL for its
# default).
mixed_model <- function(group_sizes, q, prior_mean, prior_covariance,
                        prior_df, prior_scale, prior_shape, prior_rate,
                        fault = "none", engine = "exact", sd_scale = NULL,
                        transform = diag(q), mixing = NULL) {
  fault <- check_fault(fault, c("integer_half_shape", "omega_scale_unscaled",
    "sd_scale_squared", "transform_dropped"))
  hierarchical <- !is.null(sd_scale)
  if (hierarchical) prior_scale <- diag(q)
  fit_sd_scale <- if (fault == "sd_scale_squared") sd_scale^2 else sd_scale
  fit_transform <- if (fault == "transform_dropped") diag(q) else transform
  p <- length(prior_mean)
  n_groups <- length(group_sizes)
  n <- sum(group_sizes)
  group <- rep(seq_len(n_groups), group_sizes)
  fit_scale <- if (fault == "omega_scale_unscaled") prior_scale / prior_df
    else prior_scale
  fit_shape <- sampler_shape(prior_shape, n, fault)
  linear_predictor <- function(design, par) {
    as.vector(design$x %*% par$beta +
      rowSums(design$w * par$effects[group, , drop = FALSE]))
  }
  list(
    name = "mixed",
    fault = fault,
    label = sprintf(paste("demography mixed, n = %d, G = %d, q = %d,",
      "E(sigma2) = %.3g"), n, n_groups, q, prior_rate / (prior_shape - 1)),
    draw_design = function() {
      x <- cbind(1, matrix(stats::rnorm(n * (p - 1)), n, p - 1))
      list(x = x, w = x[, seq_len(q), drop = FALSE])
    },
    draw_prior = function() {
      omega <- if (hierarchical) {
        a <- 1 / stats::rgamma(q, 0.5, 1 / sd_scale^2)
        transform %*% draw_inverse_wishart(prior_df + q - 1,
          diag(2 * prior_df / a, q)) %*% t(transform)
      } else {
        draw_inverse_wishart(prior_df, prior_df * prior_scale)
      }
      effects <- matrix(stats::rnorm(n_groups * q), n_groups, q) %*%
        chol(omega)
      list(beta = draw_normal(prior_mean, prior_covariance),
        sigma2 = draw_inverse_gamma(prior_shape, prior_rate),
        omega = omega, effects = effects)
    },
    draw_data = function(design, par) {
      linear_predictor(design, par) + sqrt(par$sigma2) * stats::rnorm(n)
    },
    start = list(beta = prior_mean,
      sigma2 = prior_rate / (prior_shape + 1),
      omega = prior_scale, effects = matrix(0, n_groups, q)),
    fit = function(design, data, start, iterations, thinning, burn_in,
                   seed) {
      result <- quiet(sylvetra:::run_native_model("demography_mixed",
        group_index = group - 1L, n_groups = n_groups, response = data,
        design_matrix = design$x, random_design_matrix = design$w,
        start_coefficients = start$beta, start_random_effects = start$effects,
        start_random_covariance = start$omega, start_variance = start$sigma2,
        prior_mean = prior_mean, prior_covariance = prior_covariance,
        random_covariance_prior_df = prior_df,
        random_covariance_prior_scale = fit_scale, prior_shape = fit_shape,
        prior_rate = prior_rate, iterations = iterations, thinning = thinning,
        burn_in = burn_in, seed = seed, engine = engine,
        random_sd_prior_scale = fit_sd_scale,
        random_sd_prior_transform = if (hierarchical) fit_transform,
        mixing = mixing))
      lapply(seq_along(result$variance_draws), function(k) {
        list(beta = unname(result$coefficient_draws[k, ]),
          sigma2 = result$variance_draws[k],
          omega = matrix(result$random_covariance_draws[k, ], q, q),
          effects = matrix(result$random_effect_draws[k, , ], n_groups, q))
      })
    },
    track = function(par) {
      lower <- which(lower.tri(par$omega, diag = TRUE), arr.ind = TRUE)
      c(stats::setNames(par$beta, coefficient_names(p)),
        sigma2 = par$sigma2,
        stats::setNames(par$omega[lower],
          sprintf("Omega[%d,%d]", lower[, 1], lower[, 2])),
        stats::setNames(par$effects[1, ], sprintf("u[1,%d]", seq_len(q))))
    },
    statistics = function(design, data, par) {
      residual <- data - linear_predictor(design, par)
      spread <- sqrt(diag(par$omega))
      # Each effect over its own standard deviation is standard normal.
      standardised <- par$effects[1, ] / spread
      correlation <- if (q > 1) {
        c("Omega[2,1] / sqrt(Omega[1,1] Omega[2,2])" =
          par$omega[2, 1] / (spread[1] * spread[2]))
      }
      c(stats::setNames(par$beta, coefficient_names(p)),
        stats::setNames(par$beta^2, sprintf("beta[%d]^2", seq_len(p))),
        "log sigma2" = log(par$sigma2),
        "(log sigma2)^2" = log(par$sigma2)^2,
        stats::setNames(log(diag(par$omega)),
          sprintf("log Omega[%d,%d]", seq_len(q), seq_len(q))),
        correlation,
        stats::setNames(standardised,
          sprintf("u[1,%d] / sqrt(Omega[%d,%d])", seq_len(q), seq_len(q),
            seq_len(q))),
        stats::setNames(standardised^2,
          sprintf("(u[1,%d] / sqrt(Omega[%d,%d]))^2", seq_len(q),
            seq_len(q), seq_len(q))),
        "mean residual^2 / sigma2" = mean(residual^2) / par$sigma2,
        "mean response" = mean(data))
    }
  )
}

# The settings of both studies: small data sets, where the variance
# posterior depends on every half observation (odd n), and moderate ones,
# with residual variances well away from 1 (prior means 4 and 0.25).
# `engine` picks the compiled samplers that fit them.
validation_settings <- function(engine = "exact") {
  slope_covariance <- matrix(c(0.5, -0.1, -0.1, 0.3), 2, 2)
  random_scale <- matrix(c(0.5, 0.1, 0.1, 0.25), 2, 2)
  c(list(
    deforestation_small = deforestation_model(15, c(-2, 0.5),
      slope_covariance, engine = engine),
    deforestation_moderate = deforestation_model(200, c(-2.5, 0.5, -0.3),
      diag(c(0.5, 0.3, 0.3)), engine = engine),
    fixed_small_wide = fixed_model(5, c(1, -0.5),
      matrix(c(2, 0.5, 0.5, 1), 2, 2), prior_shape = 3, prior_rate = 8, engine = engine),
    fixed_small_narrow = fixed_model(7, c(1, -0.5),
      matrix(c(0.5, 0.1, 0.1, 0.3), 2, 2), prior_shape = 3,
      prior_rate = 0.5, engine = engine),
    fixed_moderate = fixed_model(41, c(0, 1, -1), diag(c(4, 1, 1)),
      prior_shape = 3, prior_rate = 8, engine = engine),
    mixed_small_slopes = mixed_model(c(1, 2, 2, 3, 3), q = 2, c(1, -0.5),
      matrix(c(1, 0.2, 0.2, 0.5), 2, 2), prior_df = 6,
      prior_scale = random_scale, prior_shape = 3, prior_rate = 8, engine = engine),
    mixed_small_intercepts = mixed_model(c(1, 1, 2, 2, 2, 3, 2), q = 1,
      c(0.5, 1), diag(c(1, 0.5)), prior_df = 3, prior_scale = matrix(0.5),
      prior_shape = 4, prior_rate = 0.75, engine = engine),
    mixed_moderate = mixed_model(rep(c(6, 7), c(10, 5)), q = 2,
      c(1, -0.5), matrix(c(1, 0.2, 0.2, 0.5), 2, 2), prior_df = 6,
      prior_scale = random_scale, prior_shape = 3, prior_rate = 0.5, engine = engine)
  ), if (engine == "fast") hierarchical_settings())
}

# The fast engine's hierarchical prior of the group-effect covariance
# (Huang and Wand's, nu = 2), on effects of a reparametrised design, with
# half-t scales on both sides of 1.
hierarchical_settings <- function(fault = "none", mixing = NULL) {
  slope_covariance <- matrix(c(1, 0.2, 0.2, 0.5), 2, 2)
  transform <- matrix(c(1, 0, -0.5, 1), 2)
  list(
    mixed_hierarchical_small = mixed_model(c(1, 2, 2, 3, 3), q = 2,
      c(1, -0.5), slope_covariance, prior_df = 2, prior_scale = NULL,
      prior_shape = 3, prior_rate = 8, fault = fault, engine = "fast",
      sd_scale = c(0.5, 2), transform = transform, mixing = mixing),
    mixed_hierarchical_moderate = mixed_model(rep(c(6, 7), c(10, 5)),
      q = 2, c(1, -0.5), slope_covariance, prior_df = 2,
      prior_scale = NULL, prior_shape = 3, prior_rate = 0.5, fault = fault,
      engine = "fast", sd_scale = c(0.5, 2), transform = transform,
      mixing = mixing)
  )
}

# Deliberately wrong samplers on small data sets, where each fault shows
# most: the power check of both studies. With `faulty = FALSE` the same
# settings with the correct sampler, for comparison. `engine` as above.
fault_settings <- function(faulty = TRUE, engine = "exact") {
  slope_covariance <- matrix(c(0.5, -0.1, -0.1, 0.3), 2, 2)
  fault <- function(name) if (faulty) name else "none"
  c(list(
    deforestation_interval_ignored = deforestation_model(15, c(-2, 0.5),
      slope_covariance, fault = fault("interval_ignored"), engine = engine),
    fixed_integer_half_shape = fixed_model(7, c(1, -0.5),
      slope_covariance, prior_shape = 1.5, prior_rate = 0.25,
      fault = fault("integer_half_shape"), engine = engine),
    fixed_prior_mean_dropped = fixed_model(3, c(1, -0.5),
      slope_covariance, prior_shape = 3, prior_rate = 8,
      fault = fault("prior_mean_dropped"), engine = engine),
    mixed_integer_half_shape = mixed_model(c(1, 2, 2, 2), q = 1,
      c(0.5, 1), diag(c(1, 0.5)), prior_df = 3, prior_scale = matrix(0.5),
      prior_shape = 1.5, prior_rate = 0.75,
      fault = fault("integer_half_shape"), engine = engine),
    mixed_omega_scale_unscaled = mixed_model(c(1, 1, 2, 2, 2, 3, 2),
      q = 1, c(0.5, 1), diag(c(1, 0.5)), prior_df = 3,
      prior_scale = matrix(0.5), prior_shape = 4, prior_rate = 0.75,
      fault = fault("omega_scale_unscaled"), engine = engine)
  ), if (engine == "fast") list(
    mixed_sd_scale_squared = hierarchical_settings(
      fault("sd_scale_squared"))$mixed_hierarchical_small,
    mixed_transform_dropped = hierarchical_settings(
      fault("transform_dropped"))$mixed_hierarchical_small))
}

# Logistic exposure model with group effects (fast engine only): unit j of
# group g(j) is lost over its interval T_j with probability
# 1 - (1 - invlogit(x_j b + z_j u_g(j)))^T_j, z_j the first q columns of
# x_j; u_g ~ N_q(0, Omega) under Huang and Wand's prior as for the mixed
# model (`sd_scale` the A_k, `transform` the map T), b ~ N(m0, C0).
# `group_sizes` gives the units of each group. Its fault
# `interval_ignored` takes every interval as 1.
deforestation_groups_model <- function(group_sizes, q,
                                       prior_mean = c(-2, 0.5),
                                       prior_covariance = diag(c(0.5, 0.3)),
                                       prior_df = 2,
                                       sd_scale = c(0.7, 0.4)[seq_len(q)],
                                       transform = diag(q),
                                       fault = "none") {
  fault <- check_fault(fault, "interval_ignored")
  p <- length(prior_mean)
  n_groups <- length(group_sizes)
  n <- sum(group_sizes)
  group <- rep(seq_len(n_groups), group_sizes)
  linear_predictor <- function(design, par) {
    as.vector(design$x %*% par$beta +
      rowSums(design$z * par$effects[group, , drop = FALSE]))
  }
  loss_probability <- function(design, par) {
    1 - (1 - stats::plogis(linear_predictor(design, par)))^design$interval
  }
  list(
    name = "deforestation_groups",
    fault = fault,
    label = sprintf("deforestation with group effects, n = %d, G = %d, q = %d",
      n, n_groups, q),
    draw_design = function() {
      x <- cbind(1, matrix(stats::rnorm(n * (p - 1)), n, p - 1))
      list(x = x, z = x[, seq_len(q), drop = FALSE],
        interval = sample(seq(1, 10, by = 0.5), n, replace = TRUE))
    },
    draw_prior = function() {
      a <- 1 / stats::rgamma(q, 0.5, 1 / sd_scale^2)
      omega <- transform %*% draw_inverse_wishart(prior_df + q - 1,
        diag(2 * prior_df / a, q)) %*% t(transform)
      effects <- matrix(stats::rnorm(n_groups * q), n_groups, q) %*%
        chol(omega)
      list(beta = draw_normal(prior_mean, prior_covariance), omega = omega,
        effects = effects)
    },
    draw_data = function(design, par) {
      as.integer(stats::runif(n) < loss_probability(design, par))
    },
    start = list(beta = prior_mean, omega = diag(sd_scale^2, q),
      effects = matrix(0, n_groups, q)),
    fit = function(design, data, start, iterations, thinning, burn_in,
                   seed) {
      interval <- if (fault == "interval_ignored") rep(1, n) else
        design$interval
      result <- quiet(sylvetra:::run_native_model("deforestation_groups",
        outcome = data, design_matrix = design$x, interval = interval,
        term_index = matrix(group - 1L), term_designs = list(design$z),
        term_groups = n_groups, prior_mean = prior_mean,
        prior_covariance = prior_covariance,
        covariance_prior = list(list(family = "huang_wand", df = prior_df,
          sd_scale = sd_scale, transform = transform)),
        start = start$beta, start_effects = as.vector(start$effects),
        start_covariance = list(start$omega), iterations = iterations,
        thinning = thinning, burn_in = burn_in, seed = seed,
        engine = "fast"))
      lapply(seq_len(nrow(result$coefficient_draws)), function(k) {
        list(beta = unname(result$coefficient_draws[k, ]),
          omega = matrix(result$covariance_draws[k, ], q, q),
          effects = matrix(result$effect_draws[k, ], n_groups, q))
      })
    },
    track = function(par) {
      c(stats::setNames(par$beta, coefficient_names(p)),
        stats::setNames(sqrt(diag(par$omega)),
          sprintf("sd[%d]", seq_len(q))),
        stats::setNames(par$effects[1, ], sprintf("u[1,%d]", seq_len(q))))
    },
    statistics = function(design, data, par) {
      loss <- loss_probability(design, par)
      spread <- sqrt(diag(par$omega))
      standardised <- par$effects[1, ] / spread
      c(stats::setNames(par$beta, coefficient_names(p)),
        stats::setNames(par$beta^2, sprintf("beta[%d]^2", seq_len(p))),
        stats::setNames(log(diag(par$omega)),
          sprintf("log Omega[%d,%d]", seq_len(q), seq_len(q))),
        stats::setNames(standardised,
          sprintf("u[1,%d] / sqrt(Omega[%d,%d])", seq_len(q), seq_len(q),
            seq_len(q))),
        stats::setNames(standardised^2,
          sprintf("(u[1,%d] / sqrt(Omega[%d,%d]))^2", seq_len(q),
            seq_len(q), seq_len(q))),
        "mean outcome" = mean(data),
        "log-likelihood / n" = mean(ifelse(data == 1, log(loss),
          log1p(-loss))))
    }
  )
}
