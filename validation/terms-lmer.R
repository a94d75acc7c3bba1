# Several random-effect terms against lme4::lmer (REML) on lme4's crossed
# Penicillin data (plate x sample) and nested Pastes data (batch/cask),
# and on simulated trees in plots in sites: fixed effects, the standard
# deviation of every term and sigma, as posterior means with the default
# priors, beside lmer's estimates.
#   Rscript validation/terms-lmer.R
library(sylvetra)
library(lme4)

set.seed(2)
sites <- 60
forest <- expand.grid(tree = 1:5, plot = factor(1:4),
  site = factor(sprintf("S%02d", seq_len(sites))))
forest$dbh <- rnorm(nrow(forest), 30, 8)
forest$growth <- 1 + 0.02 * forest$dbh + rnorm(sites, 0, 0.5)[forest$site] +
  rnorm(sites * 4, 0, 0.25)[interaction(forest$site, forest$plot)] +
  rnorm(nrow(forest), 0, 0.2)

cases <- list(
  Penicillin = list(formula = diameter ~ 1 + (1 | plate) + (1 | sample),
    data = Penicillin),
  Pastes = list(formula = strength ~ 1 + (1 | batch/cask), data = Pastes),
  forest = list(formula = growth ~ dbh + (1 | site/plot), data = forest))
rows <- lapply(names(cases), function(name) {
  case <- cases[[name]]
  fit <- demography(case$formula, data = case$data, chains = 4, seed = 1)
  reference <- lmer(case$formula, data = case$data)
  ours <- c(fixef(fit), vapply(VarCorr(fit), attr, double(1), "stddev"),
    sigma = sigma(fit))
  theirs <- c(fixef(reference),
    vapply(VarCorr(reference), attr, double(1), "stddev"),
    sigma = sigma(reference))
  # lmer names a nested term `cask:batch`, we `batch:cask`.
  names(theirs) <- sub("^cask:batch", "batch:cask", names(theirs))
  names(theirs) <- sub("^plot:site", "site:plot", names(theirs))
  theirs <- theirs[names(ours)]
  data.frame(data = name, parameter = names(ours), sylvetra = ours,
    lmer = unname(theirs), row.names = NULL)
})
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
