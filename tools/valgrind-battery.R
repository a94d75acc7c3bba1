# The battery of native calls that tools/check-valgrind runs under
# valgrind memcheck: every sampler on several shapes and edge cases, the
# settings and counts each entry point refuses, the matrix library's
# failure path, and twenty calls on a large data set ended by a time limit;
# then the same for the fast engine's entry points, on one and two threads.
# Stops with an error when a call does not behave as stated, so that the
# memory check also proves that each path was taken.
#   Rscript tools/valgrind-battery.R   (normally through tools/check-valgrind)
library(sylvetra)

quietly <- function(expr) {
  utils::capture.output(result <- expr)
  result
}

check <- function(ok, what) {
  if (!isTRUE(ok)) stop("valgrind battery: ", what, call. = FALSE)
}

# ---- Argument lists of direct calls ----------------------------------------
# Every list holds the entry point's arguments in order, typed as the
# registration wants them, with the draw arrays sized from the settings and
# the starting values in their first slots.

n_retained <- function(s) max((s$iterations - s$burn_in) %/% max(s$thinning, 1L), 1L)

settings <- function(iterations = 300L, thinning = 1L, burn_in = 100L,
                     seed = 7L, verbose = 0L) {
  list(iterations = as.integer(iterations), thinning = as.integer(thinning),
    burn_in = as.integer(burn_in), seed = as.integer(seed),
    verbose = as.integer(verbose))
}

deforestation_args <- function(outcome, x, interval, s = settings()) {
  n <- nrow(x)
  p <- ncol(x)
  k <- n_retained(s)
  list(iterations = s$iterations, thinning = s$thinning, burn_in = s$burn_in,
    n_observations = as.integer(n), n_covariates = as.integer(p),
    outcome = as.integer(outcome), design_matrix = as.double(x),
    interval = as.double(interval), proposal_scale = 0.8,
    base_variance = as.double(diag(p) * 0.1),
    coefficient_draws = double(k * p),
    coefficient_prior_mean = double(p),
    coefficient_prior_covariance = as.double(diag(p) * 4),
    deviance_draws = double(k), seed = s$seed, verbose = s$verbose)
}

fixed_args <- function(response, x, s = settings()) {
  n <- nrow(x)
  p <- ncol(x)
  k <- n_retained(s)
  list(iterations = s$iterations, thinning = s$thinning, burn_in = s$burn_in,
    n_observations = as.integer(n), n_covariates = as.integer(p),
    response = as.double(response), design_matrix = as.double(x),
    coefficient_draws = double(k * p), variance_draws = c(1, double(k - 1)),
    coefficient_prior_mean = double(p),
    coefficient_prior_covariance = as.double(diag(p) * 100),
    variance_prior_shape = 1, variance_prior_rate = 1,
    deviance_draws = double(k), fitted_mean = double(n),
    seed = s$seed, verbose = s$verbose)
}

mixed_args <- function(group_index, n_groups, response, x, w, s = settings()) {
  n <- nrow(x)
  p <- ncol(x)
  q <- ncol(w)
  k <- n_retained(s)
  covariance_draws <- double(k * q * q)
  covariance_draws[(seq_len(q * q) - 1) * k + 1] <- diag(q)
  list(iterations = s$iterations, thinning = s$thinning, burn_in = s$burn_in,
    n_observations = as.integer(n), n_groups = as.integer(n_groups),
    n_covariates = as.integer(p), n_random_effects = as.integer(q),
    group_index = as.integer(group_index), response = as.double(response),
    design_matrix = as.double(x), random_design_matrix = as.double(w),
    coefficient_draws = double(k * p),
    random_effect_draws = double(k * n_groups * q),
    random_covariance_draws = covariance_draws,
    variance_draws = c(1, double(k - 1)),
    coefficient_prior_mean = double(p),
    coefficient_prior_covariance = as.double(diag(p) * 100),
    random_covariance_prior_df = as.double(q + 1),
    random_covariance_prior_scale = as.double(diag(q)),
    variance_prior_shape = 1, variance_prior_rate = 1,
    deviance_draws = double(k), fitted_mean = double(n),
    seed = s$seed, verbose = s$verbose)
}

entry_points <- list(deforestation = sylvetra:::C_deforestation,
  demography_fixed = sylvetra:::C_demography_fixed,
  demography_mixed = sylvetra:::C_demography_mixed)

