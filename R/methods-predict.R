# Predictions from the draws: loss probabilities for the deforestation model
# (also as a raster map), linear predictors for the demography models.

#' Predict the chance of forest loss
#'
#' For every row of `newdata` (or every unit of the fit), the probability of
#' loss per unit of time, \eqn{\theta = invlogit(x \beta)}, or over an
#' interval of length \eqn{T}, \eqn{1 - (1 - \theta)^T}, computed for every
#' draw of \eqn{\beta} and summarised by its posterior mean and an
#' equal-tailed credible interval. Given a terra `SpatRaster` whose layers
#' are named like the covariates, it returns the map of these predictions.
#'
#' Factors in `newdata` are coded with the levels and contrasts of the data
#' of the fit, so a data frame may hold only some of the levels; a level the
#' fit has not seen is an error. A numeric column (or raster layer) stands
#' for a factor of the fit through its values as text: the values 0 and 1
#' of a layer stand for the levels `"0"` and `"1"`.
#'
#' @param object A fit from [deforestation()].
#' @param newdata `NULL` for the units of the fit, a data frame with the
#'   covariates of the formula, or a `terra::SpatRaster` with one layer per
#'   covariate (cells with a missing value in any of these layers stay
#'   `NA`).
#' @param interval The length of the interval over which loss is predicted,
#'   in the time unit of the fit: 1 for the probability per unit of time,
#'   one value for every row, one value per row, or the name of a column of
#'   `newdata` (of a layer of the raster; without `newdata`, the name of the
#'   fit's interval column stands for the units' own intervals). `NULL`
#'   (the default) takes the fit's interval: each unit's own for the units
#'   of the fit; for `newdata`, its column of the name of the fit's interval
#'   column (an error when it has none), or the single value that the fit
#'   gave every unit (an error for a fit whose intervals were given as a
#'   vector). When the fit's
#'   interval was a `difftime`, its units are the time unit of the fit (1
#'   means one day for days), and a `difftime` here (or in the column) is
#'   converted to them; a `difftime` cannot be converted for a fit whose
#'   interval was numeric.
#' @param summary If `TRUE`, the posterior mean with a credible interval; if
#'   `FALSE`, the draws.
#' @param level The probability of the credible interval.
#' @param type `"response"` for the probability of loss, `"link"` for the
#'   linear predictor \eqn{x \beta}, the logit of the probability of loss
#'   per unit of time (`interval` is then not used).
#' @param ndraws The number of draws to use, spread evenly over the draws
#'   of all chains (always the same ones), or `Inf` for all. `NULL` (the
#'   default) takes all draws for a data frame and, for a raster, 4,000
#'   (all of them when the fit has fewer): the Monte Carlo error of the
#'   bounds of a 95% interval from 4,000 draws is a small part of the
#'   interval's width, and a map's time grows with its draws, so give
#'   `ndraws = Inf` for a map from every retained draw.
#' @param draws rstanarm's name for `ndraws` (give one of them).
#' @param re.form lme4's and rstanarm's choice of group effects: `NULL`
#'   for the group effects of a fit with random-effect terms (as
#'   `random_effects = TRUE`), `NA` or `~0` for none (as `random_effects =
#'   FALSE`); all the same for a fit without group effects.
#' @param random_effects For a fit with random-effect terms: `TRUE` to add
#'   every term's group effects, `FALSE` for none, or the names of the terms
#'   (their grouping factors) to add. A row of `newdata` in a group the fit
#'   has not seen gets, in every draw, effects drawn from N(0,
#'   \eqn{\Omega_k}) of that draw, the same for all rows of that group; a
#'   row whose group is missing gives `NA`.
#' @param seed `NULL` or a whole number: the seed of the draws of the
#'   effects of new groups. With `NULL` they come from R's generator, so
#'   [set.seed()] makes them reproducible; with a number R's generator is
#'   left as it was.
#' @param sd If `TRUE`, the summaries also hold the posterior standard
#'   deviation (`sd`).
#' @param threshold `NULL`, or a probability: the summaries also hold the
#'   posterior probability that the chance of loss exceeds it
#'   (`exceedance`).
#' @param filename For a raster, the file into which the map is written
#'   (GeoTIFF unless its extension names another format terra writes);
#'   with `""` terra keeps the map in memory when it fits and in a
#'   temporary file otherwise.
#' @param overwrite For a raster, whether an existing `filename` may be
#'   replaced.
#' @param wopt For a raster, a list of terra write options for `filename`
#'   (see [terra::writeRaster()]), for instance `list(datatype = "FLT4S",
#'   gdal = "COMPRESS=DEFLATE")`.
#' @param progress For a raster, whether to show a progress bar over the
#'   blocks of rows (through progressr).
#' @param groups For a raster and a fit with group effects, the groups of
#'   its cells: `NULL` (the default) for the layers named as the grouping
#'   factors (such as `region` for `(1 | region)`), the name of a layer of
#'   the raster, or a `terra::SpatVector` of polygons whose field named as
#'   the grouping factor (or whose only field) names each polygon's group,
#'   rasterised to the cells; with several grouping factors, a list of
#'   these named by factor. A layer's values stand for the groups as text
#'   (the value 17 for the group `"17"`), a categorical layer's by their
#'   labels. The cells of a group of the fit take its effects' draws; the
#'   cells of a group the fit has not seen take effects drawn from
#'   \eqn{N(0, \Omega)} of each draw, once per group for the whole map, as
#'   `predict()` draws them for new groups of a data frame; and the cells
#'   with no group (`NA`, or outside every polygon) those of one more new
#'   group, which gives each such cell the predictions of a cell of a
#'   region the fit has not seen; `random_effects` and `seed` choose the
#'   terms and fix those draws as for a data frame. `NULL` for a fit
#'   without group effects.
#' @param ... Not used: an argument given here is an error, so that a
#'   misspelt one is not ignored.
#' @details A raster is predicted block by block: a block of rows (of
#'   about `getOption("sylvetra.chunk_size", 2^22)` / draws cells, at least
#'   one row) is read, its cells are predicted for every draw and
#'   summarised cell by cell by the compiled core, and the block is written
#'   before the next one is read, so memory is bounded by the block
#'   whatever the size of the raster. Under a parallel future plan
#'   (for instance `future::plan(future::multisession)` on one machine, or
#'   `future::plan(future::cluster, workers = <hosts>)` on several) the rows
#'   are split into tiles, each predicted by a worker into a file of its own
#'   (next to `filename`, so on a cluster `filename` must be on a file
#'   system that all workers share, and in the session's temporary
#'   directory for `""`) and joined into one map: the map is the same, cell
#'   for cell, under every plan. The tiles are removed once the map is
#'   written. A block that cannot be predicted stops the map with an error
#'   naming its rows, and a write that fails (GDAL's errors, a full disk
#'   among them, arrive as warnings of terra) stops it with an error giving
#'   the cause; the tiles and the part of `filename` written so far are
#'   then removed, and nothing else: names are never read as wildcards, and
#'   the tiles go to a new folder of their own. An interrupt, or a worker's
#'   error, stops the other workers' tiles at their next block. A relative
#'   `filename` is taken in the caller's working directory.
#' @return With `summary = TRUE`, a data frame with columns `mean`, `lower`
#'   and `upper` (and `sd` and `exceedance` if asked), one row per row of
#'   `newdata` (rows with a missing covariate or interval give `NA`); with `summary = FALSE`, a matrix with
#'   one row per draw (the draws of the first chain, then those of the
#'   second, and so on) and one column per row of `newdata`. With `newdata =
#'   NULL` the rows are the units of the fit, padded with `NA` for the rows
#'   that `na.action = na.exclude` left out. For a raster, a `SpatRaster`
#'   with the layers `mean`, `lower` and `upper` (and `sd` and `exceedance`
#'   if asked) on the grid of `newdata`; cells with a missing value in any
#'   layer that the prediction uses are `NA`.
#' @seealso [fitted.sylvetra_fit()] for the probability of loss over each
#'   unit's own interval.
#' @examples
#' fit <- deforestation(lost ~ distance_road + elevation + protected,
#'   data = forest_loss, interval = "years", chains = 2,
#'   seed = 6)
#' newdata <- data.frame(distance_road = c(0.5, 5), elevation = 3,
#'   protected = c(0, 1))
#' predict(fit, newdata, interval = 1)    # per year
#' predict(fit, newdata, interval = 10)   # over ten years
#' head(predict(fit, forest_loss))        # over each unit's own years
#' draws <- predict(fit, newdata, interval = 1, summary = FALSE)
#' dim(draws)
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   landscape <- terra::rast(forest_landscape, type = "xyz")
#'   map <- predict(fit, landscape, interval = 10)
#'   terra::plot(map[["mean"]], main = "Chance of loss within 10 years")
#' }
#' @export
predict.sylvetra_deforestation <- function(object, newdata = NULL,
                                           interval = NULL, summary = TRUE,
                                           level = 0.95, ndraws = NULL,
                                           sd = FALSE, threshold = NULL,
                                           filename = "", overwrite = FALSE,
                                           wopt = list(),
                                           progress = interactive(),
                                           type = c("response", "link"),
                                           draws = NULL, re.form = NULL,
                                           ..., random_effects = TRUE,
                                           seed = NULL, groups = NULL) {
  check_dots_empty(...)
  check_flag(summary, "summary")
  level <- check_level(level)
  type <- check_choice(type, c("response", "link"), "type")
  check_flag(sd, "sd")
  threshold <- check_threshold(threshold)
  # Several terms may also be chosen by name (model_predictor() checks).
  if (!model_has_groups(object)) check_flag(random_effects, "random_effects")
  random_effects <- re_form_effects(re.form, random_effects)
  seed <- check_user_seed(seed)
  ndraws <- ndraws_argument(ndraws, draws)
  if (inherits(newdata, "SpatRaster")) {
    if (type == "link") abort_argument("type", "\"response\" for a raster")
    if (!summary) abort_argument("summary", "TRUE for a raster")
    index <- prediction_index(object, ndraws, default = map_draws)
    coefficients <- pooled_draws(object, "coefficient_draws")
    if (!is.null(index)) coefficients <- coefficients[index, , drop = FALSE]
    interval <- in_time_unit(interval, object$time_unit)
    if (is.null(interval)) {
      required_variables(object$terms, names(newdata),
        environment(object$formula), "`newdata` has no layer named %s")
      interval <- default_interval(object, newdata)
    }
    return(predict_loss_raster(object, newdata, interval, coefficients,
      list(level = level, sd = sd, threshold = threshold),
      raster_output(filename, overwrite, wopt, progress), groups, index,
      if (model_has_groups(object)) random_effects else FALSE, seed))
  }
  if (!identical(filename, "")) {
    abort_argument("filename", "\"\" unless `newdata` is a SpatRaster")
  }
  if (!is.null(groups)) {
    abort_argument("groups", "NULL unless `newdata` is a SpatRaster")
  }
  if (!is.null(newdata)) {
    newdata <- check_newdata(newdata, "NULL, a data frame or a SpatRaster")
  }
  with_seed(seed, {
    predictor <- model_predictor(object, newdata,
      prediction_index(object, ndraws),
      if (model_has_groups(object)) random_effects else FALSE)
  })
  if (type == "response") {
    interval <- model_expected_term(object, newdata,
      nrow(predictor$design), interval)
  } else {
    interval <- NULL
  }
  finish_predictor(predictor, interval, NULL, summary, level, sd, threshold,
    if (is.null(newdata)) object$na.action)
}

