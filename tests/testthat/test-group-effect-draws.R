# Draws of the mixed model's group effects formed again from the draws of
# its other parameters: the per-group statistics, the draws' distribution
# (the full conditional of each group's effects), their independence of
# threads, subsets and chunks, and the checks of the arguments.

effect_statistics <- function(group_index, n_groups, y, x, w, reference) {
  .Call(sylvetra:::C_group_effect_statistics, group_index, n_groups, y, x, w,
    reference)
}

effect_draws <- function(statistics, reference, theta, draw_index, groups,
                         seed = 11, chain = 1L, threads = 1L) {
  .Call(sylvetra:::C_group_effect_draws, statistics, reference, theta$beta,
    theta$omega, theta$sigma2, draw_index, groups, seed, chain, threads)
}

# Rows in groups 0 ... n_groups - 1 (group `empty` has none) and a few
# rows in none, with n x p and n x q designs.
effect_data <- function(n, n_groups, q, seed, empty = 1L) {
  set.seed(seed)
  x <- cbind(1, rnorm(n), runif(n))
  groups <- setdiff(seq_len(n_groups) - 1L, empty)
  index <- sample(groups, n, replace = TRUE)
  index[c(2, 5)] <- c(-1L, as.integer(n_groups))
  w <- cbind(x, rnorm(n))[, seq_len(q), drop = FALSE]
  y <- drop(x %*% c(1, -0.5, 2)) + rnorm(n)
  list(index = index, n_groups = as.integer(n_groups), x = x, w = w, y = y)
}

# K draws of (beta, Omega, sigma2), each different.
varied_theta <- function(K, p, q, seed) {
  set.seed(seed)
  omega <- t(vapply(seq_len(K), function(k) {
    a <- matrix(rnorm(q * q, sd = 0.3), q, q)
    as.vector(crossprod(a) + diag(0.5, q))
  }, double(q * q)))
  list(beta = matrix(rnorm(K * p), K, p),
    omega = matrix(omega, K, q * q), sigma2 = rexp(K) + 0.2)
}

theta_rows <- function(theta, rows) {
  list(beta = theta$beta[rows, , drop = FALSE],
    omega = theta$omega[rows, , drop = FALSE], sigma2 = theta$sigma2[rows])
}

test_that("the group statistics are each group's cross-products, rows outside every group left out", {
  reference <- c(0.9, -0.4, 1.8)
  for (q in 1:3) {
    d <- effect_data(150, 9, q, seed = q, empty = 4L)
    s <- effect_statistics(d$index, d$n_groups, d$y, d$x, d$w, reference)
    expect_identical(names(s), c("wtw", "wtx", "wtr"))
    wtw <- array(s$wtw, c(q, q, 9))
    wtx <- array(s$wtx, c(q, 3, 9))
    wtr <- matrix(s$wtr, q, 9)
    residual <- d$y - drop(d$x %*% reference)
    for (g in seq_len(9)) {
      rows <- which(d$index == g - 1L)
      w <- d$w[rows, , drop = FALSE]
      if (g == 5) {
        expect_identical(c(wtw[, , g], wtx[, , g], wtr[, g]),
          double(q * q + 4 * q))
        next
      }
      label <- sprintf("q = %d, group %d", q, g)
      expect_equal(as.vector(wtw[, , g]), as.vector(crossprod(w)),
        tolerance = 1e-12, label = label)
      expect_equal(as.vector(wtx[, , g]), as.vector(crossprod(w, d$x[rows, ])),
        tolerance = 1e-12, label = label)
      expect_equal(wtr[, g], as.vector(crossprod(w, residual[rows])),
        tolerance = 1e-12, label = label)
    }
  }
})

