#' Priors of the deforestation model
#'
#' Sets the multivariate normal prior of the coefficients of
#' [deforestation()]. Any part left `NULL` takes a weakly informative
#' default that is scaled to the data when the model is fitted.
#'
#' @section Default prior:
#' Let \eqn{x_k} be a non-constant column of the design matrix, with mean
#' \eqn{m_k} and spread \eqn{s_k}: its standard deviation, or for a column
#' with only two values (a dummy of a factor or a 0/1 covariate) the
#' difference between them. Each slope has the prior \eqn{N(0, (scale /
#' s_k)^2)}, independently of the others, so that a change of one standard
#' deviation in a covariate (or from one value of a dummy to the other) is
#' unlikely to move the logit of the loss probability per unit of time by
#' more than about `2 * scale`. When the design has an intercept, the
#' intercept at the means of the covariates, \eqn{\alpha = \beta_0 + \sum_k
#' m_k \beta_k}, has the prior \eqn{N(logit(r), scale^2)}, where \eqn{r = 1 - (1 - \bar y)^{1/\bar T}} is
#' the crude loss rate per unit of time (\eqn{\bar y} is the share of lost
#' units, kept within `[0.5 / n, 1 - 0.5 / n]`, and \eqn{\bar T} the mean
#' interval). These independent priors are carried over to the coefficients
#' of the design matrix as it stands, which gives the intercept the mean
#' \eqn{logit(r)}, the variance \eqn{scale^2 + \sum_k m_k^2 (scale / s_k)^2}
#' and the covariance \eqn{-m_k (scale / s_k)^2} with slope \eqn{k}. Without
#' an intercept every column counts as a slope (a constant column gets
#' \eqn{s_k = 1}).
#'
#' @param coefficient_mean `NULL` for the default, or the prior mean of the
#'   coefficients: one unnamed number for all, one per column of the design
#'   matrix in their order, or a vector named by columns of the design
#'   (such as `c(protected = -1)`), which sets the means of the coefficients
#'   it names and leaves the others at their defaults. A name that is not a
#'   column of the design is an error.
#' @param coefficient_covariance `NULL` for the default, or the prior
#'   covariance: one unnamed variance for all coefficients, one variance per
#'   coefficient in their order (a diagonal covariance), a symmetric
#'   positive-definite matrix with one row and column per coefficient, or a
#'   vector (of variances) or matrix (with dimnames) named by some of the
#'   columns of the design. Named values are matched by name: they set the
#'   prior covariance of the coefficients they name, which then have no
#'   prior covariance with the other coefficients; the others keep their
#'   default prior among themselves (for the intercept, that of the
#'   intercept at the covariate means). `prior_summary()` of a fit shows the
#'   prior that results.
#' @param scale The scale of the default prior (see below).
#' @param random_covariance,random_covariance_df,random_covariance_scale,random_sd_scale
#'   The prior of the covariance \eqn{\Omega_k} of every random-effect
#'   term's group effects (a formula with terms such as `(1 | region)`),
#'   as in [demography_prior()], on the scale of the logit of the chance of
#'   loss per unit of time: by default Huang and Wand's hierarchical
#'   inverse Wishart with \eqn{\nu = 2} and half-t scales \eqn{A_k = 1 /
#'   s_k}, \eqn{s_k} the spread of column \eqn{k} of the term's design (1
#'   for its intercept), set on the effects with the other columns centred;
#'   with `random_covariance = "inverse_wishart"`, \eqn{IW(\nu, \nu S)}
#'   with \eqn{\nu = q + 1} and \eqn{S = T\,diag(A^2)\,T'}, \eqn{T}
#'   the map from the centred effects. Given to a model without group
#'   effects they are an error.
#' @return A `sylvetra_prior` object for the `prior` argument of
#'   [deforestation()].
#' @seealso [demography_prior()]
#' @examples
#' # The default, and a tighter one.
#' deforestation_prior()
#' deforestation_prior(scale = 1)
#' # An explicit prior for a model with an intercept and two covariates.
#' deforestation_prior(coefficient_mean = c(-3, 0, 0),
#'   coefficient_covariance = c(4, 1, 1))
#' # The prior of one coefficient; the others keep their defaults.
#' deforestation_prior(coefficient_mean = c(protected = -1),
#'   coefficient_covariance = c(protected = 0.25))
#' @export
deforestation_prior <- function(coefficient_mean = NULL,
                                coefficient_covariance = NULL,
                                scale = 2.5, random_covariance = NULL,
                                random_covariance_df = NULL,
                                random_covariance_scale = NULL,
                                random_sd_scale = NULL) {
  group <- check_group_prior(random_covariance, random_covariance_df,
    random_covariance_scale, random_sd_scale)
  new_prior("deforestation", c(list(
    coefficient_mean = check_prior_numeric(coefficient_mean,
      "coefficient_mean"),
    coefficient_covariance = check_prior_numeric(coefficient_covariance,
      "coefficient_covariance"),
    scale = check_positive(scale, "scale")), group))
}

