# The linear mixed model with several random-effect terms (nested, crossed
# or independent groupings): y ~ N(X beta + sum_k Z_k b_k, sigma^2), each
# term's group effects b_kg ~ N(0, Omega_k). The location effects are one
# Gaussian block drawn from the mixed-model equations by a sparse Cholesky
# factorisation (src/fast_demography_terms.cpp); the terms are the grouping
# component of R/model-grouping.R. What it shares with the other
# demography models is in R/model-demography.R.

# The fit's parts and the run of its chains for the terms `bars`, from the
# pieces demography() has checked.
fit_demography_terms <- function(bars, pieces) {
  if (pieces$engine != "fast") {
    abort_frontend(paste0("the formula has %d random-effect terms, which ",
      "only the fast engine samples: use `engine = \"fast\"`, or one term ",
      "such as `(1 + x | group)`"), length(bars))
  }
  # Each term's design is checked for rank as it is read.
  component <- grouping_component(bars, pieces$model, pieces$formula)
  design <- pieces$design
  response <- pieces$response
  estimate <- least_squares(design, response, pieces$cross,
    residuals = TRUE)
  # The residual variance the default prior is centred on is the least of
  # those left within the groups of each term: the finest grouping of
  # nested terms, without the variance of the others.
  residual_variance <- min(vapply(seq_along(component$terms), function(k) {
    residual_variance_guess(estimate, component$data$designs[[k]],
      component$data$index[, k], response_spread(response))
  }, double(1)))
  given <- pieces$prior %||% demography_prior()
  given$variance_rate <- given$variance_rate %||% residual_variance
  prior <- resolve_demography_prior(given, design, response, NULL, NULL,
    estimate, pieces$engine)
  resolved <- prior[c("coefficient_mean", "coefficient_covariance",
    "variance_shape", "variance_rate")]
  resolved$terms <- grouping_priors(pieces$prior, component$terms,
    component$data$designs, component$data$index, response,
    residual_variance, pieces$engine)
  resolved$random_covariance <- resolved$terms[[1]]$random_covariance
  parts <- model_parts("demography_terms", c(
    pieces[c("call", "formula", "terms", "model", "na.action", "xlevels",
      "contrasts", "offset_expression", "data")],
    list(grouping = component$terms,
      sampler_data = list(response = response, design = design,
        offset = pieces$offset, term_index = component$data$index,
        term_designs = component$data$designs),
      prior = resolved, specified_prior = pieces$prior,
      engine = pieces$engine, threads = pieces$threads,
      automatic_iter = pieces$automatic_iter, keep_group_draws = TRUE)))
  plan <- plan_chains(pieces$seed, pieces$settings$chains,
    prepare_terms(parts, estimate))
  run <- sample_chains(parts, pieces$settings, plan, pieces$verbose,
    pieces$progress)
  finish_fit(new_sylvetra_fit(parts, run), pieces$verbose, pieces$progress)
}

# Every chain starts from the least-squares residual variance, half of it
# given to each term's effects, both scaled by e^z, z ~ N(0, 0.5^2); the
# location effects are drawn first.
prepare_terms <- function(fit, estimate) {
  data <- fit$sampler_data
  n <- nrow(data$design)
  variance <- estimate$residual_sum / max(n - ncol(data$design), 1)
  if (!is.finite(variance) || variance <= 0) {
    variance <- fit$prior$variance_rate / fit$prior$variance_shape
  }
  function() {
    list(start_covariance = lapply(data$term_designs, function(w) {
      diag(0.5 * variance / pmax(colMeans(w^2), 1e-12) *
        exp(stats::rnorm(1, 0, 0.5)), ncol(w))
    }), start_variance = variance * exp(stats::rnorm(1, 0, 0.5)))
  }
}

#' @export
model_label.sylvetra_demography_terms <- function(fit) {
  sprintf(paste0("Demography model: linear mixed model with effects by ",
    "%s (Gibbs sampler)"), grouping_labels(fit$grouping))
}

