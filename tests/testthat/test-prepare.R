# Data-preparation helpers: binning, kernel precision, class matching.

prep_data <- function(n = 60, seed = 3) {
  set.seed(seed)
  cbind(a = rnorm(n), b = runif(n, -2, 5), c = rexp(n), d = rnorm(n, 10))
}

test_that("bin_features gives 0-based in-range bins, NaN padding and labels", {
  x <- prep_data()
  b <- bin_features(x, list(2, c(1, 3), 4), n_breaks = c(4, 7, 5, 3))
  expect_equal(dim(b$bin_index), c(60L, 3L))
  expect_identical(b$group_bins, c(7L, 20L, 3L))
  expect_identical(b$n_bins, 20L)
  expect_identical(b$group_label, c(2, 1, 2, 3))
  expect_equal(dim(b$bin_coords), c(20L, 4L))
  expect_true(is.double(b$bin_index))
  expect_true(all(b$bin_index == round(b$bin_index)))
  expect_true(all(b$bin_index >= 0))
  expect_true(all(sweep(b$bin_index, 2, b$group_bins, "<")))
  # every bin of a group has coordinates; rows beyond its bins are NaN
  for (g in seq_along(b$groups)) {
    cols <- b$groups[[g]]
    own <- seq_len(b$group_bins[g])
    expect_false(anyNA(b$bin_coords[own, cols]))
    expect_true(all(is.nan(b$bin_coords[-own, cols])))
  }
  # the largest and smallest value of every feature land in the edge bins
  ax <- vapply(b$breaks, length, 1L) - 1L
  expect_identical(unname(ax), c(4L, 7L, 5L, 3L))
  expect_equal(b$bin_index[which.max(x[, "d"]), 3], 2)
  expect_equal(b$bin_index[which.min(x[, "d"]), 3], 0)
})

test_that("bin coordinates round-trip to the items' values", {
  x <- prep_data(200)
  b <- bin_features(x, list(c(1, 2), 3:4), n_breaks = c(6, 5, 4, 8))
  for (g in seq_along(b$groups)) {
    cols <- b$groups[[g]]
    centre <- b$bin_coords[b$bin_index[, g] + 1, cols, drop = FALSE]
    gap <- abs(centre - x[, cols, drop = FALSE])
    half <- matrix(b$bin_width[cols] / 2, nrow(x), length(cols), byrow = TRUE)
    expect_true(all(gap <= half * (1 + 1e-12)))
  }
})

test_that("the grid of a pair is the product of its axes, first feature fastest", {
  # corners and centre of [0, 2] x [0, 3] with 2 x 3 bins of width 1
  x <- cbind(u = c(0, 2, 0, 2, 1.2), v = c(0, 0, 3, 3, 1.5))
  b <- bin_features(x, list(1:2), n_breaks = c(2, 3))
  expect_identical(b$n_bins, 6L)
  expect_equal(b$bin_index[, 1], c(0, 1, 4, 5, 3))
  expect_equal(unname(b$bin_coords),
               cbind(rep(c(0.5, 1.5), 3), rep(c(0.5, 1.5, 2.5), each = 2)))
})

test_that("groups given by numbers, names or labels agree, ordered by label", {
  x <- prep_data()
  by_num <- bin_features(x, list(2, c(1, 3), 4), n_breaks = 5)
  by_name <- bin_features(x, list("b", c("c", "a"), "d"), n_breaks = 5)
  # labels 7, 3, 7, 9: groups are {2}, {1, 3}, {4} in sorted label order
  by_label <- bin_features(x, c(7, 3, 7, 9), n_breaks = 5)
  expect_identical(by_name, by_num)
  expect_identical(by_label[c("bin_index", "bin_coords", "group_label")],
                   by_num[c("bin_index", "bin_coords", "group_label")])
  # default: one group per feature, in column order
  one_each <- bin_features(x, n_breaks = 5)
  expect_identical(one_each$group_label, c(1, 2, 3, 4))
  expect_identical(one_each$n_bins, 5L)
})

test_that("a grid from earlier data bins new data the same way", {
  x <- prep_data(100)
  b <- bin_features(x, list(1:2, 3, 4), n_breaks = c(5, 4, 6, 3))
  again <- bin_features(x[c(10, 3, 77), ], grid = b)
  expect_identical(unname(again$bin_index), unname(b$bin_index[c(10, 3, 77), ]))
  expect_identical(again$bin_coords, b$bin_coords)
  expect_identical(again$n_bins, b$n_bins)
  # values beyond the grid fall into the edge bins
  far <- rbind(c(-100, -100, -100, -100), c(100, 100, 100, 100))
  edge <- bin_features(far, grid = b)$bin_index
  expect_equal(unname(edge), rbind(c(0, 0, 0), c(19, 5, 2)))
  expect_identical(dim(bin_features(x[0, ], grid = b)$bin_index), c(0L, 3L))
})

