# The fast engine of the three samplers, through run_native_model(): the
# same models and outputs as the exact engine, identical draws whatever
# the number of threads, sufficient statistics that keep their precision
# on badly scaled data, and interrupts that leave nothing behind.

fast_regression_data <- function(n, seed, offset = 0) {
  set.seed(seed)
  x <- cbind(1, rnorm(n), runif(n))
  y <- offset + drop(x %*% c(1, -0.5, 2)) + rnorm(n)
  list(x = x, y = y)
}

run_fixed <- function(d, engine = "fast", threads = 1, iterations = 1000,
                      seed = 5, thinning = 1, burn_in = iterations / 2) {
  p <- ncol(d$x)
  quietly(sylvetra:::run_native_model("demography_fixed", response = d$y,
    design_matrix = d$x, start_coefficients = double(p), start_variance = 1,
    prior_mean = double(p), prior_covariance = diag(p) * 100, prior_shape = 1,
    prior_rate = 1, iterations = iterations, thinning = thinning,
    burn_in = burn_in, seed = seed, engine = engine, threads = threads))
}

mixed_data <- function(n, n_groups, seed, offset = 0) {
  d <- fast_regression_data(n, seed, offset)
  d$group <- sample(0:(n_groups - 1), n, replace = TRUE)
  u <- matrix(rnorm(2 * n_groups, sd = c(1, 0.5)), n_groups, 2, byrow = TRUE)
  d$y <- d$y + u[d$group + 1, 1] + d$x[, 2] * u[d$group + 1, 2]
  d$n_groups <- n_groups
  d
}

run_mixed <- function(d, engine = "fast", threads = 1, iterations = 1000,
                      seed = 7, thinning = 1, burn_in = iterations / 2,
                      ...) {
  G <- d$n_groups
  quietly(sylvetra:::run_native_model("demography_mixed", group_index = d$group,
    n_groups = G, response = d$y, design_matrix = d$x,
    random_design_matrix = d$x[, 1:2], start_coefficients = double(3),
    start_random_effects = matrix(0, G, 2), start_random_covariance = diag(2),
    start_variance = 1, prior_mean = double(3),
    prior_covariance = diag(3) * 100, random_covariance_prior_df = 3,
    random_covariance_prior_scale = diag(2), prior_shape = 1, prior_rate = 1,
    iterations = iterations, thinning = thinning, burn_in = burn_in,
    seed = seed, engine = engine, threads = threads, ...))
}

run_deforestation <- function(d, engine = "fast", threads = 1,
                              iterations = 1000, seed = 3,
                              base_variance = diag(3) * 1e-3, thinning = 1,
                              burn_in = iterations / 2) {
  quietly(sylvetra:::run_native_model("deforestation", outcome = d$outcome,
    design_matrix = d$x, interval = d$interval, proposal_scale = 1,
    base_variance = base_variance, start = c(-2, 0.5, 0.3),
    prior_mean = double(3), prior_covariance = diag(3) * 10,
    iterations = iterations, thinning = thinning, burn_in = burn_in,
    seed = seed, engine = engine, threads = threads))
}

# Posterior means of the two engines within 4 combined Monte Carlo
# standard errors (from the effective sample size of each chain).
expect_engines_agree <- function(exact, fast, label) {
  mcse <- function(draws) {
    apply(draws, 2, sd) / sqrt(pmax(coda::effectiveSize(draws), 1))
  }
  exact <- as.matrix(exact)
  fast <- as.matrix(fast)
  z <- (colMeans(fast) - colMeans(exact)) /
    sqrt(mcse(exact)^2 + mcse(fast)^2)
  expect_true(all(abs(z) < 4), label = paste(label, ":",
    paste(format(z, digits = 2), collapse = " ")))
}