# The parts of a prior of the group-effect covariance, checked.
check_group_prior <- function(random_covariance, random_covariance_df,
                              random_covariance_scale, random_sd_scale) {
  if (!is.null(random_covariance_df)) {
    random_covariance_df <- as.double(check_whole(random_covariance_df,
      "random_covariance_df", minimum = 0))
  }
  random_covariance_scale <- check_prior_numeric(random_covariance_scale,
    "random_covariance_scale")
  random_sd_scale <- check_prior_numeric(random_sd_scale, "random_sd_scale")
  if (!is.null(random_sd_scale) && any(random_sd_scale <= 0)) {
    abort_argument("random_sd_scale", "NULL or positive numbers")
  }
  list(random_covariance = check_covariance_family(random_covariance,
      random_covariance_scale, random_sd_scale),
    random_covariance_df = random_covariance_df,
    random_covariance_scale = random_covariance_scale,
    random_sd_scale = random_sd_scale)
}

# The default prior of every term's covariance in the deforestation model,
# on the scale of the logit of the chance of loss: Huang and Wand's with
# the scales A_k = 1 / s_k (s_k the spread of column k of the term's design,
# 1 for its intercept), or the inverse Wishart whose S is T diag(A^2) T',
# T the centring map; each as grouping_priors() gives it for the
# demography model.
deforestation_grouping_priors <- function(prior, terms, designs) {
  term_covariance_priors(prior, terms, designs,
    prior$random_covariance %||% "huang_wand",
    default_sd_scale = function(k, design) 1 / column_spread(design),
    default_covariance_scale = function(k, design) {
      transform <- centring_map(design)
      scales <- 1 / column_spread(design)
      default <- transform %*% diag(scales^2, ncol(design)) %*% t(transform)
      default <- (default + t(default)) / 2
      dimnames(default) <- list(colnames(design), colnames(design))
      default
    })
}

