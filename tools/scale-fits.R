# Fits the fixed and mixed demography models and the deforestation model to
# large simulated data through the public front end, each fit in a fresh R
# process run under /usr/bin/time -v, and reports the size of the data, the
# elapsed time, the peak memory, and every allocation of at least one
# vector of the data's length that the fit makes, with the calls that made
# it (from Rprofmem), so that copies of the data can be told apart from
# what .C itself copies.
#   Rscript tools/scale-fits.R [--lib=DIR] [--n=1e6] [--groups=1e4]
#                              [--iter=300] [--output=FILE]
# --lib     the library holding sylvetra (default: the working tree is
#           installed into a temporary library)
# --output  also write the report to FILE (Markdown)

options(warn = 1)

script_path <- function() {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", file_arg[1]))
}

option <- function(args, name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit) == 0) default else sub(sprintf("^--%s=", name), "", hit[1])
}

proc_status_kb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"),
    value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}

# The simulated data of one model: p = 4 covariates for the fixed model,
# (1 + x1 | g) over `groups` groups for the mixed one, logistic exposure
# over intervals of 1 to 10 years for the deforestation model.
simulate <- function(model, n, groups) {
  set.seed(42)
  x1 <- stats::rnorm(n)
  x2 <- stats::rnorm(n)
  switch(model,
    fixed = {
      x3 <- stats::runif(n)
      data.frame(y = 1 + 0.5 * x1 - 0.3 * x2 + 2 * x3 + stats::rnorm(n),
        x1 = x1, x2 = x2, x3 = x3)
    },
    mixed = {
      g <- sample.int(groups, n, replace = TRUE)
      intercepts <- stats::rnorm(groups, 0, 0.7)
      slopes <- stats::rnorm(groups, 0, 0.3)
      data.frame(
        y = 1 + intercepts[g] + (0.5 + slopes[g]) * x1 - 0.3 * x2 +
          stats::rnorm(n, 0, 0.8),
        x1 = x1, x2 = x2, g = factor(g))
    },
    deforestation = {
      years <- sample.int(10, n, replace = TRUE)
      theta <- stats::plogis(-3 + 0.4 * x1 - 0.2 * x2)
      data.frame(lost = stats::rbinom(n, 1, 1 - (1 - theta)^years),
        x1 = x1, x2 = x2, years = years)
    })
}

fit_model <- function(model, data, iter) {
  switch(model,
    fixed = demography(y ~ x1 + x2 + x3, data = data, chains = 1,
      iter = iter, seed = 1, progress = FALSE),
    mixed = demography(y ~ x1 + x2 + (1 + x1 | g), data = data,
      chains = 1, iter = iter, seed = 1, progress = FALSE),
    deforestation = deforestation(lost ~ x1 + x2, data = data,
      interval = "years", chains = 1, iter = iter, seed = 1,
      progress = FALSE))
}

# Allocations of at least `threshold` bytes logged by Rprofmem, summed by
# where they were made: the innermost named calls (closures called without
# a name, such as those of do.call(), show as "<Anonymous>" and are
# skipped) and the innermost function of the package on the stack.
large_allocations <- function(file, threshold) {
  lines <- readLines(file)
  lines <- lines[grepl("^[0-9]+ :", lines)]
  bytes <- as.numeric(sub(" :.*$", "", lines))
  stacks <- sub("^[0-9]+ :", "", lines)
  frames <- lapply(regmatches(stacks, gregexpr('"[^"]*"', stacks)),
    function(frame) gsub('"', "", frame))
  keep <- bytes >= threshold
  if (!any(keep)) {
    return(data.frame(mb = double(0), count = integer(0), each_mb = double(0),
      owner = character(0), calls = character(0)))
  }
  own <- ls(asNamespace("sylvetra"), all.names = TRUE)
  owner <- vapply(frames[keep], function(frame) {
    hit <- frame[frame %in% own]
    if (length(hit) == 0) "" else hit[1]
  }, character(1))
  calls <- vapply(frames[keep], function(frame) {
    named <- frame[frame != "<Anonymous>"]
    paste(utils::head(named, 3), collapse = " < ")
  }, character(1))
  each_mb <- round(bytes[keep] / 2^20, 1)
  table <- stats::aggregate(list(mb = bytes[keep] / 2^20,
    count = rep(1L, sum(keep))),
    list(each_mb = each_mb, owner = owner, calls = calls), sum)
  table <- table[order(-table$mb), c("mb", "count", "each_mb", "owner",
    "calls")]
  rownames(table) <- NULL
  table
}

