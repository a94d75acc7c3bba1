# Records the digests of the fast-engine battery (tests/testthat/
# helper-pinned-fast.R) into tests/testthat/fixtures/pinned-fast-outputs.csv.
# Cases not yet pinned are added and existing rows are kept as they are.
# An existing digest is replaced only with a stated reason: run with
#   R_LIBS=<lib> Rscript tools/record-pinned-fast-outputs.R --replace "<reason>"
# and give the reason in the commit message as well. Never replace digests
# to make a speed-up pass. Run from the repository root against an
# installed package:  R_LIBS=<lib> Rscript tools/record-pinned-fast-outputs.R
library(sylvetra)
for (helper in list.files("tests/testthat", "^helper-.*\\.R$", full.names = TRUE)) {
  source(helper)
}
arguments <- commandArgs(trailingOnly = TRUE)
replace <- length(arguments) >= 1 && identical(arguments[[1]], "--replace")
if (replace && (length(arguments) < 2 || !nzchar(trimws(arguments[[2]])))) {
  stop("--replace needs the reason for replacing the recorded digests")
}
path <- "tests/testthat/fixtures/pinned-fast-outputs.csv"
recorded <- if (file.exists(path) && !replace) {
  utils::read.csv(path, stringsAsFactors = FALSE)
}
cases <- pinned_fast_cases()
new_cases <- setdiff(names(cases), recorded$case)
if (length(new_cases) == 0) {
  cat("nothing new to record\n")
} else {
  rows <- pinned_fast_digests(cases[new_cases], threads = 1L)
  # The draws do not depend on the threads: a case that differs on two
  # threads is a defect to fix, not a digest to record.
  on_two <- pinned_fast_digests(cases[new_cases], threads = 2L)
  if (!identical(rows, on_two)) stop("the draws differ on 1 and 2 threads")
  utils::write.csv(rbind(recorded, rows), path, row.names = FALSE)
  if (replace) cat("replaced every digest:", arguments[[2]], "\n")
  cat(sprintf("recorded %d new cases\n", length(new_cases)))
}
