# The native model loop against the loop that steps the fit from R (one
# native call per outer iteration, the objective computed in R).

loop_fixture <- function(name, n = 2400, seed = 1) {
  rnd_with_seed(seed, {
    K <- 3L
    cls <- sample.int(K, n, TRUE)
    x <- cbind(a = rnorm(n, c(-2, 0, 2)[cls]), b = rnorm(n, c(1, -1, 0)[cls]),
               c = rnorm(n, c(0, 1.5, -1.5)[cls], 0.8))
    tissue <- sample(c("s1", "s2", "s3"), n, TRUE)
    groups <- as.list(1:3)
    p0 <- matrix(runif(K * n), K)
    switch(name,
      "one tissue" = tissue <- rep("s1", n),
      "several tissues" = NULL,
      "NaN memberships" = p0[, c(2, 50, n)] <- NaN,
      "empty class" = p0[K, ] <- 0,
      "two-feature group" = groups <- list(1:2, 3))
    p0 <- sweep(p0, 2, colSums(p0), "/")
    tissue <- factor(tissue)
    grid <- bin_features(x, groups, n_breaks = 12)
    bw <- ZEPHOR:::.zephor_default_bandwidth(x, grid$groups)
    list(setup = ZEPHOR:::.zephor_setup(grid, bw, tissue, K), p0 = p0)
  })
}

test_that("the native loop gives the bits of the loop stepped from R", {
  for (name in c("one tissue", "several tissues", "NaN memberships",
                 "empty class", "two-feature group")) {
    fx <- loop_fixture(name)
    for (threads in c(1L, 4L)) {
      old <- zephor_threads(threads)
      label <- sprintf("%s, %d thread(s)", name, threads)
      native <- ZEPHOR:::.zephor_run(fx$setup, fx$p0, 3, 25, 1e-6, FALSE)
      stepped <- ZEPHOR:::.zephor_run_stepped(fx$setup, fx$p0, 3, 25, 1e-6, FALSE)
      # Integer bins (as zephor() keeps them) are read in place.
      int_setup <- fx$setup
      storage.mode(int_setup$grid$bin_index) <- "integer"
      from_ints <- ZEPHOR:::.zephor_run(int_setup, fx$p0, 3, 25, 1e-6, FALSE)
      zephor_threads(old)
      expect_identical(native[names(native) != "seconds"],
                       stepped[names(stepped) != "seconds"], label = label)
      expect_identical(from_ints[names(from_ints) != "seconds"],
                       stepped[names(stepped) != "seconds"], label = label)
      expect_length(native$seconds, native$iterations)
      expect_true(all(native$seconds >= 0), label = label)
    }
  }
  # Converging early stops both at the same iteration.
  fx <- loop_fixture("several tissues", n = 600)
  native <- ZEPHOR:::.zephor_run(fx$setup, fx$p0, 5, 200, 1e-3, FALSE)
  stepped <- ZEPHOR:::.zephor_run_stepped(fx$setup, fx$p0, 5, 200, 1e-3, FALSE)
  expect_true(native$converged)
  expect_lt(native$iterations, 200L)
  expect_identical(native$trace, stepped$trace)
})

