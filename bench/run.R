# Runs the benchmark suite and writes bench/RESULTS.md and bench/scaling.png:
#   Rscript bench/run.R [--quick] [--no-peers] [--lib=DIR] [--output=FILE]
#                       [--render]
# --quick     only the sets D1, F1 and M1 (and their peers)
# --no-peers  skip Stan and JAGS
# --lib=DIR   use the sylvetra installed in DIR instead of installing the
#             working tree into a temporary library
# --output    the report file (default bench/RESULTS.md; the plot is
#             written beside it)
# --render    rewrite the report from the raw results of the last run
# The data sets are simulated once and cached (see sets.R); every timed run
# is a fresh R process.

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[1])))
})
source(file.path(bench_dir, "sets.R"))
source(file.path(bench_dir, "make_data.R"))
source(file.path(bench_dir, "report.R"))

sylvetra_repeats <- 3L
# Thread counts of the fast engine's runs.
fast_threads <- c(1L, 8L)

parse_options <- function(args) {
  value <- function(name, default) {
    hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
    if (length(hit) == 0) default else sub(sprintf("^--%s=", name), "", hit[1])
  }
  known <- "^--(quick|no-peers|render|lib=.*|output=.*)$"
  unknown <- args[!grepl(known, args)]
  if (length(unknown) > 0) {
    stop(sprintf("unknown option(s): %s", paste(unknown, collapse = " ")),
      call. = FALSE)
  }
  list(quick = "--quick" %in% args, peers = !("--no-peers" %in% args),
    render = "--render" %in% args, lib = value("lib", NA_character_),
    output = value("output", file.path(bench_dir, "RESULTS.md")))
}

say <- function(...) message(sprintf("[%s] %s", format(Sys.time(), "%H:%M:%S"),
  sprintf(...)))

install_sylvetra <- function() {
  lib <- file.path(tempdir(), "sylvetra-lib")
  say("installing the working tree into %s", lib)
  status <- system2("sh", c(shQuote(file.path(bench_dir, "..", "tools",
    "install-private")), shQuote(lib)), stdout = FALSE)
  if (status != 0) stop("installing sylvetra failed", call. = FALSE)
  lib
}

# The floor program, built with the compiler and optimisation of the
# package and with contraction off, as the package is.
build_floor <- function() {
  r <- file.path(R.home("bin"), "R")
  config <- function(name) system2(r, c("CMD", "config", name), stdout = TRUE)
  binary <- file.path(tempdir(), "floor")
  command <- sprintf("%s %s -ffp-contract=off -o %s %s", config("CXX"),
    config("CXXFLAGS"), shQuote(binary), shQuote(file.path(bench_dir, "floor.cpp")))
  if (system(command) != 0) stop("building the floor program failed", call. = FALSE)
  binary
}

run_floor <- function(binary, set) {
  out <- system2(binary, c(shQuote(data_file(bench_dir, set, "bin")), "0.5", "3"),
    stdout = TRUE)
  number <- function(key) as.numeric(sub(sprintf("^%s ", key), "",
    grep(sprintf("^%s ", key), out, value = TRUE)))
  list(burn_in_ms = number("burn_in_ms"), retained_ms = number("retained_ms"))
}

run_worker <- function(engine, set, seed, lib, threads = 1L) {
  output <- tempfile(fileext = ".rds")
  env <- if (is.na(lib)) character() else sprintf("R_LIBS=%s", shQuote(lib))
  rscript <- file.path(R.home("bin"), "Rscript")
  status <- system2(rscript, c(shQuote(file.path(bench_dir, "run_one.R")),
    engine, set, shQuote(output), seed, threads), env = env, stdout = FALSE,
    stderr = FALSE)
  if (status != 0 || !file.exists(output)) {
    say("%s on %s failed (status %s)", engine, set, status)
    return(NULL)
  }
  result <- readRDS(output)
  unlink(output)
  result
}

raw_results_file <- function() file.path(data_dir(bench_dir), "results-raw.rds")

main <- function(options) {
  if (options$render) {
    raw <- readRDS(raw_results_file())
    write_report(raw, options$output)
    return(invisible())
  }
  sets <- if (options$quick) quick_sets else names(bench_sets)
  lib <- if (is.na(options$lib)) install_sylvetra() else options$lib
  say("simulating or loading the data sets")
  make_data(sets)
  floor_binary <- build_floor()

  raw <- list(started = Sys.time(), quick = options$quick, sets = sets,
    floor = list(), sylvetra = list(), fast = list(), increment = list(),
    stan = list(), jags = list(),
    machine = machine_description())
  for (set in sets) {
    say("floor on %s", set)
    raw$floor[[set]] <- run_floor(floor_binary, set)
    raw$sylvetra[[set]] <- lapply(seq_len(sylvetra_repeats), function(seed) {
      say("sylvetra on %s, run %d", set, seed)
      run_worker("sylvetra", set, seed, lib)
    })
    raw$fast[[set]] <- lapply(stats::setNames(fast_threads, fast_threads),
      function(threads) lapply(seq_len(sylvetra_repeats), function(seed) {
        say("sylvetra fast on %s, %d thread(s), run %d", set, threads, seed)
        run_worker("sylvetra-fast", set, seed, lib, threads)
      }))
    if (set %in% increment_sets) {
      say("sylvetra fast on %s, cost of a further iteration", set)
      raw$increment[[set]] <- run_worker("sylvetra-fast-increment", set, 1L, lib)
    }
  }
  if (options$peers) {
    for (set in intersect(peer_sets, sets)) for (engine in c("stan", "jags")) {
      say("%s on %s", engine, set)
      raw[[engine]][[set]] <- run_worker(engine, set, 1L, NA_character_)
    }
  }
  raw$finished <- Sys.time()
  saveRDS(raw, raw_results_file())
  write_report(raw, options$output)
  say("wrote %s", options$output)
}

machine_description <- function() {
  cpu <- tryCatch(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"),
    value = TRUE)[1]), error = function(e) NA_character_)
  list(cpu = cpu, cores = parallel::detectCores(), r = R.version.string,
    load = tryCatch(readLines("/proc/loadavg"), error = function(e) NA_character_))
}

if (sys.nframe() == 0L) main(parse_options(commandArgs(TRUE)))
