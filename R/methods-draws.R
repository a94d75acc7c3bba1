# The draws of a fit, chain by chain, and their conversions to the formats of
# the posterior and coda packages.

n_chains <- function(fit) length(fit$chains)

# One draw array of every chain, stacked chain after chain.
pooled_draws <- function(fit, name) {
  parts <- lapply(fit$chains, `[[`, name)
  if (is.matrix(parts[[1]])) do.call(rbind, parts) else
    if (is.array(parts[[1]])) abind_first(parts) else unlist(parts)
}

# Binds arrays along their first dimension.
abind_first <- function(parts) {
  extent <- dim(parts[[1]])
  rows <- vapply(parts, function(part) dim(part)[1], integer(1))
  result <- array(0, c(sum(rows), extent[-1]))
  offset <- 0L
  for (part in parts) {
    index <- offset + seq_len(dim(part)[1])
    result[index, , ] <- part
    offset <- offset + dim(part)[1]
  }
  result
}

# iteration x chain x variable.
parameter_array <- function(fit, random_effects = FALSE) {
  check_flag(random_effects, "random_effects")
  per_chain <- lapply(seq_along(fit$chains), function(k) {
    draws <- model_parameters(fit, fit$chains[[k]])
    if (random_effects) draws <- cbind(draws, model_group_effects(fit, k))
    draws
  })
  variables <- colnames(per_chain[[1]])
  result <- array(0, c(nrow(per_chain[[1]]), length(per_chain),
    length(variables)), dimnames = list(iteration = NULL, chain = NULL,
      variable = variables))
  for (k in seq_along(per_chain)) result[, k, ] <- per_chain[[k]]
  result
}

#' Draws of a fit in the formats of the posterior and coda packages
#'
#' Converts the draws of the main parameters of a fit (the coefficients;
#' for [demography()] also `sigma`, the residual standard deviation; for the
#' mixed model also `sd_<group>__<term>` and `cor_<group>__<term>__<term>`,
#' the standard deviations and correlations of the group effects) into any
#' draws format of the posterior package, an `mcmc.list` of the coda
#' package, or base R's matrix (draws by parameters, chain after chain),
#' array (iterations by chains by parameters) and data frame, keeping the
#' chains apart where the format has them.
#'
#' The methods for posterior's generics are registered when the posterior
#' package is loaded: call them as `posterior::as_draws_df(fit)` or after
#' `library(posterior)`.
#'
#' @param x A fit from [deforestation()] or [demography()].
#' @param random_effects If `TRUE`, the mixed model's group effects are added
#'   as `r_<group>[<level>,<term>]`.
#' @param variable,pars For the base R formats, `NULL` for every parameter,
#'   or the names of the parameters to keep, in that order (`pars` is the
#'   name rstanarm gives this argument; give one of the two). A name that
#'   is not a parameter is an error.
#' @param regex_pars For the base R formats, `NULL`, or regular expressions
#'   (Perl's): the parameters whose names match any of them are kept too,
#'   after those of `variable`.
#' @param row.names,optional Not used (the rows are the draws).
#' @param ... Not used: an argument given here is an error, so that a
#'   misspelt one is not ignored.
#' @return A draws object of the posterior package (`draws_array`,
#'   `draws_df`, `draws_matrix`, `draws_list` or `draws_rvars`; `as_draws()`
#'   gives a `draws_array`), an `mcmc.list`, a matrix, an array or a data
#'   frame.
#' @examples
#' fit <- deforestation(lost ~ distance_road, data = forest_loss,
#'   interval = "years", chains = 2, seed = 2)
#' posterior::summarise_draws(posterior::as_draws_array(fit))
#' coda::gelman.diag(as.mcmc.list(fit))
#' dim(as.array(fit))
#' head(as.matrix(fit, pars = "distance_road"))
#' @name sylvetra-draws
NULL

#' @rdname sylvetra-draws
#' @exportS3Method posterior::as_draws
as_draws.sylvetra_fit <- function(x, random_effects = FALSE, ...) {
  check_dots_empty(...)
  posterior::as_draws_array(parameter_array(x, random_effects))
}

