# How deforestation() and demography() turn a formula and a data frame into
# the outcome, the design, the grouping and the rows used.

fit_loss <- function(formula, data = forest_loss, interval = "years", ...) {
  short_fit(deforestation(formula, data = data, interval = interval,
    chains = 1, iter = 100, seed = 11, ...))
}

fit_growth <- function(formula, data = tree_growth, ...) {
  short_fit(demography(formula, data = data, chains = 1, iter = 100,
    seed = 12, ...))
}

fit_group_labels <- function(fit) {
  fit$group_levels[fit$sampler_data$group_index + 1L]
}

test_that("the design follows the usual formula semantics", {
  d <- forest_loss$distance_road
  e <- forest_loss$elevation
  p <- forest_loss$protected
  one <- rep(1, nrow(forest_loss))
  cases <- list(
    list(lost ~ distance_road + elevation, cbind(one, d, e),
      c("(Intercept)", "distance_road", "elevation")),
    list(lost ~ distance_road - 1, cbind(d), "distance_road"),
    list(lost ~ 0 + factor(protected), cbind(p == 0, p == 1),
      c("factor(protected)0", "factor(protected)1")),
    list(lost ~ log(distance_road + 1) + I(elevation^2),
      cbind(one, log(d + 1), e^2),
      c("(Intercept)", "log(distance_road + 1)", "I(elevation^2)")),
    list(lost ~ distance_road * elevation, cbind(one, d, e, d * e),
      c("(Intercept)", "distance_road", "elevation",
        "distance_road:elevation")))
  for (case in cases) {
    fit <- fit_loss(case[[1]])
    expect_equal(fit$sampler_data$design, 1 * case[[2]], ignore_attr = TRUE,
      label = deparse(case[[1]]))
    expect_identical(names(fixef(fit)), case[[3]])
    expect_identical(colnames(fit$chains[[1]]$coefficient_draws), case[[3]])
  }
})

test_that("factors are expanded by their contrasts, treatment by default", {
  fit <- fit_growth(growth ~ dbh + species)
  species <- tree_growth$species
  expect_identical(names(fixef(fit)),
    c("(Intercept)", "dbh", "speciesoak", "speciespine"))
  expect_equal(unname(fit$sampler_data$design[, 3:4]),
    1 * cbind(species == "oak", species == "pine"))
  no_intercept <- fit_growth(growth ~ 0 + species)
  expect_identical(names(fixef(no_intercept)),
    c("speciesbeech", "speciesoak", "speciespine"))
})

test_that("every coding of the outcome gives the same chains", {
  reference <- fit_loss(lost ~ distance_road)
  codings <- list(
    logical = forest_loss$lost == 1,
    factor = factor(ifelse(forest_loss$lost == 1, "lost", "kept")),
    double = as.double(forest_loss$lost))
  for (coding in names(codings)) {
    data <- forest_loss
    data$lost <- codings[[coding]]
    expect_identical(fit_loss(lost ~ distance_road, data = data)$chains,
      reference$chains, label = coding)
  }
  # The second level of a factor means "lost", whatever its name.
  data <- forest_loss
  data$lost <- factor(ifelse(forest_loss$lost == 1, "b", "a"))
  expect_identical(fit_loss(lost ~ distance_road, data = data)$sampler_data$outcome,
    forest_loss$lost)
})

test_that("the interval may be a column name, a vector or one value", {
  by_name <- fit_loss(lost ~ distance_road)
  by_vector <- fit_loss(lost ~ distance_road, interval = forest_loss$years)
  expect_identical(by_vector$chains, by_name$chains)
  constant <- fit_loss(lost ~ distance_road, interval = 5)
  expect_identical(constant$sampler_data$interval, rep(5, nrow(forest_loss)))
  expect_identical(
    fit_loss(lost ~ distance_road, interval = rep(5, 500))$chains,
    constant$chains)
})

test_that("a difftime interval counts in its units, in the fit and predict()", {
  data <- forest_loss
  data$span <- as.difftime(7 * data$years, units = "days")
  fit <- fit_loss(lost ~ distance_road, data = data, interval = "span")
  in_days <- fit_loss(lost ~ distance_road, interval = 7 * forest_loss$years)
  expect_identical(fit$chains, in_days$chains)
  expect_identical(fit$time_unit, "days")
  expect_identical(fit_loss(lost ~ distance_road, data = data,
    interval = data$span)$chains, in_days$chains)

  newdata <- data.frame(distance_road = c(1, 4),
    span = as.difftime(c(1, 3), units = "weeks"))
  by_number <- predict(fit, newdata, interval = c(7, 21))
  expect_identical(predict(fit, newdata,
    interval = as.difftime(c(1, 3), units = "weeks")), by_number)
  expect_identical(predict(fit, newdata, interval = "span"), by_number)
  expect_error(predict(in_days, newdata, interval = newdata$span),
    "`interval` must be a number in the time unit of the fit", fixed = TRUE)
})

