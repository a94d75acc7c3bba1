#' Fit a demography model
#'
#' Fits a Bayesian normal linear model by Gibbs sampling. Without
#' random-effect terms it is the regression \eqn{y_i \sim N(x_i \beta,
#' \sigma^2)}; with one lme4-style term `(terms | group)` it is the linear
#' mixed model \eqn{y_i \sim N(x_i \beta + w_i u_{g(i)}, \sigma^2)} with
#' correlated group effects \eqn{u_g \sim N_q(0, \Omega)}, for instance a
#' random intercept and slope per plot with `(1 + light | plot)`. Priors
#' ([demography_prior()]): \eqn{\beta \sim N(m_0, C_0)}, \eqn{\sigma^2 \sim
#' InvGamma(a_0, d_0)} and, with the fast engine, Huang and Wand's
#' hierarchical inverse Wishart for \eqn{\Omega} (half-t priors on the
#' group effects' standard deviations, uniform correlations), with the exact
#' engine \eqn{\Omega \sim InvWishart(\nu, \nu S)}.
#'
#' The formula's random-effect terms are read as lme4 reads them. One term
#' `(1 + x | g)` gives one grouping factor with an unstructured covariance
#' of its effects. Several terms, such as crossed `(1 | plot) + (1 | year)`,
#' nested `(1 | site/plot)` (the terms of `site` and of `site:plot`) or
#' independent effects `(1 + x || g)`, give each term its own covariance
#' \eqn{\Omega_k} with the default prior of one term; the fast engine then
#' draws the coefficients and every group effect together, given the
#' variances, from the mixed-model equations by a sparse Cholesky
#' factorisation, and such a fit keeps the draws of its group effects
#' whatever `keep_group_draws` says. The exact engine takes one term only.
#' Groups are the levels of the grouping factor that occur in the data
#' used.
#'
#' Chains, seeds, progress and the handling of missing values work as in
#' [deforestation()]. Each chain starts from estimates computed from
#' sufficient statistics, with the residual variance and the group-effect
#' covariance multiplied by a factor \eqn{e^z}, \eqn{z \sim N(0, 0.5^2)},
#' drawn per chain, and the coefficients drawn from a normal distribution
#' with four times the estimate's covariance. The estimates are those of
#' least squares; for the mixed model the residual variance is that within
#' groups of the per-group least-squares fits of the residuals, the
#' group-effect covariance the moment estimate from those fits (the
#' covariance of the per-group effects less their average sampling
#' covariance, kept positive definite with a hundredth of the diagonal of
#' the unit-information scale \eqn{S} of [demography_prior()] added, and
#' \eqn{S} itself where the groups give no moment estimate), the group effects are predicted from both, and the
#' coefficients' covariance is that of least squares under the model. Both samplers draw the coefficients
#' first, given the variances (in the mixed model with the group effects
#' integrated out), so it is the starting variances that set the chains
#' apart.
#'
#' @inheritParams deforestation
#' @param formula The response on the left, covariates on the right as in
#'   [lm()], and optionally random-effect terms such as `(1 | plot)`,
#'   `(1 + light | plot)` or `(1 | site/plot) + (1 | year)`. The grouping factor may be an expression of the
#'   columns of `data`, such as `factor(block)`, evaluated in `data`. A `.`
#'   on the right stands for every column of `data` other than the response,
#'   as in lme4: the grouping variables are fixed effects too, so write the
#'   covariates out (or drop them with `- plot`) to leave them out.
#'   Designs with more columns than rows or with column magnitudes (root
#'   mean squares) more than a factor of 1e10 apart (1e7 with a
#'   random-effect term) are refused, and so is a response whose magnitude
#'   exceeds 1e100 or falls below 1e-100.
#' @param prior `NULL` for the default prior, or the result of
#'   [demography_prior()]; its group-effect parts are an error for a formula
#'   without a random-effect term.
#' @param verbose If `TRUE`, every chain prints the sampler's start banner
#'   and its progress stars and percentage lines.
#' @param offset `NULL`, or a known part of the linear predictor as in
#'   [lm()]: a numeric vector with one value per row of `data`, evaluated in
#'   `data` like `subset`. Terms `offset(x)` in the formula act alike, and
#'   all offsets add up. The model is fitted to the response minus the
#'   offset (exact for a normal model); [fitted()] and [predict()] add the
#'   offset back, evaluated in `newdata` for new rows, and [residuals()] is
#'   the response minus these fitted values.
#' @param keep_group_draws For the mixed model: if `FALSE` (the default),
#'   the fit keeps the draws of the coefficients, of the group-effect
#'   covariance and of the residual variance, and of the group effects only
#'   the last draw of each chain. The group effects' draws that [ranef()],
#'   [fitted()], [log_lik()], [predict()], the draws formats,
#'   [tidy()][tidy.sylvetra_fit()] and the plug-in [dic()] use are then
#'   drawn again, when needed, from their conditional posterior given each
#'   retained draw of the other parameters (a normal distribution,
#'   independent across groups): with the draw they are made from they are
#'   draws of the joint posterior, and the same fit gives the same draws
#'   every time. This spares the memory of draws x groups x terms doubles
#'   (610 MiB for 4,000 draws of two effects in 10^4 groups). If `TRUE`,
#'   the fit keeps the chains' own draws of the group effects.
#' @return An object of class `sylvetra_demography_fixed` or
#'   `sylvetra_demography_mixed` (both inheriting from `sylvetra_demography`
#'   and `sylvetra_fit`) holding the draws of every chain, their deviances,
#'   the seeds, the starting values, the resolved prior, the design and the
#'   call.
#' @examples
#' fit <- demography(growth ~ dbh + light + species + (1 + light | plot),
#'   data = tree_growth, chains = 2, seed = 10)
#' summary(fit)
#' fixed <- demography(growth ~ dbh + light + species, data = tree_growth,
#'   chains = 2, seed = 10)
#' coef(fixed)
#' @export
demography <- function(formula, data, chains = 4, iter = NULL,
                       burnin = NULL, thin = 1, seed = NULL, prior = NULL,
                       verbose = FALSE, progress = interactive(),
                       subset = NULL, na.action = getOption("na.action"),
                       offset = NULL, engine = c("fast", "exact"),
                       threads = NULL, keep_group_draws = FALSE,
                       refresh = NULL) {
  call <- match.call()
  formula <- check_formula(formula)
  data <- check_data(data)
  rows <- eval(substitute(subset), data, parent.frame())
  offset_expression <- substitute(offset)
  offset <- check_offset(eval(offset_expression, data, parent.frame()),
    nrow(data))
  prior <- check_prior_class(prior, "demography")
  settings <- resolve_settings(iter %||% first_run_iter(burnin, thin),
    burnin, thin, chains = chains)
  seed <- check_user_seed(seed)
  verbose <- check_flag(verbose, "verbose")
  progress <- resolve_progress(progress, refresh)
  engine <- resolve_engine(engine)
  threads <- resolve_threads(threads)
  check_flag(keep_group_draws, "keep_group_draws")

  bars <- find_bars(formula)
  bar <- if (length(bars) == 1) bars[[1]]
  if (length(bars) == 0) refuse_group_prior(prior)
  fixed_formula <- drop_bars(formula)
  frame_formula <- if (length(bars) == 0) formula else bars_as_sums(formula)
  environment(fixed_formula) <- environment(frame_formula) <-
    environment(formula)
  model_frame <- build_model_frame(frame_formula, data, rows, na.action,
    if (!is.null(offset)) list(offset = offset))
  # As in lme4, `.` stands for every column but the response, the grouping
  # variables included.
  fixed_terms <- stats::terms(fixed_formula, data = data)
  # The response is the frame's first column; model.response() would copy
  # it to name it by the row names.
  response <- model_frame[[1L]]
  if (!is.numeric(response) || is.matrix(response)) {
    abort_frontend("the response `%s` must be a numeric vector",
      deparse1(formula[[2]]))
  }
  response <- as.double(response)
  if (!all_finite(response)) {
    abort_frontend(paste0("the response `%s` must be finite, but it is not ",
      "in row(s) %s of the model data"), deparse1(formula[[2]]),
      paste(utils::head(which(!is.finite(response)), 5), collapse = ", "))
  }
  # With a normal likelihood, fitting the response minus the offset is
  # exactly the model with the offset added to the linear predictor.
  offset <- stats::model.offset(model_frame)
  if (!is.null(offset)) {
    if (!all_finite(offset)) {
      abort_frontend(paste0("the offset must be finite, but it is not in ",
        "row(s) %s of the model data"),
        paste(utils::head(which(!is.finite(offset)), 5), collapse = ", "))
    }
    response <- response - offset
  }
  check_response_scale(response, deparse1(formula[[2]]))
  # The classes of the variables, against which predict() checks newdata.
  attr(fixed_terms, "dataClasses") <- attr(attr(model_frame, "terms"),
    "dataClasses")
  fixed_terms <- with_frame_predvars(fixed_terms, model_frame)
  design <- stats::model.matrix(fixed_terms, model_frame)
  # The rank check, the default prior and the starting values all work
  # from X'X, formed in one pass.
  cross <- check_design_rank(design,
    if (length(bars) == 0) "demography_fixed" else "demography_mixed")
  if (length(bars) > 1) {
    return(fit_demography_terms(bars, list(call = call, formula = formula,
      terms = fixed_terms, model = model_frame,
      na.action = attr(model_frame, "na.action"),
      xlevels = stats::.getXlevels(fixed_terms, model_frame),
      contrasts = attr(design, "contrasts"), data = data, design = design,
      response = response, offset = offset, cross = cross,
      offset_expression = offset_expression, prior = prior, engine = engine,
      threads = threads, automatic_iter = is.null(iter),
      settings = settings, seed = seed, verbose = verbose,
      progress = progress)))
  }

  grouping <- if (!is.null(bar)) grouping_parts(bar, model_frame, formula)
  estimate <- least_squares(design, response, cross,
    residuals = !is.null(bar))
  sampler_data <- c(list(response = response, design = design,
    offset = offset), grouping$data)
  parts <- model_parts(
    if (is.null(bar)) "demography_fixed" else "demography_mixed",
    c(list(call = call, formula = formula, terms = fixed_terms,
      model = model_frame, na.action = attr(model_frame, "na.action"),
      xlevels = stats::.getXlevels(fixed_terms, model_frame),
      contrasts = attr(design, "contrasts"), data = data,
      sampler_data = sampler_data,
      offset_expression = offset_expression),
    grouping$fields,
    list(prior = resolve_demography_prior(prior, design, response,
        sampler_data$random_design, sampler_data$group_index, estimate,
        engine),
      specified_prior = prior, engine = engine, threads = threads,
      automatic_iter = is.null(iter)),
    if (!is.null(bar)) {
      list(keep_group_draws = keep_group_draws,
        group_statistics = if (!keep_group_draws) {
          group_effect_statistics(sampler_data,
            length(grouping$fields$group_levels),
            estimate$coefficients)
        })
    }))
  make_start <- if (is.null(bar)) prepare_fixed(parts, estimate) else
    prepare_mixed(parts, estimate)
  plan <- plan_chains(seed, settings$chains, make_start)
  run <- sample_chains(parts, settings, plan, verbose, progress)
  finish_fit(new_sylvetra_fit(parts, run), verbose, progress)
}