# The arguments of the compiled sampler of several terms (fast engine
# only). Term k has the n x q_k design `term_designs[[k]]`, the 0-based
# groups `term_index[, k]` in 0 ... term_groups[k] - 1 and the covariance
# Omega_k. `covariance_prior` is a list with one element per term, each
# with `family` ("huang_wand" or "inverse_wishart", the same for every
# term), `df` (nu) and either `sd_scale` (A_1 ... A_q) and `transform` (T)
# or `scale` (S of Omega_k ~ IW(nu, nu S)). The chain starts from
# `start_covariance`, a list of q_k x q_k matrices, and `start_variance`;
# the location effects are drawn first. The draws come back as matrices
# with one row per retained draw: `coefficient_draws` (p columns),
# `effect_draws` (per term groups x effects, groups fastest),
# `covariance_draws` (per term its matrix, column-major), and the vectors
# `variance_draws` and `deviance_draws`.
#' @export
model_native_contract.sylvetra_demography_terms <- function(fit) {
  arg <- native_argument
  native_contract(NULL, C_fast_demography_terms,
    arguments = c(run_length_arguments(), list(
      arg("seed", "integer", "setting"),
      arg("verbose", "integer", "setting"),
      arg("n_observations", "integer", "count", value = function(k) k$n),
      arg("n_covariates", "integer", "count", value = function(k) k$p),
      arg("response", "double", "input", function(k) k$n, check = "finite"),
      arg("design_matrix", "double", "input", function(k) c(k$n, k$p),
        check = "design", min_rows = 1L)),
    term_arguments(), coefficient_prior_arguments(),
    covariance_prior_arguments(),
    variance_prior_arguments(), list(
      arg("start_covariance", "double", "input"),
      arg("start_variance", "double", "input", function(k) 1L,
        check = "positive"),
      arg("coefficient_draws", "double", "output",
        function(k) c(k$n_retained, k$p)),
      arg("effect_draws", "double", "output",
        function(k) c(k$n_retained, sum(k$q * k$groups))),
      arg("covariance_draws", "double", "output",
        function(k) c(k$n_retained, sum(k$q^2))),
      arg("variance_draws", "double", "output", function(k) k$n_retained),
      arg("deviance_draws", "double", "output", function(k) k$n_retained))),
    counts = terms_native_counts,
    validate = validate_terms_inputs,
    returns = c("coefficient_draws", "effect_draws", "covariance_draws",
      "variance_draws", "deviance_draws"),
    result = name_coefficient_draws)
}

# The counts of the sampler of several terms, from the checked design and
# the designs of the terms (checked here, as every size depends on them).
terms_native_counts <- function(inputs) {
  n <- nrow(inputs$design_matrix)
  designs <- inputs$term_designs
  if (!is.list(designs) || length(designs) < 1) {
    abort_argument("term_designs", "a list of one design per term")
  }
  designs <- lapply(designs, check_design, arg = "term_designs", rows = n)
  groups <- check_finite_numeric(inputs$term_groups, "term_groups",
    length = length(designs))
  if (any(groups < 1 | groups != round(groups))) {
    abort_argument("term_groups", "positive whole numbers, one per term")
  }
  list(n = n, p = ncol(inputs$design_matrix), terms = length(designs),
    q = vapply(designs, ncol, integer(1)), groups = as.integer(groups))
}

# What the table of the sampler of several terms does not check: the
# engine, the groups of every unit, the starting covariances and the
# covariance prior of every term, which it splits into the routine's
# vectors.
validate_terms_inputs <- function(inputs, counts, engine) {
  if (engine != "fast") {
    abort_argument("engine", paste0("\"fast\": several random-effect terms ",
      "are sampled by the fast engine only"))
  }
  n <- counts$n
  n_terms <- counts$terms
  q <- counts$q
  index <- inputs$term_index
  if (!is.numeric(index) || !is.matrix(index) ||
        !all(dim(index) == c(n, n_terms)) || anyNA(index) ||
        any(index < 0 | index >= rep(counts$groups, each = n))) {
    abort_argument("term_index", sprintf(paste0("an %d x %d matrix of ",
      "0-based groups, each below its term's number of groups"), n, n_terms))
  }
  inputs$term_groups <- counts$groups
  start <- inputs$start_covariance
  if (!is.list(start) || length(start) != n_terms) {
    abort_argument("start_covariance", "a list of one matrix per term")
  }
  inputs$start_covariance <- unlist(Map(check_covariance, start,
    "start_covariance", q), use.names = FALSE)
  prior <- inputs$covariance_prior
  if (!is.list(prior) || length(prior) != n_terms) {
    abort_argument("covariance_prior", "a list of one prior per term")
  }
  families <- vapply(prior, function(term) term$family %||% "",
    character(1))
  if (!all(families == "huang_wand") && !all(families == "inverse_wishart")) {
    abort_argument("covariance_prior", paste0("priors of one family, ",
      "\"huang_wand\" or \"inverse_wishart\", for every term"))
  }
  hierarchical <- families[1] == "huang_wand"
  pieces <- function(name, size) {
    unlist(Map(function(term, k) {
      as.double(check_finite_numeric(term[[name]],
        paste0("covariance_prior$", name), length = size(k)))
    }, prior, q))
  }
  inputs$hierarchical <- hierarchical
  inputs$covariance_prior_parts <- list(
    df = vapply(prior, function(term) {
      as.double(check_whole(term$df, "covariance_prior$df",
        minimum = if (hierarchical) 1 else 0))
    }, double(1)),
    covariance_prior_scale = if (!hierarchical) {
      pieces("scale", function(k) k^2)
    },
    sd_prior_scale = if (hierarchical) pieces("sd_scale", identity),
    sd_prior_transform = if (hierarchical) {
      pieces("transform", function(k) k^2)
    })
  inputs
}