test_that("rows with missing values are dropped and remembered", {
  data <- forest_loss
  data$elevation[c(3, 7)] <- NA
  data$years[10] <- NA
  dropped <- c(3, 7, 10)
  fit <- fit_loss(lost ~ distance_road + elevation, data = data)
  expect_identical(nobs(fit), 497L)
  expect_identical(unname(as.integer(fit$na.action)), as.integer(dropped))
  expect_identical(colnames(log_lik(fit)),
    as.character(setdiff(seq_len(500), dropped)))
  # The same as a fit to the complete rows alone.
  complete <- fit_loss(lost ~ distance_road + elevation,
    data = forest_loss[-dropped, ])
  expect_identical(fit$chains, complete$chains)
  expect_identical(unname(fitted(fit)), unname(fitted(complete)))

  # na.exclude pads fitted values and residuals back to the rows of data.
  excluded <- fit_loss(lost ~ distance_road + elevation, data = data,
    na.action = na.exclude)
  expect_length(fitted(excluded), 500)
  expect_identical(unname(which(is.na(fitted(excluded)))),
    as.integer(dropped))
  expect_identical(unname(which(is.na(residuals(excluded)))),
    as.integer(dropped))
  expect_error(fit_loss(lost ~ distance_road + elevation, data = data,
    na.action = na.fail), "missing values")
})

test_that("subset selects rows as in lm()", {
  fit <- fit_loss(lost ~ distance_road, subset = years > 2)
  rows <- forest_loss$years > 2
  expect_identical(nobs(fit), sum(rows))
  expect_identical(fit$chains,
    fit_loss(lost ~ distance_road, data = forest_loss[rows, ])$chains)
})

test_that("a random-effect term gives the mixed model with its grouping", {
  cases <- list(
    list(growth ~ dbh + (1 + light | plot), c("(Intercept)", "light")),
    list(growth ~ dbh + (light | plot), c("(Intercept)", "light")),
    list(growth ~ dbh + (0 + light | plot), "light"),
    list(growth ~ dbh + (1 | plot), "(Intercept)"))
  for (case in cases) {
    fit <- fit_growth(case[[1]])
    expect_s3_class(fit, c("sylvetra_demography_mixed", "sylvetra_demography",
      "sylvetra_fit"), exact = TRUE)
    expect_identical(colnames(fit$sampler_data$random_design), case[[2]])
    expect_identical(names(fixef(fit)), c("(Intercept)", "dbh"))
    expect_identical(fit$sampler_data$group_index,
      as.integer(tree_growth$plot) - 1L)
    expect_identical(dim(group_draws(fit, 1)), c(50L, 24L, length(case[[2]])))
  }
  fixed <- fit_growth(growth ~ dbh + light)
  expect_s3_class(fixed, c("sylvetra_demography_fixed", "sylvetra_demography",
    "sylvetra_fit"), exact = TRUE)
})

test_that("groups are the levels present in the rows used", {
  few <- subset(tree_growth, plot %in% c("P03", "P07", "P20"))
  fit <- fit_growth(growth ~ light + (1 | plot), data = few)
  expect_identical(fit$group_levels, c("P03", "P07", "P20"))
  expect_identical(fit$sampler_data$group_index, match(few$plot, fit$group_levels) -
    1L)

  crossed <- fit_growth(growth ~ light + (1 | plot:species))
  combinations <- interaction(tree_growth$plot, tree_growth$species,
    sep = ":", drop = TRUE, lex.order = TRUE)
  expect_identical(fit_group_labels(crossed), as.character(combinations))

  data <- tree_growth
  data$light[c(2, 5)] <- NA
  with_na <- fit_growth(growth ~ light + (1 + light | plot), data = data)
  expect_identical(nobs(with_na), nrow(tree_growth) - 2L)
  expect_identical(with_na$sampler_data$group_index,
    as.integer(tree_growth$plot[-c(2, 5)]) - 1L)
})

test_that("several random-effect terms are refused by the exact engine", {
  formulas <- list(
    growth ~ light + (1 | plot) + (0 + light | plot),
    growth ~ light + (1 + light || plot),
    growth ~ light + (1 | plot) + (1 | species),
    growth ~ light + (1 | species/plot))
  for (formula in formulas) {
    expect_error(fit_growth(formula, engine = "exact"),
      "random-effect terms, which only the fast engine samples",
      fixed = TRUE, label = deparse(formula))
  }
})

test_that("a design with an aliased column is refused by name", {
  expect_error(fit_loss(lost ~ distance_road + I(2 * distance_road)),
    "`I(2 * distance_road)` is a linear combination", fixed = TRUE)
  expect_error(fit_growth(growth ~ species + I(species == "oak")),
    "the design matrix is rank deficient", fixed = TRUE)
})

