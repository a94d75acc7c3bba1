# Maps streamed block by block: the same cells whatever the blocks, the
# file or the future plan, NA where a layer is missing.

skip_if_not_installed("terra")

# Short chains: the convergence warning is beside the point here.
map_fit <- convergence_warnings(deforestation(lost ~ distance_road +
  elevation + protected, data = forest_loss, interval = "years", chains = 2,
  iter = 300, seed = 61))$value

# 12 x 10 cells with missing covariates and an interval layer.
map_cells <- forest_landscape[forest_landscape$x < 5 &
  forest_landscape$y < 6, ]
map_cells$years <- rep(c(1, 4, 10), length.out = nrow(map_cells))
map_cells$elevation[c(2, 30, 31)] <- NA
map_cells$years[50] <- NA
map_raster <- terra::rast(map_cells, type = "xyz")

# Blocks of one row, pieces of 7 cells at 300 draws.
in_small_blocks <- function(code) {
  previous <- options(sylvetra.chunk_size = 7 * 300)
  on.exit(options(previous))
  code
}

cell_values <- function(map) terra::values(map, mat = TRUE)

test_that("a map streamed in small blocks equals its cells as a data frame", {
  expect_equal(dim(map_raster)[1:2], c(12, 10))
  frame <- terra::as.data.frame(map_raster, na.rm = FALSE)
  complete <- which(stats::complete.cases(frame))
  expect_length(complete, nrow(frame) - 4)
  draws <- predict(map_fit, frame[complete, ], interval = "years",
    summary = FALSE)
  for (case in list(
    list(args = list(), layers = c("mean", "lower", "upper")),
    list(args = list(sd = TRUE, threshold = 0.3, level = 0.8),
      layers = c("mean", "lower", "upper", "sd", "exceedance")))) {
    whole <- do.call(predict, c(list(map_fit, map_raster,
      interval = "years"), case$args))
    streamed <- in_small_blocks(do.call(predict, c(list(map_fit, map_raster,
      interval = "years"), case$args)))
    expect_named(streamed, case$layers)
    expect_true(terra::compareGeom(streamed, map_raster))
    expect_identical(cell_values(streamed), cell_values(whole))
    level <- case$args$level %||% 0.95
    expected <- cbind(colMeans(draws),
      apply(draws, 2, quantile, (1 - level) / 2),
      apply(draws, 2, quantile, (1 + level) / 2))
    if (isTRUE(case$args$sd)) {
      expected <- cbind(expected, apply(draws, 2, sd), colMeans(draws > 0.3))
    }
    expect_equal(cell_values(streamed)[complete, ], expected,
      ignore_attr = TRUE)
    expect_equal(cell_values(streamed), as.matrix(do.call(predict,
      c(list(map_fit, frame, interval = "years"), case$args))),
      ignore_attr = TRUE)
    expect_identical(which(!is.na(cell_values(streamed)[, 1])), complete)
  }
  # One draw (no sd), and quantiles that fall on draws (300 draws, 1 + 299 *
  # 23 / 299 = 24), as the data frame summaries have them.
  for (args in list(list(ndraws = 1, sd = TRUE, threshold = 0),
                    list(level = 1 - 46 / 299, sd = TRUE, threshold = 0.1))) {
    expect_equal(cell_values(do.call(predict, c(list(map_fit, map_raster,
      interval = "years"), args))), as.matrix(do.call(predict,
      c(list(map_fit, frame, interval = "years"), args))),
      ignore_attr = TRUE)
  }
})

test_that("a layer entirely NA gives a map of NA cells", {
  empty <- c(map_raster[[c("distance_road", "protected")]],
    terra::rast(map_raster[[1]], vals = NA, names = "elevation"))
  for (map in list(predict(map_fit, empty, interval = 1),
                   in_small_blocks(predict(map_fit, empty, interval = 1,
                     sd = TRUE)))) {
    expect_true(terra::compareGeom(map, map_raster))
    expect_true(all(is.na(cell_values(map))))
  }
  # An NA in a layer the model does not use changes nothing.
  unused <- c(map_raster, terra::rast(map_raster[[1]], vals = NA,
    names = "unused"))
  expect_identical(cell_values(predict(map_fit, unused)),
    cell_values(predict(map_fit, map_raster)))
})

