# Malformed input to the public functions: every case stops with a message
# that names the argument and says what was expected, before any chain
# runs, leaves nothing assigned and the session's random numbers untouched,
# and a valid fit afterwards is the same as before. Cases that
# test-frontend-validation.R, test-frontend-formula.R (several random-effect
# terms, aliased columns, na.fail) and test-frontend-predict.R already check
# are not repeated here; among them an outcome with three levels, an
# interval of 0, burn-in not a multiple of thinning and a prior covariance
# of the wrong size.

bad_loss <- function(formula = lost ~ distance_road + elevation,
                     data = forest_loss, interval = "years", chains = 1,
                     iter = 100, seed = 1, ...) {
  short_fit(deforestation(formula, data = data, interval = interval,
    chains = chains, iter = iter, seed = seed, progress = FALSE, ...))
}

bad_growth <- function(formula = growth ~ light + (1 + light | plot),
                       data = tree_growth, chains = 1, iter = 100, seed = 1,
                       ...) {
  short_fit(demography(formula, data = data, chains = chains, iter = iter,
    seed = seed, progress = FALSE, ...))
}

bad_fixed <- function(formula = growth ~ light + dbh, ...) {
  bad_growth(formula, ...)
}

# `data` with `value` put into rows `rows` of `column`.
with_value <- function(data, column, rows, value) {
  data[[column]][rows] <- value
  data
}

bad_case <- function(call, message) {
  list(call = substitute(call), message = message)
}

