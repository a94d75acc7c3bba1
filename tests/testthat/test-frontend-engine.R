# The engine and threads of the front end: both engines fit the three
# models, every method works on a fit of either, and update() continues a
# fit with the engine and threads it was made with.

engine_fits <- function(engine) {
  short_fit(list(
    deforestation = deforestation(lost ~ distance_road + elevation,
      data = forest_loss, interval = "years", chains = 2, iter = 300,
      seed = 81, engine = engine, threads = 2),
    fixed = demography(growth ~ dbh + light + species, data = tree_growth,
      chains = 2, iter = 300, seed = 82, engine = engine, threads = 2),
    mixed = demography(growth ~ dbh + light + (1 + light | plot),
      data = tree_growth, chains = 2, iter = 300, seed = 83, engine = engine,
      threads = 2)))
}

test_that("every method works on fast fits and gives what it gives on exact ones", {
  fast <- engine_fits("fast")
  exact <- engine_fits("exact")
  for (name in names(fast)) {
    fit <- fast[[name]]
    expect_identical(fit$engine, "fast")
    expect_identical(fit$threads, 2L)
    # Same layout as the exact fit: names, dimensions, classes.
    expect_identical(lapply(fit$chains[[1]], dim),
      lapply(exact[[name]]$chains[[1]], dim), info = name)
    expect_identical(names(fixef(fit)), names(fixef(exact[[name]])))
    expect_identical(class(fit), class(exact[[name]]))
    expect_identical(dim(vcov(fit)), dim(vcov(exact[[name]])))
    expect_output(print(fit))
    expect_output(print(summary(fit)))
    expect_length(fitted(fit), nobs(fit))
    expect_length(residuals(fit), nobs(fit))
    expect_identical(nrow(predict(fit, newdata = fit$model[1:5, ])), 5L)
    expect_identical(dim(predict(fit)), dim(predict(exact[[name]])))
    expect_true(all(is.finite(dic(fit))))
    expect_equal(dic(fit), dic(exact[[name]]), tolerance = 0.05)
    expect_true(is.finite(suppressWarnings(loo(fit))$estimates["looic", 1]))
    expect_true(is.finite(suppressWarnings(waic(fit))$estimates["waic", 1]))
    expect_identical(dim(log_lik(fit)), dim(log_lik(exact[[name]])))
    expect_identical(dim(posterior::as_draws_array(fit)), dim(posterior::as_draws_array(exact[[name]])))
    expect_s3_class(as.mcmc.list(fit), "mcmc.list")
    pdf(NULL)
    expect_no_error(plot(fit))
    dev.off()
    # The two engines agree on the posterior as far as short chains tell.
    expect_equal(fixef(fit), fixef(exact[[name]]),
      tolerance = 0.2 * max(abs(fixef(fit))))
  }
})

test_that("update() continues a fit with its engine and threads", {
  fit <- short_fit(demography(growth ~ dbh + light, data = tree_growth,
    chains = 2, iter = 200, seed = 91, engine = "fast", threads = 3))
  continued <- short_fit(update(fit, iter = 200, seed = 5, append = TRUE))
  expect_identical(continued$engine, "fast")
  expect_identical(continued$threads, 3L)
  # The new draws are those of the fast sampler started from the last draw.
  chain <- fit$chains[[1]]
  last <- nrow(chain$coefficient_draws)
  direct <- quietly(sylvetra:::run_native_model("demography_fixed",
    response = fit$sampler_data$response, design_matrix = fit$sampler_data$design,
    start_coefficients = chain$coefficient_draws[last, ],
    start_variance = chain$variance_draws[last],
    prior_mean = unname(fit$prior$coefficient_mean),
    prior_covariance = unname(fit$prior$coefficient_covariance),
    prior_shape = fit$prior$variance_shape,
    prior_rate = fit$prior$variance_rate, iterations = 200, thinning = 1,
    burn_in = 0, seed = continued$seeds[2, 1], engine = "fast", threads = 1))
  expect_identical(unname(continued$chains[[1]]$coefficient_draws[-(1:last), ]),
    unname(direct$coefficient_draws))
})

test_that("engine and threads are checked with the other arguments", {
  cases <- list(
    list(engine = "quick", threads = NULL, message = "`engine` must be one of"),
    list(engine = "fast", threads = 0, message = "`threads` must be a single whole number >= 1"),
    list(engine = "fast", threads = "4", message = "`threads`"),
    list(engine = "fast", threads = 1e9, message = paste0("`threads` must ",
      "be a single whole number from 1 to 1024, not 1000000000")),
    list(engine = "exact", threads = 1025, message = paste0("`threads` ",
      "must be a single whole number from 1 to 1024, not 1025")))
  for (case in cases) {
    expect_error(demography(growth ~ dbh, data = tree_growth, chains = 1,
      iter = 100, engine = case$engine, threads = case$threads),
      case$message, fixed = TRUE)
    expect_error(deforestation(lost ~ distance_road, data = forest_loss,
      interval = "years", chains = 1, iter = 100, engine = case$engine,
      threads = case$threads), case$message, fixed = TRUE)
  }
})

test_that("the default number of threads divides the cores among the plan's workers", {
  skip_if_not_installed("future")
  cores <- parallelly::availableCores()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(sylvetra:::resolve_threads(NULL), max(1L, as.integer(cores)))
  future::plan(future::multicore, workers = 2)
  expect_identical(sylvetra:::resolve_threads(NULL),
    max(1L, as.integer(floor(cores / 2))))
  expect_identical(sylvetra:::resolve_threads(5), 5L)
  expect_identical(sylvetra:::resolve_threads(1024), 1024L)
})