test_that("the fast samplers agree with the exact ones in distribution", {
  d <- fast_regression_data(300, seed = 11)
  exact <- run_fixed(d, "exact", iterations = 4000)
  # Different seeds: with the same one the engines use the same normal
  # deviates and give nearly the same chains.
  fast <- run_fixed(d, "fast", iterations = 4000, seed = 6)
  expect_engines_agree(cbind(exact$coefficient_draws, exact$variance_draws),
    cbind(fast$coefficient_draws, fast$variance_draws), "fixed")

  m <- mixed_data(400, 12, seed = 12)
  exact <- run_mixed(m, "exact", iterations = 4000)
  fast <- run_mixed(m, "fast", iterations = 4000, seed = 8)
  summary_draws <- function(r) {
    cbind(r$coefficient_draws, r$variance_draws,
      r$random_covariance_draws[, c(1, 2, 4)], r$random_effect_draws[, 1:3, 1])
  }
  expect_engines_agree(summary_draws(exact), summary_draws(fast), "mixed")

  forest <- simulate_deforestation(500, c(-2, 0.5, 0.3), seed = 13)
  exact <- run_deforestation(forest, "exact", iterations = 6000,
    base_variance = diag(3) * 0.05)
  fast <- run_deforestation(forest, "fast", iterations = 6000, seed = 4,
    base_variance = diag(3) * 0.05)
  expect_engines_agree(exact$coefficient_draws, fast$coefficient_draws,
    "deforestation")
})

test_that("deviances and fitted means of the fast samplers follow from their draws", {
  d <- fast_regression_data(200, seed = 21)
  fixed <- run_fixed(d, iterations = 200)
  ssr <- colSums((d$y - d$x %*% t(fixed$coefficient_draws))^2)
  v <- fixed$variance_draws
  expect_equal(fixed$deviance_draws, 200 * log(2 * pi * v) + ssr / v,
    tolerance = 1e-10)
  expect_equal(fixed$fitted_mean,
    drop(d$x %*% colMeans(fixed$coefficient_draws)), tolerance = 1e-12)

  # One observation outside every group: no update, fitted mean 0.
  m <- mixed_data(150, 6, seed = 22)
  m$group[1] <- 6L
  mixed <- suppressWarnings(run_mixed(m, iterations = 200))
  grouped <- m$group < 6
  w <- m$x[, 1:2]
  deviance <- vapply(seq_along(mixed$variance_draws), function(k) {
    b <- mixed$random_effect_draws[k, , ]
    mu <- drop(m$x %*% mixed$coefficient_draws[k, ]) +
      rowSums(w * b[pmin(m$group, 5) + 1, ])
    r <- (m$y - mu)[grouped]
    sum(grouped) * log(2 * pi * mixed$variance_draws[k]) +
      sum(r^2) / mixed$variance_draws[k]
  }, double(1))
  expect_equal(mixed$deviance_draws, deviance, tolerance = 1e-10)
  effects <- apply(mixed$random_effect_draws, c(2, 3), mean)
  fitted <- drop(m$x %*% colMeans(mixed$coefficient_draws)) +
    rowSums(w * effects[pmin(m$group, 5) + 1, ])
  expect_equal(mixed$fitted_mean, ifelse(grouped, fitted, 0),
    tolerance = 1e-12)

  # The deviance of draw k is that of the draw itself.
  forest <- simulate_deforestation(300, c(-2, 0.5, 0.3), seed = 23)
  chain <- run_deforestation(forest, iterations = 200, burn_in = 0)
  reference <- apply(chain$coefficient_draws, 1,
    deforestation_loglik_reference, outcome = forest$outcome, x = forest$x,
    interval = forest$interval)
  expect_equal(chain$deviance_draws, -2 * reference, tolerance = 1e-10)
})

