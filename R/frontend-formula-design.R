# The model frame and the designs of both front ends: the formula and data
# checked, one model frame built from them, designs checked for finite
# values and full rank, and the designs of new data for predictions.

check_formula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3) {
    abort_argument("formula", "a two-sided formula such as `y ~ x`")
  }
  formula
}

check_data <- function(data) {
  if (missing(data)) {
    abort_frontend(paste0("`data` is missing: give the data frame holding ",
      "the variables of `formula`"))
  }
  if (!is.data.frame(data)) abort_argument("data", "a data frame")
  data
}

build_model_frame <- function(formula, data, rows, na.action,
                              extras = list()) {
  arguments <- c(list(formula = formula, data = data,
    drop.unused.levels = TRUE), extras)
  if (!is.null(rows)) arguments$subset <- rows
  check_formula_variables(formula, data)
  check_formula_width(formula, data)
  frame_of <- function(arguments) {
    tryCatch(do.call(stats::model.frame, arguments),
      error = function(e) abort_frontend(
        "no model frame from `formula`, `data`, `subset` and `na.action`: %s",
        conditionMessage(e)))
  }
  # na.omit() copies the whole frame even when no value is missing, so
  # `na.action` is applied only to a frame with missing values.
  model_frame <- frame_of(c(arguments, list(na.action = stats::na.pass)))
  if (any(vapply(model_frame, anyNA, logical(1)))) {
    if (!is.null(na.action)) arguments$na.action <- na.action
    model_frame <- frame_of(arguments)
  }
  if (nrow(model_frame) == 0) {
    abort_frontend("no rows of `data` are left after `subset` and `na.action`")
  }
  model_frame
}

# Every variable of the formula is a column of `data` or a variable (not a
# function) of the formula's environment.
check_formula_variables <- function(formula, data) {
  environment <- environment(formula) %||% globalenv()
  variables <- setdiff(all.vars(formula), c(names(data), "."))
  unknown <- variables[!vapply(variables, function(name) {
    exists(name, envir = environment) &&
      !is.function(get(name, envir = environment))
  }, logical(1))]
  if (length(unknown) > 0) {
    abort_frontend(paste0("`formula` uses %s, which %s neither a column of ",
      "`data` nor a variable of the formula's environment"),
      paste0("`", unknown, "`", collapse = ", "),
      if (length(unknown) == 1) "is" else "are")
  }
}

# A design with more columns than rows, refused before the model frame
# where `.` gives it away: the terms object of `y ~ .` alone holds a matrix
# of variables x terms, O(p^2) memory. `.` stands for at least the columns
# of `data` other than the response's variables and those taken away with
# `-`, and `data` holds at least the rows of the model frame.
check_formula_width <- function(formula, data) {
  right <- formula[[length(formula)]]
  kept <- formula_parts(right, removed = FALSE)
  if (!"." %in% kept) return(invisible())
  removed <- formula_parts(right, removed = TRUE)
  columns <- length(setdiff(names(data), c(all.vars(formula[[2]]), removed)))
  if (columns > nrow(data)) {
    abort_frontend(paste0("the design matrix would have at least %d columns ",
      "(those of `data` that `.` stands for) on at most %d rows, so it ",
      "cannot have full rank: use fewer covariates (or factor levels) than ",
      "observations"), columns, nrow(data))
  }
}

# The variables of a formula's right side outside the parts taken away with
# `-` (or, with `removed`, inside them).
formula_parts <- function(term, removed) {
  if (!is.call(term)) {
    return(if (removed) character(0) else all.vars(term))
  }
  if (identical(term[[1]], as.name("-"))) {
    away <- all.vars(term[[length(term)]])
    kept <- if (length(term) == 3) {
      formula_parts(term[[2]], removed)
    } else {
      character(0)
    }
    return(if (removed) c(kept, away) else kept)
  }
  unique(unlist(lapply(as.list(term)[-1], formula_parts, removed = removed)))
}

# A design (`what` names it) with at least one column, finite values, no
# more columns than rows, full column rank and columns of comparable
# magnitudes; `cross` is its crossproduct, when the caller has it. Returns
# the crossproduct.
check_design_rank <- function(design, model, what = "the design matrix",
                              cross = NULL) {
  if (ncol(design) == 0) {
    abort_argument("formula", paste0("a formula with at least one ",
      "covariate or an intercept on the right"))
  }
  if (!all_finite(design)) {
    columns <- which(colSums(!is.finite(design)) > 0)
    rows <- which(rowSums(!is.finite(design[, columns, drop = FALSE])) > 0)
    abort_frontend(paste0("the covariate(s) %s of %s must be finite, but ",
      "they are not in row(s) %s of the model data"),
      paste0("`", colnames(design)[columns], "`", collapse = ", "), what,
      paste(utils::head(rows, 5), collapse = ", "))
  }
  # Decided from the dimensions alone: X'X or a decomposition of a wide
  # design would cost O(p^2) memory and O(n p^2) time or more.
  if (ncol(design) > nrow(design)) {
    abort_frontend(paste0("%s has more columns (%d) than there are rows of ",
      "model data (%d), so it cannot have full rank: use fewer covariates ",
      "(or factor levels) than observations"), what, ncol(design),
      nrow(design))
  }
  cross <- cross %||% crossprod(design)
  check_design_scale(design, cross, what,
    largest_column_ratio[[model]])
  if (!clearly_full_rank(scaled_crossproduct(cross))) {
    decomposition <- qr(design)
    if (decomposition$rank < ncol(design)) {
      aliased <- colnames(design)[decomposition$pivot[
        seq.int(decomposition$rank + 1, ncol(design))]]
      one <- length(aliased) == 1
      abort_frontend(paste0("%s is rank deficient: %s %s a ",
        "linear combination of the other columns; drop %s from the formula"),
        what, paste0("`", aliased, "`", collapse = ", "),
        if (one) "is" else "are", if (one) "it" else "them")
    }
  }
  invisible(cross)
}

