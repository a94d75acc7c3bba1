# Methods shared by the fits of every model: printing, summaries, the usual
# extractors and the continuation of chains.

#' Summarise a fit
#'
#' `summary()` gives, for every main parameter, the posterior mean and
#' standard deviation, quantiles, the rank-normalised split R-hat, the bulk
#' and tail effective sample sizes (all from the posterior package) and the
#' Monte Carlo standard error of the mean. For the mixed demography model
#' the covariance of the group effects appears as standard deviations
#' (`sd_<group>__<term>`) and correlations (`cor_<group>__<term>__<term>`);
#' `sigma` is the residual standard deviation. `print()` shows a shorter
#' table. A chain whose draws never change (for the deforestation model,
#' whose acceptance rate is 0) makes R-hat infinite and the effective
#' sample sizes missing. When some parameter has an R-hat above 1.01 or a
#' bulk effective sample size below 400, or some chain's first draws lie
#' away from its last ones (see Run length in [deforestation()]), both
#' print methods end with a warning that says which and what to do.
#'
#' @param object,x A fit from [deforestation()] or [demography()], or its
#'   summary.
#' @param probs The probabilities of the quantiles to show.
#' @param digits The number of significant digits to print.
#' @param ... Not used: an argument given here is an error, so that a
#'   misspelt one is not ignored.
#' @return `summary()` returns an object of class `summary.sylvetra_fit`: a
#'   list with the parameter table `parameters` (a data frame), the number
#'   of rows that `na.action` left out for missing values `n_missing`
#'   (both print methods show it when there are any), the engine
#'   that ran the chains `engine`, the
#'   deviance information criterion `dic`, the warning `convergence` (`NULL`
#'   when the chains reach the target) and, for the deforestation model,
#'   each chain's tuned `proposal_scale` and `acceptance_rate`. The print
#'   methods return their argument invisibly.
#' @examples
#' fit <- demography(growth ~ dbh + light + (1 + light | plot),
#'   data = tree_growth, chains = 2, seed = 3)
#' summary(fit)
#' @export
summary.sylvetra_fit <- function(object, probs = c(0.025, 0.5, 0.975), ...) {
  check_dots_empty(...)
  if (!is.numeric(probs) || anyNA(probs) || any(probs < 0 | probs > 1)) {
    abort_argument("probs", "probabilities in [0, 1]")
  }
  draws <- as_draws_array.sylvetra_fit(object)
  quantile_names <- paste0(as.character(100 * probs), "%")
  table <- posterior::summarise_draws(draws,
    mean = mean, sd = stats::sd,
    quantiles = function(x) stats::setNames(
      stats::quantile(x, probs, names = FALSE), quantile_names),
    rhat = posterior::rhat, ess_bulk = posterior::ess_bulk,
    ess_tail = posterior::ess_tail, mcse = posterior::mcse_mean)
  variables <- table$variable
  table <- as.data.frame(lapply(table[-1], function(column)
    as.double(unclass(column))))
  names(table) <- c("mean", "sd", quantile_names, "rhat", "ess_bulk",
    "ess_tail", "mcse")
  rownames(table) <- variables
  diagnosis <- convergence_diagnosis(object, isTRUE(object$automatic_iter))
  if (length(diagnosis$stuck) > 0) {
    table$rhat <- Inf
    table$ess_bulk <- table$ess_tail <- NA_real_
  }
  result <- list(label = model_label(object), call = object$call,
    nobs = stats::nobs(object), n_missing = length(object$na.action),
    settings = object$settings,
    engine = object$engine,
    parameters = table, dic = dic(object),
    convergence = diagnosis$message)
  structure(c(result, model_summary_extras(object)),
    class = "summary.sylvetra_fit")
}

#' @rdname summary.sylvetra_fit
#' @export
print.summary.sylvetra_fit <- function(x, digits = 3, ...) {
  check_dots_empty(...)
  digits <- check_whole(digits, "digits", minimum = 1, maximum = 15)
  print_header(x)
  print_parameter_table(x$parameters, digits)
  if (!is.null(x$acceptance_rate)) {
    cat(sprintf("\nProposal scale after tuning: %s\n",
      paste(format(x$proposal_scale, digits = digits), collapse = ", ")))
    label <- if (x$settings$thin == 1) "Acceptance rate after burn-in" else
      "Share of kept draws that moved"
    cat(sprintf("%s: %s\n", label,
      paste(format(x$acceptance_rate, digits = digits), collapse = ", ")))
  }
  if (!is.null(x$step_acceptance)) {
    cat("\nAcceptance rates after burn-in, per chain:\n")
    rates <- x$step_acceptance
    for (step in rownames(rates)) {
      cat(sprintf("  %s: %s\n", step,
        paste(format(rates[step, ], digits = digits), collapse = ", ")))
    }
  }
  cat(sprintf("\nDIC %s (pD %s, mean deviance %s)\n",
    format(x$dic[["DIC"]], digits = digits + 2),
    format(x$dic[["pD"]], digits = digits),
    format(x$dic[["deviance"]], digits = digits + 2)))
  print_convergence(x)
  invisible(x)
}

