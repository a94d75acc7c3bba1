# Effective draws per draw of the fast mixed sampler's moves, beside lmer.
# For every data set: each `mixing` choice at the same fixed length (4
# chains of 2000 iterations, half burn-in, one thread; the smallest bulk
# effective sample size per retained draw over beta, the group-effect sds
# and correlations and sigma, and the milliseconds per iteration), then a
# default fit (iter = NULL, threads = NULL): its iterations per chain and
# wall time, and lmer's time on the same data. "gibbs" is the sampler the
# fast engine had before the shears.
#   Rscript bench/mixing-mixed.R [names of cases]   (run from the package root)
suppressPackageStartupMessages({
  library(sylvetra)
  library(posterior)
})

small_groups <- function(n_groups, rows, slope, seed) {
  set.seed(seed)
  group <- rep(seq_len(n_groups), each = rows)
  x <- rnorm(n_groups * rows)
  if (slope) {
    effects <- matrix(rnorm(2 * n_groups), n_groups) %*%
      chol(matrix(c(0.3, 0.05, 0.05, 0.1), 2))
    y <- 1 + 0.5 * x + effects[group, 1] + effects[group, 2] * x +
      rnorm(n_groups * rows)
    formula <- y ~ x + (1 + x | g)
  } else {
    y <- 2 + rnorm(n_groups, 0, 0.3)[group] + rnorm(n_groups * rows)
    formula <- y ~ 1 + (1 | g)
  }
  list(formula = formula, data = data.frame(y, x, g = factor(group)))
}

cases <- list(
  tree_growth = list(formula = growth ~ dbh + light + species +
    (1 + light | plot), data = tree_growth),
  groups_1e4x3_slope = small_groups(1e4, 3, TRUE, 1),
  groups_5000x2 = small_groups(5000, 2, FALSE, 2),
  sleepstudy = list(formula = Reaction ~ Days + (1 + Days | Subject),
    data = lme4::sleepstudy))
chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen) > 0) cases <- cases[chosen]

# The summary parameters of a fit's chains, as draws_array.
summary_draws <- function(chains, fit) {
  fit$chains <- chains
  draws <- as_draws_array(fit)
  keep <- !grepl("^(r_|b\\[|lp__|deviance)", variables(draws))
  subset_draws(draws, variable = variables(draws)[keep])
}

fixed_length <- function(fit, mixing) {
  data <- sylvetra:::model_native_data(fit)
  started <- proc.time()[[3]]
  chains <- lapply(seq_len(4), function(chain) {
    start <- sylvetra:::model_continuation_state(fit, fit$chains[[chain]])
    result <- NULL
    utils::capture.output(result <- do.call(sylvetra:::run_native_model,
      c(list("demography_mixed"), data, start, list(iterations = 2000L,
        burn_in = 1000L, thinning = 1L, seed = 100L + chain, mixing = mixing,
        engine = "fast", threads = 1L))))
    result
  })
  seconds <- proc.time()[[3]] - started
  chains <- lapply(seq_along(chains), function(k) {
    chain <- fit$chains[[k]]
    for (name in c("coefficient_draws", "random_covariance_draws",
      "variance_draws", "deviance_draws")) chain[[name]] <- chains[[k]][[name]]
    chain$random_effect_draws <- NULL
    chain$last_random_effects <- chains[[k]]$last_random_effects
    chain
  })
  ess <- summarise_draws(summary_draws(chains, fit), ess_bulk)
  worst <- which.min(ess$ess_bulk)
  list(ess = as.numeric(ess$ess_bulk[worst]) / 4000,
    worst = ess$variable[worst], ms = 1000 * seconds / 8000)
}

cat(sprintf("load average %s\n", paste(sprintf("%.1f",
  as.numeric(strsplit(sub(".*average: ", "", system("uptime", intern = TRUE)),
    ", ")[[1]])), collapse = " ")))
rows <- list()
for (name in names(cases)) {
  case <- cases[[name]]
  started <- proc.time()[[3]]
  fit <- demography(case$formula, data = case$data, seed = 1)
  seconds <- proc.time()[[3]] - started
  lmer_seconds <- system.time(suppressMessages(
    lme4::lmer(case$formula, case$data)))[[3]]
  for (mixing in c("gibbs", "shear")) {
    measured <- fixed_length(fit, mixing)
    rows[[length(rows) + 1]] <- data.frame(case = name, mixing = mixing,
      ess_per_draw = round(measured$ess, 3), worst = measured$worst,
      ms_per_iteration = signif(measured$ms, 3))
  }
  rows[[length(rows) + 1]] <- data.frame(case = name, mixing = "default fit",
    ess_per_draw = NA, worst = sprintf("%d iter/chain",
      nrow(fit$chains[[1]]$coefficient_draws)),
    ms_per_iteration = NA)
  cat(sprintf("%s: default fit %.2f s (%d kept draws per chain), lmer %.2f s\n",
    name, seconds, nrow(fit$chains[[1]]$coefficient_draws), lmer_seconds))
}
print(do.call(rbind, rows), row.names = FALSE)
