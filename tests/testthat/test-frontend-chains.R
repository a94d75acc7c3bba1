# Chains: one native call each with a seed and a start drawn before
# dispatch, reproducible from `seed` or set.seed(), identical under a
# parallel plan, with progress and verbose output, and continued by
# update().

fit_loss <- function(chains = 2, iter = 200, seed = 21, ...) {
  short_fit(deforestation(lost ~ distance_road + elevation,
    data = forest_loss, interval = "years", chains = chains, iter = iter,
    seed = seed, ...))
}

fit_mixed <- function(chains = 2, iter = 200, seed = 22, ...) {
  short_fit(demography(growth ~ dbh + light + (1 + light | plot),
    data = tree_growth, chains = chains, iter = iter, seed = seed, ...))
}

# The chain that the model's sampler gives for the fit's data and prior
# from the given seed and starting arguments, but for the demography
# samplers' fitted means, which a fit does not keep.
native_chain <- function(fit, start, seed, iterations, burn_in) {
  arguments <- c(sylvetra:::shared_native_arguments(fit), start,
    list(iterations = iterations, thinning = fit$settings$thin,
      burn_in = burn_in, seed = seed))
  sampler <- sylvetra:::native_sampler(sylvetra:::model_name(fit))
  utils::capture.output(chain <- do.call(sampler, arguments))
  chain$fitted_mean <- NULL
  chain
}

test_that("each chain is one native call with its own seed and start", {
  fits <- list(fit_loss(chains = 3), fit_mixed(chains = 3),
    short_fit(demography(growth ~ dbh, data = tree_growth, chains = 3,
      iter = 200, seed = 23)))
  for (fit in fits) {
    expect_length(unique(fit$seeds), 3)
    expect_length(unique(fit$starts), 3)
    for (k in 1:3) {
      expect_identical(fit$chains[[k]], native_chain(fit, fit$starts[[k]],
        fit$seeds[k], iterations = 200, burn_in = 100))
    }
  }
})

test_that("a seed makes a fit reproducible and leaves R's generator alone", {
  set.seed(1)
  before <- .Random.seed
  first <- fit_loss(seed = 7)
  expect_identical(.Random.seed, before)
  expect_identical(fit_loss(seed = 7)$chains, first$chains)
  expect_false(identical(fit_loss(seed = 8)$chains, first$chains))
})

test_that("every seed in 0 ... 2^32 - 1 seeds R's generator as set.seed() does, one to one", {
  state_of <- function(seed) sylvetra:::with_seed(seed, .Random.seed)
  # set.seed() takes the seeds from 2^31 on as negative integers.
  cases <- list(c(0, 0L), c(1, 1L), c(2^31 - 2, 2147483646L),
    c(2^31 - 1, 2147483647L), c(2^31 + 5, -2147483643L), c(2^32 - 1, -1L))
  for (case in cases) {
    set.seed(case[[2]], kind = "Mersenne-Twister", normal.kind = "Inversion",
      sample.kind = "Rejection")
    expect_identical(state_of(case[[1]]), .Random.seed,
      label = format(case[[1]], scientific = FALSE))
  }
  # 2^31 is NA as an integer, which set.seed() refuses.
  expect_false(any(vapply(c(0, 1, 2^32 - 1), function(seed) {
    identical(state_of(2^31), state_of(seed))
  }, logical(1))))
  seeds_of <- function(seed) sylvetra:::plan_chains(seed, 4, function() 0)$seeds
  expect_false(identical(seeds_of(2^31 + 6), seeds_of(7)))
  expect_false(identical(seeds_of(2^31 - 1), seeds_of(0)))
})

test_that("without a seed the chains come from R's generator", {
  set.seed(3)
  first <- fit_loss(seed = NULL)
  set.seed(3)
  second <- fit_loss(seed = NULL)
  expect_identical(second$chains, first$chains)
  expect_identical(second$seeds, first$seeds)
  set.seed(4)
  expect_false(identical(fit_loss(seed = NULL)$seeds, first$seeds))
})

test_that("the chains start dispersed around the posterior mode", {
  fit <- fit_loss(chains = 16, iter = 100)
  estimate <- fit$posterior_mode
  root <- t(chol(estimate$covariance))
  standardised <- vapply(fit$starts, function(start) {
    forwardsolve(root, start$start - estimate$coefficients)
  }, double(3))
  # Normal draws with four times the covariance: a root mean square of 2.
  expect_gt(sqrt(mean(standardised^2)), 1.6)
  expect_lt(sqrt(mean(standardised^2)), 2.4)
  expect_lt(abs(mean(standardised)), 0.6)
})

