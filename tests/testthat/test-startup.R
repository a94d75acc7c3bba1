# What loading the package and fitting costs in namespaces, checked in a
# fresh R process: heavy packages load only when a method needs them, and
# the generics users call still reach the fits.

test_that("library() loads no heavy namespace and the generics still reach the fits", {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(sylvetra)",
    "heavy <- c('posterior', 'lme4', 'bayesplot', 'future', 'future.apply',",
    "  'progressr', 'tibble', 'generics')",
    "cat('attach:', intersect(heavy, loadedNamespaces()), '\\n')",
    "options(warn = -1)",
    "fixed <- demography(growth ~ dbh, data = tree_growth, chains = 1,",
    "  iter = 100, seed = 1, progress = FALSE)",
    "mixed <- demography(growth ~ dbh + (1 | plot), data = tree_growth,",
    "  chains = 1, iter = 100, seed = 1, progress = FALSE)",
    "cat('lme4:', 'lme4' %in% loadedNamespaces(), '\\n')",
    "cat('fits load:', intersect(c('posterior', 'future', 'future.apply'),",
    "  loadedNamespaces()), '\\n')",
    "cat('loo:', class(suppressWarnings(loo(fixed)))[1], '\\n')",
    "cat('fixef:', length(fixef(mixed)), '\\n')",
    "cat('predict:', dim(posterior_predict(fixed, seed = 1)), '\\n')",
    "suppressPackageStartupMessages(library(posterior))",
    "cat('draws:', class(as_draws_df(mixed))[1], class(as_draws(mixed))[1], '\\n')"),
    script)
  output <- system2(file.path(R.home("bin"), "Rscript"),
    c("--vanilla", script), stdout = TRUE, stderr = TRUE)
  expect_identical(trimws(output), c("attach:", "lme4: FALSE",
    "fits load:", "loo: psis_loo",
    "fixef: 2", "predict: 50 370", "draws: draws_df draws_array"))
})
