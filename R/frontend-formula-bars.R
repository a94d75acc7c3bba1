# Random-effect terms `(terms | group)` of a formula, read without lme4:
# the terms themselves, the formula without them, and the formula with
# every bar made a sum, which names every variable the model frame needs.

# Every random-effect term of `formula` as a `lhs | group` call. A double bar
# `(a + b || g)` stands for one term per effect and a nested grouping
# `(a | g / h)` for the terms of `g` and of `g:h`, as in lme4.
find_bars <- function(term) {
  if (!is.call(term)) return(list())
  head <- term[[1]]
  if (identical(head, as.name("|"))) return(nested_bars(term[[2]], term[[3]]))
  if (identical(head, as.name("||"))) {
    return(unlist(lapply(effect_terms(term[[2]]), nested_bars,
      group = term[[3]]), recursive = FALSE))
  }
  arguments <- as.list(term)[-1]
  if (identical(head, as.name("~"))) arguments <- arguments[length(arguments)]
  unlist(lapply(arguments, find_bars), recursive = FALSE)
}

nested_bars <- function(effects, group) {
  if (is.call(group) && identical(group[[1]], as.name("/"))) {
    outer <- group[[2]]
    return(c(nested_bars(effects, outer),
      list(call("|", effects, call(":", outer, group[[3]])))))
  }
  list(call("|", effects, group))
}

# The effects of a double-bar term one by one: `1` and `0 + x` for each x.
effect_terms <- function(effects) {
  model_terms <- stats::terms(eval(call("~", effects)))
  labels <- lapply(attr(model_terms, "term.labels"), function(label) {
    call("+", 0, str2lang(label))
  })
  if (attr(model_terms, "intercept") == 1) labels <- c(list(1), labels)
  labels
}

is_bar_term <- function(term) {
  while (is.call(term) && identical(term[[1]], as.name("("))) {
    term <- term[[2]]
  }
  is.call(term) && (identical(term[[1]], as.name("|")) ||
    identical(term[[1]], as.name("||")))
}

# `formula` without its random-effect terms; `y ~ (1 | g)` becomes `y ~ 1`.
drop_bars <- function(formula) {
  strip <- function(term) {
    if (is_bar_term(term)) return(NULL)
    if (is.call(term) && identical(term[[1]], as.name("+"))) {
      parts <- Filter(Negate(is.null), lapply(as.list(term)[-1], strip))
      if (length(parts) == 0) return(NULL)
      return(Reduce(function(left, right) call("+", left, right), parts))
    }
    term
  }
  right <- strip(formula[[length(formula)]])
  formula[[length(formula)]] <- if (is.null(right)) 1 else right
  formula
}

# `formula` with every `|` and `||` replaced by `+`.
bars_as_sums <- function(term) {
  if (!is.call(term)) return(term)
  if (identical(term[[1]], as.name("|")) ||
        identical(term[[1]], as.name("||"))) {
    term[[1]] <- as.name("+")
  }
  for (k in seq_along(term)[-1]) term[[k]] <- bars_as_sums(term[[k]])
  term
}
