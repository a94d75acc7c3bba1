# The linear mixed model y ~ N(X beta + W u_g, sigma^2) with correlated
# group effects u_g ~ N_q(0, Omega), sampled by a four-block Gibbs sampler;
# what it shares with the regression is in R/model-demography.R.

#' @export
model_label.sylvetra_demography_mixed <- function(fit) {
  sprintf(paste0("Demography model: linear mixed model with effects by ",
    "`%s` (Gibbs sampler)"), fit$group_name)
}

# The arguments of the compiled mixed-effects sampler.
#
# `group_index` gives each observation's group as a 0-based index; an
# observation whose index lies outside 0 ... n_groups - 1 belongs to no
# group and takes part in no update (a warning counts them), and its
# `fitted_mean` element stays 0. `start_random_effects` is an
# n_groups x q matrix, `start_random_covariance` a q x q matrix, where q is
# the number of columns of `random_design_matrix`. The draws come back as
# an N x p matrix, an N x n_groups x q array, an N x q^2 matrix whose rows
# hold the covariance matrix in column-major order, and two vectors. With
# `keep_random_effect_draws = FALSE` the array is replaced by
# `last_random_effects`, the n_groups x q matrix of the last draw, which a
# continued chain starts from (the fast routine then never builds the
# array).
#
# With `random_sd_prior_scale`, the scales A_1 ... A_q, the fast routine
# takes Huang and Wand's prior of the group-effect covariance instead of
# the inverse Wishart, on the effects c_g = T^-1 b_g of the design W T for
# the invertible q x q `random_sd_prior_transform` T (the identity when
# NULL): Omega_c | a ~ InvWishart(nu + q - 1, 2 nu diag(1 / a)),
# a_k ~ InvGamma(1/2, 1 / A_k^2), Omega = T Omega_c T', with
# nu = `random_covariance_prior_df` (a whole number >= 1);
# `random_covariance_prior_scale` is then not used and may be NULL.
# The exact routine has only the inverse Wishart.
#' @export
model_native_contract.sylvetra_demography_mixed <- function(fit) {
  arg <- native_argument
  # The fast routine builds the array of every draw of the group effects
  # itself from their first draw, the start (on 10^4 groups the array has
  # 10^7 elements).
  hierarchical <- function(value) {
    function(inputs, engine) if (!is.null(inputs$random_sd_prior_scale)) {
      value(inputs)
    }
  }
  native_contract(C_demography_mixed, C_fast_demography_mixed,
    arguments = c(run_length_arguments(), list(
      arg("n_observations", "integer", "count", value = function(k) k$n),
      arg("n_groups", "integer", "input", function(k) 1L, check = "count"),
      arg("n_covariates", "integer", "count", value = function(k) k$p),
      arg("n_random_effects", "integer", "count", value = function(k) k$q),
      arg("group_index", "integer", "input", function(k) k$n),
      arg("response", "double", "input", function(k) k$n, check = "finite"),
      arg("design_matrix", "double", "input", function(k) c(k$n, k$p),
        check = "design", min_rows = 1L),
      arg("random_design_matrix", "double", "input",
        function(k) c(k$n, k$q), check = "design"),
      arg("coefficient_draws", "double", "start",
        function(k) c(k$n_retained, k$p), from = "start_coefficients",
        check = "finite"),
      arg("random_effect_draws", "double", "start",
        function(k) c(k$n_retained, k$g, k$q), from = "start_random_effects",
        first_row_only = TRUE),
      arg("random_covariance_draws", "double", "start",
        function(k) c(k$n_retained, k$q * k$q),
        from = "start_random_covariance", check = "covariance"),
      arg("variance_draws", "double", "start", function(k) k$n_retained,
        from = "start_variance", check = "positive")),
    coefficient_prior_arguments(), list(
      arg("random_covariance_prior_df", "double", "input", function(k) 1L),
      arg("random_covariance_prior_scale", "double", "input",
        function(k) c(k$q, k$q))),
    variance_prior_arguments(), list(
      arg("deviance_draws", "double", "output", function(k) k$n_retained),
      arg("fitted_mean", "double", "output", function(k) k$n),
      arg("seed", "integer", "setting"),
      arg("verbose", "integer", "setting"),
      arg("keep_random_effect_draws", "integer", "option",
        value = function(inputs, engine) {
          if (!inputs$keep_random_effect_draws) 0L
        }),
      arg("mixing", "integer", "option",
        value = function(inputs, engine) {
          if (engine == "fast" && inputs$mixing == "gibbs") 0L
        }),
      arg("random_covariance_prior_family", "integer", "option",
        value = hierarchical(function(inputs) 1L)),
      arg("random_sd_prior_scale", "double", "option",
        value = hierarchical(function(inputs) inputs$random_sd_prior_scale)),
      arg("random_sd_prior_transform", "double", "option",
        value = hierarchical(function(inputs) {
          inputs$random_sd_prior_transform
        })))),
    counts = function(inputs) {
      list(n = nrow(inputs$design_matrix), p = ncol(inputs$design_matrix),
        q = ncol(inputs$random_design_matrix), g = inputs$n_groups)
    },
    validate = validate_mixed_inputs,
    returns = c("coefficient_draws", "random_effect_draws",
      "random_covariance_draws", "variance_draws", "deviance_draws",
      "fitted_mean"),
    result = function(outputs, inputs, counts) {
      outputs <- name_coefficient_draws(outputs, inputs, counts)
      if (inputs$keep_random_effect_draws) return(outputs)
      names(outputs)[names(outputs) == "random_effect_draws"] <-
        "last_random_effects"
      outputs$last_random_effects <- last_draw_of_effects(
        outputs$last_random_effects, counts$g, counts$q)
      outputs
    })
}

