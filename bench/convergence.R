# Default fits (iter = NULL) of the three models on data sets from Debian's
# R packages and on simulated data: iterations per chain, rounds, the worst
# R-hat and bulk effective sample size, wall time (4 chains run one after
# another), and the largest distance of a posterior mean from the classical
# estimate in the latter's standard errors.
#   Rscript bench/convergence.R [names of cases]   (run from the package root)
suppressPackageStartupMessages(library(sylvetra))

# Maximum-likelihood fit of the logistic exposure model: estimates and
# standard errors.
exposure_ml <- function(formula, data, interval) {
  frame <- model.frame(formula, data)
  x <- model.matrix(formula, frame)
  y <- model.response(frame)
  y <- if (is.factor(y)) as.integer(y == levels(y)[2]) else as.integer(y)
  minus_log_likelihood <- function(beta) {
    kept <- interval * plogis(drop(x %*% beta), lower.tail = FALSE,
      log.p = TRUE)
    -sum(ifelse(y == 1, log(-expm1(kept)), kept))
  }
  start <- coef(glm.fit(x, y, family = binomial()))
  optimum <- optim(start, minus_log_likelihood, method = "BFGS",
    control = list(reltol = 1e-12, maxit = 1000))
  hessian <- optimHess(optimum$par, minus_log_likelihood)
  list(estimate = optimum$par, se = sqrt(diag(solve(hessian))))
}

simulated_loss <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * (p - 1)), n)
  colnames(x) <- sprintf("x%02d", seq_len(p - 1))
  data <- as.data.frame(x)
  data$years <- runif(n, 1, 8)
  beta <- rnorm(p - 1, 0, 0.3)
  data$lost <- rbinom(n, 1, 1 - (1 - plogis(-2.5 + x %*% beta))^data$years)
  list(formula = reformulate(colnames(x), "lost"), data = data,
    interval = data$years)
}

loss_case <- function(formula, data, interval) {
  list(model = "deforestation", fit = function() deforestation(formula,
    data = data, interval = interval, seed = 1, progress = FALSE),
    reference = function() exposure_ml(formula, data, interval))
}

demography_case <- function(formula, data) {
  list(model = if (is.null(lme4::findbars(formula))) "demography fixed" else
    "demography mixed",
    fit = function() demography(formula, data = data, seed = 1,
      progress = FALSE),
    reference = function() {
      if (is.null(lme4::findbars(formula))) {
        fit <- lm(formula, data)
        return(list(estimate = coef(fit), se = sqrt(diag(vcov(fit)))))
      }
      fit <- lme4::lmer(formula, data)
      list(estimate = lme4::fixef(fit), se = sqrt(diag(as.matrix(vcov(fit)))))
    })
}

birthwt <- MASS::birthwt
birthwt$race <- factor(birthwt$race)
aids <- MASS::Aids2
aids$years <- (aids$death - aids$diag + 1) / 365.25
melanoma <- MASS::Melanoma
melanoma$died <- as.integer(melanoma$status == 1)
melanoma$years <- melanoma$time / 365.25
chicks <- as.data.frame(ChickWeight)
sim_1e3 <- simulated_loss(1e3, 10, 1)
sim_1e5 <- simulated_loss(1e5, 10, 2)
sim_p50 <- simulated_loss(1e4, 50, 3)
cases <- list(
  birthwt = loss_case(low ~ age + lwt + race + smoke + ptl + ht + ui + ftv,
    birthwt, 1),
  pima = loss_case(type ~ ., MASS::Pima.tr, 1),
  infert = loss_case(case ~ education + age + parity + induced +
    spontaneous, datasets::infert, 1),
  aids2 = loss_case(status ~ state + sex + age, aids, aids$years),
  melanoma = loss_case(died ~ sex + age + I(year - 1970) + thickness + ulcer,
    melanoma, melanoma$years),
  `sim n=1e3 p=10` = loss_case(sim_1e3$formula, sim_1e3$data,
    sim_1e3$interval),
  `sim n=1e5 p=10` = loss_case(sim_1e5$formula, sim_1e5$data,
    sim_1e5$interval),
  `sim n=1e4 p=50` = loss_case(sim_p50$formula, sim_p50$data,
    sim_p50$interval),
  trees = demography_case(log(Volume) ~ log(Girth) + log(Height), trees),
  cats = demography_case(Hwt ~ Bwt + Sex, MASS::cats),
  orthodont = demography_case(distance ~ age + Sex + (1 + age | Subject),
    as.data.frame(nlme::Orthodont)),
  chickweight = demography_case(weight ~ Time + Diet + (1 + Time | Chick),
    chicks),
  sleepstudy = demography_case(Reaction ~ Days + (1 + Days | Subject),
    lme4::sleepstudy))

chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen) > 0) cases <- cases[chosen]
rows <- lapply(names(cases), function(name) {
  case <- cases[[name]]
  warned <- FALSE
  time <- system.time(fit <- withCallingHandlers(case$fit(),
    sylvetra_convergence_warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    }))[["elapsed"]]
  table <- summary(fit)$parameters
  reference <- case$reference()
  estimate <- coef(fit)
  distance <- abs(estimate - reference$estimate) / reference$se
  data.frame(data = name, model = case$model, n = nobs(fit),
    p = length(estimate), iter = fit$settings$iter,
    rounds = if (is.matrix(fit$seeds)) nrow(fit$seeds) else 1L, max_rhat = max(table$rhat),
    min_ess_bulk = min(table$ess_bulk), seconds = time, warned = warned,
    max_shift_se = max(distance),
    estimates = paste(sprintf("%.3g (%.3g)", estimate, reference$estimate),
      collapse = "; "))
})
result <- do.call(rbind, rows)
options(width = 200)
print(result[, setdiff(names(result), "estimates")], digits = 4, row.names = FALSE)
cat("\nPosterior means (classical estimates):\n")
for (k in seq_len(nrow(result))) cat(result$data[k], ":", result$estimates[k], "\n")
