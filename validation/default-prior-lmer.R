# Default fits of the mixed model against lme4::lmer (REML) on six real data
# sets with random intercepts and slopes, and against rstanarm::stan_lmer's
# defaults where lmer's fit is singular (the variance components are weakly
# identified and REML puts one on the boundary). For each data set it prints
# the fixed effects (posterior mean and sd beside lmer's estimate and se),
# the group-effect sds, their correlation and sigma, and the largest R-hat
# and smallest bulk ESS of the default fit. From the package root:
#   Rscript validation/default-prior-lmer.R
# It installs the working tree into a temporary library first, unless
# SYLVETRA_LIBRARY names a library that already holds the package (to run
# the comparison for another version). Every fit has a fixed seed. Its
# output before and after the hierarchical default is in
# validation/DEFAULT-PRIOR-LMER.md.

root <- normalizePath(".")
if (!file.exists(file.path(root, "validation", "default-prior-lmer.R"))) {
  stop("run validation/default-prior-lmer.R from the package root",
    call. = FALSE)
}
library_path <- Sys.getenv("SYLVETRA_LIBRARY")
if (!nzchar(library_path)) {
  library_path <- tempfile("sylvetra-lmer-")
  status <- system2("sh", c(file.path(root, "tools", "install-private"),
    library_path), stdout = FALSE)
  if (status != 0) stop("installing the package failed", call. = FALSE)
}
.libPaths(c(library_path, .libPaths()))
suppressPackageStartupMessages({
  library(sylvetra)
  library(lme4)
})
threads <- as.integer(Sys.getenv("VALIDATION_CORES", 3))

cases <- list(
  Loblolly = list(formula = height ~ age + (1 + age | Seed),
    data = as.data.frame(datasets::Loblolly)),
  Orthodont = list(formula = distance ~ age + (1 + age | Subject),
    data = as.data.frame(nlme::Orthodont)),
  ChickWeight = list(formula = weight ~ Time + (1 + Time | Chick),
    data = as.data.frame(datasets::ChickWeight)),
  sleepstudy = list(formula = Reaction ~ Days + (1 + Days | Subject),
    data = lme4::sleepstudy),
  Oxboys = list(formula = height ~ age + (1 + age | Subject),
    data = as.data.frame(nlme::Oxboys)),
  MathAchieve = list(formula = MathAch ~ SES + (1 + SES | School),
    data = as.data.frame(nlme::MathAchieve))
)
for (name in names(cases)) {
  # Plain factors: the grouping of nlme's data sets is an ordered factor.
  data <- cases[[name]]$data
  for (column in names(data)) {
    if (is.factor(data[[column]])) {
      data[[column]] <- factor(as.character(data[[column]]))
    }
  }
  cases[[name]]$data <- data
}

# Fixed effects (estimate, se), the group sds and correlation and sigma of
# an lmer fit, in the order of the rows of the table.
lmer_rows <- function(fit) {
  fixed <- summary(fit)$coefficients
  varcorr <- as.data.frame(lme4::VarCorr(fit))
  sds <- varcorr$sdcor[is.na(varcorr$var2) & varcorr$grp != "Residual"]
  correlation <- varcorr$sdcor[!is.na(varcorr$var2)]
  sigma <- varcorr$sdcor[varcorr$grp == "Residual"]
  list(estimate = c(fixed[, 1], sds, correlation, sigma),
    se = c(fixed[, 2], rep(NA, length(sds) + length(correlation) + 1)))
}

# The same quantities, as posterior means and sds, of a matrix of draws
# whose columns are the coefficients, the group sds, the correlation and
# sigma in that order.
draw_rows <- function(draws) {
  list(estimate = colMeans(draws), se = apply(draws, 2, stats::sd))
}

sylvetra_draws <- function(fit) {
  draws <- as.matrix(fit)
  keep <- c(colnames(fit$sampler_data$design),
    grep("^sd_", colnames(draws), value = TRUE),
    grep("^cor_", colnames(draws), value = TRUE), "sigma")
  draws[, keep, drop = FALSE]
}

stan_draws <- function(fit) {
  draws <- as.matrix(fit)
  fixed <- names(rstanarm::fixef(fit))
  covariance <- grep("^Sigma\\[", colnames(draws), value = TRUE)
  q <- round(sqrt(2 * length(covariance) + 0.25) - 0.5)
  variance <- function(k, l) {
    draws[, covariance[grepl(sprintf(":%s,%s\\]$",
      gsub("([()])", "\\\\\\1", colnames(lme4::VarCorr(fit)[[1]])[k]),
      gsub("([()])", "\\\\\\1", colnames(lme4::VarCorr(fit)[[1]])[l])),
      covariance)]]
  }
  sds <- sapply(seq_len(q), function(k) sqrt(variance(k, k)))
  correlation <- variance(2, 1) / (sds[, 1] * sds[, 2])
  cbind(draws[, fixed, drop = FALSE], sds, correlation, draws[, "sigma"])
}

results <- list()
for (name in names(cases)) {
  case <- cases[[name]]
  started <- Sys.time()
  reference <- lme4::lmer(case$formula, data = case$data, REML = TRUE)
  singular <- lme4::isSingular(reference)
  fit <- demography(case$formula, data = case$data, seed = 2026,
    threads = threads)
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  statistics <- sylvetra:::convergence_statistics(
    sylvetra:::parameter_array(fit))$statistics
  draws <- sylvetra_draws(fit)
  ours <- draw_rows(draws)
  lmer <- lmer_rows(reference)
  rows <- c(colnames(fit$sampler_data$design), sprintf("sd(%s)",
    colnames(fit$sampler_data$random_design)), "cor", "sigma")
  table <- data.frame(parameter = rows,
    sylvetra = ours$estimate, sylvetra_sd = ours$se,
    lmer = lmer$estimate, lmer_se = lmer$se, row.names = NULL)
  table$sd_ratio <- table$sylvetra_sd / table$lmer_se
  if (singular) {
    if (!requireNamespace("rstanarm", quietly = TRUE)) {
      stop("lmer is singular on ", name, ": rstanarm is needed",
        call. = FALSE)
    }
    # stan_lmer() calls rstanarm's functions unqualified.
    suppressPackageStartupMessages(library(rstanarm))
    stan <- suppressWarnings(rstanarm::stan_lmer(case$formula,
      data = case$data, chains = 4, seed = 2026, refresh = 0,
      cores = min(threads, 4)))
    theirs <- draw_rows(stan_draws(stan))
    table$rstanarm <- theirs$estimate
    table$rstanarm_sd <- theirs$se
    table$rstanarm_ratio <- table$rstanarm_sd / table$lmer_se
  }
  results[[name]] <- table
  cat(sprintf(paste0("\n%s: %s (lmer %s; %d draws, max R-hat %.3f, ",
    "min bulk ESS %.0f, %.1f s)\n"), name, deparse1(case$formula),
    if (singular) "singular" else "regular", nrow(draws),
    max(statistics$rhat), min(statistics$ess_bulk), seconds))
  shown <- table
  shown[-1] <- lapply(shown[-1], function(x) signif(x, 4))
  print(shown, row.names = FALSE)
}