# What the table of the mixed sampler does not check: the group indices,
# the starting group effects, the prior's degrees of freedom and scale, and
# the options of the hierarchical prior.
validate_mixed_inputs <- function(inputs, counts, engine) {
  n <- counts$n
  q <- counts$q
  n_groups <- counts$g
  inputs$group_index <- check_group_index(inputs$group_index, n, n_groups)
  inputs$start_random_effects <- check_random_effects(
    inputs$start_random_effects, n_groups, q)
  df <- check_whole(inputs$random_covariance_prior_df,
    "random_covariance_prior_df", minimum = 0,
    maximum = .Machine$integer.max - n_groups)
  inputs$random_covariance_prior_df <- df
  scale <- inputs$random_covariance_prior_scale
  if (is.null(scale) && !is.null(inputs$random_sd_prior_scale)) {
    scale <- diag(q)
  }
  inputs$random_covariance_prior_scale <- check_covariance(scale,
    "random_covariance_prior_scale", q)
  keep <- inputs$keep_random_effect_draws %||% TRUE
  check_flag(keep, "keep_random_effect_draws")
  inputs$keep_random_effect_draws <- keep
  inputs$mixing <- check_mixing(inputs$mixing, engine)
  sd_scale <- inputs$random_sd_prior_scale
  if (is.null(sd_scale)) return(inputs)
  if (engine != "fast") {
    abort_argument("random_sd_prior_scale",
      "NULL with the exact engine, which has no hierarchical prior")
  }
  sd_scale <- check_finite_numeric(sd_scale, "random_sd_prior_scale",
    length = q)
  if (any(sd_scale <= 0) || any(!is.finite(sd_scale^-2))) {
    abort_argument("random_sd_prior_scale", sprintf(
      "%d positive numbers whose reciprocal squares are finite", q))
  }
  check_whole(df, "random_covariance_prior_df", minimum = 1,
    maximum = .Machine$integer.max - n_groups - q)
  transform <- inputs$random_sd_prior_transform %||% diag(q)
  if (!is.numeric(transform) || !is.matrix(transform) ||
        !all(dim(transform) == q) || !all_finite(transform) ||
        rcond(transform) < .Machine$double.eps) {
    abort_argument("random_sd_prior_transform", sprintf(
      "NULL or an invertible %d x %d matrix", q, q))
  }
  inputs$random_sd_prior_scale <- sd_scale
  inputs$random_sd_prior_transform <- transform
  inputs
}

# The fast mixed sampler's moves: "shear" (the default) adds to the Gibbs
# steps (and the scaling move of the hierarchical prior) the shears of the
# centred effects under the hierarchical prior; "gibbs" leaves them out, as
# the exact engine's sampler, its only one, has none.
mixing_choices <- c("gibbs", "shear")

