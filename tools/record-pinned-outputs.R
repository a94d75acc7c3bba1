# Records the digests of cases that are not yet pinned; existing rows are
# kept as they are. Run from the repository root against an installed
# package:  R_LIBS=<lib> Rscript tools/record-pinned-outputs.R
library(sylvetra)
for (helper in list.files("tests/testthat", "^helper-.*\\.R$", full.names = TRUE)) {
  source(helper)
}
path <- "tests/testthat/fixtures/pinned-outputs.csv"
recorded <- if (file.exists(path)) utils::read.csv(path, stringsAsFactors = FALSE) else NULL
cases <- pinned_cases()
new_cases <- setdiff(names(cases), recorded$case)
if (length(new_cases) == 0) {
  cat("nothing new to record\n")
} else {
  rows <- rbind(recorded, pinned_digests(cases[new_cases]))
  utils::write.csv(rows, path, row.names = FALSE)
  cat(sprintf("recorded %d new cases\n", length(new_cases)))
}
