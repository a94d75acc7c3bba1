# predict() against hand computations from the stored draws of every chain.

loss_fit <- short_fit(deforestation(
  lost ~ distance_road + elevation + protected, data = forest_loss,
  interval = "years", chains = 2, iter = 300, seed = 11))
growth_fit <- short_fit(demography(
  growth ~ dbh + light + species + (1 + light | plot), data = tree_growth,
  chains = 2, iter = 1000, seed = 12))

# Per draw (row) and plot (column) the effect u_plot[term] of `term` (1 for
# the intercept, 2 for the light slope).
stacked_effects <- function(fit, group, term) {
  index <- match(group, fit$group_levels)
  do.call(rbind, lapply(seq_along(fit$chains), function(k) {
    group_draws(fit, k)[, index, term, drop = FALSE][, , 1]
  }))
}

loss_newdata <- data.frame(distance_road = c(0.2, 1.5, 4, 8),
  elevation = c(1.5, 3, 4.2, 2), protected = c(0, 0, 1, 1),
  years = c(1, 3, 7, 10))
loss_theta <- plogis(stacked(loss_fit, "coefficient_draws") %*%
  t(cbind(1, loss_newdata$distance_road, loss_newdata$elevation,
    loss_newdata$protected)))

test_that("deforestation draws are invlogit(x beta) over all chains", {
  draws <- predict(loss_fit, loss_newdata, interval = 1, summary = FALSE)
  expect_equal(dim(draws), c(300L, 4L))
  expect_equal(draws, loss_theta, ignore_attr = TRUE)
})

test_that("summaries are the mean and equal-tailed quantiles of the draws", {
  for (level in c(0.95, 0.8)) {
    summary <- predict(loss_fit, loss_newdata, interval = 1, level = level)
    tail <- (1 - level) / 2
    expect_named(summary, c("mean", "lower", "upper"))
    expect_equal(summary$mean, colMeans(loss_theta))
    expect_equal(summary$lower, apply(loss_theta, 2, quantile, tail),
      ignore_attr = TRUE)
    expect_equal(summary$upper, apply(loss_theta, 2, quantile, 1 - tail),
      ignore_attr = TRUE)
  }
})

test_that("loss over an interval T is 1 - (1 - theta)^T, row by row", {
  over_years <- 1 - (1 - loss_theta)^rep(loss_newdata$years,
    each = nrow(loss_theta))
  by_column <- predict(loss_fit, loss_newdata, interval = "years",
    summary = FALSE)
  by_vector <- predict(loss_fit, loss_newdata,
    interval = loss_newdata$years, summary = FALSE)
  expect_equal(by_column, over_years, ignore_attr = TRUE)
  expect_identical(by_vector, by_column)
  expect_equal(predict(loss_fit, loss_newdata, interval = 5)$mean,
    colMeans(1 - (1 - loss_theta)^5))
  longer <- predict(loss_fit, loss_newdata, interval = 2)$mean
  expect_true(all(longer > predict(loss_fit, loss_newdata,
    interval = 1)$mean))
})

