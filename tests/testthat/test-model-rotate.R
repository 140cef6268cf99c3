# The rotation into the axes of the pooled within-class covariance.

# Two classes that share one covariance shape, correlated 0.9 between a and
# b, and lying apart across the correlation.
rotate_data <- function(n = 400, seed = 13) {
  rnd_with_seed(seed, {
    cls <- rep(1:2, each = n / 2)
    u <- rnorm(n)
    v <- rnorm(n, 0, 0.3) + c(-1, 1)[cls]
    x <- cbind(a = u + v, b = u - v, c = rnorm(n, 10, 4))
    list(x = x, truth = cls,
         tissue = ifelse(runif(n) < 0.5, "s", "t"))
  })
}

test_that("the fit runs on the stated axes: the loadings reproduce them", {
  d <- rotate_data()
  set.seed(1)
  # One start: the first start is rebuilt by hand below.
  fit <- zephor(d$x, d$tissue, 2, n_starts = 1, verbose = FALSE)
  rot <- fit$rotation
  expect_identical(rot$features, c("a", "b", "c"))
  expect_identical(colnames(rot$loadings), paste0("axis", 1:3))
  expect_equal(crossprod(rot$loadings), diag(3), ignore_attr = TRUE)
  # The axes are uncorrelated within the start's classes, and sorted by
  # their within-class variance.
  expect_true(all(diff(rot$variance) <= 0))
  # Everything that names features names the axes now.
  expect_identical(names(fit$bandwidth), paste0("axis", 1:3))
  expect_identical(names(fit$densities), paste0("axis", 1:3))
  expect_identical(colnames(fit$grid$bin_index), paste0("axis", 1:3))
  # The same fit from the axes computed by hand from the loadings, with its
  # bandwidths and start: same memberships, and the log-likelihood differs by
  # the log-determinant of the map from features to axes.
  z <- sweep(sweep(d$x, 2, rot$centre), 2, rot$scale, "/")
  y <- sweep(sweep(z %*% rot$loadings, 2, rot$axis_centre), 2,
             rot$axis_scale, "/")
  # Standardised: mean 0 and sd 1 on the items the rotation came from.
  expect_equal(unname(colMeans(y)), rep(0, 3))
  expect_equal(unname(apply(y, 2, sd)), rep(1, 3))
  set.seed(1)
  p0 <- ZEPHOR:::.zephor_start("gmm", "gmm",
                               ZEPHOR:::.zephor_standardise(
                                 d$x, ZEPHOR:::.zephor_scaling(d$x)), 2)
  by_hand <- zephor(y, d$tissue, 2, groups = NULL, rotate = FALSE,
                    bandwidth = unname(fit$bandwidth), init = t(p0),
                    verbose = FALSE)
  expect_equal(by_hand$memberships, fit$memberships)
  expect_equal(fit$objective,
               by_hand$objective + nrow(d$x) * rotation_logdet(fit))
  # Classes that lie apart across the correlation are found.
  expect_gt(mean(tapply(as.integer(fit$class), d$truth,
                        function(v) max(table(v)) / length(v))), 0.95)
})

test_that("predict() puts training items through the rotation: their memberships are the fit's", {
  d <- rotate_data()
  set.seed(2)
  fit <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  p <- predict(fit, d$x, tissue = d$tissue, type = "membership")
  expect_equal(p, fit$memberships, tolerance = 1e-10)
  # By column name, in any column order.
  expect_equal(predict(fit, d$x[, 3:1], tissue = d$tissue,
                       type = "membership"), p)
  # A new tissue is scored through the same axes.
  cl <- predict(fit, d$x[1:50, ], tissue = "new", new_tissues = TRUE)
  expect_gt(mean(cl == fit$class[1:50]), 0.9)
})