test_that("ndraws predicts from draws spread evenly over all chains", {
  frame <- terra::as.data.frame(map_raster, na.rm = FALSE)
  draws <- predict(map_fit, frame, summary = FALSE)
  kept <- round(seq(1, 300, length.out = 40))
  expect_equal(predict(map_fit, frame, ndraws = 40, summary = FALSE),
    draws[kept, ])
  expect_equal(cell_values(predict(map_fit, map_raster, ndraws = 40)),
    as.matrix(predict(map_fit, frame, ndraws = 40)), ignore_attr = TRUE)
  expect_identical(predict(map_fit, frame, ndraws = 300), predict(map_fit,
    frame))
})

test_that("a map is written block by block into a compressed GeoTIFF", {
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  map <- in_small_blocks(predict(map_fit, map_raster, filename = file))
  expect_identical(terra::sources(map), normalizePath(file))
  description <- terra::describe(file)
  expect_true(any(grepl("COMPRESSION=", description)))
  expect_true(any(grepl("Type=Float32", description)))
  expect_equal(cell_values(terra::rast(file)),
    cell_values(predict(map_fit, map_raster)), tolerance = 1e-6,
    ignore_attr = TRUE)
  expect_error(predict(map_fit, map_raster, filename = file),
    "`filename` must be a file that does not exist yet, or use `overwrite = TRUE`",
    fixed = TRUE)
  exact <- predict(map_fit, map_raster, filename = file, overwrite = TRUE,
    wopt = list(datatype = "FLT8S", gdal = "COMPRESS=DEFLATE"))
  expect_true(any(grepl("Type=Float64", terra::describe(file))))
  expect_identical(cell_values(exact),
    cell_values(predict(map_fit, map_raster)))
})

test_that("the map is the same under a cluster of two local workers", {
  skip_if_not_installed("future")
  file <- tempfile(fileext = ".tif")
  parallel_file <- tempfile(fileext = ".tif")
  on.exit(unlink(c(file, parallel_file)))
  sequential <- in_small_blocks(list(predict(map_fit, map_raster,
    interval = "years", threshold = 0.2),
    predict(map_fit, map_raster, filename = file)))
  previous <- future::plan(future::cluster, workers = 2)
  parallel <- tryCatch({
    expect_equal(future::nbrOfWorkers(), 2)
    in_small_blocks(list(predict(map_fit, map_raster, interval = "years",
      threshold = 0.2),
      predict(map_fit, map_raster, filename = parallel_file)))
  }, finally = future::plan(previous))
  for (k in 1:2) {
    expect_true(terra::compareGeom(parallel[[k]], sequential[[k]]))
    expect_named(parallel[[k]], names(sequential[[k]]))
    expect_identical(cell_values(parallel[[k]]), cell_values(sequential[[k]]))
  }
  expect_identical(terra::sources(parallel[[2]]), normalizePath(parallel_file))
  expect_identical(list.files(dirname(parallel_file), all.files = TRUE,
    pattern = "[.]tiles$"), character())
  expect_identical(list.files(tempdir(), pattern = "^sylvetra-tiles-"),
    character())
})

test_that("a block that fails stops the map with its rows and leaves no file", {
  skip_if_not_installed("future")
  years <- terra::values(map_raster[["years"]])[, 1]
  years[terra::cellFromRowCol(map_raster, 5, 1:10)] <- -1
  failing <- c(map_raster[[c("distance_road", "elevation", "protected")]],
    terra::rast(map_raster[[1]], vals = years, names = "years"))
  directory <- tempfile("map-")
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  message <- paste("the cells of raster rows 5 to 5 could not be predicted:",
    "`interval` must be positive")
  # The cluster splits the 12 rows into 4 tiles; row 5 is in the second.
  plans <- list(list(future::cluster, workers = 2), list(future::sequential))
  for (plan in plans) {
    previous <- do.call(future::plan, plan)
    tryCatch(for (filename in c(file.path(directory, "map.tif"), "")) {
      expect_error(in_small_blocks(predict(map_fit, failing,
        interval = "years", filename = filename)), message, fixed = TRUE)
      expect_identical(list.files(directory, all.files = TRUE,
        no.. = TRUE), character())
      expect_identical(list.files(tempdir(), pattern = "^sylvetra-tiles-"),
        character())
    }, finally = future::plan(previous))
  }
})

