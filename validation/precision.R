# Precision of the fast engine's residual sums of squares on badly scaled
# data: the response around 10^6 with residual sd 1, one covariate around
# 10^3. For every retained draw the sum of squares the sampler used (read
# back from its deviance) is compared with a reference summed from
# residuals formed in compensated arithmetic (error-free products and
# sums), and, for contrast, with the textbook expansion
# y'y - 2 b'X'y + b'X'Xb and the plain direct sum, both in double.
# From the package root:
#   Rscript validation/precision.R
# Writes validation/PRECISION.md.

root <- normalizePath(".")
private_library <- tempfile("sylvetra-precision-")
status <- system2("sh", c(file.path(root, "tools", "install-private"),
  private_library), stdout = FALSE)
if (status != 0) stop("installing the package failed", call. = FALSE)
.libPaths(c(private_library, .libPaths()))
suppressPackageStartupMessages(library(sylvetra))

# Error-free transformations (R's arithmetic is IEEE double, no fused
# multiply-add).
split_double <- function(a) {
  c <- 134217729 * a
  hi <- c - (c - a)
  list(hi = hi, lo = a - hi)
}
two_product <- function(a, b) {
  p <- a * b
  sa <- split_double(a)
  sb <- split_double(b)
  list(value = p, error = sa$lo * sb$lo - (((p - sa$hi * sb$hi) -
    sa$lo * sb$hi) - sa$hi * sb$lo))
}
two_sum <- function(a, b) {
  s <- a + b
  bb <- s - a
  list(value = s, error = (a - (s - bb)) + (b - bb))
}

# y - sum_k columns[, k] * coefficients[k], accurate to about one rounding
# of the residual itself; a matrix of coefficients gives one row per
# observation.
compensated_residual <- function(y, columns, coefficients) {
  accumulated <- y
  correction <- 0 * y
  for (k in seq_len(ncol(columns))) {
    coefficient <- if (is.matrix(coefficients)) coefficients[, k] else
      coefficients[k]
    product <- two_product(columns[, k], coefficient)
    sum <- two_sum(accumulated, -product$value)
    accumulated <- sum$value
    correction <- correction + sum$error - product$error
  }
  accumulated + correction
}

quiet <- function(expr) {
  value <- NULL
  utils::capture.output(value <- expr)
  value
}

simulate <- function(n, n_groups, seed) {
  set.seed(seed)
  x <- cbind(1, stats::rnorm(n), 1000 + stats::runif(n))
  group <- sample(0:(n_groups - 1), n, replace = TRUE)
  u <- matrix(stats::rnorm(2 * n_groups, sd = c(1, 0.5)), n_groups, 2,
    byrow = TRUE)
  y <- 1e6 + drop(x %*% c(1, -0.5, 2)) + stats::rnorm(n)
  list(x = x, y = y, y_mixed = y + u[group + 1, 1] + x[, 2] * u[group + 1, 2],
    group = group, n_groups = n_groups)
}

implied_ssr <- function(fit, n) {
  v <- fit$variance_draws
  (fit$deviance_draws - n * log(2 * pi * v)) * v
}

relative <- function(value, reference) max(abs(value / reference - 1))

fixed_case <- function(d, prior_sd) {
  p <- ncol(d$x)
  n <- nrow(d$x)
  fit <- quiet(sylvetra:::run_native_model("demography_fixed", response = d$y,
    design_matrix = d$x, start_coefficients = double(p), start_variance = 1,
    prior_mean = double(p), prior_covariance = diag(prior_sd^2, p),
    prior_shape = 1, prior_rate = 1, iterations = 400, thinning = 1,
    burn_in = 200, seed = 1, engine = "fast"))
  beta <- fit$coefficient_draws
  reference <- apply(beta, 1, function(b) {
    sum(compensated_residual(d$y, d$x, b)^2)
  })
  xty <- crossprod(d$x, d$y)
  xtx <- crossprod(d$x)
  expansion <- apply(beta, 1, function(b) {
    sum(d$y^2) - 2 * sum(b * xty) + drop(t(b) %*% xtx %*% b)
  })
  direct <- colSums((d$y - d$x %*% t(beta))^2)
  c(fast = relative(implied_ssr(fit, n), reference),
    expansion = relative(expansion, reference),
    direct = relative(direct, reference))
}

