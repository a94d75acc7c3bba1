# The two engines of the compiled core. "exact" runs the reference
# samplers, whose arithmetic is fixed bit for bit; "fast" runs samplers of
# the same models, priors and update order built on sufficient statistics
# and blocked, threaded sums (reproducible whatever the number of threads).

engines <- c("fast", "exact")

check_engine <- function(engine) {
  if (!is.character(engine) || length(engine) != 1 || is.na(engine) ||
        !engine %in% engines) {
    abort_argument("engine", sprintf("one of %s",
      paste0("\"", engines, "\"", collapse = ", ")))
  }
  engine
}

# The engine argument of the front end: its first value by default, or one
# of the allowed values given by the user.
resolve_engine <- function(engine) {
  if (is.character(engine) && length(engine) == length(engines) &&
        setequal(engine, engines)) {
    return(engine[[1]])
  }
  check_engine(engine)
}

# `threads = NULL` takes the cores R may use divided by the workers of the
# current future plan (each chain may run in a worker of its own), so that
# chains running side by side never ask for more threads than there are
# cores; at least 1.
resolve_threads <- function(threads) {
  if (is.null(threads)) return(default_threads())
  check_threads(threads)
}

# The most threads a call may ask for. The draws do not depend on the
# number of threads, so more than the cores is allowed (a script runs alike
# on a laptop and a server), but not so many that starting them would
# exhaust the system.
max_threads <- 1024L

check_threads <- function(threads) {
  if (is_whole_number(threads) && threads > max_threads) {
    abort_argument("threads", sprintf(paste0("a single whole number from 1 ",
      "to %d, not %s (this machine has %d cores)"), max_threads,
      format(threads, scientific = FALSE),
      as.integer(parallelly::availableCores())))
  }
  check_whole(threads, "threads", minimum = 1)
}

default_threads <- function(cores = parallelly::availableCores()) {
  workers <- 1
  if (!no_future_plan() && requireNamespace("future", quietly = TRUE)) {
    workers <- future::nbrOfWorkers()
  }
  max(1L, as.integer(floor(cores / max(1, workers))))
}

# The threads of the compiled transforms of post-processing, as
# default_threads() with the cores R may use looked up once per process:
# a look-up takes milliseconds, about as long as a threaded transform of a
# whole chunk.
transform_threads <- function() default_threads(transform_cores())

transform_cores <- function() {
  if (!identical(host_cores$process, Sys.getpid())) {
    host_cores$cores <- parallelly::availableCores()
    host_cores$process <- Sys.getpid()
  }
  host_cores$cores
}

# In one of `processes` processes forked to work side by side, the
# transforms share the `cores` of the parent rather than each taking all.
share_transform_cores <- function(cores, processes) {
  host_cores$cores <- max(1L, as.integer(cores %/% processes))
  host_cores$process <- Sys.getpid()
}

host_cores <- new.env(parent = emptyenv())

# Calls the routine of `engine` with the arguments in `...` and returns
# them by name with the outputs filled in. The exact routine goes through
# .C; the fast one through .Call with the arguments as a list and then the
# number of threads, so that it reads the data where R holds it instead of
# working on copies. The native wrappers have checked `engine` and
# `threads`. R CMD check matches each .Call with its registration by the
# symbol named in the call, and refuses `...` in a .C call to a routine of
# known arity: the fast routine is named in its call, the exact one given
# to .C through do.call().
call_native <- function(engine, exact, fast, threads, ...) {
  if (identical(engine, "exact")) {
    return(do.call(.C, c(list(exact), list(...), list(NAOK = TRUE))))
  }
  switch(fast$name,
    fast_deforestation = .Call(C_fast_deforestation, list(...), threads),
    fast_demography_fixed = .Call(C_fast_demography_fixed, list(...),
      threads),
    fast_demography_mixed = .Call(C_fast_demography_mixed, list(...),
      threads),
    abort_argument("fast", "a registered fast routine"))
}
