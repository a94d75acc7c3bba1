# Rank-normalised split R-hat and bulk effective sample size (Vehtari,
# Gelman, Simpson, Carpenter and Buerkner 2021) of the draws of one
# parameter, an iterations x chains matrix, in the arithmetic of the
# posterior package, so that the convergence checks of every fit agree with
# summary() without loading posterior and its imports (about half a second)
# into the session. Both give NA for draws that are constant or have a
# missing value.

rank_rhat <- function(x) {
  folded <- abs(x - stats::median(x))
  max(basic_rhat(normal_scores(split_chains(x))),
    basic_rhat(normal_scores(split_chains(folded))))
}

rank_ess_bulk <- function(x) basic_ess(normal_scores(split_chains(x)))

# The first and second half of every chain as chains of their own (the
# middle draw of an odd length dropped).
split_chains <- function(x) {
  x <- as.matrix(x)
  n <- nrow(x)
  if (n == 1L) return(x)
  half <- n / 2
  cbind(x[seq_len(floor(half)), , drop = FALSE],
    x[ceiling(half + 1):n, , drop = FALSE])
}

# Blom's normal scores of the ranks over all chains, ties averaged; a
# missing draw stays missing.
normal_scores <- function(x) {
  ranks <- rank(x, ties.method = "average")
  offset <- 3 / 8
  scores <- stats::qnorm((ranks - offset) / (length(ranks) - 2 * offset + 1))
  scores[is.na(x)] <- NA
  array(scores, dim = dim(x))
}

unusable_draws <- function(x) {
  anyNA(x) || any(is.infinite(x)) ||
    abs(max(x) - min(x)) < .Machine$double.eps
}

basic_rhat <- function(x) {
  if (unusable_draws(x)) return(NA_real_)
  iterations <- nrow(x)
  chain_mean <- matrixStats::colMeans2(x)
  chain_var <- matrixStats::colVars(x, center = chain_mean)
  var_between <- iterations * stats::var(chain_mean)
  var_within <- mean(chain_var)
  sqrt((var_between / var_within + iterations - 1) / iterations)
}

# Geyer's initial monotone sequence estimator over the chains' mean
# autocovariances; the autocorrelation time is bounded below by
# 1 / log10(draws), as posterior caps it.
basic_ess <- function(x) {
  chains <- ncol(x)
  iterations <- nrow(x)
  if (iterations < 3L || unusable_draws(x)) return(NA_real_)
  acov_means <- matrixStats::rowMeans2(apply(x, 2, autocovariance))
  mean_var <- acov_means[1] * iterations / (iterations - 1)
  var_plus <- mean_var * (iterations - 1) / iterations
  if (chains > 1) var_plus <- var_plus + stats::var(matrixStats::colMeans2(x))
  rho <- rep.int(0, iterations)
  rho_of <- function(lag) 1 - (mean_var - acov_means[lag + 1]) / var_plus
  t <- 0
  rho_even <- 1
  rho_odd <- rho_of(1)
  rho[1:2] <- c(rho_even, rho_odd)
  while (t < iterations - 5 && !is.nan(rho_even + rho_odd) &&
           rho_even + rho_odd > 0) {
    t <- t + 2
    rho_even <- rho_of(t)
    rho_odd <- rho_of(t + 1)
    if (rho_even + rho_odd >= 0) rho[t + 1:2] <- c(rho_even, rho_odd)
  }
  max_t <- t
  if (rho_even > 0) rho[max_t + 1] <- rho_even
  t <- 0
  while (t <= max_t - 4) {
    t <- t + 2
    if (rho[t + 1] + rho[t + 2] > rho[t - 1] + rho[t]) {
      rho[t + 1] <- (rho[t - 1] + rho[t]) / 2
      rho[t + 2] <- rho[t + 1]
    }
  }
  draws <- chains * iterations
  tau <- -1 + 2 * sum(rho[1:max_t]) + rho[max_t + 1]
  draws / max(tau, 1 / log10(draws))
}

# Autocovariances at lags 0 ... n - 1 by the fast Fourier transform of the
# centred draws padded to twice a fast length.
autocovariance <- function(x) {
  n <- length(x)
  variance <- stats::var(x)
  if (variance == 0) return(rep(0, n))
  padded <- c(x - mean(x), rep.int(0, 2 * stats::nextn(n) - n))
  acov <- Re(stats::fft(abs(stats::fft(padded))^2, inverse = TRUE)[1:n])
  acov / acov[1] * variance * (n - 1) / n
}
