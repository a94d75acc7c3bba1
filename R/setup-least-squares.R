# Least squares and the rank of a design from its crossproduct X'X, which
# takes one pass over the data and makes no copy of it (qr() and lm.fit()
# copy the design and keep several vectors of its length; on 10^6 rows
# that costs more time and memory than the fast samplers themselves).
# Where X'X does not clearly have full rank, both fall back to the QR
# decomposition, so that they decide as qr() does.
# The same sums group by group give the least squares within groups that
# the mixed model's default priors and starting values start from.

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

# Least squares of `residuals` on `random_design` within each group, the
# one per-group fit of set-up: the default prior's residual variance and
# the mixed model's starting estimates both take it. `full` tells the
# groups whose design clearly has full rank: with its columns scaled to
# unit length, every column keeps a part orthogonal to the columns before
# it whose squared length exceeds clear_rank_eigenvalue (the squared
# pivots of the scaled crossproduct's Cholesky factor, which qr()'s
# tolerance tests against 1e-14, and which the smallest eigenvalue that
# clearly_full_rank() tests bounds from below). Pooled over the groups of
# more observations than effects, `sum` and `degrees` are the residual sum
# of squares and its degrees of freedom: from the crossproducts, r'r -
# r'W (W'W)^-1 W'r, where the design clearly has full rank, and otherwise
# from qr() on the group's own rows, which tells its rank. With
# `effects = TRUE` also the groups x effects matrix of the least-squares
# effects (W'W)^-1 W'r (NA where the design is not clearly of full rank)
# and the sum of (W'W)^-1 over the groups of full rank. `sums` holds the
# groups' W'W, W'r and r'r (group_sums()).
group_least_squares <- function(random_design, group_index, residuals,
                                n_groups = max(group_index) + 1L,
                                sums = group_sums(group_index, n_groups,
                                  random_design, residuals),
                                effects = FALSE) {
  q <- ncol(random_design)
  size <- tabulate(group_index + 1L, n_groups)
  factor <- group_factors(sums$wtw, q)
  full <- factor$full
  solved <- solve_group_factors(factor$root, sums$wtr, q)
  used <- size > q
  clear <- used & full
  sum <- sum(pmax(sums$rtr[clear, 1] - rowSums(solved[clear, ,
    drop = FALSE]^2), 0))
  degrees <- sum(size[clear] - q)
  unclear <- which(used & !full)
  if (length(unclear) > 0) {
    rows <- split(seq_along(residuals), group_index)[as.character(unclear -
      1L)]
    for (group_rows in rows) {
      decomposition <- qr(random_design[group_rows, , drop = FALSE])
      sum <- sum + sum(qr.resid(decomposition, residuals[group_rows])^2)
      degrees <- degrees + length(group_rows) - decomposition$rank
    }
  }
  fit <- list(full = full, sum = sum, degrees = degrees)
  if (effects) {
    root <- factor$root[full, , drop = FALSE]
    fit$effects <- matrix(NA_real_, n_groups, q)
    fit$effects[full, ] <- solve_group_factors(root, solved[full, ,
      drop = FALSE], q, transposed = FALSE)
    fit$inverse_sum <- matrix(0, q, q)
    for (k in seq_len(q)) {
      unit <- matrix(rep(as.double(seq_len(q) == k), each = nrow(root)),
        nrow(root), q)
      column <- solve_group_factors(root, solve_group_factors(root, unit, q),
        q, transposed = FALSE)
      fit$inverse_sum[, k] <- colSums(column)
    }
  }
  fit
}

# Column-major index of element (k, l) of a q x q matrix, 1-based.
square_index <- function(k, l, q) (k - 1L) + q * (l - 1L) + 1L

# For every group, from the rows of `cross` (its q x q crossproduct W'W,
# by column): the upper Cholesky factor R (R'R = W'W, by column; a pivot
# of 1 where the design is not clearly of full rank) and whether it is
# (see group_least_squares()), for all groups at once.
group_factors <- function(cross, q) {
  at <- function(k, l) square_index(k, l, q)
  root <- matrix(0, nrow(cross), q * q)
  full <- rep(TRUE, nrow(cross))
  for (j in seq_len(q)) {
    before <- seq_len(j - 1L)
    diagonal <- cross[, at(j, j)]
    schur <- diagonal - rowSums(root[, at(before, j), drop = FALSE]^2)
    full <- full & diagonal > 0 & schur > clear_rank_eigenvalue * diagonal
    pivot <- ifelse(full, sqrt(pmax(schur, 0)), 1)
    root[, at(j, j)] <- pivot
    for (l in seq_len(q - j) + j) {
      root[, at(j, l)] <- (cross[, at(j, l)] - rowSums(root[, at(before, j),
        drop = FALSE] * root[, at(before, l), drop = FALSE])) / pivot
    }
  }
  list(root = root, full = full)
}

# Row g of `values` (groups x q) solved with group g's factor R of
# group_factors(): R'^-1 v, or R^-1 v with `transposed = FALSE`.
solve_group_factors <- function(root, values, q, transposed = TRUE) {
  at <- function(k, l) square_index(k, l, q)
  solved <- matrix(0, nrow(values), q)
  order <- if (transposed) seq_len(q) else rev(seq_len(q))
  for (j in order) {
    known <- if (transposed) seq_len(j - 1L) else seq_len(q - j) + j
    terms <- if (transposed) root[, at(known, j), drop = FALSE] else
      root[, at(j, known), drop = FALSE]
    solved[, j] <- (values[, j] - rowSums(terms * solved[, known,
      drop = FALSE])) / root[, at(j, j)]
  }
  solved
}
