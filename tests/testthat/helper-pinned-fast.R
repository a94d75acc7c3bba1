# The battery of fast-engine runs whose outputs are pinned bit for bit, on
# the data of the exact battery (helper-pinned.R). Every case is a
# function of the number of threads returning the named outputs of one
# native call; the draws must not depend on the threads, so one recorded
# digest per output stands for every thread count. The digests live in
# fixtures/pinned-fast-outputs.csv.

pinned_fast_seeds <- c(1, 2^31 + 5)

pinned_fast_settings <- list(c(iterations = 1000, thinning = 1, burn_in = 500),
  c(iterations = 1200, thinning = 7, burn_in = 350))

pinned_fast_cases <- function() {
  cases <- list()
  deforestation_data <- pinned_deforestation_data()
  demography_data <- pinned_demography_data()
  for (s in seq_along(pinned_fast_settings)) for (seed in pinned_fast_seeds) {
    setting <- pinned_fast_settings[[s]]
    suffix <- sprintf("settings%d/seed%.0f", s, seed)
    for (data_name in names(deforestation_data)) {
      name <- sprintf("fast_deforestation/%s/%s", data_name, suffix)
      cases[[name]] <- pinned_fast_deforestation_case(
        deforestation_data[[data_name]], setting, seed)
    }
    for (data_name in names(demography_data)) {
      d <- demography_data[[data_name]]
      name <- sprintf("fast_demography_fixed/%s/%s", data_name, suffix)
      cases[[name]] <- pinned_fast_fixed_case(d, setting, seed)
      name <- sprintf("fast_demography_mixed/%s/%s", data_name, suffix)
      cases[[name]] <- pinned_fast_mixed_case(d, setting, seed)
    }
  }
  # The hierarchical prior of the group-effect covariance, with and without
  # a transform of the effects, and a chain keeping only its last effects.
  for (data_name in names(demography_data)) {
    d <- demography_data[[data_name]]
    q <- ncol(d$w)
    transform <- diag(q)
    transform[upper.tri(transform)] <- 0.5
    variants <- list(
      hierarchical = list(random_sd_prior_scale = seq(1, 0.5, length.out = q)),
      hierarchical_transform = list(random_sd_prior_scale = rep(2, q),
        random_sd_prior_transform = transform * 1.5),
      last_effects = list(keep_random_effect_draws = FALSE))
    for (variant in names(variants)) {
      name <- sprintf("fast_demography_mixed/%s/%s/settings1/seed%.0f",
        data_name, variant, pinned_fast_seeds[[2]])
      cases[[name]] <- pinned_fast_mixed_case(d, pinned_fast_settings[[1]],
        pinned_fast_seeds[[2]], variants[[variant]])
    }
  }
  # Data of several blocks of rows, so that two threads share the sums.
  large <- pinned_fast_large_data()
  setting <- c(iterations = 300, thinning = 2, burn_in = 100)
  seed <- pinned_fast_seeds[[1]]
  cases[["fast_deforestation/large/seed1"]] <- pinned_fast_deforestation_case(
    large$deforestation, setting, seed)
  # The mixture kernel, its independence proposal centred away from the
  # start.
  for (s in seq_along(pinned_fast_settings)) {
    seed <- pinned_fast_seeds[[s]]
    for (data_name in names(deforestation_data)) {
      name <- sprintf("fast_deforestation/mixture/%s/settings%d/seed%.0f",
        data_name, s, seed)
      cases[[name]] <- pinned_fast_deforestation_case(
        deforestation_data[[data_name]], pinned_fast_settings[[s]], seed,
        kernel = "mixture")
    }
  }
  seed <- pinned_fast_seeds[[1]]
  cases[["fast_deforestation/mixture/large/seed1"]] <-
    pinned_fast_deforestation_case(large$deforestation, setting, seed,
      kernel = "mixture")
  cases[["fast_demography_fixed/large/seed1"]] <- pinned_fast_fixed_case(
    large$demography, setting, seed)
  cases[["fast_demography_mixed/large/seed1"]] <- pinned_fast_mixed_case(
    large$demography, setting, seed)
  cases[["fast_demography_mixed/large/hierarchical/seed1"]] <-
    pinned_fast_mixed_case(large$demography, setting, seed,
      list(random_sd_prior_scale = c(1, 0.5)))
  # Group effects in the deforestation model: a term with a slope under
  # the hierarchical prior, two terms under the inverse Wishart, and data
  # whose groups and units both fill several blocks, so that two threads
  # share the steps of the groups and the sums over units.
  groups <- pinned_fast_groups_data()
  for (name in names(groups)) {
    cases[[sprintf("fast_deforestation_groups/%s/seed1", name)]] <-
      pinned_fast_groups_case(groups[[name]], setting, seed)
  }
  cases
}

pinned_fast_groups_data <- function() {
  large <- pinned_fast_large_data()
  d <- large$deforestation
  g <- large$demography$group_index
  slope <- list(outcome = d$outcome, x = d$x, interval = d$interval,
    index = matrix(g), designs = list(d$x[, 1:2]), groups = 40L,
    prior = list(list(family = "huang_wand", df = 2, sd_scale = c(1, 0.5),
      transform = matrix(c(1, 0, -0.1, 1), 2))))
  second <- g %% 7L
  crossed <- list(outcome = d$outcome, x = d$x, interval = d$interval,
    index = cbind(g, second), designs = list(d$x[, 1, drop = FALSE],
      d$x[, 1, drop = FALSE]), groups = c(40L, 7L),
    prior = list(list(family = "inverse_wishart", df = 2, scale = 0.5),
      list(family = "inverse_wishart", df = 2, scale = 0.25)))
  set.seed(404)
  n <- 20000
  x <- cbind(1, rnorm(n))
  index <- sample(0:599, n, replace = TRUE)
  effects <- rnorm(600, sd = 0.5)
  theta <- plogis(drop(x %*% c(-2, 0.4)) + effects[index + 1])
  interval <- runif(n, 1, 4)
  threads <- list(outcome = rbinom(n, 1, 1 - (1 - theta)^interval), x = x,
    interval = interval, index = matrix(index), designs = list(x[, 1, drop = FALSE]),
    groups = 600L, prior = list(list(family = "huang_wand", df = 2,
      sd_scale = 1, transform = matrix(1))))
  list(slope = slope, crossed = crossed, threads = threads)
}

