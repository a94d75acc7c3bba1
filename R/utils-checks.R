# Argument checks shared by the native wrappers and the front end. Each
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

# The settings every sampler takes, checked against the limits of its loop.
check_settings <- function(iterations, thinning, burn_in) {
  iterations <- check_whole(iterations, "iterations", minimum = 100)
  thinning <- check_whole(thinning, "thinning", minimum = 1)
  burn_in <- check_whole(burn_in, "burn_in", minimum = 0)
  if (burn_in >= iterations) {
    abort_argument("burn_in", sprintf(
      "less than `iterations` (%d), not %d", iterations, burn_in))
  }
  if (burn_in %% thinning != 0L) {
    abort_argument("burn_in", sprintf(
      "a multiple of `thinning` (%d), not %d", thinning, burn_in))
  }
  if (iterations - burn_in < thinning) {
    abort_argument("iterations", sprintf(
      "at least `burn_in` + `thinning` (%d) so that one draw is retained",
      burn_in + thinning))
  }
  list(iterations = iterations, thinning = thinning, burn_in = burn_in,
    n_retained = (iterations - burn_in) %/% thinning)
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