test_that("malformed input to the fitting, prior, predict and update functions is refused", {
  loss_fit <- bad_loss(iter = 200)
  growth_fit <- bad_growth(growth ~ light + (1 | plot), iter = 200)
  set.seed(20240607)
  random_state <- get(".Random.seed", envir = globalenv())
  uneven <- matrix(c(1, 0.5, 0, 0, 1, 0, 0, 0, 1), 3)
  indefinite <- matrix(c(1, 2, 0, 2, 1, 0, 0, 0, 1), 3)
  cases <- list(
    # The outcome of deforestation().
    bad_case(bad_loss(data = with_value(forest_loss, "lost", 1, Inf)),
      "the outcome `lost` must be 0/1, logical or a factor with two levels"),
    bad_case(bad_loss(data = transform(forest_loss,
      lost = ifelse(lost == 1, "yes", "no"))),
      "the outcome `lost` must be 0/1, logical or a factor with two levels"),
    bad_case(bad_loss(cbind(lost, 1 - lost) ~ elevation),
      "the outcome `cbind(lost, 1 - lost)` must be 0/1, logical or a factor"),
    bad_case(bad_loss(data = transform(forest_loss, lost = factor("kept"))),
      "the outcome `lost` must have two levels, not 1"),
    # Covariates and the design.
    bad_case(bad_loss(data = with_value(forest_loss, "distance_road", 1, Inf)),
      "the covariate(s) `distance_road` of the design matrix must be finite, but they are not in row(s) 1 of the model data"),
    bad_case(bad_loss(lost ~ log(elevation),
      data = with_value(forest_loss, "elevation", c(3, 8), 0)),
      "the covariate(s) `log(elevation)` of the design matrix must be finite, but they are not in row(s) 3, 8"),
    bad_case(bad_fixed(data = with_value(tree_growth, "light", 2, -Inf)),
      "the covariate(s) `light` of the design matrix must be finite, but they are not in row(s) 2"),
    bad_case(bad_growth(growth ~ 1 + (0 + light | plot),
      data = with_value(tree_growth, "light", 3, NaN), na.action = na.pass),
      "the covariate(s) `light` of the random-effect design must be finite, but they are not in row(s) 3"),
    bad_case(bad_loss(data = transform(forest_loss, elevation = 3)),
      "the design matrix is rank deficient: `elevation` is a linear combination of the other columns; drop it from the formula"),
    bad_case(bad_loss(data = forest_loss[1, ]),
      "the design matrix has more columns (3) than there are rows of model data (1), so it cannot have full rank"),
    bad_case(bad_growth(growth ~ light + (light + I(2 * light) | plot)),
      "the random-effect design is rank deficient: `I(2 * light)` is a linear combination"),
    bad_case(bad_loss(lost ~ 0),
      "`formula` must be a formula with at least one covariate or an intercept on the right"),
    bad_case(bad_fixed(growth ~ 0),
      "`formula` must be a formula with at least one covariate or an intercept on the right"),
    bad_case(bad_loss(lost ~ distance_road + slope),
      "`formula` uses `slope`, which is neither a column of `data` nor a variable of the formula's environment"),
    bad_case(bad_growth(growth ~ light + (1 | stand) + aspect),
      "`formula` uses `stand`, `aspect`, which are neither a column of `data`"),
    bad_case(bad_loss(lost ~ cells, data = transform(forest_loss,
      cells = I(as.list(seq_len(500))))),
      "no model frame from `formula`, `data`, `subset` and `na.action`: invalid type (list) for variable 'cells'"),
    # Empty data.
    bad_case(bad_loss(data = forest_loss[0, ]),
      "no rows of `data` are left after `subset` and `na.action`"),
    bad_case(bad_growth(data = tree_growth[0, ]),
      "no rows of `data` are left after `subset` and `na.action`"),
    # The interval.
    bad_case(bad_loss(data = with_value(forest_loss, "years", 2, Inf)),
      "`interval` must be positive and finite for every unit; it is not in row(s) 2 of the model data"),
    bad_case(bad_loss(interval = replace(forest_loss$years, c(3, 7), -1)),
      "`interval` must be positive and finite for every unit; it is not in row(s) 3, 7"),
    bad_case(bad_loss(interval = NA_real_),
      "`interval` must be a positive finite number when one value serves all units, not NA"),
    bad_case(bad_loss(interval = -2),
      "`interval` must be a positive finite number when one value serves all units, not -2"),
    bad_case(bad_loss(interval = as.character(forest_loss$years)),
      "`interval` must be the name of a column of `data`, a numeric vector or a difftime"),
    bad_case(bad_loss(interval = factor(forest_loss$years)),
      "`interval` must be numeric or a difftime, with one value or 500 (one per row of `data`)"),
    # The response of demography().
    bad_case(bad_fixed(data = with_value(tree_growth, "growth", 4, Inf)),
      "the response `growth` must be finite, but it is not in row(s) 4 of the model data"),
    bad_case(bad_growth(data = with_value(tree_growth, "growth", c(1, 9), -Inf)),
      "the response `growth` must be finite, but it is not in row(s) 1, 9"),
    bad_case(bad_fixed(data = with_value(tree_growth, "growth", 5, NaN),
      na.action = na.pass),
      "the response `growth` must be finite, but it is not in row(s) 5"),
    bad_case(bad_fixed(data = transform(tree_growth,
      growth = as.character(growth))),
      "the response `growth` must be a numeric vector"),
    # The grouping factor.
    bad_case(bad_growth(data = transform(tree_growth, plot = factor("P01"))),
      "the grouping factor `plot` must have at least two levels in the data used, not 1"),
    bad_case(bad_growth(growth ~ 1 + (1 | plot), data = tree_growth[1, ]),
      "the grouping factor `plot` must have at least two levels in the data used, not 1"),
    bad_case(bad_growth(growth ~ light + (1 | pair), data = transform(
      tree_growth, pair = I(matrix(1:2, nrow(tree_growth), 2)))),
      "the grouping factor `pair` must have one value per row of the model data (370), not 740"),
    # Priors, when set and when fitted.
    bad_case(bad_loss(prior = deforestation_prior(
      coefficient_covariance = diag(1e200, 3))),
      "`coefficient_covariance` must be a matrix whose determinant is finite and non-zero in double precision, not Inf"),
    bad_case(bad_loss(prior = deforestation_prior(
      coefficient_covariance = 1e-120)),
      "`coefficient_covariance` must be a matrix whose determinant is finite and non-zero in double precision, not 0"),
    bad_case(bad_loss(prior = deforestation_prior(
      coefficient_covariance = uneven)),
      "`coefficient_covariance` must be a symmetric matrix"),
    bad_case(bad_loss(prior = deforestation_prior(
      coefficient_covariance = indefinite)),
      "`coefficient_covariance` must be a positive-definite matrix"),
    bad_case(bad_growth(prior = demography_prior(
      random_covariance_scale = uneven[1:2, 1:2])),
      "`random_covariance_scale` must be a symmetric matrix"),
    bad_case(bad_growth(prior = demography_prior(
      random_covariance_scale = diag(3))),
      "`random_covariance_scale` must be a 2 x 2 matrix"),
    bad_case(deforestation_prior(coefficient_covariance = c(1, Inf, 1)),
      "`coefficient_covariance` must be NULL or numeric with no missing or infinite values"),
    bad_case(demography_prior(coefficient_covariance = "diagonal"),
      "`coefficient_covariance` must be NULL or numeric with no missing or infinite values"),
    bad_case(deforestation_prior(scale = "2"),
      "`scale` must be a single positive finite number"),
    bad_case(demography_prior(variance_shape = 1e308),
      "`variance_shape` must be a single positive number <= 1e+300"),
    bad_case(demography_prior(variance_rate = NaN),
      "`variance_rate` must be a single positive finite number"),
    bad_case(demography_prior(random_covariance_df = 2^31),
      "`random_covariance_df` must be a single whole number <= 2147483647"),
    # Other model arguments.
    bad_case(bad_loss(base_variance = diag(c(1, NA, 1))),
      "`base_variance` must be numeric with no missing or infinite values"),
    bad_case(bad_loss(start = c(0, NaN, 0)),
      "`start` must be numeric with no missing or infinite values"),
    bad_case(bad_loss(proposal_scale = NA_real_),
      "`proposal_scale` must be a single finite non-zero number"),
    bad_case(bad_loss(kernel = "hmc"),
      "`kernel` must be NULL or one of \"random_walk\", \"mixture\""),
    bad_case(bad_loss(engine = "exact", kernel = "mixture"),
      "`kernel` must be \"random_walk\" (or NULL) with engine = \"exact\""),
    # Settings.
    bad_case(bad_fixed(chains = NA), "`chains` must be a single whole number >= 1"),
    bad_case(bad_loss(chains = "2"), "`chains` must be a single whole number >= 1"),
    bad_case(bad_loss(chains = -2), "`chains` must be a single whole number >= 1"),
    bad_case(bad_loss(iter = 150.5),
      "`iter` must be a single whole number of at least 100 (burn-in included), not 150.5"),
    bad_case(bad_fixed(iter = -100),
      "`iter` must be a single whole number of at least 100 (burn-in included), not -100"),
    bad_case(bad_fixed(iter = c(200, 300)),
      "`iter` must be a single whole number of at least 100 (burn-in included), not c(200, 300): raise `iter`"),
    bad_case(bad_fixed(iter = "200"),
      "`iter` must be a single whole number of at least 100 (burn-in included), not \"200\""),
    bad_case(bad_loss(iter = 1e10), "`iter` must be a single whole number <= 2147483647"),
    bad_case(bad_loss(thin = 1.5), "`thin` must be a single whole number >= 1"),
    bad_case(bad_growth(thin = -2), "`thin` must be a single whole number >= 1"),
    bad_case(bad_loss(burnin = 10.5), "`burnin` must be a single whole number >= 0"),
    bad_case(bad_growth(burnin = NA), "`burnin` must be a single whole number >= 0"),
    bad_case(bad_loss(seed = NA),
      "`seed` must be NULL or a single whole number in 0 ... 2^32 - 1"),
    bad_case(bad_fixed(seed = "1"),
      "`seed` must be NULL or a single whole number in 0 ... 2^32 - 1"),
    bad_case(bad_growth(seed = -3),
      "`seed` must be NULL or a single whole number in 0 ... 2^32 - 1"),
    # predict().
    bad_case(predict(loss_fit, data.frame(distance_road = c("1.5", "2"),
      elevation = 1)),
      "`newdata` does not match the data of the fit: variable 'distance_road' was fitted with type \"numeric\" but type \"character\" was supplied"),
    bad_case(predict(growth_fit, data.frame(light = c("0.2", "0.5"),
      plot = "P01")),
      "`newdata` does not match the data of the fit: variable 'light' was fitted with type \"numeric\""),
    bad_case(predict(loss_fit, interval = NA),
      "`interval` must be positive and finite, with one value or 500 (one per row)"),
    bad_case(predict(loss_fit, interval = list(5)),
      "`interval` must be positive and finite, with one value or 500 (one per row)"),
    bad_case(predict(growth_fit, level = NA),
      "`level` must be a single probability between 0 and 1"),
    bad_case(predict(growth_fit, data.frame(light = 0.5, plot = "new"),
      seed = 1.5),
      "`seed` must be NULL or a single whole number in 0 ... 2^32 - 1"),
    # update().
    bad_case(update(loss_fit, burnin = -1, progress = FALSE),
      "`burnin` must be a single whole number >= 0"),
    bad_case(update(growth_fit, iter = 200, burnin = 15, thin = 10,
      progress = FALSE),
      "`burnin` (15) must be a multiple of `thin` (10): use `burnin = 10` or `burnin = 20`"),
    bad_case(update(loss_fit, iter = 150.5, progress = FALSE),
      "`iter` must be a single whole number of at least 100 (burn-in included), not 150.5"),
    bad_case(update(growth_fit, seed = "a", progress = FALSE),
      "`seed` must be NULL or a single whole number in 0 ... 2^32 - 1"),
    bad_case(update(loss_fit, append = NA, progress = FALSE),
      "`append` must be TRUE or FALSE"),
    bad_case(update(growth_fit, verbose = 2, progress = FALSE),
      "`verbose` must be TRUE or FALSE"))
  expect_gte(length(cases), 40)
  for (case in cases) {
    label <- deparse1(case$call)
    scope <- new.env()
    expect_error(eval(call("<-", quote(result), case$call), scope),
      case$message, fixed = TRUE, label = label)
    expect_false(exists("result", envir = scope, inherits = FALSE),
      label = label)
    expect_identical(get(".Random.seed", envir = globalenv()), random_state,
      label = label)
  }
  expect_identical(bad_loss(iter = 200)$chains, loss_fit$chains)
  expect_identical(bad_growth(growth ~ light + (1 | plot), iter = 200)$chains,
    growth_fit$chains)
})