test_that("the fast deforestation likelihood stays finite for extreme linear predictors", {
  # eta = +-800: theta and 1 - theta round to 0 and 1, exp(eta) overflows.
  forest <- list(outcome = c(1L, 1L, 0L, 0L), x = cbind(1, c(-1, 1, -1, 1)),
    interval = c(0.5, 2, 1, 3))
  extreme <- quietly(sylvetra:::run_native_model("deforestation",
    outcome = forest$outcome, design_matrix = forest$x,
    interval = forest$interval, proposal_scale = 1, base_variance = diag(2),
    start = c(0, 800), prior_mean = double(2), prior_covariance = diag(2) * 1e6,
    iterations = 200, thinning = 1, burn_in = 0, seed = 1, engine = "fast"))
  expect_true(all(is.finite(extreme$deviance_draws)))
  # -2 log-likelihood at the start: unit 1 (lost, eta = -800) adds
  # -log p = -log(0.5 exp(-800)) = 800 - log(0.5), where exp(-800)
  # underflows; unit 4 (kept, eta = 800) adds 3 * 800; units 2 and 3 add 0.
  expect_equal(extreme$deviance_draws[1], 2 * (800 - log(0.5) + 3 * 800),
    tolerance = 1e-12)
  # Moves away from that region are accepted.
  expect_gt(sylvetra:::move_rate(extreme$coefficient_draws), 0)
})

test_that("the fast mixed sampler agrees with the exact one for one and three random effects", {
  # One and two random effects run code compiled for them; three or more the
  # general code.
  set.seed(14)
  n <- 300
  G <- 10
  x <- cbind(1, rnorm(n), runif(n))
  group <- sample(0:(G - 1), n, replace = TRUE)
  u <- matrix(rnorm(3 * G, sd = c(1, 0.5, 0.5)), G, 3, byrow = TRUE)
  y <- drop(x %*% c(1, -0.5, 2)) + rowSums(x * u[group + 1, ]) + rnorm(n)
  for (q in c(1, 3)) {
    w <- x[, seq_len(q), drop = FALSE]
    run <- function(engine, seed) {
      quietly(sylvetra:::run_native_model("demography_mixed",
        group_index = group, n_groups = G, response = y, design_matrix = x,
        random_design_matrix = w, start_coefficients = double(3),
        start_random_effects = matrix(0, G, q),
        start_random_covariance = diag(q), start_variance = 1,
        prior_mean = double(3), prior_covariance = diag(3) * 100,
        random_covariance_prior_df = q + 2,
        random_covariance_prior_scale = diag(q), prior_shape = 1,
        prior_rate = 1, iterations = 4000, thinning = 1, burn_in = 2000,
        seed = seed, engine = engine))
    }
    summary_draws <- function(r) {
      cbind(r$coefficient_draws, r$variance_draws,
        r$random_covariance_draws[, c(1, q * q)], r$random_effect_draws[, 1:3, q])
    }
    expect_engines_agree(summary_draws(run("exact", 7)),
      summary_draws(run("fast", 8)), sprintf("mixed, q = %d", q))
  }
})

test_that("the fast samplers give the same draws on 1, 2, 3 and 8 threads", {
  # Data large enough that every sampler splits its work over threads: a
  # thread takes at least 8 blocks of 2048 rows (fixed model), 4 such
  # blocks (deforestation) or 16 blocks of 64 groups (mixed model).
  d <- fast_regression_data(70000, seed = 31)
  m <- mixed_data(9000, 8200, seed = 32)
  forest <- simulate_deforestation(140000, c(-2, 0.5, 0.3), seed = 33)
  runs <- list(
    fixed = function(threads) run_fixed(d, threads = threads, iterations = 200),
    mixed = function(threads) run_mixed(m, threads = threads, iterations = 100),
    # The hierarchical prior's scaling move sums over the groups too.
    mixed_hierarchical = function(threads) run_mixed(m, threads = threads,
      iterations = 100, random_sd_prior_scale = c(1, 0.5),
      random_sd_prior_transform = matrix(c(1, 0, -0.3, 1), 2)),
    deforestation = function(threads) run_deforestation(forest,
      threads = threads, iterations = 100))
  for (name in names(runs)) {
    one <- runs[[name]](1)
    for (threads in c(2, 3, 8)) {
      expect_identical(runs[[name]](threads), one,
        label = sprintf("%s on %d threads", name, threads))
    }
  }
})

