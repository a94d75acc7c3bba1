# Runs 120 random configurations of the three samplers (shapes, settings,
# seeds, zeros in the design, groups with and without members, ungrouped
# observations) with the package found in R_LIBS and saves every output to
# the file named by the first argument.
library(sylvetra)

random_covariance <- function(k) crossprod(matrix(rnorm(k * k), k)) + diag(k)

# The checked native call of a model's sampler; in revisions before the
# models' native-call contracts, the model's wrapper, which takes the same
# arguments by the same names.
native_sampler <- function(model) {
  name <- switch(model, fixed = "demography_fixed",
    mixed = "demography_mixed", deforestation = "deforestation")
  namespace <- asNamespace("sylvetra")
  if (!exists("run_native_model", envir = namespace, inherits = FALSE)) {
    return(get(paste0("native_", name), envir = namespace))
  }
  function(...) namespace$run_native_model(name, ...)
}

run_configuration <- function(model) {
  n <- sample(c(1, 2, 5, 17, 60, 301), 1)
  p <- sample(1:5, 1)
  x <- matrix(rnorm(n * p), n, p)
  if (runif(1) < 0.5) x[, 1] <- 1
  if (runif(1) < 0.2) x[sample(length(x), min(3, length(x)))] <- 0
  thinning <- sample(1:3, 1)
  settings <- list(iterations = sample(c(100, 150, 1000), 1), thinning = thinning,
    burn_in = thinning * sample(0:10, 1), seed = sample.int(1e6, 1))
  prior_covariance <- random_covariance(p)
  arguments <- switch(model,
    fixed = list(rnorm(n, 3, 2), x, rnorm(p), 2.5, rnorm(p), prior_covariance,
      runif(1, 0.5, 3), runif(1, 0.2, 3)),
    mixed = {
      q <- sample(1:min(3, p), 1)
      n_groups <- sample(c(1, 3, 12, 40), 1)
      scale <- random_covariance(q)
      list(sample(-1:n_groups, n, replace = TRUE), n_groups, rnorm(n, 3, 2), x,
        x[, seq_len(q), drop = FALSE], rnorm(p), matrix(rnorm(n_groups * q), n_groups, q),
        scale, 1.7, rnorm(p), prior_covariance, sample(0:4, 1), scale * 0.3,
        runif(1, 0.5, 3), runif(1, 0.2, 3))
    },
    deforestation = list(rbinom(n, 1, 0.3), x, sample(c(1, 2.5, 7), n, replace = TRUE),
      runif(1, 0.3, 2), prior_covariance * 0.05, rnorm(p) * 0.3, rnorm(p),
      prior_covariance))
  names(arguments) <- switch(model,
    fixed = c("response", "design_matrix", "start_coefficients",
      "start_variance", "prior_mean", "prior_covariance", "prior_shape",
      "prior_rate"),
    mixed = c("group_index", "n_groups", "response", "design_matrix",
      "random_design_matrix", "start_coefficients", "start_random_effects",
      "start_random_covariance", "start_variance", "prior_mean",
      "prior_covariance", "random_covariance_prior_df",
      "random_covariance_prior_scale", "prior_shape", "prior_rate"),
    deforestation = c("outcome", "design_matrix", "interval",
      "proposal_scale", "base_variance", "start", "prior_mean",
      "prior_covariance"))
  utils::capture.output(result <- suppressWarnings(do.call(
    native_sampler(model), c(arguments, settings))))
  result
}

set.seed(99)
models <- rep(c("deforestation", "fixed", "mixed"), 40)
saveRDS(lapply(models, run_configuration), commandArgs(TRUE)[1])