test_that("inputs at the edge of what is allowed give the documented fit", {
  # Unused levels of the grouping factor are dropped: groups are the levels
  # present in the data used.
  padded <- transform(tree_growth, plot = factor(plot,
    levels = c("P00", levels(plot), "P99")))
  fit <- bad_growth(growth ~ light + (1 | plot), data = padded, iter = 200)
  expect_identical(fit$group_levels, levels(tree_growth$plot))
  expect_identical(fit$chains, bad_growth(growth ~ light + (1 | plot),
    iter = 200)$chains)

  # The deforestation prior is refused only when its determinant leaves
  # double precision: a variance of 1e100 per coefficient still works and the
  # chain moves.
  vague <- bad_loss(iter = 400,
    prior = deforestation_prior(coefficient_covariance = diag(1e100, 3)))
  expect_gt(vague$acceptance_rate, 0.1)
  # The demography samplers take no determinant: a prior variance of 1e200
  # is as flat as one of 1e100 in double precision, and gives the same draws.
  flat <- function(variance) {
    bad_fixed(iter = 300, prior = demography_prior(
      coefficient_covariance = diag(variance, 3)))$chains
  }
  expect_identical(flat(1e200), flat(1e100))
  # The largest variance shape allowed returns.
  expect_true(all(is.finite(bad_fixed(prior = demography_prior(
    variance_shape = 1e300))$chains[[1]]$variance_draws)))
})

