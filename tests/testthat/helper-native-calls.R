# Direct calls of the compiled entry points, bypassing the R checks, for
# the tests of the samplers, of the run frame and of the routine
# registration.

# A direct call of the exact (.C) or fast (.Call) routine of `model`, its
# arguments built from the model's native-call contract. `...` overrides
# any argument: by the caller's name of an input or a start (`start`,
# `prior_mean`, ...: the arrays are then sized and filled from it) or by
# the routine's own name (`coefficient_draws`, `n_observations`, ...: that
# argument is then passed as given). Every argument is given the storage
# type of the table. Draw arrays are sized from the settings unless given.
call_native_model <- function(model, engine = "exact", ..., threads = 1L) {
  contract <- sylvetra:::native_contract_of(model)
  overrides <- list(...)
  arguments <- contract$arguments
  from <- vapply(Filter(function(a) a$role %in% c("input", "start"),
    arguments), `[[`, character(1), "from")
  settings <- c("iterations", "thinning", "burn_in", "seed", "verbose")
  given <- names(overrides) %in% c(from, settings)
  inputs <- utils::modifyList(native_defaults[[model]]$data,
    overrides[given])
  for (a in Filter(function(a) a$check == "design", arguments)) {
    inputs[[a$from]] <- as.matrix(inputs[[a$from]])
  }
  counts <- contract$counts(inputs)
  counts$n_retained <- max((inputs$iterations - inputs$burn_in) %/%
    max(inputs$thinning, 1L), 1L)
  built <- Filter(function(a) a$role != "option" &&
    !a$name %in% names(overrides)[!given], arguments)
  needed <- setdiff(vapply(Filter(function(a) a$role %in% c("input", "start"),
    built), `[[`, character(1), "from"), names(inputs))
  if (length(needed) > 0) {
    inputs <- c(inputs, native_defaults[[model]]$start(counts)[needed])
  }
  native <- lapply(built, function(a) {
    switch(a$role,
      setting = inputs[[a$name]],
      count = a$value(counts),
      input = inputs[[a$from]],
      start = sylvetra:::start_array(inputs[[a$from]], a$size(counts)),
      output = sylvetra:::zeros(a$size(counts)))
  })
  native <- c(native, overrides[!given])
  for (a in arguments) {
    if (!is.null(native[[a$name]])) {
      native[[a$name]] <- as.vector(native[[a$name]], a$type)
    }
  }
  extra <- setdiff(names(native), names(arguments))
  native <- c(native[intersect(names(arguments), names(native))],
    native[extra])
  if (engine == "exact") {
    return(do.call(.C, c(list(contract$exact), native, NAOK = TRUE)))
  }
  .Call(contract$fast, native, as.integer(threads))
}

# The inputs of a direct call that no override gives: small data and
# settings, and the starts and priors sized from the counts.
native_defaults <- list(
  deforestation = list(
    data = list(outcome = c(1L, 0L), design_matrix = matrix(1, 2, 1),
      interval = c(1, 2), proposal_scale = 1, iterations = 100L,
      thinning = 1L, burn_in = 0L, seed = 1L, verbose = 0L),
    start = function(k) list(base_variance = diag(k$p), start = double(k$p),
      prior_mean = double(k$p), prior_covariance = diag(k$p))),
  demography_fixed = list(
    data = list(response = c(1, 2, 4), design_matrix = cbind(1, c(0, 1, 2)),
      iterations = 100L, thinning = 1L, burn_in = 0L, seed = 1L,
      verbose = 0L, start_variance = 1, prior_shape = 1, prior_rate = 1),
    start = function(k) list(start_coefficients = double(k$p),
      prior_mean = double(k$p), prior_covariance = diag(k$p))),
  demography_mixed = list(
    data = list(group_index = c(0L, 0L, 1L, 1L), n_groups = 2L,
      response = c(1, 2, 0, 3), design_matrix = cbind(1, c(0, 1, 2, 3)),
      random_design_matrix = matrix(1, 4, 1), iterations = 100L,
      thinning = 1L, burn_in = 0L, seed = 1L, verbose = 0L,
      start_variance = 1, random_covariance_prior_df = 3, prior_shape = 1,
      prior_rate = 1),
    start = function(k) list(start_coefficients = double(k$p),
      start_random_effects = matrix(0, k$g, k$q),
      start_random_covariance = diag(k$q), prior_mean = double(k$p),
      prior_covariance = diag(k$p) * 100,
      random_covariance_prior_scale = diag(k$q))))

quietly <- function(expr) {
  utils::capture.output(result <- expr)
  result
}

outputs <- c("coefficient_draws", "variance_draws", "deviance_draws", "fitted_mean")

# -2 log-likelihood of one draw, from the model's density term by term.
deviance_reference <- function(beta, variance, response, x) {
  sd <- sqrt(variance)
  mu <- drop(x %*% beta)
  e <- (response - mu) / sd
  -2 * sum(log(0.3989422804014327 * exp(-0.5 * e * e) / sd))
}
