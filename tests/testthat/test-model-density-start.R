# A large fit's loop started from the class densities of its start on the
# subsample, instead of from the start memberships of every item.

bin_ints <- function(b) {
  storage.mode(b) <- "integer"
  b
}

density_fixture <- function(n = 1200, seed = 2) {
  rnd_with_seed(seed, {
    K <- 3L
    cls <- sample.int(K, n, TRUE)
    x <- cbind(a = rnorm(n, c(-2, 0, 2)[cls]), b = rnorm(n, c(1, -1, 0)[cls]))
    tissue <- factor(sample(c("s1", "s2", "s3"), n, TRUE))
    grid <- bin_features(x, list(1, 2), n_breaks = 12)
    bw <- ZEPHOR:::.zephor_default_bandwidth(x, grid$groups)
    sub <- sort(sample.int(n, 300))
    p_sub <- matrix(runif(K * length(sub)), K)
    list(setup = ZEPHOR:::.zephor_setup(grid, bw, tissue, K), tissue = tissue,
         sub = sub, p_sub = sweep(p_sub, 2, colSums(p_sub), "/"), truth = cls,
         x = x)
  })
}

test_that("the loop from densities is their smoothing and the updates, then the loop from there", {
  fx <- density_fixture()
  s <- fx$setup
  g <- s$grid
  start <- ZEPHOR:::.zephor_density_start(fx$p_sub, bin_ints(g$bin_index),
                                          g$n_bins, fx$tissue, fx$sub)
  # Counts that a memberships matrix sums to exactly (dyadic shares), so
  # that the stage routines can be handed that matrix as the first update's
  # input.
  n_t <- tabulate(fx$tissue, 3)
  share <- rbind(c(0.5, 0.25, 0.25), c(0.25, 0.5, 0.25), c(0.125, 0.125, 0.75))
  start$counts <- t(share * n_t)
  p_in <- t(share[as.integer(fx$tissue), ])
  sm <- .Call(ZEPHOR:::ZEPHOR_smoother, as.numeric(g$group_label),
              s$kernel_precision, g$bin_coords, g$n_bins)
  dens <- .Call(ZEPHOR:::ZEPHOR_densities, sm, start$binned, start$class_weight)
  first <- .Call(ZEPHOR:::ZEPHOR_update, g$bin_index, s$tissue_index,
                 s$n_tissues, p_in, s$alpha, 3L, dens, g$group_bins,
                 s$bin_volume, NULL)
  rest <- ZEPHOR:::.zephor_run(s, first$p, 3, 4, 0, FALSE)
  second <- ZEPHOR:::.zephor_run(s, first$p, 3, 1, 0, FALSE)
  prop <- function(a) t(a) / colSums(a)
  for (threads in c(1L, 4L)) {
    old <- zephor_threads(threads)
    got <- ZEPHOR:::.zephor_run(s, NULL, 3, 5, 0, FALSE, start = start)
    zephor_threads(old)
    label <- sprintf("%d thread(s)", threads)
    expect_identical(got$iterations, 5L, label = label)
    expect_identical(got$native[c("p", "a", "fs_binned")],
                     rest$native[c("p", "a", "fs_binned")], label = label)
    expect_identical(got$trace$objective,
                     c(first$objective, rest$trace$objective), label = label)
    # The first step counts as the loop's: the second has a criterion.
    expect_identical(got$trace$prop_change[2],
                     max(abs(prop(second$native$a) - prop(first$a))),
                     label = label)
    expect_true(is.na(got$trace$criterion[1]) && !is.na(got$trace$criterion[2]),
                label = label)
  }
  # The accelerated loop begins its cycles after the first step, and
  # reaches the plain loop's fixed point.
  plain <- ZEPHOR:::.zephor_run(s, NULL, 3, 3000, 1e-10, FALSE, start = start)
  fast <- ZEPHOR:::.zephor_run(s, NULL, 3, 3000, 1e-10, FALSE, accelerate = TRUE,
                               start = start)
  expect_identical(fast$trace$objective[1:2], plain$trace$objective[1:2])
  expect_identical(as.character(fast$trace$step[1:3]),
                   c("plain", "plain", "plain"))
  expect_true(plain$converged && fast$converged)
  expect_equal(fast$objective, plain$objective, tolerance = 1e-8)
  expect_identical(max.col(t(fast$native$p)), max.col(t(plain$native$p)))
})

