# The linear mixed model y ~ N(X beta + W u_g, sigma^2) with correlated
# group effects u_g ~ N_q(0, Omega), sampled by a four-block Gibbs sampler;
# what it shares with the regression is in R/model-demography.R.

#' @export
model_label.sylvetra_demography_mixed <- function(fit) {
  sprintf(paste0("Demography model: linear mixed model with effects by ",
    "`%s` (Gibbs sampler)"), fit$group_name)
}

#' @export
model_native_call.sylvetra_demography_mixed <- function(fit) {
  native_demography_mixed
}

#' @export
model_native_data.sylvetra_demography_mixed <- function(fit) {
  data <- fit$data
  prior <- fit$prior
  list(group_index = data$group_index, n_groups = length(fit$group_levels),
    response = data$response, design_matrix = data$design,
    random_design_matrix = data$random_design,
    prior_mean = unname(prior$coefficient_mean),
    prior_covariance = unname(prior$coefficient_covariance),
    random_covariance_prior_df = prior$random_covariance_df,
    random_covariance_prior_scale = unname(prior$random_covariance_scale),
    prior_shape = prior$variance_shape, prior_rate = prior$variance_rate,
    keep_random_effect_draws = fit$keep_group_draws,
    random_sd_prior_scale = unname(prior$random_sd_scale),
    random_sd_prior_transform = unname(prior$random_sd_transform))
}

#' @export
model_continuation_state.sylvetra_demography_mixed <- function(fit, chain) {
  last <- nrow(chain$coefficient_draws)
  q <- ncol(fit$data$random_design)
  effects <- chain$last_random_effects %||%
    last_draw_of_effects(chain$random_effect_draws, length(fit$group_levels),
      q)
  list(start_coefficients = unname(chain$coefficient_draws[last, ]),
    start_random_effects = effects,
    start_random_covariance = matrix(chain$random_covariance_draws[last, ],
      q, q),
    start_variance = chain$variance_draws[last])
}

# The coefficients, the group effects' standard deviations and
# correlations, and sigma.
#' @export
model_parameters.sylvetra_demography_mixed <- function(fit, chain) {
  cbind(chain$coefficient_draws,
    random_covariance_summaries(fit, chain$random_covariance_draws),
    sigma = sqrt(chain$variance_draws))
}

#' @export
model_group_effects.sylvetra_demography_mixed <- function(fit, k) {
  draws <- chain_group_effects(fit, k)
  levels <- fit$group_levels
  terms <- colnames(fit$data$random_design)
  flat <- matrix(draws, dim(draws)[1])
  colnames(flat) <- sprintf("r_%s[%s,%s]", fit$group_name,
    rep(levels, times = length(terms)), rep(terms, each = length(levels)))
  flat
}

#' @export
model_has_groups.sylvetra_demography_mixed <- function(fit) TRUE

# Also the group-effect covariance, and every group's effects if the fit
# keeps their draws.
#' @export
model_values_per_draw.sylvetra_demography_mixed <- function(fit) {
  q <- ncol(fit$data$random_design)
  NextMethod() + q * q +
    if (fit$keep_group_draws) length(fit$group_levels) * q else 0
}

#' @export
model_n_parameters.sylvetra_demography_mixed <- function(fit) {
  q <- ncol(fit$data$random_design)
  NextMethod() + q * (q + 1L) / 2L
}

# With every draw's group effects, those of the units' groups, added term
# by term in the compiled rows of predictions.
#' @export
model_linear_predictor.sylvetra_demography_mixed <- function(fit, draws,
                                                             units) {
  data <- fit$data
  group <- data$group_index[units] + 1L
  groups <- sort(unique(group))
  predictor_rows(list(coefficients = draws$coefficients,
    design = data$design[units, , drop = FALSE],
    effects = pooled_group_effects(fit, groups),
    position = match(group, groups),
    random_design = data$random_design[units, , drop = FALSE]),
    seq_along(units))
}