# The group-effect parts of a prior set for a formula without a
# random-effect term, which has no group effects for them to apply to.
refuse_group_prior <- function(prior) {
  parts <- grep("^random_", names(prior), value = TRUE)
  given <- parts[!vapply(prior[parts], is.null, logical(1))]
  if (length(given) == 0) return(invisible())
  # A family follows from its scale when only the scale was given.
  if (length(given) > 1) given <- setdiff(given, "random_covariance")
  abort_frontend(paste0("the prior sets %s, the prior of the group effects, ",
    "but the formula has no random-effect term such as `(1 | plot)`: drop ",
    "%s from %s_prior() or add the group effects to the formula"),
    paste0("`", given, "`", collapse = " and "),
    if (length(given) == 1) "it" else "them", prior$model)
}

# The grouping factor, the random-effect design and how to rebuild both for
# new data: the fields of the mixed model's fit (`fields`) and its data
# beside the fixed design (`data`).
grouping_parts <- function(bar, model_frame, formula) {
  random_formula <- eval(substitute(~term, list(term = bar[[2]])))
  environment(random_formula) <- environment(formula)
  random_terms <- stats::terms(random_formula)
  attr(random_terms, "dataClasses") <- attr(attr(model_frame, "terms"),
    "dataClasses")
  random_terms <- with_frame_predvars(random_terms, model_frame)
  random_design <- stats::model.matrix(random_terms, model_frame)
  check_design_rank(random_design, "demography_mixed",
    "the random-effect design")
  group <- group_values(bar[[3]], model_frame, environment(formula))
  if (length(group) != nrow(model_frame)) {
    abort_frontend(paste0("the grouping factor `%s` must have one value per ",
      "row of the model data (%d), not %d"), deparse1(bar[[3]]),
      nrow(model_frame), length(group))
  }
  group <- droplevels(as.factor(group))
  if (nlevels(group) < 2) {
    abort_frontend(paste0("the grouping factor `%s` must have at least two ",
      "levels in the data used, not %d: the effects of a single group ",
      "cannot be told apart from the fixed effects; drop the random-effect ",
      "term"), deparse1(bar[[3]]), nlevels(group))
  }
  list(
    fields = list(group_name = deparse1(bar[[3]]),
      group_expression = bar[[3]], group_levels = levels(group),
      random_terms = random_terms,
      random_xlevels = stats::.getXlevels(random_terms, model_frame),
      random_contrasts = attr(random_design, "contrasts")),
    data = list(random_design = random_design, group = as.character(group),
      group_index = as.integer(group) - 1L))
}

