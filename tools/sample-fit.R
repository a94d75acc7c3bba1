# README's sample fit: the deforestation model on the shipped data set
# forest_loss, simulated with the coefficients printed first.
library(sylvetra)

cat("True coefficients: (Intercept) -1.5, distance_road -0.25,",
  "elevation -0.3, protected -1\n\n")
fit <- deforestation(lost ~ distance_road + elevation + protected,
  data = forest_loss, interval = "years", seed = 1, progress = FALSE)
print(summary(fit))