test_that("a start handed over is updated in place; one still bound elsewhere is copied", {
  fx <- loop_fixture("NaN memberships", n = 1200)
  ref <- ZEPHOR:::.zephor_run(fx$setup, fx$p0, 3, 8, 0, FALSE)
  same <- function(got, label)
    expect_identical(got[names(got) != "seconds"], ref[names(ref) != "seconds"],
                     label = label)
  for (threads in c(1L, 4L)) {
    old <- zephor_threads(threads)
    box <- ZEPHOR:::.zephor_hand_over(fx$p0 + 0)
    same(ZEPHOR:::.zephor_run(fx$setup, box, 3, 8, 0, FALSE), "handed over")
    zephor_threads(old)
    expect_null(box$p)  # taken: nothing in R can see it change
  }
  # Bound elsewhere too, or an ALTREP wrapper of shared data (attributes set
  # on a copy that was never made): copied, and the original stays as it was.
  kept <- fx$p0 + 0
  box <- ZEPHOR:::.zephor_hand_over(kept)
  same(ZEPHOR:::.zephor_run(fx$setup, box, 3, 8, 0, FALSE), "shared")
  expect_identical(kept, fx$p0)
  expect_identical(box$p, fx$p0)
  kept <- fx$p0 + 0
  wrapped <- kept
  rownames(wrapped) <- c("a", "b", "c")  # a wrapper of kept's data
  box <- ZEPHOR:::.zephor_hand_over(wrapped)
  rm(wrapped)
  same(ZEPHOR:::.zephor_run(fx$setup, box, 3, 8, 0, FALSE), "wrapper")
  expect_identical(kept, fx$p0)
  # Integer bins with rows beyond the items are converted, not read in place.
  long <- fx$setup
  long$grid$bin_index <- rbind(fx$setup$grid$bin_index, 0)
  storage.mode(long$grid$bin_index) <- "integer"
  same(ZEPHOR:::.zephor_run(long, fx$p0, 3, 8, 0, FALSE), "longer bins")
  # A locked binding is not taken either; no binding p is an error.
  box <- ZEPHOR:::.zephor_hand_over(fx$p0 + 0)
  lockBinding("p", box)
  same(ZEPHOR:::.zephor_run(fx$setup, box, 3, 8, 0, FALSE), "locked")
  expect_identical(box$p, fx$p0)
  expect_error(ZEPHOR:::.zephor_run(fx$setup, new.env(), 3, 8, 0, FALSE),
               "environment whose binding p holds one")
})

test_that("the objective is redone in the log domain where the weighted sum underflows", {
  # 350 single-feature groups: every item's likelihood is finite, but times
  # the normalisation (about (2 pi)^(-175)) its weighted sum underflows.
  x <- rnd_with_seed(4, matrix(rnorm(80 * 350, mean = rep(1:2, 40), sd = 3), 80))
  tis <- factor(rep(c("s", "t"), 40))
  grid <- bin_features(x, n_breaks = 10)
  setup <- ZEPHOR:::.zephor_setup(grid, ZEPHOR:::.zephor_default_bandwidth(x, grid$groups),
                                  tis, 2L)
  p0 <- rbind(rep(c(0.6, 0.4), 40), rep(c(0.4, 0.6), 40))
  native <- ZEPHOR:::.zephor_run(setup, p0, 2, 4, 0, FALSE)
  stepped <- ZEPHOR:::.zephor_run_stepped(setup, p0, 2, 4, 0, FALSE)
  nat <- quiet_native(ebmme_cpp_binned(
    setup$item_data, setup$tissue_label, grid$group_label,
    setup$kernel_precision, p0, setup$alpha, 1L, 2L, 2L, grid$bin_index,
    grid$bin_coords, grid$n_bins))
  w <- ZEPHOR:::.zephor_prop(nat$a) *
    rep(exp(-ZEPHOR:::.zephor_log_norm(nat$fs_binned, setup)), each = 2)
  expect_true(all(is.finite(nat$f)))
  expect_true(any(rowSums(nat$f * w[as.integer(tis), ]) == 0))
  expect_identical(native$trace$objective[1],
                   ZEPHOR:::.zephor_objective(nat, setup, ZEPHOR:::.zephor_prop(nat$a)))
  expect_true(all(is.finite(native$trace$objective)))
  expect_identical(native$trace, stepped$trace)
})

