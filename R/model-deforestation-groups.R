# The deforestation model with group effects: unit i is lost over its
# interval T_i with probability 1 - (1 - theta_i)^T_i, theta_i =
# invlogit(x_i beta + sum_k w_ik b_k,g(i)), each term's group effects
# b_kg ~ N(0, Omega_k) under the mixed models' prior of a term's
# covariance. The terms are the grouping component of R/model-grouping.R;
# the sampler (fast engine only) is src/fast_deforestation_groups.cpp.
# What it shares with the deforestation model without group effects (the
# likelihood of a unit, the intervals of predictions, the fitted chance of
# loss) it inherits from that model's methods.

# The fit's parts and the run of its chains for the terms `bars`, from the
# pieces deforestation() has checked.
fit_deforestation_groups <- function(bars, pieces) {
  component <- grouping_component(bars, pieces$model, pieces$formula)
  design <- pieces$design
  outcome <- pieces$outcome
  interval <- pieces$interval
  prior <- resolve_deforestation_prior(pieces$prior, design, outcome,
    interval)
  prior$terms <- deforestation_grouping_priors(pieces$prior, component$terms,
    component$data$designs)
  prior$random_covariance <- prior$terms[[1]]$random_covariance
  estimate <- exposure_mode(outcome, design, interval,
    prior$coefficient_mean, prior$coefficient_covariance)
  parts <- model_parts("deforestation_groups", c(
    pieces[c("call", "formula", "terms", "model", "na.action", "xlevels",
      "contrasts", "data", "time_unit", "interval_source")],
    list(grouping = component$terms,
      sampler_data = list(outcome = outcome, design = design,
        interval = interval, term_index = component$data$index,
        term_designs = component$data$designs),
      prior = prior, specified_prior = pieces$prior,
      posterior_mode = estimate, engine = "fast", threads = pieces$threads,
      automatic_iter = pieces$automatic_iter, keep_group_draws = TRUE)))
  plan <- plan_chains(pieces$seed, pieces$settings$chains,
    prepare_deforestation_groups(parts, estimate))
  if (!is.null(pieces$starts)) {
    plan$starts <- Map(function(start, given) {
      start$start <- unname(given)
      start
    }, plan$starts, pieces$starts)
  }
  run <- sample_chains(parts, pieces$settings, plan, pieces$verbose,
    pieces$progress)
  finish_fit(new_sylvetra_fit(parts, run), pieces$verbose, pieces$progress)
}

# Every chain starts with its coefficients drawn around the mode of the
# model without group effects (as the model without them does), every
# group effect at 0 and each term's covariance diagonal, its standard
# deviations half the prior's scales times e^z, z ~ N(0, 0.5^2).
prepare_deforestation_groups <- function(fit, estimate) {
  terms <- fit$prior$terms
  sizes <- grouping_sizes(fit$grouping)
  function() {
    list(start = unname(disperse(estimate$coefficients,
        estimate$covariance)),
      start_covariance = lapply(terms, function(term) {
        scale <- term_prior_scales(term)
        diag((0.5 * scale * exp(stats::rnorm(1, 0, 0.5)))^2, length(scale))
      }),
      start_effects = double(sum(sizes$q * sizes$groups)))
  }
}

# The standard deviations a term's covariance prior is centred on: the
# half-t scales, or the square roots of the diagonal of the inverse
# Wishart's S.
term_prior_scales <- function(term) {
  unname(term$random_sd_scale %||% sqrt(diag(term$random_covariance_scale)))
}

#' @export
model_label.sylvetra_deforestation_groups <- function(fit) {
  sprintf(paste0("Deforestation model (logistic exposure) with effects by ",
    "%s (Metropolis-within-Gibbs)"), grouping_labels(fit$grouping))
}

