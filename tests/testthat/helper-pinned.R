# The battery of runs whose outputs are pinned bit for bit. Every case is
# a function returning the named output arrays of one native call; the
# recorded digests live in fixtures/pinned-outputs.csv.

pinned_seeds <- c(1, 20240607, 2^31 + 5)

pinned_deforestation_data <- function() {
  set.seed(101)
  n <- 400
  x <- cbind(1, rnorm(n), runif(n, -1, 1))
  interval <- sample(c(1, 2.5, 4, 7.25, 10), n, replace = TRUE)
  theta <- plogis(drop(x %*% c(-2, 0.6, -0.4)))
  outcome <- rbinom(n, 1, 1 - (1 - theta)^interval)
  list(
    three_covariates = list(outcome = outcome, x = x, interval = interval,
      prior_covariance = diag(c(4, 2, 1)), base_variance = diag(3) * 0.02),
    one_covariate = list(outcome = outcome[1:50], x = x[1:50, 2, drop = FALSE],
      interval = interval[1:50], prior_covariance = matrix(2.5),
      base_variance = matrix(0.3))
  )
}

pinned_cases <- function() {
  cases <- list()
  deforestation_data <- pinned_deforestation_data()
  settings <- list(c(iterations = 1000, thinning = 1, burn_in = 500),
    c(iterations = 1200, thinning = 7, burn_in = 350))
  for (data_name in names(deforestation_data)) {
    d <- deforestation_data[[data_name]]
    p <- ncol(d$x)
    for (s in seq_along(settings)) for (seed in pinned_seeds) {
      name <- sprintf("deforestation/%s/settings%d/seed%.0f", data_name, s, seed)
      cases[[name]] <- local({
        d <- d; p <- p; setting <- settings[[s]]; seed <- seed
        function() {
          sylvetra:::native_deforestation(d$outcome, d$x, d$interval,
            proposal_scale = 0.9, base_variance = d$base_variance,
            start = seq(-0.5, 0.5, length.out = p), prior_mean = rep(0.1, p),
            prior_covariance = d$prior_covariance,
            iterations = setting[["iterations"]], thinning = setting[["thinning"]],
            burn_in = setting[["burn_in"]], seed = seed)
        }
      })
    }
  }
  cases
}

output_digest <- function(x) {
  digest::digest(writeBin(as.double(x), raw()), algo = "sha256", serialize = FALSE)
}

# Runs every case and returns one row per output array.
pinned_digests <- function(cases = pinned_cases()) {
  rows <- lapply(names(cases), function(name) {
    utils::capture.output(outputs <- cases[[name]]())
    data.frame(case = name, output = names(outputs),
      digest = vapply(outputs, output_digest, ""), row.names = NULL)
  })
  do.call(rbind, rows)
}