test_that("new data take their interval from the column the fit took it from", {
  over_years <- predict(loss_fit, loss_newdata, summary = FALSE)
  expect_identical(over_years, predict(loss_fit, loss_newdata,
    interval = "years", summary = FALSE))
  expect_equal(over_years, 1 - (1 - loss_theta)^rep(loss_newdata$years,
    each = nrow(loss_theta)), ignore_attr = TRUE)
  # The units of the fit take their own intervals, also when named.
  own <- predict(loss_fit, summary = FALSE)
  expect_identical(own, predict(loss_fit, interval = "years",
    summary = FALSE))
  expect_equal(unname(colMeans(own)), unname(fitted(loss_fit)))
  expect_equal(predict(loss_fit, forest_loss, summary = FALSE), own,
    ignore_attr = TRUE)
  expect_equal(predict(loss_fit, model.frame(loss_fit), summary = FALSE), own,
    ignore_attr = TRUE)
  expect_equal(posterior_epred(loss_fit, newdata = forest_loss),
    posterior_epred(loss_fit), ignore_attr = TRUE)
  expect_equal(log_lik(loss_fit, newdata = forest_loss), log_lik(loss_fit),
    ignore_attr = TRUE)
  errors <- predictive_error(loss_fit, newdata = forest_loss, seed = 3)
  expect_equal(errors, predictive_error(loss_fit, seed = 3),
    ignore_attr = TRUE)
  # Over each unit's own years the errors average out (0.110 over one year).
  expect_lt(abs(mean(errors)), 0.02)

  # A fit whose units shared one interval gives it to new data; one given
  # as values asks for it.
  shared <- convergence_warnings(deforestation(lost ~ distance_road,
    data = forest_loss, interval = 4, chains = 2, iter = 200,
    seed = 18))$value
  expect_identical(predict(shared, loss_newdata), predict(shared,
    loss_newdata, interval = 4))
  by_values <- convergence_warnings(deforestation(lost ~ distance_road,
    data = forest_loss, interval = forest_loss$years, chains = 2, iter = 200,
    seed = 18))$value
  expect_error(predict(by_values, loss_newdata), paste0("the fit's ",
    "intervals were given as values, not as a column, so new data have ",
    "none: give `interval`"), fixed = TRUE)
  expect_identical(predict(by_values, loss_newdata, interval = "years"),
    predict(by_values, loss_newdata, interval = loss_newdata$years))
  expect_equal(predict(by_values)$mean, unname(fitted(by_values)))
})

test_that("log_lik() of new data is that of their outcome given the draws", {
  labelled <- transform(loss_newdata, lost = c(0, 1, 0, 1))
  labelled$years[2] <- NA
  chance <- 1 - (1 - loss_theta)^rep(labelled$years, each = nrow(loss_theta))
  expected <- log(ifelse(rep(labelled$lost, each = nrow(chance)) == 1,
    chance, 1 - chance))
  values <- log_lik(loss_fit, newdata = labelled)
  expect_equal(values, expected, ignore_attr = TRUE, tolerance = 1e-12)
  expect_true(all(is.na(values[, 2])))
  expect_equal(log_lik(loss_fit, newdata = labelled, interval = 1)[, 1],
    log(1 - loss_theta[, 1]), ignore_attr = TRUE)

  rows <- c(2, 40, 333)
  mixed <- log_lik(growth_fit, newdata = tree_growth[rows, ])
  expect_equal(mixed, log_lik(growth_fit)[, rows], ignore_attr = TRUE,
    tolerance = 1e-12)
  fixed_part <- predict(growth_fit, tree_growth[rows, ],
    random_effects = FALSE, summary = FALSE)
  expect_equal(log_lik(growth_fit, newdata = tree_growth[rows, ],
    random_effects = FALSE), dnorm(rep(tree_growth$growth[rows],
      each = nrow(fixed_part)), fixed_part,
      sqrt(stacked(growth_fit, "variance_draws")[, 1]), log = TRUE),
    ignore_attr = TRUE)
  expect_error(log_lik(growth_fit, newdata = tree_growth, interval = 1),
    "`interval`", fixed = TRUE)
  expect_error(log_lik(loss_fit, newdata = loss_newdata),
    "`newdata` has no column for the outcome `lost`", fixed = TRUE)
})

test_that("a chance of loss below the rounding of 1 - theta keeps its precision", {
  # theta < 1e-16 for every draw: 1 - theta rounds to 1, and the chance of
  # loss over T is T theta to about T theta / 2 relative.
  far <- data.frame(distance_road = 3000, elevation = 3, protected = 1)
  theta <- plogis(drop(stacked(loss_fit, "coefficient_draws") %*% c(1, 3000, 3, 1)))
  expect_lt(max(theta), 1e-16)
  draws <- predict(loss_fit, far, interval = 10, summary = FALSE)
  expect_equal(drop(draws), 10 * theta, tolerance = 1e-12)
})

test_that("without newdata the units of the fit are predicted", {
  per_year <- predict(loss_fit, interval = 1, summary = FALSE)
  expect_equal(dim(per_year), c(300L, nrow(forest_loss)))
  expect_equal(per_year[, 1:3], plogis(stacked(loss_fit,
    "coefficient_draws") %*% t(cbind(1, as.matrix(forest_loss[1:3,
      c("distance_road", "elevation", "protected")])))),
    ignore_attr = TRUE)
  expect_equal(predict(loss_fit, interval = forest_loss$years)$mean,
    unname(fitted(loss_fit)))
})

