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
    progress = FALSE),
  demography_terms = demography(growth ~ dbh + (1 | plot) + (1 | species),
    data = tree_growth, chains = 2, iter = 200, seed = 34,
    progress = FALSE),
  deforestation_groups = deforestation(lost ~ distance_road + (1 | protected),
    data = forest_loss, interval = "years", chains = 2, iter = 200,
    seed = 35, progress = FALSE)))

# The class whose method each model's fits dispatch to, for every model
# generic: "own" is the model's first class, "demography" the class the
# demography models share, "deforestation" the deforestation model's that
# the model with group effects inherits and "default" the method on
# `sylvetra_fit`. A
# model that loses its own method falls back to another one silently, so
# the dispatch itself is checked.
model_dispatch <- utils::read.table(header = TRUE, stringsAsFactors = FALSE,
  text = "
  generic                  deforestation demography_fixed demography_mixed demography_terms deforestation_groups
  model_chain_fields       own           default          default          default          own
  model_continuation_state own           own              own              own              own
  model_draw_deviance      default       default          default          default          default
  model_expected_term      own           default          default          default          deforestation
  model_fitted             own           demography       own              own              deforestation
  model_group_effects      default       default          own              own              own
  model_has_groups         default       default          own              own              own
  model_label              own           own              own              own              own
  model_linear_predictor   default       default          own              own              own
  model_log_likelihood     default       default          own              own              default
  model_n_parameters       own           demography       own              own              own
  model_native_contract    own           own              own              own              own
  model_native_data        own           own              own              own              own
  model_newdata_log_lik    own           demography       demography       demography       deforestation
  model_observed           own           demography       demography       demography       deforestation
  model_outcome_values     own           demography       demography       demography       deforestation
  model_parameters         own           demography       own              own              own
  model_pearson_scale      own           demography       demography       demography       deforestation
  model_plugin_deviance    own           demography       own              own              own
  model_predictor          default       default          own              own              own
  model_pointwise_loglik   own           demography       demography       demography       deforestation
  model_prior_family       own           demography       demography       demography       deforestation
  model_stuck_advice       own           default          default          default          own
  model_summary_extras     own           default          own              own              own
  model_tidy_ran_pars      default       demography       own              own              own
  model_tunes_in_burnin    own           default          default          default          own
  model_unit_draws         default       demography       demography       own              own
  model_values_per_draw    own           demography       own              own              own")

# The first of `classes` with a method of `generic`, the one UseMethod()
# dispatches to; NA when none has one.
dispatched_class <- function(generic, classes) {
  found <- vapply(classes, function(class) !is.null(utils::getS3method(
    generic, class, optional = TRUE, envir = namespace)), logical(1))
  classes[found][1]
}

test_that("every model answers every model generic with the method meant for it", {
  expect_setequal(model_dispatch$generic, model_generics)
  expect_setequal(setdiff(names(model_dispatch), "generic"),
    names(sylvetra:::sylvetra_models))
  owners <- c(demography = "sylvetra_demography",
    deforestation = "sylvetra_deforestation", default = "sylvetra_fit")
  for (model in names(sylvetra:::sylvetra_models)) {
    classes <- sylvetra:::model_classes(model)
    for (row in seq_len(nrow(model_dispatch))) {
      generic <- model_dispatch$generic[[row]]
      expected <- model_dispatch[[model]][[row]]
      expected <- if (expected == "own") classes[[1]] else owners[[expected]]
      expect_identical(dispatched_class(generic, classes), expected,
        label = sprintf("the method of %s() for %s", generic, model))
    }
  }
  expect_setequal(names(interface_fits), names(sylvetra:::sylvetra_models))
  for (model in names(interface_fits)) {
    expect_identical(sylvetra:::model_name(interface_fits[[model]]), model)
    expect_identical(class(interface_fits[[model]]),
      sylvetra:::model_classes(model))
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