test_that("rotated fits do not depend on the order or the units of the features", {
  d <- rotate_data()
  set.seed(3)
  ref <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  cases <- list(
    order = d$x[, c(3, 1, 2)],
    units = sweep(d$x, 2, c(1e150, 1e-150, 7), "*"),
    huge = d$x * 1e300)
  for (nm in names(cases)) {
    set.seed(3)
    fit <- zephor(cases[[nm]], d$tissue, 2, verbose = FALSE)
    expect_equal(fit$memberships, ref$memberships, tolerance = 1e-8,
                 info = nm)
    # The axes are the same up to the features' order.
    expect_equal(abs(fit$rotation$loadings[c("a", "b", "c"), ]),
                 abs(ref$rotation$loadings), tolerance = 1e-8, info = nm)
  }
})

test_that("rotate = FALSE, given groups or given bandwidths fit the features as before", {
  d <- rotate_data()
  set.seed(4)
  off <- zephor(d$x, d$tissue, 2, rotate = FALSE, verbose = FALSE)
  expect_null(off$rotation)
  expect_identical(names(off$bandwidth), c("a", "b", "c"))
  expect_identical(off$grouping$group, "a:b")
  # The default does not rotate when the user names groups or bandwidths of
  # the features.
  expect_null(zephor(d$x, d$tissue, 2, groups = list("a", c("b", "c")),
                     verbose = FALSE)$rotation)
  expect_null(zephor(d$x, d$tissue, 2, bandwidth = 1,
                     verbose = FALSE)$rotation)
  expect_null(zephor(d$x[, 1, drop = FALSE], d$tissue, 2,
                     verbose = FALSE)$rotation)
  # A fit's rotation can be given to another fit, which then uses those
  # axes as they are (as the workers of a sharded fit do).
  set.seed(5)
  fit <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  set.seed(5)
  again <- zephor(d$x, d$tissue, 2, rotate = fit$rotation, verbose = FALSE)
  expect_identical(again$rotation, fit$rotation)
  expect_equal(again$memberships, fit$memberships)
})

test_that("bad rotate arguments are refused in plain words", {
  d <- rotate_data(n = 60)
  fit <- zephor(d$x, d$tissue, 2, max_outer = 2, tol = 0, verbose = FALSE)
  other <- fit$rotation
  other$features <- c("a", "b", "z")
  cases <- list(
    list(NA, "rotate must be NULL, TRUE, FALSE or the rotation of a fit"),
    list("yes", "rotate must be NULL, TRUE, FALSE"),
    list(c(TRUE, FALSE), "rotate must be NULL, TRUE, FALSE"),
    list(other, "rotate is a rotation of other features"),
    list(within(fit$rotation, loadings[1, 1] <- NaN), "finite loadings"))
  for (cs in cases)
    expect_error(zephor(d$x, d$tissue, 2, rotate = cs[[1]], verbose = FALSE),
                 cs[[2]], fixed = TRUE)
})

test_that("the choice of the number of classes rotates once, for every count", {
  d <- rotate_data(n = 300)
  set.seed(6)
  fit <- zephor(d$x, d$tissue, 2:3, verbose = FALSE)
  # The rotation of the middle count's start (here 2), whatever the count
  # chosen.
  set.seed(6)
  two <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  expect_identical(fit$rotation, two$rotation)
  expect_identical(names(fit$bandwidth), paste0("axis", 1:3))
})

