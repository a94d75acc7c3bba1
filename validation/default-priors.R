# Compares default demography fits with least squares (lm) and restricted
# maximum likelihood (lme4::lmer) on real data sets from R's packages and
# on simulated data with known truth, and writes validation/DEFAULT-PRIORS.md.
# Beside each default fit it shows the fit under the earlier defaults
# (residual variance InvGamma(1, s_y^2 / 2), group-effect covariance scale
# S = diag(s_y^2 / (10 s_w^2)) at the covariates' zero) on the same data and
# seed, and it checks that default fits stay stable where the data cannot
# tell the residual variance from the group effects. From the package root:
#   Rscript validation/default-priors.R
# It installs the working tree into a temporary library first, so the
# results belong to the code in the tree. The fits run on VALIDATION_CORES
# cores (default 3); every fit has its own fixed seed.

root <- normalizePath(".")
if (!file.exists(file.path(root, "validation", "default-priors.R"))) {
  stop("run validation/default-priors.R from the package root", call. = FALSE)
}
private_library <- tempfile("sylvetra-priors-")
status <- system2("sh", c(file.path(root, "tools", "install-private"),
  private_library), stdout = FALSE)
if (status != 0) stop("installing the package failed", call. = FALSE)
.libPaths(c(private_library, .libPaths()))
suppressPackageStartupMessages({
  library(sylvetra)
  library(lme4)
})
source(file.path(root, "validation", "report.R"))
`%||%` <- function(x, y) if (is.null(x)) y else x
cores <- as.integer(Sys.getenv("VALIDATION_CORES", 3))
started <- Sys.time()

# Normal regression with R^2 near 1 and a covariate far from zero.
simulate_fixed <- function(seed) {
  set.seed(seed)
  n <- 40
  x <- runif(n, 100, 110)
  z <- rnorm(n)
  data <- data.frame(x, z, y = 5 + 2 * x - z + rnorm(n, sd = 0.1))
  list(data = data, truth = c(`(Intercept)` = 5, x = 2, z = -1, sigma = 0.1))
}

# Random intercepts and slopes for 30 groups of 6 observations with the
# slope's covariate in `range`, the intercept (at x = 0) and slope standard
# deviations `sds` and correlation `rho`.
simulate_mixed <- function(seed, range, sds, rho, sigma) {
  set.seed(seed)
  groups <- 30
  per_group <- 6
  omega <- diag(sds) %*% matrix(c(1, rho, rho, 1), 2) %*% diag(sds)
  effects <- matrix(rnorm(2 * groups), groups) %*% chol(omega)
  group <- rep(seq_len(groups), each = per_group)
  x <- runif(groups * per_group, range[1], range[2])
  data <- data.frame(x, group = factor(group),
    y = 10 + 0.5 * x + effects[group, 1] + effects[group, 2] * x +
      rnorm(groups * per_group, sd = sigma))
  list(data = data, truth = c(`(Intercept)` = 10, x = 0.5,
    `sd_group__(Intercept)` = sds[1], sd_group__x = sds[2],
    `cor_group__(Intercept)__x` = rho, sigma = sigma))
}

# Groups of no more observations than effects, where lmer declines: only
# the structure shared by the groups parts the residual variance from the
# group effects.
simulate_unparted <- function(seed, per_group, slope) {
  set.seed(seed)
  groups <- 50
  group <- rep(seq_len(groups), each = per_group)
  x <- rep(seq_len(per_group) - 1, groups)
  data <- data.frame(x, group = factor(group),
    y = 2 + rnorm(groups, sd = 1.5)[group] +
      slope * rnorm(groups)[group] * x + rnorm(groups * per_group))
  truth <- c(`(Intercept)` = 2, `sd_group__(Intercept)` = 1.5, sigma = 1)
  if (slope > 0) truth <- c(truth, x = 0, sd_group__x = slope,
    `cor_group__(Intercept)__x` = 0)
  list(data = data, truth = truth)
}

