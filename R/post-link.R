#' Logit and inverse logit
#'
#' `logit()` is `log(x) - log(1 - x)` and `invlogit()` is
#' `1 / (exp(-x) + 1)`, computed by the package's compiled core so that
#' transformed draws match the sampler's own arithmetic. Both are
#' vectorised and keep the attributes (names, dimensions) of `x`.
#'
#' @param x A numeric vector, matrix or array.
#' @return A double vector of the same shape as `x`. `NA` stays `NA`;
#'   `logit()` gives `-Inf` at 0, `Inf` at 1 and `NaN` outside `[0, 1]`;
#'   `invlogit()` maps `-Inf` to 0 and `Inf` to 1.
#' @examples
#' logit(c(0.1, 0.5, 0.9))
#' invlogit(c(-2, 0, 2))
#' invlogit(logit(0.25))
#' @export
logit <- function(x) {
  check_link_input(x)
  keep_attributes(.Call(C_logit_vector, as.double(x)), x)
}

#' @rdname logit
#' @export
invlogit <- function(x) {
  check_link_input(x)
  keep_attributes(.Call(C_invlogit_vector, as.double(x)), x)
}

check_link_input <- function(x) {
  if (!is.numeric(x) && !is.logical(x)) {
    abort_argument("x", sprintf("numeric, not %s", class(x)[1]))
  }
}

keep_attributes <- function(result, x) {
  attributes(result) <- attributes(x)
  result
}
