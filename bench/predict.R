# predict(newdata) with its credible interval for every model, with 4,000
# draws (4 chains of 1,000), on ROWS new rows, timed for each library in
# LIBRARIES (R library folders holding sylvetra), side by side in one run.
# The fits are made once, with the first library, and every library
# predicts from the same fits, each in a fresh R process. ROWS_OLD (rows
# at or below which the other libraries are timed too, for their time at
# 10^6 rows can be minutes) limits the runs of the libraries after the
# first.
#
# Usage: Rscript bench/predict.R LIBRARY[,LIBRARY...] [ROWS,... [ROWS_OLD]]
arguments <- commandArgs(TRUE)
libraries <- strsplit(arguments[1], ",")[[1]]
rows <- if (length(arguments) >= 2) {
  as.numeric(strsplit(arguments[2], ",")[[1]])
} else {
  c(1e5, 1e6)
}
rows_old <- if (length(arguments) >= 3) as.numeric(arguments[3]) else 1e5
# The machine's load average over 1, 5 and 15 minutes, beside the times.
load_average <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_character_)
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}
load_start <- load_average()
work <- tempfile("sylvetra-predict-bench-")
dir.create(work)
fits <- file.path(work, "fits.rds")

run_in <- function(library, code) {
  script <- file.path(work, "run.R")
  writeLines(code, script)
  output <- system2(file.path(R.home("bin"), "Rscript"), script,
    stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", library))
  status <- attr(output, "status")
  if (!is.null(status) && status != 0) stop(paste(output, collapse = "\n"))
  output
}

invisible(run_in(libraries[1], sprintf('
library(sylvetra)
set.seed(1)
n <- 2000
loss <- data.frame(x1 = rnorm(n), x2 = rnorm(n), years = sample(1:10, n, TRUE))
loss$lost <- rbinom(n, 1, 1 - (1 - plogis(-3 + 0.5 * loss$x1))^loss$years)
growth <- data.frame(x1 = rnorm(n), x2 = rnorm(n),
  plot = sprintf("P%%02d", sample(1:40, n, TRUE)))
growth$y <- 1 + growth$x1 + rnorm(40)[as.integer(factor(growth$plot))] +
  rnorm(n)
quiet <- function(code) suppressWarnings(code)
saveRDS(list(
  deforestation = quiet(deforestation(lost ~ x1 + x2, data = loss,
    interval = "years", chains = 4, iter = 2000, seed = 1)),
  demography_fixed = quiet(demography(y ~ x1 + x2, data = growth,
    chains = 4, iter = 2000, seed = 2)),
  demography_mixed = quiet(demography(y ~ x1 + x2 + (1 + x1 | plot),
    data = growth, chains = 4, iter = 2000, seed = 3))), "%s")
', fits)))

times <- list()
for (library in libraries) {
  for (n in rows) {
    if (library != libraries[1] && n > rows_old) next
    output <- run_in(library, sprintf('
library(sylvetra)
fits <- readRDS("%s")
set.seed(5)
n <- %.0f
newdata <- data.frame(x1 = rnorm(n), x2 = rnorm(n), years = 5,
  plot = sprintf("P%%02d", sample(1:40, n, TRUE)))
for (model in names(fits)) {
  stopifnot(nrow(as.matrix(fits[[model]]$chains[[1]]$coefficient_draws)) *
    length(fits[[model]]$chains) == 4000)
  time <- system.time(predict(fits[[model]], newdata))[["elapsed"]]
  cat(model, time, "\\n")
}
', fits, n))
    for (line in output) {
      parts <- strsplit(trimws(line), " ")[[1]]
      times[[length(times) + 1]] <- data.frame(library = library, rows = n,
        model = parts[1], seconds = as.numeric(parts[2]))
    }
  }
}
table <- do.call(rbind, times)
wide <- reshape(table, idvar = c("model", "rows"), timevar = "library",
  direction = "wide")
print(wide[order(wide$model, wide$rows), ], row.names = FALSE)
cat("load average at the start:", load_start, " at the end:", load_average(),
  "\n")
unlink(work, recursive = TRUE, expand = FALSE)