n_calls <- 0L
call_native <- function(entry, args) {
  n_calls <<- n_calls + 1L
  do.call(.C, c(list(entry_points[[entry]]), args, NAOK = TRUE))
}

# Runs a call that must succeed and checks that its draws are finite.
run_valid <- function(entry, args, label) {
  result <- quietly(call_native(entry, args))
  check(all(is.finite(result$coefficient_draws)) && all(is.finite(result$deviance_draws)),
    paste(label, "gave non-finite draws"))
  invisible(result)
}

# Runs a call that must end in an R error from the entry point whose
# message contains `message`.
run_refused <- function(entry, args, message, label) {
  error <- tryCatch({
    quietly(call_native(entry, args))
    NULL
  }, error = conditionMessage)
  check(!is.null(error), paste(label, "was not refused"))
  check(startsWith(error, paste0(entry, ": ")) && grepl(message, error, fixed = TRUE),
    sprintf("%s was refused with \"%s\", not \"%s\"", label, error, message))
}

# ---- Data ------------------------------------------------------------------

forest_data <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(c(rep(1, n), rnorm(n * (p - 1))), n, p)
  interval <- runif(n, 1, 10)
  theta <- plogis(drop(x %*% c(-2, rep(0.4, p - 1))))
  list(outcome = rbinom(n, 1, 1 - (1 - theta)^interval), x = x, interval = interval)
}

grouped_data <- function(n, n_groups, p, q, seed, ungrouped = integer(0),
                         unused_groups = integer(0)) {
  set.seed(seed)
  x <- matrix(c(rep(1, n), rnorm(n * (p - 1))), n, p)
  groups <- setdiff(seq_len(n_groups) - 1L, unused_groups)
  group_index <- if (length(groups) > 0) {
    groups[sample.int(length(groups), n, replace = TRUE)]
  } else {
    rep(-1L, n)
  }
  group_index[ungrouped] <- c(-1L, n_groups)[seq_along(ungrouped) %% 2 + 1]
  response <- drop(x %*% seq(1, -1, length.out = p)) + rnorm(n)
  list(group_index = group_index, n_groups = n_groups, response = response, x = x,
    w = x[, seq_len(q), drop = FALSE])
}

mixed_call_args <- function(d, s = settings()) {
  mixed_args(d$group_index, d$n_groups, d$response, d$x, d$w, s)
}

started <- proc.time()[["elapsed"]]

# ---- Valid calls of every shape --------------------------------------------

shapes <- list(
  list(n = 1, p = 1, s = settings()),
  list(n = 50, p = 1, s = settings(iterations = 1000L, thinning = 7L, burn_in = 350L)),
  list(n = 400, p = 3, s = settings(iterations = 1200L, burn_in = 600L, verbose = 1L)),
  list(n = 400, p = 3, s = settings(iterations = 100L, burn_in = 0L, seed = -1L))
)
for (shape in shapes) {
  label <- sprintf("deforestation n=%d p=%d", shape$n, shape$p)
  d <- forest_data(shape$n, shape$p, seed = shape$n)
  run_valid("deforestation", deforestation_args(d$outcome, d$x, d$interval, shape$s), label)
  fixed <- grouped_data(shape$n, 1, shape$p, 1, seed = shape$n)
  run_valid("demography_fixed", fixed_args(fixed$response, fixed$x, shape$s),
    sprintf("demography_fixed n=%d p=%d", shape$n, shape$p))
}

# Every outcome 0 and every outcome 1.
d <- forest_data(60, 2, seed = 3)
run_valid("deforestation", deforestation_args(integer(60), d$x, d$interval), "all outcomes 0")
run_valid("deforestation", deforestation_args(rep(1L, 60), d$x, d$interval), "all outcomes 1")

# No observations: the fixed model's draws come from the prior.
result <- run_valid("demography_fixed", fixed_args(double(0), matrix(0, 0, 2)), "no observations")
check(all(result$deviance_draws == 0), "fixed model without observations has deviance 0")