test_that("regenerated effects follow each group's full conditional", {
  # One theta repeated; the draws differ only by their draw numbers. The
  # prior precision Omega^-1 is about as large as W'W / sigma2, so dropping
  # it, or using the precision as the covariance, moves the moments far
  # outside the tolerances.
  K <- 20000
  reference <- c(0.5, 0, 1)
  beta <- c(1.2, -0.3, 1.7)
  sigma2 <- 0.8
  for (q in 1:3) {
    d <- effect_data(30, 3, q, seed = 20 + q, empty = -1L)
    omega <- 0.3 * (diag(q) + 0.5 * (row(diag(q)) != col(diag(q))))
    theta <- list(beta = matrix(beta, K, 3, byrow = TRUE),
      omega = matrix(as.vector(omega), K, q * q, byrow = TRUE),
      sigma2 = rep(sigma2, K))
    s <- effect_statistics(d$index, d$n_groups, d$y, d$x, d$w, reference)
    draws <- effect_draws(s, reference, theta, seq_len(K), 1:3)
    expect_identical(dim(draws), c(as.integer(K), 3L, q))
    for (g in 1:3) {
      rows <- which(d$index == g - 1L)
      w <- d$w[rows, , drop = FALSE]
      precision <- solve(omega) + crossprod(w) / sigma2
      covariance <- solve(precision)
      mean <- drop(covariance %*% crossprod(w, d$y[rows] -
        d$x[rows, ] %*% beta)) / sigma2
      b <- matrix(draws[, g, ], K, q)
      sd <- sqrt(diag(covariance))
      label <- sprintf("q = %d, group %d", q, g)
      expect_lt(max(abs(colMeans(b) - mean) / (sd / sqrt(K))), 4.5,
        label = label)
      expect_lt(max(abs(cov(b) - covariance) / outer(sd, sd)), 0.06,
        label = label)
    }
    # Independent across groups.
    expect_lt(abs(cor(draws[, 1, 1], draws[, 2, 1])), 4 / sqrt(K))
  }
})

test_that("regenerated effects do not depend on threads, subsets, order or chunks of the call", {
  # 300 groups by 600 draws: 19 x 3 blocks, spread over three threads
  # when four are asked for; two effects run code compiled for them,
  # three the general code.
  reference <- c(1, -0.5, 2)
  K <- 600
  draw_index <- seq(101L, by = 3L, length.out = K)
  for (q in 2:3) {
    d <- effect_data(2000, 300, q, seed = 31)
    s <- effect_statistics(d$index, d$n_groups, d$y, d$x, d$w, reference)
    theta <- varied_theta(K, 3, q, seed = 32)
    full <- effect_draws(s, reference, theta, draw_index, 1:300)
    expect_identical(dim(full), c(600L, 300L, q))
    expect_identical(effect_draws(s, reference, theta, draw_index, 1:300,
      threads = 4L), full)

    groups <- c(250L, 3L, 17L, 3L, 300L)
    rows <- c(600L, 5L, 257L, 256L)
    subset <- effect_draws(s, reference, theta_rows(theta, rows),
      draw_index[rows], groups, threads = 2L)
    expect_identical(subset, full[rows, groups, , drop = FALSE])

    chunked <- array(0, dim(full))
    for (chunk in split(seq_len(K), rep(1:3, c(1, 299, 300)))) {
      chunked[chunk, , ] <- effect_draws(s, reference,
        theta_rows(theta, chunk), draw_index[chunk], 1:300)
    }
    expect_identical(chunked, full)
    expect_identical(dim(effect_draws(s, reference, theta, draw_index,
      integer(0))), c(600L, 0L, q))
  }
})

test_that("regenerated effects are reproducible and differ between seeds and chains", {
  d <- effect_data(400, 40, 2, seed = 41)
  reference <- c(1, -0.5, 2)
  s <- effect_statistics(d$index, d$n_groups, d$y, d$x, d$w, reference)
  theta <- varied_theta(50, 3, 2, seed = 42)
  draw <- function(...) effect_draws(s, reference, theta, 1:50, 1:40, ...)
  first <- draw(seed = 5, chain = 2L)
  expect_identical(draw(seed = 5, chain = 2L), first)
  for (other in list(draw(seed = 6, chain = 2L), draw(seed = 5, chain = 1L),
                     draw(seed = 2^32 - 5, chain = 2L))) {
    expect_true(all(other != first))
  }
  # Another draw number is another draw, even with the same theta.
  shifted <- effect_draws(s, reference, theta, 2:51, 1:40, seed = 5,
    chain = 2L)
  expect_true(all(shifted != first))
})

