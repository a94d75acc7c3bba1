# Run lengths: default fits continue until every parameter reaches R-hat <=
# 1.01 and a bulk effective sample size >= 400, a given `iter` runs exactly,
# and fits that end short (or whose chains never moved) say so. The
# deforestation fits whose rounds, transients or stuck chains are the point
# run the random-walk kernel, whose chains are slow enough to show them.

test_that("default fits run until their chains reach the target", {
  fits <- list(
    deforestation(lost ~ distance_road + elevation + protected,
      data = forest_loss, interval = "years", seed = 1, progress = FALSE,
      kernel = "random_walk"),
    demography(growth ~ dbh + light + (1 + light | plot), data = tree_growth,
      seed = 2, progress = FALSE))
  for (fit in fits) {
    expect_true(fit$automatic_iter)
    table <- summary(fit)$parameters
    expect_lte(max(table$rhat), 1.01)
    expect_gte(min(table$ess_bulk), 400)
    expect_null(summary(fit)$convergence)
    expect_lte(fit$settings$iter, 50000)
  }
  # The deforestation chains need more than the first 2000 iterations; all
  # their draws are kept, chain after chain.
  loss <- fits[[1]]
  expect_gt(loss$settings$iter, 2000)
  expect_identical(nrow(loss$chains[[1]]$coefficient_draws),
    loss$settings$n_retained)
  expect_identical(loss$settings$n_retained,
    loss$settings$iter - loss$settings$burnin)
})

test_that("a given iter runs exactly, and a short fit says how far it is", {
  run <- convergence_warnings(deforestation(lost ~ distance_road + elevation,
    data = forest_loss, interval = "years", chains = 2, iter = 300,
    seed = 3, progress = FALSE))
  fit <- run$value
  expect_identical(fit$settings$iter, 300L)
  expect_length(run$messages, 1)
  table <- summary(fit)$parameters
  worst <- rownames(table)[which.max(table$rhat)]
  expect_match(run$messages, sprintf("R-hat above the target: `%s` (%.3f)",
    worst, max(table$rhat)), fixed = TRUE)
  expect_match(run$messages, sprintf(
    "Bulk effective sample size below the target: `%s` (%.0f)",
    rownames(table)[which.min(table$ess_bulk)], min(table$ess_bulk)),
    fixed = TRUE)
  expect_match(run$messages,
    "\n  update\\(fit, iter = [0-9]+, append = TRUE\\)\n")
  # print() and summary() repeat it; update() warns again when still short.
  for (shown in list(fit, summary(fit))) {
    output <- paste(utils::capture.output(print(shown)), collapse = "\n")
    expect_match(output, "Warning: The chains have not converged",
      fixed = TRUE)
  }
  continued <- convergence_warnings(update(fit, iter = 100, append = TRUE))
  expect_identical(continued$value$settings$iter, 400L)
  expect_length(continued$messages, 1)
})

test_that("chains that never moved are reported as such", {
  # A proposal a million times too wide: every move is rejected.
  run <- convergence_warnings(deforestation(lost ~ distance_road,
    data = forest_loss, interval = "years", chains = 2, iter = 200,
    burnin = 0, seed = 4, proposal_scale = 1e6, progress = FALSE,
    kernel = "random_walk"))
  expect_identical(run$value$acceptance_rate, c(0, 0))
  expect_match(run$messages,
    "Chains 1, 2 never moved (acceptance rate 0), so R-hat is infinite",
    fixed = TRUE)
  table <- summary(run$value)$parameters
  expect_identical(table$rhat, c(Inf, Inf))
  expect_true(all(is.na(table$ess_bulk)))
  output <- utils::capture.output(print(run$value))
  expect_match(output[grepl("^distance_road", output)], "Inf$")

  # A default fit with a stuck chain stops after its first run.
  stuck <- convergence_warnings(deforestation(lost ~ distance_road,
    data = forest_loss, interval = "years", chains = 2, seed = 4,
    proposal_scale = 1e6, burnin = 0, progress = FALSE,
    kernel = "random_walk"))
  expect_identical(stuck$value$settings$iter, 2000L)
  expect_match(stuck$messages, "never moved", fixed = TRUE)
})

test_that("R-hat prints with three decimals, and huge values as >100", {
  table <- data.frame(mean = c(1, 2, 3, 4), rhat = c(1.00049, 3e14, Inf, NA),
    row.names = c("a", "b", "c", "d"))
  output <- utils::capture.output(
    sylvetra:::print_parameter_table(table, 3))
  expect_identical(trimws(sub("^. +[0-9]+ +", "", output[-1])),
    c("1.000", ">100", "Inf", "NA"))
})