mixed_cases <- list(
  "q=1, G=5" = grouped_data(120, 5, 2, 1, seed = 11),
  "q=2, G=12 with empty groups and ungrouped observations" =
    grouped_data(301, 12, 3, 2, seed = 12, ungrouped = c(17L, 250L), unused_groups = c(5L, 9L)),
  "q=3, G=4" = grouped_data(200, 4, 3, 3, seed = 13),
  "one observation" = grouped_data(1, 3, 1, 1, seed = 14),
  "no groups" = grouped_data(30, 0, 2, 1, seed = 15, ungrouped = 1:30),
  "no observations" = grouped_data(0, 3, 2, 2, seed = 16)
)
for (label in names(mixed_cases)) {
  args <- mixed_call_args(mixed_cases[[label]])
  run_valid("demography_mixed", args, paste("demography_mixed", label))
}
args <- mixed_call_args(mixed_cases[[2]],
  settings(iterations = 1000L, thinning = 10L, burn_in = 200L, verbose = 1L))
run_valid("demography_mixed", args, "demography_mixed with progress output")

# ---- Settings and counts the entry points refuse ---------------------------

fixed <- grouped_data(40, 1, 2, 1, seed = 4)
base_args <- list(
  deforestation = deforestation_args(d$outcome, d$x, d$interval),
  demography_fixed = fixed_args(fixed$response, fixed$x),
  demography_mixed = mixed_call_args(mixed_cases[[1]])
)
refusals <- list(
  list(change = list(iterations = 99L), message = "iterations must be at least 100"),
  list(change = list(thinning = 0L), message = "thinning must be at least 1"),
  list(change = list(burn_in = -1L), message = "burn_in must be at least 0"),
  list(change = list(burn_in = 300L), message = "burn_in must be less than iterations"),
  list(change = list(burn_in = 15L, thinning = 10L), message = "multiple of thinning"),
  list(change = list(burn_in = 270L, thinning = 45L), message = "at least one draw"),
  list(change = list(n_covariates = 0L), message = "n_covariates must be at least 1")
)
for (entry in names(base_args)) {
  count_refusals <- list(
    deforestation = list(list(change = list(n_observations = 0L),
      message = "n_observations must be at least 1")),
    demography_fixed = list(list(change = list(n_observations = -1L),
      message = "n_observations must be at least 0")),
    demography_mixed = list(
      list(change = list(n_observations = -1L), message = "n_observations must be at least 0"),
      list(change = list(n_groups = -1L), message = "n_groups must be at least 0"),
      list(change = list(n_random_effects = 0L), message = "n_random_effects must be at least 1"))
  )[[entry]]
  for (refusal in c(refusals, count_refusals)) {
    args <- base_args[[entry]]
    args[names(refusal$change)] <- refusal$change
    run_refused(entry, args, refusal$message,
      paste(entry, paste(names(refusal$change), collapse = ",")))
  }
}

# ---- The matrix library's failure path -------------------------------------
# A negative prior shape with no observation in the likelihood leaves a
# variance draw with shape <= 0, which the library's gamma draw refuses
# (with the library's basic checks the deforestation sampler has no such
# path: it checks no shape and does not test its Cholesky factors).

failures <- list(
  demography_fixed = local({
    args <- fixed_args(double(0), matrix(0, 0, 1))
    args$variance_prior_shape <- -1
    args
  }),
  demography_mixed = local({
    args <- mixed_call_args(mixed_cases[["no groups"]])
    args$variance_prior_shape <- -1
    args
  })
)
for (entry in names(failures)) for (attempt in 1:2) {
  run_refused(entry, failures[[entry]], "the matrix library failed: shape <= 0",
    paste(entry, "library failure"))
}

# ---- Twenty calls on a large data set ended by a time limit ----------------

n_large <- 200000
forest <- forest_data(n_large, 3, seed = 21)
grouped <- grouped_data(n_large, 500, 3, 2, seed = 22)
long <- settings(iterations = 1e6, thinning = 1000L, burn_in = 1000L)
large_args <- list(
  deforestation = deforestation_args(forest$outcome, forest$x, forest$interval, long),
  demography_fixed = fixed_args(grouped$response, grouped$x, long),
  demography_mixed = mixed_call_args(grouped, long)
)
rm(forest, grouped)