test_that("the fast samplers give the same draws on 1, 2 and 6 threads at middle sizes", {
  # Sizes that use several threads only since a thread may take as few as
  # 4 blocks of 2048 rows (deforestation) or 16 blocks of 64 groups (mixed
  # model, whose normals are transformed on the threads in blocks of 1024
  # pairs). With 3 coefficients the generator holds a spare normal before
  # every other draw of the group effects' normals.
  forest <- simulate_deforestation(30000, c(-2, 0.5, 0.3), seed = 35)
  m <- mixed_data(6000, 5000, seed = 36)
  runs <- list(
    deforestation = function(threads) run_deforestation(forest,
      threads = threads, iterations = 100),
    mixed = function(threads) run_mixed(m, threads = threads, iterations = 100,
      burn_in = 0))
  for (name in names(runs)) {
    one <- runs[[name]](1)
    for (threads in c(2, 6)) {
      expect_identical(runs[[name]](threads), one,
        label = sprintf("%s on %d threads", name, threads))
    }
  }
})

test_that("the fast residual sums of squares keep their precision on badly scaled data", {
  # Response around 10^6, residual sd 1: y'y - 2 b'X'y + b'X'Xb would lose
  # about 12 of the 16 digits.
  d <- fast_regression_data(5000, seed = 41, offset = 1e6)
  d$x[, 3] <- d$x[, 3] + 1000
  fixed <- run_fixed(d, iterations = 200)
  v <- fixed$variance_draws
  ssr <- (fixed$deviance_draws - 5000 * log(2 * pi * v)) * v
  direct <- colSums((d$y - d$x %*% t(fixed$coefficient_draws))^2)
  expect_lt(max(abs(ssr / direct - 1)), 1e-8)

  m <- mixed_data(3000, 40, seed = 42, offset = 1e6)
  mixed <- run_mixed(m, iterations = 200)
  v <- mixed$variance_draws
  ssr <- (mixed$deviance_draws - 3000 * log(2 * pi * v)) * v
  direct <- vapply(seq_along(v), function(k) {
    b <- mixed$random_effect_draws[k, , ]
    mu <- drop(m$x %*% mixed$coefficient_draws[k, ]) +
      rowSums(m$x[, 1:2] * b[m$group + 1, ])
    sum((m$y - mu)^2)
  }, double(1))
  expect_lt(max(abs(ssr / direct - 1)), 1e-8)
})

test_that("engine and threads are checked before any sampler runs", {
  d <- fast_regression_data(20, seed = 51)
  cases <- list(
    list(engine = "fastest", threads = 1, message = "`engine` must be one of"),
    list(engine = NA_character_, threads = 1, message = "`engine`"),
    list(engine = c("fast", "exact"), threads = 1, message = "`engine`"),
    list(engine = "fast", threads = 0, message = "`threads` must be a single whole number >= 1"),
    list(engine = "fast", threads = 1.5, message = "`threads`"),
    list(engine = "fast", threads = NA, message = "`threads`"))
  for (case in cases) {
    expect_error(run_fixed(d, engine = case$engine, threads = case$threads),
      case$message, fixed = TRUE)
  }
})

