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
  # Workers run in a directory of their own, so a relative name is made
  # absolute here, in the directory the caller is in.
  if (filename != "") {
    filename <- file.path(normalizePath(dirname(filename), mustWork = FALSE),
      basename(filename))
  }
  list(filename = filename, overwrite = overwrite, wopt = wopt,
    progress = progress)
}

predict_loss_raster <- function(fit, raster, interval, coefficients,
                                summaries, output, groups = NULL,
                                index = NULL, random_effects = TRUE,
                                seed = NULL) {
  if (!requireNamespace("terra", quietly = TRUE)) {
    abort_frontend("predicting on a raster needs the terra package")
  }
  covariates <- required_variables(fit$terms, names(raster),
    environment(fit$formula), "`newdata` has no layer named %s")
  map_groups <- raster_groups(fit, raster, groups, random_effects)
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
  needed <- unique(c(covariates, map_groups$covariates,
    if (is.character(interval)) interval))
  # A model without covariates still maps onto the grid of the raster.
  layers <- if (length(needed) > 0) raster[[needed]] else raster[[1]]
  model <- map_model(fit, coefficients)
  if (!is.null(map_groups)) {
    if (!is.null(map_groups$layers)) layers <- c(layers, map_groups$layers)
    model <- with_seed(seed, map_group_model(fit, model, map_groups, index))
  }
  job <- c(list(fit = model, interval = interval, groups = map_groups$cells),
    summaries)
  job$names <- c("mean", "lower", "upper", if (summaries$sd) "sd",
    if (!is.null(summaries$threshold)) "exceedance")
  # Blocks of about chunk_size() / draws cells, as for the units of a fit.
  block_rows <- max(1, floor(chunk_size() / nrow(coefficients) /
    terra::ncol(layers)))
  blocks <- row_blocks(seq_len(terra::nrow(layers)), block_rows)
  tiles <- raster_tiles(length(blocks), future::nbrOfWorkers())
  dispatch <- function() {
    # Without a bar, the workers send no progress over their connections.
    step <- if (output$progress) {
      progressr::progressor(steps = length(blocks))
    } else {
      function() NULL
    }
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
# written so far is removed. `check()` is called before each block (a tile
# stops there when its map has ended); `target` names the map in errors.
predict_rows <- function(layers, blocks, job, filename, write, step,
                         check = function() NULL, target = filename) {
  first <- blocks[[1]][1]
  last <- utils::tail(blocks[[length(blocks)]], 1)
  map <- row_template(layers, first, last, job$names)
  terra::readStart(layers)
  on.exit(terra::readStop(layers))
  write_blocks(map, blocks, filename, write, target, function(rows) {
    check()
    values <- terra::readValues(layers, row = rows[1], nrows = length(rows),
      col = 1, ncols = terra::ncol(layers), mat = TRUE)
    colnames(values) <- names(layers)
    cells <- tryCatch(predict_cells(job, values), error = function(error) {
      abort_frontend(paste0("the cells of raster rows %d to %d could not ",
        "be predicted: %s"), rows[1], utils::tail(rows, 1),
        conditionMessage(error))
    })
    step()
    cells
  }, offset = first - 1)
}

# `map` written into `filename` with the terra write options `write`, block
# after block of `blocks` (rows of the grid, `offset` rows above `map`),
# the values of each from `block_values(rows)`. GDAL reports its failures
# (a full disk among them) as warnings of terra, so any warning of the
# writer is an error, naming `target`. On any error the file is closed and
# what this call wrote is removed: the file once the writer has opened it
# (it then holds no earlier map), and terra's side file if it had none.
write_blocks <- function(map, blocks, filename, write, target, block_values,
                         offset = 0) {
  side_file <- paste0(filename, ".aux.xml")
  had <- if (filename == "") c(FALSE, FALSE) else
    file.exists(c(filename, side_file))
  opened <- FALSE
  finished <- FALSE
  on.exit(if (!finished) remove_unfinished(map, filename, side_file, had,
    opened))
  writing <- function(code) {
    withCallingHandlers(code, warning = function(condition) {
      opened <<- TRUE
      abort_write(target, condition)
    }, error = function(condition) {
      if (!inherits(condition, "sylvetra_write_error")) {
        abort_write(target, condition)
      }
    })
  }
  writing(do.call(terra::writeStart, c(list(map, filename = filename),
    write)))
  opened <- TRUE
  for (rows in blocks) {
    values <- block_values(rows)
    writing(terra::writeValues(map, values, rows[1] - offset, length(rows)))
  }
  map <- writing(terra::writeStop(map))
  finished <- TRUE
  map
}

abort_write <- function(target, condition) {
  where <- if (target == "") "" else
    paste0(" to ", encodeString(target, quote = "\""))
  stop(errorCondition(sprintf("the map could not be written%s: %s", where,
    conditionMessage(condition)), class = "sylvetra_write_error"))
}

# Closes `map` and removes `filename` if the writer had opened it or if it
# did not exist before (`had[1]`), and its side file if that did not
# (`had[2]`). Names are taken literally, never as patterns.
remove_unfinished <- function(map, filename, side_file, had, opened) {
  try(suppressWarnings(terra::writeStop(map)), silent = TRUE)
  if (filename == "") return(invisible())
  if (opened || !had[1]) unlink(filename, expand = FALSE)
  if (!had[2]) unlink(side_file, expand = FALSE)
  invisible()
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
# as a vector layer after layer, through the model's predictor and per-unit
# term as predict() forms them for a data frame; a cell with a missing value
# in any layer gives NA in every summary.
predict_cells <- function(job, values) {
  result <- matrix(NA_real_, nrow(values), length(job$names))
  group_layers <- vapply(job$groups, `[[`, character(1), "layer")
  complete <- which(rowSums(is.na(values[, setdiff(colnames(values),
    group_layers), drop = FALSE])) == 0)
  if (length(complete) > 0) {
    data <- as.data.frame(values[complete, , drop = FALSE])
    # Each cell's group of every term as the map's model names it: a cell
    # with no group is in the term's one unseen group.
    for (cells in job$groups) {
      group <- cells$labels[match(data[[cells$layer]], cells$codes)]
      group[is.na(group)] <- cells$unknown
      data[[cells$layer]] <- group
    }
    predictor <- model_predictor(job$fit, data, NULL)
    interval <- model_expected_term(job$fit, data, nrow(predictor$design),
      job$interval)
    tail <- (1 - job$level) / 2
    result[complete, ] <- predictor_summaries(predictor, interval, NULL,
      c(tail, 1 - tail), job$sd, job$threshold)
  }
  as.vector(result)
}

# What a map's cells need of `fit`, light enough to send to every worker:
# its class, the fields from which its predictor and per-unit term are
# formed for new data, and one chain holding the map's draws.
map_model <- function(fit, coefficients) {
  keep <- c("formula", "terms", "xlevels", "contrasts", "time_unit",
    "interval_source", "offset_expression")
  model <- unclass(fit)[intersect(keep, names(fit))]
  model$chains <- list(list(coefficient_draws = coefficients))
  class(model) <- class(fit)
  model
}

# Every tile predicted by a future of its own into a file of its own, in a
# folder this call creates with a name of its own (next to `filename`, or
# in the session's temporary directory), then the tiles joined by a
# virtual mosaic and copied into `filename` (or into memory or terra's
# temporary file for ""). The folder is removed when the map is written
# and when a tile fails or the call is interrupted, once every future has
# ended; the tiles still running stop at their next block.
mosaic_tiles <- function(layers, blocks, tiles, job, output, step) {
  directory <- if (output$filename == "") {
    tempfile("sylvetra-tiles-")
  } else {
    tempfile(paste0(".", basename(output$filename), ".tiles-"),
      tmpdir = dirname(output$filename))
  }
  if (!dir.create(directory, showWarnings = FALSE)) {
    abort_frontend("could not create the folder %s for the tiles of the map",
      encodeString(directory, quote = "\""))
  }
  on.exit(unlink(directory, recursive = TRUE, expand = FALSE))
  files <- file.path(directory, sprintf("tile-%05d.tif", seq_along(tiles)))
  # Tiles hold the summaries in full precision; the write options of the
  # map apply once, when the mosaic is written.
  tile_write <- list(overwrite = TRUE, datatype = "FLT8S",
    gdal = "COMPRESS=DEFLATE")
  packed <- terra::wrap(layers, proxy = TRUE)
  cancel_file <- file.path(directory, "ended")
  caller <- calling_process()
  target <- output$filename
  run_futures(length(tiles), function(tile) {
    future::future(predict_tile(tile, packed, blocks, tiles, job, files,
      tile_write, step, cancel_file, caller, target), packages = "terra",
      seed = FALSE)
  }, cancel_file)
  mosaic <- terra::vrt(files, filename = file.path(directory, "tiles.vrt"),
    overwrite = TRUE)
  terra::ext(mosaic) <- terra::ext(layers)
  terra::crs(mosaic) <- terra::crs(layers)
  names(mosaic) <- job$names
  copy_rows(mosaic, blocks, output$filename,
    c(list(overwrite = output$overwrite), output$wopt))
}

# The values of the futures `launch(1)`, ..., `launch(n)`. However it ends
# (an error of a future, or an interrupt), `cancel_file` is created for the
# futures still running to see, and every future launched has ended when it
# returns, so that no worker writes on afterwards.
run_futures <- function(n, launch, cancel_file) {
  futures <- list()
  finished <- FALSE
  on.exit({
    if (!finished) file.create(cancel_file, showWarnings = FALSE)
    future::resolve(futures)
  })
  for (i in seq_len(n)) futures[[i]] <- launch(i)
  values <- lapply(futures, future::value)
  finished <- TRUE
  values
}

# `source` copied block by block into `filename` with the terra write
# options `write`, so that joining the tiles holds one block at a time.
copy_rows <- function(source, blocks, filename, write) {
  map <- terra::rast(source)
  names(map) <- names(source)
  terra::readStart(source)
  on.exit(terra::readStop(source))
  write_blocks(map, blocks, filename, write, filename, function(rows) {
    terra::readValues(source, row = rows[1], nrows = length(rows))
  })
}

# The work of one future: tile `tile` of the packed layers into its file,
# stopped before a block once `cancel_file` exists or the process `caller`
# (calling_process()) has died.
predict_tile <- function(tile, packed, blocks, tiles, job, files, write,
                         step, cancel_file, caller, target) {
  check <- function() {
    if (file.exists(cancel_file)) {
      abort_frontend("the map this tile was part of was ended")
    }
    stop_if_caller_gone(caller)
  }
  predict_rows(terra::unwrap(packed), blocks[tiles[[tile]]], job,
    files[tile], write, step, check, target)
  NULL
}

# The groups of a map's cells for the terms of a fit's group effects that
# `random_effects` chooses (NULL for a fit without group effects, which
# refuses `groups`), one entry per grouping factor of those terms:
# the cells' codes in a layer of its own (`layers`), and for every factor
# the name of that layer, the codes met on the map with their group labels,
# and the label of the one unseen group of the cells with no group
# (`cells`); `terms` gives the chosen terms, `source` each one's factor and
# `covariates` the layers their designs take.
raster_groups <- function(fit, raster, groups, random_effects = TRUE) {
  if (!model_has_groups(fit)) {
    if (!is.null(groups)) {
      abort_argument("groups", "NULL for a fit without group effects")
    }
    return(NULL)
  }
  included <- grouping_choice(fit$grouping, random_effects)
  terms <- fit$grouping[included]
  factors <- vapply(terms, `[[`, character(1), "group")
  if (length(terms) == 0) {
    return(list(layers = NULL, cells = list(), terms = included,
      source = integer(), covariates = character()))
  }
  sources <- raster_group_sources(groups, unique(factors), names(raster))
  covariates <- unique(unlist(lapply(terms, function(term) {
    required_variables(term$random_terms, names(raster),
      environment(fit$formula), "`newdata` has no layer named %s")
  })))
  known <- unique(unlist(lapply(terms, `[[`, "levels")))
  layers <- list()
  cells <- list()
  for (j in seq_along(sources)) {
    name <- sprintf(".group_%d", j)
    layer <- raster_group_layer(sources[[j]], raster, names(sources)[j])
    names(layer$layer) <- name
    layers[[j]] <- layer$layer
    unknown <- "(unknown group)"
    while (unknown %in% c(known, layer$labels)) {
      unknown <- paste0(unknown, ".")
    }
    cells[[j]] <- list(layer = name, codes = layer$codes,
      labels = layer$labels, unknown = unknown)
  }
  list(layers = do.call(c, layers), cells = cells, terms = included,
    source = match(factors, names(sources)), covariates = covariates)
}

# What names each grouping factor's groups on the map, by factor: the name
# of a layer of the raster or a SpatVector of polygons; `groups` is NULL
# (the layers named as the factors), one of these for every factor, or a
# list or character vector of them named by factor.
raster_group_sources <- function(groups, factors, layer_names) {
  expected <- paste0("the name of a layer of the raster, or a SpatVector ",
    "of polygons, naming each cell's group")
  if (length(factors) > 1) {
    expected <- paste0(expected, "; or a list of them named by grouping ",
      "factor (", paste0("\"", factors, "\"", collapse = ", "), ")")
  }
  if (is.null(groups)) {
    missing <- setdiff(factors, layer_names)
    if (length(missing) > 0) {
      abort_argument("groups", paste0(expected, " (the raster has no layer ",
        "named ", encodeString(missing[1], quote = "\""), ")"))
    }
    return(stats::setNames(as.list(factors), factors))
  }
  single <- inherits(groups, "SpatVector") ||
    (is.character(groups) && is.null(names(groups)))
  if (single) {
    if (is.character(groups) && length(groups) != 1) {
      abort_argument("groups", expected)
    }
    groups <- stats::setNames(rep(list(groups), length(factors)), factors)
  } else if (is.character(groups) || is.list(groups)) {
    groups <- as.list(groups)
    if (is.null(names(groups)) || !setequal(names(groups), factors) ||
          anyDuplicated(names(groups))) {
      abort_argument("groups", expected)
    }
    groups <- groups[factors]
  } else {
    abort_argument("groups", expected)
  }
  for (factor in factors) {
    source <- groups[[factor]]
    if (inherits(source, "SpatVector")) {
      if (terra::geomtype(source) != "polygons") {
        abort_argument("groups", paste0("a SpatVector of polygons, not of ",
          terra::geomtype(source)))
      }
    } else if (!is.character(source) || length(source) != 1 ||
                 is.na(source) || !source %in% layer_names) {
      abort_argument("groups", paste0(expected, " (the raster has no layer ",
        "named ", encodeString(as.character(source)[1], quote = "\""), ")"))
    }
  }
  groups
}

# The layer of the groups `source` names on the grid of `raster`, as plain
# codes, with the codes met on it and their groups' labels as the fit names
# its groups. Polygons are rasterised by the field named as the grouping
# factor `factor`, or by their only field; cells outside them have no group.
raster_group_layer <- function(source, raster, factor) {
  if (inherits(source, "SpatVector")) {
    fields <- names(source)
    field <- if (factor %in% fields) factor else if (length(fields) == 1)
      fields else NULL
    if (is.null(field)) {
      abort_argument("groups", paste0("a SpatVector with a field named ",
        encodeString(factor, quote = "\""), " (or with one field only)"))
    }
    if (terra::crs(source) != "" && terra::crs(raster) != "" &&
          terra::crs(source) != terra::crs(raster)) {
      source <- terra::project(source, raster)
    }
    layer <- terra::rasterize(source, raster[[1]], field = field)
  } else {
    layer <- raster[[source]]
  }
  present <- terra::unique(layer, na.rm = TRUE)
  if (terra::is.factor(layer)) {
    categories <- terra::levels(layer)[[1]]
    levels(layer) <- NULL
    present <- terra::unique(layer, na.rm = TRUE)
    codes <- if (length(present) > 0) present[[1]] else numeric()
    labels <- as.character(categories[[2]][match(codes, categories[[1]])])
  } else {
    codes <- if (length(present) > 0) present[[1]] else numeric()
    labels <- group_labels(codes)
  }
  list(layer = layer, codes = codes, labels = labels)
}

# Numeric codes as the labels of a grouping factor of whole numbers or of
# other numbers: 100000 as "100000", not "1e+05".
group_labels <- function(codes) {
  whole <- is.finite(codes) & codes == round(codes) & abs(codes) < 1e15
  labels <- as.character(codes)
  labels[whole] <- format(codes[whole], scientific = FALSE, trim = TRUE)
  labels
}

# The map's model `model` (map_model()) given the group effects of the
# groups on the map: the fit's draws `index` of the groups it has seen, and
# for every group it has not, and for the cells with no group, effects
# drawn once here from N(0, Omega_k) of each draw, so that all cells of a
# group share them whatever the blocks and tiles. The model has the chosen
# terms alone, each reading its cells' groups from its factor's layer.
map_group_model <- function(fit, model, groups, index) {
  terms <- fit$grouping
  sizes <- grouping_sizes(terms)
  effects <- pooled_draws(fit, "effect_draws")
  covariances <- pooled_draws(fit, "covariance_draws")
  if (!is.null(index)) {
    effects <- effects[index, , drop = FALSE]
    covariances <- covariances[index, , drop = FALSE]
  }
  term_covariances <- grouping_covariance_draws(terms, covariances)
  first_column <- cumsum(c(0, sizes$q * sizes$groups))
  blocks <- list()
  for (j in seq_along(groups$terms)) {
    k <- groups$terms[j]
    cells <- groups$cells[[groups$source[j]]]
    levels <- unique(c(cells$labels, cells$unknown))
    known <- match(levels, terms[[k]]$levels)
    seen <- which(!is.na(known))
    drawn <- grouping_new_effects(levels[is.na(known)], term_covariances[[k]],
      sizes$q[k])
    block <- matrix(0, nrow(effects), length(levels) * sizes$q[k])
    for (j in seq_len(sizes$q[k])) {
      columns <- (j - 1) * length(levels) + seq_along(levels)
      block[, columns[seen]] <- effects[, first_column[k] +
        (j - 1) * sizes$groups[k] + known[seen], drop = FALSE]
      for (g in which(is.na(known))) {
        block[, columns[g]] <- drawn[[levels[g]]][, j]
      }
    }
    blocks[[j]] <- block
    terms[[k]]$levels <- levels
    terms[[k]]$expression <- as.name(cells$layer)
  }
  model$grouping <- terms[groups$terms]
  model$chains[[1]]$effect_draws <- do.call(cbind, c(list(matrix(0,
    nrow(effects), 0)), blocks))
  model$chains[[1]]$covariance_draws <- do.call(cbind, c(list(matrix(0,
    nrow(effects), 0)), term_covariances[groups$terms]))
  model
}