high_r2 <- simulate_fixed(11)
singles <- simulate_unparted(14, 1, 0)
pairs <- simulate_unparted(15, 2, 0.5)
negative <- simulate_mixed(12, c(8, 18), c(3, 0.3), -0.95, 1)
positive <- simulate_mixed(13, c(0, 10), c(1, 0.5), 0.95, 0.2)
chicks <- as.data.frame(datasets::ChickWeight)
chicks$Chick <- factor(chicks$Chick, ordered = FALSE)
cases <- list(
  list(name = "trees", formula = log(Volume) ~ log(Girth) + log(Height),
    data = datasets::trees),
  list(name = "MASS::cats", formula = Hwt ~ Bwt + Sex, data = MASS::cats),
  list(name = "stackloss", formula = stack.loss ~ Air.Flow + Water.Temp +
    Acid.Conc., data = datasets::stackloss),
  list(name = "simulated, R^2 near 1, x in 100..110", formula = y ~ x + z,
    data = high_r2$data, truth = high_r2$truth),
  list(name = "nlme::Orthodont",
    formula = distance ~ age + Sex + (1 + age | Subject),
    data = as.data.frame(nlme::Orthodont)),
  list(name = "ChickWeight", formula = weight ~ Time + Diet +
    (1 + Time | Chick), data = chicks),
  list(name = "lme4::sleepstudy", formula = Reaction ~ Days +
    (1 + Days | Subject), data = lme4::sleepstudy),
  list(name = "nlme::Oxboys", formula = height ~ age + (1 + age | Subject),
    data = as.data.frame(nlme::Oxboys)),
  list(name = "nlme::MathAchieve", formula = MathAch ~ SES + Minority +
    Sex + (1 + SES | School), data = as.data.frame(nlme::MathAchieve)),
  list(name = "simulated, x in 8..18, correlation -0.95",
    formula = y ~ x + (1 + x | group), data = negative$data,
    truth = negative$truth),
  list(name = "simulated, x in 0..10, correlation 0.95, small sigma",
    formula = y ~ x + (1 + x | group), data = positive$data,
    truth = positive$truth),
  list(name = "simulated, 50 groups of one observation",
    formula = y ~ 1 + (1 | group), data = singles$data,
    truth = singles$truth),
  list(name = "simulated, 50 groups of two observations, two effects",
    formula = y ~ x + (1 + x | group), data = pairs$data,
    truth = pairs$truth))

# The earlier defaults, given explicitly.
earlier_prior <- function(case) {
  frame <- model.frame(lme4::subbars(case$formula), case$data)
  spread2 <- var(model.response(frame))
  bar <- lme4::findbars(case$formula)
  if (length(bar) == 0) {
    return(demography_prior(variance_shape = 1, variance_rate = spread2 / 2))
  }
  random_design <- model.matrix(eval(substitute(~term,
    list(term = bar[[1]][[2]]))), frame)
  demography_prior(variance_shape = 1, variance_rate = spread2 / 2,
    random_covariance_scale = spread2 /
      (10 * sylvetra:::column_spread(random_design)^2))
}

reference_table <- function(case) {
  if (length(lme4::findbars(case$formula)) == 0) {
    model <- lm(case$formula, data = case$data)
    return(list(estimate = c(coef(model), sigma = sigma(model)),
      se = c(sqrt(diag(vcov(model))), sigma = NA), r2 =
        summary(model)$r.squared, groups = NA))
  }
  model <- tryCatch(lmer(case$formula, data = case$data),
    error = function(e) NULL)
  if (is.null(model)) return(NULL)
  covariance <- VarCorr(model)[[1]]
  sds <- attr(covariance, "stddev")
  terms <- names(sds)
  group <- names(VarCorr(model))[1]
  correlation <- attr(covariance, "correlation")
  pairs <- which(upper.tri(correlation), arr.ind = TRUE)
  random <- c(stats::setNames(sds, sprintf("sd_%s__%s", group, terms)),
    stats::setNames(correlation[pairs], sprintf("cor_%s__%s__%s", group,
      terms[pairs[, 1]], terms[pairs[, 2]])))
  list(estimate = c(fixef(model), random, sigma = sigma(model)),
    se = c(sqrt(diag(as.matrix(vcov(model)))), random * NA, sigma = NA),
    r2 = NA, groups = nlevels(lme4::getME(model, "flist")[[1]]))
}

# A fit and the warnings it gave (a run that ends short of convergence).
fit_with_warnings <- function(case, seed, prior = NULL) {
  warnings <- character(0)
  time <- system.time(fit <- withCallingHandlers(
    demography(case$formula, data = case$data, seed = seed, prior = prior),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))[["elapsed"]]
  list(fit = fit, warnings = warnings, seconds = time)
}

