# Runs tests/testthat against the installed package and prints a closing
# line "N passed, N failed"; the exit status is 1 on any failure or error.
library(testthat)
library(sylvetra)

# As under devtools::test(): snapshot tests and skip_on_cran() tests run.
Sys.setenv(NOT_CRAN = "true")

results <- as.data.frame(test_dir("testthat", package = "sylvetra",
  load_package = "installed", reporter = ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
skipped <- sum(results$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
