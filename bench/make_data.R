# Simulates the benchmark data sets with fixed seeds and caches each one in
# the data directory of sets.R as <set>.rds (for R) and <set>.bin (for the
# floor program). Existing files are kept unless --force is given.
#   Rscript bench/make_data.R [--force] [SET ...]

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[1])))
})
source(file.path(bench_dir, "sets.R"))

invlogit <- function(x) 1 / (1 + exp(-x))

# Loss over an interval of length T: 1 - (1 - invlogit(x b))^T.
deforestation_loglik <- function(beta, outcome, design, interval) {
  theta <- invlogit(drop(design %*% beta))
  loss <- 1 - (1 - theta)^interval
  sum(outcome * log(loss) + (1 - outcome) * interval * log1p(-theta))
}

deforestation_gradient <- function(beta, outcome, design, interval) {
  theta <- invlogit(drop(design %*% beta))
  survival <- (1 - theta)^interval
  d_eta <- outcome * interval * theta * survival / (1 - survival) -
    (1 - outcome) * interval * theta
  drop(crossprod(design, d_eta))
}

simulate_deforestation <- function(n) {
  beta <- bench_coefficients$deforestation
  p <- length(beta)
  design <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
  interval <- as.double(sample(1:10, n, replace = TRUE))
  fractional <- runif(n) < 0.3
  interval[fractional] <- runif(sum(fractional), 1, 10)
  theta <- invlogit(drop(design %*% beta))
  outcome <- as.integer(runif(n) < 1 - (1 - theta)^interval)

  # The maximum-likelihood estimate starts the chains; the inverse of the
  # observed information is the base variance of the proposal.
  fit <- optim(rep(0, p),
    function(b) -deforestation_loglik(b, outcome, design, interval),
    function(b) -deforestation_gradient(b, outcome, design, interval),
    method = "BFGS", control = list(maxit = 500, reltol = 1e-12))
  hessian <- optimHess(fit$par,
    function(b) -deforestation_loglik(b, outcome, design, interval),
    function(b) -deforestation_gradient(b, outcome, design, interval))
  base_variance <- solve(hessian)
  base_variance <- (base_variance + t(base_variance)) / 2

  list(model = "deforestation", n = n, p = p,
    outcome = outcome, design_matrix = design, interval = interval,
    prior = bench_prior("deforestation", p),
    base_variance = base_variance, proposal_scale = 1,
    start = list(coefficients = fit$par), truth = list(coefficients = beta))
}

simulate_fixed <- function(n) {
  beta <- bench_coefficients$fixed
  p <- length(beta)
  design <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
  response <- drop(design %*% beta) + rnorm(n, 0, bench_residual_sd[["fixed"]])
  list(model = "fixed", n = n, p = p,
    response = response, design_matrix = design,
    prior = bench_prior("fixed", p),
    start = list(coefficients = rep(0, p), variance = 1),
    truth = list(coefficients = beta,
      variance = bench_residual_sd[["fixed"]]^2))
}

simulate_mixed <- function(n, groups) {
  beta <- bench_coefficients$mixed
  omega <- bench_random_covariance
  p <- length(beta)
  q <- nrow(omega)
  design <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
  random_design <- design[, 1:q, drop = FALSE]
  # Equal group sizes, observations of a group scattered over the rows.
  group_index <- sample(rep_len(seq_len(groups) - 1L, n))
  effects <- matrix(rnorm(groups * q), groups, q) %*% chol(omega)
  response <- drop(design %*% beta) +
    rowSums(random_design * effects[group_index + 1L, , drop = FALSE]) +
    rnorm(n, 0, bench_residual_sd[["mixed"]])
  list(model = "mixed", n = n, p = p, q = q, groups = groups,
    group_index = as.integer(group_index), response = response,
    design_matrix = design, random_design_matrix = random_design,
    prior = bench_prior("mixed", p, q),
    start = list(coefficients = rep(0, p),
      random_effects = matrix(0, groups, q), random_covariance = diag(q),
      variance = 1),
    truth = list(coefficients = beta, random_effects = effects,
      random_covariance = omega, variance = bench_residual_sd[["mixed"]]^2))
}

simulate_set <- function(name) {
  set <- bench_sets[[name]]
  set.seed(bench_seed + match(name, names(bench_sets)), kind = "Mersenne-Twister",
    normal.kind = "Inversion", sample.kind = "Rejection")
  switch(set$model,
    deforestation = simulate_deforestation(set$n),
    fixed = simulate_fixed(set$n),
    mixed = simulate_mixed(set$n, set$groups))
}

# Binary input of the floor program, all little-endian: a header of int32
# (model code, n, p, q, G) and then the arrays the model reads, in the
# order that floor.cpp reads them.
write_floor_input <- function(data, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  ints <- function(x) writeBin(as.integer(x), con, size = 4, endian = "little")
  dbls <- function(x) writeBin(as.double(x), con, size = 8, endian = "little")
  code <- match(data$model, c("deforestation", "fixed", "mixed"))
  ints(c(code, data$n, data$p, if (is.null(data$q)) 0 else data$q,
    if (is.null(data$groups)) 0 else data$groups))
  prior <- data$prior
  switch(data$model,
    deforestation = {
      ints(data$outcome)
      dbls(data$design_matrix)
      dbls(data$interval)
      dbls(prior$mean)
      dbls(prior$covariance)
      dbls(data$base_variance)
      dbls(data$proposal_scale)
      dbls(data$start$coefficients)
    },
    fixed = {
      dbls(data$response)
      dbls(data$design_matrix)
      dbls(prior$mean)
      dbls(prior$covariance)
      dbls(c(prior$shape, prior$rate))
      dbls(data$start$coefficients)
      dbls(data$start$variance)
    },
    mixed = {
      ints(data$group_index)
      dbls(data$response)
      dbls(data$design_matrix)
      dbls(data$random_design_matrix)
      dbls(prior$mean)
      dbls(prior$covariance)
      dbls(prior$df)
      dbls(prior$scale)
      dbls(c(prior$shape, prior$rate))
      dbls(data$start$coefficients)
      dbls(data$start$random_effects)
      dbls(data$start$random_covariance)
      dbls(data$start$variance)
    })
  invisible(path)
}

make_data <- function(names = names(bench_sets), force = FALSE) {
  dir.create(data_dir(bench_dir), showWarnings = FALSE, recursive = TRUE)
  for (name in names) {
    rds <- data_file(bench_dir, name, "rds")
    bin <- data_file(bench_dir, name, "bin")
    if (!force && file.exists(rds) && file.exists(bin)) next
    message(sprintf("simulating %s", name))
    data <- simulate_set(name)
    saveRDS(data, rds, compress = FALSE)
    write_floor_input(data, bin)
  }
  invisible(names)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(TRUE)
  force <- "--force" %in% args
  names <- setdiff(args, "--force")
  unknown <- setdiff(names, names(bench_sets))
  if (length(unknown) > 0) {
    stop(sprintf("unknown data set(s): %s; known: %s",
      paste(unknown, collapse = ", "), paste(names(bench_sets), collapse = ", ")),
      call. = FALSE)
  }
  make_data(if (length(names) == 0) names(bench_sets) else names, force)
}