check_offset <- function(offset, n) {
  if (is.null(offset)) return(NULL)
  if (!is.numeric(offset) || is.matrix(offset) || length(offset) != n) {
    abort_argument("offset", sprintf(
      "NULL or a numeric vector with one value per row of `data` (%d)", n))
  }
  as.double(offset)
}

# The generator of every chain's dispersed starting values; `estimate` is
# the least-squares fit (least_squares()).
prepare_fixed <- function(fit, estimate = least_squares(fit$sampler_data$design,
                                fit$sampler_data$response)) {
  data <- fit$sampler_data
  prior <- fit$prior
  n <- nrow(data$design)
  p <- ncol(data$design)
  residual_variance <- estimate$residual_sum / max(n - p, 1)
  if (!is.finite(residual_variance) || residual_variance <= 0) {
    residual_variance <- prior$variance_rate / prior$variance_shape
  }
  covariance <- residual_variance * estimate$unscaled_covariance
  function() {
    list(start_coefficients = unname(disperse(estimate$coefficients,
        covariance)),
      start_variance = residual_variance * exp(stats::rnorm(1, 0, 0.5)))
  }
}

prepare_mixed <- function(fit, estimate = least_squares(fit$sampler_data$design,
                                fit$sampler_data$response)) {
  estimate <- mixed_moment_fit(fit, estimate)
  function() {
    list(
      start_coefficients = unname(disperse(estimate$coefficients,
        estimate$covariance)),
      start_random_effects = estimate$random_effects,
      start_random_covariance = estimate$random_covariance *
        exp(stats::rnorm(1, 0, 0.5)),
      start_variance = estimate$variance * exp(stats::rnorm(1, 0, 0.5)))
  }
}
