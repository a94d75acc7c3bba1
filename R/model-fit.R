# The fit object. A fit is the model's parts (call, formula, terms, model
# frame, the data the sampler took as `data`, priors, engine, ...) and the
# run of its chains (`chains`, `settings`, `seed`, `seeds`, `starts`),
# with the fields the model derives from them. Every
# fit is built by new_sylvetra_fit(): by the front ends, by update() and by
# the automatic rounds of a default fit.

# The fields of a run of the chains.
run_fields <- c("chains", "settings", "seed", "seeds", "starts")

# The parts of a fit of `model` (a name of `sylvetra_models`) before its
# chains run: `parts` with the classes of the model's fits, so that the
# model's methods apply to it.
model_parts <- function(model, parts) {
  structure(parts, class = model_classes(model))
}

# The parts of `fit` without the run of its chains (the fields the model
# derives from them are derived again by new_sylvetra_fit()).
fit_parts <- function(fit) {
  # Fits saved by earlier versions kept the native arguments too.
  kept <- setdiff(names(fit), c(run_fields, "native_arguments"))
  structure(unclass(fit)[kept], class = class(fit))
}

# A fit from its model's `parts` (from model_parts() or fit_parts()) and a
# `run` of its chains (from sample_chains()). With `previous`, a fit of the
# same parts, the run continues the chains of `previous` and its draws
# follow theirs.
new_sylvetra_fit <- function(parts, run, previous = NULL) {
  # The demography samplers' mean of each unit's linear predictor is the
  # design times the mean coefficients, which the methods form when needed
  # rather than keep one vector of the units' length per chain.
  run$chains <- lapply(run$chains, function(chain) {
    chain[setdiff(names(chain), "fitted_mean")]
  })
  if (!is.null(previous)) run <- appended_run(previous, run)
  fit <- parts
  fit[names(run)] <- run
  chain_fields <- model_chain_fields(fit)
  fit[names(chain_fields)] <- chain_fields
  validate_sylvetra_fit(fit)
}

# Stops unless `fit` holds what every method reads: an internal error, as
# the front ends build every fit.
validate_sylvetra_fit <- function(fit) {
  fail <- function(what) {
    stop(sprintf("internal error: a %s fit %s", class(fit)[1], what),
      call. = FALSE)
  }
  if (!inherits(fit, "sylvetra_fit") || is.na(model_name(fit))) {
    fail("has no registered model class")
  }
  required <- c("call", "formula", "terms", "model", "data", "sampler_data",
    "prior", "engine", "threads", "automatic_iter", run_fields)
  absent <- setdiff(required, names(fit))
  if (length(absent) > 0) {
    fail(paste("lacks", paste0("`", absent, "`", collapse = ", ")))
  }
  settings <- fit$settings
  if (length(fit$chains) != settings$chains) {
    fail(sprintf("has %d chains instead of %d", length(fit$chains),
      settings$chains))
  }
  shape <- c(settings$n_retained, ncol(fit$sampler_data$design))
  for (chain in fit$chains) {
    if (!identical(dim(chain$coefficient_draws), as.integer(shape))) {
      fail(sprintf("has coefficient draws that are not %d x %d", shape[1],
        shape[2]))
    }
  }
  fit
}

# The fields of a chain that hold its state after its last draw, or what
# its last run alone measured.
last_state_fields <- c("proposal_scale", "last_random_effects",
  "acceptance_rates")

# The run `continued` put after the chains of `fit`: draws follow draws in
# every chain, the last state
# (proposal scale, group effects) is kept.
appended_run <- function(fit, continued) {
  old_n <- fit$settings$n_retained
  new_n <- continued$settings$n_retained
  continued$chains <- Map(function(before, after) {
    joined <- before
    for (name in names(after)) {
      first <- before[[name]]
      second <- after[[name]]
      joined[[name]] <- if (name %in% last_state_fields) {
        second
      } else if (is.matrix(first)) {
        rbind(first, second)
      } else if (is.array(first)) {
        abind_first(list(first, second))
      } else {
        c(first, second)
      }
    }
    joined
  }, fit$chains, continued$chains)
  settings <- fit$settings
  settings$iter <- settings$iter + continued$settings$iter
  settings$burnin <- settings$burnin + continued$settings$burnin
  settings$n_retained <- old_n + new_n
  continued$settings <- settings
  continued$seeds <- rbind(fit$seeds, continued$seeds, deparse.level = 0)
  continued$starts <- fit$starts
  continued
}

# `fit` without the first `dropped` retained draws of every chain, which
# become burn-in: every per-draw field of the chains (`*_draws`) keeps the
# later draws only, and the fields derived from all chains are derived
# again.
drop_first_draws <- function(fit, dropped) {
  dropped <- as.integer(dropped)
  if (dropped == 0L) return(fit)
  settings <- fit$settings
  kept <- seq.int(dropped + 1L, settings$n_retained)
  fit$chains <- lapply(fit$chains, function(chain) {
    for (name in grep("_draws$", names(chain), value = TRUE)) {
      draws <- chain[[name]]
      chain[[name]] <- if (is.matrix(draws)) {
        draws[kept, , drop = FALSE]
      } else if (is.array(draws)) {
        draws[kept, , , drop = FALSE]
      } else {
        draws[kept]
      }
    }
    chain
  })
  settings$burnin <- settings$burnin + dropped * settings$thin
  settings$n_retained <- length(kept)
  fit$settings <- settings
  chain_fields <- model_chain_fields(fit)
  fit[names(chain_fields)] <- chain_fields
  validate_sylvetra_fit(fit)
}
