# The definition of every model (the methods of the internal model
# generics on its classes) and the fit constructor built on it.

namespace <- asNamespace("sylvetra")
model_generics <- Filter(function(name) {
  any(grepl("UseMethod", deparse(body(get(name, namespace))), fixed = TRUE))
}, ls(namespace, pattern = "^model_"))

interface_fits <- suppressWarnings(list(
  deforestation = deforestation(lost ~ distance_road, data = forest_loss,
    interval = "years", chains = 2, iter = 200, seed = 31, progress = FALSE),
  demography_fixed = demography(growth ~ dbh + light, data = tree_growth,
    chains = 2, iter = 200, seed = 32, progress = FALSE),
  demography_mixed = demography(growth ~ dbh + (1 + light | plot),
    data = tree_growth, chains = 2, iter = 200, seed = 33,
    progress = FALSE)))

test_that("every registered model answers every model generic", {
  expect_gte(length(model_generics), 10)
  for (model in names(sylvetra:::sylvetra_models)) {
    classes <- sylvetra:::model_classes(model)
    for (generic in model_generics) {
      found <- vapply(classes, function(class) !is.null(utils::getS3method(
        generic, class, optional = TRUE, envir = namespace)), logical(1))
      expect_true(any(found), label = sprintf("%s() for %s", generic, model))
    }
  }
  expect_setequal(names(interface_fits), names(sylvetra:::sylvetra_models))
  for (model in names(interface_fits)) {
    expect_identical(sylvetra:::model_name(interface_fits[[model]]), model)
  }
})

test_that("a fit rebuilt from its parts and its run is the same fit", {
  run_fields <- sylvetra:::run_fields
  for (fit in interface_fits) {
    rebuilt <- sylvetra:::new_sylvetra_fit(sylvetra:::fit_parts(fit),
      unclass(fit)[run_fields])
    expect_identical(class(rebuilt), class(fit))
    expect_setequal(names(rebuilt), names(fit))
    expect_identical(unclass(rebuilt)[names(fit)], unclass(fit))
  }
})

test_that("the constructor refuses a run that does not fit the model", {
  fit <- interface_fits$demography_mixed
  parts <- sylvetra:::fit_parts(fit)
  run <- unclass(fit)[sylvetra:::run_fields]
  one_chain <- run
  one_chain$chains <- run$chains[1]
  short <- run
  short$chains[[2]]$coefficient_draws <- run$chains[[2]]$coefficient_draws[-1, ]
  cases <- list(
    list(parts, one_chain, "has 1 chains instead of 2"),
    list(parts, short, "has coefficient draws that are not 100 x 2"),
    list(structure(unclass(parts)[setdiff(names(parts), "prior")],
      class = class(parts)), run, "lacks `prior`"),
    list(structure(unclass(parts), class = "sylvetra_fit"), run,
      "has no registered model class"))
  for (case in cases) {
    expect_error(sylvetra:::new_sylvetra_fit(case[[1]], case[[2]]),
      case[[3]], fixed = TRUE)
  }
})