test_that("the fast routines check their list of arguments and leave it unchanged", {
  arguments <- list(iterations = 100L, thinning = 1L, burn_in = 0L,
    n_observations = 3L, n_covariates = 1L, response = as.double(1:3),
    design_matrix = rep(1, 3), coefficient_draws = double(100),
    variance_draws = c(1, double(99)), coefficient_prior_mean = 0,
    coefficient_prior_covariance = 1, variance_prior_shape = 1,
    variance_prior_rate = 1, deviance_draws = double(100),
    fitted_mean = double(3), seed = 1L, verbose = 0L)
  call_fixed <- function(arguments, threads = 1L) {
    quietly(.Call(sylvetra:::C_fast_demography_fixed, arguments, threads))
  }
  kept <- unserialize(serialize(arguments, NULL))
  result <- call_fixed(arguments)
  expect_identical(arguments, kept)
  expect_identical(names(result), names(arguments))
  expect_true(all(result$variance_draws > 0) && all(result$fitted_mean != 0))
  cases <- list(
    list(change = list(), threads = 0L,
      message = "threads must be at least 1"),
    list(change = list(), threads = 1,
      message = "`threads` must be a single integer"),
    list(change = list(design_matrix = rep(1, 4)), threads = 1L,
      message = "design_matrix must have 3 elements, not 4"),
    list(change = list(coefficient_draws = double(99)), threads = 1L,
      message = "coefficient_draws must have 100 elements, not 99"),
    list(change = list(response = 1:3), threads = 1L,
      message = "argument `response` must be of type double, not integer"),
    list(change = list(seed = 1:2), threads = 1L,
      message = "argument `seed` must be a single integer"),
    list(change = list(fitted_mean = NULL), threads = 1L,
      message = "argument `fitted_mean` is missing"))
  for (case in cases) {
    changed <- utils::modifyList(arguments, case$change)
    expect_error(call_fixed(changed, case$threads),
      paste0("fast_demography_fixed: ", case$message), fixed = TRUE)
  }
  expect_error(call_fixed(unname(arguments)), "a named list", fixed = TRUE)
})

test_that("the fast mixed routine takes the random effects' start alone or in a full array", {
  m <- mixed_data(200, 8, seed = 71)
  start <- matrix(seq(-1, 1, length.out = 16), 8, 2)
  arguments <- list(iterations = 120L, thinning = 1L, burn_in = 20L,
    n_observations = 200L, n_groups = 8L, n_covariates = 3L,
    n_random_effects = 2L, group_index = as.integer(m$group), response = m$y,
    design_matrix = m$x, random_design_matrix = m$x[, 1:2],
    coefficient_draws = matrix(0, 100, 3),
    random_effect_draws = array(start, c(1, 8, 2)),
    random_covariance_draws = matrix(c(1, 0, 0, 1), 100, 4, byrow = TRUE),
    variance_draws = rep(1, 100), coefficient_prior_mean = double(3),
    coefficient_prior_covariance = diag(3) * 100,
    random_covariance_prior_df = 3, random_covariance_prior_scale = diag(2),
    variance_prior_shape = 1, variance_prior_rate = 1,
    deviance_draws = double(100), fitted_mean = double(200), seed = 3L,
    verbose = 0L)
  call <- function(arguments) {
    quietly(.Call(sylvetra:::C_fast_demography_mixed, arguments, 1L))
  }
  first_row <- call(arguments)
  full <- arguments
  full$random_effect_draws <- array(0, c(100, 8, 2))
  full$random_effect_draws[1, , ] <- start
  expect_identical(call(full), first_row)
  expect_identical(dim(first_row$random_effect_draws), c(100L, 8L, 2L))
  expect_identical(arguments$random_effect_draws, array(start, c(1, 8, 2)))
})

test_that("the fast mixed routine can keep only the last draw of the random effects", {
  # Enough groups (129 blocks of 64) for the group steps to run on two
  # threads when three are asked for.
  m <- mixed_data(9000, 8200, seed = 81)
  G <- as.integer(m$n_groups)
  retained <- 25L
  for (q in 1:2) {
    arguments <- list(iterations = 120L, thinning = 4L, burn_in = 20L,
      n_observations = 9000L, n_groups = G, n_covariates = 3L,
      n_random_effects = q, group_index = as.integer(m$group),
      response = m$y, design_matrix = m$x,
      random_design_matrix = m$x[, seq_len(q), drop = FALSE],
      coefficient_draws = matrix(0, retained, 3),
      random_effect_draws = array(0, c(1, G, q)),
      random_covariance_draws = matrix(diag(q), retained, q * q, byrow = TRUE),
      variance_draws = rep(1, retained), coefficient_prior_mean = double(3),
      coefficient_prior_covariance = diag(3) * 100,
      random_covariance_prior_df = q + 2, random_covariance_prior_scale = diag(q),
      variance_prior_shape = 1, variance_prior_rate = 1,
      deviance_draws = double(retained), fitted_mean = double(9000),
      seed = 9L, verbose = 0L)
    for (threads in c(1L, 3L)) {
      call <- function(keep) {
        args <- arguments
        args$keep_random_effect_draws <- keep
        quietly(.Call(sylvetra:::C_fast_demography_mixed, args, threads))
      }
      label <- sprintf("q = %d on %d threads", q, threads)
      every <- call(NULL)
      expect_identical(call(1L)[names(every)], every, label = label)
      last <- call(0L)
      expect_identical(dim(last$random_effect_draws), c(1L, G, q), label = label)
      expect_identical(last$random_effect_draws,
        every$random_effect_draws[retained, , , drop = FALSE], label = label)
      others <- setdiff(names(every), "random_effect_draws")
      expect_identical(last[others], every[others], label = label)
    }
  }
  wrong <- arguments
  wrong$keep_random_effect_draws <- 0L
  wrong$random_effect_draws <- array(0, c(retained, G, 2))
  expect_error(quietly(.Call(sylvetra:::C_fast_demography_mixed, wrong, 1L)),
    sprintf("random_effect_draws must have %d elements", 2L * G), fixed = TRUE)
})

