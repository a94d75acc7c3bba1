# Maps of the chance of forest loss, streamed block by block: a block of
# raster rows is read, its cells predicted for every draw and summarised
# cell by cell, and written before the next block is read, so memory is
# bounded by the block and not by the raster. Under a parallel
# future plan the rows are split into tiles, each written by its worker to
# a file of its own, and the tiles are joined into one map.

check_threshold <- function(threshold) {
  if (is.null(threshold)) return(NULL)
  if (!is.numeric(threshold) || length(threshold) != 1 ||
        is.na(threshold) || threshold < 0 || threshold >= 1) {
    abort_argument("threshold", "NULL or a single probability in [0, 1)")
  }
  threshold
}

# `ndraws` draws spread evenly over the pooled draws (the rows of
# `draws`), always the same ones; all of them for NULL.
thinned_draws <- function(draws, ndraws) {
  if (is.null(ndraws)) return(draws)
  ndraws <- check_whole(ndraws, "ndraws", minimum = 1, maximum = nrow(draws))
  draws[unique(round(seq(1, nrow(draws), length.out = ndraws))), ,
    drop = FALSE]
}

raster_output <- function(filename, overwrite, wopt, progress) {
  if (!is.character(filename) || length(filename) != 1 || is.na(filename)) {
    abort_argument("filename", "a single file name, or \"\"")
  }
  check_flag(overwrite, "overwrite")
  if (!is.list(wopt) || (length(wopt) > 0 && is.null(names(wopt)))) {
    abort_argument("wopt", "a named list of terra write options")
  }
  check_flag(progress, "progress")
  if (filename != "" && file.exists(filename) && !overwrite) {
    abort_argument("filename", sprintf(
      "a file that does not exist yet, or use `overwrite = TRUE` (%s exists)",
      encodeString(filename, quote = "\"")))
  }
  list(filename = filename, overwrite = overwrite, wopt = wopt,
    progress = progress)
}

predict_loss_raster <- function(fit, raster, interval, coefficients,
                                summaries, output) {
  if (!requireNamespace("terra", quietly = TRUE)) {
    abort_frontend("predicting on a raster needs the terra package")
  }
  covariates <- required_variables(fit$terms, names(raster),
    environment(fit$formula), "`newdata` has no layer named %s")
  if (is.character(interval)) {
    if (length(interval) != 1 || !interval %in% names(raster)) {
      abort_argument("interval", paste0("a number or the name of a layer of ",
        "the raster, not ", encodeString(interval[1], quote = "\"")))
    }
  } else if (!is.numeric(interval) || length(interval) != 1 ||
               is.na(interval) || interval <= 0 || is.infinite(interval)) {
    abort_argument("interval", paste0("a single positive number or the name ",
      "of a layer of the raster"))
  }
  needed <- unique(c(covariates, if (is.character(interval)) interval))
  # A model without covariates still maps onto the grid of the raster.
  layers <- if (length(needed) > 0) raster[[needed]] else raster[[1]]
  job <- c(list(terms = fit$terms, xlevels = fit$xlevels,
    contrasts = fit$contrasts, coefficients = coefficients,
    interval = interval), summaries)
  job$names <- c("mean", "lower", "upper", if (summaries$sd) "sd",
    if (!is.null(summaries$threshold)) "exceedance")
  # Blocks of about chunk_size() / draws cells, as for the units of a fit.
  block_rows <- max(1, floor(chunk_size() / nrow(coefficients) /
    terra::ncol(layers)))
  blocks <- row_blocks(seq_len(terra::nrow(layers)), block_rows)
  tiles <- raster_tiles(length(blocks), future::nbrOfWorkers())
  dispatch <- function() {
    step <- progressr::progressor(steps = length(blocks))
    if (length(tiles) == 1) {
      return(predict_rows(layers, blocks, job, output$filename,
        c(list(overwrite = output$overwrite), output$wopt), step))
    }
    mosaic_tiles(layers, blocks, tiles, job, output, step)
  }
  if (output$progress) {
    progressr::with_progress(dispatch(), enable = TRUE)
  } else {
    progressr::without_progress(dispatch())
  }
}

# Runs of `rows` of `size` rows each, the last one shorter.
row_blocks <- function(rows, size) {
  unname(split(rows, ceiling(seq_along(rows) / size)))
}

# The blocks split into runs for `workers` processes: a few tiles per worker
# so that a slow worker does not hold the others up.
raster_tiles <- function(n_blocks, workers) {
  if (workers <= 1 || n_blocks <= 1) return(list(seq_len(n_blocks)))
  row_blocks(seq_len(n_blocks), ceiling(n_blocks / min(n_blocks,
    2 * workers)))
}

# Predicts the rows of `blocks` of `layers` block by block into `filename`
# ("" for memory or terra's temporary file), written with the terra write
# options `write`; returns the map of these rows. A block that cannot be
# predicted stops it with the rows of the block, and the part of `filename`
# written so far is removed.
predict_rows <- function(layers, blocks, job, filename, write, step) {
  first <- blocks[[1]][1]
  last <- utils::tail(blocks[[length(blocks)]], 1)
  map <- row_template(layers, first, last, job$names)
  terra::readStart(layers)
  on.exit(terra::readStop(layers))
  do.call(terra::writeStart, c(list(map, filename = filename), write))
  finished <- FALSE
  on.exit(if (!finished) remove_unfinished(map, filename), add = TRUE)
  for (rows in blocks) {
    values <- terra::readValues(layers, row = rows[1], nrows = length(rows),
      col = 1, ncols = terra::ncol(layers), mat = TRUE)
    colnames(values) <- names(layers)
    cells <- tryCatch(predict_cells(job, values), error = function(error) {
      abort_frontend(paste0("the cells of raster rows %d to %d could not ",
        "be predicted: %s"), rows[1], utils::tail(rows, 1),
        conditionMessage(error))
    })
    terra::writeValues(map, cells, rows[1] - first + 1, length(rows))
    step()
  }
  map <- terra::writeStop(map)
  finished <- TRUE
  map
}

