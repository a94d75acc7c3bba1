# Simulation-based calibration. One replication draws the parameters from
# the prior, simulates a data set from them, fits it and records the rank
# of every tracked true value among the thinned posterior draws: the number
# of draws below it. When the sampler draws from the posterior, each rank is
# uniform on 0 ... draws, whatever the prior and the data set size.
# Needs models.R.

sbc_replication <- function(model, seed, draws, thinning, burn_in) {
  set.seed(seed)
  design <- model$draw_design()
  truth <- model$draw_prior()
  data <- model$draw_data(design, truth)
  states <- model$fit(design, data, model$start, burn_in + draws * thinning,
    thinning, burn_in, new_seed())
  true_values <- model$track(truth)
  posterior <- vapply(states, model$track, true_values)
  rowSums(posterior < true_values)
}

# The ranks of replications `first` ... `first + count - 1`, one row each;
# replication r is seeded with `seed + r`, so a block gives the same rows
# whichever worker runs it.
sbc_ranks <- function(model, seed, first, count, draws, thinning, burn_in) {
  rows <- lapply(first - 1 + seq_len(count), function(r) {
    sbc_replication(model, seed + r, draws, thinning, burn_in)
  })
  do.call(rbind, rows)
}

# The moments of (u - 1/2)^2 for u = (rank + 1/2) / (draws + 1) when the
# rank is uniform on 0 ... draws.
uniform_rank_moments <- function(draws) {
  centred <- ((0:draws) + 0.5) / (draws + 1) - 0.5
  c(mean = mean(centred^2), variance = mean(centred^4) - mean(centred^2)^2)
}

# Uniformity tests of a matrix of ranks (replications x quantities):
#   chi-square   Pearson's statistic of the counts in `bins` equal bins
#                against `bins` - 1 degrees of freedom;
#   location z   the mean of u = (rank + 1/2) / (draws + 1) against 1/2,
#                sensitive to a posterior shifted against the truth;
#   spread z     the mean of (u - 1/2)^2 against its uniform value,
#                positive when the posterior is too narrow (ranks pile up
#                at both ends), negative when it is too wide.
rank_uniformity <- function(ranks, draws, bins) {
  if ((draws + 1) %% bins != 0) {
    stop(sprintf("`bins` must divide `draws` + 1 (%d), not %d", draws + 1,
      bins), call. = FALSE)
  }
  replications <- nrow(ranks)
  expected <- replications / bins
  moments <- uniform_rank_moments(draws)
  rows <- lapply(colnames(ranks), function(quantity) {
    rank <- ranks[, quantity]
    counts <- tabulate(rank %/% ((draws + 1) / bins) + 1, bins)
    chi_square <- sum((counts - expected)^2 / expected)
    u <- (rank + 0.5) / (draws + 1)
    data.frame(quantity = quantity, chi_square = chi_square,
      df = bins - 1,
      p_value = stats::pchisq(chi_square, bins - 1, lower.tail = FALSE),
      location_z = (mean(u) - 0.5) / sqrt(1 / 12 / replications),
      spread_z = (mean((u - 0.5)^2) - moments[["mean"]]) /
        sqrt(moments[["variance"]] / replications))
  })
  do.call(rbind, rows)
}

# Rank histograms of one setting, one panel per quantity, with the expected
# count and its pointwise binomial band at `band_level`; `title` holds one
# heading line per element.
plot_rank_histograms <- function(ranks, draws, bins, title, file,
                                 band_level = 0.99) {
  replications <- nrow(ranks)
  band <- stats::qbinom(c((1 - band_level) / 2, (1 + band_level) / 2),
    replications, 1 / bins)
  quantities <- colnames(ranks)
  columns <- min(4, length(quantities))
  grDevices::png(file, width = 300 * columns,
    height = 260 * ceiling(length(quantities) / columns) + 20 * length(title),
    res = 96)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(ceiling(length(quantities) / columns), columns),
    mar = c(3, 3, 2, 0.5), mgp = c(1.8, 0.6, 0),
    oma = c(0, 0, 1.4 * length(title) + 0.4, 0))
  for (quantity in quantities) {
    counts <- tabulate(ranks[, quantity] %/% ((draws + 1) / bins) + 1, bins)
    graphics::plot(NULL, xlim = c(0, bins), ylim = c(0, max(counts,
      band[2]) * 1.1), xaxs = "i", main = quantity,
      xlab = sprintf("rank bin (%d ranks each)", (draws + 1) / bins),
      ylab = "replications")
    graphics::rect(0, band[1], bins, band[2], col = "#D6E4F0", border = NA)
    graphics::rect(seq_len(bins) - 1, 0, seq_len(bins), counts,
      col = "grey60", border = "grey30")
    graphics::abline(h = replications / bins, col = "steelblue", lwd = 2)
  }
  graphics::mtext(title, outer = TRUE, cex = c(1.1, rep(0.95,
    length(title) - 1)), font = c(2, rep(1, length(title) - 1)),
    line = 1.4 * rev(seq_along(title)) - 1.1)
  invisible(file)
}