print_convergence <- function(x) {
  if (!is.null(x$convergence)) cat("\nWarning: ", x$convergence, "\n", sep = "")
}

print_header <- function(x) {
  cat(x$label, "\n", sep = "")
  call <- paste(deparse(x$call, width.cutoff = 500), collapse = " ")
  cat(strwrap(paste("Call:", call), width = 80, exdent = 4), sep = "\n")
  settings <- x$settings
  groups <- if (is.null(x$n_groups)) "" else
    sprintf(" in %s groups", paste(x$n_groups, collapse = ", "))
  cat(sprintf(paste0("%d observations%s\n%d chain%s of %d iterations ",
    "(burn-in %d, thinning %d): %d draws in all\n"),
    x$nobs, groups, settings$chains, if (settings$chains == 1) "" else "s",
    settings$iter, settings$burnin, settings$thin,
    settings$chains * settings$n_retained))
  if (isTRUE(x$n_missing > 0)) {
    cat(sprintf("(%d observation%s deleted due to missingness)\n",
      x$n_missing, if (x$n_missing == 1) "" else "s"))
  }
  cat(sprintf("Engine: %s\n\n", x$engine))
}

#' @rdname summary.sylvetra_fit
#' @export
print.sylvetra_fit <- function(x, digits = 3, ...) {
  check_dots_empty(...)
  digits <- check_whole(digits, "digits", minimum = 1, maximum = 15)
  summary <- summary.sylvetra_fit(x)
  print_header(summary)
  table <- summary$parameters
  print_parameter_table(table[, c("mean", "sd", "2.5%", "97.5%", "rhat")],
    digits)
  print_convergence(summary)
  invisible(x)
}

# Estimates with `digits` significant digits per column, R-hat with three
# decimals (above 100 as ">100", where more digits say nothing) and
# effective sample sizes as whole numbers. A table that R would wrap at the
# console's width is shown as two: the estimates, then the convergence
# diagnostics from R-hat on.
print_parameter_table <- function(table, digits) {
  shown <- table
  for (column in names(table)) {
    values <- table[[column]]
    shown[[column]] <- if (column == "rhat") {
      ifelse(is.finite(values) & values > 100, ">100",
        formatC(values, format = "f", digits = 3))
    } else if (startsWith(column, "ess_")) {
      formatC(values, format = "f", digits = 0)
    } else {
      format(values, digits = digits)
    }
  }
  width <- getOption("width")
  lines <- local({
    saved <- options(width = 10000)
    on.exit(options(saved))
    utils::capture.output(print(shown, right = TRUE))
  })
  diagnostics <- match("rhat", names(shown))
  if (max(nchar(lines)) < width || is.na(diagnostics) ||
        diagnostics == 1) {
    return(writeLines(lines))
  }
  print(shown[seq_len(diagnostics - 1)], right = TRUE)
  cat("\n")
  print(shown[diagnostics:ncol(shown)], right = TRUE)
}

#' Extract from a fit
#'
#' The usual extractors, computed from the pooled draws of all chains:
#' `coef()` the posterior means of the coefficients (for the mixed model,
#' as in lme4 and rstanarm, each group's coefficients: a list with one data
#' frame for the grouping factor, groups by coefficients, the fixed effects
#' of [fixef()] plus the posterior means of the group's effects of
#' [ranef()]), `vcov()` the posterior covariance of the coefficients (the
#' fixed effects), `fitted()` the
#' posterior mean of each observation's expected outcome (for the
#' deforestation model the probability of loss over the unit's own
#' interval, for the demography models the linear predictor, with the group
#' effects in the mixed model and the offset if any), `residuals()` the
#' outcome minus `fitted()` (`type = "response"`) or that divided by the
#' standard deviation of the outcome (`type = "pearson"`: \eqn{\sqrt{p (1 -
#' p)}} for the chance of loss \eqn{p} of `fitted()`, `sigma()` for the
#' demography models),
#' `sigma()` the posterior mean of the residual standard deviation, and
#' `nobs()` and `formula()` as usual. With `na.action = na.exclude`,
#' `fitted()` and `residuals()` are padded with `NA` for the rows left out.
#'
#' @param object A fit from [deforestation()] or [demography()].
#' @param x A fit.
#' @param type The type of residuals, `"response"` or `"pearson"`.
#' @param use.fallback,env Taken as by the methods of [stats::nobs()] and
#'   [stats::formula()] (which other functions, such as [as.formula()],
#'   pass on) and not used: a fit knows its observations and its formula.
#' @param ... Not used: an argument given here is an error, so that a
#'   misspelt one is not ignored.
#' @return A named vector, a matrix, a number or a formula.
#' @examples
#' fit <- demography(growth ~ dbh + light, data = tree_growth, chains = 2,
#'   seed = 4)
#' coef(fit)
#' sqrt(diag(vcov(fit)))
#' head(residuals(fit))
#' @name sylvetra-extractors
NULL