# The limits of the settings and counts of direct calls are checked in
# test-run-frame.R and test-demography-fixed.R / test-demography-mixed.R;
# here, what the routine registration itself refuses.
test_that("direct .C calls with a wrong argument count or type are refused by the registration", {
  routines <- list(
    deforestation = list(sylvetra:::C_deforestation,
      c(rep("integer", 6), rep("double", 8), "integer", "integer")),
    demography_fixed = list(sylvetra:::C_demography_fixed,
      c(rep("integer", 5), rep("double", 10), "integer", "integer")),
    demography_mixed = list(sylvetra:::C_demography_mixed,
      c(rep("integer", 8), rep("double", 15), "integer", "integer")))
  for (name in names(routines)) {
    routine <- routines[[name]][[1]]
    types <- routines[[name]][[2]]
    arguments <- lapply(types, function(type) vector(type, 1))
    for (count in c(0, length(types) - 1, length(types) + 1)) {
      expect_error(do.call(.C, c(list(routine), rep(list(1L), count))),
        sprintf("Incorrect number of arguments (%d), expecting %d for '%s'",
          count, length(types), name), fixed = TRUE)
    }
    # Every position is checked: the other numeric type, and text, are
    # refused there while all other arguments are right.
    for (k in seq_along(types)) {
      for (wrong in list(if (types[k] == "integer") 1 else 1L, "1")) {
        arguments_k <- arguments
        arguments_k[[k]] <- wrong
        expect_error(do.call(.C, c(list(routine), arguments_k)),
          sprintf("wrong type for argument %d in call to %s", k, name),
          fixed = TRUE)
      }
    }
  }
  expect_length(quietly(call_native_model("deforestation"))$deviance_draws, 100)
})

