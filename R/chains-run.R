# Running several chains: the user's settings translated to the sampler's,
# one native seed and one starting point per chain drawn before dispatch,
# and the chains themselves through the future framework.

check_user_seed <- function(seed) {
  if (is.null(seed)) return(NULL)
  if (!is_whole_number(seed) || seed < 0 || seed > 2^32 - 1) {
    abort_argument("seed", "NULL or a single whole number in 0 ... 2^32 - 1")
  }
  as.double(seed)
}

# Evaluates `code` with R's generator seeded from `seed` and restores the
# caller's generator afterwards; with `seed = NULL` the code draws from the
# caller's generator, so that set.seed() makes it reproducible.
with_seed <- function(seed, code) {
  if (is.null(seed)) return(code)
  global <- globalenv()
  had_seed <- exists(".Random.seed", envir = global, inherits = FALSE)
  if (had_seed) {
    saved_seed <- get(".Random.seed", envir = global, inherits = FALSE)
  }
  saved_kind <- RNGkind()
  on.exit({
    if (had_seed) {
      assign(".Random.seed", saved_seed, envir = global)
    } else {
      RNGkind(saved_kind[1], saved_kind[2], saved_kind[3])
      rm(".Random.seed", envir = global)
    }
  })
  assign(".Random.seed", mersenne_twister_state(seed), envir = global)
  code
}

# The `.Random.seed` that set.seed() gives R's Mersenne-Twister generator
# (with inversion for normals and rejection sampling) from the unsigned
# 32-bit `seed`, for every seed in 0 ... 2^32 - 1: set.seed() takes an
# integer, which covers the seeds from 2^31 on as negative numbers but
# refuses 2^31 itself (NA_integer_). R scrambles the seed by 50 steps of
# the congruential generator s <- 69069 s + 1 (mod 2^32), fills the 624
# words of the state with further steps and starts at position 624. The
# steps are bijections of the 32-bit words, so distinct seeds give distinct
# states. In doubles every product is below 2^53 and exact.
mersenne_twister_state <- function(seed) {
  step <- function(value) (69069 * value + 1) %% 2^32
  value <- seed
  for (j in seq_len(50)) value <- step(value)
  words <- double(625)
  for (j in seq_len(625)) {
    value <- step(value)
    words[j] <- value
  }
  words[1] <- 624
  # As R's integers: the word 2^31 is the bit pattern of NA_integer_.
  signed <- ifelse(words >= 2^31, words - 2^32, words)
  signed[signed == -2^31] <- NA
  # The generator's code: Mersenne-Twister (3), inversion (3 * 100) and
  # rejection sampling (1 * 10000).
  c(10403L, as.integer(signed))
}

draw_native_seeds <- function(chains) {
  floor(stats::runif(chains, 0, 2^32))
}

# A normal draw around `centre` with covariance 4 * `covariance`, so that the
# chains start farther apart than the posterior is wide.
disperse <- function(centre, covariance) {
  root <- tryCatch(chol(covariance), error = function(e) NULL)
  z <- stats::rnorm(length(centre))
  if (is.null(root)) return(centre + 2 * sqrt(abs(diag(covariance))) * z)
  centre + 2 * drop(crossprod(root, z))
}

# The seeds and starting values of every chain, drawn in the calling process
# before dispatch so that every plan gives the same chains. `make_start` is
# called once per chain and may draw from R's generator.
plan_chains <- function(seed, chains, make_start) {
  with_seed(seed, {
    seeds <- draw_native_seeds(chains)
    starts <- lapply(seq_len(chains), function(chain) make_start())
    list(seed = seed, seeds = seeds, starts = starts)
  })
}

