# shinystan's as.shinystan() is an S4 generic: its method for fits is set
# when shinystan is loaded (now, or later through a hook set when sylvetra
# is loaded), so that loading sylvetra loads neither shinystan nor shiny.

#' Explore a fit with shinystan
#'
#' Once shinystan is loaded, `shinystan::as.shinystan(fit)` gives the
#' shinystan object of the draws of the main parameters of a fit (those of
#' [as.array()][as.array.sylvetra_fit()], iterations by chains by
#' parameters), which `shinystan::launch_shinystan()` shows. Further
#' arguments, such as `model_name`, go to shinystan's method for arrays.
#'
#' @examples
#' fit <- demography(growth ~ dbh + light, data = tree_growth, chains = 2,
#'   seed = 33)
#' if (requireNamespace("shinystan", quietly = TRUE)) {
#'   explorer <- shinystan::as.shinystan(fit, model_name = "growth")
#' }
#' @name sylvetra-shinystan
NULL

# Where the S4 classes and method of the fits are kept: the package's
# namespace is sealed by the time shinystan is loaded.
shinystan_definitions <- new.env()

fit_classes <- list(
  c("sylvetra_deforestation", "sylvetra_fit"),
  c("sylvetra_deforestation_groups", "sylvetra_deforestation",
    "sylvetra_fit"),
  c("sylvetra_demography_fixed", "sylvetra_demography", "sylvetra_fit"),
  c("sylvetra_demography_mixed", "sylvetra_demography", "sylvetra_fit"))

set_shinystan_method <- function(...) {
  for (classes in fit_classes) {
    methods::setOldClass(classes, where = shinystan_definitions)
  }
  # The generic itself rather than its name: shinystan may be loaded
  # without being attached.
  methods::setMethod(shinystan::as.shinystan, "sylvetra_fit",
    function(X, ...) shinystan::as.shinystan(as.array.sylvetra_fit(X), ...),
    where = shinystan_definitions)
}

.onLoad <- function(libname, pkgname) {
  setHook(packageEvent("shinystan", "onLoad"), set_shinystan_method)
  if (isNamespaceLoaded("shinystan")) set_shinystan_method()
}
