# The mixed model's group effects: a default fit keeps only each chain's
# last draw of them and draws them again from their conditional posterior
# given each retained draw; `keep_group_draws = TRUE` keeps the chains' own.

effects_fit <- function(...) {
  demography(growth ~ dbh + light + (1 + light | plot), data = tree_growth,
    chains = 2, iter = 1000, seed = 31, ...)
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
    as.numeric(object.size(kept)) - 0.9 * 2 * 1000 * 24 * 2 * 8)

  exact <- demography(growth ~ dbh + light + (1 + light | plot),
    data = tree_growth, chains = 1, iter = 100, seed = 32, engine = "exact")
  expect_null(exact$chains[[1]]$random_effect_draws)
  expect_identical(dim(exact$chains[[1]]$last_random_effects), c(24L, 2L))
})

test_that("regenerated draws are the same however they are asked for", {
  all <- group_draws(regenerated, 2)
  expect_identical(dim(all), c(1000L, 24L, 2L))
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
  # With about 1000 effective draws each, the means differ by a few
  # hundredths of a posterior standard deviation.
  expect_lt(max(abs(colMeans(again) - colMeans(own)) / scale), 0.2)
  expect_true(all(abs(apply(again, 2, sd) / scale - 1) < 0.2))
  expect_equal(unlist(ranef(regenerated)), unlist(ranef(kept)),
    tolerance = 0.1)
  expect_equal(fitted(regenerated), fitted(kept))
  expect_equal(dic(regenerated, type = "plugin")[["DIC"]],
    dic(kept, type = "plugin")[["DIC"]], tolerance = 0.01)
})
