# One draw array of a fit, the chains stacked one after the other (a
# vector of draws becomes a column).
stacked <- function(fit, name) {
  do.call(rbind, lapply(fit$chains, function(chain) as.matrix(chain[[name]])))
}

# The draw x group x term array of the group effects of chain `k` of a mixed
# fit, kept or drawn again.
group_draws <- function(fit, k, ...) sylvetra:::chain_group_effects(fit, k, ...)