test_that("native bin numbers are those of findInterval(), on any number of threads", {
  # The plain R definition of the bin of every item in every group.
  ref_bins <- function(x, grid) {
    vapply(grid$groups, function(cols) {
      out <- numeric(nrow(x))
      stride <- 1
      for (f in cols) {
        br <- grid$breaks[[f]]
        out <- out + stride * (findInterval(x[, f], br, rightmost.closed = TRUE,
                                            all.inside = TRUE) - 1)
        stride <- stride * (length(br) - 1)
      }
      out
    }, numeric(nrow(x)))
  }
  for (seed in 1:6) {
    rnd_with_seed(seed, {
      n <- sample(c(1, 7, 5000), 1)
      x <- matrix(rnorm(n * 5), n, 5)
      groups <- list(c(1, 3), 2, c(4, 5))[sample(3)]
      grid <- bin_features(x, groups, n_breaks = sample(1:12, 5, TRUE))
      # New items: beyond the grid on both sides and on its breaks exactly.
      y <- rbind(x * 3, t(vapply(grid$breaks, function(b) b[sample(length(b), 1)], 0)))
      for (threads in c(1L, 4L)) {
        old <- zephor_threads(threads)
        got <- bin_features(y, grid = grid)$bin_index
        # The grid spans every column's range (taken natively too).
        if (n > 1) expect_identical(
          unname(vapply(bin_features(x, groups)$breaks, range, numeric(2))),
          apply(x, 2, range))
        zephor_threads(old)
        expect_identical(unname(got), unname(ref_bins(y, grid)),
                         label = sprintf("seed %d, %d threads", seed, threads))
      }
    })
  }
  # Unsorted breaks of a hand-made grid still meet findInterval()'s check.
  grid <- bin_features(matrix(1:4, 2))
  grid$breaks[[1]] <- rev(grid$breaks[[1]])
  expect_error(bin_features(matrix(1:4, 2), grid = grid), "sorted non-decreasingly")
})

test_that("a constant feature gets one usable bin", {
  x <- cbind(k = rep(4, 5), y = 1:5)
  b <- bin_features(x, n_breaks = c(1, 2))
  expect_equal(b$bin_index[, 1], rep(0, 5))
  expect_equal(b$bin_coords[1, "k"], c(k = 4))
  expect_true(is.nan(b$bin_coords[2, 1]))
  expect_gt(b$bin_width[[1]], 0)
})

test_that("bin_features refuses bad input with clear messages", {
  x <- prep_data(10)
  na_x <- x
  na_x[3, 2] <- NA
  cases <- list(
    list(list(letters[1:5]), "x must be a numeric matrix"),
    list(list(na_x), "NA, NaN or infinite in column\\(s\\) 2"),
    list(list(x, list(1, 2:3)), "column\\(s\\) 4 are in none"),
    list(list(x, list(1:2, 2:4)), "column\\(s\\) 2 of x are in more than one"),
    list(list(x, list(1, "zz", 3:4)), "groups\\[\\[2\\]\\] names column\\(s\\) not in x: zz"),
    list(list(x, list(1, 5, 2:4)), "groups\\[\\[2\\]\\] must be column names"),
    list(list(x, c(1, 1, 2)), "one label per column of x \\(4\\)"),
    list(list(x, n_breaks = 0), "n_breaks must be whole numbers >= 1"),
    list(list(x, n_breaks = c(2, 3)), "n_breaks must be whole numbers >= 1"),
    list(list(x, n_breaks = 2.5), "n_breaks must be whole numbers >= 1"),
    list(list(x[0, ]), "x has no rows"),
    list(list(x[, 1:3], grid = bin_features(x)), "x has 3 columns but the grid was made for 4"),
    list(list(x, grid = list(1)), "grid must be the result of an earlier bin_features")
  )
  for (case in cases)
    expect_error(do.call(bin_features, case[[1]]), case[[2]])
})

test_that("kernel precision: inverse squared bandwidths or inverted blocks", {
  expect_equal(kernel_precision_from_bandwidth(c(0.5, 2, 1), c(1, 2, 2)),
               diag(c(4, 0.25, 1)))
  expect_equal(kernel_precision_from_bandwidth(0.5, c(1, 1)), diag(4, 2))
  # labels 2, 1, 2: the first matrix belongs to the group of feature 2
  h <- matrix(c(0.5, 0.1, 0.1, 0.3), 2)
  prec <- kernel_precision_from_bandwidth(list(0.25, h), c(2, 1, 2))
  expect_equal(prec[2, 2], 4)
  expect_equal(prec[c(1, 3), c(1, 3)], solve(h))
  expect_equal(prec[2, c(1, 3)], c(0, 0))
  expect_equal(prec[c(1, 3), 2], c(0, 0))
})

