# The grouping component: the random-effect terms of a formula, each a
# design W_k, a grouping factor and a covariance Omega_k of its own. A
# component is a list of terms; what a model with group effects needs of
# them (the term designs of the data and of new data, the sparse Z, the
# effects of new groups, the covariance summaries, ranef(), VarCorr() and
# tidy()'s rows, the default prior per term) is written here once, for any
# model that takes such terms.
#
# A term is a list with `group` (the grouping factor's name as written,
# such as "site:plot"), `label` (unique among the terms: lme4's names
# "g", "g.1", ... for terms sharing a factor), `expression`, `levels`,
# `columns` (the effects' names) and the fields that rebuild its design
# for new data (`random_terms`, `xlevels`, `contrasts`). The data of a
# component are `index` (n x K, 0-based groups) and `designs` (one n x q_k
# matrix per term).

# The terms `bars` (from find_bars()) read in `model_frame`.
grouping_component <- function(bars, model_frame, formula) {
  parts <- lapply(bars, grouping_parts, model_frame = model_frame,
    formula = formula)
  groups <- vapply(parts, function(part) part$fields$group_name,
    character(1))
  labels <- make.unique(groups, sep = ".")
  terms <- Map(function(part, label) {
    fields <- part$fields
    list(group = fields$group_name, label = label,
      expression = fields$group_expression, levels = fields$group_levels,
      columns = colnames(part$data$random_design),
      random_terms = fields$random_terms, xlevels = fields$random_xlevels,
      contrasts = fields$random_contrasts)
  }, parts, labels)
  index <- vapply(parts, function(part) part$data$group_index,
    integer(nrow(model_frame)))
  index <- matrix(index, nrow(model_frame), length(parts))
  list(terms = unname(terms),
    data = list(index = index,
      designs = lapply(parts, function(part) part$data$random_design)))
}

# The terms' labels, quoted and joined, as a fit's label names them.
grouping_labels <- function(terms) {
  paste0("`", vapply(terms, `[[`, character(1), "label"), "`",
    collapse = ", ")
}

grouping_sizes <- function(terms) {
  list(q = vapply(terms, function(term) length(term$columns), integer(1)),
    groups = vapply(terms, function(term) length(term$levels), integer(1)))
}

# The methods both models with terms share, written once: the draws of a
# chain's group effects named by term, the values a draw keeps and the
# parameters it counts beyond the model's own, and the linear predictor
# X beta + Z b of the fit's units `units` for the draws `draws`.
grouping_effect_draws <- function(fit, k) {
  draws <- fit$chains[[k]]$effect_draws
  colnames(draws) <- grouping_effect_names(fit$grouping)
  draws
}

grouping_values_per_draw <- function(terms) {
  sizes <- grouping_sizes(terms)
  sum(sizes$q^2) + sum(sizes$q * sizes$groups)
}

grouping_n_parameters <- function(terms) {
  q <- grouping_sizes(terms)$q
  sum(q * (q + 1L) / 2L)
}

grouping_linear_predictor <- function(fit, draws, units) {
  data <- fit$sampler_data
  z <- grouping_sparse_design(fit$grouping, data$term_index,
    data$term_designs, units)
  result <- draws$coefficients %*% t(data$design[units, , drop = FALSE]) +
    as.matrix(Matrix::tcrossprod(draws$effects, z))
  dimnames(result) <- NULL
  result
}

# The names of the effects' columns of every term, in the sampler's order:
# term after term, within a term effect after effect, groups fastest.
grouping_effect_names <- function(terms) {
  names <- unlist(lapply(terms, function(term) {
    sprintf("r_%s[%s,%s]", term$group,
      rep(term$levels, times = length(term$columns)),
      rep(term$columns, each = length(term$levels)))
  }))
  make.unique(names, sep = ".")
}

# The sparse n x E matrix Z of the rows `units`, columns in the order of
# grouping_effect_names(); a row whose group is NA (a new group) is zero.
grouping_sparse_design <- function(terms, index, designs,
                                   units = seq_len(nrow(index))) {
  sizes <- grouping_sizes(terms)
  offsets <- cumsum(c(0L, sizes$q * sizes$groups))
  rows <- list()
  cols <- list()
  values <- list()
  for (k in seq_along(terms)) {
    g <- index[units, k]
    known <- which(!is.na(g))
    for (j in seq_len(sizes$q[k])) {
      rows[[length(rows) + 1]] <- known
      cols[[length(cols) + 1]] <- offsets[k] + (j - 1L) * sizes$groups[k] +
        g[known] + 1L
      values[[length(values) + 1]] <- designs[[k]][units[known], j]
    }
  }
  Matrix::sparseMatrix(i = unlist(rows), j = unlist(cols),
    x = unlist(values), dims = c(length(units), offsets[length(offsets)]))
}