#' Priors of the demography models
#'
#' Sets the priors of [demography()]: a multivariate normal prior on the
#' coefficients, an inverse-gamma prior on the residual variance and, for
#' the mixed model, a prior on the covariance of the group effects: Huang
#' and Wand's hierarchical inverse Wishart (half-t priors on the standard
#' deviations, uniform correlations), the default of the fast engine, or an
#' inverse Wishart, the default of the exact engine. Any part left `NULL`
#' takes a weakly informative default that is scaled to the data when the
#' model is fitted.
#'
#' @section Default prior:
#' Let \eqn{s_y} be the standard deviation of the response and, for each
#' non-constant column \eqn{x_k} of the design matrix, \eqn{m_k} its mean and
#' \eqn{s_k} its spread: its standard deviation, or for a column with only
#' two values (a dummy) the difference between them.
#' * Coefficients: each slope has the prior \eqn{N(0, (scale \cdot s_y /
#'   s_k)^2)}, independently of the others. When the design has an
#'   intercept, the intercept at the means of the covariates has the prior
#'   \eqn{N(\bar y, (scale \cdot s_y)^2)}. As in [deforestation_prior()],
#'   these priors are carried over to the coefficients as they stand: the
#'   intercept gets the mean \eqn{\bar y}, the variance \eqn{(scale \cdot
#'   s_y)^2 + \sum_k m_k^2 (scale \cdot s_y / s_k)^2} and the covariance
#'   \eqn{-m_k (scale \cdot s_y / s_k)^2} with slope \eqn{k}. Without an
#'   intercept every column counts as a slope.
#' * Residual variance \eqn{\sigma^2 \sim InvGamma(a_0, d_0)}, that is
#'   \eqn{1/\sigma^2 \sim Gamma(a_0, d_0)} (shape and rate): \eqn{a_0 = 1}
#'   and \eqn{d_0 = \hat\sigma^2}, worth two observations whose residual
#'   variance is \eqn{\hat\sigma^2}, a guess from the data. For the
#'   regression \eqn{\hat\sigma^2} is the least-squares residual variance;
#'   for the mixed model it is the residual variance within groups: the
#'   least-squares residuals fitted again on the random-effect design
#'   \eqn{W} within each group, pooled over the groups with more
#'   observations than effects (without such groups, the least-squares
#'   residual variance; without residual degrees of freedom at all,
#'   \eqn{s_y^2}). Centred where the data put the residual variance, the
#'   prior leaves \eqn{\sigma} and the coefficients' uncertainty where
#'   least squares puts them, even when the covariates explain nearly all
#'   of the response's variance; a prior guess of the response's variance
#'   would not (\eqn{a_0 = 1}, \eqn{d_0 = s_y^2 / 2} inflates \eqn{\sigma}
#'   by 57\% on `log(Volume) ~ log(Girth) + log(Height)` of
#'   `datasets::trees`, \eqn{R^2 = 0.98}). Its weight of two observations
#'   keeps the residual variance from drifting toward zero where the data
#'   cannot tell it from the group effects (groups of one observation, or
#'   of no more observations than effects), which a prior of vanishing
#'   shape and rate would allow, with chains that hardly move.
#' * Covariance \eqn{\Omega} of the \eqn{q} effects per group, with the
#'   fast engine (`random_covariance = "huang_wand"`, Huang and Wand 2013):
#'   \eqn{\Omega | a \sim InvWishart(\nu + q - 1, 2 \nu\, diag(1 / a_1,
#'   \ldots, 1 / a_q))} with \eqn{a_k \sim InvGamma(1/2, 1 / A_k^2)}
#'   (shape and rate) independently. Each standard deviation
#'   \eqn{\sqrt{\Omega_{kk}}} then has a half-t prior with \eqn{\nu}
#'   degrees of freedom and scale \eqn{A_k}, and for the default \eqn{\nu =
#'   2} every correlation is uniform on (-1, 1) a priori. As for the
#'   coefficients, when \eqn{W} has an intercept the prior is set on the
#'   group effects with the other columns of \eqn{W} centred (the
#'   intercept at their means, \eqn{c_g = T^{-1} u_g}) and carried over to
#'   \eqn{W} as it stands, \eqn{\Omega = T \Omega_c T'} (the prior of
#'   \eqn{\Omega} itself is then \eqn{InvWishart(\nu + q - 1, 2 \nu\, T
#'   diag(1 / a) T')}): so it says the same whatever the origin of a
#'   covariate, and a slope covariate far from zero does not leave the
#'   intercept at zero, which the groups hardly tell, to the prior. The
#'   default scale is \eqn{A_k = s_y / (2 s_k)} for \eqn{s_k} the spread of
#'   column \eqn{k} of \eqn{W} (as above; 1 for its intercept): the group
#'   effects' part \eqn{w_k u_{gk}} of the response gets a half-t(2) prior
#'   on its spread with scale \eqn{s_y / 2}, median \eqn{0.41 s_y} and 82\%
#'   of its mass below \eqn{s_y}, which a part of the response's variance
#'   can hardly exceed. The half-t's density is largest at 0 and falls off
#'   slowly, so the data decide between a spread of zero and one of several
#'   times \eqn{s_y}; where they cannot tell, the posterior of a
#'   correlation stays wide instead of being pulled toward -1 or 1 (on
#'   `height ~ age + (1 + age | Seed)` of `datasets::Loblolly`, where
#'   lmer's fit is singular, the inverse Wishart below gives the
#'   correlation a posterior mean of -0.70 and sd of 0.20; this prior -0.40
#'   and 0.47). The scales
#'   follow the units of the response and of the covariates, so the prior
#'   says the same after a change of units. The sampler draws the
#'   \eqn{a_k} in one more conditionally conjugate Gibbs step, from
#'   \eqn{InvGamma((\nu + q) / 2, \nu (T' \Omega^{-1} T)_{kk} + 1 /
#'   A_k^2)}, then rescales the centred group effects (and with them
#'   \eqn{a}) by factors drawn from their normal conditional, which keeps
#'   the chains moving where a standard deviation is near zero. Its comparison with lmer and rstanarm is
#'   `validation/default-prior-lmer.R` in the package's sources.
#' * Covariance of the group effects with the exact engine, or with
#'   `random_covariance = "inverse_wishart"` (the exact engine has no other;
#'   it refuses `"huang_wand"`): \eqn{\Omega \sim InvWishart(\nu, \nu
#'   S)}: \eqn{\nu = q + 1} for \eqn{q} effects per group, which makes every
#'   correlation uniform on (-1, 1) a priori, and \eqn{S = \hat\sigma^2 (W'W
#'   / G)^{-1} / 2} for \eqn{G} groups: half the sampling covariance of one
#'   average group's effects estimated from that group's own data, after
#'   the unit-information scale of Kass and Natarajan's default prior for
#'   variance components. For `(1 + x | g)` with \eqn{\bar n} observations
#'   per group and \eqn{x} of mean \eqn{m} and standard deviation \eqn{s_x},
#'   \eqn{S} is about \eqn{diag(\hat\sigma^2 / (2 \bar n), \hat\sigma^2 / (2
#'   \bar n s_x^2))} for the intercept at \eqn{x = m} and the slope, carried
#'   over to the intercept at \eqn{x = 0} as \eqn{A S A'} with \eqn{A = (1,
#'   -m; 0, 1)}. The prior mode of \eqn{\Omega} is \eqn{S / 2} and the prior
#'   weighs about as much as two groups. Two properties follow. The prior
#'   says the same whatever the parametrisation of the group effects:
#'   centring or rescaling a covariate, or recoding a factor, of the
#'   random-effect design carries \eqn{S} along as it carries \eqn{\Omega},
#'   so a slope covariate far from zero does not pull a strong
#'   intercept-slope correlation toward 0 nor shrink the intercept's
#'   variance (as a diagonal \eqn{S} at \eqn{x = 0} did: on
#'   `nlme::Orthodont` it halved the intercept's standard deviation). And
#'   \eqn{S} follows the noise in one group's estimates: a spread of the
#'   group effects well above that noise is learnt from the data with little
#'   pull, while the prior keeps one well below it, which the groups can
#'   hardly tell apart from the noise, from collapsing to zero. The half was
#'   chosen by simulation between these two (`validation/default-priors.R`
#'   in the package's sources, 48 data sets per design). With 100 groups of
#'   10 observations whose slope noise is three times the spread of the
#'   slopes, the posterior mean of that spread is on average 2.0 times the
#'   truth with the full sampling covariance, 1.7 times with half of it and
#'   1.5 times with a quarter; with 25 groups of 4 observations (as in
#'   `nlme::Orthodont`) the intercepts' spread comes out 9\% high, 5\% low
#'   and 17\% low. With 20 groups or
#'   more the posterior stays close to lme4's estimates; with few groups, a
#'   larger \eqn{S} pulls the group-effect variances up, a much smaller one
#'   pulls them toward zero and the correlations toward -1 or 1. The degrees
#'   of freedom must be at least \eqn{q}. Where the groups hardly tell the
#'   variance components apart this prior is informative: it keeps each
#'   variance away from zero, which can pull a weakly identified
#'   correlation toward -1 or 1.
#'
#' @inheritParams deforestation_prior
#' @param variance_shape,variance_rate `NULL` for the default, or the shape
#'   \eqn{a_0} and rate \eqn{d_0} of the inverse-gamma prior of the residual
#'   variance (positive numbers, the shape at most 1e300).
#' @param random_covariance_df `NULL` for the default, or \eqn{\nu}: for
#'   the hierarchical prior the degrees of freedom of the half-t priors of
#'   the standard deviations (a whole number >= 1, default 2), for the
#'   inverse Wishart its degrees of freedom (a whole number >= 0, default
#'   \eqn{q + 1}).
#' @param random_covariance_scale `NULL` for the default, or, for the
#'   inverse Wishart only, the matrix \eqn{S} (the prior's scale matrix is
#'   \eqn{\nu S}): one number for a multiple of the identity, one variance
#'   per group effect (a diagonal matrix), or a symmetric positive-definite
#'   matrix. Giving it without `random_covariance` chooses the inverse
#'   Wishart.
#' @param random_covariance `NULL` for the engine's default, or the family
#'   of the prior of the group-effect covariance: `"huang_wand"` (the
#'   hierarchical inverse Wishart, the default of the fast engine) or
#'   `"inverse_wishart"` (the default of the exact engine, which has no
#'   other).
#' @param random_sd_scale `NULL` for the default, or, for the hierarchical
#'   prior only, the scales \eqn{A_k} of the half-t priors of the group
#'   effects' standard deviations (the intercept's at the means of the
#'   other columns of the random-effect design): one positive number for all, or one per
#'   group effect (named like the columns of the random-effect design, or in
#'   their order). Giving it without `random_covariance` chooses the
#'   hierarchical prior.
#' @return A `sylvetra_prior` object for the `prior` argument of
#'   [demography()].
#' @seealso [deforestation_prior()]
#' @references Huang, A. and Wand, M. P. (2013). Simple marginally
#'   noninformative prior distributions for covariance matrices. Bayesian
#'   Analysis 8(2), 439-452.
#' @examples
#' demography_prior()
#' demography_prior(variance_shape = 2, variance_rate = 1,
#'   random_covariance_df = 3)
#' # Half-t(2, 5) priors on every group-effect standard deviation.
#' demography_prior(random_sd_scale = 5)
#' # The inverse Wishart of the exact engine, on either engine.
#' demography_prior(random_covariance = "inverse_wishart")
#' @export
demography_prior <- function(coefficient_mean = NULL,
                             coefficient_covariance = NULL,
                             variance_shape = NULL, variance_rate = NULL,
                             random_covariance_df = NULL,
                             random_covariance_scale = NULL,
                             scale = 2.5, random_covariance = NULL,
                             random_sd_scale = NULL) {
  if (!is.null(variance_shape)) {
    # The gamma generator loops for ever on a shape whose triple overflows.
    variance_shape <- check_positive(variance_shape, "variance_shape",
      maximum = 1e300)
  }
  if (!is.null(variance_rate)) {
    variance_rate <- check_positive(variance_rate, "variance_rate")
  }
  group <- check_group_prior(random_covariance, random_covariance_df,
    random_covariance_scale, random_sd_scale)
  new_prior("demography", c(list(
    coefficient_mean = check_prior_numeric(coefficient_mean,
      "coefficient_mean"),
    coefficient_covariance = check_prior_numeric(coefficient_covariance,
      "coefficient_covariance"),
    variance_shape = variance_shape,
    variance_rate = variance_rate), group,
    list(scale = check_positive(scale, "scale"))))
}