#' @rdname sylvetra-draws
#' @exportS3Method posterior::as_draws_array
as_draws_array.sylvetra_fit <- function(x, random_effects = FALSE, ...) {
  check_dots_empty(...)
  posterior::as_draws_array(parameter_array(x, random_effects))
}

#' @rdname sylvetra-draws
#' @exportS3Method posterior::as_draws_df
as_draws_df.sylvetra_fit <- function(x, random_effects = FALSE, ...) {
  check_dots_empty(...)
  posterior::as_draws_df(as_draws_array.sylvetra_fit(x, random_effects))
}

#' @rdname sylvetra-draws
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.sylvetra_fit <- function(x, random_effects = FALSE, ...) {
  check_dots_empty(...)
  posterior::as_draws_matrix(as_draws_array.sylvetra_fit(x, random_effects))
}

#' @rdname sylvetra-draws
#' @exportS3Method posterior::as_draws_list
as_draws_list.sylvetra_fit <- function(x, random_effects = FALSE, ...) {
  check_dots_empty(...)
  posterior::as_draws_list(as_draws_array.sylvetra_fit(x, random_effects))
}

#' @rdname sylvetra-draws
#' @exportS3Method posterior::as_draws_rvars
as_draws_rvars.sylvetra_fit <- function(x, random_effects = FALSE, ...) {
  check_dots_empty(...)
  posterior::as_draws_rvars(as_draws_array.sylvetra_fit(x, random_effects))
}

#' @rdname sylvetra-draws
#' @export
as.array.sylvetra_fit <- function(x, random_effects = FALSE, variable = NULL,
                                  pars = NULL, regex_pars = NULL, ...) {
  check_dots_empty(...)
  select_variables(parameter_array(x, random_effects), variable, pars,
    regex_pars)
}

#' @rdname sylvetra-draws
#' @export
as.matrix.sylvetra_fit <- function(x, random_effects = FALSE,
                                   variable = NULL, pars = NULL,
                                   regex_pars = NULL, ...) {
  check_dots_empty(...)
  draws <- select_variables(parameter_array(x, random_effects), variable,
    pars, regex_pars)
  extent <- dim(draws)
  matrix(draws, extent[1] * extent[2], extent[3],
    dimnames = list(NULL, dimnames(draws)[[3]]))
}

#' @rdname sylvetra-draws
#' @export
as.data.frame.sylvetra_fit <- function(x, row.names = NULL,
                                       optional = FALSE,
                                       random_effects = FALSE,
                                       variable = NULL, pars = NULL,
                                       regex_pars = NULL, ...) {
  check_dots_empty(...)
  as.data.frame(as.matrix.sylvetra_fit(x, random_effects, variable, pars,
    regex_pars), optional = TRUE)
}

# The draws array `draws` (iteration x chain x variable) cut to the
# variables named by `variable` (or its synonym `pars`, as rstanarm calls
# it), in that order, followed by those matching any regular expression of
# `regex_pars`; all of them when neither is given.
select_variables <- function(draws, variable, pars, regex_pars) {
  if (!is.null(variable) && !is.null(pars)) {
    abort_frontend(paste0("`variable` and `pars` both name the parameters ",
      "to keep: give one of them"))
  }
  arg <- if (is.null(pars)) "variable" else "pars"
  variable <- variable %||% pars
  if (is.null(variable) && is.null(regex_pars)) return(draws)
  names <- dimnames(draws)[[3]]
  chosen <- integer()
  if (!is.null(variable)) {
    if (!is.character(variable) || anyNA(variable)) {
      abort_argument(arg, "NULL or a character vector of parameter names")
    }
    unknown <- setdiff(variable, names)
    if (length(unknown) > 0) {
      shown <- utils::head(names, 10)
      abort_frontend(paste0("`%s` names %s, which %s not among the ",
        "parameters: %s%s%s"), arg,
        paste0("`", unknown, "`", collapse = ", "),
        if (length(unknown) == 1) "is" else "are",
        paste0("`", shown, "`", collapse = ", "),
        if (length(names) > length(shown)) ", ..." else "",
        if (!any(startsWith(names, "r_")) && any(startsWith(unknown, "r_"))) {
          " (group effects need `random_effects = TRUE`)"
        } else {
          ""
        })
    }
    chosen <- match(variable, names)
  }
  if (!is.null(regex_pars)) {
    if (!is.character(regex_pars) || anyNA(regex_pars)) {
      abort_argument("regex_pars",
        "NULL or a character vector of regular expressions")
    }
    matched <- which(Reduce(`|`, lapply(regex_pars, grepl, x = names,
      perl = TRUE)))
    if (length(matched) == 0) {
      abort_frontend("`regex_pars` (%s) matches none of the parameters",
        paste0("\"", regex_pars, "\"", collapse = ", "))
    }
    chosen <- c(chosen, matched)
  }
  draws[, , unique(chosen), drop = FALSE]
}

