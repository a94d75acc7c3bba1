# K-fold cross-validation refits the model without each fold and scores
# the fold by the refit's predictive density.

test_that("kfold() scores held-out rows as loo() approximates them", {
  fit <- demography(growth ~ dbh + light, data = tree_growth, seed = 9,
    progress = FALSE)
  ten <- kfold(fit, K = 10)
  expect_s3_class(ten, "kfold")
  expect_identical(dim(ten$pointwise), c(nobs(fit), 2L))
  # The in-sample log predictive density is higher by p_loo (about 4):
  # scoring the fold's own fit would land there.
  approximate <- loo(fit)$estimates["elpd_loo", "Estimate"]
  expect_lt(abs(ten$estimates["elpd_kfold", "Estimate"] - approximate), 1.5)
  expect_identical(kfold(fit, K = 10)$pointwise, ten$pointwise)
  expect_identical(sort(unique(attr(ten, "folds"))), 1:10)
})

test_that("kfold() takes the folds given, also for the deforestation model", {
  fit <- deforestation(lost ~ distance_road, data = forest_loss,
    interval = "years", seed = 3, progress = FALSE)
  folds <- rep(1:2, length.out = nobs(fit))
  two <- kfold(fit, K = 2, folds = folds)
  expect_identical(attr(two, "folds"), folds)
  expect_true(all(is.finite(two$pointwise[, "elpd_kfold"])))
  expect_true(all(two$pointwise[, "elpd_kfold"] < 0))
})

test_that("kfold() refuses folds that do not fit its observations", {
  fit <- demography(growth ~ dbh, data = tree_growth, seed = 2,
    progress = FALSE)
  n <- nobs(fit)
  cases <- list(
    list(args = list(K = 1), message = "`K` must be"),
    list(args = list(K = n + 1), message = "`K` must be"),
    list(args = list(K = 2, folds = rep(1, n)), message = "`folds` must be"),
    list(args = list(K = 2, folds = rep(1:2, length.out = n - 1)),
      message = "`folds` must be"),
    list(args = list(K = 2, extra = 1), message = "extra"))
  for (case in cases) {
    expect_error(do.call(kfold, c(list(fit), case$args)), case$message,
      fixed = TRUE)
  }
})