#' @rdname sylvetra-extractors
#' @export
coef.sylvetra_fit <- function(object, ...) {
  check_dots_empty(...)
  colMeans(pooled_draws(object, "coefficient_draws"))
}

#' @rdname sylvetra-extractors
#' @export
coef.sylvetra_demography_mixed <- function(object, ...) {
  check_dots_empty(...)
  group_coefficients(fixef.sylvetra_fit(object), ranef(object))
}

#' @rdname sylvetra-extractors
#' @export
coef.sylvetra_demography_terms <- coef.sylvetra_demography_mixed

# Each group's coefficients, as lme4 gives them: for every grouping factor
# (a data frame of `effects`, one row per group), the fixed effects
# `fixed` plus the group's effects.
group_coefficients <- function(fixed, effects) {
  lapply(effects, function(factor_effects) {
    terms <- union(names(fixed), names(factor_effects))
    groups <- matrix(0, nrow(factor_effects), length(terms),
      dimnames = list(rownames(factor_effects), terms))
    groups[, names(fixed)] <- rep(fixed, each = nrow(factor_effects))
    groups[, names(factor_effects)] <- groups[, names(factor_effects)] +
      as.matrix(factor_effects)
    as.data.frame(groups, optional = TRUE)
  })
}

#' @rdname sylvetra-extractors
#' @export
vcov.sylvetra_fit <- function(object, ...) {
  check_dots_empty(...)
  stats::cov(pooled_draws(object, "coefficient_draws"))
}

#' @rdname sylvetra-extractors
#' @export
fitted.sylvetra_fit <- function(object, ...) {
  check_dots_empty(...)
  values <- model_fitted(object)
  offset <- object$sampler_data$offset
  if (!is.null(offset)) values <- values + offset
  values <- stats::setNames(values, rownames(object$model))
  stats::napredict(object$na.action, values)
}

#' @rdname sylvetra-extractors
#' @export
residuals.sylvetra_fit <- function(object, type = c("response", "pearson"),
                                   ...) {
  check_dots_empty(...)
  type <- check_choice(type, c("response", "pearson"), "type")
  expected <- model_fitted(object)
  values <- model_observed(object) - expected
  if (type == "pearson") {
    values <- values / model_pearson_scale(object, expected)
  }
  values <- stats::setNames(values, rownames(object$model))
  stats::naresid(object$na.action, values)
}

#' @rdname sylvetra-extractors
#' @export
sigma.sylvetra_demography <- function(object, ...) {
  check_dots_empty(...)
  mean(sqrt(pooled_draws(object, "variance_draws")))
}

#' @rdname sylvetra-extractors
#' @export
nobs.sylvetra_fit <- function(object, use.fallback = FALSE, ...) {
  check_dots_empty(...)
  nrow(object$sampler_data$design)
}

#' @rdname sylvetra-extractors
#' @export
formula.sylvetra_fit <- function(x, env = NULL, ...) {
  check_dots_empty(...)
  x$formula
}

