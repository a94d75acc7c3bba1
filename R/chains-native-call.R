# The native-call contract of a model and the one function that calls a
# model's compiled sampler through it.
#
# A model declares the arguments of its entry points once
# (model_native_contract() in R/model-<name>.R): each argument's native
# name, storage type, role, size as a function of the counts and, for
# what the caller gives, the name the caller gives it by and how it is
# checked. The exact routine takes the arguments through .C in the order
# of the table; the fast one takes them through .Call as a list under the
# same names, with the number of threads.

# One argument of a sampler's entry points.
# `role`: "setting" (iterations, thinning, burn_in, seed, verbose: the
#   caller's, checked by the run settings), "count" (a count of the data,
#   `value(counts)`), "input" (the caller's value, `from`), "start" (an
#   array of `size(counts)` the routine fills, of which the caller gives the
#   first row, `from`), "output" (an array of `size(counts)` the routine
#   fills) or "option" (an argument of the fast routine alone,
#   `value(inputs, engine)`, left out when NULL).
# `check`: how the caller's value is checked, "design" (a numeric matrix,
#   whose rows, when `size` gives them, are checked once the counts are
#   known), "count" (a whole number >= 0 that sets a count), "finite",
#   "covariance", "positive", or "model" (by the model's own validation).
#   A start is checked as its first row. A design of `min_rows` has at
#   least that many rows.
# `first_row_only`: the fast routine takes the start row alone and builds
#   the array itself.
native_argument <- function(name, type, role, size = NULL, from = name,
                            check = "model", value = NULL,
                            first_row_only = FALSE, min_rows = 0L) {
  list(name = name, type = type, role = role, size = size, from = from,
    check = check, value = value, first_row_only = first_row_only,
    min_rows = min_rows)
}

# The rows every sampler's table has: the run length first (in the exact
# routines' order) and the coefficients' normal prior.
run_length_arguments <- function() {
  list(native_argument("iterations", "integer", "setting"),
    native_argument("thinning", "integer", "setting"),
    native_argument("burn_in", "integer", "setting"))
}

coefficient_prior_arguments <- function() {
  list(native_argument("coefficient_prior_mean", "double", "input",
      function(k) k$p, from = "prior_mean", check = "finite"),
    native_argument("coefficient_prior_covariance", "double", "input",
      function(k) c(k$p, k$p), from = "prior_covariance",
      check = "covariance"))
}

# The normal residuals' inverse gamma prior of the demography models.
variance_prior_arguments <- function() {
  list(native_argument("variance_prior_shape", "double", "input",
      function(k) 1L, from = "prior_shape", check = "positive"),
    native_argument("variance_prior_rate", "double", "input",
      function(k) 1L, from = "prior_rate", check = "positive"))
}

# The terms of a sampler with group effects: their counts, the 0-based
# groups of each unit in each term and the terms' designs, term after term
# in one flat vector.
term_arguments <- function() {
  list(native_argument("n_terms", "integer", "count",
      value = function(k) k$terms),
    native_argument("term_effects", "integer", "count",
      value = function(k) k$q),
    native_argument("term_groups", "integer", "input"),
    native_argument("term_index", "integer", "input"),
    native_argument("term_design", "double", "option", from = "term_designs",
      value = function(inputs, engine) {
        unlist(inputs$term_designs, use.names = FALSE)
      }))
}

# The covariance prior of every term, flat as the terms' designs: the
# family (1 for Huang and Wand's), nu, and the inverse Wishart's scales or
# the half-t scales and transforms, the other family's parts empty.
covariance_prior_arguments <- function() {
  prior_part <- function(name, hierarchical) {
    native_argument(name, "double", "option", from = "covariance_prior",
      value = function(inputs, engine) {
        if (inputs$hierarchical == hierarchical) {
          inputs$covariance_prior_parts[[name]]
        } else {
          double()
        }
      })
  }
  list(native_argument("covariance_prior_family", "integer", "option",
      from = "covariance_prior",
      value = function(inputs, engine) as.integer(inputs$hierarchical)),
    native_argument("covariance_prior_df", "double", "option",
      from = "covariance_prior",
      value = function(inputs, engine) inputs$covariance_prior_parts$df),
    prior_part("covariance_prior_scale", FALSE),
    prior_part("sd_prior_scale", TRUE),
    prior_part("sd_prior_transform", TRUE))
}

# A model's contract: its two routines, its arguments in the order of the
# exact routine, `counts(inputs)` (the named counts the sizes are
# functions of, from the checked designs and counts, `n_retained` added by
# the caller), `validate(inputs, counts, engine)` (the model's checks that
# no row of the table expresses; returns the inputs, amended), the outputs
# returned, by name and in order, `result(outputs, inputs, counts)`
# (the model's last touches to them) and `chain(outputs, inputs)`, what a
# chain of a fit keeps of them (`inputs` as the caller gave them).
native_contract <- function(exact, fast, arguments, counts, validate,
                            returns, result = function(outputs, inputs,
                                                       counts) outputs,
                            chain = function(outputs, inputs) outputs) {
  names(arguments) <- vapply(arguments, `[[`, character(1), "name")
  structure(list(exact = exact, fast = fast, arguments = arguments,
    counts = counts, validate = validate, returns = returns,
    result = result, chain = chain), class = "sylvetra_native_contract")
}

# The contract of the model `model` (a fit, its parts, a contract or the
# model's registered name).
native_contract_of <- function(model) {
  if (inherits(model, "sylvetra_native_contract")) return(model)
  if (is.character(model)) {
    model <- structure(list(), class = model_classes(model))
  }
  model_native_contract(model)
}

