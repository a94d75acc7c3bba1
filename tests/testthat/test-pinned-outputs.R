# Every output array of a fixed battery of runs, pinned bit for bit. A
# speed-up must keep this green; the digests are never re-recorded to make
# a change pass (tools/record-pinned-outputs.R only adds new cases).

test_that("the outputs of the pinned battery are unchanged, bit for bit", {
  skip_if_not_installed("digest")
  recorded <- utils::read.csv(test_path("fixtures", "pinned-outputs.csv"),
    stringsAsFactors = FALSE)
  current <- pinned_digests()
  merged <- merge(recorded, current, by = c("case", "output"), all = TRUE,
    suffixes = c("_recorded", "_current"))
  expect_false(anyNA(merged$digest_current), label = "every recorded case still runs")
  changed <- merged[merged$digest_recorded != merged$digest_current, c("case", "output")]
  expect_identical(nrow(changed), 0L,
    label = paste("changed outputs:", paste(changed$case, changed$output, collapse = "; ")))
})