#' Continue the chains of a fit
#'
#' Runs every chain of a fit further, starting from its last draw (and, for
#' the deforestation model, with its tuned proposal scale), with the data,
#' prior and number of chains of the fit. The new chains get seeds derived
#' from `seed` (see below). Each continued chain is one further call of the
#' compiled sampler, which starts its own generator afresh from its new seed,
#' so a fit continued by `iter` iterations is a valid continuation of the
#' chains but not the same draws as one fit run for the sum of the
#' iterations. Like the fitting functions, `update()` warns when the chains
#' end short of R-hat <= 1.01 and a bulk effective sample size >= 400.
#'
#' @param object A fit from [deforestation()] or [demography()].
#' @param iter The number of further iterations of each chain, burn-in
#'   included (at least 100); by default as many as in the fit.
#' @param burnin Further burn-in iterations (the deforestation sampler tunes
#'   its proposal scale again during them); none by default.
#' @param thin Keep every `thin`-th further draw.
#' @param seed `NULL` or a whole number in 0 ... 2^32 - 1 from which the
#'   seeds of the continued chains are derived. With `NULL`, a fit made with
#'   a seed continues with seeds derived from its own (so that a seeded
#'   script stays reproducible), one made without a seed with seeds from R's
#'   generator.
#' @param verbose,progress As in [deforestation()].
#' @param append If `FALSE`, the result holds only the new draws (the first
#'   run serves as warm-up); if `TRUE`, the new draws follow the old ones in
#'   each chain, which needs the same `thin`.
#' @param ... With a new formula, further arguments of [deforestation()]
#'   or [demography()] for the new fit, such as `data` or `chains`.
#'   Without one, such arguments alone (`update(fit, data = other)`) fit
#'   the model again with the same formula, as for [lm()] and rstanarm's
#'   fits; `refresh` alone is taken as for [deforestation()] (`refresh =
#'   0` for `progress = FALSE`).
#' @section A new formula:
#' Given a formula in place of `iter` (or as `formula.`), update() fits the
#' model again, as it does for [lm()]: the call of the fit is evaluated
#' again with the formula updated by [update.formula()] (so `. ~ . - x`
#' drops `x`) and with the other arguments given to update() in place of
#' the call's. The data are found again under the name of the call, and the
#' new fit starts afresh with the settings and seed of the call.
#' @return A fit of the same class (with a new formula, possibly of the
#'   other demography class).
#' @examples
#' fit <- deforestation(lost ~ distance_road, data = forest_loss,
#'   interval = "years", chains = 2, seed = 5)
#' longer <- update(fit, iter = 400, append = TRUE)
#' longer$settings$n_retained
#' larger <- update(fit, . ~ . + elevation)
#' coef(larger)
#' @export
update.sylvetra_fit <- function(object, iter = NULL, burnin = 0,
                                thin = object$settings$thin, seed = NULL,
                                append = FALSE, verbose = FALSE,
                                progress = interactive(), ...) {
  # A formula given by position lands in the first setting not given by
  # name: `update(fit, . ~ . - x, iter = 500)` puts it in `burnin`.
  settings <- list(iter = iter, burnin = burnin, thin = thin, seed = seed)
  formula_slot <- Find(function(name) inherits(settings[[name]], "formula"),
    names(settings))
  new_formula <- if (is.null(formula_slot)) list(...)[["formula."]] else
    settings[[formula_slot]]
  given <- names(as.list(substitute(list(...)))[-1])
  refresh_only <- is.null(new_formula) && identical(given, "refresh")
  if (refresh_only) {
    progress <- resolve_progress(progress, list(...)$refresh)
  } else if (is.null(new_formula) && ...length() > 0 && !is.null(given) &&
               all(given %in% refit_arguments(object))) {
    # As for lm() and rstanarm's fits: new data (or other settings of the
    # model) with the same formula.
    new_formula <- . ~ .
  }
  if (!is.null(new_formula)) {
    arguments <- as.list(match.call())[-1]
    arguments$object <- NULL
    arguments$formula. <- NULL
    arguments[[formula_slot %||% "formula."]] <- NULL
    return(eval(refit_call(object, new_formula, arguments), parent.frame()))
  }
  if (...length() > 0 && !refresh_only) {
    abort_frontend(paste0("update() continues the chains of a fit ",
      "(arguments `iter`, `burnin`, `thin`, `seed`, `append`, `verbose`, ",
      "`progress`) and does not take %s; to change the model, give a new ",
      "formula (`. ~ .` keeps it) with the arguments to change, or fit it ",
      "again"), if (is.null(given) || !all(nzchar(given))) {
        "unnamed arguments"
      } else {
        paste0("`", given, "`", collapse = ", ")
      })
  }
  continued <- continue_chains(object, iter, burnin, thin, seed, append,
    verbose, progress, automatic = FALSE)
  warn_convergence(continued)
  continued
}

# The arguments of the function that fits the model of `fit`, but for its
# formula.
refit_arguments <- function(fit) {
  fitter <- if (inherits(fit, "sylvetra_deforestation")) deforestation else
    demography
  setdiff(names(formals(fitter)), "formula")
}

# The call of `fit` with the formula updated by `new_formula` and the
# (named, unevaluated) `arguments` in place of its own.
refit_call <- function(fit, new_formula, arguments) {
  if (!all(nzchar(names(arguments)))) {
    abort_frontend(paste0("with a new formula, update() takes the ",
      "arguments of the new fit by name, such as `data = ` or `chains = `"))
  }
  if (!is.null(arguments$append)) {
    abort_frontend(paste0("`append` continues chains; with a new formula ",
      "update() fits the model again: drop `append`"))
  }
  refit <- fit$call
  refit$formula <- stats::update.formula(formula.sylvetra_fit(fit),
    new_formula)
  refit[names(arguments)] <- arguments
  refit
}