test_that("rows with a missing covariate or interval give NA, the others not", {
  newdata <- loss_newdata
  newdata$elevation[2] <- NA
  newdata$years[4] <- NA
  summary <- predict(loss_fit, newdata, interval = "years")
  expect_equal(nrow(summary), 4)
  expect_true(all(is.na(summary[c(2, 4), ])))
  expect_equal(summary[c(1, 3), ],
    predict(loss_fit, loss_newdata, interval = "years")[c(1, 3), ])
})

test_that("new data follow the levels and contrasts of the fit's factors", {
  data <- forest_loss
  data$protected <- factor(data$protected, labels = c("no", "yes"))
  fit <- short_fit(deforestation(lost ~ distance_road + protected, data = data,
    interval = "years", chains = 2, iter = 200, seed = 13))
  newdata <- data.frame(distance_road = c(1, 2), protected = "yes")
  expected <- plogis(stacked(fit, "coefficient_draws") %*%
    rbind(1, c(1, 2), 1))
  expect_equal(predict(fit, newdata, interval = 1, summary = FALSE),
    expected, ignore_attr = TRUE)
  expect_equal(predict(fit, transform(newdata, protected = factor(protected)),
    interval = 1, summary = FALSE), expected, ignore_attr = TRUE)

  # A numeric column stands for a factor of the formula through its values.
  fit <- short_fit(deforestation(lost ~ distance_road + factor(protected),
    data = forest_loss, interval = "years", chains = 2, iter = 200, seed = 13))
  expect_equal(predict(fit, data.frame(distance_road = 1, protected = 1),
    interval = 1, summary = FALSE), plogis(stacked(fit, "coefficient_draws") %*% c(1, 1, 1)),
    ignore_attr = TRUE)

  pine <- data.frame(dbh = 20, light = 0.4, species = "pine", plot = "P03")
  expect_equal(predict(growth_fit, pine, random_effects = FALSE,
    summary = FALSE), stacked(growth_fit, "coefficient_draws") %*%
    c(1, 20, 0.4, 0, 1), ignore_attr = TRUE)
})

test_that("the mixed model adds the effects of known groups draw by draw", {
  newdata <- data.frame(dbh = c(25, 40, 30), light = c(0.2, 0.9, 0.5),
    species = c("beech", "oak", "beech"), plot = c("P05", "P05", "P17"))
  fixed <- stacked(growth_fit, "coefficient_draws") %*%
    rbind(1, newdata$dbh, newdata$light, newdata$species == "oak", 0)
  intercepts <- stacked_effects(growth_fit, newdata$plot, 1)
  slopes <- stacked_effects(growth_fit, newdata$plot, 2)
  expected <- fixed + intercepts + slopes * rep(newdata$light,
    each = nrow(fixed))
  expect_equal(predict(growth_fit, newdata, summary = FALSE), expected,
    ignore_attr = TRUE)
  expect_equal(predict(growth_fit, newdata, random_effects = FALSE,
    summary = FALSE), fixed, ignore_attr = TRUE)
  expect_equal(predict(growth_fit)$mean, unname(fitted(growth_fit)))
})

# The effects u = (u0, u1) of a new group in every draw, from rows with
# light 0 and 1 (which give u0 and u0 + u1).
new_group_effects <- function(fit, plot = "new", seed = 4) {
  newdata <- data.frame(dbh = 30, light = c(0, 1), species = "oak",
    plot = plot)
  effects <- predict(fit, newdata, summary = FALSE, seed = seed) -
    predict(fit, newdata, random_effects = FALSE, summary = FALSE)
  cbind(effects[, 1], effects[, 2] - effects[, 1])
}