mixed_case <- function(d, prior_sd) {
  G <- d$n_groups
  n <- nrow(d$x)
  w <- d$x[, 1:2]
  fit <- quiet(sylvetra:::run_native_model("demography_mixed",
    group_index = d$group, n_groups = G, response = d$y_mixed,
    design_matrix = d$x, random_design_matrix = w,
    start_coefficients = double(3), start_random_effects = matrix(0, G, 2),
    start_random_covariance = diag(2), start_variance = 1,
    prior_mean = double(3), prior_covariance = diag(prior_sd^2, 3),
    random_covariance_prior_df = 3, random_covariance_prior_scale = diag(2),
    prior_shape = 1, prior_rate = 1, iterations = 400, thinning = 1,
    burn_in = 200, seed = 1, engine = "fast"))
  draws <- seq_along(fit$variance_draws)
  reference <- vapply(draws, function(k) {
    b <- fit$random_effect_draws[k, , ]
    sum(compensated_residual(d$y_mixed, cbind(d$x, w),
      cbind(matrix(fit$coefficient_draws[k, ], n, 3, byrow = TRUE),
        b[d$group + 1, ]))^2)
  }, double(1))
  direct <- vapply(draws, function(k) {
    b <- fit$random_effect_draws[k, , ]
    mu <- drop(d$x %*% fit$coefficient_draws[k, ]) +
      rowSums(w * b[d$group + 1, ])
    sum((d$y_mixed - mu)^2)
  }, double(1))
  c(fast = relative(implied_ssr(fit, n), reference), expansion = NA,
    direct = relative(direct, reference))
}

d <- simulate(10000, 200, seed = 1)
cases <- list(
  "fixed, n = 10^4, prior sd 100" = function() fixed_case(d, 100),
  "fixed, n = 10^4, prior sd 10^7" = function() fixed_case(d, 1e7),
  "mixed, n = 10^4, G = 200, prior sd 100" = function() mixed_case(d, 100),
  "mixed, n = 10^4, G = 200, prior sd 10^7" = function() mixed_case(d, 1e7))
rows <- lapply(names(cases), function(name) {
  errors <- cases[[name]]()
  data.frame(case = name, fast = errors[["fast"]],
    expansion = errors[["expansion"]], direct = errors[["direct"]])
})
table <- do.call(rbind, rows)
format_cell <- function(x) ifelse(is.na(x), "n/a", formatC(x, digits = 2,
  format = "e"))
lines <- c("# Precision of the fast engine's residual sums of squares", "",
  paste("Response around 10^6 with residual sd 1, covariates (1, N(0, 1),",
    "1000 + U(0, 1)); the mixed model adds random intercepts and slopes in",
    "200 groups. 200 retained draws of the fast engine per case. Worst",
    "relative error over the draws against a reference summed from",
    "residuals formed in compensated arithmetic. A prior sd of 100 on the",
    "coefficients puts the intercept's prior far from its value (about",
    "10^6), so that in the mixed model the group effects take it up and",
    "the cross-product terms grow far beyond their sum; there the sampler",
    "sums those groups from their rows."),
  "",
  "| case | fast engine | y'y - 2b'X'y + b'X'Xb | direct sum in double |",
  "|---|---|---|---|",
  sprintf("| %s | %s | %s | %s |", table$case, format_cell(table$fast),
    format_cell(table$expansion), format_cell(table$direct)), "")
writeLines(lines, file.path(root, "validation", "PRECISION.md"))
print(table)
