# Effective draws per draw of the fast deforestation kernels, beside glm.
# For every data set: both kernels at the same fixed length (4 chains of
# 2000 iterations, half burn-in; the smallest bulk effective sample size
# over the coefficients per retained draw), then a default fit
# (iter = NULL) of the default kernel: its iterations per chain, rounds
# and wall time (4 chains one after another, threads = NULL), and glm's
# time on the same data.
#   Rscript bench/kernels.R [names of cases]   (run from the package root)
suppressPackageStartupMessages(library(sylvetra))

# The simulation of bench/make_data.R's deforestation sets (D1: n = 1e4).
simulated_d1 <- function(n = 1e4, seed = 20240601L) {
  set.seed(seed)
  beta <- c(-3, 0.5, -0.3, 0.2)
  x <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, c("x1", "x2", "x3")))
  interval <- as.double(sample(1:10, n, replace = TRUE))
  fractional <- runif(n) < 0.3
  interval[fractional] <- runif(sum(fractional), 1, 10)
  theta <- plogis(drop(cbind(1, x) %*% beta))
  data <- as.data.frame(x)
  data$lost <- as.integer(runif(n) < 1 - (1 - theta)^interval)
  data$years <- interval
  list(formula = lost ~ x1 + x2 + x3, data = data, interval = "years")
}

# n units, 9 covariates with correlation 0.6^|i - j|.
simulated_correlated <- function(n, seed = 2) {
  set.seed(seed)
  correlation <- 0.6^abs(outer(1:9, 1:9, "-"))
  x <- matrix(rnorm(n * 9), n) %*% chol(correlation)
  colnames(x) <- sprintf("x%02d", 1:9)
  data <- as.data.frame(x)
  data$years <- runif(n, 1, 8)
  beta <- rnorm(9, 0, 0.3)
  data$lost <- rbinom(n, 1, 1 - (1 - plogis(-2.5 + x %*% beta))^data$years)
  list(formula = reformulate(colnames(x), "lost"), data = data,
    interval = "years")
}

birthwt <- MASS::birthwt
birthwt$race <- factor(birthwt$race)
cases <- list(
  D1 = simulated_d1(),
  birthwt = list(formula = low ~ age + lwt + race + smoke + ptl + ht + ui +
    ftv, data = birthwt, interval = 1),
  `1e5 x 10` = simulated_correlated(1e5),
  `1e6 x 10` = simulated_correlated(1e6))

quiet <- function(code) {
  withCallingHandlers(code, sylvetra_convergence_warning = function(w) {
    invokeRestart("muffleWarning")
  })
}

fit_case <- function(case, ...) {
  quiet(deforestation(case$formula, case$data, interval = case$interval,
    seed = 1, progress = FALSE, ...))
}

least_ess_per_draw <- function(fit) {
  table <- summary(fit)$parameters
  min(table$ess_bulk) / nrow(posterior::as_draws_matrix(fit))
}

chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen) > 0) cases <- cases[chosen]
rows <- lapply(names(cases), function(name) {
  case <- cases[[name]]
  fixed <- vapply(c("random_walk", "mixture"), function(kernel) {
    least_ess_per_draw(fit_case(case, iter = 2000, kernel = kernel))
  }, double(1))
  time <- system.time(fit <- fit_case(case))[["elapsed"]]
  glm_data <- case$data
  glm_time <- system.time(stats::glm(case$formula, binomial(), glm_data))[[
    "elapsed"]]
  table <- summary(fit)$parameters
  data.frame(data = name, n = nobs(fit), p = ncol(fit$sampler_data$design),
    ess_walk = fixed[["random_walk"]], ess_mixture = fixed[["mixture"]],
    default_iter = fit$settings$iter,
    rounds = if (is.matrix(fit$seeds)) nrow(fit$seeds) else 1L,
    default_ess = least_ess_per_draw(fit), max_rhat = max(table$rhat),
    seconds = time, glm_seconds = glm_time)
})
options(width = 200)
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