test_that("a grouping expression is evaluated in the data", {
  data <- tree_growth
  data$block <- as.integer(data$plot)
  # Variables of the workspace with the same names must not be used.
  block <- rep(1:2, length.out = nrow(data))
  plot <- "not the plot column"
  reference <- fit_growth(growth ~ light + (1 + light | plot), data = data)
  for (formula in list(growth ~ light + (1 + light | factor(block)),
                       growth ~ light + (1 + light | factor(plot)))) {
    fit <- fit_growth(formula, data = data)
    expect_length(fit$group_levels, 24)
    expect_identical(fit$sampler_data$group_index, reference$sampler_data$group_index,
      label = deparse(formula))
    expect_identical(fit$chains, reference$chains)
    newdata <- data[c(1, 200, 370), ]
    expect_identical(predict(fit, newdata), predict(reference, newdata))
  }
})

test_that("`.` stands for the other columns of the data", {
  data <- tree_growth[c("growth", "dbh", "light", "species")]
  expect_identical(fit_growth(growth ~ ., data = data)$chains,
    fit_growth(growth ~ dbh + light + species)$chains)
  # As in lme4, the grouping variables are among them, also when the
  # grouping is their interaction. Short runs: only the design matters.
  short_fit <- function(formula) {
    suppressWarnings(fit_growth(as.formula(formula)),
      classes = "sylvetra_convergence_warning")
  }
  for (group in c("plot", "plot:species")) {
    bar <- sprintf("(1 | %s)", group)
    mixed <- short_fit(paste("growth ~ . +", bar))
    reference <- lme4::lFormula(as.formula(paste("growth ~ . +", bar)),
      data = tree_growth)
    expect_identical(colnames(mixed$sampler_data$design), colnames(reference$X),
      label = group)
    expect_identical(mixed$chains, short_fit(paste(
      "growth ~ dbh + light + species + plot +", bar))$chains, label = group)
  }
  expect_identical(names(fixef(short_fit(
    "growth ~ . - plot + (1 + light | plot)"))),
    c("(Intercept)", "dbh", "light", "speciesoak", "speciespine"))
})

test_that("a deforestation formula with random-effect terms is refused by the exact engine", {
  cases <- list(
    list(lost ~ distance_road + (1 | protected), "`(1 | protected)`"),
    list(lost ~ (1 + elevation | protected) + distance_road,
      "`(1 + elevation | protected)`"))
  for (case in cases) {
    expect_error(fit_loss(case[[1]], engine = "exact"), paste0("the ",
      "deforestation model with group effects (", case[[2]], ") is sampled ",
      "by the fast engine only"), fixed = TRUE, label = deparse1(case[[1]]))
  }
})

test_that("an offset is fitted and carried into fitted values and predictions", {
  data <- tree_growth
  data$area <- 1 + seq_len(nrow(data)) %% 7 / 10
  offset <- log(data$area)
  newdata <- data[c(3, 100, 300), ]
  cases <- list(
    list(growth ~ light + offset(log(area)), NULL,
      I(growth - log(area)) ~ light),
    list(growth ~ light, quote(log(area)), I(growth - log(area)) ~ light),
    list(growth ~ light + offset(log(area)), quote(dbh / 10),
      I(growth - (log(area) + dbh / 10)) ~ light),
    list(growth ~ light + offset(log(area)) + (1 | plot), NULL,
      I(growth - log(area)) ~ light + (1 | plot)))
  for (case in cases) {
    label <- paste(deparse(case[[1]]), deparse(case[[2]]))
    fit <- eval(bquote(fit_growth(.(case[[1]]), data = data,
      offset = .(case[[2]]))))
    without <- fit_growth(case[[3]], data = data)
    total <- data$growth - without$sampler_data$response
    expect_identical(fit$chains, without$chains, label = label)
    expect_equal(fitted(fit), fitted(without) + total, label = label)
    expect_equal(residuals(fit), residuals(without), label = label)
    expect_equal(predict(fit)$mean, predict(without)$mean + total)
    expect_equal(predict(fit, newdata, seed = 1)$mean,
      predict(without, newdata, seed = 1)$mean + total[c(3, 100, 300)],
      label = label)
  }
  expect_error(predict(fit_growth(growth ~ light, data = data,
    offset = log(area)), data["light"]),
    "the offset `log(area)` cannot be evaluated in `newdata`", fixed = TRUE)
  expect_error(fit_growth(growth ~ light, offset = 1:3),
    "`offset` must be NULL or a numeric vector with one value per row",
    fixed = TRUE)

  message <- "the deforestation model has no offset"
  expect_error(fit_loss(lost ~ distance_road + offset(log(years))), message)
  expect_error(fit_loss(lost ~ distance_road, offset = log(years)), message)
})
