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
  evaluate <- function(beta) {
    terms <- exposure_terms(outcome, design, interval, beta)
    difference <- beta - prior_mean
    terms$value <- terms$log_likelihood -
      0.5 * sum(difference * drop(precision %*% difference))
    terms
  }
  beta <- prior_mean
  terms <- evaluate(beta)
  for (step in 0:100) {
    gradient <- terms$gradient - drop(precision %*% (beta - prior_mean))
    information <- terms$information
    direction <- drop(chol2inv(chol(information + precision)) %*% gradient)
    if (step == 100 || sum(gradient * direction) < 1e-10) break
    step_length <- 1
    repeat {
      candidate <- evaluate(beta + step_length * direction)
      if (isTRUE(candidate$value >= terms$value)) break
      step_length <- step_length / 2
      if (step_length < 1e-10) break
    }
    if (step_length < 1e-10) break
    beta <- beta + step_length * direction
    terms <- candidate
  }
  names <- colnames(design)
  dimnames(information) <- list(names, names)
  covariance <- chol2inv(chol(information + precision))
  dimnames(covariance) <- list(names, names)
  list(coefficients = stats::setNames(beta, names),
    information = information, covariance = covariance,
    precision = precision)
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

# The log-likelihood summed over the units at `beta`, its gradient with
# respect to beta and the information X' diag(w) X, w being each unit's
# negative second derivative with respect to the linear predictor (0 where
# it is negative), formed in compiled code in one pass over the design.
exposure_terms <- function(outcome, design, interval, beta,
                           block = 65536L) {
  .Call(C_exposure_mode_terms, outcome, design, interval, as.double(beta),
    as.integer(block))
}