# Runs `native(<shared>, <per-chain>)` once per chain, advancing a progressr
# progressor from inside the compiled loop when `progress` is TRUE. Each
# chain is one native call in whatever process the user's future plan gives
# it: the compiled core keeps process-wide state, so chains run side by side
# only in separate processes (multisession, multicore, cluster), never in
# threads. Without `verbose` the core's start banner is kept off the console.
# A `label` (the round of an automatic run) is said before the bar and
# given to the progressor, so that the bars of successive rounds tell which
# round they show.
run_chains <- function(native, shared, per_chain, verbose, progress,
                       label = NULL) {
  check_flag(progress, "progress")
  native_verbose <- if (verbose) 1L else 0L
  # Chains run in the calling process under a sequential plan: once one of
  # them is interrupted or fails, the others do not start. The calling
  # process holds a file for as long as the call runs and removes it when
  # the call ends, however it ends; a chain that found the file when it
  # started stops at the first progress period that no longer finds it, so
  # chains in other processes of this machine stop when the fit that ran
  # them was interrupted or failed, nothing is left behind, and chains on
  # other machines (which never see the file) run on.
  stopped <- new.env(parent = emptyenv())
  running_file <- tempfile("sylvetra-running-")
  if (!file.create(running_file, showWarnings = FALSE)) {
    abort_frontend("could not create the file %s that the chains watch",
      running_file)
  }
  on.exit(unlink(running_file, expand = FALSE))
  caller <- calling_process()
  # Every chain needs the data, whatever their size; the future framework's
  # check of the size of the globals walks all of them first (0.75 s on
  # 10^6 rows), so it is skipped unless the user asked for a limit.
  if (is.null(getOption("future.globals.maxSize"))) {
    options_before <- options(future.globals.maxSize = Inf)
    on.exit(options(options_before), add = TRUE)
  }
  dispatch <- function() {
    step <- progressr::progressor(steps = length(per_chain) *
      progress_periods, label = label %||% NA_character_,
      message = label %||% character())
    run_chain <- function(chain_arguments) {
      if (isTRUE(stopped$yes)) return(NULL)
      watched <- file.exists(running_file)
      set_native_progress(function() {
        if (watched && !file.exists(running_file)) {
          abort_frontend("the fit that ran this chain was ended")
        }
        stop_if_caller_gone(caller)
        if (progress) step()
      })
      on.exit(set_native_progress(NULL))
      arguments <- c(shared, chain_arguments, list(verbose = native_verbose))
      withCallingHandlers({
        if (native_verbose == 1L) {
          result <- do.call(native, arguments)
        } else {
          utils::capture.output(result <- do.call(native, arguments))
        }
      }, interrupt = function(condition) stopped$yes <- TRUE,
        error = function(condition) stopped$yes <- TRUE)
      result
    }
    if (no_future_plan()) return(lapply(per_chain, run_chain))
    future.apply::future_lapply(per_chain, run_chain, future.seed = FALSE,
      future.chunk.size = 1L)
  }
  if (progress) {
    if (!is.null(label)) message(label)
    progressr::with_progress(dispatch(), enable = TRUE)
  } else {
    progressr::without_progress(dispatch())
  }
}

# Whether no future plan can be in effect: the future package is not loaded
# and no plan waits for it in an option or the environment. The chains then
# run one after the other in this process, as under future's default
# sequential plan, without its dispatch (loading it and future.apply, and
# the first future, take about 0.15 s).
no_future_plan <- function() {
  !isNamespaceLoaded("future") && is.null(getOption("future.plan")) &&
    !nzchar(Sys.getenv("R_FUTURE_PLAN"))
}

# The compiled loop reports progress every hundredth of its iterations.
progress_periods <- 100L

# The label of the progress of round `round` of an automatic run of
# `iter` iterations per chain.
round_label <- function(round, iter) {
  if (round == 1) {
    return(sprintf("Sampling, round 1: %d iterations per chain", iter))
  }
  sprintf(paste0("Sampling, round %d (the chains have not converged yet): ",
    "%d more iterations per chain"), round, iter)
}

# `progress` as the fitting functions take it, or rstan's `refresh` in its
# place: 0 turns the progress off, a positive number on.
resolve_progress <- function(progress, refresh) {
  check_flag(progress, "progress")
  if (is.null(refresh)) return(progress)
  if (!is.numeric(refresh) || length(refresh) != 1 || is.na(refresh) ||
        refresh < 0) {
    abort_argument("refresh", "NULL or a number >= 0 (0 for no progress)")
  }
  refresh > 0
}

# Sets the function the compiled loop calls at each of its progress periods
# (in the process that runs the chain), or with NULL clears it.
set_native_progress <- function(callback) {
  if (!is.null(callback) && !is.function(callback)) {
    abort_argument("callback", "NULL or a function of no arguments")
  }
  invisible(.Call(C_set_progress_callback, callback))
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    abort_argument(arg, "TRUE or FALSE")
  }
  x
}

# The native arguments that every chain of `fit` (or of its parts) shares
# but for the settings: the data, the prior, the engine and the threads.
# They are formed from the fit when needed rather than kept beside it, as
# a saved fit would hold the data twice.
shared_native_arguments <- function(fit) {
  c(model_native_data(fit), list(engine = fit$engine, threads = fit$threads))
}