test_that("the regeneration routines check every argument", {
  d <- effect_data(60, 6, 2, seed = 51)
  reference <- c(1, -0.5, 2)
  s <- effect_statistics(d$index, d$n_groups, d$y, d$x, d$w, reference)
  theta <- varied_theta(5, 3, 2, seed = 52)
  valid <- list(statistics = s, reference = reference, beta = theta$beta,
    omega = theta$omega, sigma2 = theta$sigma2, draw_index = 1:5,
    groups = 1:6, seed = 1, chain = 1L, threads = 1L)
  not_pd <- theta$omega
  not_pd[2, ] <- c(1, 2, 2, 1)
  bad_wtw <- s
  bad_wtw$wtw[1] <- -1e6
  cases <- list(
    list(list(statistics = s[c("wtw", "wtr")]), "`statistics` has no element `wtx`"),
    list(list(statistics = unname(s)), "`statistics` must be the named list"),
    list(list(statistics = replace(s, "wtw", list(s$wtw[-1]))),
      "`statistics$wtw` must be 24 doubles, not 23"),
    list(list(reference = 1:3), "`reference` must be of type double, not integer"),
    list(list(beta = theta$beta[, 1:2]), "`coefficient_draws` must be 15 doubles, not 10"),
    list(list(omega = theta$omega[, 1:3]),
      "`random_covariance_draws` must be a matrix with q^2 columns, q >= 1, not 3"),
    list(list(omega = theta$omega[1:4, ]),
      "`random_covariance_draws` must be a matrix with 5 rows"),
    list(list(omega = not_pd),
      "`random_covariance_draws` must be positive definite covariance matrices; row 2 is not"),
    list(list(sigma2 = c(1, 0, 1, 1, 1)),
      "`variance_draws` must be positive and finite; element 2 is not"),
    list(list(beta = replace(theta$beta, 8, NA)),
      "`coefficient_draws` must be finite; row 3 is not"),
    list(list(draw_index = c(1L, 2L, 0L, 4L, 5L)),
      "`draw_index` must be draw numbers >= 1; element 3 is not"),
    list(list(draw_index = as.double(1:5)),
      "`draw_index` must be of type integer, not double"),
    list(list(draw_index = 1:4), "`draw_index` must be 5 integers, not 4"),
    list(list(groups = c(1L, 7L)),
      "`groups` must be group numbers in 1 ... 6; element 2 is 7"),
    list(list(groups = c(0L, 1L)),
      "`groups` must be group numbers in 1 ... 6; element 1 is 0"),
    list(list(groups = NA_integer_),
      "`groups` must be group numbers in 1 ... 6; element 1 is NA"),
    list(list(seed = NA_real_),
      "`seed` must be a single whole number in 0 ... 2^32 - 1"),
    list(list(seed = 2^32), "`seed` must be a single whole number in 0 ... 2^32 - 1"),
    list(list(chain = 0L), "`chain` must be a single integer >= 1"),
    list(list(threads = 0L), "`threads` must be a single integer >= 1"),
    list(list(threads = 2), "`threads` must be of type integer, not double"),
    list(list(statistics = bad_wtw),
      "the conditional precision of group 1's effects is not positive definite at row 1 of the draws"))
  for (case in cases) {
    args <- valid
    args[names(case[[1]])] <- case[[1]]
    expect_error(effect_draws(args$statistics, args$reference,
      args[c("beta", "omega", "sigma2")], args$draw_index, args$groups,
      args$seed, args$chain, args$threads),
      paste0("group_effect_draws: ", case[[2]]), fixed = TRUE)
  }

  statistics_cases <- list(
    list(list(index = as.double(d$index)),
      "`group_index` must be of type integer, not double"),
    list(list(index = d$index[-1]), "`group_index` must be 60 integers, not 59"),
    list(list(n_groups = -1L), "`n_groups` must be a single integer >= 0"),
    list(list(x = d$x[, 1:2]), "`design_matrix` must be 180 doubles, not 120"),
    list(list(w = as.vector(d$w)), "`random_design_matrix` must be a matrix with 60 rows"),
    list(list(w = d$w[, 0]), "`random_design_matrix` must be a matrix with at least one column"))
  for (case in statistics_cases) {
    args <- d
    args[names(case[[1]])] <- case[[1]]
    expect_error(effect_statistics(args$index, args$n_groups, args$y, args$x,
      args$w, reference),
      paste0("group_effect_statistics: ", case[[2]]), fixed = TRUE)
  }
})