# The number of draws a map takes by default, evenly spaced over all the
# draws: enough that the Monte Carlo error of the bounds of a 95% interval
# is a small part of the interval's width.
map_draws <- 4000

# The pooled draws a prediction takes: `ndraws` of them, evenly spaced over
# the draws of all chains (always the same ones), `default` when it is
# NULL, all of them for Inf (NULL is returned for all).
prediction_index <- function(fit, ndraws, default = Inf) {
  total <- sum(vapply(fit$chains, function(chain) {
    nrow(chain$coefficient_draws)
  }, integer(1)))
  if (is.null(ndraws)) ndraws <- min(default, total)
  if (is.numeric(ndraws) && length(ndraws) == 1 && identical(
        as.double(ndraws), Inf)) {
    return(NULL)
  }
  ndraws <- check_whole(ndraws, "ndraws", minimum = 1, maximum = total)
  if (ndraws == total) return(NULL)
  unique(round(seq(1, total, length.out = ndraws)))
}

# `ndraws`, or rstanarm's name for it, `draws`.
ndraws_argument <- function(ndraws, draws) {
  if (is.null(draws)) return(ndraws)
  if (!is.null(ndraws) && !identical(ndraws, draws)) {
    abort_argument("draws", paste0("NULL when `ndraws` is given: both ",
      "are the number of draws"))
  }
  draws
}

