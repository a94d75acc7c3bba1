# The posterior mode of the deforestation model and the curvature there,
# from which the chains start and the proposal takes its shape.

# Newton's method on the log posterior (log-likelihood plus normal log
# prior), from the prior mean, each step halved until the log posterior
# rises. The log posterior is concave, so a few steps reach the mode. Returns
# the mode, the information of the log-likelihood alone there and the
# posterior covariance (the inverse of the negative Hessian of the log
# posterior).
exposure_mode <- function(outcome, design, interval, prior_mean,
                          prior_covariance) {
  prior_mean <- unname(prior_mean)
  precision <- chol2inv(chol(unname(prior_covariance)))
  log_posterior <- function(beta, units) {
    difference <- beta - prior_mean
    sum(units$log_likelihood) -
      0.5 * sum(difference * drop(precision %*% difference))
  }
  evaluate <- function(beta) {
    units <- exposure_unit_terms(outcome, drop(design %*% beta), interval)
    units$value <- log_posterior(beta, units)
    units
  }
  beta <- prior_mean
  units <- evaluate(beta)
  for (step in 0:100) {
    gradient <- drop(crossprod(design, units$slope)) -
      drop(precision %*% (beta - prior_mean))
    information <- weighted_crossproduct(design, pmax(units$weight, 0))
    direction <- drop(chol2inv(chol(information + precision)) %*% gradient)
    if (step == 100 || sum(gradient * direction) < 1e-10) break
    step_length <- 1
    repeat {
      candidate_units <- evaluate(beta + step_length * direction)
      if (isTRUE(candidate_units$value >= units$value)) break
      step_length <- step_length / 2
      if (step_length < 1e-10) break
    }
    if (step_length < 1e-10) break
    beta <- beta + step_length * direction
    units <- candidate_units
  }
  names <- colnames(design)
  dimnames(information) <- list(names, names)
  covariance <- chol2inv(chol(information + precision))
  dimnames(covariance) <- list(names, names)
  list(coefficients = stats::setNames(beta, names),
    information = information, covariance = covariance,
    precision = precision)
}

# X' diag(weight) X summed over blocks of rows, so that no weighted copy of
# the whole design is made.
weighted_crossproduct <- function(design, weight, block = 65536L) {
  n <- nrow(design)
  cross <- matrix(0, ncol(design), ncol(design))
  for (k in seq_len(ceiling(n / block))) {
    rows <- seq.int((k - 1L) * block + 1L, min(n, k * block))
    cross <- cross + crossprod(design[rows, , drop = FALSE] *
      sqrt(weight[rows]))
  }
  cross
}

# The base variance B of the proposal, whose shape is (Sigma^-1 + B^-1)^-1:
# the inverse of the information of the log-likelihood at the mode, so that
# the proposal has the shape of the posterior there. Where the likelihood is
# (nearly) flat, as in the direction of a separating covariate, the
# information is (nearly) singular; a millionth of the prior precision keeps
# B finite and positive definite there and leaves the proposal to the prior.
exposure_base_variance <- function(mode) {
  variance <- chol2inv(chol(mode$information + 1e-6 * mode$precision))
  dimnames(variance) <- dimnames(mode$information)
  variance
}

# Each unit's log-likelihood, its first derivative (`slope`) and the negative
# of its second derivative (`weight`) with respect to the linear predictor
# eta, with log(1 - p) = T log(1 - theta) = -T log1p(exp(eta)), finite for
# every eta. For a lost unit, with g = T theta, the first derivative is
# r = g (1 - p) / p and the second r (1 - theta) - r g / p; both tend to
# their limits 1 and 0 where p rounds to 0.
exposure_unit_terms <- function(outcome, eta, interval) {
  theta <- stats::plogis(eta)
  g <- interval * theta
  units <- list(log_likelihood = log_kept(eta, interval), slope = -g,
    weight = g * (1 - theta))
  lost <- which(outcome == 1)
  loss <- -expm1(units$log_likelihood[lost])
  g <- g[lost]
  ratio <- g * (1 - loss) / loss
  ratio[loss == 0] <- 1
  weight <- ratio * (g / loss - (1 - theta[lost]))
  weight[loss == 0] <- 0
  units$log_likelihood[lost] <- loss_log_likelihood(rep(1, length(lost)),
    eta[lost], interval[lost])
  units$slope[lost] <- ratio
  units$weight[lost] <- weight
  units
}