test_that("kernel precision refuses bad bandwidths", {
  cases <- list(
    list(list(c(1, 0), c(1, 2)), "bandwidth must be positive finite numbers"),
    list(list(c(1, 2, 3), c(1, 2)), "one per feature \\(2\\)"),
    list(list(NA_real_, 1), "bandwidth must be positive finite numbers"),
    list(list(list(1), c(1, 2)), "one matrix per feature group \\(2\\), got 1"),
    list(list(list(matrix(c(1, 2, 2, 1), 2)), c(1, 1)),
         "bandwidth\\[\\[1\\]\\] must be a symmetric positive definite 2 x 2"),
    list(list(list(matrix(c(1, 0.1, 0, 1), 2)), c(1, 1)), "symmetric positive definite"),
    list(list(list(diag(3)), c(1, 1)), "positive definite 2 x 2"),
    list(list(1, c(1, NA)), "group_label must be a numeric vector")
  )
  for (case in cases)
    expect_error(do.call(kernel_precision_from_bandwidth, case[[1]]), case[[2]])
})

test_that("match_classes finds the best assignment, not a greedy one", {
  set.seed(7)
  truth <- sample(c("u", "v", "w", "z"), 40, replace = TRUE)
  order <- c(3, 1, 4, 2)          # fitted class order[k] is true class k
  p <- matrix(0, 4, 40)
  p[cbind(order[match(truth, c("u", "v", "w", "z"))], 1:40)] <- 1
  expect_identical(match_classes(p, truth), c(u = 3L, v = 1L, w = 4L, z = 2L))
  expect_identical(match_classes(p, factor(truth))[["w"]], 4L)
  # overlaps (u: 0.5, 0.45; v: 0.45, 0.05): taking the largest first would
  # pair u with class 1 for a total of 0.55; the best total is 0.9
  p2 <- cbind(c(0.5, 0.45), c(0.45, 0.05))
  expect_identical(match_classes(p2, c("u", "v")), c(u = 2L, v = 1L))
  # NaN memberships count as nothing
  p3 <- cbind(c(NaN, NaN), c(0.9, 0.1), c(0.2, 0.8))
  expect_identical(match_classes(p3, c(1, 1, 2)), c("1" = 1L, "2" = 2L))
})

test_that("match_classes leaves surplus classes unmatched", {
  p <- rbind(c(1, 1, 0, 0.5), c(0, 0, 1, 0.5))
  expect_identical(match_classes(p, c("a", "a", "b", "c")),
                   c(a = 1L, b = 2L, c = NA))
  expect_identical(match_classes(rbind(p, 0.5), c(1, 1, 2, 2)),
                   c("1" = 1L, "2" = 2L))
  # beyond 12 classes the greedy match still recovers a clean permutation
  perm <- c(5:14, 1:4)
  expect_identical(unname(match_classes(diag(14)[perm, ], 1:14)), order(perm))
})

test_that("match_classes refuses bad input", {
  p <- diag(2)
  expect_error(match_classes(c(1, 0), 1:2), "p must be a numeric matrix")
  expect_error(match_classes(p, 1:3), "one entry per item \\(column of p\\): 2, got 3")
  expect_error(match_classes(p, c(1, NA)), "truth must not contain NA")
})

test_that("prepared inputs drive the fit and new tissues end to end", {
  set.seed(11)
  cls <- rep(1:2, c(120, 80))
  x <- cbind(m1 = rnorm(200, 3 * cls), m2 = rnorm(200), m3 = rnorm(200, -2 * cls))
  b <- bin_features(x, list(1, 2:3), n_breaks = c(12, 5, 6))
  prec <- kernel_precision_from_bandwidth(b$bin_width, b$group_label)
  p0 <- rbind(ifelse(cls == 1, 0.7, 0.3), ifelse(cls == 1, 0.3, 0.7))[2:1, ]
  tissue <- rep(0:1, each = 100)
  out <- capture.output(
    fit <- ebmme_cpp_binned(x, tissue, b$group_label, prec, p0, c(1, 1), 5L,
                            2L, 2L, b$bin_index, b$bin_coords, b$n_bins))
  perm <- match_classes(fit$p, cls)
  expect_identical(unname(perm), c(2L, 1L))
  expect_gt(mean(apply(fit$p[perm, ], 2, which.max) == cls), 0.95)
  # the single-feature group has 12 of the 30 bins; padded bins get nothing
  expect_identical(dim(fit$fs_binned), c(30L, 2L, 2L))
  expect_true(all(fit$fs_binned[13:30, 1, ] == 0))
  expect_true(all(fit$fs_binned[1:12, 1, ] > 0))
  nb <- bin_features(x[cls == 2, ], grid = b)
  nt <- newtissue(rep(0, 80), b$group_label, 2L, nb$bin_index,
                  fit$fs_binned, fit$alpha, 10L)
  expect_gt(nt$a[perm[2], 1] / sum(nt$a), 0.9)
})
