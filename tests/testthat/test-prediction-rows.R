# Predictions formed in compiled blocks of rows, against the draws and
# summaries written out in plain R; rstanarm's and lme4's arguments; the
# draws a map takes by default.

loss_fit <- short_fit(deforestation(
  lost ~ distance_road + elevation + protected, data = forest_loss,
  interval = "years", chains = 2, iter = 150, seed = 81))
fixed_fit <- short_fit(demography(growth ~ dbh + light + offset(dbh / 10),
  data = tree_growth, chains = 2, iter = 150, seed = 82))
mixed_fit <- short_fit(demography(growth ~ dbh + light + (1 + light | plot),
  data = tree_growth, chains = 2, iter = 150, seed = 83))

loss_rows <- data.frame(distance_road = c(0.2, 1.5, NA, 8, 3),
  elevation = c(1.5, 3, 4.2, 2, 2.5), protected = c(0, 1, 1, 0, 1),
  years = c(1, 3, 7, 10, 2))
growth_rows <- data.frame(dbh = c(12, 30, 45, NA, 20),
  light = c(0.1, 0.5, 0.9, 0.3, 0.6), plot = c("P01", "P07", "P01", "P02",
    NA))

# The draws of the old formulas: x beta (plus the offset or u_g . w), the
# chance of loss over the interval.
plain_draws <- function(fit, rows) {
  beta <- stacked(fit, "coefficient_draws")
  x <- cbind(1, as.matrix(rows[, setdiff(colnames(beta)[-1], "(Intercept)"),
    drop = FALSE]))
  eta <- beta %*% t(x)
  if (inherits(fit, "sylvetra_deforestation")) {
    return(1 - (1 - plogis(eta))^rep(rows$years, each = nrow(eta)))
  }
  if (inherits(fit, "sylvetra_demography_fixed")) {
    return(eta + rep(rows$dbh / 10, each = nrow(eta)))
  }
  group <- match(rows$plot, fit$group_levels)
  u <- lapply(1:2, function(term) do.call(rbind, lapply(seq_along(fit$chains),
    function(k) group_draws(fit, k)[, group, term, drop = FALSE][, , 1])))
  eta + u[[1]] + u[[2]] * rep(rows$light, each = nrow(eta))
}

plain_summaries <- function(draws, level, extra = FALSE, cut = 0.3) {
  tail <- (1 - level) / 2
  result <- cbind(colMeans(draws),
    apply(draws, 2, quantile, tail, type = 7, na.rm = TRUE),
    apply(draws, 2, quantile, 1 - tail, type = 7, na.rm = TRUE))
  if (extra) result <- cbind(result, apply(draws, 2, sd), colMeans(draws > cut))
  result[!is.finite(result[, 1]), ] <- NA
  result
}

test_that("predictions of every model are those of the plain formulas", {
  cases <- list(
    list(fit = loss_fit, rows = loss_rows, args = list(interval = "years",
      sd = TRUE, threshold = 0.3, level = 0.8), extra = TRUE),
    list(fit = loss_fit, rows = loss_rows, args = list(interval = "years"),
      extra = FALSE),
    list(fit = fixed_fit, rows = growth_rows, args = list(level = 0.5),
      extra = FALSE),
    list(fit = mixed_fit, rows = growth_rows, args = list(), extra = FALSE))
  for (case in cases) {
    draws <- plain_draws(case$fit, case$rows)
    expect_equal(do.call(predict, c(list(case$fit, case$rows,
      summary = FALSE), case$args[names(case$args) == "interval"])),
      draws, ignore_attr = TRUE, tolerance = 1e-12)
    summaries <- do.call(predict, c(list(case$fit, case$rows), case$args))
    expect_equal(unname(as.matrix(summaries)), unname(plain_summaries(draws,
      case$args$level %||% 0.95, case$extra)), tolerance = 1e-12)
    expect_equal(which(is.na(summaries$mean)), which(is.na(draws[1, ])))
  }
  # The chance of loss over each unit's own interval, averaged over draws.
  units <- plain_draws(loss_fit, forest_loss)
  expect_equal(fitted(loss_fit), colMeans(units), ignore_attr = TRUE,
    tolerance = 1e-12)
  expect_equal(predict(loss_fit)$upper, apply(units, 2, quantile, 0.975),
    tolerance = 1e-12)
})

test_that("predictions do not depend on the number of threads", {
  rows <- loss_rows[rep(c(1, 2, 4, 5), 250), ]
  on.exit(sylvetra:::share_transform_cores(parallelly::availableCores(), 1))
  results <- lapply(c(1, 3), function(cores) {
    sylvetra:::share_transform_cores(cores, 1)
    list(predict(loss_fit, rows, interval = "years", sd = TRUE,
      threshold = 0.1), predict(mixed_fit, growth_rows[rep(1:3, 400), ]),
      posterior_epred(loss_fit, rows, interval = "years"))
  })
  expect_identical(results[[1]], results[[2]])
})