test_that("progress shows a bar over the blocks unless turned off", {
  expect_silent(predict(map_fit, map_raster, progress = FALSE))
  bar <- utils::capture.output(map <- in_small_blocks(predict(map_fit,
    map_raster, progress = TRUE)), type = "message")
  expect_match(paste(bar, collapse = ""), "100%", fixed = TRUE)
})

test_that("bad map arguments are rejected with a message naming them", {
  frame <- terra::as.data.frame(map_raster)
  cases <- list(
    list(quote(predict(map_fit, map_raster, ndraws = 0)),
      "`ndraws` must be a single whole number >= 1"),
    list(quote(predict(map_fit, map_raster, ndraws = 301)),
      "`ndraws` must be a single whole number <= 300"),
    list(quote(predict(map_fit, map_raster, threshold = 1)),
      "`threshold` must be NULL or a single probability in [0, 1)"),
    list(quote(predict(map_fit, map_raster, sd = "yes")),
      "`sd` must be TRUE or FALSE"),
    list(quote(predict(map_fit, frame, filename = "map.tif")),
      "`filename` must be \"\" unless `newdata` is a SpatRaster"),
    list(quote(predict(map_fit, map_raster, filename = NA)),
      "`filename` must be a single file name, or \"\""),
    list(quote(predict(map_fit, map_raster, overwrite = NA)),
      "`overwrite` must be TRUE or FALSE"),
    list(quote(predict(map_fit, map_raster, wopt = "COMPRESS=LZW")),
      "`wopt` must be a named list of terra write options"),
    list(quote(predict(map_fit, map_raster, progress = 1)),
      "`progress` must be TRUE or FALSE"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("the chance of loss of a map is predict()'s, bit for bit, down to the smallest", {
  # Roads far enough for chances of loss far below 1e-13.
  cells <- data.frame(x = rep(1:4, 2), y = rep(1:2, each = 4), distance_road = c(0, 5, 20, 40, 60,
    80, 100, 120), elevation = 0.3, protected = 0,
    years = c(0.5, 1, 4, 10, 0.5, 1, 4, 10))
  raster <- terra::rast(cells, type = "xyz")
  frame <- terra::as.data.frame(raster)
  draws <- predict(map_fit, frame, interval = "years", summary = FALSE)
  expect_lt(min(draws), 1e-13)
  expect_identical(cell_values(predict(map_fit, raster,
    interval = "years"))[, "mean"], unname(colMeans(draws)))
  # One draw: every summary is that draw's chance of loss.
  one <- predict(map_fit, frame, interval = "years", ndraws = 1,
    summary = FALSE)
  expect_identical(unname(cell_values(predict(map_fit, raster,
    interval = "years", ndraws = 1))), unname(cbind(one[1, ], one[1, ],
    one[1, ])))
})

# `code` under the future plan `plan` (arguments of future::plan()).
with_plan <- function(plan, code) {
  previous <- future::plan()
  on.exit(future::plan(previous))
  do.call(future::plan, plan)
  code
}

# The files and folders of `directory` with their contents' digests.
folder_state <- function(directory) {
  paths <- list.files(directory, all.files = TRUE, recursive = TRUE,
    include.dirs = TRUE, no.. = TRUE)
  files <- file.path(directory, paths)
  stats::setNames(vapply(files, function(file) {
    if (dir.exists(file)) "folder" else unname(tools::md5sum(file))
  }, ""), paths)
}

test_that("a map that fails removes none of the files it did not create", {
  skip_if_not_installed("future")
  years <- terra::values(map_raster[["years"]])[, 1]
  years[terra::cellFromRowCol(map_raster, 5, 1:10)] <- -1
  failing <- c(map_raster[[c("distance_road", "elevation", "protected")]],
    terra::rast(map_raster[[1]], vals = years, names = "years"))
  directory <- tempfile("maps-")
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE), add = TRUE)
  for (name in c("a.tif", "map1.tif", "map2.tif")) {
    writeLines(name, file.path(directory, name))
  }
  # Folders named as the tiles' folders once were, with a file in each.
  for (name in c(".map1.tif.tiles", ".*.tif.tiles", ".map[12].tif.tiles")) {
    dir.create(file.path(directory, name))
    writeLines(name, file.path(directory, name, "tile-00001.tif"))
  }
  before <- folder_state(directory)
  workers <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(workers), add = TRUE)
  cases <- list(
    list(plan = list(future::sequential),
      names = c("*.tif", "map[12].tif", "map?.tif", "map.tif")),
    list(plan = list(future::cluster, workers = workers),
      names = c("*.tif", "map[12].tif")))
  for (case in cases) {
    for (name in case$names) {
      expect_error(with_plan(case$plan, in_small_blocks(predict(map_fit, failing,
        interval = "years", filename = file.path(directory, name)))),
        "raster rows 5 to 5", fixed = TRUE)
      expect_identical(folder_state(directory), before, info = name)
    }
  }
})

# Makes terra's writeValues() in this process warn as GDAL does on a full
# disk, from its second call on (the map's first block goes through).
# Defined on the base environment, so that the workers get it alone.
fail_writes_from_second_block <- function(cause) {
  terra <- asNamespace("terra")
  write <- get("writeValues", envir = terra)
  calls <- 0
  failing <- function(x, v, start, nrows) {
    calls <<- calls + 1
    if (calls >= 2) warning(cause, call. = FALSE)
    write(x, v, start, nrows)
  }
  attr(failing, "original") <- write
  unlockBinding("writeValues", terra)
  assign("writeValues", failing, envir = terra)
  lockBinding("writeValues", terra)
  invisible()
}
environment(fail_writes_from_second_block) <- baseenv()

restore_writer <- function() {
  terra <- asNamespace("terra")
  write <- attr(get("writeValues", envir = terra), "original")
  unlockBinding("writeValues", terra)
  assign("writeValues", write, envir = terra)
  lockBinding("writeValues", terra)
}
environment(restore_writer) <- baseenv()

test_that("a write that fails is an error and leaves no file, under every plan", {
  skip_if_not_installed("future")
  directory <- tempfile("maps-")
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE), add = TRUE)
  file <- file.path(directory, "map.tif")
  cause <- "_tiffWriteProc:No space left on device (GDAL error 1)"
  message <- sprintf("the map could not be written to \"%s\": %s", file,
    cause)
  in_this_process <- function(code) {
    fail_writes_from_second_block(cause)
    on.exit(restore_writer())
    code
  }
  map <- function() {
    in_small_blocks(predict(map_fit, map_raster, interval = "years",
      filename = file))
  }
  # In the calling process; then the tiles of two workers, and the copy of
  # the tiles into the map.
  expect_error(in_this_process(map()), message, fixed = TRUE)
  expect_identical(list.files(directory, all.files = TRUE, no.. = TRUE),
    character())
  workers <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(workers), add = TRUE)
  parallel::clusterEvalQ(workers, loadNamespace("terra"))
  parallel::clusterCall(workers, fail_writes_from_second_block, cause)
  expect_error(with_plan(list(future::cluster, workers = workers), map()),
    message, fixed = TRUE)
  expect_identical(list.files(directory, all.files = TRUE, no.. = TRUE),
    character())
  parallel::clusterCall(workers, restore_writer)
  expect_error(in_this_process(with_plan(list(future::cluster,
    workers = workers), map())), message, fixed = TRUE)
  expect_identical(list.files(directory, all.files = TRUE, no.. = TRUE),
    character())
})