# Whether the group effects are added, from lme4's `re.form` (NULL for the
# effects, NA or ~0 for none) and the package's `random_effects`.
re_form_effects <- function(re.form, random_effects) {
  if (is.null(re.form)) return(random_effects)
  if ((is.logical(re.form) && length(re.form) == 1 && is.na(re.form)) ||
        (inherits(re.form, "formula") && length(re.form) == 2 &&
           identical(re.form[[2]], 0))) {
    return(FALSE)
  }
  abort_argument("re.form", paste0("NULL (with the group effects), NA or ",
    "~0 (without them); use `random_effects` to choose"))
}

# The draws (`summary = FALSE`) or summaries of the rows of `predictor`
# (model_predictor()) with the per-unit term `interval`
# (model_expected_term()) and `noise` as for predictor_rows(), padded with
# the rows that `na_action` left out.
finish_predictor <- function(predictor, interval, noise, summary, level,
                             sd = FALSE, threshold = NULL,
                             na_action = NULL) {
  if (!summary) {
    return(pad_excluded(predictor_draws(predictor, interval, noise),
      na_action))
  }
  tail <- (1 - level) / 2
  result <- summary_frame(predictor_summaries(predictor, interval, noise,
    c(tail, 1 - tail), sd, threshold), predictor$rows)
  if (is.null(na_action)) return(result)
  padded <- stats::napredict(na_action, as.matrix(result))
  data.frame(padded, row.names = rownames(padded))
}

