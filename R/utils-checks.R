# Argument checks shared by the native calls and the front end. Each
# stops with a message that names the argument and says what was expected.

# An error of the front end, with its message formed by sprintf().
abort_frontend <- function(...) {
  stop(sprintf(...), call. = FALSE)
}

abort_argument <- function(arg, expected) {
  stop(sprintf("`%s` must be %s", arg, expected), call. = FALSE)
}

is_whole_number <- function(x) {
  is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) &&
    x == round(x)
}

check_whole <- function(x, arg, minimum = -Inf,
                        maximum = .Machine$integer.max) {
  if (!is_whole_number(x) || x < minimum) {
    range <- if (is.finite(minimum)) sprintf(" >= %s", format(minimum)) else ""
    abort_argument(arg, paste0("a single whole number", range))
  }
  if (x > maximum) {
    abort_argument(arg, sprintf("a single whole number <= %s",
      format(maximum, scientific = FALSE)))
  }
  as.integer(x)
}

# The run settings, as the front ends and the samplers take them: `iter`
# iterations, burn-in included, of which the first `burnin` (by default
# half, rounded down to a multiple of `thin`) are dropped and every
# `thin`-th after them kept; with `chains`, the number of chains too.
# `arguments` names the three as the caller knows them.
resolve_settings <- function(iter, burnin, thin, chains = NULL,
                             arguments = c(iter = "iter", burnin = "burnin",
                               thin = "thin")) {
  name <- as.list(arguments)
  if (!is.null(chains)) chains <- check_whole(chains, "chains", minimum = 1)
  if (!is_whole_number(iter) || iter < 100) {
    abort_frontend(paste0(
      "`%s` must be a single whole number of at least 100 (burn-in ",
      "included), not %s: raise `%s`"), name$iter, deparse1(iter), name$iter)
  }
  thin <- check_whole(thin, name$thin, minimum = 1)
  iter <- check_whole(iter, name$iter, minimum = 100)
  if (is.null(burnin)) burnin <- (iter %/% 2L) %/% thin * thin
  burnin <- check_whole(burnin, name$burnin, minimum = 0)
  if (burnin >= iter) {
    abort_frontend(paste0(
      "`%s` (%d) must be less than `%s` (%d), which counts the ",
      "burn-in: lower `%s` or raise `%s`"), name$burnin, burnin, name$iter,
      iter, name$burnin, name$iter)
  }
  if (burnin %% thin != 0L) {
    lower <- burnin %/% thin * thin
    abort_frontend(paste0(
      "`%s` (%d) must be a multiple of `%s` (%d): use `%s = %d` ",
      "or `%s = %d`"), name$burnin, burnin, name$thin, thin, name$burnin,
      lower, name$burnin, lower + thin)
  }
  if (iter - burnin < thin) {
    abort_frontend(paste0(
      "`%s` (%d) must be at least `%s` + `%s` (%d) so that a draw ",
      "is kept: raise `%s` or lower `%s` or `%s`"), name$iter, iter,
      name$burnin, name$thin, burnin + thin, name$iter, name$burnin,
      name$thin)
  }
  settings <- list(iter = iter, burnin = burnin, thin = thin,
    n_retained = (iter - burnin) %/% thin)
  if (is.null(chains)) settings else c(list(chains = chains), settings)
}

# A seed in 0 ... 2^32 - 1, passed to the core as the same 32 bits.
check_seed <- function(seed) {
  if (!is_whole_number(seed) || seed < 0 || seed > 2^32 - 1) {
    abort_argument("seed", "a single whole number in 0 ... 2^32 - 1")
  }
  if (seed >= 2^31) seed <- seed - 2^32
  if (seed == -2^31) NA_integer_ else as.integer(seed)
}

check_verbose <- function(verbose) {
  if (is.logical(verbose) && length(verbose) == 1 && !is.na(verbose)) {
    return(as.integer(verbose))
  }
  check_whole(verbose, "verbose")
}

# Whether every value of a numeric x is finite, without a logical copy of
# x: NA, NaN and infinities propagate to the minimum or the maximum.
all_finite <- function(x) {
  length(x) == 0 || (is.finite(min(x)) && is.finite(max(x)))
}

# Whether every value is 0 or 1; for integers without a vector of their
# length.
all_zero_one <- function(x) {
  if (!is.integer(x)) return(all(x %in% c(0, 1)))
  length(x) == 0 || (!anyNA(x) && min(x) >= 0L && max(x) <= 1L)
}