covariance_families <- c("huang_wand", "inverse_wishart")

# The family of the group-effect covariance prior a user asked for: the one
# named, the one whose scale was given, or NULL (the engine's default).
check_covariance_family <- function(family, covariance_scale, sd_scale) {
  if (!is.null(family) && (!is.character(family) || length(family) != 1 ||
                             !family %in% covariance_families)) {
    abort_argument("random_covariance", paste0("NULL, \"huang_wand\" or ",
      "\"inverse_wishart\""))
  }
  if (!is.null(covariance_scale) && !is.null(sd_scale)) {
    abort_frontend(paste0("`random_covariance_scale` (of the inverse ",
      "Wishart) and `random_sd_scale` (of the hierarchical prior) belong to ",
      "different priors: give one of them"))
  }
  given <- if (!is.null(covariance_scale)) "inverse_wishart" else if (
    !is.null(sd_scale)) "huang_wand"
  if (!is.null(family) && !is.null(given) && family != given) {
    abort_frontend("`%s` is not a setting of `random_covariance = \"%s\"`",
      if (given == "inverse_wishart") "random_covariance_scale" else
        "random_sd_scale", family)
  }
  family %||% given
}

new_prior <- function(model, settings) {
  structure(c(list(model = model), settings), class = "sylvetra_prior")
}

