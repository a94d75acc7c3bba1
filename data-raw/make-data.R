# Simulates the example data sets shipped in data/. Run from the package
# root with `Rscript data-raw/make-data.R`; the true values used here are
# documented in R/data.R.

set.seed(20240611)

# A landscape of 40 x 40 cells of 0.5 km: distance to a road running across
# it, elevation in hundreds of metres, and a protected area in one corner.
cell_centres <- seq(0.25, 19.75, by = 0.5)
forest_landscape <- expand.grid(x = cell_centres, y = cell_centres,
  KEEP.OUT.ATTRS = FALSE)
road_slope <- 0.3
road_intercept <- 5
forest_landscape$distance_road <- round(abs(forest_landscape$y -
  road_slope * forest_landscape$x - road_intercept) /
  sqrt(1 + road_slope^2), 3)
forest_landscape$elevation <- round(3 + 1.5 * sin(forest_landscape$x / 4) +
  cos(forest_landscape$y / 3), 3)
forest_landscape$protected <- as.integer(forest_landscape$x > 12 &
  forest_landscape$y > 11)

# Units sampled from the landscape, each observed over 1 to 10 years; the
# yearly loss probability is invlogit(-1.5 - 0.25 distance_road - 0.3
# elevation - 1 protected).
loss_coefficients <- c(-1.5, -0.25, -0.3, -1)
n_units <- 500
units <- forest_landscape[sample(nrow(forest_landscape), n_units), ]
years <- sample(1:10, n_units, replace = TRUE)
yearly <- plogis(loss_coefficients[1] +
  loss_coefficients[2] * units$distance_road +
  loss_coefficients[3] * units$elevation +
  loss_coefficients[4] * units$protected)
forest_loss <- data.frame(
  lost = rbinom(n_units, 1, 1 - (1 - yearly)^years),
  distance_road = units$distance_road,
  elevation = units$elevation,
  protected = units$protected,
  years = years,
  x = units$x, y = units$y)
rownames(forest_loss) <- NULL
rownames(forest_landscape) <- NULL

# Diameter growth of trees in 24 plots: fixed effects of diameter, light
# and species, and per plot a random intercept and a random light slope.
n_plots <- 24
plot_names <- sprintf("P%02d", seq_len(n_plots))
trees_per_plot <- sample(10:20, n_plots, replace = TRUE)
plot <- rep(plot_names, trees_per_plot)
n_trees <- length(plot)
growth_coefficients <- c(1, 0.04, 2, -0.3, 0.5)
effect_sd <- c(0.5, 0.8)
effect_correlation <- -0.3
effect_covariance <- diag(effect_sd) %*%
  matrix(c(1, effect_correlation, effect_correlation, 1), 2) %*%
  diag(effect_sd)
plot_effects <- matrix(rnorm(2 * n_plots), n_plots) %*%
  chol(effect_covariance)
residual_sd <- 0.6
dbh <- round(runif(n_trees, 10, 60), 1)
light <- round(runif(n_trees), 3)
species <- factor(sample(c("beech", "oak", "pine"), n_trees, replace = TRUE),
  levels = c("beech", "oak", "pine"))
group <- match(plot, plot_names)
growth <- growth_coefficients[1] + growth_coefficients[2] * dbh +
  growth_coefficients[3] * light +
  growth_coefficients[4] * (species == "oak") +
  growth_coefficients[5] * (species == "pine") +
  plot_effects[group, 1] + plot_effects[group, 2] * light +
  rnorm(n_trees, 0, residual_sd)
tree_growth <- data.frame(growth = round(growth, 3), dbh = dbh,
  light = light, species = species,
  plot = factor(plot, levels = plot_names))

save(forest_loss, file = "data/forest_loss.rda", compress = "xz")
save(forest_landscape, file = "data/forest_landscape.rda", compress = "xz")
save(tree_growth, file = "data/tree_growth.rda", compress = "xz")