# The designs and 0-based group indices (NA for a group the fit has not
# seen) of the terms `which` for the rows of `newdata`.
grouping_new_data <- function(terms, newdata, environment,
                              which = seq_along(terms)) {
  designs <- lapply(terms, function(term) NULL)
  index <- matrix(NA_integer_, nrow(newdata), length(terms))
  values <- vector("list", length(terms))
  for (k in which) {
    term <- terms[[k]]
    required_variables(term$expression, names(newdata), environment,
      paste0("`newdata` has no grouping variable %s (or leave its term ",
        "out with `random_effects`)"))
    frame <- model_newdata(newdata, term$random_terms, term$xlevels,
      environment)
    designs[[k]] <- new_design(term$random_terms, frame, term$xlevels,
      term$contrasts)
    group <- as.character(group_values(term$expression, newdata,
      environment))
    values[[k]] <- group
    index[, k] <- match(group, term$levels) - 1L
  }
  list(designs = designs, index = index, groups = values)
}

# The terms chosen by `random_effects` (TRUE, FALSE or the labels or
# grouping factors of some of `terms`), as their positions.
grouping_choice <- function(terms, random_effects) {
  if (isTRUE(random_effects)) return(seq_along(terms))
  if (isFALSE(random_effects)) return(integer())
  labels <- vapply(terms, `[[`, character(1), "label")
  groups <- vapply(terms, `[[`, character(1), "group")
  if (!is.character(random_effects) || anyNA(random_effects) ||
        !all(random_effects %in% c(labels, groups))) {
    abort_argument("random_effects", paste0("TRUE, FALSE or names of the ",
      "fit's random-effect terms (", paste0("\"", unique(c(groups, labels)),
        "\"", collapse = ", "), ")"))
  }
  which(labels %in% random_effects | groups %in% random_effects)
}

# Draw x q matrices of the effects of every new level `levels` of a term,
# from N(0, Omega) of each draw; `covariance` holds one q x q matrix per
# row.
grouping_new_effects <- function(levels, covariance, q) {
  roots <- lapply(seq_len(nrow(covariance)), function(d) {
    chol(matrix(covariance[d, ], q, q))
  })
  lapply(stats::setNames(nm = levels), function(level) {
    drawn <- vapply(roots, function(root) drop(crossprod(root,
      stats::rnorm(q))), double(q))
    t(matrix(drawn, q))
  })
}

# The draws of the term covariances (per term its q x q matrix,
# column-major) of every term, one matrix of draws per term.
grouping_covariance_draws <- function(terms, draws) {
  sizes <- grouping_sizes(terms)
  offsets <- cumsum(c(0L, sizes$q^2))
  lapply(seq_along(terms), function(k) {
    draws[, offsets[k] + seq_len(sizes$q[k]^2), drop = FALSE]
  })
}