check_finite_numeric <- function(x, arg, length = NULL) {
  if (!is.numeric(x) || !all_finite(x)) {
    abort_argument(arg, "numeric with no missing or infinite values")
  }
  if (!is.null(length) && length(x) != length) {
    abort_argument(arg, sprintf("of length %d, not %d", length, length(x)))
  }
  storage.mode(x) <- "double"
  x
}

check_design <- function(x, arg, rows = NULL) {
  if (!is.matrix(x)) abort_argument(arg, "a numeric matrix")
  x <- check_finite_numeric(x, arg)
  if (!is.null(rows) && nrow(x) != rows) {
    abort_argument(arg, sprintf("a matrix with %d rows, not %d", rows,
      nrow(x)))
  }
  if (ncol(x) < 1) abort_argument(arg, "a matrix with at least one column")
  x
}

# A symmetric positive-definite k x k matrix (a 1 x 1 one may be a scalar).
check_covariance <- function(x, arg, k) {
  if (length(x) == 1 && k == 1) x <- matrix(x, 1, 1)
  if (!is.matrix(x) || !all(dim(x) == c(k, k))) {
    abort_argument(arg, sprintf("a %d x %d matrix", k, k))
  }
  x <- check_finite_numeric(x, arg)
  if (!isTRUE(all.equal(x, t(x), check.attributes = FALSE))) {
    abort_argument(arg, "a symmetric matrix")
  }
  eigenvalues <- eigen(x, symmetric = TRUE, only.values = TRUE)$values
  if (min(eigenvalues) <= 0) {
    abort_argument(arg, "a positive-definite matrix")
  }
  x
}

check_positive <- function(x, arg, maximum = Inf) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) ||
        x <= 0) {
    abort_argument(arg, "a single positive finite number")
  }
  if (x > maximum) {
    abort_argument(arg, sprintf("a single positive number <= %s",
      format(maximum)))
  }
  as.double(x)
}

# The deforestation sampler takes the logarithm of the prior covariance's
# determinant: one that overflows to infinity would make every log prior
# minus infinity (no proposal is ever accepted), one that underflows to 0
# would switch the prior off.
check_determinant <- function(x, arg) {
  determinant <- det(x)
  if (!is.finite(determinant) || determinant <= 0) {
    abort_argument(arg, sprintf(paste0("a matrix whose determinant is ",
      "finite and non-zero in double precision, not %s: rescale the ",
      "covariates or the prior variances"), format(determinant)))
  }
}

# Every kept draw of every chain finite. The front ends refuse the data and
# priors known to lose the samplers' precision, so a non-finite draw means
# one that was not foreseen; a fit of such draws would fail in every method.
check_finite_draws <- function(chains) {
  for (k in seq_along(chains)) {
    # The deviances are the samplers' own summaries, and the last group
    # effects the state a continuation starts from.
    parts <- grep("_draws$|^last_", setdiff(names(chains[[k]]),
      "deviance_draws"), value = TRUE)
    bad <- parts[!vapply(chains[[k]][parts], all_finite, logical(1))]
    if (length(bad) > 0) {
      abort_frontend(paste0("chain %d returned non-finite draws (%s): the ",
        "sampler lost its precision on these data and prior; rescale the ",
        "response and covariates to values near 1, or give a prior of ",
        "moderate variances"), k, paste0("`", sub("_draws$", "", bad), "`",
          collapse = ", "))
    }
  }
}

# Stops when a method is given arguments it does not take. Its `...` is
# there for the generic's signature only, so a misspelt argument would
# otherwise be ignored without a word.
check_dots_empty <- function(...) {
  if (...length() == 0) return(invisible())
  expressions <- as.list(substitute(list(...)))[-1]
  given <- names(expressions) %||% character(length(expressions))
  unnamed <- !nzchar(given)
  given <- paste0("`", given, "`")
  given[unnamed] <- sprintf("`%s` (unnamed)", vapply(expressions[unnamed],
    deparse1, character(1)))
  caller <- parent.frame()
  name <- if (exists(".Generic", envir = caller, inherits = FALSE)) {
    get(".Generic", envir = caller)
  } else {
    deparse1(sys.call(-1)[[1]])
  }
  takes <- setdiff(names(formals(sys.function(-1))), "...")
  abort_frontend("%s() does not take the argument%s %s; it takes %s", name,
    if (length(given) == 1) "" else "s", paste(given, collapse = ", "),
    paste0("`", takes, "`", collapse = ", "))
}