# The arguments of the compiled deforestation sampler with group effects
# (fast engine only). As for the terms of the demography model, term k has
# the n x q_k design `term_designs[[k]]`, the 0-based groups
# `term_index[, k]` in 0 ... term_groups[k] - 1 and the covariance Omega_k
# with the prior `covariance_prior[[k]]` (`family`, `df` and `sd_scale` and
# `transform`, or `scale`). The chain starts from the coefficients `start`,
# the effects `start_effects` (a row of `effect_draws`; 0 when NULL) and
# the covariances `start_covariance` (one q_k x q_k matrix per term). The
# draws come back as `coefficient_draws`, `effect_draws` (per term groups x
# effects, groups fastest), `covariance_draws` and `deviance_draws`, with
# the acceptance rates of the coefficients' and each term's steps after
# burn-in, `acceptance_rates`.
#' @export
model_native_contract.sylvetra_deforestation_groups <- function(fit) {
  arg <- native_argument
  native_contract(NULL, C_fast_deforestation_groups,
    arguments = c(run_length_arguments(), list(
      arg("seed", "integer", "setting"),
      arg("verbose", "integer", "setting"),
      arg("n_observations", "integer", "count", value = function(k) k$n),
      arg("n_covariates", "integer", "count", value = function(k) k$p),
      arg("outcome", "integer", "input", function(k) k$n),
      arg("design_matrix", "double", "input", function(k) c(k$n, k$p),
        check = "design", min_rows = 1L),
      arg("interval", "double", "input", function(k) k$n, check = "finite")),
    term_arguments(), coefficient_prior_arguments(), covariance_prior_arguments(), list(
      arg("start_effects", "double", "option",
        value = function(inputs, engine) inputs$start_effects),
      arg("coefficient_draws", "double", "start",
        function(k) c(k$n_retained, k$p), from = "start", check = "finite"),
      arg("effect_draws", "double", "output",
        function(k) c(k$n_retained, sum(k$q * k$groups))),
      arg("covariance_draws", "double", "start",
        function(k) c(k$n_retained, sum(k$q^2)), from = "start_covariance"),
      arg("deviance_draws", "double", "output", function(k) k$n_retained),
      arg("acceptance_rates", "double", "output",
        function(k) k$terms + 1L))),
    counts = terms_native_counts,
    validate = validate_deforestation_groups_inputs,
    returns = c("coefficient_draws", "effect_draws", "covariance_draws",
      "deviance_draws", "acceptance_rates"),
    result = name_coefficient_draws)
}

# What the table does not check: what the terms sampler of the demography
# model checks (the engine, the groups, the starting covariances and the
# covariance prior), the outcomes and intervals of the deforestation model
# and the starting effects.
validate_deforestation_groups_inputs <- function(inputs, counts, engine) {
  if (counts$p > 64 || any(counts$q > 16)) {
    abort_argument("design_matrix", paste0("at most 64 columns, with at ",
      "most 16 effects per group in each term"))
  }
  inputs <- validate_terms_inputs(inputs, counts, engine)
  inputs <- validate_loss_units(inputs, counts$n)
  effects <- sum(counts$q * counts$groups)
  inputs$start_effects <- if (is.null(inputs$start_effects)) {
    double(effects)
  } else {
    as.double(check_finite_numeric(inputs$start_effects, "start_effects",
      length = effects))
  }
  inputs
}

#' @export
model_native_data.sylvetra_deforestation_groups <- function(fit) {
  data <- fit$sampler_data
  prior <- fit$prior
  list(outcome = data$outcome, design_matrix = data$design,
    interval = data$interval, term_index = data$term_index,
    term_designs = data$term_designs,
    term_groups = grouping_sizes(fit$grouping)$groups,
    prior_mean = unname(prior$coefficient_mean),
    prior_covariance = unname(prior$coefficient_covariance),
    covariance_prior = lapply(prior$terms, function(term) {
      list(family = term$random_covariance, df = term$random_covariance_df,
        sd_scale = unname(term$random_sd_scale),
        transform = unname(term$random_sd_transform),
        scale = unname(term$random_covariance_scale))
    }))
}

#' @export
model_tunes_in_burnin.sylvetra_deforestation_groups <- function(fit) FALSE

#' @export
model_chain_fields.sylvetra_deforestation_groups <- function(fit) {
  labels <- vapply(fit$grouping, `[[`, character(1), "label")
  rates <- vapply(fit$chains, function(chain) chain$acceptance_rates,
    double(length(labels) + 1))
  rates <- matrix(rates, length(labels) + 1)
  dimnames(rates) <- list(c("coefficients", labels), NULL)
  list(step_acceptance = rates)
}

