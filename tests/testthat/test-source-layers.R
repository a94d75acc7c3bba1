# The compiled core is arranged by layer, one prefix per layer; a layer
# includes only the headers of the layers below it. The samplers' entry
# points sit above the engines, in boundary_entry_points.cpp. A check of the
# sources, where the tests run beside them.

test_that("each layer of the compiled core includes only the layers below", {
  src <- test_path("..", "..", "src")
  skip_if_not(file.exists(file.path(src, "init.cpp")),
    "the package sources are not here")
  includes <- function(file) {
    lines <- grep('^#include "', readLines(file.path(src, file)), value = TRUE)
    sub('^#include "([^"]+)".*$', "\\1", lines)
  }
  # The prefixes each layer may include (sylvetra.h, the package header
  # that brings in R and the matrix library, is open to all but the kit's
  # thread-safe headers). The kit and the run frame build on it alone.
  allowed <- list(
    kit = c("kit_", "sylvetra.h"),
    frame = c("frame_", "sylvetra.h"),
    exact = c("exact_", "frame_", "kit_", "sylvetra.h"),
    fast = c("fast_", "frame_", "kit_", "sylvetra.h"),
    setup = c("kit_", "frame_", "sylvetra.h"),
    post = c("post_", "kit_", "frame_", "sylvetra.h"),
    boundary = c("exact_", "fast_", "frame_", "sylvetra.h")
  )
  files <- list.files(src, pattern = "\\.(cpp|h)$")
  for (layer in names(allowed)) {
    members <- files[startsWith(files, paste0(layer, "_"))]
    expect_gt(length(members), 0)
    for (file in members) {
      headers <- includes(file)
      fits <- vapply(headers, function(h) any(startsWith(h, allowed[[layer]])),
        logical(1))
      expect(all(fits), sprintf("%s includes %s", file,
        paste(headers[!fits], collapse = ", ")))
    }
  }
  # Worker threads run the kit's blocks and per-unit terms: no R there.
  for (file in c("kit_blocks.h", "kit_loss_terms.h", "kit_algebra.h",
    "kit_group_sums.h")) {
    code <- readLines(file.path(src, file))
    expect_false(any(grepl('^#include ("sylvetra.h"|<R)', code)), label = file)
  }
  # The package header declares no function or class of its own: the run
  # frame's are in frame_run.h, the kit's in kit_numerical.h.
  code <- readLines(file.path(src, "sylvetra.h"))
  expect_identical(grep("^[^/#]*\\(|^(class|struct) ", code, value = TRUE),
    character(0))
  # The samplers' registered entry points are defined in one file.
  entries <- paste0("^extern \"C\" \\w+ (fast_)?",
    "(deforestation|demography_fixed|demography_mixed)\\(")
  defines <- vapply(files, function(file) {
    any(grepl(entries, readLines(file.path(src, file))))
  }, logical(1))
  expect_identical(names(which(defines)), "boundary_entry_points.cpp")
  expect_setequal(
    files[!grepl("^(kit|frame|exact|fast|setup|post|boundary)_", files)],
    c("init.cpp", "sylvetra.h"))
})
