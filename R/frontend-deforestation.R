#' Fit the deforestation model
#'
#' Estimates, by Markov chain Monte Carlo, the chance that a unit of forest
#' is lost between two observation dates when the time between the dates
#' differs from unit to unit. The chance of loss per unit of time is
#' \eqn{\theta_i = invlogit(x_i \beta)} and the chance of loss over the
#' interval \eqn{T_i} of unit \eqn{i} is \eqn{1 - (1 - \theta_i)^{T_i}}
#' (the logistic exposure model). The coefficients have a multivariate normal
#' prior ([deforestation_prior()]) and are updated all at once by a
#' random-walk Metropolis step whose proposal covariance is \eqn{s^2
#' (\Sigma^{-1} + B^{-1})^{-1}}, \eqn{\Sigma} being the prior covariance and
#' \eqn{B} `base_variance`; the scale \eqn{s} is tuned during burn-in toward
#' an acceptance rate of 0.44.
#'
#' @section Chains:
#' Each chain is one call of the compiled sampler with its own seed. The
#' seeds and the starting values of all chains are drawn before any chain
#' runs, in the calling R session: one seed per chain, uniform on 0 ...
#' 2^32 - 1, then the starting values of each chain in turn. With a `seed`
#' they are drawn from R's Mersenne-Twister generator seeded from it as by
#' [set.seed()] (which takes the seeds from 2^31 on as negative integers;
#' every seed gives its own stream), and the session's own random number stream is left as it was; with `seed =
#' NULL` they are drawn from the session's generator, so that [set.seed()]
#' makes a fit reproducible. The fit keeps the seeds (`fit$seeds`) and
#' starting values (`fit$starts`). Under a future plan the chains run
#' through [future.apply::future_lapply()]: with `future::plan(multisession)`
#' (or `multicore`, or a cluster) they run side by side in separate
#' processes and give exactly the same draws as a sequential run; with no
#' plan set (the future package not loaded) they run one after the other
#' in the calling process. The compiled sampler
#' must never run twice at once in one process, so use no plan that runs
#' futures in threads of the same R process.
#'
#' By default the chains start from normal draws around the posterior mode
#' with four times the posterior covariance there (the inverse of the
#' negative Hessian of the log posterior), and `base_variance` is the inverse
#' of the information of the log-likelihood at the mode, so that the
#' proposal has the shape of the posterior. The mode is found by Newton's
#' method from the prior mean. It exists also under separation (say, no
#' loss at all inside protected areas), where the maximum-likelihood
#' estimate does not: there the prior bounds the coefficient, and the
#' proposal takes its spread in that direction from the prior. Data in which
#' no unit is lost, or every unit is, are refused.
#'
#' @section Run length:
#' With `iter = NULL` every chain first runs 2000 iterations (half of them
#' burn-in, or 1000 after a longer `burnin`), or with the mixture kernel
#' and no `burnin` 1500 (500 of them burn-in; both times `thin`); while some parameter has an
#' R-hat above 1.01 or a bulk effective sample size below 400 (computed as
#' in [summary.sylvetra_fit()]), or some chain has not settled, the chains
#' are continued in rounds, as by `update(fit, append = TRUE)`, each as
#' long as the smallest effective sample size says is needed, up to 50000
#' iterations per chain in all. A chain has not settled when the mean of
#' the first tenth of its draws of some parameter differs from that of its
#' last half by more than their Monte Carlo error allows (Geweke's z, at a
#' level of 0.001 over all chains and parameters): it still carries its
#' start, as from a distant `start`. Before each round the smallest share
#' of the retained draws (a tenth, two tenths, ... up to half) whose
#' dropping settles every chain is dropped and counted as burn-in, as in
#' Heidelberger and Welch's run-length control, and the deforestation
#' sampler tunes its proposal again in the first 1000 iterations of the
#' next round. A chain that never moves is not continued. The fit holds
#' the rounds' draws that were not dropped and counts all their
#' iterations. With a given `iter` the chains run exactly that long.
#' Whenever a fit ends short of the target, a warning says which
#' parameters (or chains) fall short, how far, and what to do; `print()`
#' and `summary()` repeat it.
#'
#' @section Group effects:
#' Units of one municipality, concession or watershed share drivers that
#' no covariate holds. With random-effect terms in `formula` the chance of
#' loss per unit of time is \eqn{\theta_i = invlogit(x_i \beta + \sum_k
#' z_{ik} b_{k,g_k(i)})}, each term's group effects \eqn{b_{kg} \sim N(0,
#' \Omega_k)}, \eqn{\Omega_k} under the prior of [deforestation_prior()]
#' (Huang and Wand's by default). The fast engine samples them (the exact
#' engine refuses such a formula; `kernel` and `base_variance` do not
#' apply): each iteration updates every group's effects by a
#' Metropolis-Hastings step drawn from the Laplace approximation of the
#' group's conditional posterior at the current value (the groups of a
#' term side by side on `threads` threads), then \eqn{\beta} by the same
#' kind of step on all units, shifts \eqn{\beta} against the mean of the
#' effects along the columns the designs share (an exact draw that leaves
#' every linear predictor as it is), scales each term's effects and
#' covariance together by a tuned Metropolis step, and draws
#' \eqn{\Omega_k} from its conditional. A default fit runs 1000
#' iterations, 500 of them burn-in, then continues as above. The chains
#' start around the posterior mode of the model without group effects,
#' with every effect at 0. `ranef()`, `VarCorr()`, `coef()` and `fixef()`,
#' [predict.sylvetra_deforestation()] (with `random_effects`, effects drawn
#' for groups the fit has not seen), [log_lik.sylvetra_fit()], `loo()` and the
#' rstantools predictions work as for the mixed demography model;
#' `summary()` gives the acceptance rates of the steps.
#'
#' @param formula The outcome on the left (0/1, logical, or a factor whose
#'   second level means "lost"), covariates on the right, as in [glm()]: an
#'   intercept unless `- 1` or `+ 0`, factors expanded by their contrasts,
#'   transformations such as `log(x)` or `I(x^2)` evaluated. Random-effect
#'   terms such as `(1 | region)`, `(1 + x | region)` or several of them
#'   (nested, crossed, `||`) add group effects (see Group effects; fast
#'   engine only).
#'   A design with more columns than rows, or with columns whose magnitudes
#'   (root mean squares) differ by a factor of more than 1e8, is refused
#'   with the column to rescale named.
#' @param data A data frame holding the variables of `formula`.
#' @param interval The length of every unit's observation interval, in the
#'   time unit of the loss probability (years, say): the name of a column of
#'   `data`, a vector with one positive value per row of `data`, or a single
#'   value for all. A `difftime` (such as the difference of two `Date`s)
#'   counts in its own units, which become the time unit of the fit: with
#'   days, the model's \eqn{\theta} is the chance of loss per day, and
#'   [predict.sylvetra_deforestation()] converts a `difftime` interval to
#'   days. For another unit convert first, for instance to years with
#'   `as.numeric(interval, units = "days") / 365.25`.
#' @param chains The number of chains.
#' @param iter The number of iterations of each chain, burn-in included
#'   (at least 100): exactly as many run. `NULL` (the default) chooses the
#'   run length by measurement (see Run length).
#' @param burnin The number of burn-in iterations, whose draws are dropped
#'   and during which the proposal scale is tuned. `NULL` takes half of
#'   `iter`, rounded down to a multiple of `thin`.
#' @param thin Keep every `thin`-th draw after burn-in.
#' @param seed `NULL` or a whole number in 0 ... 2^32 - 1 from which the
#'   chains' seeds and starting values are derived.
#' @param prior `NULL` for the default prior, or the result of
#'   [deforestation_prior()].
#' @param verbose If `TRUE`, every chain prints the sampler's start banner
#'   and a star every hundredth of its run with a percentage line every
#'   tenth; meant for a single chain run sequentially (under a parallel plan
#'   the text of each chain appears when the chain ends).
#' @param progress If `TRUE`, a progress bar across chains through the
#'   progressr package (its handlers decide how it looks), moved by the
#'   sampler every hundredth of each chain's iterations, also from the
#'   workers of a parallel plan. An interrupt or a [setTimeLimit()] ends
#'   every chain of the fit: those not started do not start, and those
#'   running in other processes of the machine stop within a hundredth of
#'   their run.
#' @param refresh `NULL`, or rstan's way to say `progress`: `0` for no
#'   progress (`progress = FALSE`), a positive number for the progress bar.
#' @param base_variance `NULL` for the default (see Chains), or a symmetric
#'   positive-definite matrix with one row and column per coefficient.
#' @param start `NULL` for dispersed starting values (see Chains), a vector
#'   of starting coefficients for all chains, or a list with one such vector
#'   per chain.
#' @param proposal_scale The starting scale \eqn{s} of the proposal.
#' @param subset An optional expression or vector selecting the rows of
#'   `data` to use, as in [lm()].
#' @param na.action What to do with rows that have missing values, as in
#'   [lm()]: by default `getOption("na.action")`, which drops them. The fit
#'   remembers which rows were used.
#' @param offset Not available: the model has no offset, so anything but
#'   `NULL` (or an `offset()` term in the formula) is an error. The length
#'   of each unit's observation interval enters through `interval`.
#' @param engine `"fast"` (the default) runs samplers of the model, priors
#'   and updates described here that work from sufficient statistics (the
#'   demography models: an iteration costs the same whatever the number of
#'   observations) or from a cheaper likelihood summed on several threads
#'   (the deforestation model); `"exact"` runs the reference samplers,
#'   whose arithmetic is fixed bit for bit. Both give reproducible chains
#'   from the same posterior, but not the same draws.
#' @param threads The number of threads of the fast engine (whole number
#'   from 1 to 1024). `NULL` takes the cores available
#'   ([parallelly::availableCores()]) divided by the workers of the current
#'   future plan, at least 1, so that chains running side by side do not
#'   oversubscribe the machine. The draws do not depend on it: sums are
#'   formed over fixed blocks in a fixed order. Small data run on one
#'   thread whatever its value.
#' @param kernel The Metropolis-Hastings kernel: `NULL` for the engine's
#'   default, `"mixture"` (fast engine only, its default) or
#'   `"random_walk"` (the exact engine's only kernel). The mixture takes,
#'   at each iteration, the tuned random-walk step with probability 0.2
#'   and otherwise an independence step whose proposal is a multivariate t
#'   (20 degrees of freedom) centred at the posterior mode with the
#'   random walk's covariance at scale 1 (the posterior covariance there).
#'   Where the posterior is close to normal its draws are close to
#'   independent; the random walk keeps the chain moving where it is not
#'   (heavy tails, separation). When fewer than half of the independence
#'   proposals of the second half of burn-in are accepted, the proposal
#'   moves to the mean and covariance of that half's draws; it changes
#'   only in burn-in.
#' @return An object of class `sylvetra_deforestation` (with group effects
#'   `sylvetra_deforestation_groups` first; inheriting from
#'   `sylvetra_fit`) holding the draws of every chain with each draw's
#'   deviance (see [dic()]),
#'   each chain's tuned proposal scale and acceptance rate, the seeds, the
#'   starting values, the resolved prior, the design and the call. See
#'   [summary.sylvetra_fit()], [predict.sylvetra_deforestation()] and
#'   [dic()] for what to do with it.
#' @examples
#' fit <- deforestation(lost ~ distance_road + elevation + protected,
#'   data = forest_loss, interval = "years", chains = 2,
#'   seed = 1)
#' fit
#' summary(fit)
#' head(predict(fit, interval = 5))
#' @export
deforestation <- function(formula, data, interval, chains = 4, iter = NULL,
                          burnin = NULL, thin = 1, seed = NULL,
                          prior = NULL, verbose = FALSE,
                          progress = interactive(), base_variance = NULL,
                          start = NULL, proposal_scale = 1, subset = NULL,
                          na.action = getOption("na.action"), offset = NULL,
                          engine = c("fast", "exact"), threads = NULL,
                          kernel = NULL, refresh = NULL) {
  call <- match.call()
  formula <- check_formula(formula)
  bars <- find_bars(formula)
  data <- check_data(data)
  if (!is.null(substitute(offset))) refuse_offset()
  if (missing(interval)) {
    abort_frontend(paste0("`interval` is missing: give the name of a column ",
      "of `data` or the length of every unit's observation interval"))
  }
  column <- interval_column(interval, substitute(interval), data)
  interval <- column$values
  time_unit <- if (inherits(interval, "difftime")) units(interval)
  # What predictions for new data take by default: the column, or the one
  # value that served every unit.
  interval_source <- column$name %||%
    if (length(interval) == 1) as.double(interval)
  interval <- interval_values(interval, data)
  rows <- eval(substitute(subset), data, parent.frame())
  prior <- check_prior_class(prior, "deforestation")
  engine <- resolve_engine(engine)
  if (length(bars) > 0) {
    check_group_options(bars, engine, kernel, base_variance)
  } else {
    refuse_group_prior(prior)
  }
  kernel <- check_kernel(kernel, engine)
  first <- if (length(bars) > 0) {
    groups_first_run(iter, burnin, thin)
  } else {
    deforestation_first_run(iter, burnin, thin, kernel)
  }
  settings <- resolve_settings(first$iter, first$burnin, thin,
    chains = chains)
  seed <- check_user_seed(seed)
  verbose <- check_flag(verbose, "verbose")
  progress <- resolve_progress(progress, refresh)
  threads <- resolve_threads(threads)

  frame_formula <- if (length(bars) == 0) formula else bars_as_sums(formula)
  environment(frame_formula) <- environment(formula)
  model_frame <- build_model_frame(frame_formula, data, rows, na.action,
    list(interval = interval))
  model_terms <- attr(model_frame, "terms")
  if (!is.null(attr(model_terms, "offset"))) refuse_offset()
  if (length(bars) > 0) {
    # As in lme4, `.` stands for every column but the response, the
    # grouping variables included.
    fixed_formula <- drop_bars(formula)
    environment(fixed_formula) <- environment(formula)
    fixed_terms <- stats::terms(fixed_formula, data = data)
    attr(fixed_terms, "dataClasses") <- attr(model_terms, "dataClasses")
    model_terms <- with_frame_predvars(fixed_terms, model_frame)
  }
  # The outcome is the frame's first column; model.response() would copy it
  # to name it by the row names.
  outcome <- as_outcome(model_frame[[1L]],
    deparse1(formula[[2]]))
  interval <- model_frame[["(interval)"]]
  check_interval(interval)
  design <- stats::model.matrix(model_terms, model_frame)
  check_design_rank(design, "deforestation")
  check_outcome_varies(outcome, deparse1(formula[[2]]))
  p <- ncol(design)

  if (length(bars) > 0) {
    return(fit_deforestation_groups(bars, list(call = call,
      formula = formula, terms = model_terms, model = model_frame,
      na.action = attr(model_frame, "na.action"),
      xlevels = stats::.getXlevels(model_terms, model_frame),
      contrasts = attr(design, "contrasts"), data = data, design = design,
      outcome = outcome, interval = interval, time_unit = time_unit,
      interval_source = interval_source, prior = prior, threads = threads,
      automatic_iter = is.null(iter), settings = settings, seed = seed,
      verbose = verbose, progress = progress,
      starts = resolve_starts(start, settings$chains, colnames(design)))))
  }
  resolved_prior <- resolve_deforestation_prior(prior, design, outcome,
    interval)
  estimate <- exposure_mode(outcome, design, interval,
    resolved_prior$coefficient_mean, resolved_prior$coefficient_covariance)
  if (is.null(base_variance)) base_variance <- exposure_base_variance(estimate)
  base_variance <- check_covariance(base_variance, "base_variance", p)
  dimnames(base_variance) <- list(colnames(design), colnames(design))
  proposal_scale <- check_nonzero(proposal_scale, "proposal_scale")

  starts <- resolve_starts(start, settings$chains, colnames(design))
  plan <- plan_chains(seed, settings$chains, function() {
    disperse(estimate$coefficients, estimate$covariance)
  })
  if (!is.null(starts)) plan$starts <- starts
  plan$starts <- lapply(plan$starts, function(start) {
    list(start = unname(start), proposal_scale = proposal_scale)
  })

  parts <- model_parts("deforestation", list(
    call = call, formula = formula, terms = model_terms,
    model = model_frame, na.action = attr(model_frame, "na.action"),
    xlevels = stats::.getXlevels(model_terms, model_frame),
    contrasts = attr(design, "contrasts"),
    data = data,
    sampler_data = list(outcome = outcome, design = design,
      interval = interval),
    time_unit = time_unit, interval_source = interval_source,
    prior = resolved_prior, specified_prior = prior,
    base_variance = base_variance, posterior_mode = estimate,
    engine = engine, threads = threads, kernel = kernel,
    automatic_iter = is.null(iter)))
  run <- sample_chains(parts, settings, plan, verbose, progress)
  finish_fit(new_sylvetra_fit(parts, run), verbose, progress)
}