test_that("a new group gets one effect per draw for all of its rows", {
  newdata <- data.frame(dbh = 30, light = c(0, 1, 0.5, 0),
    species = "oak", plot = c("new", "new", "new", "other"))
  effects <- predict(growth_fit, newdata, summary = FALSE, seed = 4) -
    predict(growth_fit, newdata, random_effects = FALSE, summary = FALSE)
  u <- new_group_effects(growth_fit)
  expect_equal(effects[, 1:2], cbind(u[, 1], u[, 1] + u[, 2]),
    ignore_attr = TRUE)
  expect_equal(effects[, 3], u[, 1] + 0.5 * u[, 2], ignore_attr = TRUE)
  # Another new group gets draws of its own.
  expect_lt(abs(cor(effects[, 1], effects[, 4])), 0.12)

  summary <- predict(growth_fit, newdata, seed = 4)
  known <- predict(growth_fit, transform(newdata, plot = "P05"))
  expect_true(all(summary$upper - summary$lower > known$upper - known$lower))
})

test_that("a new group's effects are N(0, Omega) with the Omega of each draw", {
  # Group-effect covariances set to a strongly correlated Omega, scaled by
  # 1/4 in every other draw and by 4 in the others: the effects whitened by
  # each draw's own Omega must be independent standard normals in both sets.
  omega <- matrix(c(1, 1.2, 1.2, 4), 2)
  fit <- growth_fit
  for (k in seq_along(fit$chains)) {
    n_draws <- nrow(fit$chains[[k]]$random_covariance_draws)
    fit$chains[[k]]$random_covariance_draws <- outer(
      rep(c(0.25, 4), length.out = n_draws), c(omega))
  }
  u <- new_group_effects(fit)
  scale <- rep(c(0.25, 4), length.out = nrow(u) / 2)
  scale <- c(scale, scale)
  root <- chol(omega)
  z <- t(backsolve(root, t(u), transpose = TRUE)) / sqrt(scale)
  for (set in c(0.25, 4)) {
    in_set <- z[scale == set, ]
    expect_lt(max(abs(colMeans(in_set))), 0.15)
    expect_true(all(abs(apply(in_set, 2, sd) - 1) < 0.1))
    expect_lt(abs(cor(in_set[, 1], in_set[, 2])), 0.15)
  }
})

test_that("new-group draws are reproducible from `seed` or set.seed()", {
  newdata <- data.frame(dbh = 30, light = 0.5, species = "oak", plot = "new")
  set.seed(99)
  before <- .Random.seed
  first <- predict(growth_fit, newdata, summary = FALSE, seed = 4)
  expect_identical(.Random.seed, before)
  expect_identical(predict(growth_fit, newdata, summary = FALSE, seed = 4),
    first)
  expect_false(identical(predict(growth_fit, newdata, summary = FALSE,
    seed = 5), first))
  set.seed(3)
  unseeded <- predict(growth_fit, newdata, summary = FALSE)
  set.seed(3)
  expect_identical(predict(growth_fit, newdata, summary = FALSE), unseeded)
})

test_that("a missing group gives NA; the fixed part needs no group", {
  newdata <- data.frame(dbh = 30, light = 0.5, species = "oak",
    plot = c("P01", NA))
  summary <- predict(growth_fit, newdata)
  expect_false(anyNA(summary[1, ]))
  expect_true(all(is.na(summary[2, ])))
  expect_identical(predict(growth_fit, newdata[-4], random_effects = FALSE),
    predict(growth_fit, newdata, random_effects = FALSE))
})

test_that("the fixed demography model predicts x beta", {
  fit <- short_fit(demography(growth ~ dbh + I(light^2), data = tree_growth,
    chains = 2, iter = 200, seed = 14))
  newdata <- data.frame(dbh = c(15, 50), light = c(0.3, 0.8))
  expected <- stacked(fit, "coefficient_draws") %*%
    rbind(1, newdata$dbh, newdata$light^2)
  expect_equal(predict(fit, newdata, summary = FALSE), expected,
    ignore_attr = TRUE)
  expect_identical(predict(fit, newdata, random_effects = FALSE),
    predict(fit, newdata))
})