# data.frame(summaries, row.names = rows) for the row names of a data frame
# (or NULL), which are already unique and never missing: data.frame()'s
# checks of them would take longer than the summaries of a million rows
# with few draws.
summary_frame <- function(summaries, rows) {
  columns <- lapply(seq_len(ncol(summaries)), function(j) {
    unname(summaries[, j])
  })
  names(columns) <- colnames(summaries)
  structure(columns, class = "data.frame",
    row.names = rows %||% .set_row_names(nrow(summaries)))
}

# The draws x rows matrix of the predictor's rows, columns named, formed
# chunk by chunk.
predictor_draws <- function(predictor, interval = NULL, noise = NULL) {
  draws_by_unit_chunk(function(rows) {
    block <- predictor_rows(predictor, rows, interval, noise,
      threads = prediction_threads())
    colnames(block) <- predictor$rows[rows]
    block
  }, nrow(predictor$design), nrow(predictor$coefficients))
}

# The rows x summaries matrix of the predictor's rows: the mean, with two
# `tails` the bounds `lower` and `upper` (type 7 quantiles), and if asked
# the `sd` and the share of draws above `threshold` (`exceedance`). No
# draws x rows matrix is formed beyond a chunk's draws in compiled code.
predictor_summaries <- function(predictor, interval = NULL, noise = NULL,
                                tails = NULL, sd = FALSE, threshold = NULL) {
  n <- nrow(predictor$design)
  names <- c("mean", if (length(tails) == 2) c("lower", "upper"),
    if (sd) "sd", if (!is.null(threshold)) "exceedance")
  result <- matrix(NA_real_, n, length(names),
    dimnames = list(NULL, names))
  wanted <- list(as.double(tails), sd,
    if (is.null(threshold)) NA_real_ else as.double(threshold))
  width <- ncol(predictor$design) + NCOL(predictor$random_design) +
    length(names) + 3
  for (rows in summary_chunks(n, nrow(predictor$coefficients), width)) {
    result[rows, ] <- predictor_rows(predictor, rows, interval, noise,
      wanted, prediction_threads())
  }
  result
}