# The run length of the first run: as given, or that of a default fit. The
# mixture kernel's independence step starts from the posterior mode and
# its draws are close to independent where the posterior is close to
# normal, so its default fit burns in 500 iterations, not 1000, before the
# 1000 it keeps.
deforestation_first_run <- function(iter, burnin, thin, kernel) {
  if (is.null(iter) && is.null(burnin) && kernel == "mixture" &&
        is_whole_number(thin) && thin >= 1) {
    return(list(iter = 1500 * thin, burnin = 500 * thin))
  }
  list(iter = iter %||% first_run_iter(burnin, thin), burnin = burnin)
}

# The first run of the sampler with group effects: as given, or 1000
# iterations of which 500 burn in. Its steps are drawn from each block's
# Laplace approximation, so its chains settle within a few dozen
# iterations and the coefficients' draws are close to independent; the
# covariances' effective sample size is about half the draws'.
groups_first_run <- function(iter, burnin, thin) {
  if (is.null(iter) && is.null(burnin) && is_whole_number(thin) &&
        thin >= 1) {
    return(list(iter = 1000 * thin, burnin = 500 * thin))
  }
  list(iter = iter %||% first_run_iter(burnin, thin), burnin = burnin)
}

# Starting values given by the user: one vector for every chain, or a list
# with one per chain.
resolve_starts <- function(start, chains, names) {
  if (is.null(start)) return(NULL)
  if (!is.list(start)) start <- rep(list(start), chains)
  if (length(start) != chains) {
    abort_argument("start", sprintf(
      "a vector of %d starting coefficients or a list of %d such vectors",
      length(names), chains))
  }
  lapply(start, function(values) {
    values <- check_finite_numeric(values, "start", length = length(names))
    stats::setNames(values, names)
  })
}