#' @rdname sylvetra-draws
#' @method as.mcmc.list sylvetra_fit
#' @export
as.mcmc.list.sylvetra_fit <- function(x, random_effects = FALSE, ...) {
  check_dots_empty(...)
  draws <- parameter_array(x, random_effects)
  settings <- x$settings
  coda::mcmc.list(lapply(seq_len(dim(draws)[2]), function(k) {
    coda::mcmc(matrix(draws[, k, ], dim(draws)[1],
      dimnames = list(NULL, dimnames(draws)[[3]])),
      start = settings$burnin + settings$thin, thin = settings$thin)
  }))
}

#' Trace and density plots
#'
#' Draws, for each main parameter of a fit, the trace of every chain (coda's
#' `traceplot()`) beside the density of the draws: by default one density of
#' the draws of all chains together, labelled with their total number; with
#' `combine_chains = FALSE` one density per chain, in the colours of the
#' traces, labelled with the number of draws per chain.
#'
#' @param x A fit from [deforestation()] or [demography()].
#' @param variables,pars The names of the parameters to show (see
#'   [as.matrix.sylvetra_fit()]; `pars` as rstanarm calls them); `NULL`
#'   shows them all, or those that `regex_pars` matches.
#' @param regex_pars Regular expressions: the parameters whose names match
#'   any of them are shown too.
#' @param combine_chains `TRUE` for one density of all draws, `FALSE` for
#'   one per chain.
#' @param ask Whether to wait for the user before each page of four
#'   parameters; by default when the device is interactive and there is
#'   more than one page.
#' @param ... Passed to the trace and density plots, for instance `lwd`.
#' @return `x`, invisibly.
#' @examples
#' fit <- deforestation(lost ~ distance_road, data = forest_loss,
#'   interval = "years", chains = 2, seed = 2)
#' plot(fit)
#' plot(fit, variables = "distance_road", combine_chains = FALSE)
#' @export
plot.sylvetra_fit <- function(x, variables = NULL, combine_chains = TRUE,
                              ask = NULL, pars = NULL, regex_pars = NULL,
                              ...) {
  draws <- as.mcmc.list.sylvetra_fit(x)
  if (!is.null(variables)) {
    unknown <- setdiff(variables, coda::varnames(draws))
    if (length(unknown) > 0) {
      abort_argument("variables", sprintf("names among %s",
        paste0("`", coda::varnames(draws), "`", collapse = ", ")))
    }
  }
  if (!is.null(pars) || !is.null(regex_pars)) {
    if (!is.null(variables)) {
      abort_frontend(paste0("`variables` and `pars` both name the ",
        "parameters to plot: give one of them"))
    }
    variables <- dimnames(select_variables(parameter_array(x), NULL, pars,
      regex_pars))[[3]]
  }
  if (!is.null(variables)) draws <- draws[, variables, drop = FALSE]
  check_flag(combine_chains, "combine_chains")
  names <- coda::varnames(draws)
  rows <- min(length(names), 4L)
  if (is.null(ask)) ask <- grDevices::dev.interactive() && length(names) > 4
  check_flag(ask, "ask")
  saved <- graphics::par(mfrow = c(rows, 2), ask = ask)
  on.exit(graphics::par(saved))
  for (name in names) {
    chains <- draws[, name, drop = FALSE]
    coda::traceplot(chains, main = paste("Trace of", name), ...)
    density_panel(lapply(chains, as.vector), name, combine_chains, ...)
  }
  invisible(x)
}

#' @importFrom coda as.mcmc.list
#' @export
coda::as.mcmc.list
