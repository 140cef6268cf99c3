# Results of the fit: bit-for-bit agreement with the plain R transcription,
# worked examples whose values are known by hand, and the handling of empty
# classes, unusable items and two-feature groups.

test_that("the fit equals the plain R transcription bit for bit", {
  seeds <- 1:200
  seen <- list()
  for (seed in seeds) {
    args <- rnd_fit_input(seed)
    both <- ref_fit_both(args)
    expect_identical(both$native, both$ref, label = sprintf("fit, seed %d", seed))
    n_items <- nrow(args$item_data)
    seen[[seed]] <- c(
      n_outer_0 = args$n_outer == 0L, n_outer_1 = args$n_outer == 1L,
      n_outer_3 = args$n_outer == 3L, n_inner_0 = args$n_inner == 0L,
      no_items = n_items == 0L,
      p_wider = ncol(args$p) > n_items,
      labels_longer = length(args$tissue_label) > n_items,
      half_label = any(args$tissue_label %% 1 != 0),
      nan_coords = anyNA(args$bin_coords),
      two_features = any(table(args$group_label) == 2L),
      nan_memberships = anyNA(both$ref$p))
  }
  # The sample must keep reaching the cases that matter.
  reached <- Reduce(`|`, seen)
  expect_true(all(reached), label = paste(names(reached)[!reached], collapse = ", "))
})

# One feature, one class, two items in bins 0 and 1 at coordinates 0 and 1.
two_bin_fit <- function(...) {
  args <- list(item_data = matrix(0, 2, 1), tissue_label = c(0, 0),
               group_label = 1, kernel_precision = matrix(1), p = matrix(1, 1, 2),
               alpha = 1, n_outer = 1L, n_inner = 0L, n_classes = 1L,
               bin_index = matrix(c(0, 1), 2), bin_coords = matrix(c(0, 1), 2),
               n_bins = 2L)
  utils::modifyList(args, list(...))
}

test_that("two bins one unit apart smooth to (1 + exp(-0.5)) / 2", {
  args <- two_bin_fit()
  res <- do.call(ref_quiet_fit, args)
  expect_identical(res, do.call(ref_fit, args))
  expect_equal(as.vector(res$fs_binned), rep(0.8032653298563167, 2), tolerance = 1e-15)
  expect_identical(dim(res$fs_binned), c(2L, 1L, 1L))
  expect_equal(res$f, matrix(0.8032653298563167, 2, 1), tolerance = 1e-15)
})

test_that("a two-feature group weighs pairs by the full quadratic form", {
  # diag(4, 9), bins at (0, 0) and (1, 1): q = 4 + 9, normaliser sqrt(36) / 2.
  args <- two_bin_fit(group_label = c(5, 5), kernel_precision = diag(c(4, 9)),
                      bin_coords = matrix(c(0, 1, 0, 1), 2))
  res <- do.call(ref_quiet_fit, args)
  expect_identical(res, do.call(ref_fit, args))
  expect_identical(as.vector(res$fs_binned), rep((1 + exp(-6.5)) * (6 / 2), 2))

  # Off-diagonal precision and a difference (1, -2): q = d' P d = 4.
  P <- matrix(c(2, 0.5, 0.5, 1), 2)
  args <- two_bin_fit(group_label = c(5, 5), kernel_precision = P,
                      bin_coords = matrix(c(0, 1, 0, -2), 2))
  res <- do.call(ref_quiet_fit, args)
  expect_identical(res, do.call(ref_fit, args))
  expect_equal(as.vector(res$fs_binned), rep((1 + exp(-2)) * sqrt(1.75) / 2, 2),
               tolerance = 1e-15)
})

