# The draws of the mixed model's group effects. Unless it is fitted with
# `keep_group_draws = TRUE`, a fit keeps the draws of the coefficients, of
# the group-effect covariance and of the residual variance, and of the
# group effects only each chain's last draw, from which a continued chain
# starts. The draws of the group effects that the methods use are drawn
# again, when they are needed, from their conditional posterior given each
# retained draw theta = (beta, Omega, sigma2): b_g | theta, y is normal and
# independent across groups, so each regenerated b with the theta it is
# drawn from is a draw of the joint posterior. Their normals come from a
# counter-based generator keyed by the chain's first seed, the chain, the
# group and the draw, so that every value is the same however the groups
# and draws are split into calls, and a fit gives the same draws every
# time. Without the draws a fit of 10^4 groups holds 160 kB per retained
# draw less.

# The per-group cross-products W'W, W'X and W'r of `data` (the sampler's
# data) from which the group effects are drawn, with the residuals r = y -
# X reference taken from the least-squares coefficients `reference`, so
# that W'(y - X beta) = W'r - W'X (beta - reference) loses no digits to
# cancellation.
group_effect_statistics <- function(data, n_groups, reference) {
  reference <- as.double(reference)
  statistics <- .Call(C_group_effect_statistics, data$group_index,
    as.integer(n_groups), data$response, data$design, data$random_design,
    reference)
  c(statistics, list(reference = reference))
}

# Draw x group x term array of chain `k`'s group effects: those of the
# groups numbered `groups` (into fit$group_levels) at the chain's draws
# `draws`.
chain_group_effects <- function(fit, k, groups = seq_along(fit$group_levels),
                                draws = NULL) {
  chain <- fit$chains[[k]]
  draws <- draws %||% seq_len(nrow(chain$coefficient_draws))
  stored <- chain$random_effect_draws
  if (!is.null(stored)) return(stored[draws, groups, , drop = FALSE])
  statistics <- fit$group_statistics
  .Call(C_group_effect_draws, statistics, statistics$reference,
    chain$coefficient_draws[draws, , drop = FALSE],
    chain$random_covariance_draws[draws, , drop = FALSE],
    chain$variance_draws[draws], as.integer(draws), as.integer(groups),
    first_seed(fit, k), as.integer(k),
    transform_threads())
}

# The native seed of chain `k`'s first run, which the chains appended to
# it keep (`seeds` holds a row per run once a run is appended).
first_seed <- function(fit, k) {
  seeds <- fit$seeds
  if (is.matrix(seeds)) seeds[1, k] else seeds[k]
}

# The draws of every chain for the groups `groups`, chain after chain.
pooled_group_effects <- function(fit, groups = seq_along(fit$group_levels)) {
  abind_first(lapply(seq_along(fit$chains), chain_group_effects, fit = fit,
    groups = groups))
}

# The groups x terms matrix of the posterior means of every group's
# effects, from the pooled draws of blocks of groups small enough to be
# held at once (at most about 2^23 values).
group_effect_means <- function(fit) {
  n_groups <- length(fit$group_levels)
  q <- ncol(fit$sampler_data$random_design)
  n_draws <- sum(vapply(fit$chains, function(chain) {
    nrow(chain$coefficient_draws)
  }, integer(1)))
  means <- matrix(0, n_groups, q)
  block <- max(1L, floor(2^23 / (n_draws * q)))
  for (first in seq(1L, n_groups, by = block)) {
    groups <- first:min(n_groups, first + block - 1L)
    draws <- matrix(pooled_group_effects(fit, groups), n_draws)
    means[groups, ] <- colMeans(draws)
  }
  means
}