test_that("predictions take all the cores under a parallel future plan", {
  skip_if_not(parallelly::supportsMulticore(), "no forked workers here")
  # A multicore plan starts no process until a future is created.
  plan <- future::plan(future::multicore, workers = 3)
  on.exit({
    future::plan(plan)
    sylvetra:::share_transform_cores(parallelly::availableCores(), 1)
  })
  sylvetra:::share_transform_cores(6, 1)
  record <- new.env()
  record$threads <- integer()
  suppressMessages(trace(sylvetra:::predictor_rows,
    where = asNamespace("sylvetra"), print = FALSE, tracer = bquote(assign(
      "threads", c(.(record)$threads, threads), envir = .(record)))))
  on.exit(suppressMessages(untrace(sylvetra:::predictor_rows,
    where = asNamespace("sylvetra"))), add = TRUE)
  predict(loss_fit, loss_rows)
  posterior_epred(mixed_fit, growth_rows)
  expect_identical(unique(record$threads), 6L)
})

test_that("rstanarm's draws and ndraws and lme4's re.form are accepted", {
  n <- nrow(stacked(mixed_fit, "coefficient_draws"))
  spaced <- unique(round(seq(1, n, length.out = 20)))
  full <- posterior_epred(mixed_fit, growth_rows[1:3, ])
  cases <- list(
    list(quote(posterior_epred(mixed_fit, growth_rows[1:3, ], ndraws = 20)),
      full[spaced, ]),
    list(quote(posterior_linpred(mixed_fit, newdata = growth_rows[1:3, ],
      draws = 20)), full[spaced, ]),
    list(quote(predict(mixed_fit, growth_rows[1:3, ], summary = FALSE,
      ndraws = 20)), full[spaced, ]),
    list(quote(posterior_epred(mixed_fit, growth_rows, re.form = NA)),
      posterior_epred(mixed_fit, growth_rows, random_effects = FALSE)),
    list(quote(predict(mixed_fit, growth_rows, re.form = ~0)),
      predict(mixed_fit, growth_rows, random_effects = FALSE)),
    list(quote(posterior_epred(loss_fit, loss_rows, interval = 2,
      draws = 20, re.form = NA)),
      posterior_epred(loss_fit, loss_rows, interval = 2)[spaced, ]),
    list(quote(posterior_linpred(loss_fit, newdata = loss_rows,
      ndraws = Inf)), posterior_linpred(loss_fit, newdata = loss_rows)))
  for (case in cases) expect_equal(eval(case[[1]]), case[[2]])
  expect_equal(dim(posterior_predict(fixed_fit, draws = 7, seed = 1)),
    c(7L, nrow(tree_growth)))
  expect_equal(dim(posterior_predict(loss_fit, ndraws = 7, seed = 1)),
    c(7L, nrow(forest_loss)))
  for (case in list(
    list(quote(posterior_predict(mixed_fit, re.form = ~ (1 | plot))),
      "`re.form` must be NULL (with the group effects), NA or ~0"),
    list(quote(posterior_epred(mixed_fit, ndraws = 5, draws = 6)),
      "`draws` must be NULL when `ndraws` is given"),
    list(quote(predict(fixed_fit, ndraws = 151)),
      "`ndraws` must be a single whole number <= 150"))) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("a map takes 4,000 evenly spaced draws by default, all with Inf", {
  skip_if_not_installed("terra")
  long_fit <- short_fit(deforestation(lost ~ distance_road,
    data = forest_loss[1:60, ], interval = "years", chains = 2, iter = 4200,
    seed = 84))
  cells <- data.frame(x = rep(1:3, 2), y = rep(1:2, each = 3),
    distance_road = c(0.1, 0.5, 1, 2, 4, 8), years = 5)
  raster <- terra::rast(cells, type = "xyz")
  values <- function(...) {
    terra::values(predict(long_fit, raster, interval = "years", ...),
      mat = TRUE)
  }
  frame <- terra::as.data.frame(raster)
  expect_equal(values(), values(ndraws = 4000))
  expect_equal(values(), as.matrix(predict(long_fit, frame,
    interval = "years", ndraws = 4000)), ignore_attr = TRUE)
  expect_equal(values(ndraws = Inf), as.matrix(predict(long_fit, frame,
    interval = "years")), ignore_attr = TRUE)
  expect_false(isTRUE(all.equal(values(), values(ndraws = Inf))))
})

test_that("compiled bounds are type 7 quantiles, ties and small draws included", {
  set.seed(85)
  bounds <- function(values, level) {
    tail <- (1 - level) / 2
    .Call(sylvetra:::C_prediction_rows, matrix(values), matrix(1), double(),
      double(), integer(), double(), double(), double(),
      list(c(tail, 1 - tail), FALSE, NA_real_), 1L)[1, 2:3]
  }
  for (n in c(1, 2, 7, 40, 400, 4000)) {
    # The last: every 16th value far out, so that a strided sample of the
    # values misplaces both tails.
    strided <- rnorm(n) + 50 * (seq_len(n) %% 16 == 1)
    for (values in list(rnorm(n), round(rnorm(n)), rexp(n)^3, strided)) {
      for (level in c(0.5, 0.9, 0.95, 0.999)) {
        tail <- (1 - level) / 2
        expect_identical(bounds(values, level), unname(quantile(values,
          c(tail, 1 - tail), type = 7)), label = sprintf("n %d, level %g",
          n, level))
      }
    }
  }
})