# The banner goes to a file, so that its presence shows the call had
# entered the sampler before the time limit ended it.
interrupt_call <- function(entry, seconds) {
  console <- tempfile()
  sink(console)
  began <- proc.time()[["elapsed"]]
  error <- tryCatch({
    setTimeLimit(elapsed = seconds, transient = TRUE)
    call_native(entry, large_args[[entry]])
    NULL
  }, error = conditionMessage, finally = {
    setTimeLimit(elapsed = Inf)
    sink()
  })
  took <- proc.time()[["elapsed"]] - began
  check(!is.null(error) && grepl("reached elapsed time limit", error),
    paste(entry, "was not ended by the time limit"))
  check(any(grepl("Running the Gibbs sampler", readLines(console))),
    paste(entry, "was ended before its sampler started"))
  unlink(console)
  took
}
entries <- rep(names(large_args), length.out = 20)
limits <- seq(1, 3, length.out = 20)
took <- mapply(interrupt_call, entries, limits)

# The session still runs a sampler after the interrupts.
run_valid("demography_mixed", mixed_call_args(mixed_cases[[2]]), "demography_mixed after the interrupts")

# ---- The fast engine -------------------------------------------------------
# The valid calls above through the fast entry points, which take the same
# arguments as a list (through .Call) and then the number of threads; calls
# large enough to split their work over two threads; and a time-limited
# call of each.

fast_entry_points <- list(deforestation = sylvetra:::C_fast_deforestation,
  demography_fixed = sylvetra:::C_fast_demography_fixed,
  demography_mixed = sylvetra:::C_fast_demography_mixed)
with_threads <- function(args, threads) c(args, list(threads = as.integer(threads)))
call_native <- function(entry, args) {
  n_calls <<- n_calls + 1L
  .Call(fast_entry_points[[entry]], args[names(args) != "threads"], args$threads)
}

for (shape in shapes) {
  d <- forest_data(shape$n, shape$p, seed = shape$n)
  run_valid("deforestation", with_threads(deforestation_args(d$outcome, d$x,
    d$interval, shape$s), 1), sprintf("fast deforestation n=%d", shape$n))
  fixed <- grouped_data(shape$n, 1, shape$p, 1, seed = shape$n)
  run_valid("demography_fixed", with_threads(fixed_args(fixed$response,
    fixed$x, shape$s), 1), sprintf("fast demography_fixed n=%d", shape$n))
}
d <- forest_data(60, 2, seed = 3)
run_valid("deforestation", with_threads(deforestation_args(integer(60), d$x,
  d$interval), 1), "fast, all outcomes 0")
run_valid("deforestation", with_threads(deforestation_args(rep(1L, 60), d$x,
  d$interval), 1), "fast, all outcomes 1")
result <- run_valid("demography_fixed", with_threads(fixed_args(double(0),
  matrix(0, 0, 2)), 1), "fast, no observations")
check(all(result$deviance_draws == 0), "fast fixed model without observations has deviance 0")
for (label in names(mixed_cases)) {
  run_valid("demography_mixed", with_threads(mixed_call_args(
    mixed_cases[[label]]), 1), paste("fast demography_mixed", label))
}
short <- settings(iterations = 100L, burn_in = 0L)
forest <- forest_data(140000, 3, seed = 31)
grouped <- grouped_data(40000, 8200, 3, 2, seed = 32)
threaded <- list(
  deforestation = deforestation_args(forest$outcome, forest$x, forest$interval, short),
  demography_fixed = fixed_args(grouped$response, grouped$x, short),
  demography_mixed = mixed_call_args(grouped, short))
for (entry in names(threaded)) {
  one <- run_valid(entry, with_threads(threaded[[entry]], 1), paste("fast", entry, "one thread"))
  two <- run_valid(entry, with_threads(threaded[[entry]], 2), paste("fast", entry, "two threads"))
  check(identical(one[names(one) != "threads"], two[names(two) != "threads"]),
    paste("fast", entry, "gives other draws on two threads"))
}
# An iteration of the fast fixed model costs p x p algebra, so its long
# call needs far more iterations.
large_args$demography_fixed <- fixed_args(grouped$response, grouped$x,
  settings(iterations = 2e9, thinning = 1e6, burn_in = 1e6))
large_args <- lapply(large_args, with_threads, threads = 2)
took <- c(took, vapply(names(large_args), interrupt_call, double(1), seconds = 2))
run_valid("demography_mixed", with_threads(mixed_call_args(mixed_cases[[2]]), 2),
  "fast demography_mixed after the interrupts")

cat(sprintf(paste0("valgrind battery: %d native calls, %d of them ended by a time limit ",
  "after %.1f ... %.1f s, in %.0f s\n"), n_calls, length(took), min(took), max(took),
  proc.time()[["elapsed"]] - started))
