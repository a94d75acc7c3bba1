# The priors of a fit as the user gave them and as they were resolved from
# the data, shown part by part as rstanarm's prior_summary() does.

#' Priors of a fit, as given and as adjusted to the data
#'
#' Shows, for every part of the prior of a fit (the coefficients; for
#' [demography()] the residual variance; for the mixed model the covariance
#' of the group effects), what was specified (a value, or the default with
#' its scale) and the prior the sampler used, resolved from the data as
#' described in [deforestation_prior()] and [demography_prior()].
#'
#' @param object A fit from [deforestation()] or [demography()].
#' @param x The result of `prior_summary()`.
#' @param digits The number of significant digits to print.
#' @param ... Not used.
#' @return An object of class `sylvetra_prior_summary`: a list with the
#'   `specified` prior (a `sylvetra_prior`, or `NULL` for a fit that did not
#'   keep it) and the `adjusted` prior (the resolved values: for the
#'   coefficients a mean vector and a covariance matrix, for the residual
#'   variance the shape and rate of the inverse gamma, for the group effects
#'   the family of their covariance's prior, `random_covariance`, with the
#'   degrees of freedom and the half-t scales \eqn{A_k} of the hierarchical
#'   prior or the degrees of freedom and the matrix \eqn{S} of the inverse
#'   Wishart).
#'   Its print method returns it invisibly.
#' @examples
#' fit <- demography(growth ~ dbh + light + (1 | plot), data = tree_growth,
#'   chains = 1, seed = 22)
#' prior_summary(fit)
#' @export
prior_summary.sylvetra_fit <- function(object, ...) {
  check_dots_empty(...)
  structure(list(model = model_prior_family(object), specified = object$specified_prior,
    adjusted = object$prior), class = "sylvetra_prior_summary")
}

#' @rdname prior_summary.sylvetra_fit
#' @export
print.sylvetra_prior_summary <- function(x, digits = 3, ...) {
  specified <- x$specified
  adjusted <- x$adjusted
  given <- function(parts, default) {
    if (is.null(specified)) return("not kept by this fit")
    shown <- vapply(parts, function(part) {
      value <- specified[[part]]
      if (is.null(value)) return(NA_character_)
      if (!is.matrix(value) && !is.null(names(value))) {
        return(sprintf("%s = (%s)", part, format_prior_values(value, digits)))
      }
      sprintf("%s = %s", part, format_prior_values(value, digits))
    }, character(1))
    if (all(is.na(shown))) return(default)
    paste(ifelse(is.na(shown), paste(parts, "= default"), shown),
      collapse = "; ")
  }
  default_scale <- sprintf("default (scale = %s)", format(specified$scale))
  cat(sprintf("Priors of the %s model\n\n", x$model))
  cat("Coefficients ~ multivariate normal\n")
  cat("  Specified:", given(c("coefficient_mean", "coefficient_covariance"),
    default_scale), "\n")
  cat("  Adjusted (mean and standard deviation of each coefficient):\n")
  coefficients <- data.frame(mean = adjusted$coefficient_mean,
    sd = sqrt(diag(adjusted$coefficient_covariance)))
  shown <- format(coefficients, digits = digits)
  rownames(shown) <- paste0("    ", names(adjusted$coefficient_mean))
  print(shown)
  covariance <- adjusted$coefficient_covariance
  if (any(covariance[upper.tri(covariance)] != 0)) {
    cat(paste0("    (correlated: the intercept's prior is that of the ",
      "intercept at the covariate means)\n"))
  }
  if (!is.null(adjusted$variance_shape)) {
    cat("\nResidual variance sigma^2 ~ inverse gamma(shape, rate)\n")
    cat("  Specified:", given(c("variance_shape", "variance_rate"),
      "default"), "\n")
    cat(sprintf("  Adjusted: shape = %s, rate = %s\n",
      format(adjusted$variance_shape, digits = digits),
      format(adjusted$variance_rate, digits = digits)))
  }
  # A fit with several random-effect terms has one such prior per term.
  for (adjusted in adjusted$terms %||% list(adjusted)) {
    of_term <- if (is.null(adjusted$label)) "" else
      sprintf(" of `%s`", adjusted$label)
    if (identical(adjusted$random_covariance, "huang_wand")) {
      cat(paste0("\nGroup-effect covariance Omega", of_term,
        " ~ hierarchical inverse Wishart (Huang and Wand):\n  sd of each ",
        "effect ~ half-t(df, A), correlations uniform for df = 2\n"))
      cat("  Specified:", given(c("random_covariance", "random_covariance_df",
        "random_sd_scale"), "default"), "\n")
      cat(sprintf("  Adjusted: df = %s, A =\n",
        format(adjusted$random_covariance_df)))
      sd_scale <- data.frame(A = adjusted$random_sd_scale)
      shown <- format(sd_scale, digits = digits)
      rownames(shown) <- paste0("    ", names(adjusted$random_sd_scale))
      print(shown)
      transform <- adjusted$random_sd_transform
      if (!is.null(transform) && any(transform != diag(nrow(transform)))) {
        cat(paste0("    (on the effects with the other columns centred: the ",
          "intercept's at their means)\n"))
      }
    } else if (!is.null(adjusted$random_covariance_df)) {
      cat(sprintf(paste0("\nGroup-effect covariance Omega%s ~ inverse ",
        "Wishart(df, df * S)\n"), of_term))
      cat("  Specified:", given(c("random_covariance", "random_covariance_df",
        "random_covariance_scale"), "default"), "\n")
      cat(sprintf("  Adjusted: df = %s, S =\n",
        format(adjusted$random_covariance_df)))
      scale <- format(adjusted$random_covariance_scale, digits = digits)
      rownames(scale) <- paste0("    ", rownames(scale))
      print(scale, quote = FALSE)
    }
  }
  invisible(x)
}