test_that("direct calls of the fast routines check settings, then counts, naming the routine", {
  # Small valid arguments of each routine, and the least value of each count.
  draws <- double(100)
  first <- c(1, double(99))
  settings <- list(iterations = 100L, thinning = 1L, burn_in = 0L)
  run <- list(seed = 1L, verbose = 0L)
  routines <- list(
    fast_deforestation = list(sylvetra:::C_fast_deforestation,
      c(settings, list(n_observations = 2L, n_covariates = 1L,
        outcome = c(1L, 0L), design_matrix = c(1, 1), interval = c(1, 2),
        proposal_scale = 1, base_variance = 1, coefficient_draws = draws,
        coefficient_prior_mean = 0, coefficient_prior_covariance = 1,
        deviance_draws = draws, kernel = 1L, proposal_centre = 0), run),
      c(n_observations = 1L, n_covariates = 1L, threads = 1L, kernel = 0L)),
    fast_demography_fixed = list(sylvetra:::C_fast_demography_fixed,
      c(settings, list(n_observations = 3L, n_covariates = 1L,
        response = c(1, 2, 4), design_matrix = c(1, 1, 1),
        coefficient_draws = draws, variance_draws = first,
        coefficient_prior_mean = 0, coefficient_prior_covariance = 1,
        variance_prior_shape = 1, variance_prior_rate = 1,
        deviance_draws = draws, fitted_mean = double(3)), run),
      c(n_observations = 0L, n_covariates = 1L, threads = 1L)),
    fast_demography_mixed = list(sylvetra:::C_fast_demography_mixed,
      c(settings, list(n_observations = 2L, n_groups = 1L, n_covariates = 1L,
        n_random_effects = 1L, group_index = c(0L, 0L), response = c(1, 2),
        design_matrix = c(1, 1), random_design_matrix = c(1, 1),
        coefficient_draws = draws, random_effect_draws = draws,
        random_covariance_draws = first, variance_draws = first,
        coefficient_prior_mean = 0, coefficient_prior_covariance = 100,
        random_covariance_prior_df = 3, random_covariance_prior_scale = 1,
        variance_prior_shape = 1, variance_prior_rate = 1,
        deviance_draws = draws, fitted_mean = double(2)), run),
      c(n_observations = 0L, n_groups = 0L, n_covariates = 1L,
        n_random_effects = 1L, threads = 1L)))
  for (name in names(routines)) {
    routine <- routines[[name]][[1]]
    args <- c(routines[[name]][[2]], threads = 1L)
    minimums <- routines[[name]][[3]]
    call <- function(args) {
      quietly(.Call(routine, args[names(args) != "threads"], args$threads))
    }
    expect_true(all(is.finite(unlist(call(args)))))
    for (count in names(minimums)) {
      below <- args
      below[[count]] <- minimums[[count]] - 1L
      expect_error(call(below), sprintf("%s: %s must be at least %d, not %d",
        name, count, minimums[[count]], minimums[[count]] - 1L), fixed = TRUE)
    }
    # The settings are checked before any count.
    both <- args
    both$iterations <- 99L
    both[[names(minimums)[[1]]]] <- -5L
    expect_error(call(both), sprintf("%s: iterations must be at least 100", name),
      fixed = TRUE)
  }
})