# A term's covariance draws as standard deviations `sd_<label>__<effect>`
# and correlations `cor_<label>__<effect>__<effect>`.
grouping_covariance_summaries <- function(term, covariance) {
  terms <- term$columns
  q <- length(terms)
  column <- function(row, col) (col - 1) * q + row
  sds <- sqrt(covariance[, column(seq_len(q), seq_len(q)), drop = FALSE])
  colnames(sds) <- sprintf("sd_%s__%s", term$label, terms)
  pairs <- which(upper.tri(diag(q)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  cors <- matrix(0, nrow(covariance), nrow(pairs))
  for (k in seq_len(nrow(pairs))) {
    cors[, k] <- covariance[, column(pairs[k, 1], pairs[k, 2])] /
      (sds[, pairs[k, 1]] * sds[, pairs[k, 2]])
  }
  colnames(cors) <- sprintf("cor_%s__%s__%s", term$label, terms[pairs[, 1]],
    terms[pairs[, 2]])
  cbind(sds, cors)
}

# Every term's summaries side by side.
grouping_summaries <- function(terms, draws) {
  do.call(cbind, Map(grouping_covariance_summaries, terms,
    grouping_covariance_draws(terms, draws)))
}

# ranef(): one data frame per grouping factor, its levels by the effects
# of every term on it; `means` holds the posterior mean of every effect in
# the order of grouping_effect_names().
grouping_ranef <- function(terms, means) {
  sizes <- grouping_sizes(terms)
  offsets <- cumsum(c(0L, sizes$q * sizes$groups))
  blocks <- lapply(seq_along(terms), function(k) {
    matrix(means[offsets[k] + seq_len(sizes$q[k] * sizes$groups[k])],
      sizes$groups[k], dimnames = list(terms[[k]]$levels,
        terms[[k]]$columns))
  })
  groups <- vapply(terms, `[[`, character(1), "group")
  result <- lapply(stats::setNames(nm = unique(groups)), function(group) {
    effects <- do.call(cbind, blocks[groups == group])
    colnames(effects) <- make.unique(colnames(effects), sep = ".")
    as.data.frame(effects, optional = TRUE)
  })
  result
}

# The covariance matrix of the effects `names` from the draws' `summaries`
# (their standard deviations, then the correlations of the upper triangle,
# one column each): built from the summaries' means rather than averaged
# over the draws, so that stddev and correlation are its sqrt(diag()) and
# cov2cor(), as in lme4.
summarised_covariance <- function(summaries, names) {
  q <- length(names)
  stddev <- stats::setNames(colMeans(summaries[, seq_len(q), drop = FALSE]),
    names)
  correlation <- diag(q)
  correlation[upper.tri(correlation)] <- colMeans(summaries[, -seq_len(q),
    drop = FALSE])
  correlation[lower.tri(correlation)] <- t(correlation)[lower.tri(
    correlation)]
  dimnames(correlation) <- list(names, names)
  covariance <- correlation * outer(stddev, stddev)
  attr(covariance, "stddev") <- stddev
  attr(covariance, "correlation") <- correlation
  covariance
}

# VarCorr(): one matrix per term, built from the posterior means of the
# standard deviations and correlations as for one term.
grouping_varcorr <- function(terms, draws, sigma) {
  covariances <- grouping_covariance_draws(terms, draws)
  matrices <- Map(function(term, covariance) {
    summarised_covariance(grouping_covariance_summaries(term, covariance),
      term$columns)
  }, terms, covariances)
  names(matrices) <- vapply(terms, `[[`, character(1), "label")
  structure(matrices, sc = sigma, useSc = TRUE,
    class = c("VarCorr.sylvetra", "VarCorr.merMod"))
}

# tidy()'s "ran_pars" rows of every term.
grouping_tidy_rows <- function(terms, draws) {
  Map(function(term, covariance) {
    summaries <- grouping_covariance_summaries(term, covariance)
    names <- sub(paste0("_", term$label, "__"), "__", colnames(summaries),
      fixed = TRUE)
    names <- sub("^(cor__.*?)__", "\\1.", names, perl = TRUE)
    tidy_rows("ran_pars", term$label, names, summaries)
  }, terms, grouping_covariance_draws(terms, draws))
}

# The default prior of every term's covariance, as for one term: Huang and
# Wand's (scales from the response's and the design's spread, the
# centring map) or the inverse Wishart (the unit-information scale); each
# with the fields of a one-term prior and the term's label.
grouping_priors <- function(prior, terms, designs, index, response,
                            residual_variance, engine) {
  family <- resolve_covariance_family(prior, engine)
  spread <- response_spread(response)
  term_covariance_priors(prior, terms, designs, family,
    default_sd_scale = function(k, design) {
      spread / (2 * column_spread(design))
    },
    default_covariance_scale = function(k, design) {
      group_information_scale(design, index[, k], residual_variance)
    })
}

# Each term's covariance prior of the family `family`, the user's scales
# where `prior` gives them, else the model's defaults
# `default_sd_scale(k, design)` (Huang and Wand's A) and
# `default_covariance_scale(k, design)` (the inverse Wishart's S).
term_covariance_priors <- function(prior, terms, designs, family,
                                   default_sd_scale,
                                   default_covariance_scale) {
  lapply(seq_along(terms), function(k) {
    design <- designs[[k]]
    names <- colnames(design)
    q <- ncol(design)
    if (family == "huang_wand") {
      df <- prior$random_covariance_df %||% 2
      if (df < 1) {
        abort_frontend(paste0("`random_covariance_df` (%d) must be at ",
          "least 1 for the hierarchical prior of the group-effect ",
          "covariance: raise it"), as.integer(df))
      }
      return(list(label = terms[[k]]$label, random_covariance = family,
        random_covariance_df = df,
        random_sd_scale = if (is.null(prior$random_sd_scale)) {
          stats::setNames(default_sd_scale(k, design), names)
        } else {
          match_prior_mean(prior$random_sd_scale, names, "random_sd_scale")
        },
        random_sd_transform = centring_map(design)))
    }
    df <- prior$random_covariance_df %||% (q + 1)
    if (df < q) {
      abort_frontend(paste0("`random_covariance_df` (%d) must be at least ",
        "the number of effects per group of every term (%d for `%s`) for a ",
        "proper prior: raise it"), as.integer(df), q, terms[[k]]$label)
    }
    list(label = terms[[k]]$label, random_covariance = family,
      random_covariance_df = df,
      random_covariance_scale = if (is.null(prior$random_covariance_scale)) {
        default_covariance_scale(k, design)
      } else {
        match_prior_covariance(prior$random_covariance_scale, names,
          "random_covariance_scale")
      })
  })
}
