# Post-processing in chunks of units: the same results as from the whole
# draws x units matrix, and a peak memory bounded by the chunk.

loss_data <- forest_loss
loss_data$elevation[c(3, 40)] <- NA
loss_fit <- short_fit(deforestation(
  lost ~ distance_road + elevation + protected, data = loss_data,
  interval = "years", chains = 2, iter = 300, seed = 51,
  na.action = na.exclude))
# Under the inverse-Wishart prior this fit has Pareto k above 0.7 in one
# chunk of loo(), which the merging of chunks' warnings needs.
mixed_fit <- short_fit(demography(
  growth ~ dbh + light + species + (1 + light | plot), data = tree_growth,
  chains = 2, iter = 300, seed = 52,
  prior = demography_prior(random_covariance = "inverse_wishart")))
fixed_fit <- short_fit(demography(growth ~ dbh + light, data = tree_growth,
  chains = 2, iter = 300, seed = 53))

# Chunks of 7 units at 300 draws, the last one shorter.
with_small_chunks <- function(code) {
  previous <- options(sylvetra.chunk_size = 7 * 300)
  on.exit(options(previous))
  code
}

# `n` units of the deforestation model with one covariate, drawn after
# set.seed(seed).
simulated_units <- function(n, seed) {
  set.seed(seed)
  units <- data.frame(x = rnorm(n), years = sample(1:5, n, replace = TRUE))
  units$lost <- rbinom(n, 1, 1 - (1 - plogis(-1 + units$x))^units$years)
  units
}

# The sizes, in numbers, of the vectors of at least `numbers` numbers that
# R allocates while `code` runs.
allocations_of_at_least <- function(code, numbers) {
  log <- tempfile()
  on.exit(unlink(log))
  utils::Rprofmem(log, threshold = 8 * numbers)
  tryCatch(force(code), finally = utils::Rprofmem(NULL))
  lines <- readLines(log)
  as.numeric(sub(" *:.*", "", lines[grepl("^[0-9]+ *:", lines)])) / 8
}

whole_summary <- function(draws, level = 0.95) {
  tail <- (1 - level) / 2
  data.frame(mean = colMeans(draws),
    lower = apply(draws, 2, quantile, tail, names = FALSE),
    upper = apply(draws, 2, quantile, 1 - tail, names = FALSE),
    row.names = colnames(draws))
}

test_that("chunked fitted values and predictions equal the whole-matrix ones", {
  theta <- plogis(do.call(rbind, lapply(loss_fit$chains,
    `[[`, "coefficient_draws")) %*% t(loss_fit$sampler_data$design))
  years <- loss_fit$sampler_data$interval
  loss <- 1 - (1 - theta)^rep(years, each = nrow(theta))
  kept <- !is.na(loss_data$elevation)
  expected <- rep(NA_real_, nrow(loss_data))
  expected[kept] <- colMeans(loss)
  with_small_chunks({
    expect_equal(unname(fitted(loss_fit)), expected)
    expect_equal(unname(residuals(loss_fit)), loss_data$lost - expected)
    expect_identical(names(fitted(loss_fit)), rownames(loss_data))
    by_years <- predict(loss_fit, interval = years)
    expect_equal(by_years[kept, ], whole_summary(loss), ignore_attr = TRUE)
    expect_identical(rownames(by_years), rownames(loss_data))
    expect_true(all(is.na(by_years[c(3, 40), ])))
  })
  newdata <- data.frame(dbh = 30, light = c(0.1, 0.9, 0.5), species = "oak",
    plot = rep(c("P01", "new", "other", "P02"), each = 6))
  for (random_effects in c(TRUE, FALSE)) {
    draws <- predict(mixed_fit, newdata, random_effects = random_effects,
      summary = FALSE, seed = 5)
    expect_equal(with_small_chunks(predict(mixed_fit, newdata,
      random_effects = random_effects, seed = 5)), whole_summary(draws))
  }
  expect_equal(with_small_chunks(predict(mixed_fit)),
    whole_summary(predict(mixed_fit, summary = FALSE)))
})

