# Map bench: a ROWS x 5000 x 3 covariate GeoTIFF, 4,000 draws, the mean and
# the 95% interval of the chance of loss over 10 years written into a
# compressed GeoTIFF under plan(multisession, workers = WORKERS). Prints the
# wall time, the peak resident memory of the main process while it predicts
# (the covariate raster built before is excluded) and of every worker, the
# throughput per core in cells x draws per second beside the floor
# (bench/raster_floor.cpp), and the time extrapolated to 5000 rows.
#
# With `compare` as third argument both maps are written in full precision
# (Float64) and the map is predicted again under plan(sequential), and the
# two are compared cell for cell.
#
# Usage: Rscript bench/raster.R [ROWS [WORKERS [compare]]]
library(sylvetra)
arguments <- commandArgs(TRUE)
rows <- if (length(arguments) >= 1) as.numeric(arguments[1]) else 5000
workers <- if (length(arguments) >= 2) as.numeric(arguments[2]) else 8
compare <- length(arguments) >= 3 && arguments[3] == "compare"
write_options <- if (compare) {
  list(datatype = "FLT8S", gdal = "COMPRESS=DEFLATE")
} else {
  list()
}
columns <- 5000

# Resets the peak resident size of this process (Linux) so that the next
# peak_mb() is that of what follows.
reset_peak <- function() {
  gc()
  writeLines("5", "/proc/self/clear_refs")
}

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status,
    value = TRUE))) / 1024
}

fit <- deforestation(lost ~ distance_road + elevation + protected,
  data = forest_loss, interval = "years", chains = 4, iter = 2000,
  burnin = 1000, seed = 1, progress = FALSE)
n_draws <- fit$settings$chains * fit$settings$n_retained
stopifnot(n_draws == 4000)

set.seed(1)
grid <- terra::rast(nrows = rows, ncols = columns, xmin = 0, xmax = 20,
  ymin = 0, ymax = 20 * rows / columns, crs = "EPSG:32633")
covariates <- c(terra::init(grid, "x") / 2, terra::init(grid, "y") / 4 + 1,
  terra::init(grid, "x") > 15)
names(covariates) <- c("distance_road", "elevation", "protected")
covariate_file <- tempfile(fileext = ".tif")
terra::writeRaster(covariates, covariate_file, wopt = list(datatype = "FLT4S"))
covariates <- terra::rast(covariate_file)

map_file <- tempfile(fileext = ".tif")
future::plan(future::multisession, workers = workers)
reset_peak()
elapsed <- system.time(map <- predict(fit, covariates, interval = 10,
  filename = map_file, wopt = write_options, progress = FALSE))[["elapsed"]]
main_mb <- peak_mb()
worker_peaks <- unlist(future.apply::future_lapply(seq_len(workers),
  function(i) c(pid = Sys.getpid(), mb = peak_mb()), future.chunk.size = 1))
future::plan(future::sequential)
worker_peaks <- matrix(worker_peaks, nrow = 2)
if (compare) {
  sequential_file <- tempfile(fileext = ".tif")
  sequential_elapsed <- system.time(sequential <- predict(fit, covariates,
    interval = 10, filename = sequential_file, wopt = write_options,
    progress = FALSE))[["elapsed"]]
  differing <- 0
  for (start in seq(1, rows, by = 100)) {
    block <- function(map) {
      terra::values(map, row = start, nrows = min(100, rows - start + 1),
        mat = TRUE)
    }
    a <- block(map)
    b <- block(sequential)
    differing <- differing + sum(xor(is.na(a), is.na(b)) |
      (!is.na(a) & !is.na(b) & a != b))
  }
  cat(sprintf(paste0("sequential_elapsed_s %.1f\ncells_compared %d x %d ",
    "layers\ncells_differing %d\n"), sequential_elapsed, rows * columns,
    terra::nlyr(map), differing))
}
worker_mb <- tapply(worker_peaks[2, ], worker_peaks[1, ], max)

floor_binary <- file.path(tempdir(), "raster_floor")
r <- file.path(R.home("bin"), "R")
config <- function(name) system2(r, c("CMD", "config", name), stdout = TRUE)
source_file <- file.path(dirname(sub("--file=", "", grep("--file=",
  commandArgs(FALSE), value = TRUE))), "raster_floor.cpp")
system(sprintf("%s %s -ffp-contract=off -o %s %s", config("CXX"),
  config("CXXFLAGS"), shQuote(floor_binary), shQuote(source_file)))
floor_ns <- as.numeric(sub("ns_per_cell_draw ", "", system2(floor_binary,
  c("20000", "4000"), stdout = TRUE)[1]))

cells <- rows * columns
per_core <- cells * n_draws / elapsed / workers
cat(sprintf(paste0("raster %d x %d x 3, %d draws, %d workers, file %.1f MB",
  " (%s)\n"), rows, columns, n_draws, workers, file.size(map_file) / 2^20,
  paste(grep("COMPRESSION", terra::describe(map_file), value = TRUE),
    collapse = " ")))
cat(sprintf("elapsed_s %.1f\nextrapolated_5000_rows_s %.0f\n", elapsed,
  elapsed * 5000 / rows))
cat(sprintf("main_peak_mb_during_predict %.0f\nworker_peak_mb %s\n", main_mb,
  paste(sprintf("%.0f", worker_mb), collapse = " ")))
cat(sprintf("per_core_cell_draws_per_s %.3g\nfloor_cell_draws_per_s %.3g\n",
  per_core, 1e9 / floor_ns))