test_that("an interrupted fast sampler leaves nothing behind", {
  d <- fast_regression_data(5000, seed = 61)
  m <- mixed_data(5000, 50, seed = 62)
  forest <- simulate_deforestation(5000, c(-2, 0.5, 0.3), seed = 63)
  # Runs that take far longer than the time limit of 0.3 s.
  long <- list(
    fixed = function() run_fixed(d, iterations = 2e9, thinning = 1e6,
      burn_in = 0),
    mixed = function() run_mixed(m, iterations = 2e8, thinning = 1e5,
      burn_in = 0),
    deforestation = function() run_deforestation(forest, iterations = 2e7,
      thinning = 1e4, burn_in = 0))
  for (name in names(long)) {
    short <- switch(name, fixed = function() run_fixed(d, iterations = 300),
      mixed = function() run_mixed(m, iterations = 300),
      deforestation = function() run_deforestation(forest, iterations = 300))
    before <- short()
    started <- proc.time()[["elapsed"]]
    outcome <- tryCatch({
      setTimeLimit(elapsed = 0.3, transient = TRUE)
      long[[name]]()
      "the call ran to its end"
    }, error = conditionMessage)
    setTimeLimit(elapsed = Inf)
    expect_match(outcome, "reached elapsed time limit", info = name)
    expect_lt(proc.time()[["elapsed"]] - started, 3)
    expect_identical(short(), before, info = name)
  }
})

test_that("a child forked after the sampler has run threads samples on one thread", {
  skip_on_os("windows")
  # The threads' runtime does not survive fork(): without care the child
  # would wait for them forever.
  d <- fast_regression_data(40000, seed = 71)
  parent <- run_fixed(d, threads = 2, iterations = 100)
  job <- parallel::mcparallel(run_fixed(d, threads = 2, iterations = 100))
  child <- parallel::mccollect(job, wait = FALSE, timeout = 30)
  if (is.null(child)) {
    tools::pskill(job$pid)
    parallel::mccollect(job)
  }
  expect_identical(child[[1]], parent)
})

test_that("a child forked after another package's threads runs the transforms on one thread", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("mgcv")
  # In a fresh session, so that this package has started no threads of its
  # own: mgcv starts the OpenMP runtime's threads, then a forked child
  # runs a threaded transform (which would otherwise wait forever).
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "library(sylvetra)",
    "set.seed(1)",
    "x <- runif(2000)",
    "y <- sin(3 * x) + rnorm(2000)",
    "invisible(mgcv::gam(y ~ s(x, k = 30),",
    "  control = mgcv::gam.control(nthreads = 2)))",
    "status <- readLines('/proc/self/status')",
    "threads <- as.integer(sub('Threads:', '', grep('^Threads:', status,",
    "  value = TRUE)))",
    "eta <- seq(-5, 5, length.out = 5e5)",
    "transform <- function() .Call(sylvetra:::C_loss_probability_block, eta,",
    "  2, 1L, 2L)",
    "job <- parallel::mcparallel(transform())",
    "child <- parallel::mccollect(job, wait = FALSE, timeout = 20)",
    "if (is.null(child)) {",
    "  tools::pskill(job$pid, tools::SIGKILL)",
    "  suppressWarnings(parallel::mccollect(job))",
    "}",
    "cat(threads, identical(child[[1]], transform()), '\\n')"), script)
  output <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
    stdout = TRUE, stderr = FALSE, timeout = 60,
    env = paste0("R_LIBS=", shQuote(paste(.libPaths(),
      collapse = .Platform$path.sep))))
  result <- strsplit(utils::tail(output, 1), " ")[[1]]
  skip_if(as.integer(result[1]) < 2, "mgcv started no threads")
  expect_identical(result[2], "TRUE")
})