test_that("progress lines are the R loop's, and verbose = FALSE prints nothing", {
  fx <- loop_fixture("several tissues", n = 300)
  strip <- function(x) sub(" elapsed .*$", "", x)
  nat <- utils::capture.output(
    invisible(ZEPHOR:::.zephor_run(fx$setup, fx$p0, 2, 6, 1e-6, TRUE)))
  ref <- utils::capture.output(
    invisible(ZEPHOR:::.zephor_run_stepped(fx$setup, fx$p0, 2, 6, 1e-6, TRUE)))
  expect_length(nat, 6L)
  expect_identical(strip(nat), strip(ref))
  expect_match(nat, " elapsed [0-9.]+s  left ~[0-9.]+s$")
  expect_identical(utils::capture.output(
    invisible(ZEPHOR:::.zephor_run(fx$setup, fx$p0, 2, 6, 1e-6, FALSE))),
    character(0))
})

test_that("the loop routine refuses groups without their bins or volumes", {
  fx <- loop_fixture("several tissues", n = 50)
  s <- fx$setup
  g <- s$grid
  call_loop <- function(group_bins = g$group_bins, bin_volume = s$bin_volume,
                        max_outer = 2L)
    .Call(ZEPHOR:::ZEPHOR_fit_model, s$tissue_label, g$group_label,
          s$kernel_precision, fx$p0, s$alpha, 2L, s$n_classes, g$bin_index,
          g$bin_coords, g$n_bins, as.numeric(group_bins), bin_volume,
          max_outer, 0, FALSE, FALSE, NULL)
  expect_error(call_loop(group_bins = g$group_bins[-1]), "one value per feature group")
  expect_error(call_loop(bin_volume = 1), "one value per feature group")
  expect_error(call_loop(group_bins = c(1, 2, g$n_bins + 1)), "between 0 and n_bins")
  expect_error(call_loop(max_outer = -1L), "max_outer must not be negative")
  none <- call_loop(max_outer = 0L)
  expect_identical(none$iterations, 0L)
  expect_identical(none$objective, numeric(0))
})

test_that("the loop counts the tissues of labels spread over many blocks", {
  # 140,000 items: three blocks of the count, a tissue only in the last
  # one, and a NaN label in the middle one; at 1 and 4 threads.
  fx <- loop_fixture("several tissues", n = 140000)
  s <- fx$setup
  g <- s$grid
  call_loop <- function(tissue_label)
    .Call(ZEPHOR:::ZEPHOR_fit_model, tissue_label, g$group_label,
          s$kernel_precision, fx$p0, s$alpha, 1L, s$n_classes, g$bin_index,
          g$bin_coords, g$n_bins, as.numeric(g$group_bins), s$bin_volume,
          1L, 0, FALSE, FALSE, NULL)
  last <- s$tissue_label
  last[139999] <- 3
  with_nan <- s$tissue_label
  with_nan[70000] <- NaN
  for (threads in c(1L, 4L)) {
    old <- zephor_threads(threads)
    expect_identical(dim(call_loop(s$tissue_label)$a), c(3L, 3L))
    expect_identical(dim(call_loop(last)$a), c(3L, 4L))
    expect_error(call_loop(with_nan), "unique(): detected NaN", fixed = TRUE)
    zephor_threads(old)
  }
})

test_that("the accelerated loop reaches the plain loop's fixed point", {
  for (name in c("several tissues", "NaN memberships", "empty class",
                 "two-feature group")) {
    fx <- loop_fixture(name, n = 1200, seed = 2)
    plain <- ZEPHOR:::.zephor_run(fx$setup, fx$p0, 3, 3000, 1e-11, FALSE)
    runs <- lapply(c(1L, 4L), function(threads) {
      old <- zephor_threads(threads)
      on.exit(zephor_threads(old))
      ZEPHOR:::.zephor_run(fx$setup, fx$p0, 3, 3000, 1e-11, FALSE, accelerate = TRUE)
    })
    fast <- runs[[1]]
    expect_identical(runs[[2]][names(fast) != "seconds"], fast[names(fast) != "seconds"],
                     label = name)
    expect_true(plain$converged && fast$converged, label = name)
    expect_lt(fast$iterations, plain$iterations)
    expect_lt(abs(fast$objective - plain$objective) / abs(plain$objective), 1e-8,
              label = name)
    cls <- function(run) max.col(t(run$native$p), ties.method = "first")
    expect_identical(cls(fast), cls(plain), label = name)
    # Cycles of two plain rows and one extrapolated (kept or undone) row.
    steps <- as.character(fast$trace$step)
    expect_identical(steps[3 * seq_len(length(steps) %/% 3)] != "plain",
                     rep(TRUE, length(steps) %/% 3), label = name)
    expect_true(all(steps[-3 * seq_len(length(steps) %/% 3)] == "plain"), label = name)
  }
  fx <- loop_fixture("empty class", n = 300)
  fast <- ZEPHOR:::.zephor_run(fx$setup, fx$p0, 3, 100, 1e-8, FALSE, accelerate = TRUE)
  expect_true(all(fast$native$p[3, ] == 0))
})