test_that("the start's counts follow each tissue's subsample, and a tissue it missed the whole of it", {
  tissue <- factor(c("a", "a", "b", "b", "b", "c"))
  p_sub <- rbind(c(1, 0.5, 0.25), c(0, 0.5, 0.75))  # items 1, 3 and 4
  bins <- matrix(c(0L, 1L, 1L, 1L, 0L, 0L), 6, 1)
  st <- ZEPHOR:::.zephor_density_start(p_sub, bins, 2L, tissue, c(1L, 3L, 4L))
  expect_equal(st$counts, cbind(a = c(2, 0), b = c(3 * 0.375, 3 * 0.625),
                                c = c(1.75 / 3, 1.25 / 3)), ignore_attr = TRUE)
  expect_identical(st$class_weight, c(1.75, 1.25))
  expect_identical(c(st$binned), c(1, 0.75, 0, 1.25))
})

# The start's sums as R takes them, item by item.
ref_density_start <- function(p_sub, bins, n_bins, tissue, rows) {
  acc <- .Call(ZEPHOR:::ZEPHOR_accumulate, bins[rows, , drop = FALSE], p_sub, n_bins)
  K <- nrow(p_sub)
  n_t <- nlevels(tissue)
  ts <- as.integer(tissue)[rows]
  present <- sort(unique(ts))
  means <- matrix(rowMeans(p_sub), K, n_t)
  means[, present] <- t(rowsum(t(p_sub), ts, reorder = TRUE) /
                          tabulate(ts, n_t)[present])
  list(binned = acc$binned, class_weight = as.double(acc$class_weight),
       counts = means * rep(tabulate(as.integer(tissue), n_t), each = K))
}

test_that("the start's sums are those of R's own sums over the subsample, on any threads", {
  for (seed in 1:13) {
    # The last case is large enough that its gathers, tallies and class
    # sums run in several blocks over the threads.
    big <- seed == 13L
    d <- rnd_with_seed(seed, {
      n <- if (big) 800000L else sample(c(8L, 50L, 70000L), 1L)
      K <- if (big) 20L else sample(1:5, 1L)
      G <- if (big) 10L else sample(1:3, 1L)
      n_bins <- sample(c(1L, 4L, 30L), 1L)
      # Tissues the subsample misses, and more tissues than items in it.
      n_t <- sample(c(1L, 3L, 40L), 1L)
      m <- if (big) 40000L else min(n, sample(c(1L, 5L, 300L), 1L))
      rows <- sort(sample.int(n, m))
      p <- matrix(runif(K * m), K)
      list(p = sweep(p, 2, colSums(p), "/"),
           bins = matrix(sample.int(n_bins, n * G, TRUE) - 1L, n, G),
           n_bins = n_bins, rows = rows,
           tissue = factor(sample.int(n_t, n, TRUE), levels = seq_len(n_t)))
    })
    want <- with(d, ref_density_start(p, bins, n_bins, tissue, rows))
    for (threads in c(1L, 4L)) {
      old <- zephor_threads(threads)
      got <- with(d, ZEPHOR:::.zephor_density_start(p, bins, n_bins, tissue, rows))
      zephor_threads(old)
      expect_identical(got, want, label = sprintf("seed %d, %d thread(s)", seed, threads))
    }
  }
  ok <- list(bins = matrix(0:2, 3, 1), rows = 2:3, p = matrix(0.5, 2, 2),
             n_bins = 3L, tissue = factor(c(1, 1, 2)), n_tissues = 2L)
  call <- function(...) {
    a <- utils::modifyList(ok, list(...))
    .Call(ZEPHOR:::ZEPHOR_density_start, a$bins, a$rows, a$p, a$n_bins,
          a$tissue, a$n_tissues)
  }
  expect_identical(call()$counts, matrix(c(1, 1, 0.5, 0.5), 2))
  bad <- list(
    list(list(bins = matrix(c(0, 1, 2), 3, 1)), "integer matrix"),
    list(list(bins = matrix(c(0L, 1L, 3L), 3, 1)), "bin numbers from 0"),
    list(list(rows = c(2L, 4L)), "within the rows of bin_index"),
    list(list(rows = c(2, 3)), "integer item numbers"),
    list(list(rows = 2L), "one per column of p"),
    list(list(p = matrix(0, 0, 2)), "a row per class"),
    list(list(tissue = c(1L, 3L, 1L)), "codes from 1 to n_tissues"),
    list(list(tissue = c(1L, NA, 1L)), "codes from 1 to n_tissues"),
    list(list(tissue = 1:2), "one per row of bin_index"),
    list(list(n_tissues = 0L), "n_tissues must be one whole number"))
  for (b in bad) expect_error(do.call(call, b[[1]]), b[[2]], label = b[[2]])
})