run_case <- function(case, seed) {
  default <- fit_with_warnings(case, seed)
  earlier <- fit_with_warnings(case, seed, earlier_prior(case))
  list(case = case, parameters = summary(default$fit)$parameters,
    iterations = default$fit$settings$iter,
    converged = length(default$warnings) == 0,
    earlier = summary(earlier$fit)$parameters,
    earlier_converged = length(earlier$warnings) == 0,
    reference = reference_table(case), seconds = default$seconds)
}

results <- parallel::mclapply(seq_along(cases), function(k) {
  run_case(cases[[k]], seed = 100 + k)
}, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(results, inherits, logical(1), "try-error")
if (any(failed)) stop(results[failed][[1]], call. = FALSE)

case_rows <- function(result) {
  parameters <- result$parameters
  reference <- result$reference
  variables <- rownames(parameters)
  truth <- result$case$truth
  if (is.null(reference)) {
    reference <- list(estimate = stats::setNames(rep(NA_real_,
      length(variables)), variables), se = stats::setNames(rep(NA_real_,
      length(variables)), variables), groups = NA)
  }
  z <- (parameters$mean - reference$estimate[variables]) /
    reference$se[variables]
  frame <- data.frame(
    parameter = variables,
    default = format_number(parameters$mean, 4),
    default_sd = format_number(parameters$sd, 3),
    earlier = format_number(result$earlier$mean, 4),
    earlier_sd = format_number(result$earlier$sd, 3),
    reference = ifelse(is.na(reference$estimate[variables]), "",
      format_number(reference$estimate[variables], 4)),
    reference_se = ifelse(is.na(reference$se[variables]), "",
      format_number(reference$se[variables], 3)),
    shift = ifelse(is.na(z), "", formatC(z, digits = 2, format = "f")),
    sd_ratio = ifelse(is.na(z), "", formatC(parameters$sd /
      reference$se[variables], digits = 2, format = "f")),
    check.names = FALSE)
  if (!is.null(truth)) frame$truth <- format_number(truth[variables], 3)
  mixed <- grepl("|", deparse1(result$case$formula), fixed = TRUE)
  names(frame) <- c("parameter", "default mean", "default sd",
    "earlier mean", "earlier sd", if (mixed) "lmer" else "lm", "se",
    "shift (se)", "sd / se", if (!is.null(truth)) "truth")
  frame
}

case_summary <- function(result) {
  parameters <- result$parameters
  reference <- result$reference %||% list(groups = NA, r2 = NA)
  frame <- model.frame(lme4::subbars(result$case$formula), result$case$data)
  bar <- lme4::findbars(result$case$formula)
  groups <- if (length(bar) == 0) "" else
    as.character(length(unique(eval(bar[[1]][[3]], frame))))
  data.frame(`data set` = result$case$name,
    model = gsub("|", "\\|", deparse1(result$case$formula), fixed = TRUE),
    n = nrow(frame), groups = groups,
    `lm R^2` = ifelse(is.na(reference$r2), "",
      formatC(reference$r2, digits = 4, format = "f")),
    `max R-hat` = formatC(max(parameters$rhat), digits = 3, format = "f"),
    `min bulk ESS` = formatC(min(parameters$ess_bulk), digits = 0,
      format = "f"),
    `iterations per chain` = result$iterations,
    converged = if (result$converged) "yes" else "no",
    `earlier converged` = if (result$earlier_converged) "yes" else "no",
    seconds = formatC(result$seconds, digits = 2, format = "f"),
    check.names = FALSE)
}

# The factor of the group-effect scale: S is half the sampling covariance
# of one average group's effects. Over replications of four designs, the
# posterior means under the full sampling covariance, the default half and
# a quarter, against the truth.
factor_designs <- list(
  `100 groups of 10, slope noise 3x the slopes' spread` = list(groups = 100,
    per_group = 10, sds = c(2, 0.5), rho = -0.5, sigma = 5, range = NULL),
  `25 groups of 4, x in 8..14 (as Orthodont)` = list(groups = 25,
    per_group = 4, sds = c(3, 0.25), rho = -0.8, sigma = 1.3,
    range = c(8, 14)),
  `30 groups of 8, well identified` = list(groups = 30, per_group = 8,
    sds = c(2, 1), rho = 0.3, sigma = 1, range = NULL),
  `10 groups of 6` = list(groups = 10, per_group = 6, sds = c(1, 0.5),
    rho = 0, sigma = 1, range = NULL))
factors <- c(2, 1, 0.5)
factor_replications <- 48

factor_replication <- function(design, replication) {
  set.seed(1000 * replication + design$groups)
  group <- rep(seq_len(design$groups), each = design$per_group)
  x <- if (is.null(design$range)) rnorm(length(group)) else
    rep(seq(design$range[1], design$range[2],
      length.out = design$per_group), design$groups)
  omega <- diag(design$sds) %*% matrix(c(1, design$rho, design$rho, 1), 2) %*%
    diag(design$sds)
  effects <- matrix(rnorm(2 * design$groups), design$groups) %*% chol(omega)
  data <- data.frame(x, group = factor(group), y = 1 + 0.5 * x +
    effects[group, 1] + effects[group, 2] * x +
    rnorm(length(group), sd = design$sigma))
  formula <- y ~ x + (1 + x | group)
  default_scale <- suppressWarnings(demography(formula, data = data,
    chains = 1, iter = 100, seed = 1))$prior$random_covariance_scale
  t(vapply(factors, function(factor) {
    fit <- suppressWarnings(demography(formula, data = data, iter = 3000,
      seed = replication, prior = demography_prior(
        random_covariance_scale = factor * default_scale)))
    means <- summary(fit)$parameters[c("sd_group__(Intercept)", "sd_group__x",
      "cor_group__(Intercept)__x", "sigma"), "mean"]
    c(means[1:2] / design$sds, means[3] - design$rho,
      means[4] / design$sigma)
  }, double(4)))
}

factor_rows <- do.call(rbind, lapply(names(factor_designs), function(name) {
  replications <- parallel::mclapply(seq_len(factor_replications),
    function(replication) factor_replication(factor_designs[[name]],
      replication), mc.cores = cores)
  average <- Reduce(`+`, replications) / factor_replications
  data.frame(design = name, `S` = c("full: 2 x default", "half: default",
    "quarter: default / 2"),
    `intercept sd / truth` = formatC(average[, 1], digits = 2, format = "f"),
    `slope sd / truth` = formatC(average[, 2], digits = 2, format = "f"),
    `correlation - truth` = formatC(average[, 3], digits = 2, format = "f"),
    `sigma / truth` = formatC(average[, 4], digits = 2, format = "f"),
    check.names = FALSE)
}))

commit <- tryCatch(system2("git", c("-C", root, "rev-parse", "--short",
  "HEAD"), stdout = TRUE), error = function(e) "unknown")
lines <- c("# Default priors of the demography models against lm and lmer", "",
  sprintf(paste0("Written by `Rscript validation/default-priors.R` at commit ",
    "%s (working tree as installed by the script), %s, in %.1f minutes."),
    commit, R.version.string,
    as.double(difftime(Sys.time(), started, units = "mins"))), "",
  paste("Every fit is `demography(formula, data, seed = ...)` with the",
    "default prior and run settings (4 chains, run in rounds until every",
    "parameter has R-hat <= 1.01 and bulk ESS >= 400; \"converged\" says",
    "whether the fit got there without a warning). \"Earlier\" is the same fit under the earlier defaults",
    "(residual variance InvGamma(1, s_y^2 / 2), group-effect scale",
    "diag(s_y^2 / (10 s_w^2)) at the covariates' zero). The references are",
    "`lm()` and `lme4::lmer()` (REML) with their standard errors;",
    "\"shift\" is (default mean - reference) / se and \"sd / se\" the",
    "ratio of the posterior sd to the reference's se. Posterior means of",
    "standard deviations exceed the REML estimates a little where the",
    "posterior is skewed (few groups, few observations per group); lmer's",
    "standard errors do not carry the uncertainty of the variance",
    "components. Max R-hat and min bulk ESS are over the parameters of",
    "the default fit. lmer declines the last two data sets (no more",
    "observations per group than group effects)."), "",
  markdown_table(do.call(rbind, lapply(results, case_summary))))
lines <- c(lines, "## The factor of the group-effect scale", "",
  paste("Posterior means under multiples of the default S (the full",
    "sampling covariance of one average group's effects, half of it, a",
    sprintf("quarter), averaged over %d simulated data sets per design",
      factor_replications),
    "(y ~ x + (1 + x | group), 4 chains of 3000 iterations). The",
    "intercept is at x = 0."), "",
  markdown_table(factor_rows))
for (result in results) {
  lines <- c(lines, sprintf("## %s: `%s`", result$case$name,
    deparse1(result$case$formula)), "",
    markdown_table(case_rows(result)))
}
writeLines(lines, file.path(root, "validation", "DEFAULT-PRIORS.md"))
cat("wrote validation/DEFAULT-PRIORS.md\n")
