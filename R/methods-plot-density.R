# The density panel of plot(): the draws of all chains as one density, or
# one density per chain, each labelled with the number of draws it shows.

density_panel <- function(chains, name, combine_chains, ...) {
  main <- paste("Density of", name)
  if (combine_chains) {
    values <- unlist(chains)
    density <- stats::density(values)
    graphics::plot(density, main = main, xlab = sprintf(
      "N = %d draws of %d chain%s in all, bandwidth = %s", length(values),
      length(chains), if (length(chains) == 1) "" else "s",
      formatC(density$bw)), ylab = "", ...)
    return(invisible())
  }
  densities <- lapply(chains, stats::density)
  graphics::plot(NULL, xlim = range(unlist(lapply(densities, `[[`, "x"))),
    ylim = c(0, max(unlist(lapply(densities, `[[`, "y")))), main = main,
    xlab = sprintf("N = %d draws per chain, one density per chain",
      length(chains[[1]])), ylab = "")
  for (k in seq_along(densities)) {
    graphics::lines(densities[[k]], col = k, lty = k, ...)
  }
  invisible()
}