test_that("data and priors beyond what the samplers hold are refused up front, in the package's words", {
  scaled <- function(data, column, factor) {
    data[[column]] <- data[[column]] * factor
    data
  }
  set.seed(5)
  wide <- as.data.frame(matrix(rnorm(40 * 1500), 40))
  wide$y <- rnorm(40)
  wide$lost <- rep(0:1, 20)
  remedy <- "(for instance to units in which its values are near 1)"
  magnitudes <- function(factor) {
    paste("the samplers lose their precision when the columns' magnitudes differ by a factor of more than",
      factor)
  }
  cases <- list(
    # The response: sums of squares that overflow, or a prior that would be
    # subnormal (all draws NaN with the exact engine).
    bad_case(bad_fixed(data = scaled(tree_growth, "growth", 1e154)),
      "the response `growth` has values of magnitude up to 6.9e+154, beyond what the samplers' sums of squares hold in double precision: rescale `growth`"),
    bad_case(bad_fixed(data = scaled(tree_growth, "growth", 1e-160),
      engine = "exact"),
      "the response `growth` has values of magnitude up to 6.9e-160"),
    bad_case(bad_growth(growth ~ dbh + (1 | plot),
      data = scaled(tree_growth, "growth", 1e-150), engine = "exact"),
      "the response `growth` has values of magnitude up to 6.9e-150"),
    bad_case(bad_fixed(data = transform(tree_growth,
      growth = 1e-99 + growth * 1e-101)),
      "the response `growth` varies by only 1.2e-101 (standard deviation), too little for the default priors scaled by it to stay in double precision: subtract its mean and rescale `growth`"),
    # The interval of deforestation().
    bad_case(bad_loss(data = scaled(forest_loss, "years", 1e-12)),
      "the observation intervals are too short for the loss observed: over intervals of mean length 5.56e-12 the chance of loss per unit of time rounds to 1 in double precision; give `interval` in a shorter time unit"),
    bad_case(bad_loss(data = scaled(forest_loss, "years", 1e300)),
      "the observation intervals are too long for the loss observed"),
    # Columns of the designs far apart in magnitude, or beyond double
    # precision on their own.
    bad_case(bad_loss(data = scaled(forest_loss, "distance_road", 1e15)),
      paste0("the column `distance_road` of the design matrix has values of magnitude 5.9e+15 (root mean square) against 1 for `(Intercept)`: ",
        magnitudes("1e+08"), "; rescale `distance_road` ", remedy)),
    bad_case(bad_fixed(growth ~ dbh, data = scaled(tree_growth, "dbh", 1e15)),
      paste("the column `dbh` of the design matrix has values of magnitude 3.8e+16 (root mean square) against 1 for `(Intercept)`:",
        magnitudes("1e+10"))),
    bad_case(bad_growth(growth ~ dbh + (1 + light | plot),
      data = scaled(tree_growth, "light", 1e8)),
      "the column `light` of the random-effect design has values of magnitude 5.7e+07 (root mean square) against 1 for `(Intercept)`"),
    bad_case(bad_growth(growth ~ dbh + (1 + light | plot),
      data = scaled(tree_growth, "light", 1e-8)),
      "the column `light` of the random-effect design has values of magnitude 5.7e-09"),
    bad_case(bad_fixed(growth ~ 0 + dbh,
      data = scaled(tree_growth, "dbh", 1e-200)),
      "the column `dbh` of the design matrix has values of magnitude up to 6e-199, beyond what the samplers hold in double precision: rescale `dbh`"),
    # Priors whose variances are subnormal.
    bad_case(bad_fixed(prior = demography_prior(variance_rate = 1e-310)),
      "the prior's `variance_rate` must be at least 2.23e-308 (the smallest normal double), not 1e-310"),
    bad_case(bad_growth(prior = demography_prior(
      coefficient_covariance = c(light = 1e-320))),
      "the prior variances of `coefficient_covariance` must be at least 2.23e-308"),
    # More columns than rows, refused from the dimensions: before the model
    # frame where `.` stands for more columns than `data` has rows, before
    # X'X otherwise.
    bad_case(bad_fixed(y ~ ., data = wide[-1502]),
      "the design matrix would have at least 1500 columns (those of `data` that `.` stands for) on at most 40 rows, so it cannot have full rank: use fewer covariates (or factor levels) than observations"),
    bad_case(bad_loss(lost ~ . - y, data = wide, interval = 1),
      "the design matrix would have at least 1500 columns"),
    bad_case(bad_fixed(growth ~ light + factor(seq_along(growth)),
      data = tree_growth[1:30, ]),
      "the design matrix has more columns (31) than there are rows of model data (30), so it cannot have full rank: use fewer covariates (or factor levels) than observations"))
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE,
      label = deparse1(case$call))
  }
  # Inside these limits the fit is that of the rescaled data: a random
  # slope on light x 1e7 gives the draws of light's fit scaled.
  fit <- function(factor) {
    suppressWarnings(bad_growth(growth ~ light + (1 + light | plot),
      data = scaled(tree_growth, "light", factor), iter = 400),
      classes = "sylvetra_convergence_warning")
  }
  estimates <- summary(fit(1e7))$parameters$mean
  expect_equal(estimates * c(1, 1e7, 1, 1e7, 1, 1),
    summary(fit(1))$parameters$mean, tolerance = 1e-3)
  # The regression and the deforestation model hold wider ranges: a fit of
  # dbh x 1e8 and one of distance_road x 1e7 are those of the data as
  # they are.
  regression <- function(factor) {
    coef(short_fit(bad_fixed(growth ~ dbh + light,
      data = scaled(tree_growth, "dbh", factor), iter = 2000)))
  }
  expect_equal(regression(1e8) * c(1, 1e8, 1), regression(1),
    tolerance = 1e-6)
  loss <- function(factor) {
    coef(short_fit(bad_loss(lost ~ distance_road + elevation,
      data = scaled(forest_loss, "distance_road", factor), iter = 2000)))
  }
  expect_equal(loss(1e7) * c(1, 1e7, 1), loss(1), tolerance = 1e-3)
})

test_that("a fit of non-finite draws is never returned", {
  # The chains as the samplers would return them with one draw lost.
  run_chains <- sylvetra:::run_chains
  utils::assignInNamespace("run_chains", function(...) {
    chains <- run_chains(...)
    chains[[2]]$coefficient_draws[3, 1] <- NaN
    chains
  }, "sylvetra")
  on.exit(utils::assignInNamespace("run_chains", run_chains, "sylvetra"))
  for (engine in c("fast", "exact")) {
    expect_error(bad_loss(chains = 2, engine = engine),
      "chain 2 returned non-finite draws (`coefficient`): the sampler lost its precision",
      fixed = TRUE, label = engine)
    expect_error(bad_growth(chains = 2, engine = engine),
      "chain 2 returned non-finite draws (`coefficient`)", fixed = TRUE,
      label = engine)
  }
})