test_that("an R-hat just above the target never reads as the target", {
  fit <- list(settings = list(iter = 1000L, n_retained = 500L, thin = 1L))
  rhat <- c(a = 1.0103, c = 1.0149, d = 1.25)
  diagnosis <- list(stuck = integer(0), high_rhat = names(rhat),
    low_ess = character(0), statistics = data.frame(rhat = rhat,
      ess_bulk = 1000, row.names = names(rhat)))
  message <- sylvetra:::convergence_message(fit, diagnosis, FALSE)
  expect_match(gsub("\n +", " ", message), paste0("R-hat above the target: ",
    "`d` (1.250), `c` (1.015), `a` (1.0103)."), fixed = TRUE)
})

test_that("the checks of a fit compute R-hat and bulk ESS as summary() does", {
  set.seed(11)
  ar1 <- function(n, phi) {
    as.numeric(stats::filter(rnorm(n), phi, method = "recursive"))
  }
  # Draws whose autocorrelation time falls below the floor of the estimator.
  alternating <- (-1)^(1:1000) * (1 + (1:1000) / 1e4)
  cases <- list(
    slow_one_chain = matrix(ar1(2000, 0.95), ncol = 1),
    shifted_chains_odd_length = sapply(1:4, function(k) ar1(501, 0.5) + k / 4),
    ties = matrix(rpois(600, 2), ncol = 2),
    heavy_tails = matrix(rcauchy(900), ncol = 3),
    alternating = matrix(alternating, ncol = 1),
    too_short_for_ess = matrix(rnorm(5), ncol = 1),
    constant = matrix(2, 100, 2),
    missing = matrix(c(NA, rnorm(99)), ncol = 1),
    infinite = matrix(c(Inf, rnorm(99)), ncol = 1))
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_identical(
      c(sylvetra:::rank_rhat(x), sylvetra:::rank_ess_bulk(x)),
      suppressWarnings(c(posterior::rhat(x), posterior::ess_bulk(x))),
      label = name)
  }
  expect_warning(posterior::ess_bulk(cases$alternating), "capped")
  expect_gt(sylvetra:::rank_rhat(cases$shifted_chains_odd_length), 1.01)
})

test_that("automatic rounds keep no more draws than memory holds", {
  fit <- suppressWarnings(deforestation(lost ~ distance_road,
    data = forest_loss, interval = "years", chains = 2, iter = 300,
    seed = 3, progress = FALSE))
  # A draw of the two chains holds 3 values (two coefficients and the
  # deviance), each of 8 bytes, allocated and copied once.
  per_draw <- 2 * 8 * 2 * 3
  settings <- function(n_retained) list(chains = 2L, n_retained = n_retained)
  expect_true(sylvetra:::check_draws_fit_in_memory(3, settings(250),
    available = 250 * per_draw))
  expect_error(sylvetra:::check_draws_fit_in_memory(3, settings(251),
    available = 250 * per_draw), "keeping 251 draws of 3 values in each of 2")

  for (draws in c(0, 99, 250)) {
    continued <- sylvetra:::run_until_converged(fit, FALSE, FALSE,
      available = function() draws * per_draw)$fit
    # One row of native seeds per run.
    rounds <- if (is.matrix(continued$seeds)) nrow(continued$seeds) - 1 else 0
    added <- continued$settings$n_retained - fit$settings$n_retained
    expect_identical(rounds > 0, draws >= 100, label = draws)
    expect_lte(added, rounds * draws)
  }
})

test_that("default fits from distant starts drop their transient and converge", {
  # From these starts the first round is tuned and spent on the way in:
  # every chain's first retained draws lie tens of posterior standard
  # deviations out, a minority that rank-normalised R-hat overlooks. From
  # the posterior mode the slope is -0.250 with sd 0.051.
  for (start in list(c(50, -50), c(-2.5, 60))) {
    run <- convergence_warnings(deforestation(lost ~ distance_road,
      forest_loss, interval = "years", start = start, seed = 1,
      progress = FALSE, kernel = "random_walk"))
    fit <- run$value
    label <- paste(start, collapse = ", ")
    expect_length(run$messages, 0)
    slope <- sylvetra:::pooled_draws(fit, "coefficient_draws")[, 2]
    expect_lt(abs(mean(slope) + 0.25), 0.015, label = label)
    expect_gt(sd(slope), 0.042, label = label)
    expect_lt(sd(slope), 0.06, label = label)
    expect_lt(max(abs(slope + 0.25)), 0.5, label = label)
    # The dropped draws count as burn-in, and the tuning was done again.
    settings <- fit$settings
    expect_gt(settings$burnin, 2000)
    expect_identical(settings$n_retained, settings$iter - settings$burnin)
    expect_identical(lengths(lapply(fit$chains, `[[`, "deviance_draws")),
      rep(settings$n_retained, 4))
    expect_lte(settings$iter, 10000)
    expect_true(all(fit$acceptance_rate > 0.3), label = label)
  }
})

