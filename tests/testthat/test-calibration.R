# Reduced simulation-based calibration of the three samplers, with the
# generative models and rank tests of validation/ (the full study is
# validation/run.R). Tiny data sets with an odd number of observations make
# the posterior depend on every half observation. A case passes when every
# tracked quantity has location and spread z-scores of its ranks within
# +-4; each faulty sampler, emulated through what the case hands to the
# compiled sampler, must break that limit on the same replications.

calibration_limit <- 4

load_validation <- function() {
  directory <- test_path("..", "..", "validation")
  skip_if_not(dir.exists(directory),
    "the validation scripts are not part of this copy of the package")
  env <- new.env()
  for (file in c("models.R", "sbc.R")) {
    sys.source(file.path(directory, file), envir = env)
  }
  env
}

largest_rank_z <- function(validation, model, replications, thinning,
                           seed = 20261222, draws = 99, burn_in = 300) {
  ranks <- validation$sbc_ranks(model, seed, 1, replications, draws,
    thinning, burn_in)
  tests <- validation$rank_uniformity(ranks, draws, bins = 10)
  stats::setNames(pmax(abs(tests$location_z), abs(tests$spread_z)),
    tests$quantity)
}

calibration_cases <- function(validation, engine = "exact") {
  covariance <- matrix(c(0.5, 0.1, 0.1, 0.3), 2, 2)
  c(list(
    list(name = "fixed, one observation",
      faults = c("integer_half_shape", "prior_mean_dropped"),
      replications = 200, thinning = 2,
      model = function(fault) validation$fixed_model(1, c(1, -0.5),
        covariance, prior_shape = 1, prior_rate = 2, fault = fault,
        engine = engine)),
    list(name = "mixed, one group of one observation",
      faults = "integer_half_shape", replications = 200, thinning = 4,
      model = function(fault) validation$mixed_model(1, q = 1, c(1, -0.5),
        covariance, prior_df = 3, prior_scale = matrix(0.5),
        prior_shape = 1, prior_rate = 2, fault = fault, engine = engine)),
    list(name = "mixed, random slopes in three groups",
      faults = "omega_scale_unscaled", replications = 100, thinning = 5,
      model = function(fault) validation$mixed_model(c(1, 2, 2), q = 2,
        c(1, -0.5), covariance, prior_df = 4,
        prior_scale = matrix(c(0.5, 0.1, 0.1, 0.25), 2, 2),
        prior_shape = 3, prior_rate = 8, fault = fault, engine = engine)),
    list(name = "deforestation, 15 units",
      faults = "interval_ignored", replications = 60, thinning = 10,
      model = function(fault) validation$deforestation_model(15,
        c(-2, 0.5), covariance, fault = fault, engine = engine))
  ), if (engine == "fast") list(
    # Huang and Wand's prior of the group-effect covariance, set on the
    # effects of a reparametrised design (T not the identity), with half-t
    # scales of both sides of 1 so that A and A^2 differ.
    list(name = "mixed, hierarchical covariance prior, three groups",
      faults = c("sd_scale_squared", "transform_dropped"),
      replications = 300, thinning = 5,
      model = function(fault) validation$mixed_model(c(1, 2, 2), q = 2,
        c(1, -0.5), covariance, prior_df = 2, prior_scale = NULL,
        prior_shape = 3, prior_rate = 8, fault = fault, engine = engine,
        sd_scale = c(0.5, 2), transform = matrix(c(1, 0, -0.5, 1), 2)))
  ))
}

test_that("posterior ranks of the true parameters are uniform on tiny data", {
  validation <- load_validation()
  for (engine in c("exact", "fast")) {
    for (case in calibration_cases(validation, engine)) {
      z <- largest_rank_z(validation, case$model("none"), case$replications,
        case$thinning)
      expect_true(all(z < calibration_limit), label = sprintf(
        "%s engine, %s: largest |z| %s", engine, case$name,
        paste(names(z), round(z, 1), sep = " ", collapse = ", ")))
    }
  }
})

test_that("the same calibration rejects deliberately wrong samplers", {
  validation <- load_validation()
  for (engine in c("exact", "fast")) {
    for (case in calibration_cases(validation, engine)) {
      for (fault in case$faults) {
        z <- largest_rank_z(validation, case$model(fault), case$replications,
          case$thinning)
        expect_true(max(z) > calibration_limit, label = sprintf(
          "%s engine, %s with fault %s: largest |z| %.1f", engine, case$name,
          fault, max(z)))
      }
    }
  }
})