# Runs of consecutive rows in 1..n for compiled summaries, which hold no
# draws x rows matrix but `width` numbers per row (its design, offset,
# interval and summaries): as many rows as chunk_size() numbers of these,
# up to about 2^26 draw values (a few tenths of a second of work), so that
# the threads start a few times a second rather than hundreds (a call of a
# few milliseconds waits on whichever thread the system has put aside) and
# an interrupt is still seen soon; never fewer than unit_chunks() takes.
summary_chunks <- function(n, n_draws, width) {
  if (n == 0) return(list())
  size <- max(unit_chunk_length(n_draws), min(floor(chunk_size() / width),
    ceiling(2^26 / max(1, n_draws))))
  starts <- seq(1, n, by = size)
  lapply(starts, function(start) start:min(n, start + size - 1))
}

# The compiled prediction of the rows `rows` of `predictor`: their draws,
# or with `summaries` their summaries (see src/post_prediction_rows.cpp).
# `interval` (NULL for the linear predictor) holds every row's interval;
# `noise(rows)` (NULL for none) gives a draws x rows matrix added to the
# linear predictor; `threads` is the number of threads.
predictor_rows <- function(predictor, rows, interval = NULL, noise = NULL,
                           summaries = NULL, threads = transform_threads()) {
  doubles <- function(x) {
    if (!is.double(x)) storage.mode(x) <- "double"
    x
  }
  pick <- function(x) if (is.null(x)) double() else as.double(x[rows])
  grouped <- !is.null(predictor$effects)
  .Call(C_prediction_rows, doubles(predictor$coefficients),
    doubles(predictor$design[rows, , drop = FALSE]), pick(predictor$offset),
    if (grouped) doubles(predictor$effects) else double(),
    if (grouped) predictor$position[rows] else integer(),
    if (grouped) {
      doubles(predictor$random_design[rows, , drop = FALSE])
    } else {
      double()
    },
    if (is.null(noise)) double() else doubles(noise(rows)),
    pick(interval), summaries, threads)
}

# The threads of the predictions of a data frame or of a map's block: all
# the cores R may use in this process (its share of them in a process
# forked to work beside others), whatever the future plan, whose workers
# sit idle while this process predicts its rows (a map's tiles go to the
# workers, each predicting with the cores it has).
prediction_threads <- function() max(1L, as.integer(transform_cores()))

# The interval of a prediction for new data (a data frame or a raster) for
# which none is given: the name of the column (layer) the fit took its
# intervals from, or the one value the fit gave every unit.
default_interval <- function(fit, newdata) {
  source <- fit$interval_source
  if (is.numeric(source)) return(source)
  if (is.character(source) && source %in% names(newdata)) return(source)
  # The model frame (model.frame(fit)) names the interval so.
  if ("(interval)" %in% names(newdata)) return("(interval)")
  kind <- if (inherits(newdata, "SpatRaster")) "layer" else "column"
  also <- paste0("give `interval` (a number, one per row or the name of a ",
    kind, "; 1 for the chance of loss per unit of time)")
  if (is.null(source)) {
    abort_frontend(paste0("the fit's intervals were given as values, not ",
      "as a column, so new data have none: %s"), also)
  }
  abort_frontend(paste0("`newdata` has no %s `%s`, the interval of the ",
    "fit: add it, or %s"), kind, source, also)
}

