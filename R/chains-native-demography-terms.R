# Internal wrapper of the compiled sampler of the mixed demography model
# with several random-effect terms (fast engine only): checks every input,
# calls the core once and returns its outputs by name.
#
# Term k has the n x q_k design `term_designs[[k]]`, the 0-based groups
# `term_index[, k]` in 0 ... term_groups[k] - 1 and the covariance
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
native_demography_terms <- function(response, design_matrix, term_index,
                                    term_designs, term_groups,
                                    start_covariance, start_variance,
                                    prior_mean, prior_covariance,
                                    covariance_prior, prior_shape,
                                    prior_rate, iterations, thinning,
                                    burn_in, seed, verbose = 0L,
                                    engine = "fast", threads = 1L) {
  settings <- check_settings(iterations, thinning, burn_in)
  design_matrix <- check_design(design_matrix, "design_matrix")
  n <- nrow(design_matrix)
  p <- ncol(design_matrix)
  response <- check_finite_numeric(response, "response", length = n)
  if (!is.list(term_designs) || length(term_designs) < 1) {
    abort_argument("term_designs", "a list of one design per term")
  }
  n_terms <- length(term_designs)
  term_designs <- lapply(term_designs, check_design, arg = "term_designs",
    rows = n)
  q <- vapply(term_designs, ncol, integer(1))
  term_groups <- check_finite_numeric(term_groups, "term_groups",
    length = n_terms)
  if (any(term_groups < 1 | term_groups != round(term_groups))) {
    abort_argument("term_groups", "positive whole numbers, one per term")
  }
  term_groups <- as.integer(term_groups)
  if (!is.numeric(term_index) || !is.matrix(term_index) ||
        !all(dim(term_index) == c(n, n_terms)) || anyNA(term_index) ||
        any(term_index < 0 | term_index >= rep(term_groups, each = n))) {
    abort_argument("term_index", sprintf(paste0("an %d x %d matrix of ",
      "0-based groups, each below its term's number of groups"), n, n_terms))
  }
  storage.mode(term_index) <- "integer"
  if (!is.list(start_covariance) || length(start_covariance) != n_terms) {
    abort_argument("start_covariance", "a list of one matrix per term")
  }
  start_covariance <- Map(check_covariance, start_covariance,
    "start_covariance", q)
  start_variance <- check_positive(start_variance, "start_variance")
  prior_mean <- check_finite_numeric(prior_mean, "prior_mean", length = p)
  prior_covariance <- check_covariance(prior_covariance, "prior_covariance", p)
  prior_shape <- check_positive(prior_shape, "prior_shape")
  prior_rate <- check_positive(prior_rate, "prior_rate")
  if (!is.list(covariance_prior) || length(covariance_prior) != n_terms) {
    abort_argument("covariance_prior", "a list of one prior per term")
  }
  families <- vapply(covariance_prior, function(term) term$family %||% "",
    character(1))
  if (!all(families == "huang_wand") && !all(families == "inverse_wishart")) {
    abort_argument("covariance_prior", paste0("priors of one family, ",
      "\"huang_wand\" or \"inverse_wishart\", for every term"))
  }
  hierarchical <- families[1] == "huang_wand"
  df <- vapply(covariance_prior, function(term) {
    as.double(check_whole(term$df, "covariance_prior$df",
      minimum = if (hierarchical) 1 else 0))
  }, double(1))
  pieces <- function(name, size) {
    unlist(Map(function(term, k) {
      as.double(check_finite_numeric(term[[name]],
        paste0("covariance_prior$", name), length = size(k)))
    }, covariance_prior, q))
  }
  seed <- check_seed(seed)
  verbose <- check_verbose(verbose)
  engine <- check_engine(engine)
  if (engine != "fast") {
    abort_argument("engine", paste0("\"fast\": several random-effect terms ",
      "are sampled by the fast engine only"))
  }
  threads <- check_threads(threads)
  n_retained <- settings$n_retained
  n_effects <- sum(q * term_groups)
  result <- .Call(C_fast_demography_terms, list(
    iterations = settings$iterations, thinning = settings$thinning,
    burn_in = settings$burn_in, seed = seed, verbose = verbose,
    n_observations = as.integer(n), n_covariates = as.integer(p),
    n_terms = as.integer(n_terms), term_effects = q,
    term_groups = term_groups, term_index = term_index,
    response = response, design_matrix = design_matrix,
    term_design = unlist(term_designs, use.names = FALSE),
    coefficient_prior_mean = prior_mean,
    coefficient_prior_covariance = prior_covariance,
    covariance_prior_family = as.integer(hierarchical),
    covariance_prior_df = df,
    covariance_prior_scale = if (hierarchical) double() else
      pieces("scale", function(k) k^2),
    sd_prior_scale = if (hierarchical) pieces("sd_scale", identity) else
      double(),
    sd_prior_transform = if (hierarchical) pieces("transform",
      function(k) k^2) else double(),
    variance_prior_shape = prior_shape, variance_prior_rate = prior_rate,
    start_covariance = unlist(start_covariance, use.names = FALSE),
    start_variance = start_variance,
    coefficient_draws = double(n_retained * p),
    effect_draws = double(n_retained * n_effects),
    covariance_draws = double(n_retained * sum(q^2)),
    variance_draws = double(n_retained),
    deviance_draws = double(n_retained)), threads)
  coefficient_draws <- matrix(result$coefficient_draws, n_retained, p,
    dimnames = list(NULL, colnames(design_matrix)))
  list(coefficient_draws = coefficient_draws,
    effect_draws = matrix(result$effect_draws, n_retained, n_effects),
    covariance_draws = matrix(result$covariance_draws, n_retained,
      sum(q^2)),
    variance_draws = result$variance_draws,
    deviance_draws = result$deviance_draws)
}
