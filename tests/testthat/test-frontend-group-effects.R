# The mixed model's group effects: a default fit keeps only each chain's
# last draw of them and draws them again from their conditional posterior
# given each retained draw; `keep_group_draws = TRUE` keeps the chains' own.

# 30 groups of 15 with a clear random intercept and slope.
effects_data <- local({
  set.seed(41)
  group <- rep(sprintf("g%02d", 1:30), each = 15)
  x <- rnorm(450)
  index <- rep(1:30, each = 15)
  intercepts <- rnorm(30, 0, 1)
  slopes <- rnorm(30, 0, 0.5)
  data.frame(group, x, y = 2 + 0.5 * x + intercepts[index] +
    slopes[index] * x + rnorm(450, 0, 0.7))
})
effects_fit <- function(...) {
  demography(y ~ x + (1 + x | group), data = effects_data, chains = 2,
    iter = 2000, seed = 31, ...)
}
regenerated <- effects_fit()
kept <- effects_fit(keep_group_draws = TRUE)

test_that("a default fit keeps the chains' last group effects and not their draws", {
  for (k in 1:2) {
    own <- kept$chains[[k]]$random_effect_draws
    chain <- regenerated$chains[[k]]
    expect_null(chain$random_effect_draws)
    expect_identical(chain$last_random_effects, own[1000, , ])
    for (name in c("coefficient_draws", "random_covariance_draws",
      "variance_draws", "deviance_draws", "fitted_mean")) {
      expect_identical(chain[[name]], kept$chains[[k]][[name]], info = name)
    }
    expect_identical(group_draws(kept, k), own)
  }
  expect_lt(as.numeric(object.size(regenerated)),
    as.numeric(object.size(kept)) - 0.9 * 2 * 1000 * 30 * 2 * 8)

  exact <- short_fit(demography(y ~ x + (1 + x | group), data = effects_data,
    chains = 1, iter = 100, seed = 32, engine = "exact"))
  expect_null(exact$chains[[1]]$random_effect_draws)
  expect_identical(dim(exact$chains[[1]]$last_random_effects), c(30L, 2L))
})

test_that("regenerated draws are the same however they are asked for", {
  all <- group_draws(regenerated, 2)
  expect_identical(dim(all), c(1000L, 30L, 2L))
  expect_identical(group_draws(regenerated, 2), all)
  expect_identical(group_draws(regenerated, 2, groups = c(7L, 3L),
    draws = c(900L, 2L)), all[c(900, 2), c(7, 3), , drop = FALSE])
  expect_false(identical(group_draws(regenerated, 1), all))

  whole <- log_lik(regenerated)
  previous <- options(sylvetra.chunk_size = 2000 * 7)
  on.exit(options(previous))
  expect_identical(log_lik(regenerated), whole)
  expect_identical(ranef(regenerated), ranef(regenerated))
})

test_that("regenerated draws have the posterior of the chains' own draws", {
  pooled <- function(fit) rbind(matrix(group_draws(fit, 1), 1000),
    matrix(group_draws(fit, 2), 1000))
  own <- pooled(kept)
  again <- pooled(regenerated)
  scale <- apply(own, 2, sd)
  # Two fits' own draws, seeded differently, differ by at most 0.10
  # posterior standard deviations in their means and 7 % in their standard
  # deviations; a residual variance 30 % off, a reference point 0.1 off or
  # a doubled covariance in the regeneration give 0.30 to 0.52 and 6 to 15 %.
  expect_lt(max(abs(colMeans(again) - colMeans(own)) / scale), 0.2)
  expect_lt(max(abs(apply(again, 2, sd) / scale - 1)), 0.12)
  expect_equal(fitted(regenerated), fitted(kept), tolerance = 0.01)
  expect_equal(unname(fitted(regenerated)), predict(regenerated)$mean)
  expect_equal(dic(regenerated, type = "plugin")[["DIC"]],
    dic(kept, type = "plugin")[["DIC"]], tolerance = 0.01)
})
