# Each model's native-call contract against the routines it describes: the
# table is the one place the arguments are declared, so it must agree with
# the registration of the exact routine and the names the fast one reads.

contract_models <- c("deforestation", "demography_fixed", "demography_mixed")

test_that("every contract's table is the argument list of both routines", {
  # The registration of a .C routine refuses a call of another length or
  # of other types; a fast routine refuses a list without a name it reads.
  for (model in contract_models) {
    for (engine in c("exact", "fast")) {
      run <- quietly(call_native_model(model, engine))
      expect_length(run$deviance_draws, 100)
      expect_true(all(is.finite(run$coefficient_draws)), label = model)
    }
  }
})

test_that("the settings are checked once, with the sampler's names", {
  cases <- list(
    list(list(iterations = 99), paste0("`iterations` must be a single whole ",
      "number of at least 100 (burn-in included), not 99: raise `iterations`")),
    list(list(burn_in = 15, thinning = 10), paste0("`burn_in` (15) must be a ",
      "multiple of `thinning` (10): use `burn_in = 10` or `burn_in = 20`")),
    list(list(verbos = 1), "the sampler takes no argument `verbos`")
  )
  good <- list(response = c(1, 2, 4), design_matrix = cbind(1, 0:2),
    start_coefficients = c(0, 0), start_variance = 1, prior_mean = c(0, 0),
    prior_covariance = diag(2), prior_shape = 1, prior_rate = 1,
    iterations = 100, thinning = 1, burn_in = 0, seed = 1)
  for (case in cases) {
    arguments <- utils::modifyList(good, case[[1]])
    expect_error(do.call(sylvetra:::run_native_model,
      c(list("demography_fixed"), arguments)), case[[2]], fixed = TRUE)
  }
})

test_that("the fast routines read the contract's names", {
  # A call that leaves out one argument of the table is refused by name.
  forest <- list(outcome = c(1L, 0L), design_matrix = matrix(1, 2, 1),
    interval = c(1, 2), proposal_scale = 1, base_variance = diag(1),
    start = 0, prior_mean = 0, prior_covariance = diag(1), iterations = 100,
    thinning = 1, burn_in = 0, seed = 1)
  run <- quietly(do.call(sylvetra:::run_native_model,
    c(list("deforestation"), forest, engine = "fast")))
  expect_named(run, c("coefficient_draws", "deviance_draws",
    "proposal_scale"))
  contract <- sylvetra:::native_contract_of("deforestation")
  names <- names(contract$arguments)
  arguments <- stats::setNames(lapply(contract$arguments, function(a) {
    if (a$type == "integer") 1L else 1
  }), names)
  for (name in c("interval", "base_variance", "deviance_draws")) {
    expect_error(.Call(contract$fast, arguments[names != name], 1L),
      name, fixed = TRUE, label = name)
  }
})
