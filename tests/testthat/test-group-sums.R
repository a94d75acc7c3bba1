# The shared per-group sums of the mixed model, as set-up reads them: each
# group's sums of products, added in row order from 0 (the bits of
# rowsum() on the products), rows outside every group left out.

test_that("every per-group sum is the rowsum() of its products, group by group", {
  set.seed(5)
  n <- 400L
  n_groups <- 7L
  index <- sample(setdiff(0:6, 3L), n, replace = TRUE)
  index[c(3, 9)] <- c(-1L, n_groups)
  x <- cbind(1, rnorm(n), runif(n))
  w <- cbind(1, rnorm(n))
  r <- rnorm(n, sd = 10)
  sums <- sylvetra:::group_sums(index, n_groups, w, r, x,
    c("xtx", "xtw", "wtw", "xtr", "wtr", "rtr"))
  group <- factor(index, levels = 0:6)
  kept <- !is.na(group)
  by_group <- function(left, right) {
    products <- do.call(cbind, lapply(seq_len(ncol(right)), function(l) {
      left * right[, l]
    }))
    sums <- rowsum(products[kept, , drop = FALSE], group[kept], reorder = TRUE)
    full <- matrix(0, n_groups, ncol(products))
    full[as.integer(rownames(sums)) + 1L, ] <- sums
    full
  }
  expected <- list(xtx = by_group(x, x), xtw = by_group(x, w),
    wtw = by_group(w, w), xtr = by_group(x, cbind(r)),
    wtr = by_group(w, cbind(r)), rtr = by_group(cbind(r), cbind(r)))
  expect_identical(names(sums), names(expected))
  for (name in names(expected)) {
    expect_identical(sums[[name]], expected[[name]], label = name)
  }
  expect_identical(sums$wtw[4, ], c(0, 0, 0, 0))
})

test_that("the per-group sums refuse what they cannot form", {
  w <- matrix(1, 4, 1)
  cases <- list(
    list(list(0:3, 4L, w, rep(1, 4), NULL, "xtw"), "needs the design"),
    list(list(0:3, 4L, w, rep(1, 4), NULL, "wxt"), "no sum named"),
    list(list(0:3, 4L, w, rep(1, 4), NULL, c("wtw", "wtw")), "twice"),
    list(list(0:2, 4L, w, rep(1, 4), NULL, "wtw"), "same rows"))
  for (case in cases) {
    expect_error(do.call(sylvetra:::group_sums, case[[1]]), case[[2]],
      fixed = TRUE)
  }
})