# With the group effects of the rows' groups: those of the fit's groups
# from their draws (kept or drawn again), those of a new group drawn, in
# every draw, from N(0, Omega), the same for all rows of that group.
#' @export
model_predictor.sylvetra_demography_mixed <- function(fit, newdata, index,
                                                      random_effects = TRUE) {
  if (!random_effects) return(NextMethod())
  if (is.null(newdata)) {
    random_design <- fit$data$random_design
    group <- fit$data$group
  } else {
    required_variables(fit$group_expression, names(newdata),
      environment(fit$formula),
      "`newdata` has no grouping variable %s (or use `random_effects = FALSE`)")
    newdata <- model_newdata(newdata, fit$random_terms, fit$random_xlevels,
      environment(fit$formula))
    random_design <- new_design(fit$random_terms, newdata,
      fit$random_xlevels, fit$random_contrasts)
    group <- as.character(group_values(fit$group_expression, newdata,
      environment(fit$formula)))
  }
  predictor <- model_predictor.sylvetra_fit(fit, newdata, index)
  index_of <- match(group, fit$group_levels)
  present <- sort(unique(index_of[!is.na(index_of)]))
  n_draws <- nrow(predictor$coefficients)
  q <- ncol(random_design)
  # Without a known group no effects are read; rows of no group stay NA.
  effects <- if (length(present) > 0) {
    pooled_group_effects_at(fit, present, index)
  } else {
    array(0, c(n_draws, 1, q))
  }
  new_levels <- unique(group[is.na(index_of) & !is.na(group)])
  if (length(new_levels) > 0) {
    covariance <- pooled_draws(fit, "random_covariance_draws")
    if (!is.null(index)) covariance <- covariance[index, , drop = FALSE]
    roots <- lapply(split(covariance, seq_len(n_draws)),
      function(draw) chol(matrix(draw, q, q)))
    joined <- array(0, c(n_draws, length(present) + length(new_levels), q))
    if (length(present) > 0) joined[, seq_along(present), ] <- effects
    for (k in seq_along(new_levels)) {
      drawn <- t(vapply(roots, function(root) {
        drop(crossprod(root, stats::rnorm(q)))
      }, double(q)))
      joined[, length(present) + k, ] <- matrix(drawn, n_draws, q)
    }
    effects <- joined
  }
  position <- match(index_of, present)
  position[is.na(index_of)] <- length(present) +
    match(group[is.na(index_of)], new_levels)
  predictor$effects <- effects
  predictor$position <- as.integer(position)
  predictor$random_design <- random_design
  predictor
}

# The pooled draws `index` (all for NULL) of the effects of the groups
# `groups`, chain after chain: a draws x groups x terms array.
pooled_group_effects_at <- function(fit, groups, index) {
  if (is.null(index)) return(pooled_group_effects(fit, groups))
  counts <- vapply(fit$chains, function(chain) {
    nrow(chain$coefficient_draws)
  }, integer(1))
  chain <- findInterval(index - 1, cumsum(c(0, counts)))
  within <- index - cumsum(c(0, counts))[chain]
  abind_first(lapply(unique(chain), function(k) {
    chain_group_effects(fit, k, groups, within[chain == k])
  }))
}

# x' mean(beta) + w' mean(u_g) for every observation, from the group
# effects' draws the methods use (kept or drawn again), so that fitted()
# is the mean of predict()'s draws.
#' @export
model_fitted.sylvetra_demography_mixed <- function(fit) {
  data <- fit$data
  effects <- group_effect_means(fit)
  drop(data$design %*% coef.sylvetra_fit(fit)) +
    rowSums(data$random_design * effects[data$group_index + 1L, ,
      drop = FALSE])
}

# At the posterior means of the coefficients, the group effects and the
# residual variance.
#' @export
model_plugin_deviance.sylvetra_demography_mixed <- function(fit) {
  normal_plugin_deviance(fit, model_fitted(fit))
}

# The marginal log-likelihood, the group effects integrated out, at the
# posterior means of the coefficients, of the group-effect covariance and
# of the residual variance: lme4's logLik() with REML = FALSE at these
# values.
#' @export
model_log_likelihood.sylvetra_demography_mixed <- function(fit) {
  marginal_log_likelihood(fit$data, length(fit$group_levels),
    coef.sylvetra_fit(fit),
    matrix(colMeans(pooled_draws(fit, "random_covariance_draws")),
      ncol(fit$data$random_design)),
    mean(pooled_draws(fit, "variance_draws")))
}