test_that("chains are the same under a multisession plan", {
  skip_if_not_installed("future")
  sequential <- list(fit_loss(), fit_mixed())
  previous <- future::plan(future::multisession, workers = 2)
  expect_equal(future::nbrOfWorkers(), 2)
  parallel <- tryCatch(list(fit_loss(), fit_mixed()),
    finally = future::plan(previous))
  for (k in seq_along(sequential)) {
    expect_identical(parallel[[k]]$chains, sequential[[k]]$chains)
  }
})

test_that("progress shows a bar across chains unless turned off", {
  # Short chains warn that they have not converged; that is all they say.
  expect_silent(convergence_warnings(fit_loss(progress = FALSE)))
  bar <- utils::capture.output(fit <- fit_loss(progress = TRUE),
    type = "message")
  expect_match(paste(bar, collapse = ""), "100%", fixed = TRUE)
})

test_that("verbose shows the sampler's own progress", {
  output <- utils::capture.output(fit_loss(chains = 1, iter = 100,
    verbose = TRUE))
  expect_identical(output[2],
    "Running the Gibbs sampler. It may be long, please keep cool :)")
  progress_lines <- grep("%, mean accept. rate=", output, fixed = TRUE,
    value = TRUE)
  expect_length(progress_lines, 10)
  expect_match(progress_lines[10], "^\\*{10}:100\\.0%, mean accept\\. rate=")
  expect_silent(convergence_warnings(fit_loss(chains = 1, iter = 100,
    verbose = FALSE)))
})

test_that("update() continues every chain from its last draw", {
  fit <- fit_loss()
  continued <- short_fit(update(fit, iter = 150, seed = 9))
  expect_identical(continued$settings$n_retained, 150L)
  for (k in 1:2) {
    old <- fit$chains[[k]]
    start <- list(start = unname(old$coefficient_draws[100, ]),
      proposal_scale = old$proposal_scale)
    expect_identical(continued$chains[[k]], native_chain(fit, start,
      continued$seeds[k], iterations = 150, burn_in = 0))
  }
  # Without burn-in the tuned scale is kept.
  expect_identical(continued$proposal_scale, fit$proposal_scale)

  mixed <- fit_mixed()
  continued_mixed <- short_fit(update(mixed, iter = 100, seed = 9))
  for (k in 1:2) {
    old <- mixed$chains[[k]]
    start <- list(start_coefficients = unname(old$coefficient_draws[100, ]),
      start_random_effects = old$last_random_effects,
      start_random_covariance = matrix(old$random_covariance_draws[100, ], 2),
      start_variance = old$variance_draws[100])
    expect_identical(continued_mixed$chains[[k]], native_chain(mixed, start,
      continued_mixed$seeds[k], iterations = 100, burn_in = 0))
  }
})

test_that("a saved fit holds its data once and works when read back", {
  set.seed(5)
  n <- 5000
  data <- data.frame(x = rnorm(n), z = runif(n))
  data$y <- 1 + 0.5 * data$x - data$z + rnorm(n)
  regression <- convergence_warnings(demography(y ~ x + z, data = data,
    chains = 2, iter = 300, seed = 7))$value
  size <- function(object) length(serialize(object, NULL))
  # The design alone is 120 kB; the other fields, but for the user's data
  # frame (kept as rstanarm keeps it), are small.
  expect_identical(regression$data, data)
  expect_lt(size(regression), size(regression$model) + size(data) +
    size(regression$sampler_data) + size(regression$chains) + 1e4)
  # The chains hold no vector of the units' length.
  expect_lt(size(regression$chains), size(regression$sampler_data$response))

  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  for (fit in list(regression, convergence_warnings(fit_mixed())$value,
                   convergence_warnings(fit_loss())$value)) {
    saveRDS(fit, file)
    back <- readRDS(file)
    expect_identical(fitted(back), fitted(fit))
    expect_identical(predict(back), predict(fit))
    expect_identical(convergence_warnings(update(back, iter = 100,
      seed = 3))$value$chains, convergence_warnings(update(fit, iter = 100,
        seed = 3))$value$chains)
  }
  saveRDS(regression, file)
  expect_identical(loo(readRDS(file)), loo(regression))
})