test_that("a map onto a full file system is an error and leaves no file", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(Sys.info()[["effective_user"]] == "root",
    "mounting a small file system needs root")
  directory <- tempfile("maps-full-")
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE), add = TRUE)
  mounted <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o",
    "size=64k", "tmpfs", directory), stdout = FALSE, stderr = FALSE))
  skip_if_not(identical(mounted, 0L), "a tmpfs could not be mounted")
  on.exit(system2("umount", directory), add = TRUE, after = FALSE)
  layers <- terra::rast(nrows = 300, ncols = 300, nlyrs = 3, vals = 0.5,
    names = c("distance_road", "elevation", "protected"))
  expect_error(predict(map_fit, layers, interval = 5,
    filename = file.path(directory, "map.tif")),
    "the map could not be written to", fixed = TRUE)
  expect_identical(list.files(directory, all.files = TRUE, no.. = TRUE),
    character())
})

test_that("a relative file name is the caller's, whatever the workers' directory", {
  skip_if_not_installed("future")
  workers <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(workers), add = TRUE)
  directory <- tempfile("maps-")
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE), add = TRUE)
  sequential <- in_small_blocks(predict(map_fit, map_raster))
  previous <- setwd(directory)
  on.exit(setwd(previous), add = TRUE, after = FALSE)
  map <- with_plan(list(future::cluster, workers = workers),
    in_small_blocks(predict(map_fit, map_raster, filename = "map.tif",
      wopt = list(datatype = "FLT8S"))))
  expect_identical(terra::sources(map),
    normalizePath(file.path(directory, "map.tif")))
  expect_identical(cell_values(map), cell_values(sequential))
  expect_identical(list.files(directory, all.files = TRUE, no.. = TRUE),
    "map.tif")
})

