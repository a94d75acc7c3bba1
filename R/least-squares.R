# Least squares and the rank of a design from its crossproduct X'X, which
# takes one pass over the data and makes no copy of it (qr() and lm.fit()
# copy the design and keep several vectors of its length; on 10^6 rows
# that costs more time and memory than the fast samplers themselves).
# Where X'X does not clearly have full rank, both fall back to the QR
# decomposition, so that they decide as qr() does.

# The crossproduct is "clearly of full rank" when, with every column
# scaled to unit length, its smallest eigenvalue exceeds this. qr() takes
# a column for aliased when the part of it orthogonal to the columns
# before is shorter than 1e-7 of its length, a scaled squared length of
# 1e-14, which the smallest eigenvalue bounds from below; the rounding of
# the sums of X'X stays far below the margin up to 10^8 rows.
clear_rank_eigenvalue <- 1e-6

# X'X with its columns scaled to unit length, and the lengths; NULL when a
# column is zero.
scaled_crossproduct <- function(cross) {
  lengths <- sqrt(diag(cross))
  if (!all(lengths > 0)) return(NULL)
  list(scaled = cross / tcrossprod(lengths), lengths = lengths)
}

clearly_full_rank <- function(scaled) {
  !is.null(scaled) && min(eigen(scaled$scaled, symmetric = TRUE,
    only.values = TRUE)$values) > clear_rank_eigenvalue
}

# Least squares of `response` on `design` (`cross` is X'X): the
# coefficients, the residuals, their sum of squares, the residual degrees
# of freedom and (X'X)^-1 (NULL when the design is rank deficient). Without
# `residuals` the sum of squares is y'y - b'X'y, unless that cancels to
# less than a millionth of y'y (where it would keep fewer than ten digits),
# and the residuals may be NULL.
least_squares <- function(design, response, cross = crossprod(design),
                          residuals = TRUE) {
  scaled <- scaled_crossproduct(cross)
  if (!clearly_full_rank(scaled)) return(qr_least_squares(design, response))
  lengths <- scaled$lengths
  inverse_scaled <- chol2inv(chol(scaled$scaled))
  cross_response <- drop(crossprod(design, response))
  coefficients <- drop(inverse_scaled %*% (cross_response / lengths)) /
    lengths
  names(coefficients) <- colnames(design)
  squares <- drop(crossprod(response))
  residual_sum <- squares - sum(coefficients * cross_response)
  kept <- NULL
  if (residuals || !(residual_sum > 1e-6 * squares)) {
    kept <- response - drop(design %*% coefficients)
    residual_sum <- sum(kept^2)
  }
  list(coefficients = coefficients, residuals = kept,
    residual_sum = residual_sum, degrees = nrow(design) - ncol(design),
    unscaled_covariance = inverse_scaled / tcrossprod(lengths))
}

qr_least_squares <- function(design, response) {
  estimate <- stats::lm.fit(design, response)
  unscaled <- NULL
  if (estimate$rank == ncol(design)) {
    unscaled <- chol2inv(qr.R(estimate$qr))
    unscaled[estimate$qr$pivot, estimate$qr$pivot] <- unscaled
  }
  list(coefficients = estimate$coefficients, residuals = estimate$residuals,
    residual_sum = sum(estimate$residuals^2),
    degrees = nrow(design) - estimate$rank, unscaled_covariance = unscaled)
}