# The value of `code` and the messages of the warnings it raised.
with_warnings <- function(code) {
  messages <- character()
  value <- withCallingHandlers(code, warning = function(condition) {
    messages <<- c(messages, conditionMessage(condition))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

test_that("chunked loo() and waic() equal loo's matrix methods", {
  # In chunks of 7 units the Pareto k of the mixed fit are "too high" in one
  # chunk and "slightly high" in others; loo on the matrix warns once.
  for (fit in list(loss_fit, fixed_fit, mixed_fit)) {
    log_likelihood <- log_lik(fit)
    chain_id <- rep(1:2, each = 150)
    expected <- with_warnings(loo::loo(log_likelihood,
      r_eff = loo::relative_eff(exp(log_likelihood), chain_id = chain_id),
      save_psis = TRUE))
    # The compiled smoothing adds in another order than loo's R code.
    chunked <- with_small_chunks(with_warnings(loo(fit, save_psis = TRUE)))
    expect_equal(chunked$value, expected$value, tolerance = 1e-12)
    expect_identical(chunked$warnings, expected$warnings)
    expect_identical(with_warnings(loo(fit, save_psis = TRUE))$value,
      chunked$value)
    expected$value["psis_object"] <- list(NULL)
    expect_equal(suppressWarnings(loo(fit)), expected$value,
      tolerance = 1e-12)
    # The compiled waic adds in another order than matrixStats.
    information <- with_small_chunks(with_warnings(waic(fit)))
    expected <- with_warnings(loo::waic(log_likelihood))
    expect_equal(information$value, expected$value, tolerance = 1e-12)
    expect_identical(information$warnings, expected$warnings)
  }
  expect_length(chunked$warnings, 1)
  expect_match(chunked$warnings, "Pareto k diagnostic values are too high")
  expect_true(any(chunked$value$diagnostics$pareto_k > 0.7))

  smaller <- convergence_warnings(demography(growth ~ dbh + species +
    (1 | plot), data = tree_growth, chains = 2, iter = 300, seed = 44))$value
  comparison <- with_small_chunks(suppressWarnings(loo::loo_compare(
    loo(mixed_fit), loo(smaller))))
  expect_equal(comparison, suppressWarnings(loo::loo_compare(
    loo::loo(log_lik(mixed_fit), r_eff = loo::relative_eff(
      exp(log_lik(mixed_fit)), chain_id = rep(1:2, each = 150))),
    loo::loo(log_lik(smaller), r_eff = loo::relative_eff(
      exp(log_lik(smaller)), chain_id = rep(1:2, each = 150))))),
    tolerance = 1e-12)

  for (criterion in list(loo, waic)) {
    forked <- with_small_chunks(with_warnings(criterion(mixed_fit,
      cores = 2)))
    expect_identical(forked, with_small_chunks(with_warnings(
      criterion(mixed_fit))))
  }
})

test_that("loo() and waic() draw each group's effects again about once", {
  # Units in no order of their plots: a chunk of units in the order of the
  # data would cover most plots.
  set.seed(59)
  shuffled <- tree_growth[sample(nrow(tree_growth)), ]
  fit <- short_fit(demography(growth ~ dbh + light + (1 | plot),
    data = shuffled, chains = 2, iter = 300, seed = 60))
  log_likelihood <- log_lik(fit)
  chain_id <- rep(1:2, each = 150)
  # The number of groups whose effects are drawn again.
  drawn <- new.env()
  drawn$groups <- 0
  trace("chain_group_effects", bquote(assign("groups", .(drawn)$groups +
    length(groups), envir = .(drawn))), print = FALSE,
    where = asNamespace("sylvetra"))
  on.exit(untrace("chain_group_effects", where = asNamespace("sylvetra")))
  # Chunks of 13 units (29 chunks) for loo() with its weights, of 20 (19)
  # for waic().
  previous <- options(sylvetra.chunk_size = 20 * 300 * 2)
  on.exit(options(previous), add = TRUE)
  criterion <- suppressWarnings(loo(fit, save_psis = TRUE, cores = 1))
  # Each chunk shares at most one plot with the chunk before it.
  expect_lte(drawn$groups, 2 * (24 + 28))
  expected <- suppressWarnings(loo::loo(log_likelihood,
    r_eff = loo::relative_eff(exp(log_likelihood), chain_id = chain_id),
    save_psis = TRUE))
  expect_equal(criterion, expected, tolerance = 1e-12)
  drawn$groups <- 0
  expect_equal(suppressWarnings(waic(fit, cores = 1)),
    suppressWarnings(loo::waic(log_likelihood)), tolerance = 1e-12)
  expect_lte(drawn$groups, 2 * (24 + 18))
})

test_that("the compiled smoothing of units does not depend on the threads", {
  # Enough units for several threads to take blocks of them.
  log_likelihood <- log_lik(mixed_fit)[, rep(1:370, 10)]
  smoothed <- lapply(c(1L, 3L), function(threads) {
    .Call(sylvetra:::C_psis_loo_units, log_likelihood, 2L,
      sylvetra:::loo_normal_scores(), TRUE, threads)
  })
  expect_identical(smoothed[[1]], smoothed[[2]])
  expect_identical(dim(smoothed[[1]]$log_weights), dim(log_likelihood))
})

test_that("the log-likelihood formed beside loo and waic is log_lik()'s", {
  crossed <- short_fit(demography(growth ~ light + (1 | plot) +
    (1 | species), data = tree_growth, chains = 2, iter = 300, seed = 61))
  for (fit in list(loss_fit, fixed_fit, mixed_fit, crossed)) {
    draws <- sylvetra:::model_unit_draws(fit)
    units <- rep(seq_len(nobs(fit)), length.out = 1500)
    term <- sylvetra:::model_loo_term(fit, draws, units)
    linear_predictor <- sylvetra:::model_linear_predictor(fit, draws, units)
    smoothed <- lapply(c(1L, 3L), function(threads) {
      .Call(sylvetra:::C_psis_loo_term_units, linear_predictor, term$term,
        term$values, term$intervals, term$sds, 2L,
        sylvetra:::loo_normal_scores(), TRUE, threads)
    })
    expect_identical(smoothed[[1]], smoothed[[2]])
    expect_identical(smoothed[[1]], .Call(sylvetra:::C_psis_loo_units,
      log_lik(fit)[, units], 2L, sylvetra:::loo_normal_scores(), TRUE, 1L))
    information <- lapply(c(1L, 3L), function(threads) {
      .Call(sylvetra:::C_waic_term_units, linear_predictor, term$term,
        term$values, term$intervals, term$sds, threads)
    })
    expect_identical(information[[1]], information[[2]])
    expect_identical(information[[1]], .Call(sylvetra:::C_waic_term_units,
      log_lik(fit)[, units], 0L, double(), double(), double(), 1L))
  }
  log_likelihood <- log_lik(crossed)
  expect_equal(suppressWarnings(loo(crossed)), suppressWarnings(loo::loo(
    log_likelihood, r_eff = loo::relative_eff(exp(log_likelihood),
      chain_id = rep(1:2, each = 150)))), tolerance = 1e-12)
  # A missing linear predictor or standard deviation is refused.
  missing <- replace(linear_predictor, 5, NA)
  for (values in list(list(missing, term$sds),
                      list(linear_predictor, replace(term$sds, 4, 0)))) {
    expect_error(.Call(sylvetra:::C_psis_loo_term_units, values[[1]], 1L,
      term$values, double(), values[[2]], 2L,
      sylvetra:::loo_normal_scores(), FALSE, 1L),
      "every log-likelihood must be finite")
  }
})

test_that("a chunk that fails in loo() or waic() stops them with its error", {
  broken <- fixed_fit
  broken$sampler_data$design <- broken$sampler_data$design[1:20, ]
  for (cores in c(1, 2)) {
    expect_error(with_small_chunks(loo(broken, cores = cores)),
      "subscript out of bounds")
    expect_error(with_small_chunks(waic(broken, cores = cores)),
      "subscript out of bounds")
  }
  expect_error(loo(fixed_fit, save_psis = NA),
    "`save_psis` must be TRUE or FALSE", fixed = TRUE)
  expect_error(loo(fixed_fit, r_eff = 1),
    "loo() does not take the argument `r_eff`", fixed = TRUE)
  expect_error(waic(fixed_fit, cores = 0),
    "`cores` must be a single whole number >= 1", fixed = TRUE)
})

test_that("processes forked for chunks share the cores among them", {
  skip_on_os("windows")
  cores <- parallelly::availableCores()
  threads <- unlist(sylvetra:::map_chunks(as.list(1:4), 2,
    function(chunk) sylvetra:::transform_threads()))
  expect_equal(threads, rep(max(1L, cores %/% 2L), 4))
  # The calling process keeps all of them.
  expect_equal(sylvetra:::transform_threads(), sylvetra:::default_threads())
})

test_that("post-processing a large fit never holds its draws x units", {
  skip_if_not(capabilities("profmem"), "R without memory profiling")
  n <- 5000
  units <- simulated_units(n, seed = 54)
  fit <- short_fit(deforestation(lost ~ x, data = units, interval = "years",
    chains = 2, iter = 300, seed = 55))
  # 300 draws x 5000 units are 1.5e6 numbers; a chunk holds 5e3.
  previous <- options(sylvetra.chunk_size = 5e3)
  on.exit(options(previous))
  # The largest vector of at least 2.5e4 numbers allocated while `code`
  # runs, in numbers (0 if none).
  largest_allocation <- function(code) {
    max(0, allocations_of_at_least(code, 2.5e4))
  }
  # The data hold vectors of 5e3 numbers, a chunk matrix 5e3 and a table
  # of summaries four or five per unit.
  expect_lt(largest_allocation(fitted(fit)), 2.5e4)
  expect_lt(largest_allocation(residuals(fit)), 2.5e4)
  expect_lt(largest_allocation(predict(fit)), 2.6e4)
  expect_lt(largest_allocation(predict(fit, units[1:2000, ], interval = 3)),
    2.6e4)
  # In this process alone (with `mc.cores` set, as MC_CORES sets it, the
  # chunks would run in forked processes, whose results come back whole).
  expect_lt(largest_allocation(suppressWarnings(waic(fit, cores = 1))),
    2.6e4)
  # The pointwise table of loo() holds five numbers per unit.
  expect_lt(largest_allocation(suppressWarnings(loo(fit, cores = 1))),
    5 * n + 100)
  expect_gt(largest_allocation(log_lik(fit)), 1.5e6)
})

test_that("draws x units matrices are allocated once, filled chunk by chunk", {
  skip_if_not(capabilities("profmem"), "R without memory profiling")
  n <- 5000
  units <- simulated_units(n, seed = 56)
  units$growth <- 1 + units$x + rnorm(n)
  loss <- convergence_warnings(deforestation(lost ~ x, data = units,
    interval = "years", chains = 2, iter = 300, seed = 57))$value
  growth <- convergence_warnings(demography(growth ~ x, data = units,
    chains = 2, iter = 300, seed = 58))$value
  previous <- options(sylvetra.chunk_size = 2e4)
  on.exit(options(previous))
  # The allocations of at least a draws x units matrix of numbers (300 x
  # 5000) while `code` runs.
  whole_allocations <- function(code) {
    length(allocations_of_at_least(code, 300 * n))
  }
  cases <- list(
    log_lik_loss = quote(log_lik(loss)),
    linpred_loss = quote(posterior_linpred(loss)),
    epred_loss = quote(posterior_epred(loss)),
    draws_loss = quote(predict(loss, units, interval = 2, summary = FALSE)),
    predict_loss = quote(posterior_predict(loss, seed = 1)),
    log_lik_growth = quote(log_lik(growth)),
    epred_growth = quote(posterior_epred(growth)),
    predict_growth = quote(posterior_predict(growth, seed = 1)))
  for (name in names(cases)) {
    expect_identical(whole_allocations(eval(cases[[name]])), 1L,
      label = name)
  }
  # Filled in chunks, the draws are those of one whole-matrix computation.
  expect_identical(log_lik(loss), with_small_chunks(log_lik(loss)))
  expect_identical(posterior_predict(growth, seed = 1),
    with_small_chunks(posterior_predict(growth, seed = 1)))
  expect_identical(posterior_predict(loss, seed = 1),
    with_small_chunks(posterior_predict(loss, seed = 1)))
})