test_that("an interrupt ends a map at once, its running tiles at their next block", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("future")
  # 4 tiles of 50000 one-row blocks, some 30 s each.
  layers <- terra::rast(nrows = 2e5, ncols = 2, nlyrs = 3, vals = 0.5,
    names = c("distance_road", "elevation", "protected"))
  source_file <- tempfile(fileext = ".tif")
  on.exit(unlink(source_file), add = TRUE)
  layers <- terra::writeRaster(layers, source_file)
  workers <- parallel::makePSOCKcluster(2)
  # An interrupt may leave a connection half read; the workers end either way.
  on.exit(try(parallel::stopCluster(workers), silent = TRUE), add = TRUE)
  parallel::clusterEvalQ(workers, {
    loadNamespace("sylvetra")
    loadNamespace("terra")
  })
  previous <- options(sylvetra.chunk_size = 1)
  on.exit(options(previous), add = TRUE)
  # One interrupt, as from the keyboard, 4 s into the map (its tiles start
  # after about 2 s).
  interrupter <- as.integer(system(sprintf(
    "(sleep 4; kill -INT %d) > /dev/null 2>&1 & echo $!", Sys.getpid()),
    intern = TRUE))
  on.exit(tools::pskill(interrupter), add = TRUE)
  started <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    with_plan(list(future::cluster, workers = workers),
      predict(map_fit, layers, interval = 1))
    "the map ran to its end"
  }, interrupt = function(condition) "interrupted")
  expect_identical(outcome, "interrupted")
  # The map returns once its running tiles have ended, and they are gone.
  expect_lt(proc.time()[["elapsed"]] - started, 8)
  expect_identical(list.files(tempdir(), pattern = "^sylvetra-tiles-"),
    character())
})

# A fit with a region intercept: regions 1 to 4 are the quadrants of the
# units; on the map, a strip of cells lies in region 9, which the fit has
# not seen, and one with no region.
group_units <- forest_loss
group_units$region <- 1 + (group_units$x > 10) + 2 * (group_units$y > 10)
group_fit <- short_fit(deforestation(lost ~ distance_road + elevation +
  (1 | region), data = group_units, interval = "years", chains = 2,
  iter = 300, seed = 62))
group_cells <- forest_landscape[forest_landscape$x < 12 &
  forest_landscape$y < 14, ]
group_cells$region <- 1 + (group_cells$x > 10) + 2 * (group_cells$y > 10)
group_cells$region[group_cells$x < 2] <- 9
group_cells$region[group_cells$x > 11] <- NA
group_raster <- terra::rast(group_cells, type = "xyz")
group_frame <- terra::as.data.frame(group_raster, na.rm = FALSE)