test_that("the membership update reproduces the two-class example", {
  # Item 1 (tissue 0, p = (1, 0)) and item 2 (tissue 1, p = (0, 1)) share the
  # only bin; a third column of p beyond the items doubles class 2's weight,
  # so with sqrt(4) = 2 both items get f = (2, 1).
  args <- list(item_data = matrix(0, 2, 1), tissue_label = c(0, 1),
               group_label = 1, kernel_precision = matrix(4),
               p = cbind(c(1, 0), c(0, 1), c(0, 1)), alpha = c(1, 1),
               n_outer = 1L, n_inner = 1L, n_classes = 2L,
               bin_index = matrix(0, 2, 1), bin_coords = matrix(0, 1, 1),
               n_bins = 1L)
  one <- do.call(ref_quiet_fit, args)
  expect_identical(one, do.call(ref_fit, args))
  expect_identical(one$f, matrix(c(2, 2, 1, 1), 2))
  expect_identical(one$a[, 1], c(2, 1))
  expect_equal(one$p[, 1], c(0.8446375965030365, 0.1553624034969636), tolerance = 1e-15)
  expect_identical(one$p[, 3], c(0, 1))

  args$n_inner <- 2L
  two <- do.call(ref_quiet_fit, args)
  expect_identical(two, do.call(ref_fit, args))
  expect_equal(two$a[, 1], c(1.8446375965030364, 1.1553624034969636), tolerance = 1e-15)
  expect_identical(two$a[, 1], 1 + one$p[, 1])
})

# Three items, two classes, three distinct tissue labels (one of them 0.5 and
# two only beyond the items), a one-feature group (label 3) and a two-feature
# group (label 7, features 1 and 3), and spare rows and columns everywhere.
small_fit <- function(...) {
  args <- list(item_data = matrix(c(NaN, 1, Inf, 2, -3, 4), 3),
               tissue_label = c(0, 1, 0.5, 1, 0), group_label = c(7, 3, 7),
               kernel_precision = matrix(c(1.5, 0.2, 0.3, 0.2, 2, 0, 0.3, 0, 0.8), 3),
               p = rbind(c(0.7, 0.2, 0.5, 0.9), c(0.3, 0.8, 0.5, 0.1), c(5, 6, 7, 8)),
               alpha = c(0.5, 1.5, 9), n_outer = 3L, n_inner = 2L, n_classes = 2L,
               bin_index = cbind(c(0, 1.7, 2.2), c(2.9, -0.5, 1), c(-9, 99, 4)),
               bin_coords = cbind(c(0, 0.5, 1.5), c(-1, 0, 1), c(0.2, 0.4, -0.3)),
               n_bins = 3L)
  utils::modifyList(args, list(...))
}

test_that("edge counts give the documented results", {
  args <- small_fit()
  base <- do.call(ref_quiet_fit, args)
  expect_identical(base, do.call(ref_fit, args))
  expect_named(base, c("p", "f", "alpha", "lb", "df", "d2f", "d2f_inv", "a",
                       "fs_binned", "all_as"))

  # Slice t of all_as is the a of a fit stopped after t outer iterations.
  for (t in 1:3) {
    shorter <- do.call(ref_quiet_fit, small_fit(n_outer = t))
    expect_identical(base$all_as[, , t], shorter$a, label = sprintf("all_as slice %d", t))
  }

  # Entries outside the items and classes are carried through untouched.
  expect_identical(base$p[3, ], args$p[3, ])
  expect_identical(base$p[, 4], args$p[, 4])
  expect_identical(base$alpha, matrix(args$alpha, ncol = 1))
  expect_identical(base$lb, matrix(0, 3, 1))
  expect_identical(base$d2f_inv, matrix(0, 2, 2))

  # The contents of item_data are never read, only its number of rows.
  expect_identical(do.call(ref_quiet_fit, small_fit(item_data = matrix(NaN, 3, 7))), base)

  none <- do.call(ref_quiet_fit, small_fit(n_outer = 0L))
  expect_identical(none, do.call(ref_fit, small_fit(n_outer = 0L)))
  expect_identical(none$p, args$p)
  expect_identical(none$f, matrix(0, 3, 2))
  expect_identical(none$a, matrix(0, 2, 3))
  expect_identical(none$fs_binned, array(0, c(0, 0, 0)))
  expect_identical(none$all_as, array(0, c(2, 3, 0)))
  expect_identical(none$lb, matrix(0, 0, 1))

  still <- do.call(ref_quiet_fit, small_fit(n_inner = 0L))
  expect_identical(still, do.call(ref_fit, small_fit(n_inner = 0L)))
  expect_identical(still$p, args$p)
  expect_identical(still$a, matrix(0, 2, 3))
  expect_identical(still$all_as, array(0, c(2, 3, 3)))
  once <- do.call(ref_quiet_fit, small_fit(n_outer = 1L, n_inner = 0L))
  expect_identical(still$fs_binned, once$fs_binned)
  expect_true(all(still$f > 0))
})