# The arguments that the sampler with group effects (fast engine only)
# does not take.
check_group_options <- function(bars, engine, kernel, base_variance) {
  terms <- paste0("`(", vapply(bars, deparse1, character(1)), ")`",
    collapse = ", ")
  if (engine != "fast") {
    abort_frontend(paste0("the deforestation model with group effects (%s) ",
      "is sampled by the fast engine only: use `engine = \"fast\"`, or drop ",
      "the random-effect terms"), terms)
  }
  if (!is.null(kernel)) {
    abort_argument("kernel", paste0("NULL with group effects, whose sampler ",
      "has a kernel of its own"))
  }
  if (!is.null(base_variance)) {
    abort_argument("base_variance", paste0("NULL with group effects, whose ",
      "sampler takes its proposals from the curvature at every step"))
  }
}

refuse_offset <- function() {
  abort_frontend(paste0("the deforestation model has no offset: drop ",
    "`offset` from the call and the formula; the length of each unit's ",
    "observation interval enters through `interval`"))
}

check_nonzero <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x == 0) {
    abort_argument(arg, "a single finite non-zero number")
  }
  as.double(x)
}

check_interval <- function(interval) {
  if (all_finite(interval) && min(interval) > 0) return(invisible())
  bad <- which(!is.finite(interval) | interval <= 0)
  if (length(bad) > 0) {
    abort_frontend(paste0("`interval` must be positive and finite for every ",
      "unit; it is not in row(s) %s of the model data"),
      paste(utils::head(bad, 5), collapse = ", "))
  }
}

