# The extractors of lme4 and stats that mixed-model users reach for:
# fixed and group effects, the variance components, and the model's frame,
# design, terms and log-likelihood.

#' Effects, variance components and model parts of a fit
#'
#' `fixef()` gives the posterior means of the coefficients (the fixed
#' effects), `ranef()` those of the mixed model's group effects (a list
#' with one data frame per grouping factor, groups by terms, as lme4 gives
#' it) and `VarCorr()` the posterior means of the group-effect standard
#' deviations and correlations and of the residual standard deviation,
#' printed as lme4 prints them. The covariance matrix of `VarCorr()` is the
#' one these means describe, \eqn{D R D} for the diagonal matrix \eqn{D} of
#' the standard deviations and the correlation matrix \eqn{R}, so that its
#' `stddev` and `correlation` attributes are its `sqrt(diag())` and
#' `cov2cor()`; it is not the posterior mean of the covariance matrix, whose
#' diagonal is the posterior mean of the variances (larger than the squared
#' mean of the standard deviations). These are the estimates of the
#' group-effect standard deviations and correlations and of `sigma` in
#' [summary()][summary.sylvetra_fit()] and [tidy()][tidy.sylvetra_fit()]. `sigma()` is the posterior mean of the
#' residual standard deviation of the demography models; the deforestation
#' model has none. `model.frame()`, `model.matrix()` and `terms()` give the
#' data, the design and the terms of the fit (for the mixed model the fixed
#' part unless asked otherwise). `logLik()` is the log-likelihood at the
#' posterior means of the parameters, with as many degrees of freedom as
#' the model has parameters (for the mixed model the coefficients, the
#' \eqn{q (q + 1) / 2} distinct elements of the group-effect covariance
#' and the residual variance), so that [AIC()] and [BIC()] compare it with
#' other fits of the same response. For the deforestation model and the
#' regression it is the plug-in of [dic()] with `type = "plugin"`. For the
#' mixed model it is the marginal log-likelihood, with the group effects
#' integrated out, \eqn{y_g \sim N(X_g \beta, Z_g \Omega Z_g' + \sigma^2
#' I)} in every group, at the posterior means of \eqn{\beta}, \eqn{\Omega}
#' and \eqn{\sigma^2}: the value of lme4's `logLik()` with `REML = FALSE`
#' at these parameters, computed from per-group sums. (The deviance of
#' [dic()] is conditional on the group effects, whose number grows with
#' the groups; [loo()] compares models on the same footing.)
#'
#' The generics `fixef()`, `ranef()` and `VarCorr()` are those of nlme,
#' which lme4 uses too, so these methods answer lme4's functions as well.
#'
#' @param object,x A fit from [deforestation()] or [demography()]; for the
#'   print method the result of `VarCorr()`.
#' @param formula A fit.
#' @param type For `model.matrix()`: `"fixed"` for the design of the
#'   coefficients, `"random"` for that of the mixed model's group effects.
#' @param fixed.only For `terms()` of the mixed model: `TRUE` for the terms
#'   of the fixed part, `FALSE` for those of the whole model frame.
#' @param digits The number of significant digits to print.
#' @param ... Not used.
#' @return A named vector, a list of data frames, a `VarCorr.sylvetra`
#'   object (a list with the covariance matrix of every grouping factor,
#'   with the attributes `stddev` and `correlation`, and the residual
#'   standard deviation as the attribute `sc`, the layout of lme4), a
#'   number, a data frame, a matrix, a terms object or a `logLik` object.
#' @examples
#' fit <- demography(growth ~ dbh + light + (1 + light | plot),
#'   data = tree_growth, chains = 2, seed = 23)
#' fixef(fit)
#' head(ranef(fit)$plot)
#' VarCorr(fit)
#' sigma(fit)
#' dim(model.matrix(fit, type = "random"))
#' logLik(fit)
#' @name sylvetra-effects
NULL

#' @rdname sylvetra-effects
#' @export
fixef.sylvetra_fit <- function(object, ...) {
  check_dots_empty(...)
  colMeans(pooled_draws(object, "coefficient_draws"))
}