# The interval of every row of the data frame `newdata` in the fit's time
# unit, from `interval` as predict() takes it (NULL for the default).
newdata_interval <- function(fit, newdata, interval) {
  interval <- in_time_unit(interval %||% default_interval(fit, newdata),
    fit$time_unit)
  if (is.character(interval) && interval[1] %in% names(newdata)) {
    newdata[[interval[1]]] <- in_time_unit(newdata[[interval[1]]],
      fit$time_unit)
  }
  prediction_interval(interval, newdata, nrow(newdata))
}

# An interval as a number of the fit's time unit: a difftime is converted
# to the units of the fit's own difftime interval.
in_time_unit <- function(interval, time_unit) {
  if (!inherits(interval, "difftime")) return(interval)
  if (is.null(time_unit)) {
    abort_argument("interval", paste0("a number in the time unit of the ",
      "fit, whose interval was given as numbers: a difftime cannot be ",
      "converted to it"))
  }
  as.double(interval, units = time_unit)
}

prediction_interval <- function(interval, newdata, n) {
  if (is.character(interval)) {
    if (length(interval) != 1 || is.null(newdata) ||
          !interval %in% names(newdata)) {
      abort_argument("interval", paste0("a number or the name of a column ",
        "of `newdata`, not ", encodeString(interval[1], quote = "\"")))
    }
    interval <- newdata[[interval]]
  }
  if (!is.numeric(interval) || !length(interval) %in% c(1, n) ||
        any(interval <= 0 | is.infinite(interval), na.rm = TRUE)) {
    abort_argument("interval", sprintf(
      "positive and finite, with one value or %d (one per row)", n))
  }
  rep_len(as.double(interval), n)
}