test_that("terms fitted on the data's own scale keep it for new data", {
  # poly(), scale() and ns() computed on a few new rows alone would give
  # other columns than on the data of the fit.
  formulas <- list(growth ~ poly(dbh, 2) + scale(light),
    growth ~ splines::ns(dbh, 3) + light,
    growth ~ dbh + (1 + scale(light) | plot))
  rows <- c(3, 40, 41, 200)
  for (formula in formulas) {
    fit <- convergence_warnings(demography(formula, data = tree_growth,
      chains = 1, iter = 200, seed = 15))$value
    expect_equal(predict(fit, tree_growth[rows, ], summary = FALSE),
      predict(fit, summary = FALSE)[, rows], ignore_attr = TRUE,
      label = deparse1(formula))
  }
})

test_that("without newdata rows left out by na.exclude come back as NA", {
  data <- tree_growth
  data$dbh[c(2, 5)] <- NA
  fit <- short_fit(demography(growth ~ dbh + light, data = data, chains = 2,
    iter = 200, seed = 15, na.action = na.exclude))
  summary <- predict(fit)
  expect_equal(nrow(summary), nrow(data))
  expect_true(all(is.na(summary[c(2, 5), ])))
  expect_equal(summary$mean, unname(fitted(fit)))
  expect_equal(dim(predict(fit, summary = FALSE)), c(200L, nrow(data)))
})

test_that("a raster is predicted cell by cell like a data frame of its cells", {
  skip_if_not_installed("terra")
  cells <- forest_landscape[forest_landscape$x < 2 &
    forest_landscape$y < 1.5, ]
  cells$years <- rep(c(1, 4, 10), length.out = nrow(cells))
  cells$elevation[2] <- NA
  raster <- terra::rast(cells, type = "xyz")
  expect_equal(dim(raster)[1:2], c(3, 4))

  map <- predict(loss_fit, raster, interval = "years", level = 0.9)
  expect_s4_class(map, "SpatRaster")
  expect_named(map, c("mean", "lower", "upper"))
  expect_true(terra::compareGeom(map, raster))
  frame <- terra::as.data.frame(raster, na.rm = FALSE)
  expected <- predict(loss_fit, frame, interval = "years", level = 0.9)
  expect_equal(sum(is.na(expected$mean)), 1)
  expect_equal(terra::values(map), as.matrix(expected), ignore_attr = TRUE)

  per_year <- predict(loss_fit, raster[[c("elevation", "protected",
    "distance_road")]], interval = 1)
  expect_equal(terra::values(per_year[["mean"]])[, 1],
    predict(loss_fit, frame, interval = 1)$mean)
  # The raster's layer named as the fit's interval column is its interval.
  expect_equal(terra::values(predict(loss_fit, raster, level = 0.9)),
    terra::values(map))
})

test_that("a model without covariates maps onto the grid of the raster", {
  skip_if_not_installed("terra")
  fit <- short_fit(deforestation(lost ~ 1, data = forest_loss,
    interval = "years", chains = 2, iter = 200, seed = 17))
  raster <- terra::rast(forest_landscape[c(1:3, 41:43), ], type = "xyz")
  map <- predict(fit, raster, interval = 3)
  expect_true(terra::compareGeom(map, raster))
  expected <- predict(fit, data.frame(row = 1), interval = 3)
  expect_equal(unique(terra::values(map)), as.matrix(expected),
    ignore_attr = TRUE)
})

test_that("a numeric raster layer stands for a factor of the fit", {
  skip_if_not_installed("terra")
  data <- transform(forest_loss, protected = factor(protected))
  fit <- short_fit(deforestation(lost ~ distance_road + protected,
    data = data, interval = "years", chains = 2, iter = 200, seed = 16))
  cells <- forest_landscape[forest_landscape$x > 11 &
    forest_landscape$x < 13 & forest_landscape$y > 10 &
    forest_landscape$y < 12, ]
  raster <- terra::rast(cells, type = "xyz")
  expect_setequal(terra::values(raster[["protected"]])[, 1], c(0, 1))
  map <- predict(fit, raster, interval = 1)
  frame <- terra::as.data.frame(raster)
  expected <- colMeans(plogis(stacked(fit, "coefficient_draws") %*%
    rbind(1, frame$distance_road, frame$protected)))
  expect_equal(terra::values(map[["mean"]])[, 1], expected)
})