test_that("feature groups follow the order of their labels", {
  # Labels (7, 3, 7): group 0 is feature 1, group 1 is features 0 and 2.
  # Moving feature 1 to the front and relabelling must change nothing.
  args <- small_fit()
  perm <- c(2, 1, 3)
  moved <- small_fit(group_label = c(1, 2, 2),
                     kernel_precision = args$kernel_precision[perm, perm],
                     bin_coords = args$bin_coords[, perm])
  expect_identical(do.call(ref_quiet_fit, moved), do.call(ref_quiet_fit, args))
})

test_that("an item no class can explain keeps NaN memberships alone", {
  # Bin 2 has no second coordinate in the two-feature group, so every pair
  # with bin 2 is dropped and item 3, alone in it, has likelihood 0.
  # Item 3 is in tissue 0, so its NaN would reach that tissue's count.
  coords <- cbind(c(0, 0.5, 1.5), c(-1, 0, 1), c(0.2, 0.4, NaN))
  args <- small_fit(bin_coords = coords, tissue_label = c(0, 1, 0),
                    bin_index = cbind(c(0, 1, 0), c(0, 1, 2)))
  res <- do.call(ref_quiet_fit, args)
  expect_identical(res, do.call(ref_fit, args))
  expect_identical(res$fs_binned[3, 2, ], c(0, 0))
  expect_identical(res$f[3, ], c(0, 0))
  expect_true(all(is.nan(res$p[1:2, 3])))
  expect_true(all(is.finite(res$p[, -3])))
  expect_true(all(is.finite(res$a)))
  expect_true(all(is.finite(res$all_as)))
  expect_true(all(is.finite(res$fs_binned)))
})

test_that("a class without weight has no density and the others are unaffected", {
  args <- small_fit(p = rbind(c(0.7, 0.2, 0.5, 0.9), 0), n_outer = 2L)
  res <- do.call(ref_quiet_fit, args)
  expect_identical(res, do.call(ref_fit, args))
  expect_identical(res$fs_binned[, , 2], matrix(0, 3, 2))
  expect_identical(res$f[, 2], c(0, 0, 0))
  expect_identical(res$p[2, 1:3], c(0, 0, 0))

  # Class 1 fits exactly as it would on its own.
  alone <- do.call(ref_quiet_fit, small_fit(p = args$p[1, , drop = FALSE],
                                            n_classes = 1L, n_outer = 2L))
  expect_identical(res$fs_binned[, , 1], alone$fs_binned[, , 1])
  expect_identical(res$f[, 1], alone$f[, 1])
  expect_identical(res$p[1, ], alone$p[1, ])
  expect_identical(res$a[1, ], alone$a[1, ])
})

test_that("kernel weights computed row by row (too many bins to cache) give the cached result", {
  # 6000 bins of one group need 288 MB of weights, more than the fit caches.
  # Bins 3 and beyond have no coordinates, so they smooth with nothing and
  # the fit must equal the same fit over the first three bins.
  small <- list(item_data = matrix(0, 4, 1), tissue_label = c(0, 0, 1, 1),
                group_label = 1, kernel_precision = matrix(2),
                p = matrix(c(0.9, 0.1, 0.3, 0.7, 0.5, 0.5, 0.2, 0.8), 2),
                alpha = c(1, 1), n_outer = 2L, n_inner = 2L, n_classes = 2L,
                bin_index = matrix(c(0, 1, 2, 1)), bin_coords = matrix(c(0, 0.5, 1.5)),
                n_bins = 3L)
  large <- small
  large$bin_coords <- matrix(c(0, 0.5, 1.5, rep(NaN, 5997)))
  large$n_bins <- 6000L
  a <- do.call(ref_quiet_fit, small)
  b <- do.call(ref_quiet_fit, large)
  for (key in c("p", "f", "a", "all_as")) expect_identical(b[[key]], a[[key]], label = key)
  expect_identical(b$fs_binned[1:3, , , drop = FALSE], a$fs_binned)
  expect_true(all(b$fs_binned[-(1:3), , ] == 0))
})