# The function that runs the sampler of the model registered as `model`,
# for run_chains(). It holds the model's name alone, so that a worker
# process it is sent to builds the contract, and finds the routines, in its
# own session, and keeps of the outputs what a chain of a fit keeps.
native_sampler <- function(model) {
  force(model)
  function(...) {
    contract <- native_contract_of(model)
    contract$chain(run_native_model(contract, ...), list(...))
  }
}

# The run settings in the sampler's terms.
native_setting_names <- c(iter = "iterations", burnin = "burn_in",
  thin = "thinning")

# Calls the sampler of `model` with the caller's arguments `...` (by the
# names of the contract's `from`), after checking every one of them, and
# returns its outputs by name. `engine` picks the exact or the fast
# routine; `threads` is the number of threads the fast one may use.
run_native_model <- function(model, ..., engine = "exact", threads = 1L) {
  contract <- native_contract_of(model)
  inputs <- list(...)
  check_native_names(contract, names(inputs) %||% rep("", length(inputs)))
  settings <- resolve_settings(inputs$iterations, inputs$burn_in,
    inputs$thinning, arguments = native_setting_names)
  seed <- check_seed(inputs$seed)
  verbose <- check_verbose(inputs$verbose %||% 0L)
  engine <- check_engine(engine)
  threads <- check_threads(threads)
  arguments <- contract$arguments
  given <- Filter(function(a) a$role %in% c("input", "start"), arguments)
  for (a in Filter(function(a) a$check %in% c("design", "count"), given)) {
    inputs[[a$from]] <- switch(a$check,
      design = check_design(inputs[[a$from]], a$from),
      count = check_whole(inputs[[a$from]], a$from, minimum = 0))
    if (a$check == "design" && nrow(inputs[[a$from]]) < a$min_rows) {
      abort_argument(a$from, sprintf("a matrix with at least %s row%s",
        if (a$min_rows == 1) "one" else a$min_rows,
        if (a$min_rows == 1) "" else "s"))
    }
  }
  counts <- c(contract$counts(inputs), n_retained = settings$n_retained)
  for (a in given) {
    size <- if (is.function(a$size)) a$size(counts)
    if (a$role == "start") size <- start_row_size(size)
    inputs[[a$from]] <- check_native_input(inputs[[a$from]], a, size)
  }
  inputs <- contract$validate(inputs, counts, engine)
  values <- list(iterations = settings$iter, thinning = settings$thin,
    burn_in = settings$burnin, seed = seed, verbose = verbose)
  native <- lapply(arguments, function(a) {
    value <- switch(a$role,
      setting = values[[a$name]],
      count = a$value(counts),
      input = inputs[[a$from]],
      start = start_array(inputs[[a$from]], a$size(counts),
        first_row_only = a$first_row_only && engine == "fast"),
      output = zeros(a$size(counts)),
      option = if (engine == "fast") a$value(inputs, engine))
    if (!is.null(value)) storage.mode(value) <- a$type
    value
  })
  native <- native[!vapply(native, is.null, logical(1))]
  # Both through do.call(): R CMD check would otherwise try to match the
  # routine, a field of the contract, with its registration.
  result <- if (engine == "exact") {
    do.call(.C, c(list(contract$exact), native, NAOK = TRUE))
  } else {
    do.call(.Call, list(contract$fast, native, threads))
  }
  contract$result(result[contract$returns], inputs, counts)
}

# The size of the first row of an array of `size` (one element of a
# vector).
start_row_size <- function(size) {
  if (length(size) > 1) size[-1] else 1L
}

# The caller's value `x` of argument `a`, checked as the table says, with
# `size` its expected dimensions.
check_native_input <- function(x, a, size) {
  switch(a$check,
    design = {
      if (length(size) > 0 && !is.na(size[1]) && nrow(x) != size[1]) {
        abort_argument(a$from, sprintf("a matrix with %d rows, not %d",
          size[1], nrow(x)))
      }
      x
    },
    count = x,
    finite = check_finite_numeric(x, a$from, length = prod(size)),
    # A covariance of k x k is stored as a row of k^2 elements.
    covariance = check_covariance(x, a$from, if (length(size) == 2) {
      size[1]
    } else {
      as.integer(round(sqrt(prod(size))))
    }),
    positive = check_positive(x, a$from),
    model = x,
    stop(sprintf("no check is called \"%s\"", a$check), call. = FALSE))
}

# An array of `size` with its first row set to `start`; with
# `first_row_only`, the first row alone, as an array of one row.
start_array <- function(start, size, first_row_only = FALSE) {
  if (first_row_only) size[1] <- 1L
  result <- zeros(size)
  row_length <- prod(start_row_size(size))
  if (size[1] > 0 && row_length > 0) {
    result[seq(1, by = size[1], length.out = row_length)] <- start
  }
  result
}

# Zeros of dimensions `size`: a vector for one dimension.
zeros <- function(size) {
  if (length(size) == 1) double(size) else array(0, size)
}

# Stops unless every argument is named and one the contract takes.
check_native_names <- function(contract, given) {
  takes <- c(unname(native_setting_names), "seed", "verbose",
    vapply(Filter(function(a) a$role != "count", contract$arguments),
      `[[`, character(1), "from"))
  unknown <- given[!given %in% takes]
  if (length(unknown) > 0) {
    abort_frontend("the sampler takes no argument %s; it takes %s",
      paste0("`", unknown, "`", collapse = ", "),
      paste0("`", unique(takes), "`", collapse = ", "))
  }
}

# The coefficient draws named by the columns of the design, the `result`
# of every model's contract.
name_coefficient_draws <- function(outputs, inputs, counts) {
  colnames(outputs$coefficient_draws) <- colnames(inputs$design_matrix)
  outputs
}