test_that("bad arguments are rejected with a message naming them", {
  skip_if_not_installed("terra")
  raster <- terra::rast(forest_landscape[, c("x", "y", "elevation")],
    type = "xyz")
  newdata <- data.frame(dbh = 30, light = 0.5, species = "oak", plot = "P01")
  cases <- list(
    list(quote(predict(loss_fit, loss_newdata[c("elevation", "years")])),
      "`newdata` has no column for the covariate(s) `distance_road`, `protected` of the model"),
    list(quote(predict(loss_fit, raster)),
      "`newdata` has no layer named `distance_road`, `protected`"),
    list(quote(predict(growth_fit, newdata[-4])),
      "`newdata` has no grouping variable `plot` (or use `random_effects = FALSE`)"),
    list(quote(predict(growth_fit, newdata[-2], random_effects = FALSE)),
      "`newdata` has no column for the covariate(s) `light` of the model"),
    list(quote(predict(growth_fit, transform(newdata, species = "ash"))),
      "`species` in `newdata` has the level(s) \"ash\", which the fit did not see; its levels are \"beech\", \"oak\", \"pine\""),
    list(quote(predict(loss_fit, as.list(loss_newdata))),
      "`newdata` must be NULL, a data frame or a SpatRaster"),
    list(quote(predict(growth_fit, as.matrix(newdata))),
      "`newdata` must be NULL or a data frame"),
    list(quote(predict(loss_fit, loss_newdata, interval = "duration")),
      "`interval` must be a number or the name of a column of `newdata`, not \"duration\""),
    list(quote(predict(loss_fit, interval = "duration")),
      "`interval` must be a number or the name of a column of `newdata`, not \"duration\""),
    list(quote(predict(loss_fit, loss_newdata[-4])),
      "`newdata` has no column `years`, the interval of the fit: add it, or give `interval` (a number, one per row or the name of a column; 1 for the chance of loss per unit of time)"),
    list(quote(posterior_epred(loss_fit, loss_newdata[-4])),
      "`newdata` has no column `years`, the interval of the fit"),
    list(quote(predict(loss_fit, raster[[c(1, 1, 1)]] |>
      stats::setNames(c("distance_road", "elevation", "protected")))),
      "`newdata` has no layer `years`, the interval of the fit: add it, or give `interval` (a number, one per row or the name of a layer; 1 for the chance of loss per unit of time)"),
    list(quote(predict(loss_fit, loss_newdata, interval = c(1, 2))),
      "`interval` must be positive and finite, with one value or 4 (one per row)"),
    list(quote(predict(loss_fit, loss_newdata, interval = 0)),
      "`interval` must be positive and finite, with one value or 4 (one per row)"),
    list(quote(predict(loss_fit, loss_newdata, interval = Inf)),
      "`interval` must be positive and finite, with one value or 4 (one per row)"),
    list(quote(predict(loss_fit, raster, interval = "years")),
      "`newdata` has no layer named `distance_road`, `protected`"),
    list(quote(predict(loss_fit, c(raster, raster * 0, raster * 0) |>
      stats::setNames(c("distance_road", "elevation", "protected")),
      interval = "years")),
      "`interval` must be a number or the name of a layer of the raster, not \"years\""),
    list(quote(predict(loss_fit, c(raster, raster * 0, raster * 0) |>
      stats::setNames(c("distance_road", "elevation", "protected")),
      interval = c(1, 2))),
      "`interval` must be a single positive number or the name of a layer of the raster"),
    list(quote(predict(loss_fit, raster, summary = FALSE)),
      "`summary` must be TRUE for a raster"),
    list(quote(predict(loss_fit, loss_newdata, level = 95)),
      "`level` must be a single probability between 0 and 1"),
    list(quote(predict(growth_fit, newdata, summary = NA)),
      "`summary` must be TRUE or FALSE"),
    list(quote(predict(growth_fit, newdata, random_effects = "no")),
      "`random_effects` must be TRUE or FALSE"),
    list(quote(predict(growth_fit, newdata, seed = -1)),
      "`seed` must be NULL or a single whole number in 0 ... 2^32 - 1"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})
