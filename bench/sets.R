# The benchmark data sets, their priors and starting values, and the run
# lengths of every sampler. Sourced by make_data.R, run.R and run_one.R.

bench_seed <- 20240601L

bench_sets <- list(
  D1 = list(model = "deforestation", n = 1e4),
  D2 = list(model = "deforestation", n = 1e6),
  F1 = list(model = "fixed", n = 1e4),
  F2 = list(model = "fixed", n = 2e5),
  F3 = list(model = "fixed", n = 1e6),
  M1 = list(model = "mixed", n = 5e3, groups = 100),
  M2 = list(model = "mixed", n = 5e4, groups = 1e3),
  M3 = list(model = "mixed", n = 5e5, groups = 1e4)
)

# Sets that --quick keeps, and the sets on which the peers run.
quick_sets <- c("D1", "F1", "M1")
peer_sets <- c("D1", "F1", "F2", "M1", "M2")

# Sylvetra runs: one chain, thinning 1. The large sets run fewer iterations
# so that the whole suite stays well under an hour.
sylvetra_runs <- list(
  D1 = list(iterations = 6000, burn_in = 1000),
  D2 = list(iterations = 600, burn_in = 100),
  F1 = list(iterations = 5000, burn_in = 500),
  F2 = list(iterations = 2000, burn_in = 200),
  F3 = list(iterations = 600, burn_in = 100),
  M1 = list(iterations = 5000, burn_in = 500),
  M2 = list(iterations = 2000, burn_in = 200),
  M3 = list(iterations = 400, burn_in = 100)
)

# The cost of a further iteration of the fast fixed sampler, after its one
# pass over the data, is the difference of two run lengths of one thread:
# the set's own and that plus this many iterations.
increment_iterations <- 100000L
increment_sets <- c("F1", "F2", "F3")

# Peer runs: one chain each, warm-up (Stan) or adaptation (JAGS) first.
stan_runs <- list(warmup = 500, draws = 1000)
jags_runs <- list(adapt = 500, draws = 1000)

bench_coefficients <- list(
  deforestation = c(-3, 0.5, -0.3, 0.2),
  fixed = c(2, 1, -0.5, 0.25, -1.5),
  mixed = c(1, 0.5, -0.8)
)
bench_residual_sd <- c(fixed = 2.5, mixed = 2.5)
bench_random_covariance <- matrix(c(0.6, 0.15, 0.15, 0.3), 2, 2)

# Priors shared by Sylvetra and the peers.
bench_prior <- function(model, p, q = 0) {
  prior <- list(mean = rep(0, p), covariance = diag(100, p))
  if (model == "deforestation") prior$covariance <- diag(10, p)
  if (model %in% c("fixed", "mixed")) {
    prior$shape <- 1
    prior$rate <- 1
  }
  if (model == "mixed") {
    prior$df <- 4
    prior$scale <- diag(0.5, q)
  }
  prior
}

# The simulated sets are cached outside the source tree (they are large and
# would otherwise be copied by every private install of the package).
data_dir <- function(bench_dir) {
  Sys.getenv("SYLVETRA_BENCH_DATA", file.path(dirname(tempdir()), "sylvetra-bench-data"))
}
data_file <- function(bench_dir, set, ext = "rds") {
  file.path(data_dir(bench_dir), paste0(set, ".", ext))
}

# One native call of the sampler of a bench set's model on its data, starts
# and priors; `arguments` holds the run settings, engine and threads.
run_native_sampler <- function(data, arguments) {
  switch(data$model,
    deforestation = do.call(sylvetra:::run_native_model, c(list("deforestation",
      outcome = data$outcome, design_matrix = data$design_matrix,
      interval = data$interval, proposal_scale = data$proposal_scale,
      base_variance = data$base_variance, start = data$start$coefficients,
      prior_mean = data$prior$mean, prior_covariance = data$prior$covariance),
      arguments)),
    fixed = do.call(sylvetra:::run_native_model, c(list("demography_fixed",
      response = data$response, design_matrix = data$design_matrix,
      start_coefficients = data$start$coefficients,
      start_variance = data$start$variance, prior_mean = data$prior$mean,
      prior_covariance = data$prior$covariance, prior_shape = data$prior$shape,
      prior_rate = data$prior$rate), arguments)),
    mixed = do.call(sylvetra:::run_native_model, c(list("demography_mixed",
      group_index = data$group_index, n_groups = data$groups,
      response = data$response, design_matrix = data$design_matrix,
      random_design_matrix = data$random_design_matrix,
      start_coefficients = data$start$coefficients,
      start_random_effects = data$start$random_effects,
      start_random_covariance = data$start$random_covariance,
      start_variance = data$start$variance, prior_mean = data$prior$mean,
      prior_covariance = data$prior$covariance,
      random_covariance_prior_df = data$prior$df,
      random_covariance_prior_scale = data$prior$scale,
      prior_shape = data$prior$shape, prior_rate = data$prior$rate),
      arguments)))
}
