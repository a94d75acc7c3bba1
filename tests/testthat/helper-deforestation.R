# Reference log-likelihood written from the model's formula, term by term.
deforestation_loglik_reference <- function(beta, outcome, x, interval) {
  eta <- drop(x %*% beta)
  theta <- 1 / (1 + exp(-eta))
  loss <- 1 - (1 - theta)^interval
  total <- 0
  for (i in seq_along(outcome)) {
    total <- total + (log(loss[i]) * outcome[i] + log(1 - loss[i]) * (1 - outcome[i]))
  }
  total
}

simulate_deforestation <- function(n, beta, seed) {
  set.seed(seed)
  x <- cbind(1, matrix(rnorm(n * (length(beta) - 1)), n))
  interval <- runif(n, 1, 10)
  theta <- plogis(drop(x %*% beta))
  outcome <- rbinom(n, 1, 1 - (1 - theta)^interval)
  list(outcome = outcome, x = x, interval = interval)
}