test_that("items go onto the axes natively as the plain formula says, with the same bits for any thread count", {
  ns <- asNamespace("ZEPHOR")
  for (seed in 1:5) {
    rnd_with_seed(seed, {
      n <- sample(c(1L, 7L, 5000L), 1L)
      p <- sample(2:6, 1L)
      x <- matrix(rnorm(n * p, sd = 10^runif(1, -3, 3)), n, p,
                  dimnames = list(NULL, letters[seq_len(p)]))
      q <- qr.Q(qr(matrix(rnorm(p * p), p)))
      rot <- list(features = letters[seq_len(p)], centre = rnorm(p),
                  scale = runif(p, 0.1, 3), loadings = q,
                  axis_centre = rnorm(p), axis_scale = runif(p, 0.5, 2))
    })
    z <- round(sweep(sweep(x, 2, rot$centre), 2, rot$scale, "/"), 10)
    want <- round(sweep(sweep(z %*% q, 2, rot$axis_centre), 2,
                        rot$axis_scale, "/"), 10)
    one <- local({
      old <- zephor_threads(1L)
      on.exit(zephor_threads(old))
      ns$.zephor_rotate_items(x, rot)
    })
    four <- local({
      old <- zephor_threads(4L)
      on.exit(zephor_threads(old))
      ns$.zephor_rotate_items(x, rot)
    })
    expect_equal(unname(one), unname(want), tolerance = 1e-9, info = seed)
    expect_identical(one, four)
    # The axes' ranges from the same pass are those of a pass of their own
    # (NA for an axis that an infinite value reaches).
    if (seed == 5L) x[n, 1L] <- Inf
    for (threads in c(1L, 4L)) {
      old <- zephor_threads(threads)
      got <- ns$.zephor_rotate_items(x, rot, ranges = TRUE)
      zephor_threads(old)
      own <- .Call(ns$ZEPHOR_column_ranges, got$items)
      dimnames(own) <- list(NULL, colnames(got$items))
      expect_identical(got$ranges, own, info = seed)
      if (seed == 5L) expect_true(anyNA(got$ranges))
    }
  }
})

test_that("items binned on the way onto the axes get the grid, bins and ranges of the items on the axes", {
  ns <- asNamespace("ZEPHOR")
  # Normal items under narrow kernels lie beyond the grid's margins, so
  # their bins come from the pass that finds the ranges; uniform ones end
  # within them, so the ranges narrow the grid and the items are binned
  # again. One axis alone and a pair, rows named.
  draw <- list(normal = rnorm, uniform = runif)
  for (kind in names(draw)) {
    rnd_with_seed(4, {
      n <- 6000L
      x <- matrix(draw[[kind]](n * 3), n, 3) %*% matrix(rnorm(9), 3)
      dimnames(x) <- list(paste0("i", seq_len(n)), c("a", "b", "c"))
      lab <- sample(1:2, n, replace = TRUE)
      rows <- sort(sample.int(n, 1500L))
    })
    prep <- ns$.zephor_prepare_items(x, rows)
    rot <- ns$.zephor_rotation(prep$z, prep$sc, lab[rows], colnames(x))
    axes <- ns$.zephor_rotate_items(x, rot, ranges = TRUE)
    on <- ns$.zephor_prepare_items(axes$items, rows, x_range = axes$ranges,
      xs = ns$.zephor_rotate_standardised(prep$z, rot))
    groups <- list(axis1 = 1L, "axis2:axis3" = 2:3)
    bw <- ns$.zephor_default_bandwidth(on$z, groups, NULL, n, on$z_stats) /
      if (kind == "normal") 50 else 1
    range <- ns$.zephor_grid_range(on$z, bw, on$z_range, on$z_stats)
    br <- ns$.zephor_bins(NULL, range, groups, bw)
    want <- ns$.zephor_grid_items(axes$items, on$sc, groups, range, br)
    guess <- ns$.zephor_grid_range(on$z, bw, rbind(rep(-Inf, 3), rep(Inf, 3)),
                                   on$z_stats)
    expect_identical(identical(guess, range), kind == "normal", info = kind)
    for (threads in c(1L, 4L)) {
      got <- with_threads(threads, ns$.zephor_rotated_grid(
        x, rot, on$sc, on$z, groups, NULL, bw, on$z_stats))
      expect_identical(got$binned, want, info = kind)
      expect_identical(got[c("range", "br", "x_range", "z_range")],
                       list(range = range, br = br, x_range = axes$ranges,
                            z_range = on$z_range), info = kind)
      expect_identical(with_threads(threads, ns$.zephor_rotate_items(
        x, rot, ranges = TRUE, items = FALSE)),
        list(items = NULL, ranges = axes$ranges), info = kind)
    }
  }
})