#' Predict from a demography model
#'
#' For every row of `newdata` (or every observation of the fit), the linear
#' predictor \eqn{x \beta}, with the effects of the row's group,
#' \eqn{x \beta + w u_g}, in the mixed model, computed for every draw and
#' summarised by its posterior mean and an equal-tailed credible interval.
#' A group that the fit has not seen gets, in every draw, effects drawn from
#' the group-effect distribution \eqn{N(0, \Omega)} of that draw, the same
#' for all rows of that group; so its interval is wider than that of a known
#' group. With `random_effects = FALSE` the prediction is the mean over
#' groups, \eqn{x \beta}.
#'
#' The prediction is that of the mean response, without the residual noise
#' \eqn{\sigma}, with the offset of the fit added (for `newdata` evaluated
#' in it); with `prediction = TRUE` every draw also gets a normal residual
#' with that draw's \eqn{\sigma}, which gives the prediction interval of a
#' new observation beside the interval of its mean. Factors in `newdata` are coded with the levels and
#' contrasts of the data of the fit; a level the fit has not seen is an
#' error (except for the grouping factor, where it is a new group).
#'
#' @param object A fit from [demography()].
#' @param newdata `NULL` for the observations of the fit, or a data frame
#'   with the covariates of the formula (and, with group effects, the
#'   grouping variable).
#' @param random_effects For the mixed model: `TRUE` to add the group
#'   effects, `FALSE` for the fixed part alone. With several random-effect
#'   terms, also the names of the terms to include: the grouping factors as
#'   written in the formula (`"site"`, `"site:plot"`) or the term labels of
#'   [VarCorr()] (`"plot.1"` for the second term on `plot`), like lme4's
#'   `re.form`; a new group of a term gets effects drawn from that term's
#'   \eqn{N(0, \Omega_k)}. Ignored for the fixed model.
#' @param summary If `TRUE`, the posterior mean with a credible interval; if
#'   `FALSE`, the draws.
#' @param level The probability of the credible interval.
#' @param type `"response"` or `"link"`: the same for this model, whose
#'   link is the identity.
#' @param prediction If `TRUE`, the summary gains the columns
#'   `prediction_lower` and `prediction_upper`, the prediction interval of a
#'   new observation (residual noise included), and the draws (with
#'   `summary = FALSE`) are those of new observations.
#' @param ndraws `NULL` or `Inf` for all draws, or the number of draws to
#'   use, spread evenly over the draws of all chains (always the same
#'   ones).
#' @param draws rstanarm's name for `ndraws` (give one of them).
#' @param re.form lme4's and rstanarm's choice of group effects: `NULL`
#'   for the group effects, `NA` or `~0` for the fixed part alone (as
#'   `random_effects = FALSE`); other formulas are refused.
#' @param seed `NULL` or a whole number: the seed of the draws of the effects
#'   of new groups and of the residual noise. With `NULL` they come from R's generator as it stands,
#'   so [set.seed()] makes them reproducible; with a number R's generator is
#'   left as it was.
#' @param ... Not used: an argument given here is an error, so that a
#'   misspelt one is not ignored.
#' @return With `summary = TRUE`, a data frame with columns `mean`, `lower`
#'   and `upper`, one row per row of `newdata`; with `summary = FALSE`, a
#'   matrix with one row per draw (the draws of the first chain, then those
#'   of the second, and so on) and one column per row of `newdata`. Rows
#'   with a missing covariate (or a missing group) give `NA`. With `newdata
#'   = NULL` the rows are the observations of the fit, padded with `NA` for
#'   the rows that `na.action = na.exclude` left out.
#' @examples
#' fit <- demography(growth ~ dbh + light + (1 + light | plot),
#'   data = tree_growth, chains = 2, seed = 7)
#' newdata <- data.frame(dbh = 30, light = 0.5, plot = c("P01", "P02", "new"))
#' predict(fit, newdata, seed = 1)            # the new plot's interval is wide
#' predict(fit, newdata, random_effects = FALSE)
#' head(predict(fit))                         # the trees of the fit
#'
#' crossed <- demography(growth ~ dbh + (1 | plot) + (1 | species),
#'   data = tree_growth, chains = 2, seed = 7)
#' newdata <- data.frame(dbh = 30, plot = c("P01", "new"),
#'   species = c("new", "new"))
#' predict(crossed, newdata, random_effects = "plot", seed = 1)
#' @export
predict.sylvetra_demography <- function(object, newdata = NULL,
                                        random_effects = TRUE,
                                        summary = TRUE, level = 0.95,
                                        seed = NULL,
                                        type = c("response", "link"),
                                        prediction = FALSE, ndraws = NULL,
                                        draws = NULL, re.form = NULL, ...) {
  check_dots_empty(...)
  check_flag(summary, "summary")
  # Several terms may also be chosen by name (model_predictor() checks).
  if (is.null(object$grouping)) check_flag(random_effects, "random_effects")
  check_choice(type, c("response", "link"), "type")
  check_flag(prediction, "prediction")
  level <- check_level(level)
  seed <- check_user_seed(seed)
  random_effects <- re_form_effects(re.form, random_effects)
  index <- prediction_index(object, ndraws_argument(ndraws, draws))
  if (!is.null(newdata)) {
    newdata <- check_newdata(newdata, "NULL or a data frame")
  }
  na_action <- if (is.null(newdata)) object$na.action
  noise <- function(rows) residual_noise_draws(object, length(rows), index)
  with_seed(seed, {
    predictor <- model_predictor(object, newdata, index,
      if (model_has_groups(object)) random_effects else FALSE)
    if (!prediction || summary) {
      result <- finish_predictor(predictor, NULL, NULL, summary, level,
        na_action = na_action)
    }
    if (prediction) {
      observations <- finish_predictor(predictor, NULL, noise, summary,
        level, na_action = na_action)
    }
  })
  if (!prediction) return(result)
  if (!summary) return(observations)
  result$prediction_lower <- observations$lower
  result$prediction_upper <- observations$upper
  result
}