#' @export
print.sylvetra_prior <- function(x, ...) {
  cat(sprintf("Prior for %s()\n", x$model))
  parts <- setdiff(names(x), "model")
  for (part in parts) {
    value <- x[[part]]
    shown <- if (is.null(value) && part == "random_covariance" &&
                   x$model == "deforestation") {
      "default (huang_wand)"
    } else if (is.null(value) && part == "random_covariance") {
      "default of the engine (fast: huang_wand, exact: inverse_wishart)"
    } else if (is.null(value)) {
      "default, scaled to the data"
    } else if (length(value) == 1 && is.null(names(value))) {
      format(value)
    } else {
      format_prior_values(value, 4)
    }
    cat(sprintf("  %-24s %s\n", part, shown))
  }
  invisible(x)
}

# The values of a prior part, with the coefficient of each when named.
format_prior_values <- function(value, digits) {
  shown <- format(unname(value), digits = digits)
  if (!is.matrix(value) && !is.null(names(value))) {
    shown <- paste0(names(value), " = ", shown)
  }
  paste(shown, collapse = " ")
}

check_prior_numeric <- function(x, arg) {
  if (is.null(x)) return(NULL)
  if (!is.numeric(x) || length(x) < 1 || anyNA(x) || any(!is.finite(x))) {
    abort_argument(arg, "NULL or numeric with no missing or infinite values")
  }
  x
}

check_prior_class <- function(prior, model) {
  if (is.null(prior)) {
    prior <- if (model == "deforestation") deforestation_prior() else
      demography_prior()
  }
  if (!inherits(prior, "sylvetra_prior") || prior$model != model) {
    abort_argument("prior", sprintf("NULL or the result of %s_prior()",
      model))
  }
  prior
}