remove_unfinished <- function(map, filename) {
  try(terra::writeStop(map), silent = TRUE)
  if (filename != "") unlink(c(filename, paste0(filename, ".aux.xml")))
}

# An empty raster of `names` layers on rows `first` to `last` of the grid of
# `layers`.
row_template <- function(layers, first, last, names) {
  map <- terra::rast(layers, nlyrs = length(names))
  if (first > 1 || last < terra::nrow(layers)) {
    extent <- as.vector(terra::ext(layers))
    height <- terra::yres(layers)
    map <- terra::rast(nrows = last - first + 1, ncols = terra::ncol(layers),
      nlyrs = length(names), xmin = extent[["xmin"]],
      xmax = extent[["xmax"]], ymin = extent[["ymax"]] - last * height,
      ymax = extent[["ymax"]] - (first - 1) * height,
      crs = terra::crs(layers))
  }
  names(map) <- names
  map
}

# The summaries of every cell of a block (a cell x layer matrix of values),
# as a vector layer after layer; a cell with a missing value in any layer
# gives NA in every summary.
predict_cells <- function(job, values) {
  result <- matrix(NA_real_, nrow(values), length(job$names))
  complete <- which(rowSums(is.na(values)) == 0)
  if (length(complete) > 0) {
    data <- as.data.frame(values[complete, , drop = FALSE])
    data <- model_newdata(data, job$terms, job$xlevels,
      environment(job$terms))
    design <- new_design(job$terms, data, job$xlevels, job$contrasts)
    interval <- prediction_interval(job$interval, data, nrow(design))
    result[complete, ] <- loss_map_summaries(job$coefficients, design,
      interval, job$level, job$sd, job$threshold)
  }
  as.vector(result)
}

# The summaries of column_summaries() of the loss probabilities
# (loss_probability()) of every row of `design`, computed cell by cell
# by the compiled core without the draws x cells matrix.
loss_map_summaries <- function(coefficients, design, interval, level, sd,
                               threshold) {
  tail <- (1 - level) / 2
  storage.mode(coefficients) <- "double"
  storage.mode(design) <- "double"
  .Call(C_loss_map_summaries, coefficients, design, as.double(interval),
    c(tail, 1 - tail), sd, if (is.null(threshold)) NA_real_ else
      as.double(threshold))
}

# Every tile predicted by a future of its own into a file of its own (next
# to `filename`, or in the session's temporary directory), then the tiles
# joined by a virtual mosaic and copied into `filename` (or into memory or
# terra's temporary file for ""). The tiles are removed when the map is
# written and when a tile fails, once every future has ended.
mosaic_tiles <- function(layers, blocks, tiles, job, output, step) {
  directory <- if (output$filename == "") {
    tempfile("sylvetra-tiles-")
  } else {
    file.path(dirname(output$filename),
      paste0(".", basename(output$filename), ".tiles"))
  }
  dir.create(directory, showWarnings = FALSE, recursive = TRUE)
  on.exit(unlink(directory, recursive = TRUE))
  files <- file.path(directory, sprintf("tile-%05d.tif", seq_along(tiles)))
  # Tiles hold the summaries in full precision; the write options of the
  # map apply once, when the mosaic is written.
  tile_write <- list(overwrite = TRUE, datatype = "FLT8S",
    gdal = "COMPRESS=DEFLATE")
  packed <- terra::wrap(layers, proxy = TRUE)
  run_futures(length(tiles), function(tile) {
    future::future(predict_tile(tile, packed, blocks, tiles, job, files,
      tile_write, step), packages = "terra", seed = FALSE)
  })
  mosaic <- terra::vrt(files, filename = file.path(directory, "tiles.vrt"),
    overwrite = TRUE)
  terra::ext(mosaic) <- terra::ext(layers)
  terra::crs(mosaic) <- terra::crs(layers)
  names(mosaic) <- job$names
  copy_rows(mosaic, blocks, output$filename,
    c(list(overwrite = output$overwrite), output$wopt))
}

# The values of the futures `launch(1)`, ..., `launch(n)`. However it ends
# (an error of a future, or an interrupt), every future launched has ended
# when it returns, so that no worker writes on afterwards.
run_futures <- function(n, launch) {
  futures <- list()
  on.exit(future::resolve(futures))
  for (i in seq_len(n)) futures[[i]] <- launch(i)
  lapply(futures, future::value)
}

# `source` copied block by block into `filename` with the terra write
# options `write`, so that joining the tiles holds one block at a time.
copy_rows <- function(source, blocks, filename, write) {
  map <- terra::rast(source)
  names(map) <- names(source)
  terra::readStart(source)
  on.exit(terra::readStop(source))
  do.call(terra::writeStart, c(list(map, filename = filename), write))
  for (rows in blocks) {
    terra::writeValues(map, terra::readValues(source, row = rows[1],
      nrows = length(rows)), rows[1], length(rows))
  }
  terra::writeStop(map)
}

# The work of one future: tile `tile` of the packed layers into its file.
predict_tile <- function(tile, packed, blocks, tiles, job, files, write,
                         step) {
  predict_rows(terra::unwrap(packed), blocks[tiles[[tile]]], job,
    files[tile], write, step)
  NULL
}
