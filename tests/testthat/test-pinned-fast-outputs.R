# Every output array of a fixed battery of fast-engine runs, pinned bit for
# bit on one and on two threads. The digests are re-recorded
# (tools/record-pinned-fast-outputs.R) only with a stated reason, never to
# make a change pass.

test_that("the outputs of the pinned fast battery are unchanged on 1 and 2 threads", {
  skip_if_not_installed("digest")
  recorded <- utils::read.csv(test_path("fixtures", "pinned-fast-outputs.csv"),
    stringsAsFactors = FALSE)
  expect_setequal(unique(recorded$case), names(pinned_fast_cases()))
  for (threads in 1:2) {
    current <- pinned_fast_digests(threads = threads)
    merged <- merge(recorded, current, by = c("case", "output"), all = TRUE,
      suffixes = c("_recorded", "_current"))
    expect_false(anyNA(merged$digest_current),
      label = sprintf("every recorded case still runs on %d threads", threads))
    expect_false(anyNA(merged$digest_recorded),
      label = sprintf("every output on %d threads is recorded", threads))
    changed <- merged[merged$digest_recorded != merged$digest_current,
      c("case", "output")]
    expect_identical(nrow(changed), 0L, label = sprintf(
      "changed outputs on %d threads: %s", threads,
      paste(changed$case, changed$output, collapse = "; ")))
  }
})