test_that("a map of a fit with group effects takes each cell's region's effects", {
  known <- which(group_frame$region %in% 1:4)
  fresh <- which(group_frame$region == 9)
  unknown <- which(is.na(group_frame$region))
  set.seed(3)
  map <- cell_values(predict(group_fit, group_raster, interval = 10,
    sd = TRUE))
  expect_equal(map[known, ], as.matrix(predict(group_fit,
    group_frame[known, ], interval = 10, sd = TRUE)), ignore_attr = TRUE)
  # Region 9's effects are drawn from Omega, then those of the cells with
  # no region, as predict() draws those of new regions in their order.
  rows <- group_frame[c(fresh, unknown), ]
  rows$region[is.na(rows$region)] <- 10
  set.seed(3)
  expect_equal(map[c(fresh, unknown), ], as.matrix(predict(group_fit, rows,
    interval = 10, sd = TRUE)), ignore_attr = TRUE)
  # A new region is a draw from Omega: the same cells are wider in it than
  # in a region of the fit, and another seed moves them alone.
  in_region <- function(region, seed) {
    raster <- group_raster
    raster[["region"]] <- region
    set.seed(seed)
    cell_values(predict(group_fit, raster, interval = 10, sd = TRUE))
  }
  expect_true(all(in_region(9, 3)[, "sd"] > in_region(2, 3)[, "sd"]))
  expect_identical(in_region(2, 4), in_region(2, 3))
  expect_false(isTRUE(all.equal(in_region(9, 4), in_region(9, 3))))
  # Without the group effects every cell, with a region or not, is the
  # population's; `seed` fixes the draws of the new regions.
  expect_equal(cell_values(predict(group_fit, group_raster, interval = 10,
    random_effects = FALSE)), as.matrix(predict(group_fit, group_frame,
    interval = 10, random_effects = FALSE)), ignore_attr = TRUE)
  expect_identical(cell_values(predict(group_fit, group_raster,
    interval = 10, sd = TRUE, seed = 3)), map)
  # One effect per region and draw for the whole map, whatever the blocks
  # and the plan.
  set.seed(3)
  expect_identical(cell_values(in_small_blocks(predict(group_fit,
    group_raster, interval = 10, sd = TRUE))), map)
  set.seed(3)
  expect_identical(cell_values(with_plan(list(future::cluster, workers = 2),
    in_small_blocks(predict(group_fit, group_raster, interval = 10,
      sd = TRUE)))), map)
})

test_that("polygons name the cells' groups as a layer of codes does", {
  codes <- group_raster[["region"]]
  polygons <- terra::as.polygons(codes)
  covariates <- group_raster[[c("distance_road", "elevation")]]
  set.seed(3)
  by_layer <- cell_values(predict(group_fit, group_raster, interval = 10))
  set.seed(3)
  expect_identical(cell_values(predict(group_fit, covariates, interval = 10,
    groups = polygons)), by_layer)
  # A categorical layer under another name, its labels the regions.
  labelled <- terra::as.int(codes)
  levels(labelled) <- data.frame(value = c(1:4, 9),
    name = as.character(c(1:4, 9)))
  names(labelled) <- "zone"
  set.seed(3)
  expect_identical(cell_values(predict(group_fit, c(covariates, labelled),
    interval = 10, groups = "zone")), by_layer)
  # Polygons in another coordinate reference system are projected onto
  # the raster's.
  terra::crs(covariates) <- "EPSG:32633"
  terra::crs(polygons) <- "EPSG:32633"
  set.seed(3)
  expect_identical(cell_values(predict(group_fit, covariates, interval = 10,
    groups = terra::project(polygons, "EPSG:4326"))), by_layer)
})

test_that("bad groups of a map are rejected with a message naming them", {
  lines <- terra::as.lines(terra::as.polygons(group_raster[["region"]]))
  cases <- list(
    list(quote(predict(group_fit, group_raster[[1:3]], interval = 1)),
      "the raster has no layer named \"region\""),
    list(quote(predict(group_fit, group_raster, interval = 1,
      groups = "zone")),
      "the raster has no layer named \"zone\""),
    list(quote(predict(group_fit, group_raster, interval = 1, groups = 1)),
      "`groups` must be the name of a layer of the raster"),
    list(quote(predict(group_fit, group_raster, interval = 1,
      groups = lines)),
      "`groups` must be a SpatVector of polygons, not of lines"),
    list(quote(predict(map_fit, map_raster, interval = 1,
      groups = "protected")),
      "`groups` must be NULL for a fit without group effects"),
    list(quote(predict(group_fit, group_frame, interval = 1,
      groups = "region")),
      "`groups` must be NULL unless `newdata` is a SpatRaster"),
    # Misspelt, it is not taken for `groups` in part.
    list(quote(predict(group_fit, group_raster, interval = 1,
      group = "region")), "predict() does not take the argument `group`"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})