# For every column of `design`: whether it holds a constant (an intercept,
# or a constant that a formula without intercept produced), and the spread
# by which its default prior is scaled: the difference of its two values
# for a dummy (so that a 0/1 column gets the plain scale), its standard
# deviation for a column with more values, 1 for a constant. One column at
# a time: apply() would first make a transposed copy of the whole design.
design_column_summaries <- function(design) {
  values <- vapply(seq_len(ncol(design)), function(j) {
    column <- design[, j]
    low <- min(column)
    high <- max(column)
    spread <- if (low == high) {
      1
    } else if (two_values(column, low, high)) {
      high - low
    } else {
      stats::sd(column)
    }
    c(low == high, spread)
  }, double(2))
  names <- colnames(design)
  list(constant = stats::setNames(values[1, ] == 1, names),
    spread = stats::setNames(values[2, ], names))
}

column_spread <- function(design) design_column_summaries(design)$spread

# Whether every value of `column` is `low` or `high`. A third value among
# the first thousand settles it without a pass over the whole column.
two_values <- function(column, low, high) {
  first <- column[seq_len(min(length(column), 1000L))]
  if (!all(first == low | first == high)) return(FALSE)
  sum(column == low) + sum(column == high) == length(column)
}

# Independent normal priors on the slopes and on the intercept at the
# covariate means, carried over to the coefficients of `design`.
scaled_coefficient_prior <- function(design, intercept_mean, intercept_sd,
                                     slope_scale) {
  p <- ncol(design)
  columns <- design_column_summaries(design)
  intercept <- which(columns$constant & design[1, ] == 1)[1]
  variances <- (slope_scale / columns$spread)^2
  mean <- double(p)
  if (is.na(intercept)) {
    covariance <- diag(variances, p)
  } else {
    variances[intercept] <- intercept_sd^2
    transform <- diag(p)
    slopes <- setdiff(seq_len(p), intercept)
    transform[intercept, slopes] <- -colMeans(design)[slopes]
    covariance <- transform %*% diag(variances, p) %*% t(transform)
    covariance <- (covariance + t(covariance)) / 2
    mean[intercept] <- intercept_mean
  }
  names(mean) <- colnames(design)
  dimnames(covariance) <- list(colnames(design), colnames(design))
  list(mean = mean, covariance = covariance)
}

# A user's mean: one number for all, one per coefficient in their order,
# or a named vector setting the coefficients it names, the others keeping
# `default` (without a default every coefficient must be named).
match_prior_mean <- function(value, names, arg, default = NULL) {
  k <- length(names)
  given <- names(value)
  if (!is.null(given)) {
    check_prior_names(given, names, arg, complete = is.null(default))
    mean <- default %||% stats::setNames(double(k), names)
    mean[given] <- as.double(value)
    return(stats::setNames(as.double(mean), names))
  }
  if (length(value) == 1) return(stats::setNames(rep(as.double(value), k),
    names))
  if (length(value) != k) {
    abort_argument(arg, sprintf(paste0("one number or %d (one for each of ",
      "%s), or named by the coefficients it sets"), k,
      paste0("`", names, "`", collapse = ", ")))
  }
  stats::setNames(as.double(value), names)
}

# Names of a user's prior values: coefficients of the design, each at most
# once, and all of them when `complete`.
check_prior_names <- function(given, names, arg, complete) {
  known <- paste0("`", names, "`", collapse = ", ")
  unknown <- unique(setdiff(given, names))
  if (length(unknown) > 0 || any(!nzchar(given))) {
    shown <- if (length(unknown) > 0) {
      paste0("`", unknown, "`", collapse = ", ")
    } else {
      "an empty name"
    }
    abort_frontend(paste0("`%s` names %s, which %s of the model; its ",
      "coefficients are %s"), arg, shown,
      if (length(unknown) > 1) "are not coefficients" else
        "is not a coefficient", known)
  }
  if (anyDuplicated(given)) {
    abort_frontend("`%s` names %s more than once", arg,
      paste0("`", unique(given[duplicated(given)]), "`", collapse = ", "))
  }
  if (complete && length(given) != length(names)) {
    abort_argument(arg, sprintf("named like the columns %s", known))
  }
}

# A user's covariance: one variance for all, one per coefficient, or a
# matrix. A named vector, or a matrix whose dimnames name some of the
# coefficients, sets the prior of those coefficients, independent of the
# others, which keep `default` among themselves (without a default the
# names must cover every coefficient).
match_prior_covariance <- function(value, names, arg, default = NULL) {
  k <- length(names)
  if (!is.matrix(value)) {
    if (!is.null(names(value)) && !is.null(default)) {
      check_prior_names(names(value), names, arg, complete = FALSE)
      if (any(value <= 0)) abort_argument(arg, "positive variances")
      block <- diag(as.double(value), length(value))
      dimnames(block) <- list(names(value), names(value))
      return(replace_prior_block(default, block, names))
    }
    variances <- match_prior_mean(value, names, arg)
    if (any(variances <= 0)) abort_argument(arg, "positive variances")
    value <- diag(variances, k)
  } else if (!is.null(rownames(value)) || !is.null(colnames(value))) {
    if (!identical(sort(rownames(value)), sort(colnames(value)))) {
      abort_argument(arg,
        "a matrix with the same names on its rows and columns")
    }
    check_prior_names(rownames(value), names, arg,
      complete = is.null(default))
    order <- rownames(value)
    value <- value[order, order, drop = FALSE]
    if (length(order) < k) {
      block <- check_covariance(value, arg, length(order))
      return(replace_prior_block(default, block, names))
    }
    value <- value[names, names, drop = FALSE]
  }
  value <- check_covariance(value, arg, k)
  dimnames(value) <- list(names, names)
  value
}

