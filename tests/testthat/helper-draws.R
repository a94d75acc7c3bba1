# One draw array of a fit, the chains stacked one after the other (a
# vector of draws becomes a column).
stacked <- function(fit, name) {
  do.call(rbind, lapply(fit$chains, function(chain) as.matrix(chain[[name]])))
}
