# `x`, or `y` where `x` is NULL.
`%||%` <- function(x, y) if (is.null(x)) y else x