# `default` with the rows and columns that `block` names replaced by it
# and their covariances with the other coefficients set to 0: positive
# definite when both are.
replace_prior_block <- function(default, block, names) {
  set <- rownames(block)
  covariance <- default
  covariance[set, ] <- 0
  covariance[, set] <- 0
  covariance[set, set] <- block
  dimnames(covariance) <- list(names, names)
  covariance
}

resolve_coefficient_prior <- function(prior, design, intercept_mean,
                                      intercept_sd, slope_scale) {
  default <- scaled_coefficient_prior(design, intercept_mean, intercept_sd,
    slope_scale)
  names <- colnames(design)
  mean <- if (is.null(prior$coefficient_mean)) default$mean else
    match_prior_mean(prior$coefficient_mean, names, "coefficient_mean",
      default$mean)
  covariance <- if (is.null(prior$coefficient_covariance)) {
    default$covariance
  } else {
    match_prior_covariance(prior$coefficient_covariance, names,
      "coefficient_covariance", default$covariance)
  }
  list(coefficient_mean = mean, coefficient_covariance = covariance)
}

resolve_deforestation_prior <- function(prior, design, outcome, interval) {
  n <- length(outcome)
  share <- min(max(mean(outcome), 0.5 / n), 1 - 0.5 / n)
  crude_rate <- 1 - (1 - share)^(1 / mean(interval))
  check_crude_rate(crude_rate, mean(interval))
  resolved <- resolve_coefficient_prior(prior, design,
    stats::qlogis(crude_rate), prior$scale, prior$scale)
  check_determinant(resolved$coefficient_covariance, "coefficient_covariance")
  resolved
}

# The crude chance of loss per unit of time of intervals of mean `length`,
# strictly between 0 and 1 in double precision: at 0 or 1 the logit of the
# chance of loss the model takes is out of reach of any finite coefficient.
check_crude_rate <- function(crude_rate, length) {
  if (crude_rate > 0 && crude_rate < 1) return(invisible())
  if (crude_rate >= 1) {
    abort_frontend(paste0("the observation intervals are too short for the ",
      "loss observed: over intervals of mean length %s the chance of loss ",
      "per unit of time rounds to 1 in double precision; give `interval` in ",
      "a shorter time unit (days rather than years, say)"),
      format(length, digits = 3))
  }
  abort_frontend(paste0("the observation intervals are too long for the ",
    "loss observed: over intervals of mean length %s the chance of loss per ",
    "unit of time rounds to 0 in double precision; give `interval` in a ",
    "longer time unit (years rather than days, say)"),
    format(length, digits = 3))
}

# Prior variances the demography samplers invert: normal doubles, whose
# inverses are finite.
check_prior_variances <- function(variances, arg, what) {
  if (min(variances) >= .Machine$double.xmin) return(invisible())
  abort_frontend(paste0("%s `%s` must be at least %s (the smallest normal ",
    "double), not %s: rescale the response or raise the prior's value"),
    what, arg, format(.Machine$double.xmin, digits = 3),
    format(min(variances), digits = 3))
}

response_spread <- function(response) {
  spread <- if (length(response) > 1) stats::sd(response) else NA
  if (is.na(spread) || spread == 0) 1 else spread
}