test_that("labels over many blocks of items code as on one thread", {
  # Enough items for the threaded passes: a string first met in the last
  # block, blocks whose keys come in other orders, and a block of many
  # strings (the serial pass); the loop's labels from the codes.
  set.seed(4)
  n <- 4e5
  late <- sample(c("b", "a", "c"), n, TRUE)
  late[n - 5:0] <- c("zz", "a", "zz", "0", "b", "c")
  many <- late
  many[300001:300040] <- paste0("s", 1:40)
  nums <- sample(c(7, -2, 40, 3), n, TRUE)
  nums[n] <- 1e4
  old <- zephor_threads(4L)
  on.exit(zephor_threads(old))
  # Sorted, the strings are first met in their levels' order: the codes
  # need no renumbering.
  for (x in list(late, sort(late), many, nums, as.integer(nums)))
    expect_identical(ZEPHOR:::.zephor_factor(x), factor(x))
  f <- factor(late)
  f[c(2L, n)] <- NA
  for (codes in list(f, c(3L, NA, 1L), integer(0))) {
    got <- .Call(ZEPHOR:::ZEPHOR_tissue_labels, codes)
    expect_identical(got, list(label = as.numeric(codes) - 1,
                               index = as.integer(codes)))
  }
  expect_error(.Call(ZEPHOR:::ZEPHOR_tissue_labels, c(1, 2)), "integer")
  for (codes in list(c(1L, 3L), c(2L, NA), 0L))
    expect_error(.Call(ZEPHOR:::ZEPHOR_recode, codes, 2:1), "within 1..length")
})

test_that("tissue labels become the factor that factor() makes", {
  set.seed(3)
  cases <- list(c(3L, 1L, 3L, 2L), c(-2, 0, 5, -0, 5), c(a = 2, b = 1),
                c(1.5, 2, 1.5), c(1e15, 1), c(2, 10, 1),
                # Spans within and beyond the table of whole numbers, many
                # labels in one block of items, and ints.
                c(65535, 0, 65535), c(65536, 0, 65536), c(-1e14, 1e14),
                sample(0:99, 5000, TRUE) * 7 - 300, sample(-3:3, 5000, TRUE),
                c(x = 4L, y = -4L, z = 4L), sample(c(2^31 - 1, -2^31 + 1), 9, TRUE),
                # Character labels: their few strings ordered as factor()
                # orders them, however many items; with names, many strings,
                # and one string in two encodings.
                c("T2", "T10", "T1", "T2"), c(b = "x", a = "Y", c = "x"),
                sample(c("beta", "Alpha", "alpha", "_z", "10", "9"), 5000, TRUE),
                as.character(sample(200, 3000, TRUE)),
                c("caf\u00e9", iconv("caf\u00e9", "UTF-8", "latin1"), "cafe"),
                # NA is no level (the fit refuses it before; other callers
                # may not).
                c("b", NA, "a", "b"), c(2L, NA, 1L), c(2, NA, 1))
  for (threads in c(1L, 4L)) {
    old <- zephor_threads(threads)
    for (x in cases)
      expect_identical(ZEPHOR:::.zephor_factor(x), factor(x),
                       label = paste(threads, "threads:", deparse(utils::head(x))))
    zephor_threads(old)
  }
})