test_that("binning on the way onto the axes has the bins and ranges of binning the axes, edges and all", {
  ns <- asNamespace("ZEPHOR")
  check <- function(x, rot, c2, s2, breaks, groups, info) {
    axes <- ns$.zephor_rotate_items(x, rot, ranges = TRUE)
    want <- .Call(ns$ZEPHOR_bin_standardised, axes$items, c2, s2, breaks, groups)
    ra <- ns$.zephor_rotation_args(rot)
    for (threads in c(1L, 4L)) {
      got <- with_threads(threads, .Call(ns$ZEPHOR_bin_rotated, x, ra[[1]],
        ra[[2]], ra[[3]], ra[[4]], c2, s2, breaks, groups))
      expect_identical(got[names(want)], want, info = info)
      # Bit for bit: an end of 0 keeps the sign of the first item at it.
      expect_true(identical(got$ranges, unname(axes$ranges), num.eq = FALSE),
                  info = info)
    }
  }
  # Items on a lattice, breaks through items' own values, kernels of any
  # scale: the values near a break take the exact way.
  for (seed in 1:30) {
    rnd_with_seed(seed, {
      n <- sample(c(3L, 50L, 2049L), 1L)
      p <- sample(1:4, 1L)
      x <- matrix(switch(seed %% 3 + 1, rnorm(n * p), round(rnorm(n * p), 1),
                         sample(0:2, n * p, replace = TRUE)), n, p)
      q <- qr.Q(qr(matrix(rnorm(p * p), p)))
      dimnames(q) <- list(letters[seq_len(p)], paste0("axis", seq_len(p)))
      rot <- list(centre = rnorm(p), scale = runif(p, 0.1, 3), loadings = q,
                  axis_centre = rnorm(p),
                  axis_scale = runif(p, 0.5, 2) * 10^sample(c(-6, 0, 3), 1L))
      c2 <- rnorm(p)
      s2 <- runif(p, 0.2, 5) * 10^sample(c(-6, 0, 4), 1L)
      z <- ns$.zephor_standardise(ns$.zephor_rotate_items(x, rot),
                                  list(centre = c2, scale = s2))
      breaks <- lapply(seq_len(p), function(f) {
        b <- seq(min(z[, f]) - 0.1, max(z[, f]) + 0.1,
                 length.out = sample(c(2L, 11L, 101L), 1L))
        if (seed %% 2 == 0 && length(b) > 3L)
          b <- sort(c(b[c(1L, length(b))], sample(z[, f], length(b) - 2L,
                                                  replace = TRUE)))
        b
      })
    })
    groups <- if (p >= 2L) c(list(1:2), as.list(seq_len(p)[-(1:2)])) else list(1L)
    check(x, rot, c2, s2, breaks, lapply(groups, as.integer), seed)
  }
  # Axes whose ends round to 0 from either side.
  x <- cbind(c(3e-12, -2e-12, 0, 1), c(-1, 4e-12, -3e-12, 0))
  rot <- list(centre = c(0, 0), scale = c(1, 1),
              loadings = matrix(c(1, 0, 0, 1), 2, dimnames = list(c("a", "b"),
                                                                   c("axis1", "axis2"))),
              axis_centre = c(0, 0), axis_scale = c(1, 1))
  check(x, rot, c(0, 0), c(1, 1), list(c(-2, 0, 2), c(-2, 2)), list(1L, 2L),
        "zero ends")
})

test_that("standardised items reach the very axes of the raw ones", {
  ns <- asNamespace("ZEPHOR")
  d <- rotate_data()
  set.seed(7)
  fit <- zephor(d$x, d$tissue, 2, max_outer = 2, tol = 0, verbose = FALSE)
  z <- ns$.zephor_standardise(d$x, fit$rotation)
  expect_identical(ns$.zephor_rotate_standardised(z, fit$rotation),
                   ns$.zephor_rotate_items(d$x, fit$rotation))
})

