# Least squares and the rank of a design from its crossproduct X'X, which
# takes one pass over the data and makes no copy of it (qr() and lm.fit()
# copy the design and keep several vectors of its length; on 10^6 rows
# that costs more time and memory than the fast samplers themselves).
# Where X'X does not clearly have full rank, both fall back to the QR
# decomposition, so that they decide as qr() does.
# The same sums group by group give the residual variance within groups
# that the default priors of the mixed model start from.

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

# The residual sum of squares and degrees of freedom of `residuals` fitted
# on `random_design` within each group of more observations than effects,
# summed over those groups. A group whose design clearly has full rank
# gets them from its crossproducts, r'r - r'W (W'W)^-1 W'r; any other is
# decomposed by qr() on its own rows, which tells its rank.
within_group_residuals <- function(random_design, group_index, residuals) {
  q <- ncol(random_design)
  n_groups <- max(group_index) + 1L
  size <- tabulate(group_index + 1L, n_groups)
  sums <- group_sums(group_index, n_groups, random_design, residuals)
  fits <- group_fits(sums$wtw, sums$wtr, q)
  squares <- sums$rtr[, 1]
  used <- size > q
  clear <- used & fits$clear
  sum <- sum(pmax(squares[clear] - fits$explained[clear], 0))
  degrees <- sum(size[clear] - q)
  unclear <- which(used & !clear)
  if (length(unclear) > 0) {
    rows <- split(seq_along(residuals), group_index)[as.character(unclear -
      1L)]
    for (group_rows in rows) {
      decomposition <- qr(random_design[group_rows, , drop = FALSE])
      sum <- sum + sum(qr.resid(decomposition, residuals[group_rows])^2)
      degrees <- degrees + length(group_rows) - decomposition$rank
    }
  }
  list(sum = sum, degrees = degrees)
}

# For every group, from the rows of `cross` (its q x q crossproduct W'W,
# by column) and `cross_r` (W'r): whether every column of W has a part
# orthogonal to the columns before it that is clearly longer than qr()'s
# tolerance (as in clearly_full_rank()), and r'W (W'W)^-1 W'r, both from
# the Cholesky factor of W'W formed for all groups at once.
group_fits <- function(cross, cross_r, q) {
  at <- function(k, l) (k - 1L) + q * (l - 1L) + 1L
  root <- matrix(0, nrow(cross), q * q)
  solved <- matrix(0, nrow(cross), q)
  clear <- rep(TRUE, nrow(cross))
  for (j in seq_len(q)) {
    before <- seq_len(j - 1L)
    diagonal <- cross[, at(j, j)]
    schur <- diagonal - rowSums(root[, at(before, j), drop = FALSE]^2)
    clear <- clear & diagonal > 0 & schur > clear_rank_eigenvalue * diagonal
    pivot <- ifelse(clear, sqrt(pmax(schur, 0)), 1)
    root[, at(j, j)] <- pivot
    for (l in seq_len(q - j) + j) {
      root[, at(j, l)] <- (cross[, at(j, l)] - rowSums(root[, at(before, j),
        drop = FALSE] * root[, at(before, l), drop = FALSE])) / pivot
    }
    solved[, j] <- (cross_r[, j] - rowSums(root[, at(before, j),
      drop = FALSE] * solved[, before, drop = FALSE])) / pivot
  }
  list(clear = clear, explained = rowSums(solved^2))
}