#' @export
model_continuation_state.sylvetra_deforestation_groups <- function(fit,
                                                                   chain) {
  last <- nrow(chain$coefficient_draws)
  q <- grouping_sizes(fit$grouping)$q
  covariances <- grouping_covariance_draws(fit$grouping,
    chain$covariance_draws[last, , drop = FALSE])
  list(start = unname(chain$coefficient_draws[last, ]),
    start_effects = unname(chain$effect_draws[last, ]),
    start_covariance = Map(function(values, k) matrix(values, k, k),
      covariances, q))
}

#' @export
model_parameters.sylvetra_deforestation_groups <- function(fit, chain) {
  cbind(chain$coefficient_draws,
    grouping_summaries(fit$grouping, chain$covariance_draws))
}

#' @export
model_group_effects.sylvetra_deforestation_groups <- function(fit, k) {
  grouping_effect_draws(fit, k)
}

#' @export
model_has_groups.sylvetra_deforestation_groups <- function(fit) TRUE

#' @export
model_values_per_draw.sylvetra_deforestation_groups <- function(fit) {
  NextMethod() + grouping_values_per_draw(fit$grouping)
}

#' @export
model_n_parameters.sylvetra_deforestation_groups <- function(fit) {
  NextMethod() + grouping_n_parameters(fit$grouping)
}

#' @export
model_unit_draws.sylvetra_deforestation_groups <- function(fit) {
  c(NextMethod(), list(effects = pooled_draws(fit, "effect_draws")))
}

#' @export
model_linear_predictor.sylvetra_deforestation_groups <- function(fit, draws,
                                                                 units) {
  grouping_linear_predictor(fit, draws, units)
}

#' @export
model_predictor.sylvetra_deforestation_groups <- function(fit, newdata,
                                                          index,
                                                          random_effects =
                                                            TRUE) {
  model_predictor.sylvetra_demography_terms(fit, newdata, index,
    random_effects)
}

# The deviance at the posterior means of the coefficients and the group
# effects.
#' @export
model_plugin_deviance.sylvetra_deforestation_groups <- function(fit) {
  data <- fit$sampler_data
  z <- grouping_sparse_design(fit$grouping, data$term_index,
    data$term_designs)
  linear_predictor <- drop(data$design %*% coef.sylvetra_fit(fit)) +
    drop(as.matrix(z %*% colMeans(pooled_draws(fit, "effect_draws"))))
  -2 * sum(loss_log_likelihood(data$outcome, linear_predictor,
    data$interval))
}

#' @export
model_summary_extras.sylvetra_deforestation_groups <- function(fit) {
  list(n_groups = paste0(grouping_sizes(fit$grouping)$groups, " `",
      vapply(fit$grouping, `[[`, character(1), "label"), "`"),
    step_acceptance = fit$step_acceptance)
}

#' @export
model_stuck_advice.sylvetra_deforestation_groups <- function(fit) {
  list(what = "never moved", remedy = "")
}

#' @export
model_tidy_ran_pars.sylvetra_deforestation_groups <- function(fit) {
  grouping_tidy_rows(fit$grouping, pooled_draws(fit, "covariance_draws"))
}

#' @rdname sylvetra-extractors
#' @export
coef.sylvetra_deforestation_groups <- function(object, ...) {
  check_dots_empty(...)
  group_coefficients(fixef.sylvetra_fit(object), ranef(object))
}

#' @rdname sylvetra-effects
#' @export
ranef.sylvetra_deforestation_groups <- function(object, ...) {
  check_dots_empty(...)
  grouping_ranef(object$grouping,
    colMeans(pooled_draws(object, "effect_draws")))
}

#' @rdname sylvetra-effects
#' @export
VarCorr.sylvetra_deforestation_groups <- function(x, ...) {
  check_dots_empty(...)
  # No residual scale, as lme4 says of its binomial fits.
  result <- grouping_varcorr(x$grouping, pooled_draws(x, "covariance_draws"),
    1)
  attr(result, "useSc") <- FALSE
  result
}