# `estimate` is the least-squares fit of the response on the design, which
# the starting values share.
resolve_demography_prior <- function(prior, design, response,
                                     random_design = NULL,
                                     group_index = NULL,
                                     estimate = least_squares(design,
                                       response),
                                     engine = "fast") {
  spread <- response_spread(response)
  resolved <- resolve_coefficient_prior(prior, design, mean(response),
    prior$scale * spread, prior$scale * spread)
  residual_variance <- residual_variance_guess(estimate, random_design,
    group_index, spread)
  check_prior_variances(diag(resolved$coefficient_covariance),
    "coefficient_covariance", "the prior variances of")
  resolved$variance_shape <- prior$variance_shape %||% 1
  resolved$variance_rate <- prior$variance_rate %||% residual_variance
  check_prior_variances(resolved$variance_rate, "variance_rate", "the prior's")
  if (!is.null(random_design) &&
        resolve_covariance_family(prior, engine) == "huang_wand") {
    names <- colnames(random_design)
    resolved$random_covariance <- "huang_wand"
    resolved$random_covariance_df <- prior$random_covariance_df %||% 2
    if (resolved$random_covariance_df < 1) {
      abort_frontend(paste0("`random_covariance_df` (%d) must be at least 1 ",
        "for the hierarchical prior of the group-effect covariance: raise it"),
        as.integer(resolved$random_covariance_df))
    }
    resolved$random_sd_scale <- if (is.null(prior$random_sd_scale)) {
      stats::setNames(spread / (2 * column_spread(random_design)), names)
    } else {
      match_prior_mean(prior$random_sd_scale, names, "random_sd_scale")
    }
    resolved$random_sd_transform <- centring_map(random_design)
  } else if (!is.null(random_design)) {
    q <- ncol(random_design)
    names <- colnames(random_design)
    resolved$random_covariance <- "inverse_wishart"
    resolved$random_covariance_df <- prior$random_covariance_df %||% (q + 1)
    if (resolved$random_covariance_df < q) {
      abort_frontend(paste0("`random_covariance_df` (%d) must be at least ",
        "the number of effects per group (%d) for a proper prior: raise it"),
        as.integer(resolved$random_covariance_df), q)
    }
    resolved$random_covariance_scale <- if (is.null(
      prior$random_covariance_scale)) {
      group_information_scale(random_design, group_index, residual_variance)
    } else {
      match_prior_covariance(prior$random_covariance_scale, names,
        "random_covariance_scale")
    }
  }
  resolved
}

# The map T from the effects of `design` with its columns centred (those
# other than an intercept of ones) to the effects of `design` as it stands:
# b = T c, with the intercept at the columns' means in c. The identity
# without an intercept.
centring_map <- function(design) {
  k <- ncol(design)
  columns <- design_column_summaries(design)
  intercept <- which(columns$constant & design[1, ] == 1)[1]
  transform <- diag(k)
  if (!is.na(intercept)) {
    others <- setdiff(seq_len(k), intercept)
    transform[intercept, others] <- -colMeans(design)[others]
  }
  dimnames(transform) <- list(colnames(design), colnames(design))
  transform
}

# The family of the group-effect covariance prior of a fit on `engine`: the
# one the user asked for, or the engine's default. The exact engine has only
# the inverse Wishart.
resolve_covariance_family <- function(prior, engine) {
  family <- prior$random_covariance %||%
    if (engine == "exact") "inverse_wishart" else "huang_wand"
  if (engine == "exact" && family == "huang_wand") {
    abort_frontend(paste0("the exact engine samples the group-effect ",
      "covariance under the inverse-Wishart prior only, not under ",
      "`random_covariance = \"huang_wand\"`: use `engine = \"fast\"`, or ",
      "`random_covariance = \"inverse_wishart\"`"))
  }
  family
}

# The default scale of the group-effect covariance: half the sampling
# covariance of one average group's effects estimated from its own data,
# sigma^2 (W'W / G)^-1 / 2. It is carried along by any reparametrisation of
# the random-effect design (centring a covariate, recoding a factor), so
# that the prior says the same in every one.
group_information_scale <- function(random_design, group_index,
                                    residual_variance) {
  n_groups <- length(unique(group_index))
  scale <- residual_variance * n_groups / 2 *
    chol2inv(chol(crossprod(random_design)))
  scale <- (scale + t(scale)) / 2
  dimnames(scale) <- list(colnames(random_design), colnames(random_design))
  scale
}

# The residual variance the default priors are centred on. For the fixed
# model that of least squares; for the mixed model the variance left when
# every group gets its own effects: the least-squares residuals fitted again
# within each group on the random-effect design, pooled over the groups with
# more observations than effects (without such groups, the least-squares
# residual variance). Without residual degrees of freedom it is the
# response's variance; an exact fit is raised to a millionth of that.
residual_variance_guess <- function(estimate, random_design, group_index,
                                    spread) {
  residuals <- estimate$residuals
  degrees <- estimate$degrees
  variance <- if (degrees > 0) estimate$residual_sum / degrees else spread^2
  if (!is.null(random_design)) {
    within <- group_least_squares(random_design, group_index, residuals)
    if (within$degrees > 0) variance <- within$sum / within$degrees
  }
  max(variance, 1e-6 * spread^2)
}