# The log-density of the response of `data` (the sampler's data) under
# y_g ~ N(X_g beta, Z_g Omega Z_g' + sigma2 I) in every group g, from
# per-group sums only. With Omega = L L' and S_g = I + L' Z_g'Z_g L /
# sigma2, the matrix identities of Woodbury and Sylvester give, for the
# residuals r_g = y_g - X_g beta and u_g = L' Z_g' r_g,
#   log det V_g = n_g log sigma2 + log det S_g,
#   r_g' V_g^-1 r_g = r_g'r_g / sigma2 - u_g' S_g^-1 u_g / sigma2^2.
marginal_log_likelihood <- function(data, n_groups, coefficients,
                                    covariance, variance) {
  residual <- data$response - drop(data$design %*% coefficients)
  z <- data$random_design
  q <- ncol(z)
  group <- factor(data$group_index + 1L, levels = seq_len(n_groups))
  group_sums <- function(values) {
    rowsum(values, group, reorder = TRUE, na.rm = FALSE)
  }
  counts <- tabulate(group, n_groups)
  squares <- group_sums(residual^2)[, 1]
  cross_residual <- group_sums(z * residual)
  pairs <- which(upper.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  cross_design <- group_sums(z[, pairs[, 1], drop = FALSE] *
    z[, pairs[, 2], drop = FALSE])
  root <- t(chol(covariance))
  terms <- vapply(seq_len(n_groups), function(g) {
    zz <- matrix(0, q, q)
    zz[pairs] <- cross_design[g, ]
    zz[pairs[, 2:1, drop = FALSE]] <- cross_design[g, ]
    s <- diag(q) + crossprod(root, zz %*% root) / variance
    s_root <- chol(s)
    u <- backsolve(s_root, crossprod(root, cross_residual[g, ]),
      transpose = TRUE)
    2 * sum(log(diag(s_root))) + squares[g] / variance -
      sum(u^2) / variance^2
  }, double(1))
  -0.5 * (sum(counts) * log(2 * pi * variance) + sum(terms))
}

#' @export
model_summary_extras.sylvetra_demography_mixed <- function(fit) {
  list(n_groups = length(fit$group_levels))
}

#' @export
model_tidy_ran_pars.sylvetra_demography_mixed <- function(fit) {
  draws <- random_covariance_summaries(fit, pooled_draws(fit,
    "random_covariance_draws"))
  terms <- sub(paste0("_", fit$group_name, "__"), "__", colnames(draws),
    fixed = TRUE)
  terms <- sub("^(cor__.*?)__", "\\1.", terms, perl = TRUE)
  c(list(group = tidy_rows("ran_pars", fit$group_name, terms, draws)),
    NextMethod())
}

# The draws of the group-effect covariance (one row per draw, the matrix in
# column-major order) as standard deviations `sd_<group>__<term>` and
# correlations `cor_<group>__<term>__<term>`.
random_covariance_summaries <- function(fit, covariance_draws) {
  terms <- colnames(fit$data$random_design)
  q <- length(terms)
  group <- fit$group_name
  column <- function(row, col) (col - 1) * q + row
  sds <- sqrt(covariance_draws[, column(seq_len(q), seq_len(q)),
    drop = FALSE])
  colnames(sds) <- sprintf("sd_%s__%s", group, terms)
  pairs <- which(upper.tri(diag(q)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  cors <- matrix(0, nrow(covariance_draws), nrow(pairs))
  for (k in seq_len(nrow(pairs))) {
    row <- pairs[k, 1]
    col <- pairs[k, 2]
    cors[, k] <- covariance_draws[, column(row, col)] /
      (sds[, row] * sds[, col])
  }
  colnames(cors) <- sprintf("cor_%s__%s__%s", group, terms[pairs[, 1]],
    terms[pairs[, 2]])
  cbind(sds, cors)
}
