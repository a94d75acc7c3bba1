# Default fits of the deforestation model with group effects against two
# references: lme4::glmer's logistic exposure GLMM (the maximum likelihood
# fit, with the "logexp" link of the nest-survival literature on the kept
# outcome) and rstan's fit of validation/deforestation-groups.stan, the
# same model under the same priors as the sylvetra fit's defaults (read
# from the fit). It prints, for simulated data with known effects and for
# survival::rats (tumours of female rats in litters over their weeks of
# follow-up), the coefficients and group sds as posterior means and sds
# beside glmer's estimates and standard errors. From the package root:
#   Rscript validation/deforestation-groups-glmer.R
# It installs the working tree into a temporary library first, unless
# SYLVETRA_LIBRARY names a library that already holds the package. Every fit
# has a fixed seed; the output is in validation/DEFORESTATION-GROUPS.md.

root <- normalizePath(".")
if (!file.exists(file.path(root, "validation",
                           "deforestation-groups-glmer.R"))) {
  stop("run validation/deforestation-groups-glmer.R from the package root",
    call. = FALSE)
}
library_path <- Sys.getenv("SYLVETRA_LIBRARY")
if (!nzchar(library_path)) {
  library_path <- tempfile("sylvetra-glmer-")
  status <- system2("sh", c(file.path(root, "tools", "install-private"),
    library_path), stdout = FALSE)
  if (status != 0) stop("installing the package failed", call. = FALSE)
}
.libPaths(c(library_path, .libPaths()))
suppressPackageStartupMessages({
  library(sylvetra)
  library(lme4)
  library(rstan)
})
cores <- as.integer(Sys.getenv("VALIDATION_CORES", 2))

# P(kept over T) = invlogit(eta)^T, T per unit: a binomial family whose
# link closes over the exposures of the rows, in the order of the data.
# On the kept outcome its eta is minus the loss model's linear predictor.
logexp_family <- function(exposure) {
  force(exposure)
  link <- structure(list(
    linkfun = function(mu) stats::qlogis(mu^(1 / exposure)),
    linkinv = function(eta) stats::plogis(eta)^exposure,
    mu.eta = function(eta) exposure * stats::plogis(eta)^(exposure - 1) *
      stats::dlogis(eta),
    valideta = function(eta) TRUE,
    name = "logexp"), class = "link-glm")
  stats::binomial(link = link)
}

# Debian's BH is a virtual package whose headers are the system's.
boost <- system.file("include", package = "BH")
if (!nzchar(boost)) boost <- "/usr/include"
stan_program <- stan_model(file.path(root, "validation",
  "deforestation-groups.stan"), boost_lib = boost)

# The Stan data of a one-term fit: its design, groups, outcome, intervals
# and resolved default priors.
stan_data <- function(fit) {
  data <- fit$sampler_data
  prior <- fit$prior
  term <- prior$terms[[1]]
  z <- data$term_designs[[1]]
  list(N = nrow(data$design), P = ncol(data$design), Q = ncol(z),
    G = length(fit$grouping[[1]]$levels), X = data$design, Z = z,
    group = data$term_index[, 1] + 1L, lost = as.integer(data$outcome),
    interval = data$interval, prior_mean = unname(prior$coefficient_mean),
    prior_covariance = unname(prior$coefficient_covariance),
    nu = term$random_covariance_df,
    sd_scale = array(unname(term$random_sd_scale)),
    transform = unname(term$random_sd_transform))
}

# Posterior means and sds of the coefficients and group sds of the three
# fits, in one table with glmer's estimates and standard errors.
compare <- function(name, formula, data, interval, truth = NULL) {
  fit <- deforestation(formula, data = data, interval = interval, seed = 1,
    progress = FALSE)
  ours <- as.matrix(fit)
  q <- ncol(fit$sampler_data$term_designs[[1]])
  p <- ncol(fit$sampler_data$design)
  shown <- c(colnames(fit$sampler_data$design),
    grep("^sd_", colnames(ours), value = TRUE))
  draws <- ours[, shown, drop = FALSE]
  stan_fit <- sampling(stan_program, data = stan_data(fit), chains = 4,
    iter = 2000, seed = 1, cores = cores, refresh = 0,
    control = list(adapt_delta = 0.95))
  stan_draws <- as.matrix(stan_fit, pars = c("beta", "group_sd"))
  stan_summary <- summary(stan_fit, pars = c("beta", "group_sd"))$summary
  kept <- data
  kept$.kept <- 1 - model.response(model.frame(update(formula, . ~ 1),
    data))
  reference <- glmer(update(formula, .kept ~ .), data = kept,
    family = logexp_family(kept[[interval]]))
  se <- sqrt(diag(as.matrix(vcov(reference))))
  glmer_sd <- attr(VarCorr(reference)[[1]], "stddev")
  table <- data.frame(data = name, parameter = shown,
    truth = if (is.null(truth)) NA else truth,
    sylvetra_mean = colMeans(draws), sylvetra_sd = apply(draws, 2, sd),
    stan_mean = colMeans(stan_draws), stan_sd = apply(stan_draws, 2, sd),
    glmer = c(-fixef(reference), glmer_sd), glmer_se = c(se, rep(NA, q)),
    row.names = NULL)
  diagnostics <- data.frame(data = name,
    sylvetra_rhat = max(summary(fit)$parameters$rhat),
    sylvetra_ess = min(summary(fit)$parameters$ess_bulk),
    stan_rhat = max(stan_summary[, "Rhat"]),
    stan_ess = min(stan_summary[, "n_eff"]),
    stan_divergent = sum(get_divergent_iterations(stan_fit)))
  list(table = table, diagnostics = diagnostics)
}

# Simulated: 4,000 units in 80 regions, one intercept per region; and a
# random slope, 3,000 units in 60 regions.
set.seed(7)
regions <- 80
units <- data.frame(region = factor(sample.int(regions, 4000, TRUE)),
  x1 = rnorm(4000), x2 = rbinom(4000, 1, 0.3),
  years = sample.int(10, 4000, TRUE))
eta <- -3 + 0.6 * units$x1 - 0.8 * units$x2 +
  rnorm(regions, 0, 0.7)[units$region]
units$lost <- rbinom(4000, 1, 1 - (1 - plogis(eta))^units$years)

set.seed(8)
regions <- 60
slopes <- data.frame(region = factor(sample.int(regions, 3000, TRUE)),
  x1 = rnorm(3000), years = sample.int(10, 3000, TRUE))
effects <- cbind(rnorm(regions, 0, 0.6), rnorm(regions, 0, 0.3))
eta <- -2.5 + 0.5 * slopes$x1 + effects[slopes$region, 1] +
  effects[slopes$region, 2] * slopes$x1
slopes$lost <- rbinom(3000, 1, 1 - (1 - plogis(eta))^slopes$years)

rats <- subset(survival::rats, sex == "f")
rats$litter <- factor(rats$litter)

results <- list(
  compare("simulated, (1 | region)", lost ~ x1 + x2 + (1 | region), units,
    "years", truth = c(-3, 0.6, -0.8, 0.7)),
  compare("simulated, (1 + x1 | region)", lost ~ x1 + (1 + x1 | region),
    slopes, "years", truth = c(-2.5, 0.5, 0.6, 0.3)),
  compare("survival::rats (female)", status ~ rx + (1 | litter), rats,
    "time"))
options(width = 150)
print(do.call(rbind, lapply(results, `[[`, "table")), digits = 3,
  row.names = FALSE)
print(do.call(rbind, lapply(results, `[[`, "diagnostics")), digits = 4,
  row.names = FALSE)