#' @export
model_native_data.sylvetra_demography_terms <- function(fit) {
  data <- fit$sampler_data
  prior <- fit$prior
  list(response = data$response, design_matrix = data$design,
    term_index = data$term_index, term_designs = data$term_designs,
    term_groups = grouping_sizes(fit$grouping)$groups,
    prior_mean = unname(prior$coefficient_mean),
    prior_covariance = unname(prior$coefficient_covariance),
    covariance_prior = lapply(prior$terms, function(term) {
      list(family = term$random_covariance, df = term$random_covariance_df,
        sd_scale = unname(term$random_sd_scale),
        transform = unname(term$random_sd_transform),
        scale = unname(term$random_covariance_scale))
    }),
    prior_shape = prior$variance_shape, prior_rate = prior$variance_rate)
}

#' @export
model_continuation_state.sylvetra_demography_terms <- function(fit, chain) {
  last <- nrow(chain$coefficient_draws)
  q <- grouping_sizes(fit$grouping)$q
  covariances <- grouping_covariance_draws(fit$grouping,
    chain$covariance_draws[last, , drop = FALSE])
  list(start_covariance = Map(function(values, k) matrix(values, k, k),
      covariances, q),
    start_variance = chain$variance_draws[last])
}

#' @export
model_parameters.sylvetra_demography_terms <- function(fit, chain) {
  cbind(chain$coefficient_draws,
    grouping_summaries(fit$grouping, chain$covariance_draws),
    sigma = sqrt(chain$variance_draws))
}

#' @export
model_group_effects.sylvetra_demography_terms <- function(fit, k) {
  grouping_effect_draws(fit, k)
}

#' @export
model_has_groups.sylvetra_demography_terms <- function(fit) TRUE

#' @export
model_values_per_draw.sylvetra_demography_terms <- function(fit) {
  NextMethod() + grouping_values_per_draw(fit$grouping)
}

#' @export
model_n_parameters.sylvetra_demography_terms <- function(fit) {
  NextMethod() + grouping_n_parameters(fit$grouping)
}

#' @export
model_unit_draws.sylvetra_demography_terms <- function(fit) {
  c(NextMethod(), list(effects = pooled_draws(fit, "effect_draws")))
}

#' @export
model_linear_predictor.sylvetra_demography_terms <- function(fit, draws,
                                                             units) {
  grouping_linear_predictor(fit, draws, units)
}

#' @export
model_fitted.sylvetra_demography_terms <- function(fit) {
  data <- fit$sampler_data
  z <- grouping_sparse_design(fit$grouping, data$term_index,
    data$term_designs)
  drop(data$design %*% coef.sylvetra_fit(fit)) +
    drop(as.matrix(z %*% colMeans(pooled_draws(fit, "effect_draws"))))
}

#' @export
model_plugin_deviance.sylvetra_demography_terms <- function(fit) {
  normal_plugin_deviance(fit, model_fitted(fit))
}

# The marginal log-likelihood at the posterior means of beta, of every
# Omega_k and of sigma^2: y ~ N(X beta, Z L L' Z' + sigma^2 I) with L the
# block-diagonal root of the effects' covariance (Omega_k (x) I per term in
# the column order of Z). With M = I + L'Z'Z L / sigma^2 and u = L'Z'r,
# log det V = n log sigma^2 + log det M and
# r'V^-1 r = r'r / sigma^2 - u'M^-1 u / sigma^4.
#' @export
model_log_likelihood.sylvetra_demography_terms <- function(fit) {
  data <- fit$sampler_data
  terms <- fit$grouping
  sizes <- grouping_sizes(terms)
  variance <- mean(pooled_draws(fit, "variance_draws"))
  covariances <- grouping_covariance_draws(terms,
    t(colMeans(pooled_draws(fit, "covariance_draws"))))
  roots <- Map(function(values, q, groups) {
    root <- t(chol(matrix(values, q, q)))
    Matrix::kronecker(Matrix::Matrix(root, sparse = TRUE),
      Matrix::Diagonal(groups))
  }, covariances, sizes$q, sizes$groups)
  root <- Matrix::bdiag(roots)
  z <- grouping_sparse_design(terms, data$term_index, data$term_designs)
  zl <- z %*% root
  residual <- data$response - drop(data$design %*% coef.sylvetra_fit(fit))
  m <- Matrix::Diagonal(ncol(zl)) + Matrix::crossprod(zl) / variance
  factor <- Matrix::Cholesky(Matrix::forceSymmetric(m), LDL = FALSE)
  u <- as.vector(Matrix::crossprod(zl, residual))
  quadratic <- sum(residual^2) / variance -
    sum(u * as.vector(Matrix::solve(factor, u, system = "A"))) / variance^2
  log_det <- 2 * as.numeric(Matrix::determinant(factor, sqrt = TRUE)$modulus)
  n <- length(residual)
  -0.5 * (n * log(2 * pi * variance) + log_det + quadratic)
}