pinned_fast_groups_case <- function(d, setting, seed) {
  force(setting)
  force(seed)
  p <- ncol(d$x)
  function(threads) {
    sylvetra:::run_native_model("deforestation_groups", outcome = d$outcome,
      design_matrix = d$x, interval = d$interval, term_index = d$index,
      term_designs = d$designs, term_groups = d$groups,
      prior_mean = rep(0.1, p), prior_covariance = diag(p) * 4,
      covariance_prior = d$prior, start = seq(-0.5, 0.5, length.out = p),
      start_covariance = lapply(d$designs, function(w) diag(0.3, ncol(w))),
      iterations = if (d$groups[1] == 600L) 100L else setting[["iterations"]],
      thinning = setting[["thinning"]],
      burn_in = if (d$groups[1] == 600L) 20L else setting[["burn_in"]],
      seed = seed, engine = "fast", threads = threads)
  }
}

pinned_fast_large_data <- function() {
  set.seed(303)
  n <- 5000
  x <- cbind(1, rnorm(n), runif(n, -1, 1))
  interval <- sample(c(1, 3.5, 6), n, replace = TRUE)
  theta <- plogis(drop(x %*% c(-2.5, 0.5, 0.3)))
  n_groups <- 40
  group_index <- sample(0:(n_groups - 1), n, replace = TRUE)
  effects <- matrix(rnorm(n_groups * 2, sd = c(0.8, 0.3)), n_groups, 2,
    byrow = TRUE)
  response <- drop(x %*% c(1, -0.5, 2)) +
    rowSums(x[, 1:2] * effects[group_index + 1, ]) + rnorm(n)
  list(
    deforestation = list(outcome = rbinom(n, 1, 1 - (1 - theta)^interval),
      x = x, interval = interval, prior_covariance = diag(3) * 4,
      base_variance = diag(3) * 1e-3),
    demography = list(response = response, x = x, w = x[, 1:2],
      group_index = group_index, n_groups = n_groups))
}

# Each constructor forces its arguments: a case runs after the loops that
# built it have moved on to other data, settings and seeds.
pinned_fast_deforestation_case <- function(d, setting, seed,
                                           kernel = "random_walk") {
  force(setting)
  force(seed)
  force(kernel)
  p <- ncol(d$x)
  function(threads) {
    sylvetra:::run_native_model("deforestation", outcome = d$outcome,
      design_matrix = d$x, interval = d$interval, proposal_scale = 0.9,
      base_variance = d$base_variance, start = seq(-0.5, 0.5, length.out = p),
      prior_mean = rep(0.1, p), prior_covariance = d$prior_covariance,
      iterations = setting[["iterations"]], thinning = setting[["thinning"]],
      burn_in = setting[["burn_in"]], seed = seed, engine = "fast",
      threads = threads, kernel = kernel,
      proposal_centre = seq(-0.4, 0.6, length.out = p))
  }
}

pinned_fast_fixed_case <- function(d, setting, seed) {
  force(setting)
  force(seed)
  p <- ncol(d$x)
  function(threads) {
    sylvetra:::run_native_model("demography_fixed", response = d$response,
      design_matrix = d$x, start_coefficients = seq(-1, 1, length.out = p),
      start_variance = 2.5, prior_mean = rep(0.2, p),
      prior_covariance = diag(p) * 10 + 0.5, prior_shape = 1.5,
      prior_rate = 0.75, iterations = setting[["iterations"]],
      thinning = setting[["thinning"]], burn_in = setting[["burn_in"]],
      seed = seed, engine = "fast", threads = threads)
  }
}

pinned_fast_mixed_case <- function(d, setting, seed, extra = list()) {
  force(setting)
  force(seed)
  force(extra)
  p <- ncol(d$x)
  q <- ncol(d$w)
  function(threads) {
    arguments <- c(list(group_index = d$group_index, n_groups = d$n_groups,
      response = d$response, design_matrix = d$x, random_design_matrix = d$w,
      start_coefficients = seq(-1, 1, length.out = p),
      start_random_effects = matrix(0.1, d$n_groups, q),
      start_random_covariance = diag(q) * 0.8, start_variance = 2.5,
      prior_mean = rep(0.2, p), prior_covariance = diag(p) * 10 + 0.5,
      random_covariance_prior_df = q + 1,
      random_covariance_prior_scale = diag(q) * 0.5, prior_shape = 1.5,
      prior_rate = 0.75, iterations = setting[["iterations"]],
      thinning = setting[["thinning"]], burn_in = setting[["burn_in"]],
      seed = seed, engine = "fast", threads = threads), extra)
    # The data put two observations in no group, which the call announces.
    withCallingHandlers(
      do.call(sylvetra:::run_native_model, c(list("demography_mixed"), arguments)),
      warning = function(w) {
        if (grepl("in no group", conditionMessage(w), fixed = TRUE)) {
          invokeRestart("muffleWarning")
        }
      })
  }
}

# Runs every case on `threads` threads and returns one row per output array.
pinned_fast_digests <- function(cases = pinned_fast_cases(), threads = 1L) {
  pinned_digests(lapply(cases, function(case) function() case(threads)))
}