check_mixing <- function(mixing, engine) {
  if (is.null(mixing)) {
    return(if (identical(engine, "fast")) "shear" else "gibbs")
  }
  if (!is.character(mixing) || length(mixing) != 1 || is.na(mixing) ||
        !mixing %in% mixing_choices) {
    abort_argument("mixing", sprintf("NULL or one of %s",
      paste0("\"", mixing_choices, "\"", collapse = ", ")))
  }
  if (!identical(engine, "fast") && mixing != "gibbs") {
    abort_argument("mixing", sprintf(paste0("\"gibbs\" (or NULL) ",
      "with the %s engine, not \"%s\""), engine, mixing))
  }
  mixing
}

#' @export
model_native_data.sylvetra_demography_mixed <- function(fit) {
  data <- fit$sampler_data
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
  q <- ncol(fit$sampler_data$random_design)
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
  terms <- colnames(fit$sampler_data$random_design)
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
  q <- ncol(fit$sampler_data$random_design)
  NextMethod() + q * q +
    if (fit$keep_group_draws) length(fit$group_levels) * q else 0
}

#' @export
model_n_parameters.sylvetra_demography_mixed <- function(fit) {
  q <- ncol(fit$sampler_data$random_design)
  NextMethod() + q * (q + 1L) / 2L
}

#' @export
model_unit_order.sylvetra_demography_mixed <- function(fit) {
  order(fit$sampler_data$group_index)
}

# With every draw's group effects, those of the units' groups, added term
# by term in the compiled rows of predictions.
#' @export
model_linear_predictor.sylvetra_demography_mixed <- function(fit, draws,
                                                             units) {
  data <- fit$sampler_data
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
    random_design <- fit$sampler_data$random_design
    group <- fit$sampler_data$group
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
  data <- fit$sampler_data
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
  marginal_log_likelihood(fit$sampler_data, length(fit$group_levels),
    coef.sylvetra_fit(fit),
    matrix(colMeans(pooled_draws(fit, "random_covariance_draws")),
      ncol(fit$sampler_data$random_design)),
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
  counts <- tabulate(data$group_index + 1L, n_groups)
  sums <- group_sums(data$group_index, n_groups, z, residual)
  squares <- sums$rtr[, 1]
  cross_residual <- sums$wtr
  root <- t(chol(covariance))
  terms <- vapply(seq_len(n_groups), function(g) {
    zz <- matrix(sums$wtw[g, ], q, q)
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
  terms <- colnames(fit$sampler_data$random_design)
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

# The n_groups x q matrix of the last row of a draws x n_groups x q array.
last_draw_of_effects <- function(draws, n_groups, q) {
  if (n_groups == 0) return(matrix(0, 0, q))
  rows <- length(draws) %/% (n_groups * q)
  matrix(array(draws, c(rows, n_groups, q))[rows, , ], n_groups, q)
}

# Whole-number group indices, one per observation; indices outside
# 0 ... n_groups - 1 are allowed but announced. An integer vector without
# NA is whole as it is, which spares three passes over the indices.
check_group_index <- function(group_index, n, n_groups) {
  whole <- function(x) {
    is.integer(x) || (all_finite(x) && all(x == round(x)) &&
      all(abs(x) <= .Machine$integer.max))
  }
  if (!is.numeric(group_index) || length(group_index) != n ||
        anyNA(group_index) || !whole(group_index)) {
    abort_argument("group_index", sprintf(
      "%d whole numbers (0-based group indices)", n))
  }
  group_index <- as.integer(group_index)
  outside <- if (n == 0 || (min(group_index) >= 0L &&
                              max(group_index) < n_groups)) {
    0L
  } else {
    sum(group_index < 0L | group_index >= n_groups)
  }
  if (outside > 0) {
    warning(sprintf(paste0("%d observation%s in no group (`group_index` ",
      "outside 0 ... `n_groups` - 1) and take%s part in no update"), outside,
      if (outside == 1) " is" else "s are", if (outside == 1) "s" else ""),
      call. = FALSE)
  }
  group_index
}

check_random_effects <- function(x, n_groups, q) {
  if (is.null(dim(x)) && q == 1 && length(x) == n_groups) {
    x <- matrix(x, n_groups, 1)
  }
  if (!is.matrix(x) || !all(dim(x) == c(n_groups, q))) {
    abort_argument("start_random_effects", sprintf(
      "a %d x %d matrix (groups by random effects)", n_groups, q))
  }
  check_finite_numeric(x, "start_random_effects")
}
