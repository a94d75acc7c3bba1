# Geweke's joint-distribution test ("getting it right"). Two simulators of
# the joint distribution of parameters and data, given one fixed design:
#   marginal-conditional    parameters from the prior, data from the model;
#                           independent draws.
#   successive-conditional  a Markov chain that alternates new data given
#                           the parameters with one transition of the
#                           sampler given the data, started from the prior.
# Both have the joint distribution as their law when the sampler leaves the
# posterior invariant, so the means of any test function agree; a z-score
# compares them. Needs models.R.

# Both simulators force `design` before seeding, so that a design argument
# still to be drawn cannot reseed their streams.
geweke_marginal <- function(model, design, draws, seed) {
  force(design)
  set.seed(seed)
  rows <- lapply(seq_len(draws), function(i) {
    par <- model$draw_prior()
    model$statistics(design, model$draw_data(design, par), par)
  })
  do.call(rbind, rows)
}

# One transition is `transition` iterations of the sampler (no burn-in, so
# the deforestation proposal keeps its starting scale), started from the
# current parameters and keeping the last state.
geweke_successive <- function(model, design, length, transition, seed) {
  force(design)
  set.seed(seed)
  par <- model$draw_prior()
  rows <- vector("list", length)
  for (m in seq_len(length)) {
    data <- model$draw_data(design, par)
    par <- model$fit(design, data, par, transition, transition, 0,
      new_seed())[[1]]
    rows[[m]] <- model$statistics(design, data, par)
  }
  do.call(rbind, rows)
}

# Means of both simulators and their z-scores. The marginal draws are
# independent; the standard error of a successive-conditional mean comes
# from `batches` batch means in each chain (a list of matrices), which
# absorbs the chain's autocorrelation when a batch is long beside it.
geweke_comparison <- function(marginal, successive, batches = 20) {
  batch_means <- do.call(rbind, lapply(successive, function(chain) {
    batch <- cut(seq_len(nrow(chain)), batches, labels = FALSE)
    rowsum(chain, batch) / as.vector(table(batch))
  }))
  pooled <- do.call(rbind, successive)
  marginal_mean <- colMeans(marginal)
  successive_mean <- colMeans(pooled)
  marginal_se <- apply(marginal, 2, stats::sd) / sqrt(nrow(marginal))
  successive_se <- apply(batch_means, 2, stats::sd) / sqrt(nrow(batch_means))
  data.frame(statistic = colnames(marginal),
    marginal_mean = marginal_mean, marginal_se = marginal_se,
    successive_mean = successive_mean, successive_se = successive_se,
    z = (successive_mean - marginal_mean) /
      sqrt(marginal_se^2 + successive_se^2),
    row.names = NULL)
}