test_that("the start's counts hold with many tissues, counted in one tally or on one thread", {
  for (n_t in c(5000L, 70000L)) {
    d <- rnd_with_seed(n_t, {
      n <- 90000L
      rows <- sort(sample.int(n, 3000L))
      p <- matrix(runif(3L * 3000L), 3L)
      # The last tissue holds items only beyond the subsample's.
      tissue <- sample.int(n_t - 1L, n, TRUE)
      tissue[n] <- n_t
      list(p = p, bins = matrix(sample.int(4L, n, TRUE) - 1L, n, 1L),
           rows = rows[rows < n],
           tissue = factor(tissue, levels = seq_len(n_t)))
    })
    d$p <- d$p[, seq_along(d$rows), drop = FALSE]
    want <- with(d, ref_density_start(p, bins, 4L, tissue, rows))
    for (threads in c(1L, 4L)) {
      old <- zephor_threads(threads)
      got <- with(d, ZEPHOR:::.zephor_density_start(p, bins, 4L, tissue, rows))
      zephor_threads(old)
      expect_identical(got, want, label = sprintf("%d tissues, %d thread(s)", n_t, threads))
    }
  }
})

test_that("only a start model learnt on a large x's subsample starts from densities", {
  rows <- 1:10
  cases <- list(
    list("gmm", rows, 3L, NULL, TRUE), list("kmeans", rows, 3L, NULL, TRUE),
    list("sphered", rows, 3L, NULL, TRUE), list("gmm", NULL, 3L, NULL, FALSE),
    list("labels", rows, 3L, NULL, FALSE), list("matrix", rows, 3L, NULL, FALSE),
    list("random", rows, 3L, NULL, FALSE), list("gmm", rows, 1L, NULL, FALSE),
    list("gmm", rows, 3L, "a cluster", FALSE))
  for (cs in cases)
    expect_identical(do.call(ZEPHOR:::.zephor_starts_from_densities, cs[1:4]),
                     cs[[5]], label = paste(cs[[1]], length(cs[[2]]), cs[[3]]))
  old <- options(ZEPHOR.density_start = FALSE)
  on.exit(options(old))
  expect_false(ZEPHOR:::.zephor_starts_from_densities("gmm", rows, 3L, NULL))
})

test_that("a fit on a subsample reaches the answer of the start of every item; given starts keep theirs", {
  fx <- density_fixture(n = 3000, seed = 5)
  fit <- function(init, from_densities, ...) {
    old <- options(ZEPHOR.stat_sample = 1000L,
                   ZEPHOR.density_start = from_densities)
    on.exit(options(old))
    set.seed(9)
    zephor(fx$x, fx$tissue, 3, init = init, verbose = FALSE, ...)
  }
  strip <- function(f) f[setdiff(names(f), c("timings", "call"))]
  for (init in c("gmm", "kmeans")) {
    new <- fit(init, TRUE)
    old <- fit(init, FALSE)
    expect_false(identical(new$trace, old$trace), label = init)
    expect_true(new$converged, label = init)
    agree <- mean(new$class == old$class)
    expect_gt(agree, 0.99, label = init)
    expect_equal(new$objective, old$objective, tolerance = 1e-4, label = init)
  }
  labels <- fx$truth
  expect_identical(strip(fit(labels, TRUE)), strip(fit(labels, FALSE)))
  m <- diag(3)[fx$truth, ] * 0.8 + 0.2 / 3
  expect_identical(strip(fit(m, TRUE)), strip(fit(m, FALSE)))
})