# Draw x column matrix of normal residuals with each draw's sigma, for the
# pooled draws `index` (all for NULL).
residual_noise_draws <- function(fit, columns, index = NULL) {
  sigma <- sqrt(pooled_draws(fit, "variance_draws"))
  if (!is.null(index)) sigma <- sigma[index]
  matrix(stats::rnorm(length(sigma) * columns), length(sigma)) * sigma
}

# The offset of every row of `newdata`, NULL for a fit without one: the
# formula's offset terms and the fit's `offset` argument, evaluated in
# `newdata`.
new_offset <- function(fit, newdata) {
  variables <- attr(fit$terms, "variables")
  expressions <- as.list(variables)[attr(fit$terms, "offset") + 1L]
  if (!is.null(fit$offset_expression)) {
    expressions <- c(expressions, fit$offset_expression)
  }
  if (length(expressions) == 0) return(NULL)
  offset <- 0
  for (expression in expressions) {
    values <- tryCatch(eval(expression, newdata, environment(fit$formula)),
      error = function(e) abort_frontend(
        "the offset `%s` cannot be evaluated in `newdata`: %s",
        deparse1(expression), conditionMessage(e)))
    if (!is.numeric(values) || length(values) != nrow(newdata)) {
      abort_frontend(paste0("the offset `%s` must give one number per row ",
        "of `newdata` (%d), not %d values"), deparse1(expression),
        nrow(newdata), length(values))
    }
    offset <- offset + values
  }
  offset
}

# Shared checks and helpers.

check_newdata <- function(newdata, expected) {
  if (!is.data.frame(newdata)) abort_argument("newdata", expected)
  newdata
}

# The variables of `model` (terms or an expression) that prediction needs,
# stopping with `message` (a sprintf template) naming those that are
# neither among `available` nor data in the formula's environment.
required_variables <- function(model, available, environment, message) {
  variables <- all.vars(if (inherits(model, "terms")) {
    stats::delete.response(model)
  } else {
    model
  })
  found_elsewhere <- vapply(variables, function(name) {
    exists(name, envir = environment) &&
      !is.function(get(name, envir = environment))
  }, logical(1))
  missing <- variables[!variables %in% available & !found_elsewhere]
  if (length(missing) > 0) {
    abort_frontend(message, paste0("`", missing, "`", collapse = ", "))
  }
  intersect(variables, available)
}

# `newdata` with every variable of `model_terms` checked to be there and
# every factor of the fit recoded to the fit's levels.
model_newdata <- function(newdata, model_terms, xlevels, environment) {
  required_variables(model_terms, names(newdata), environment,
    "`newdata` has no column for the covariate(s) %s of the model")
  for (name in intersect(names(xlevels), names(newdata))) {
    values <- newdata[[name]]
    seen <- xlevels[[name]]
    unseen <- setdiff(unique(as.character(values[!is.na(values)])), seen)
    if (length(unseen) > 0) {
      abort_frontend(paste0("`%s` in `newdata` has the level(s) %s, which ",
        "the fit did not see; its levels are %s"), name,
        paste0("\"", unseen, "\"", collapse = ", "),
        paste0("\"", seen, "\"", collapse = ", "))
    }
    newdata[[name]] <- factor(as.character(values), levels = seen)
  }
  newdata
}

# Inserts NA columns for the rows of the fit's data that na.exclude left
# out, as fitted() and residuals() do.
pad_excluded <- function(draws, na_action) {
  if (!inherits(na_action, "exclude")) return(draws)
  t(stats::napredict(na_action, t(draws)))
}

# One of `choices`; the first when `x` is the whole default vector.
check_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1 || !x %in% choices) {
    abort_argument(arg, paste0("one of ", paste0("\"", choices, "\"",
      collapse = ", ")))
  }
  x
}

check_level <- function(level, arg = "level") {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) ||
        level <= 0 || level >= 1) {
    abort_argument(arg, "a single probability between 0 and 1")
  }
  level
}
