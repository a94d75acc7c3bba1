# Direct calls of the compiled deforestation entry point, bypassing the R
# checks, with every argument overridable. Draw arrays are sized from the
# settings unless given.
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

# Reference log-likelihood written from the model's formula, term by term.
deforestation_loglik_reference <- function(beta, outcome, x, interval) {
  eta <- drop(x %*% beta)
  theta <- 1 / (1 + exp(-eta))
  loss <- 1 - (1 - theta)^interval
  total <- 0
  for (i in seq_along(outcome)) {
    total <- total + (log(loss[i]) * outcome[i] + log(1 - loss[i]) * (1 - outcome[i]))
  }
  total
}

simulate_deforestation <- function(n, beta, seed) {
  set.seed(seed)
  x <- cbind(1, matrix(rnorm(n * (length(beta) - 1)), n))
  interval <- runif(n, 1, 10)
  theta <- plogis(drop(x %*% beta))
  outcome <- rbinom(n, 1, 1 - (1 - theta)^interval)
  list(outcome = outcome, x = x, interval = interval)
}