test_that("a long regeneration can be interrupted", {
  d <- effect_data(2000, 1000, 1, seed = 61)
  s <- effect_statistics(d$index, d$n_groups, d$y, d$x, d$w, double(3))
  K <- 60000
  theta <- list(beta = matrix(0, K, 3), omega = matrix(1, K, 1),
    sigma2 = rep(1, K))
  # 6 x 10^7 draws, four seconds or more on a plain build; the time limit
  # ends the call at the next check between passes over the blocks, well
  # before that even on an instrumented build.
  started <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    effect_draws(s, double(3), theta, seq_len(K), 1:1000)
    "the call ran to its end"
  }, error = conditionMessage)
  setTimeLimit(elapsed = Inf)
  expect_match(outcome, "reached elapsed time limit")
  expect_lt(proc.time()[["elapsed"]] - started, 3)
})

test_that("effects regenerated from a fit's draws have the posterior of the effects the sampler drew", {
  set.seed(71)
  n <- 300
  G <- 10L
  x <- cbind(1, rnorm(n), runif(n))
  group <- sample(0:(G - 1L), n, replace = TRUE)
  u <- matrix(rnorm(2 * G, sd = c(1, 0.5)), G, 2, byrow = TRUE)
  y <- drop(x %*% c(1, -0.5, 2)) + rowSums(x[, 1:2] * u[group + 1, ]) +
    rnorm(n)
  w <- x[, 1:2]
  fit <- quietly(sylvetra:::run_native_model("demography_mixed",
    group_index = group, n_groups = G, response = y, design_matrix = x,
    random_design_matrix = w, start_coefficients = double(3),
    start_random_effects = matrix(0, G, 2), start_random_covariance = diag(2),
    start_variance = 1, prior_mean = double(3),
    prior_covariance = diag(3) * 100, random_covariance_prior_df = 4,
    random_covariance_prior_scale = diag(2), prior_shape = 1, prior_rate = 1,
    iterations = 4000, thinning = 1, burn_in = 1000, seed = 5, engine = "fast"))
  # Any reference point gives the same conditional; this one is off the
  # posterior of the coefficients.
  reference <- c(0.5, 0, 1)
  s <- effect_statistics(group, G, y, x, w, reference)
  K <- length(fit$variance_draws)
  regenerated <- effect_draws(s, reference, list(beta = fit$coefficient_draws,
    omega = fit$random_covariance_draws, sigma2 = fit$variance_draws),
    seq_len(K), seq_len(G))
  kept <- matrix(fit$random_effect_draws, K)
  again <- matrix(regenerated, K)
  mcse <- function(draws) {
    apply(draws, 2, sd) / sqrt(pmax(coda::effectiveSize(draws), 1))
  }
  z <- (colMeans(again) - colMeans(kept)) / sqrt(mcse(kept)^2 + mcse(again)^2)
  expect_lt(max(abs(z)), 4)
  expect_lt(max(abs(apply(again, 2, sd) / apply(kept, 2, sd) - 1)), 0.08)
})
