# The sparse Cholesky of the mixed-model equations with several terms:
# Eigen's simplicial factorisation (what the sampler uses, timed through
# whole iterations of a fit) against CHOLMOD's (Matrix's, timed on the
# same matrix C: one numeric refactorisation and one solve per iteration),
# on crossed designs of 10^4 and 10^5 rows.
#   Rscript bench/terms-sparse-cholesky.R
library(sylvetra)
library(Matrix)

crossed <- function(n, plots, years, seed = 1) {
  set.seed(seed)
  data <- data.frame(plot = factor(sample(plots, n, TRUE)),
    year = factor(sample(years, n, TRUE)), x = rnorm(n))
  data$y <- 1 + 0.5 * data$x + rnorm(plots)[data$plot] +
    rnorm(years, 0, 0.5)[data$year] + rnorm(n, 0, 0.3)
  data
}

time_cholmod <- function(data, formula, repeats = 20) {
  design <- cbind(1, data$x)
  z <- do.call(cbind, lapply(strsplit(formula, ";", fixed = TRUE)[[1]],
    function(term) {
      parts <- strsplit(trimws(term), "|", fixed = TRUE)[[1]]
      group <- data[[trimws(parts[2])]]
      effects <- if (grepl("x", parts[1])) list(1, data$x) else list(1)
      do.call(cbind, lapply(effects, function(w) {
        sparseMatrix(i = seq_len(nrow(data)), j = as.integer(group),
          x = rep_len(w, nrow(data)), dims = c(nrow(data), nlevels(group)))
      }))
    }))
  a <- cbind(Matrix(design, sparse = TRUE), z)
  cross <- crossprod(a)
  prior <- Diagonal(ncol(a), c(rep(1e-4, ncol(design)), rep(1, ncol(z))))
  precision <- forceSymmetric(cross / 0.09 + prior)
  factor <- Cholesky(precision, LDL = FALSE, super = TRUE)
  right <- as.vector(crossprod(a, data$y))
  # The matrices are formed before the clock starts: only CHOLMOD's
  # numeric factorisation and its solve are timed.
  matrices <- lapply(seq_len(repeats), function(r) {
    forceSymmetric(cross / (0.09 * (1 + r / 100)) + prior)
  })
  start <- proc.time()[["elapsed"]]
  for (r in seq_len(repeats)) {
    factor <- update(factor, matrices[[r]])
    solve(factor, right)
  }
  (proc.time()[["elapsed"]] - start) / repeats
}

time_fit <- function(data, formula, iter = 400) {
  model <- stats::as.formula(paste("y ~ x +", paste0("(", gsub(";", ") + (",
    formula, fixed = TRUE), ")")))
  start <- proc.time()[["elapsed"]]
  demography(model, data = data, chains = 1, iter = iter, seed = 1)
  (proc.time()[["elapsed"]] - start) / iter
}

cases <- list(
  list(n = 1e4, plots = 500, years = 20, formula = "1 | plot; 1 | year"),
  list(n = 1e4, plots = 500, years = 20,
    formula = "1 + x | plot; 1 | year"),
  list(n = 1e5, plots = 5000, years = 50, formula = "1 | plot; 1 | year"),
  list(n = 1e5, plots = 5000, years = 50,
    formula = "1 + x | plot; 1 | year"))
rows <- lapply(cases, function(case) {
  data <- crossed(case$n, case$plots, case$years)
  data.frame(rows = case$n, terms = case$formula,
    cholmod_refactor_solve_ms = 1000 * time_cholmod(data, case$formula),
    sampler_iteration_ms = 1000 * suppressWarnings(time_fit(data,
      case$formula)))
})
print(do.call(rbind, rows), digits = 3)