test_that("a chain whose early draws drift is named even when R-hat and ESS pass", {
  run <- convergence_warnings(deforestation(lost ~ distance_road,
    forest_loss, interval = "years", start = c(50, -50), seed = 1,
    iter = 17000, burnin = 1000, progress = FALSE, kernel = "random_walk"))
  table <- summary(run$value)$parameters
  expect_lte(max(table$rhat), 1.01)
  expect_gte(min(table$ess_bulk), 400)
  expect_length(run$messages, 1)
  message <- gsub("\n +", " ", run$messages)
  expect_match(message, paste0("Not yet stationary (the mean of the first ",
    "10% of a chain's draws against that of its last half): ",
    "`distance_road` (chains 1, 2, 3, 4; z = -"), fixed = TRUE)
  expect_match(message, "update(fit, iter = ", fixed = TRUE)
  expect_identical(summary(run$value)$convergence, run$messages)
})

test_that("the stationarity check flags the chain that drifts, and only it", {
  set.seed(12)
  ar1 <- function(n, phi) {
    as.numeric(stats::filter(rnorm(n), phi, method = "recursive"))
  }
  as_draws <- function(x) {
    array(x, c(nrow(x), ncol(x), 1), dimnames = list(NULL, NULL, "a"))
  }
  stationary <- sapply(1:4, function(k) ar1(2000, 0.9))
  expect_identical(nrow(sylvetra:::unsettled_chains(as_draws(stationary))),
    0L)
  # Sixty draws of one chain on their way in from 40 standard deviations.
  drifting <- stationary
  drifting[1:60, 2] <- drifting[1:60, 2] + seq(40, 0, length.out = 60)
  flagged <- sylvetra:::unsettled_chains(as_draws(drifting))
  expect_identical(flagged$parameter, "a")
  expect_identical(flagged$chain, 2L)
  expect_gt(flagged$z, 5)
  # Too few draws to tell: no verdict.
  expect_true(all(is.na(sylvetra:::stationarity_z(stationary[1:10, ]))))
})

test_that("dropping a fit's first draws keeps every per-draw field coherent", {
  fits <- short_fit(list(
    deforestation(lost ~ distance_road, forest_loss, interval = "years",
      chains = 2, iter = 400, thin = 2, seed = 5, progress = FALSE),
    demography(growth ~ dbh + light, data = tree_growth, chains = 2,
      iter = 400, seed = 6, progress = FALSE),
    demography(growth ~ dbh + light + (1 + light | plot), data = tree_growth,
      chains = 2, iter = 400, seed = 7, progress = FALSE),
    demography(growth ~ dbh + (1 | plot), data = tree_growth, chains = 2,
      iter = 400, seed = 8, keep_group_draws = TRUE, progress = FALSE)))
  for (fit in fits) {
    label <- class(fit)[1]
    n <- fit$settings$n_retained
    dropped <- sylvetra:::drop_first_draws(fit, 30L)
    kept <- 31:n
    expect_identical(dropped$settings$n_retained, n - 30L, label = label)
    expect_identical(dropped$settings$burnin,
      fit$settings$burnin + 30L * fit$settings$thin, label = label)
    expect_identical(sylvetra:::parameter_array(dropped),
      sylvetra:::parameter_array(fit)[kept, , , drop = FALSE], label = label)
    for (k in 1:2) {
      expect_identical(dropped$chains[[k]]$deviance_draws,
        fit$chains[[k]]$deviance_draws[kept], label = label)
    }
    if (inherits(fit, "sylvetra_deforestation")) {
      expect_identical(dropped$acceptance_rate, vapply(dropped$chains,
        function(chain) sylvetra:::move_rate(chain$coefficient_draws),
        double(1)))
    }
    if (!is.null(fit$chains[[1]]$random_effect_draws)) {
      expect_identical(dropped$chains[[1]]$random_effect_draws,
        fit$chains[[1]]$random_effect_draws[kept, , , drop = FALSE])
    }
    # A continuation appends to what is kept, and its burn-in counts.
    continued <- short_fit(update(dropped, iter = 200, burnin = 100,
      append = TRUE))
    expect_identical(continued$settings$burnin,
      dropped$settings$burnin + 100L, label = label)
    expect_identical(continued$settings$n_retained,
      dropped$settings$n_retained + 100L %/% fit$settings$thin,
      label = label)
  }
})