# The interval as given (`values`, those of the column for a name) and the
# name of its column of `data` (`name`, NULL for values).
interval_column <- function(interval, expression, data) {
  # A column named without quotes is not found as a variable.
  interval <- tryCatch(interval, error = function(e) {
    if (is.name(expression) && as.character(expression) %in% names(data)) {
      abort_argument("interval", sprintf(paste0("the name of a column of ",
        "`data` in quotes, such as `interval = \"%s\"`, a numeric vector ",
        "or a difftime"), as.character(expression)))
    }
    stop(e)
  })
  if (!is.character(interval)) return(list(values = interval))
  if (length(interval) != 1 || !interval %in% names(data)) {
    abort_argument("interval",
      "the name of a column of `data`, a numeric vector or a difftime")
  }
  list(values = data[[interval]], name = interval)
}

# The interval of every unit as numbers; a difftime counts in its units.
interval_values <- function(interval, data) {
  if (inherits(interval, "difftime")) interval <- as.double(interval)
  if (!is.numeric(interval) || !length(interval) %in% c(1, nrow(data))) {
    abort_argument("interval", sprintf(paste0("numeric or a difftime, with ",
      "one value or %d (one per row of `data`)"), nrow(data)))
  }
  if (length(interval) == 1 && !(is.finite(interval) && interval > 0)) {
    abort_argument("interval", sprintf(
      "a positive finite number when one value serves all units, not %s",
      format(interval)))
  }
  interval <- as.double(interval)
  if (length(interval) == 1) interval <- rep_len(interval, nrow(data))
  interval
}

# Without a lost unit (or without a kept one) the data say nothing about
# the chance of loss beyond "small" (or "large"): the posterior is the
# prior's, pushed to one end.
check_outcome_varies <- function(outcome, name) {
  if (all(outcome == 0)) {
    abort_frontend(paste0("the outcome `%s` is 0 for every unit: with no ",
      "loss observed the chance of loss cannot be estimated; fit data in ",
      "which some units are lost"), name)
  }
  if (all(outcome == 1)) {
    abort_frontend(paste0("the outcome `%s` is 1 for every unit: with no ",
      "unit kept the chance of loss cannot be estimated; fit data in which ",
      "some units are kept"), name)
  }
}

