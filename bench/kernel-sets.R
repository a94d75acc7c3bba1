# The deforestation data sets of the kernel benches (bench/kernels.R,
# bench/kernel-seeds.R, bench/deftime.R), each simulated when asked for:
# D1 as bench/make_data.R simulates it, MASS's birthwt, and n units with
# 9 correlated covariates.

# The simulation of bench/make_data.R's deforestation sets (D1: n = 1e4).
simulated_d1 <- function(n = 1e4, seed = 20240601L) {
  set.seed(seed)
  beta <- c(-3, 0.5, -0.3, 0.2)
  x <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, c("x1", "x2", "x3")))
  interval <- as.double(sample(1:10, n, replace = TRUE))
  fractional <- runif(n) < 0.3
  interval[fractional] <- runif(sum(fractional), 1, 10)
  theta <- plogis(drop(cbind(1, x) %*% beta))
  data <- as.data.frame(x)
  data$lost <- as.integer(runif(n) < 1 - (1 - theta)^interval)
  data$years <- interval
  list(formula = lost ~ x1 + x2 + x3, data = data, interval = "years")
}

# n units, 9 covariates with correlation 0.6^|i - j|.
simulated_correlated <- function(n, seed = 2) {
  set.seed(seed)
  correlation <- 0.6^abs(outer(1:9, 1:9, "-"))
  x <- matrix(rnorm(n * 9), n) %*% chol(correlation)
  colnames(x) <- sprintf("x%02d", 1:9)
  data <- as.data.frame(x)
  data$years <- runif(n, 1, 8)
  beta <- rnorm(9, 0, 0.3)
  data$lost <- rbinom(n, 1, 1 - (1 - plogis(-2.5 + x %*% beta))^data$years)
  list(formula = reformulate(colnames(x), "lost"), data = data,
    interval = "years")
}

kernel_set_names <- c("D1", "birthwt", "1e5 x 10", "1e6 x 10")

kernel_set <- function(name) {
  switch(name,
    D1 = simulated_d1(),
    birthwt = {
      birthwt <- MASS::birthwt
      birthwt$race <- factor(birthwt$race)
      list(formula = low ~ age + lwt + race + smoke + ptl + ht + ui + ftv,
        data = birthwt, interval = 1)
    },
    `1e5 x 10` = simulated_correlated(1e5),
    `1e6 x 10` = simulated_correlated(1e6),
    stop("no kernel bench set is called ", name, call. = FALSE))
}
