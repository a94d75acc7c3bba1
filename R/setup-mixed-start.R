# Starting estimates of the mixed model from sufficient statistics: least
# squares for the coefficients, per-group least squares of the residuals
# (group_least_squares(), which the default prior's residual variance
# takes as well) for moment estimates of sigma^2 and Omega, and the group
# effects predicted from those. Every pass over the data is one
# crossproduct, so the cost grows linearly in the observations and the
# groups.

# A list with `coefficients` and their `covariance`, `random_effects`
# (groups x effects), `random_covariance` and `variance`; `least` is the
# least-squares fit (least_squares()).
mixed_moment_fit <- function(fit,
                             least = least_squares(fit$sampler_data$design,
                               fit$sampler_data$response)) {
  data <- fit$sampler_data
  x <- data$design
  w <- data$random_design
  y <- data$response
  n <- length(y)
  p <- ncol(x)
  q <- ncol(w)
  n_groups <- length(fit$group_levels)

  cross_x <- crossprod(x)
  coefficients <- least$coefficients
  residual <- least$residuals
  total_variance <- max(least$residual_sum / max(n - p, 1),
    .Machine$double.eps)

  # Per group: the q x q crossproduct of w, w'r, r'r and the p x q
  # crossproduct of x and w.
  index <- data$group_index
  sums <- group_sums(index, n_groups, w, residual, x,
    c("wtw", "wtr", "rtr", "xtw"))
  cross_w <- sums$wtw
  cross_wr <- sums$wtr
  cross_xw <- sums$xtw

  # Least-squares effects of the groups whose design clearly has full
  # rank, and the residual variance within groups.
  within <- group_least_squares(w, index, residual, n_groups, sums,
    effects = TRUE)
  estimable <- within$full
  variance <- total_variance
  if (within$degrees > 0) {
    variance <- max(within$sum / within$degrees, .Machine$double.eps)
  }
  # The inverse Wishart's scale, or under the hierarchical prior (which has
  # no such matrix) the same unit-information scale from the variance
  # within groups: the covariance of the starts without moment estimates,
  # and a hundredth of its diagonal their floor.
  random_covariance <- fit$prior$random_covariance_scale %||%
    group_information_scale(w, index, variance)
  floor_covariance <- diag(diag(random_covariance) / 100, q)
  if (sum(estimable) >= 2) {
    effects <- within$effects[estimable, , drop = FALSE]
    noise <- within$inverse_sum / sum(estimable)
    moment <- stats::cov(effects) * (nrow(effects) - 1) / nrow(effects) -
      variance * noise
    moment <- (moment + t(moment)) / 2
    random_covariance <- positive_part(moment) + floor_covariance
  }

  # Predicted group effects given the moment estimates.
  precision <- solve(random_covariance)
  random_effects <- t(vapply(seq_len(n_groups), function(g) {
    a <- matrix(cross_w[g, ], q, q) / variance + precision
    drop(solve(a, cross_wr[g, ] / variance))
  }, double(q)))
  if (q == 1) random_effects <- matrix(random_effects, ncol = 1)

  # The covariance of least squares under the model: the sandwich with
  # sigma^2 X'X + sum_g X_g' W_g Omega W_g' X_g in the middle.
  # With M_g = X_g' W_g, whose column a is block a of cross_xw,
  # sum_g M_g Omega M_g' = sum_ab Omega_ab sum_g M_g[, a] M_g[, b]'.
  middle <- variance * cross_x
  block <- function(a) cross_xw[, (a - 1) * p + seq_len(p), drop = FALSE]
  for (a in seq_len(q)) for (b in seq_len(q)) {
    middle <- middle + random_covariance[a, b] * crossprod(block(a), block(b))
  }
  bread <- least$unscaled_covariance
  covariance <- bread %*% middle %*% bread
  covariance <- (covariance + t(covariance)) / 2

  list(coefficients = unname(coefficients), covariance = unname(covariance),
    random_effects = unname(random_effects),
    random_covariance = unname(random_covariance), variance = variance)
}

# The per-group sums `sums` (among "xtx", "xtw", "wtw", "xtr", "wtr" and
# "rtr") of the design `design` (X, NULL when no sum needs it), the
# random-effect design `random_design` (W) and the values `residual` (r),
# from one compiled pass without a vector of the data's length: a named
# list of n_groups-row matrices, row g holding group g's sum column-major
# (X'W at column a + p (e - 1)). `group_index` is 0-based.
group_sums <- function(group_index, n_groups, random_design, residual,
                       design = NULL, sums = c("wtw", "wtr", "rtr")) {
  .Call(C_group_sums, group_index, as.integer(n_groups), as.double(residual),
    design, random_design, sums)
}

# The symmetric matrix with its negative eigenvalues set to 0.
positive_part <- function(x) {
  decomposition <- eigen(x, symmetric = TRUE)
  values <- pmax(decomposition$values, 0)
  decomposition$vectors %*% (values * t(decomposition$vectors))
}
