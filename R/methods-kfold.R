#' K-fold cross-validation of a fit
#'
#' Fits the model again `K` times, each time without one fold of the
#' observations, and scores every left-out observation by the log of its
#' mean predictive density under the fit that did not see it: the
#' expected log predictive density (elpd) that [loo()] approximates from
#' one fit. Each refit is `update(x, data = )` of the observations outside
#' its fold, with the fit's other settings (the default run length, so
#' that every refit runs until its chains have converged).
#'
#' @param x A fit from [deforestation()] or [demography()].
#' @param K The number of folds, at least 2 and at most the number of
#'   observations.
#' @param folds `NULL` to assign the observations to `K` folds at random
#'   (of equal size as far as they go, after `seed`), or a vector giving
#'   each observation's fold, `1` to `K`.
#' @param seed The seed of the random folds; the caller's random-number
#'   generator is left as it was.
#' @param ... Not used: an argument given here is an error.
#' @return A `kfold` object of the loo package: the estimates of
#'   `elpd_kfold` (and `kfoldic`, -2 times it) with their standard errors,
#'   the pointwise values and the folds (attribute `folds`).
#' @examples
#' fit <- demography(growth ~ dbh + light, data = tree_growth, chains = 2,
#'   seed = 9)
#' kfold(fit, K = 3)
#' @export
kfold.sylvetra_fit <- function(x, K = 10, folds = NULL, seed = x$seed, ...) {
  check_dots_empty(...)
  rows <- rownames(x$model)
  n <- length(rows)
  K <- check_whole(K, "K", minimum = 2, maximum = n)
  if (is.null(folds)) {
    folds <- with_seed(check_user_seed(seed), loo::kfold_split_random(K, n))
  } else if (!is.numeric(folds) || length(folds) != n || anyNA(folds) ||
               !all(folds %in% seq_len(K)) || length(unique(folds)) != K) {
    abort_argument("folds", sprintf(paste0("NULL or %d whole numbers, one ",
      "fold per observation, each of 1 to %d used"), n, K))
  }
  used <- x$data[rows, , drop = FALSE]
  pointwise <- double(n)
  for (k in seq_len(K)) {
    held_out <- folds == k
    training <- used[!held_out, , drop = FALSE]
    refit <- stats::update(x, data = training)
    values <- log_lik(refit, newdata = used[held_out, , drop = FALSE])
    pointwise[held_out] <- matrixStats::colLogSumExps(values) -
      log(nrow(values))
  }
  elpd <- sum(pointwise)
  se <- sqrt(n * stats::var(pointwise))
  structure(list(
    estimates = cbind(Estimate = c(elpd_kfold = elpd, kfoldic = -2 * elpd),
      SE = c(se, 2 * se)),
    pointwise = cbind(elpd_kfold = pointwise, kfoldic = -2 * pointwise)),
    K = K, folds = folds, dims = c(NA_integer_, n),
    class = c("kfold", "loo"))
}

#' @importFrom loo kfold
#' @export
loo::kfold