#' @rdname sylvetra-effects
#' @export
ranef.sylvetra_demography_mixed <- function(object, ...) {
  check_dots_empty(...)
  effects <- group_effect_means(object)
  dimnames(effects) <- list(object$group_levels,
    colnames(object$sampler_data$random_design))
  stats::setNames(list(as.data.frame(effects, optional = TRUE)),
    object$group_name)
}

#' @rdname sylvetra-effects
#' @export
ranef.sylvetra_fit <- function(object, ...) abort_no_groups("ranef")

#' @rdname sylvetra-effects
#' @export
VarCorr.sylvetra_demography_mixed <- function(x, ...) {
  check_dots_empty(...)
  summaries <- random_covariance_summaries(x,
    pooled_draws(x, "random_covariance_draws"))
  covariance <- summarised_covariance(summaries,
    colnames(x$sampler_data$random_design))
  structure(stats::setNames(list(covariance), x$group_name),
    sc = sigma.sylvetra_demography(x), useSc = TRUE,
    class = c("VarCorr.sylvetra", "VarCorr.merMod"))
}

#' @rdname sylvetra-effects
#' @export
VarCorr.sylvetra_fit <- function(x, ...) abort_no_groups("VarCorr")

abort_no_groups <- function(name) {
  abort_frontend(paste0("%s() needs the mixed demography model (a formula ",
    "with a term such as `(1 | group)`); this fit has no group effects"),
    name)
}

#' @rdname sylvetra-effects
#' @export
print.VarCorr.sylvetra <- function(x, digits = 3, ...) {
  rows <- lapply(names(x), function(group) {
    stddev <- attr(x[[group]], "stddev")
    correlation <- attr(x[[group]], "correlation")
    q <- length(stddev)
    corr <- vapply(seq_len(q), function(k) {
      if (k == 1) return("")
      paste(formatC(correlation[k, seq_len(k - 1)], format = "f",
        digits = 2), collapse = " ")
    }, character(1))
    data.frame(Groups = c(group, rep("", q - 1)), Name = names(stddev),
      Std.Dev. = format(stddev, digits = digits), Corr = corr)
  })
  # A model without a residual scale (useSc FALSE, as lme4's binomial
  # fits) has no residual row.
  residual <- if (!isFALSE(attr(x, "useSc"))) {
    list(data.frame(Groups = "Residual", Name = "",
      Std.Dev. = format(attr(x, "sc"), digits = digits), Corr = ""))
  }
  table <- do.call(rbind, c(rows, residual))
  if (all(table$Corr == "")) table$Corr <- NULL
  print(table, row.names = FALSE, right = FALSE)
  invisible(x)
}

#' @rdname sylvetra-effects
#' @export
sigma.sylvetra_deforestation <- function(object, ...) {
  abort_frontend(paste0("the deforestation model has no residual standard ",
    "deviation: its outcome is 0/1 given the chance of loss"))
}

#' @rdname sylvetra-effects
#' @export
model.frame.sylvetra_fit <- function(formula, ...) formula$model

#' @rdname sylvetra-effects
#' @export
model.matrix.sylvetra_fit <- function(object, type = c("fixed", "random"),
                                      ...) {
  check_dots_empty(...)
  type <- check_choice(type, c("fixed", "random"), "type")
  if (type == "fixed") return(object$sampler_data$design)
  if (!model_has_groups(object)) {
    abort_argument("type", "\"fixed\" for a fit without group effects")
  }
  object$sampler_data$random_design
}

#' @rdname sylvetra-effects
#' @export
terms.sylvetra_fit <- function(x, fixed.only = TRUE, ...) {
  check_flag(fixed.only, "fixed.only")
  if (fixed.only) x$terms else attr(x$model, "terms")
}

#' @rdname sylvetra-effects
#' @export
logLik.sylvetra_fit <- function(object, ...) {
  check_dots_empty(...)
  structure(model_log_likelihood(object),
    df = model_n_parameters(object),
    nobs = stats::nobs(object), class = "logLik")
}

#' @importFrom nlme fixef
#' @export
nlme::fixef

#' @importFrom nlme ranef
#' @export
nlme::ranef

#' @importFrom nlme VarCorr
#' @export
nlme::VarCorr