# Runs the chains of the model of `parts` (from model_parts() or
# fit_parts()) and returns the run for new_sylvetra_fit(): the chains'
# outputs, the settings and the seeds and starts of `plan` (which holds the
# native seed and the chain-specific native arguments of every chain).
# `round` is that of an automatic run (the first one when the run length of
# `parts` is automatic and no round is given).
sample_chains <- function(parts, settings, plan, verbose, progress,
                          round = NULL) {
  if (is.null(round) && isTRUE(parts$automatic_iter)) round <- 1L
  collect_temporaries()
  data_arguments <- shared_native_arguments(parts)
  check_draws_fit_in_memory(model_values_per_draw(parts), settings)
  shared <- c(data_arguments, list(iterations = settings$iter,
    thinning = settings$thin, burn_in = settings$burnin))
  per_chain <- Map(function(chain_start, seed) c(chain_start,
    list(seed = seed)), plan$starts, plan$seeds)
  chains <- run_chains(native_sampler(model_name(parts)), shared, per_chain,
    verbose, progress,
    label = if (!is.null(round)) round_label(round, settings$iter))
  check_finite_draws(chains)
  list(
    chains = chains,
    settings = settings, seed = plan$seed, seeds = plan$seeds,
    starts = plan$starts)
}

# The chains of `object` run further from their last draws, as a new fit
# (with `append`, one holding the old draws before the new ones);
# `automatic` tells whether its run length is still the automatic one of a
# default fit, and `round` which round of it this is.
continue_chains <- function(object, iter, burnin, thin, seed, append,
                            verbose, progress, automatic, round = NULL) {
  old <- object$settings
  settings <- resolve_settings(iter %||% old$iter, burnin, thin,
    chains = old$chains)
  seed <- check_user_seed(seed)
  check_flag(append, "append")
  check_flag(verbose, "verbose")
  if (append && settings$thin != old$thin) {
    abort_frontend(paste0("`append = TRUE` needs the thinning of the fit ",
      "(%d): set `thin = %d` or `append = FALSE`"), old$thin, old$thin)
  }
  seed <- seed %||% continuation_seed(object)
  plan <- list(seed = seed,
    seeds = with_seed(seed, draw_native_seeds(old$chains)),
    starts = lapply(object$chains, model_continuation_state, fit = object))
  parts <- fit_parts(object)
  parts$automatic_iter <- automatic
  run <- sample_chains(parts, settings, plan, verbose, progress,
    round = if (automatic) round)
  new_sylvetra_fit(parts, run, previous = if (append) object)
}

# The seed of a continuation when the user gives none: for a seeded fit the
# native seed of its last run's first chain, so that a seeded script stays
# reproducible; for an unseeded one NULL (R's generator).
continuation_seed <- function(fit) {
  if (is.null(fit$seed)) return(NULL)
  seeds <- fit$seeds
  if (is.matrix(seeds)) seeds <- seeds[nrow(seeds), ]
  seeds[[1]]
}

# Memory the system can still give this process, in bytes (NA where the
# system does not say).
available_memory <- function() {
  lines <- tryCatch(readLines("/proc/meminfo", warn = FALSE),
    error = function(e) character(0), warning = function(w) character(0))
  kilobytes <- function(field) {
    line <- grep(sprintf("^%s:", field), lines, value = TRUE)
    if (length(line) != 1) return(NA_real_)
    as.numeric(gsub("[^0-9]", "", line))
  }
  1024 * (kilobytes("MemAvailable") + kilobytes("SwapFree"))
}

# Refuses a run whose kept draws (`values` per draw) cannot fit in memory:
# each chain's draws are allocated before its run and copied once by the
# call, and a process that outgrows the machine is killed with everything
# in its session.
check_draws_fit_in_memory <- function(values, settings,
                                      available = available_memory()) {
  if (settings$n_retained <=
        affordable_draws(values, settings$chains, available)) {
    return(invisible(TRUE))
  }
  needed <- 2 * 8 * settings$chains * settings$n_retained * values
  abort_frontend(paste0(
    "keeping %.0f draws of %.0f values in each of %d chains needs %s, more ",
    "than the %s this machine has free: raise `thin` or lower `iter`"),
    settings$n_retained, values, settings$chains, format_gigabytes(needed),
    format_gigabytes(available))
}

# The most draws (`values` each) per chain that a run of `chains` chains
# can keep in `available` bytes (Inf where the system does not say).
affordable_draws <- function(values, chains, available = available_memory()) {
  if (is.na(available)) return(Inf)
  floor(available / (2 * 8 * chains * values))
}

format_gigabytes <- function(bytes) sprintf("%.1f GB", bytes / 2^30)

# R collects garbage when its vector heap reaches a trigger of at least
# 64 MB, so on data of a few MB the temporaries of a fit's set-up and of
# every round of its chains would pile up to many times the data before
# the first collection. A collection of the young generation between the
# steps (about a millisecond) hands them back to the allocator for the next.
collect_temporaries <- function() {
  invisible(gc(verbose = FALSE, full = FALSE))
}