# Two classes whose a-b correlations have opposite signs (0.9 and -0.9):
# pooled, they cancel, so the axes keep a and b, and only the classes' own
# correlations show that a and b belong together.
shape_data <- function(n = 600, seed = 3) {
  rnd_with_seed(seed, {
    cls <- rep(1:2, each = n / 2)
    r <- c(0.9, -0.9)[cls]
    u <- rnorm(n)
    x <- cbind(a = u + c(-1, 1)[cls], b = r * u + sqrt(1 - r^2) * rnorm(n),
               c = rnorm(n))
    list(x = x, truth = cls,
         tissue = ifelse(runif(n) < ifelse(cls == 1, 0.7, 0.3), "s", "t"))
  })
}

test_that("axes are paired by the classes' own correlations, which pooling hides", {
  d <- shape_data()
  z <- scale(d$x)
  # The pooled rule sees nothing; the classes' information pairs a and b,
  # at -sum_k w_k log(1 - r_k^2) / 2 nats per item.
  expect_identical(nrow(ZEPHOR:::.zephor_auto_groups(z, d$truth)$table), 0L)
  auto <- ZEPHOR:::.zephor_auto_groups(z, d$truth, shape = TRUE)
  expect_identical(auto$groups, list(c(1L, 2L), 3L))
  r <- vapply(1:2, function(k) cor(z[d$truth == k, 1:2])[1, 2], 0)
  expect_equal(auto$table$information, -sum(0.5 * log(1 - r^2) / 2))
  expect_identical(auto$table$group, "a:b")
  # Without classes, the overall correlation (near 0 here) is all there is.
  expect_identical(nrow(ZEPHOR:::.zephor_auto_groups(z, NULL,
                                                     shape = TRUE)$table), 0L)
  # The default fit pairs the two axes of a and b from its start's classes,
  # stores the pair and prints it.
  set.seed(2)
  fit <- zephor(d$x, d$tissue, 2, verbose = FALSE)
  pair <- fit$grid$groups[[fit$grouping$group]]
  expect_length(pair, 2L)
  # The paired axes span the plane of a and b.
  share <- rowSums(fit$rotation$loadings[, pair]^2)
  expect_true(all(share[c("a", "b")] > 0.9))
  expect_lt(share[["c"]], 0.1)
  # Their kernel stays round: pooled, the axes are uncorrelated.
  k <- fit$kernel_precision[pair, pair]
  expect_equal(k[1, 2], 0)
  expect_gt(fit$grouping$information, ZEPHOR:::.zephor_group_shape)
  expect_output(print(fit), fit$grouping$group, fixed = TRUE)
  # On the features (rotate = FALSE) the pooled rule keeps them apart.
  expect_identical(nrow(zephor(d$x, d$tissue, 2, rotate = FALSE,
                               verbose = FALSE)$grouping), 0L)
})

test_that("the groups' correlations take constant columns as uncorrelated, as sd() finds them", {
  # The plain definition: columns of sd 0 left out, nothing below two
  # varying columns, non-finite entries 0.
  plain <- function(z) {
    sd0 <- apply(z, 2L, stats::sd) == 0
    r <- matrix(0, ncol(z), ncol(z))
    if (sum(!sd0) >= 2L)
      r[!sd0, !sd0] <- stats::cor(z[, !sd0, drop = FALSE])
    r[!is.finite(r)] <- 0
    r
  }
  set.seed(11)
  n <- 40
  v <- rnorm(n)
  cols <- list(v = v, w = v + rnorm(n), const = rep(3.1, n), third = rep(1 / 3, n),
               tiny = 1e-300 * rnorm(n), last_bit = c(rep(0.1, n - 1), 0.1 + 1e-17),
               huge = rep(c(1e308, -1e308), length.out = n),
               huge2 = rep(c(-1e308, 1e308, 1e308, -1e308), length.out = n))
  cases <- list(c("v", "w"), c("v", "const", "w"), c("const", "third"),
                c("v", "const"), c("tiny", "v", "last_bit"), c("huge", "v", "huge2"),
                c("huge", "const", "w", "third", "huge2"), c("huge", "huge2"))
  for (cs in cases) {
    z <- do.call(cbind, cols[cs])
    expect_identical(ZEPHOR:::.zephor_cor(z), plain(z), label = paste(cs, collapse = ","))
  }
})