test_that("update() appends the new draws and derives its seeds", {
  fit <- fit_loss()
  continued <- short_fit(update(fit, iter = 150, seed = 9))
  appended <- short_fit(update(fit, iter = 150, seed = 9, append = TRUE))
  expect_identical(appended$settings$n_retained, 250L)
  expect_identical(appended$settings$iter, 350L)
  for (k in 1:2) {
    expect_identical(appended$chains[[k]]$coefficient_draws,
      rbind(fit$chains[[k]]$coefficient_draws,
        continued$chains[[k]]$coefficient_draws))
    expect_identical(appended$chains[[k]]$deviance_draws,
      c(fit$chains[[k]]$deviance_draws, continued$chains[[k]]$deviance_draws))
  }
  expect_identical(dim(posterior::as_draws_array(appended)), c(250L, 2L, 3L))

  mixed <- fit_mixed()
  appended_mixed <- short_fit(update(mixed, iter = 100, seed = 9,
    append = TRUE))
  new <- short_fit(update(mixed, iter = 100, seed = 9))
  # The appended chains' group effects continue from the new run's last
  # draw, and the draws of the first run's draws are the same as before.
  for (k in 1:2) {
    expect_identical(appended_mixed$chains[[k]]$last_random_effects,
      new$chains[[k]]$last_random_effects)
    expect_identical(dim(group_draws(appended_mixed, k)), c(200L, 24L, 2L))
    expect_identical(group_draws(appended_mixed, k, draws = 1:100),
      group_draws(mixed, k))
  }
  # The fitted values average over the draws of both runs.
  expect_equal(unname(fitted(appended_mixed)),
    colMeans(posterior_epred(appended_mixed)), ignore_attr = TRUE)

  # A seeded fit continues reproducibly without a new seed; an unseeded one
  # draws its continuation seeds from R's generator.
  expect_identical(short_fit(update(fit, iter = 100))$chains,
    short_fit(update(fit, iter = 100))$chains)
  expect_false(identical(short_fit(update(fit, iter = 100))$seeds,
    fit$seeds))
  unseeded <- fit_loss(seed = NULL)
  set.seed(5)
  first <- short_fit(update(unseeded, iter = 100))
  set.seed(5)
  expect_identical(short_fit(update(unseeded, iter = 100))$chains,
    first$chains)
})

n_chains_of <- function(fit) length(fit$chains)

test_that("update() with a formula fits again with the call's data and settings", {
  fit <- short_fit(deforestation(lost ~ distance_road + elevation,
    data = forest_loss, interval = "years", chains = 2, iter = 200,
    seed = 21))
  smaller <- short_fit(deforestation(lost ~ distance_road,
    data = forest_loss, interval = "years", chains = 2, iter = 200,
    seed = 21))
  expect_identical(short_fit(update(fit, . ~ . - elevation))$chains,
    smaller$chains)
  one_chain <- short_fit(update(fit, formula. = . ~ . - elevation,
    chains = 1))
  expect_identical(one_chain$chains, short_fit(deforestation(
    lost ~ distance_road, data = forest_loss, interval = "years",
    chains = 1, iter = 200, seed = 21))$chains)
  expect_equal(one_chain$formula, lost ~ distance_road,
    ignore_formula_env = TRUE)
  # A formula by position beside named settings, as lm's update() takes it.
  longer <- short_fit(update(fit, . ~ . - elevation, iter = 300,
    seed = 21))
  expect_identical(longer$chains, short_fit(update(smaller,
    formula. = . ~ ., iter = 300))$chains)
  expect_identical(longer$settings$iter, 300L)

  mixed <- short_fit(demography(growth ~ dbh + light + (1 + light | plot),
    data = tree_growth, chains = 1, iter = 100, seed = 22))
  without_dbh <- short_fit(update(mixed, . ~ . - dbh))
  expect_s3_class(without_dbh, "sylvetra_demography_mixed")
  expect_identical(names(fixef(without_dbh)), c("(Intercept)", "light"))
  expect_s3_class(short_fit(update(mixed, . ~ dbh + light)),
    "sylvetra_demography_fixed")

  # Settings of the model alone, as for lm() and rstanarm: new data or
  # chains, with the formula of the fit.
  first_rows <- forest_loss[1:200, ]
  expect_identical(short_fit(update(fit, data = first_rows))$chains,
    short_fit(deforestation(lost ~ distance_road + elevation,
      data = first_rows, interval = "years", chains = 2, iter = 200,
      seed = 21))$chains)
  expect_identical(n_chains_of(short_fit(update(fit, chains = 1))), 1L)
  # A fit made inside a function is found again there.
  refit_inside <- function() {
    few <- tree_growth[1:200, ]
    fit <- demography(growth ~ light, data = few, chains = 1, iter = 100)
    update(fit, . ~ . + dbh)
  }
  expect_identical(nobs(short_fit(refit_inside())), 200L)
})