#' @export
model_summary_extras.sylvetra_demography_terms <- function(fit) {
  list(n_groups = paste0(grouping_sizes(fit$grouping)$groups, " `",
    vapply(fit$grouping, `[[`, character(1), "label"), "`"))
}

#' @export
model_tidy_ran_pars.sylvetra_demography_terms <- function(fit) {
  c(grouping_tidy_rows(fit$grouping, pooled_draws(fit, "covariance_draws")),
    NextMethod())
}

#' @rdname sylvetra-effects
#' @export
ranef.sylvetra_demography_terms <- function(object, ...) {
  check_dots_empty(...)
  grouping_ranef(object$grouping,
    colMeans(pooled_draws(object, "effect_draws")))
}

#' @rdname sylvetra-effects
#' @export
VarCorr.sylvetra_demography_terms <- function(x, ...) {
  check_dots_empty(...)
  grouping_varcorr(x$grouping, pooled_draws(x, "covariance_draws"),
    sigma.sylvetra_demography(x))
}

# With the effects of the terms `random_effects` chooses (TRUE, FALSE or
# their names), added as one grouping whose "groups" are the combinations
# of the rows' groups in those terms: each combination's effects are the
# terms' effects side by side, those of a group the fit has not seen drawn,
# in every draw, from N(0, Omega_k), the same for all rows of that group;
# its design is the terms' designs side by side. A row with no group in a
# chosen term gives NA.
#' @export
model_predictor.sylvetra_demography_terms <- function(fit, newdata, index,
                                                      random_effects = TRUE) {
  terms <- fit$grouping
  included <- grouping_choice(terms, random_effects)
  predictor <- model_predictor.sylvetra_fit(fit, newdata, index)
  if (length(included) == 0) return(predictor)
  if (is.null(newdata)) {
    groups <- list(index = fit$sampler_data$term_index,
      designs = fit$sampler_data$term_designs,
      groups = lapply(seq_along(terms), function(k) {
        terms[[k]]$levels[fit$sampler_data$term_index[, k] + 1L]
      }))
  } else {
    groups <- grouping_new_data(terms, newdata, environment(fit$formula),
      included)
  }
  sizes <- grouping_sizes(terms)
  effects <- pooled_draws(fit, "effect_draws")
  covariances <- grouping_covariance_draws(terms,
    pooled_draws(fit, "covariance_draws"))
  if (!is.null(index)) {
    effects <- effects[index, , drop = FALSE]
    covariances <- lapply(covariances, function(x) x[index, , drop = FALSE])
  }
  n_draws <- nrow(effects)
  first_column <- cumsum(c(0, sizes$q * sizes$groups))
  # Each chosen term's effects of every row's group, as draws x q blocks
  # keyed by the group: the fit's groups by their index, new ones drawn.
  term_keys <- lapply(included, function(k) {
    known <- groups$index[, k]
    ifelse(is.na(known), ifelse(is.na(groups$groups[[k]]), NA,
      paste0("new:", groups$groups[[k]])), paste0("known:", known))
  })
  term_blocks <- lapply(seq_along(included), function(j) {
    k <- included[j]
    keys <- unique(stats::na.omit(term_keys[[j]]))
    fresh <- sub("^new:", "", keys[startsWith(keys, "new:")])
    drawn <- grouping_new_effects(fresh, covariances[[k]], sizes$q[k])
    stats::setNames(lapply(keys, function(key) {
      if (startsWith(key, "new:")) return(drawn[[sub("^new:", "", key)]])
      g <- as.integer(sub("^known:", "", key))
      columns <- first_column[k] + g + 1L +
        sizes$groups[k] * (seq_len(sizes$q[k]) - 1L)
      effects[, columns, drop = FALSE]
    }), keys)
  })
  combination <- do.call(paste, c(term_keys, sep = "|"))
  combination[Reduce(`|`, lapply(term_keys, is.na))] <- NA
  combinations <- unique(stats::na.omit(combination))
  width <- sum(sizes$q[included])
  joined <- array(0, c(n_draws, max(length(combinations), 1L), width))
  for (c in seq_along(combinations)) {
    row <- match(combinations[c], combination)
    joined[, c, ] <- do.call(cbind, lapply(seq_along(included), function(j) {
      term_blocks[[j]][[term_keys[[j]][row]]]
    }))
  }
  predictor$effects <- joined
  predictor$position <- match(combination, combinations)
  predictor$random_design <- do.call(cbind, lapply(included, function(k) {
    groups$designs[[k]]
  }))
  predictor
}