run_child <- function(args) {
  model <- option(args, "child", NA)
  n <- as.numeric(option(args, "n", "1e6"))
  groups <- as.numeric(option(args, "groups", "1e4"))
  iter <- as.numeric(option(args, "iter", "300"))
  result_file <- option(args, "result", NA)
  suppressPackageStartupMessages(library(sylvetra))
  data <- simulate(model, n, groups)
  data_mb <- as.numeric(utils::object.size(data)) / 2^20
  # Load what a fit loads, on a tiny data set, so that neither the packages
  # nor their first use count towards the fit's memory.
  invisible(fit_model(model, data[seq_len(2000), , drop = FALSE], 100))
  heap_before_mb <- sum(gc(reset = TRUE)[, 2])
  rss_before <- proc_status_kb("VmRSS")
  # Writing 5 to clear_refs resets the peak resident size of this process.
  reset <- tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE)
  profile <- tempfile(fileext = ".profmem")
  utils::Rprofmem(profile, threshold = 4 * n)
  elapsed <- system.time(fit <- fit_model(model, data, iter))[["elapsed"]]
  utils::Rprofmem(NULL)
  peak_kb <- proc_status_kb("VmHWM")
  memory <- gc()
  heap_max_mb <- sum(memory[, ncol(memory)])
  draws <- fit$chains[[1]]$coefficient_draws
  result <- list(model = model, n = n, groups = if (model == "mixed") groups,
    iter = iter, data_mb = data_mb, elapsed = elapsed,
    rss_before_mb = rss_before / 1024,
    fit_peak_mb = if (reset) peak_kb / 1024 else NA_real_,
    heap_before_mb = heap_before_mb, heap_max_mb = heap_max_mb,
    allocations = large_allocations(profile, 4 * n),
    coefficients = colMeans(draws[-seq_len(nrow(draws) %/% 2), ,
      drop = FALSE]))
  saveRDS(result, result_file)
}

# Runs one fit in a fresh process under /usr/bin/time -v.
run_fit <- function(model, settings, lib) {
  result_file <- tempfile(fileext = ".rds")
  time_file <- tempfile(fileext = ".time")
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- if (is.na(lib)) character(0) else
    sprintf("R_LIBS=%s", paste(c(lib, Sys.getenv("R_LIBS")), collapse = ":"))
  status <- system2("env", c(env, "/usr/bin/time", "-v", "-o", time_file,
    rscript, script_path(), sprintf("--child=%s", model),
    sprintf("--n=%s", settings$n), sprintf("--groups=%s", settings$groups),
    sprintf("--iter=%s", settings$iter), sprintf("--result=%s", result_file)))
  if (status != 0) stop(sprintf("the %s fit failed (status %d)", model, status))
  timing <- readLines(time_file)
  max_rss <- grep("Maximum resident set size", timing, value = TRUE)
  result <- readRDS(result_file)
  result$process_peak_mb <- as.numeric(sub("^.*: *", "", max_rss)) / 1024
  result
}

format_report <- function(results) {
  label <- c(fixed = "demography, fixed", mixed = "demography, mixed",
    deforestation = "deforestation")
  lines <- c(
    sprintf("Scale fits: %s observations, one chain of %s iterations, R %s",
      format(results[[1]]$n, big.mark = ","), results[[1]]$iter,
      getRversion()),
    "",
    paste("| model | data (MB) | fit elapsed (s) | process peak RSS (MB) |",
      "RSS before fit (MB) | peak RSS during fit (MB) |",
      "R heap before fit (MB) | R heap max during fit (MB) |"),
    "|---|---:|---:|---:|---:|---:|---:|---:|")
  for (result in results) {
    name <- label[[result$model]]
    if (!is.null(result$groups)) {
      name <- sprintf("%s (G = %s)", name, format(result$groups,
        big.mark = ","))
    }
    lines <- c(lines, sprintf(
      "| %s | %.1f | %.1f | %.0f | %.0f | %.0f | %.0f | %.0f |",
      name, result$data_mb, result$elapsed, result$process_peak_mb,
      result$rss_before_mb, result$fit_peak_mb, result$heap_before_mb,
      result$heap_max_mb))
  }
  for (result in results) {
    allocations <- result$allocations
    by_owner <- stats::aggregate(allocations[c("mb", "count")],
      list(owner = allocations$owner), sum)
    by_owner <- by_owner[order(-by_owner$mb), ]
    top <- utils::head(allocations, top_rows)
    lines <- c(lines, "", sprintf(paste0("Allocations of at least %s bytes ",
      "during the %s fit, by the innermost function of the package on the ",
      "stack:"), format(4 * result$n, big.mark = ",", scientific = FALSE),
      label[[result$model]]), "",
      "| package function | MB in all | count |", "|---|---:|---:|",
      sprintf("| %s | %.1f | %d |", by_owner$owner, by_owner$mb,
        by_owner$count),
      "", sprintf("The %d largest by call site (innermost calls first):",
        nrow(top)), "",
      "| MB in all | count | MB each | package function | calls |",
      "|---:|---:|---:|---|---|",
      sprintf("| %.1f | %d | %.1f | %s | %s |", top$mb, top$count,
        top$each_mb, top$owner, top$calls))
  }
  lines
}

top_rows <- 12

main <- function(args) {
  if (length(grep("^--child=", args)) > 0) return(run_child(args))
  settings <- list(n = option(args, "n", "1e6"),
    groups = option(args, "groups", "1e4"), iter = option(args, "iter", "300"))
  lib <- option(args, "lib", NA)
  if (is.na(lib)) {
    lib <- tempfile("sylvetra-lib")
    root <- dirname(dirname(script_path()))
    status <- system2("sh", c(file.path(root, "tools", "install-private"), lib))
    if (status != 0) stop("installing the package failed")
  }
  results <- lapply(c("fixed", "mixed", "deforestation"), function(model) {
    message(sprintf("[%s] fitting the %s model", format(Sys.time(), "%H:%M:%S"),
      model))
    run_fit(model, settings, lib)
  })
  report <- format_report(results)
  writeLines(report)
  output <- option(args, "output", NA)
  if (!is.na(output)) writeLines(report, output)
}

main(commandArgs(TRUE))
