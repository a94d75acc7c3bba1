# tidy() in the shape broom.mixed gives Bayesian mixed models: one row per
# parameter with its kind of effect, group, term, estimate, standard error
# and credible interval.

#' Tidy summary of a fit
#'
#' The method of the generics package's `tidy()` (registered when generics,
#' broom or broom.mixed is loaded), in the layout of broom.mixed: one row
#' per parameter, with the posterior mean as `estimate`, the posterior
#' standard deviation as `std.error` and an equal-tailed credible interval.
#' The effects are `"fixed"` (the coefficients), `"ran_pars"` (for the
#' demography models the residual standard deviation, group `"Residual"`,
#' term `"sd__Observation"`; for the mixed model also the standard
#' deviations `sd__<term>` and correlations `cor__<term>.<term>` of the
#' group effects) and `"ran_vals"` (the mixed model's group effects, one row
#' per group and term, with the group in `level`). The estimates of
#' `"ran_pars"` are those that [VarCorr()][VarCorr.sylvetra_demography_mixed()]
#' gives and prints: posterior means of the standard deviations and
#' correlations.
#'
#' @param x A fit from [deforestation()] or [demography()].
#' @param effects Any of `"fixed"`, `"ran_pars"` and `"ran_vals"`.
#' @param conf.int If `TRUE`, the columns `conf.low` and `conf.high`.
#' @param conf.level The probability of the credible interval.
#' @param ... Not used.
#' @return A data frame with the columns `effect`, `group`, `term`,
#'   `estimate`, `std.error` and, with `conf.int`, `conf.low` and
#'   `conf.high` (`group` is `NA` for the fixed effects); with `"ran_vals"`
#'   also `level`.
#' @examples
#' fit <- demography(growth ~ dbh + light + (1 + light | plot),
#'   data = tree_growth, chains = 2, seed = 24)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(fit)
#' }
#' @exportS3Method generics::tidy
tidy.sylvetra_fit <- function(x, effects = c("fixed", "ran_pars"),
                              conf.int = TRUE, conf.level = 0.95, ...) {
  check_dots_empty(...)
  known <- c("fixed", "ran_pars", "ran_vals")
  if (!is.character(effects) || length(effects) == 0 ||
        !all(effects %in% known)) {
    abort_argument("effects", paste0("any of ",
      paste0("\"", known, "\"", collapse = ", ")))
  }
  check_flag(conf.int, "conf.int")
  conf.level <- check_level(conf.level, "conf.level")
  if ("ran_vals" %in% effects && !model_has_groups(x)) {
    abort_no_groups("tidy")
  }
  parts <- list(tidy_rows("fixed", character(), character(),
    matrix(0, 0, 0)))
  if ("fixed" %in% effects) {
    draws <- pooled_draws(x, "coefficient_draws")
    parts$fixed <- tidy_rows("fixed", NA_character_, colnames(draws), draws)
  }
  if ("ran_pars" %in% effects) parts <- c(parts, model_tidy_ran_pars(x))
  if ("ran_vals" %in% effects) {
    flat <- do.call(rbind, lapply(seq_along(x$chains), model_group_effects,
      fit = x))
    terms <- colnames(x$sampler_data$random_design)
    levels <- x$group_levels
    parts$ran_vals <- tidy_rows("ran_vals", x$group_name,
      rep(terms, each = length(levels)), flat,
      level = rep(levels, times = length(terms)))
  }
  result <- do.call(rbind, unname(parts))
  if (!"ran_vals" %in% effects) result$level <- NULL
  if (conf.int) {
    tail <- (1 - conf.level) / 2
    result$conf.low <- vapply(result$draws, stats::quantile, double(1),
      probs = tail, names = FALSE)
    result$conf.high <- vapply(result$draws, stats::quantile, double(1),
      probs = 1 - tail, names = FALSE)
  }
  result$draws <- NULL
  rownames(result) <- NULL
  result
}

# The rows of one kind of effect, one per column of `draws`; the draws are
# kept as a list column until the intervals are computed.
tidy_rows <- function(effect, group, terms, draws,
                      level = rep(NA_character_, length(terms))) {
  columns <- lapply(seq_len(ncol(draws)), function(k) draws[, k])
  result <- data.frame(effect = rep(effect, length(terms)),
    group = rep(group, length.out = length(terms)), level = level,
    term = terms, estimate = vapply(columns, mean, double(1)),
    std.error = vapply(columns, stats::sd, double(1)),
    stringsAsFactors = FALSE)
  result$draws <- columns
  result
}