test_that("covariances and correlations have the bits of cov() and cor(), on any threads", {
  # Offsets far beyond the spread, 1e-300 and 1e200 scales (overflow),
  # lattices, constant and exactly (anti-)proportional columns, two rows,
  # one column; NA and Inf go to cov() and cor() themselves.
  set.seed(12)
  m <- function(n, p, f = identity) f(matrix(rnorm(n * p), n, p))
  cases <- list(offset = m(3000, 4, function(x) x + 1e8),
                tiny = m(50, 3, function(x) x * 1e-300),
                huge = m(50, 3, function(x) x * 1e200),
                lattice = m(500, 5, function(x) round(x, 1)),
                constant = m(40, 3, function(x) { x[, 2] <- 5; x }),
                opposite = m(200, 3, function(x) { x[, 3] <- -x[, 1] * 0.3; x }),
                twice = m(7, 2, function(x) { x[, 2] <- 3 * x[, 1]; x }),
                two_rows = m(2, 4), one_column = m(30, 1),
                named = m(20, 2, function(x) { colnames(x) <- c("a", "b"); x }),
                na = m(20, 3, function(x) { x[4, 2] <- NA; x }),
                inf = m(20, 3, function(x) { x[4, 2] <- Inf; x }))
  for (threads in c(1L, 4L)) {
    old <- zephor_threads(threads)
    for (nm in names(cases)) {
      z <- cases[[nm]]
      expect_identical(ZEPHOR:::.zephor_cov(z), stats::cov(z), label = nm)
      expect_identical(ZEPHOR:::.zephor_cov(z, cor = TRUE),
                       suppressWarnings(stats::cor(z)), label = nm)
    }
    zephor_threads(old)
  }
  # Many random small sets, where a last-bit difference would show.
  for (i in 1:300) {
    z <- matrix(rnorm(20), 5) * 10^sample(-5:5, 1)
    if (i %% 3 == 0) z[, 2] <- -z[, 1]
    expect_identical(ZEPHOR:::.zephor_cov(z, cor = i %% 2 == 0),
                     if (i %% 2 == 0) stats::cor(z) else stats::cov(z))
  }
})

test_that("two classes or more are counted as the classes' residuals count them", {
  ns <- asNamespace("ZEPHOR")
  z <- matrix(rnorm(24), 8)
  labels <- list(NULL, rep(1L, 8), rep(c(1L, 3L), 4), c(NA, rep(2L, 7)),
                 c(NA, 1L, rep(2L, 6)), rep(0:1, 4), rep(c(9L, 2L), 4),
                 rep(c("b", "a"), 4), rep("a", 8), factor(rep(c("x", "y"), 4)),
                 factor(rep("x", 8), levels = c("x", "y")), rep(c(1, 2.5), 4))
  for (l in labels)
    expect_identical(ns$.zephor_several_classes(l),
                     !is.null(suppressWarnings(ns$.zephor_class_residuals(z, l))),
                     info = paste(format(l), collapse = " "))
})