# The samplers work with the design's crossproduct and the prior
# covariances as they stand: with column magnitudes further apart than
# these factors, their Cholesky factors lose every digit. Within them the
# default fits of the shipped data with one column rescaled give the draws
# of the data as they are; the regression, with neither group effects nor
# a curvature to invert, holds the widest range.
largest_column_ratio <- c(deforestation = 1e8, demography_fixed = 1e10,
  demography_mixed = 1e7)

# Every column's root mean square within [1e-100, 1e100], whose squares and
# their inverses stay normal doubles, and within `largest_ratio` of the
# others'. The column to rescale is the outermost one. A column of zeros is
# left to the rank check.
check_design_scale <- function(design, cross, what, largest_ratio) {
  magnitudes <- sqrt(diag(cross) / nrow(design))
  names <- colnames(cross) %||% paste0("column ", seq_along(magnitudes))
  # Squares that underflow to 0.
  for (k in which(magnitudes == 0)) {
    magnitudes[k] <- max(abs(range(design[, k])))
  }
  nonzero <- magnitudes > 0
  columns <- which(nonzero)
  magnitudes <- magnitudes[nonzero]
  names <- names[nonzero]
  if (length(magnitudes) == 0) return(invisible())
  remedy <- paste0("rescale `%s` (for instance to units in which its ",
    "values are near 1)")
  outside <- which(magnitudes < 1e-100 | magnitudes > 1e100)
  if (length(outside) > 0) {
    k <- outside[1]
    abort_frontend(paste0("the column `%s` of %s has values of magnitude ",
      "up to %s, beyond what the samplers hold in double precision: ",
      remedy), names[k], what, format(max(abs(range(design[, columns[k]]))),
      digits = 2), names[k])
  }
  if (max(magnitudes) <= largest_ratio * min(magnitudes)) {
    return(invisible())
  }
  extremes <- c(which.min(magnitudes), which.max(magnitudes))
  k <- extremes[which.max(abs(log(magnitudes[extremes])))]
  other <- setdiff(extremes, k)
  abort_frontend(paste0("the column `%s` of %s has values of magnitude %s ",
    "(root mean square) against %s for `%s`: the samplers lose their ",
    "precision when the columns' magnitudes differ by a factor of more ",
    "than %s; ", remedy), names[k], what, format(magnitudes[k], digits = 2),
    format(magnitudes[other], digits = 2), names[other],
    format(largest_ratio), names[k])
}

# The response of a demography model: its largest magnitude within
# [1e-100, 1e100], so that its squares and sums of squares stay normal
# doubles, and a spread (which scales the default priors) of at least
# 1e-100 unless it is constant.
check_response_scale <- function(response, name) {
  magnitude <- max(abs(range(response)))
  if (magnitude != 0 && (magnitude < 1e-100 || magnitude > 1e100)) {
    abort_frontend(paste0("the response `%s` has values of magnitude up to ",
      "%s, beyond what the samplers' sums of squares hold in double ",
      "precision: rescale `%s` (for instance to units in which its values ",
      "are near 1)"), name, format(magnitude, digits = 2), name)
  }
  spread <- if (length(response) > 1) stats::sd(response) else 0
  if (spread > 0 && spread < 1e-100) {
    abort_frontend(paste0("the response `%s` varies by only %s (standard ",
      "deviation), too little for the default priors scaled by it to stay ",
      "in double precision: subtract its mean and rescale `%s`"), name,
      format(spread, digits = 2), name)
  }
}

new_design <- function(model_terms, newdata, xlevels, contrasts) {
  model_terms <- stats::delete.response(model_terms)
  model_frame <- stats::model.frame(model_terms, newdata,
    na.action = stats::na.pass, xlev = xlevels)
  classes <- attr(model_terms, "dataClasses")
  if (!is.null(classes)) {
    tryCatch(stats::.checkMFClasses(classes, model_frame),
      error = function(e) abort_frontend(
        "`newdata` does not match the data of the fit: %s",
        conditionMessage(e)))
  }
  stats::model.matrix(model_terms, model_frame, contrasts.arg = contrasts)
}

# Terms such as poly(x, 2), scale(x) or splines::ns(x, 3) depend on the
# data they were first evaluated on; the model frame's terms keep them with
# those coefficients ("predvars"), so that new data are evaluated alike.
with_frame_predvars <- function(model_terms, model_frame) {
  frame_terms <- attr(model_frame, "terms")
  frame_variables <- vapply(as.list(attr(frame_terms, "variables"))[-1],
    deparse1, character(1))
  variables <- vapply(as.list(attr(model_terms, "variables"))[-1], deparse1,
    character(1))
  at <- match(variables, frame_variables)
  if (anyNA(at)) return(model_terms)
  predvars <- as.list(attr(frame_terms, "predvars"))[-1]
  attr(model_terms, "predvars") <- as.call(c(quote(list), predvars[at]))
  model_terms
}

# The grouping variable: an expression of the data, where `a:b` stands for
# the interaction of `a` and `b`. A model frame holds an expression such as
# `factor(block)` as a column of that name, evaluated in the data.
group_values <- function(expression, data, environment) {
  if (is.call(expression) && identical(expression[[1]], as.name(":"))) {
    parts <- lapply(as.list(expression)[-1], group_values, data = data,
      environment = environment)
    return(interaction(parts, sep = ":", drop = TRUE, lex.order = TRUE))
  }
  column <- deparse1(expression)
  if (column %in% names(data)) return(data[[column]])
  eval(expression, data, environment)
}
