# The battery of runs whose outputs are pinned bit for bit. Every case is
# a function returning the named output arrays of one native call; the
# recorded digests live in fixtures/pinned-outputs.csv.

pinned_seeds <- c(1, 20240607, 2^31 + 5)

pinned_deforestation_data <- function() {
  set.seed(101)
  n <- 400
  x <- cbind(1, rnorm(n), runif(n, -1, 1))
  interval <- sample(c(1, 2.5, 4, 7.25, 10), n, replace = TRUE)
  theta <- plogis(drop(x %*% c(-2, 0.6, -0.4)))
  outcome <- rbinom(n, 1, 1 - (1 - theta)^interval)
  list(
    three_covariates = list(outcome = outcome, x = x, interval = interval,
      prior_covariance = diag(c(4, 2, 1)), base_variance = diag(3) * 0.02),
    one_covariate = list(outcome = outcome[1:50], x = x[1:50, 2, drop = FALSE],
      interval = interval[1:50], prior_covariance = matrix(2.5),
      base_variance = matrix(0.3))
  )
}

pinned_cases <- function() {
  cases <- list()
  deforestation_data <- pinned_deforestation_data()
  settings <- list(c(iterations = 1000, thinning = 1, burn_in = 500),
    c(iterations = 1200, thinning = 7, burn_in = 350))
  for (data_name in names(deforestation_data)) {
    d <- deforestation_data[[data_name]]
    p <- ncol(d$x)
    for (s in seq_along(settings)) for (seed in pinned_seeds) {
      name <- sprintf("deforestation/%s/settings%d/seed%.0f", data_name, s, seed)
      cases[[name]] <- local({
        d <- d; p <- p; setting <- settings[[s]]; seed <- seed
        function() {
          sylvetra:::run_native_model("deforestation", outcome = d$outcome,
            design_matrix = d$x, interval = d$interval, proposal_scale = 0.9,
            base_variance = d$base_variance,
            start = seq(-0.5, 0.5, length.out = p), prior_mean = rep(0.1, p),
            prior_covariance = d$prior_covariance,
            iterations = setting[["iterations"]],
            thinning = setting[["thinning"]], burn_in = setting[["burn_in"]],
            seed = seed)
        }
      })
    }
  }
  for (data_name in names(demography_data <- pinned_demography_data())) {
    d <- demography_data[[data_name]]
    for (s in seq_along(settings)) for (seed in pinned_seeds) {
      fixed_name <- sprintf("demography_fixed/%s/settings%d/seed%.0f", data_name, s, seed)
      cases[[fixed_name]] <- pinned_fixed_case(d, settings[[s]], seed)
      mixed_name <- sprintf("demography_mixed/%s/settings%d/seed%.0f", data_name, s, seed)
      cases[[mixed_name]] <- pinned_mixed_case(d, settings[[s]], seed)
    }
  }
  cases
}

# Grouped normal data: random intercepts and slopes, an odd number of
# observations, a group without members and two observations in no group.
pinned_demography_data <- function() {
  set.seed(202)
  n <- 301
  n_groups <- 12
  group_index <- sample(c(0:4, 6:11), n, replace = TRUE)
  group_index[c(17, 250)] <- c(-1L, 12L)
  x <- cbind(1, rnorm(n), rbinom(n, 1, 0.4))
  effects <- matrix(rnorm(n_groups * 2), n_groups) %*% chol(matrix(c(0.6, 0.1, 0.1, 0.2), 2))
  g <- pmin(pmax(group_index, 0), n_groups - 1) + 1
  response <- drop(x %*% c(2, -0.7, 0.4)) + rowSums(x[, 1:2] * effects[g, ]) +
    rnorm(n, sd = 1.7)
  list(
    three_covariates = list(response = response, x = x, w = x[, 1:2],
      group_index = group_index, n_groups = n_groups),
    intercept_only = list(response = response[1:40], x = x[1:40, 1:2],
      w = x[1:40, 1, drop = FALSE], group_index = group_index[1:40], n_groups = n_groups),
    # One covariate, one random slope with zeros in it, and groups of one.
    single_columns = list(response = response[1:25], x = x[1:25, 2, drop = FALSE],
      w = x[1:25, 3, drop = FALSE], group_index = c(0:9, group_index[11:25]),
      n_groups = n_groups)
  )
}

# The cases are made in a loop: `setting` and `seed` are forced here, or
# every case would read the loop's last values when it runs.
pinned_fixed_case <- function(d, setting, seed) {
  force(setting)
  force(seed)
  p <- ncol(d$x)
  function() {
    sylvetra:::run_native_model("demography_fixed", response = d$response,
      design_matrix = d$x, start_coefficients = seq(-1, 1, length.out = p),
      start_variance = 2.5, prior_mean = rep(0.2, p),
      prior_covariance = diag(p) * 10 + 0.5, prior_shape = 1.5,
      prior_rate = 0.75, iterations = setting[["iterations"]],
      thinning = setting[["thinning"]], burn_in = setting[["burn_in"]],
      seed = seed)
  }
}

pinned_mixed_case <- function(d, setting, seed) {
  force(setting)
  force(seed)
  p <- ncol(d$x)
  q <- ncol(d$w)
  function() {
    suppressWarnings(sylvetra:::run_native_model("demography_mixed",
      group_index = d$group_index, n_groups = d$n_groups, response = d$response,
      design_matrix = d$x, random_design_matrix = d$w,
      start_coefficients = seq(-1, 1, length.out = p),
      start_random_effects = matrix(0.1, d$n_groups, q),
      start_random_covariance = diag(q) * 0.8, start_variance = 2.5,
      prior_mean = rep(0.2, p), prior_covariance = diag(p) * 10 + 0.5,
      random_covariance_prior_df = q + 1,
      random_covariance_prior_scale = diag(q) * 0.5, prior_shape = 1.5,
      prior_rate = 0.75, iterations = setting[["iterations"]],
      thinning = setting[["thinning"]], burn_in = setting[["burn_in"]],
      seed = seed))
  }
}

output_digest <- function(x) {
  digest::digest(writeBin(as.double(x), raw()), algo = "sha256", serialize = FALSE)
}

# Runs every case and returns one row per output array.
pinned_digests <- function(cases = pinned_cases()) {
  rows <- lapply(names(cases), function(name) {
    utils::capture.output(outputs <- cases[[name]]())
    data.frame(case = name, output = names(outputs),
      digest = vapply(outputs, output_digest, ""), row.names = NULL)
  })
  do.call(rbind, rows)
}