test_that("the pairs' correlations are the entries of the whole correlation matrices", {
  # Two classes: features 1 and 2 correlated +0.9 in one and -0.9 in the
  # other (paired by shape), features 3 and 4 by 0.9 in both (paired by
  # the pooled correlation), feature 5 alone.
  set.seed(5)
  n <- 600
  lab <- rep(1:2, each = n / 2)
  e <- matrix(rnorm(n * 5), n)
  s <- ifelse(lab == 1, 1, -1)
  z <- cbind(e[, 1], 0.9 * s * e[, 1] + sqrt(1 - 0.81) * e[, 2],
             e[, 3], 0.9 * e[, 3] + sqrt(1 - 0.81) * e[, 4], e[, 5] + lab)
  colnames(z) <- paste0("f", 1:5)
  lab_f <- factor(lab)
  means <- rowsum(z, lab_f) / as.vector(table(lab_f))
  r_in <- ZEPHOR:::.zephor_cor(z - means[lab, ])
  r_all <- ZEPHOR:::.zephor_cor(z)
  for (shape in c(FALSE, TRUE)) {
    got <- ZEPHOR:::.zephor_auto_groups(z, lab, shape = shape)
    expect_gt(nrow(got$table), 0L)
    ij <- do.call(rbind, lapply(strsplit(got$table$group, ":"), match, colnames(z)))
    expect_identical(got$table$r_within, r_in[ij])
    expect_identical(got$table$r_overall, r_all[ij])
    two <- lengths(got$groups) == 2L
    want <- pmax(-0.95, pmin(0.95, r_in[do.call(rbind, got$groups[two])]))
    want[abs(want) < 1e-8] <- 0
    expect_identical(got$kernel_r[two], want)
  }
})

test_that("the classes' residuals and correlations have the bits of rowsum() and cor() per class, on any threads", {
  set.seed(21)
  n <- 5000
  z <- matrix(rnorm(n * 4), n) %*% diag(c(1, 1e-3, 1e3, 1))
  z[, 4] <- round(z[, 4] + z[, 1], 1)
  colnames(z) <- paste0("f", 1:4)
  plain_residuals <- function(z, labels) {
    f <- factor(labels)
    means <- rowsum(z, f) / tabulate(f, nlevels(f))
    list(residuals = z - means[as.integer(f), , drop = FALSE],
         levels = nlevels(f))
  }
  plain_information <- function(z, labels) {
    info <- matrix(0, ncol(z), ncol(z))
    for (k in unique(labels)) {
      i <- which(labels == k)
      if (length(i) < 5L) next
      r <- pmin(abs(ZEPHOR:::.zephor_cor(z[i, , drop = FALSE])), 0.999)
      info <- info - length(i) / nrow(z) * log(1 - r^2) / 2
    }
    diag(info) <- 0
    info
  }
  # Classes first met out of order, labels with gaps, a class of one item
  # and one of four (too few for its correlations), and a single class.
  labels <- list(late = sample(c(3L, 1L, 2L), n, TRUE, c(0.2, 0.5, 0.3)),
                 gaps = sample(c(7L, 2L), n, TRUE),
                 small = c(rep(1L, n - 5L), 2L, rep(3L, 4L)),
                 one = rep(2L, n))
  for (threads in c(1L, 4L)) {
    old <- zephor_threads(threads)
    for (nm in names(labels)) {
      lab <- labels[[nm]]
      want <- plain_residuals(z, lab)
      got <- ZEPHOR:::.zephor_class_residuals(z, lab)
      if (want$levels < 2L) expect_null(got, label = nm)
      else expect_identical(got, want, label = nm)
      expect_identical(ZEPHOR:::.zephor_class_information(z, lab),
                       plain_information(z, lab), label = nm)
    }
    zephor_threads(old)
  }
  # Labels of another kind, an NA label and values that are not finite
  # are left to R.
  lab <- labels$late
  na <- replace(lab, 9L, NA)
  inf <- replace(z, 17L, Inf)
  expect_null(.Call(ZEPHOR:::ZEPHOR_class_residuals, z, na))
  expect_null(.Call(ZEPHOR:::ZEPHOR_class_correlations, inf, lab))
  expect_identical(ZEPHOR:::.zephor_class_residuals(z, as.double(lab)),
                   plain_residuals(z, lab))
  expect_identical(ZEPHOR:::.zephor_class_information(inf, lab),
                   plain_information(inf, lab))
  expect_error(.Call(ZEPHOR:::ZEPHOR_class_residuals, z, lab[-1]),
               "one label per row")
})
