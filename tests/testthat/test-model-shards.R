# The fit's stages as routines of their own, and the driver that runs them on
# shards of whole tissues (here in this process, through the local backend).

shard_fixture <- function(name, n = 1800, seed = 2) {
  rnd_with_seed(seed, {
    K <- 3L
    cls <- sample.int(K, n, TRUE)
    x <- cbind(a = rnorm(n, c(-2, 0, 2)[cls]), b = rnorm(n, c(1, -1, 0)[cls]),
               c = rnorm(n, c(0, 1.5, -1.5)[cls], 0.8))
    # Five tissues of unequal sizes, so that shards differ in size.
    tissue <- factor(sample(paste0("t", 1:5), n, TRUE, prob = c(5, 3, 2, 1, 1)))
    groups <- as.list(1:3)
    p0 <- matrix(runif(K * n), K)
    switch(name,
      "several tissues" = NULL,
      "NaN memberships" = p0[, c(2, 50, n)] <- NaN,
      "empty class" = p0[K, ] <- 0,
      "two-feature group" = groups <- list(1:2, 3))
    p0 <- sweep(p0, 2, colSums(p0), "/")
    grid <- bin_features(x, groups, n_breaks = 12)
    bw <- ZEPHOR:::.zephor_default_bandwidth(x, grid$groups)
    list(setup = ZEPHOR:::.zephor_setup(grid, bw, tissue, K), p0 = p0)
  })
}

no_seconds <- function(run) run[names(run) != "seconds"]

test_that("a sharded fit equals the one-machine native fit for 1, 2 and 3 shards", {
  for (name in c("several tissues", "NaN memberships", "empty class",
                 "two-feature group")) {
    fx <- shard_fixture(name)
    native <- ZEPHOR:::.zephor_run(fx$setup, fx$p0, 3, 15, 0, FALSE)
    # One shard runs the very stages of the native loop: the same bits.
    one <- ZEPHOR:::.zephor_run_sharded(fx$setup, fx$p0, 3, 15, 0, FALSE, 1L)
    expect_identical(no_seconds(one), no_seconds(native), label = name)
    for (n_shards in 2:3) {
      sharded <- ZEPHOR:::.zephor_run_sharded(fx$setup, fx$p0, 3, 15, 0, FALSE,
                                              n_shards)
      label <- sprintf("%s, %d shards", name, n_shards)
      expect_equal(sharded$native, native$native, tolerance = 1e-10, label = label)
      expect_equal(sharded$trace, native$trace, tolerance = 1e-10, label = label)
      expect_identical(sharded$iterations, native$iterations)
    }
    if (name == "empty class")
      expect_true(all(sharded$native$p[3, ] == 0) && all(sharded$native$fs_binned[, , 3] == 0))
  }
  # Any thread count gives the same bits; converging early stops at the
  # native loop's iteration.
  fx <- shard_fixture("several tissues", n = 600)
  native <- ZEPHOR:::.zephor_run(fx$setup, fx$p0, 5, 200, 1e-3, FALSE)
  runs <- lapply(c(1L, 4L), function(threads) {
    old <- zephor_threads(threads)
    on.exit(zephor_threads(old))
    ZEPHOR:::.zephor_run_sharded(fx$setup, fx$p0, 5, 200, 1e-3, FALSE, 3L)
  })
  expect_identical(no_seconds(runs[[1]]), no_seconds(runs[[2]]))
  expect_true(runs[[1]]$converged)
  expect_identical(runs[[1]]$iterations, native$iterations)
  expect_equal(runs[[1]]$trace, native$trace, tolerance = 1e-10)
  # Data sent with the driver's first load, without rows: p in shard order.
  rows <- ZEPHOR:::.zephor_split_tissues(fx$setup$tissue_index, 2L)
  shards <- lapply(ZEPHOR:::.zephor_shards_of(fx$setup, fx$p0, rows),
                   function(s) s[names(s) != "rows"])
  backend <- ZEPHOR:::.zephor_local_backend(list(list(), list()))
  late <- ZEPHOR:::.zephor_fit_sharded(backend, fx$setup, 5, 200, 1e-3, FALSE,
                                       shard_args = shards)
  backend$close()
  order <- unlist(rows, use.names = FALSE)
  expect_equal(late$native$p, native$native$p[, order], tolerance = 1e-10)
  expect_equal(late$trace, native$trace, tolerance = 1e-10)
  # Nothing is left behind in the store.
  expect_length(ls(ZEPHOR:::.zephor_shard_store), 0L)
})

test_that("the sharded driver prints the native loop's lines and stops as it does", {
  fx <- shard_fixture("several tissues", n = 300)
  strip <- function(x) sub(" elapsed .*$", "", x)
  nat <- utils::capture.output(
    invisible(ZEPHOR:::.zephor_run(fx$setup, fx$p0, 2, 4, 0, TRUE)))
  sh <- utils::capture.output(
    invisible(ZEPHOR:::.zephor_run_sharded(fx$setup, fx$p0, 2, 4, 0, TRUE, 2L)))
  expect_length(sh, 4L)
  expect_identical(strip(sh), strip(nat))
  expect_length(utils::capture.output(invisible(
    ZEPHOR:::.zephor_run_sharded(fx$setup, fx$p0, 2, 4, 0, FALSE, 2L))), 0L)

  # Memberships that become NaN: the native loop's error, naming the rows.
  wide <- rnd_with_seed(4, matrix(rnorm(60 * 1500, mean = rep(1:2, 30)), 60))
  tis <- factor(rep(c("s", "t", "u"), 20))
  grid <- bin_features(wide, n_breaks = 10)
  setup <- ZEPHOR:::.zephor_setup(
    grid, ZEPHOR:::.zephor_default_bandwidth(wide, grid$groups), tis, 2L)
  p0 <- rbind(rep(c(0.6, 0.4), 30), rep(c(0.4, 0.6), 30))
  e_native <- tryCatch(ZEPHOR:::.zephor_run(setup, p0, 2, 3, 0, FALSE),
                       error = identity)
  e_shards <- tryCatch(ZEPHOR:::.zephor_run_sharded(setup, p0, 2, 3, 0, FALSE, 3L),
                       error = identity)
  expect_match(conditionMessage(e_native), "became NaN in outer iteration 1")
  expect_identical(conditionMessage(e_shards), conditionMessage(e_native))
  expect_length(ls(ZEPHOR:::.zephor_shard_store), 0L)
})

test_that("shards hold whole tissues, and the driver refuses any that do not", {
  rnd_with_seed(5, for (case in 1:20) {
    n_tissues <- sample(1:12, 1)
    tissue <- factor(sample(letters[seq_len(n_tissues)], sample(1:300, 1), TRUE))
    n_shards <- sample(seq_len(nlevels(droplevels(tissue))), 1)
    rows <- ZEPHOR:::.zephor_split_tissues(tissue, n_shards)
    expect_length(rows, n_shards)
    expect_identical(sort(unlist(rows, use.names = FALSE)), seq_along(tissue))
    expect_true(all(lengths(rows) > 0))
    owners <- vapply(levels(droplevels(tissue)), function(t)
      length(unique(rep(seq_along(rows), lengths(rows))[
        match(which(tissue == t), unlist(rows))])), 0L)
    expect_true(all(owners == 1L), label = sprintf("case %d", case))
  })
  expect_error(ZEPHOR:::.zephor_split_tissues(factor(c("a", "b", "a")), 3L),
               "cannot make 3 shards of whole tissues from 2 tissue")

  fx <- shard_fixture("several tissues", n = 300)
  s <- fx$setup
  cut <- list(1:150, 151:300)          # item order, not tissues: cuts them
  backend <- ZEPHOR:::.zephor_local_backend(ZEPHOR:::.zephor_shards_of(s, fx$p0, cut))
  expect_error(ZEPHOR:::.zephor_fit_sharded(backend, s, 2, 3, 0, FALSE),
               "tissue\\(s\\) .* are in more than one shard")
  backend$close()
  backend$close()                      # twice is harmless
  expect_error(backend$run("accumulate"), "closed")

  rows <- ZEPHOR:::.zephor_split_tissues(s$tissue_index, 2L)
  backend <- ZEPHOR:::.zephor_local_backend(ZEPHOR:::.zephor_shards_of(s, fx$p0, rows))
  expect_error(ZEPHOR:::.zephor_fit_sharded(backend, s, 2, 3, 0, FALSE,
                                            accelerate = TRUE),
               "accelerate = TRUE is not available for a sharded fit")
  backend$close()

  # A stage that fails names the shard and its tissues, as a shard error.
  backend <- ZEPHOR:::.zephor_local_backend(list(
    list(bins = s$grid$bin_index[1:10, , drop = FALSE], tissue = rep(1, 10))))
  err <- tryCatch(backend$run("accumulate"), error = identity)
  expect_s3_class(err, "zephor_shard_error")
  expect_match(conditionMessage(err),
               "stage \"accumulate\" failed on shard 1 of 1 \\(this process, tissues 2\\).*has no p")
  backend$close()
  expect_length(ls(ZEPHOR:::.zephor_shard_store), 0L)
})

# ---------------------------------------------- each stage against R --

accumulate_r <- function(bins, p, n_bins) {
  q <- p
  q[is.na(q)] <- 0
  binned <- array(0, c(n_bins, ncol(bins), nrow(p)))
  for (g in seq_len(ncol(bins))) for (c in seq_len(nrow(p)))
    binned[, g, c] <- vapply(seq_len(n_bins) - 1, function(b)
      sum(q[c, bins[, g] == b]), 0)
  list(binned = binned, class_weight = rowSums(q))
}

densities_r <- function(group_label, prec, coords, binned, cw) {
  out <- array(0, dim(binned))
  for (g in seq_along(sort(unique(group_label)))) {
    f <- which(group_label == sort(unique(group_label))[g])
    P <- prec[f, f, drop = FALSE]
    live <- which(rowSums(is.na(coords[, f, drop = FALSE])) == 0)
    X <- coords[live, f, drop = FALSE]
    K <- outer(seq_along(live), seq_along(live), Vectorize(function(r, s) {
      d <- X[r, ] - X[s, ]
      exp(-0.5 * sum(d * (P %*% d)))
    }))
    for (c in seq_along(cw)) if (cw[c] != 0)
      out[live, g, c] <- sqrt(det(P)) / cw[c] * (K %*% binned[live, g, c])
  }
  out
}

update_r <- function(bins, tissue, n_tissues, p, alpha, n_inner, dens,
                     group_bins, bin_volume, a_previous) {
  n <- nrow(bins)
  C <- dim(dens)[3]
  lik <- matrix(1, n, C)
  for (g in seq_len(ncol(bins)))
    lik <- lik * matrix(dens[bins[, g] + 1, g, ], n, C)
  for (u in seq_len(n_inner)) {
    q <- p
    q[is.na(q)] <- 0
    counts <- vapply(seq_len(n_tissues), function(k)
      rowSums(q[, tissue == k, drop = FALSE]), numeric(C))
    a <- alpha + matrix(counts, C)
    num <- t(lik) * exp(digamma(a))[, tissue, drop = FALSE]
    p <- num / rep(colSums(num), each = C)
  }
  log_z <- numeric(C)
  for (g in seq_len(ncol(bins)))
    log_z <- log_z + log(colSums(matrix(dens[seq_len(group_bins[g]), g, ],
                                        group_bins[g], C)) * bin_volume[g])
  log_z[is.na(log_z) | log_z == -Inf] <- Inf
  prop <- t(a) / colSums(a)
  w <- prop[tissue, , drop = FALSE] * rep(exp(-log_z), each = n)
  list(p = p, a = a, objective = sum(log(rowSums(lik * w))),
       prop_change = if (is.null(a_previous)) NA_real_ else
         max(abs(prop - t(a_previous) / colSums(a_previous))))
}

test_that("each stage routine equals a plain R transcription", {
  rnd_with_seed(11, for (case in 1:25) {
    n_bins <- sample(2:7, 1)
    sizes <- sample(1:2, sample(1:3, 1), TRUE)         # features per group
    G <- length(sizes)
    group_label <- rep(seq_len(G) * 10, sizes)
    Fn <- length(group_label)
    C <- sample(1:4, 1)
    n <- sample(1:60, 1)
    T <- sample(1:3, 1)
    label <- sprintf("case %d", case)
    bins <- matrix(sample.int(n_bins, n * G, TRUE) - 1, n, G)
    p <- matrix(runif(C * n), C)
    p[sample(length(p), min(3, length(p)))] <- NaN
    if (C > 1 && case %% 4 == 0) p[C, ] <- 0           # an empty class

    acc <- .Call(ZEPHOR:::ZEPHOR_accumulate, bins, p, n_bins)
    expect_equal(acc, accumulate_r(bins, p, n_bins), tolerance = 1e-13,
                 label = label)

    # Coordinates beyond a group's own bins are NaN, as on a grid.
    coords <- matrix(rnorm(n_bins * Fn), n_bins)
    prec <- matrix(0, Fn, Fn)
    group_bins <- integer(G)
    for (g in seq_len(G)) {
      f <- which(group_label == g * 10)
      group_bins[g] <- sample(seq_len(n_bins), 1)
      if (group_bins[g] < n_bins) coords[(group_bins[g] + 1):n_bins, f] <- NaN
      m <- matrix(rnorm(length(f)^2), length(f))
      prec[f, f] <- crossprod(m) + diag(length(f))
    }
    sm <- .Call(ZEPHOR:::ZEPHOR_smoother, group_label, prec, coords, n_bins)
    dens <- .Call(ZEPHOR:::ZEPHOR_densities, sm, acc$binned, acc$class_weight)
    expect_equal(dens, densities_r(group_label, prec, coords, acc$binned,
                                   acc$class_weight), tolerance = 1e-12,
                 label = label)

    # Updates of positive densities at the items' bins.
    dens <- array(runif(n_bins * G * C, 0.1, 2), c(n_bins, G, C))
    for (g in seq_len(G)) bins[, g] <- pmin(bins[, g], group_bins[g] - 1)
    tissue <- sample.int(T, n, TRUE)
    alpha <- runif(C, 0.5, 2)
    a_prev <- if (case %% 3 == 0) NULL else matrix(runif(C * T, 1, 5), C)
    vol <- runif(G, 0.1, 1)
    got <- .Call(ZEPHOR:::ZEPHOR_update, bins, tissue, T, p, alpha, 3L, dens,
                 group_bins, vol, a_prev)
    want <- update_r(bins, tissue, T, p, alpha, 3L, dens, group_bins, vol,
                     a_prev)
    expect_false(got$lost)
    expect_equal(got[names(want)], want, tolerance = 1e-10, label = label)
  })
})

test_that("the stage routines take integer storage and refuse wrong inputs plainly", {
  bins <- matrix(c(0, 1, 2, 1), 4, 1)
  p <- matrix(c(0.2, 0.8), 2, 4)
  acc <- .Call(ZEPHOR:::ZEPHOR_accumulate, bins, p, 3L)
  expect_identical(.Call(ZEPHOR:::ZEPHOR_accumulate, matrix(as.integer(bins), 4),
                         p, 3), acc)
  coords <- matrix(c(-1, 0, 1), 3, 1)
  sm <- .Call(ZEPHOR:::ZEPHOR_smoother, 1, matrix(2), coords, 3L)
  counts <- array(c(1L, 2L, 1L, 0L, 3L, 1L), c(3, 1, 2))
  expect_identical(.Call(ZEPHOR:::ZEPHOR_densities, sm, counts, c(4L, 4L)),
                   .Call(ZEPHOR:::ZEPHOR_densities, sm, counts + 0, c(4, 4)))
  dens <- .Call(ZEPHOR:::ZEPHOR_densities, sm, acc$binned, acc$class_weight)
  update <- function(...) {
    a <- list(bins, c(1, 1, 2, 2), 2, p, c(1, 1), 2L, dens, 3, 1, NULL)
    b <- list(...)
    a[as.integer(names(b))] <- b
    do.call(.Call, c(list(ZEPHOR:::ZEPHOR_update), a))
  }
  expect_false(update()$lost)
  expect_identical(update(`1` = matrix(as.integer(bins), 4)), update())
  expect_error(update(`1` = matrix(c(0L, 1L, NA, 1L), 4)),
               "bin numbers from 0 to n_bins - 1", fixed = TRUE)
  cases <- list(
    list(quote(.Call(ZEPHOR:::ZEPHOR_accumulate, "x", p, 3)),
         "bin_index must be a numeric matrix"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_accumulate, bins, p, 2)),
         "bin numbers from 0 to n_bins - 1"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_accumulate, bins, p[, 1:3], 3)),
         "a column per item"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_accumulate, bins, p, 0)),
         "n_bins must be one whole number from 1"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_smoother, 1, diag(2), coords, 3)),
         "kernel_precision must have a row and a column per feature"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_smoother, 1, matrix(2), coords, 4)),
         "bin_coords must have n_bins rows"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_smoother, NaN, matrix(2), coords, 3)),
         "group_label must hold finite numbers"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_densities, unserialize(serialize(sm, NULL)),
                     acc$binned, acc$class_weight)),
         "does not survive saving"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_densities, list(), acc$binned, 1)),
         "smoother must come from ZEPHOR_smoother"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_densities, sm, acc$binned[1:2, , , drop = FALSE],
                     acc$class_weight)),
         "binned must be bins x groups x classes"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_densities, sm, acc$binned, 1)),
         "class_weight must be a numeric vector of one weight per class"),
    list(quote(update(`2` = c(1, 1, 2, 3))), "tissue must hold whole numbers from 1 to n_tissues"),
    list(quote(update(`2` = c(1, 1, 2))), "tissue must be a numeric vector"),
    list(quote(update(`4` = p[1, , drop = FALSE])), "p must have a row per class"),
    list(quote(update(`5` = 1)), "alpha must be a numeric vector of one value per class"),
    list(quote(update(`6` = 0L)), "n_inner must be one whole number from 1"),
    list(quote(update(`8` = 4)), "group_bins must be whole numbers from 0"),
    list(quote(update(`10` = diag(2)[, 1, drop = FALSE])),
         "a_previous must be NULL or classes x tissues"),
    list(quote(update(`7` = dens[, , 1])), "densities must be a numeric array of 3 dimensions"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]])[1])
})

test_that("the objective added up during the last update keeps R's sum, whatever the block order", {
  # Ten blocks of items, so that workers finish them out of order and the
  # sum is carried on by whichever finds the next one done.
  fx <- shard_fixture("two-feature group", n = 20000, seed = 8)
  stepped <- ZEPHOR:::.zephor_run_stepped(fx$setup, fx$p0, 2, 3, 0, FALSE)
  for (order in c("", "reverse")) for (threads in c(1L, 4L)) {
    old_order <- Sys.getenv("ZEPHOR_BLOCK_ORDER")
    Sys.setenv(ZEPHOR_BLOCK_ORDER = order)
    old <- zephor_threads(threads)
    native <- ZEPHOR:::.zephor_run(fx$setup, fx$p0, 2, 3, 0, FALSE)
    one <- ZEPHOR:::.zephor_run_sharded(fx$setup, fx$p0, 2, 3, 0, FALSE, 1L)
    zephor_threads(old)
    Sys.setenv(ZEPHOR_BLOCK_ORDER = old_order)
    label <- sprintf("order '%s', %d thread(s)", order, threads)
    expect_identical(native$trace, stepped$trace, label = label)
    expect_identical(one$trace, stepped$trace, label = label)
  }
})

test_that("a shard's workspace gives the stage routines' bits, keeps its start untouched and refuses wrong inputs plainly", {
  # More than one block of items, a two-feature group, several tissues.
  fx <- shard_fixture("two-feature group", n = 5000, seed = 3)
  s <- fx$setup
  g <- s$grid
  bins <- g$bin_index
  tissue <- s$tissue_index
  n_t <- s$n_tissues
  n_c <- s$n_classes
  p0 <- fx$p0
  p_before <- p0 + 0
  make <- function(...) {
    a <- list(bins, tissue, n_t, p0, s$alpha, 3L, g$n_bins, g$group_bins,
              s$bin_volume)
    b <- list(...)
    a[as.integer(names(b))] <- b
    do.call(.Call, c(list(ZEPHOR:::ZEPHOR_shard_workspace), a))
  }
  ws <- make()
  live <- ZEPHOR:::.zephor_live_cells(g$n_bins, g$group_bins, n_c)
  expect_lt(length(live), length(g$bin_coords[, 1]) * length(g$group_bins) * n_c)
  sm <- .Call(ZEPHOR:::ZEPHOR_smoother, as.numeric(g$group_label),
              s$kernel_precision, g$bin_coords, g$n_bins)
  p <- p0
  a <- NULL
  for (it in 1:4) {
    acc <- .Call(ZEPHOR:::ZEPHOR_accumulate, bins, p, g$n_bins)
    got <- .Call(ZEPHOR:::ZEPHOR_shard_accumulate, ws)
    expect_identical(got, list(binned = acc$binned[live],
                               class_weight = acc$class_weight))
    dens <- .Call(ZEPHOR:::ZEPHOR_densities, sm, acc$binned, acc$class_weight)
    up <- .Call(ZEPHOR:::ZEPHOR_update, bins, tissue, n_t, p, s$alpha, 3L,
                dens, g$group_bins, s$bin_volume, a)
    expect_identical(.Call(ZEPHOR:::ZEPHOR_shard_update, ws, dens[live],
                           it == 1L),
                     up[c("objective", "prop_change", "lost")])
    p <- up$p
    a <- up$a
  }
  expect_identical(.Call(ZEPHOR:::ZEPHOR_shard_memberships, ws),
                   list(p = p, a = a, lost = integer(0)))
  expect_identical(p0, p_before)
  w <- rowSums(p)
  peak <- rep(1.5, length(g$group_bins))
  expect_identical(.Call(ZEPHOR:::ZEPHOR_shard_shares, ws, dens, peak, w),
                   .Call(ZEPHOR:::ZEPHOR_smoother_shares, p, bins, dens, peak, w))
  # Before any update there is no Dirichlet; double bins are taken too.
  fresh <- make(`1` = bins + 0)
  expect_null(.Call(ZEPHOR:::ZEPHOR_shard_memberships, fresh)$a)
  expect_identical(.Call(ZEPHOR:::ZEPHOR_shard_accumulate, fresh)$binned,
                   .Call(ZEPHOR:::ZEPHOR_shard_accumulate, make())$binned)

  # A bin of the one-feature group beyond its own bins, inside n_bins.
  short <- which(g$group_bins < g$n_bins)[1]
  beyond <- bins
  beyond[1, short] <- g$group_bins[short]
  cases <- list(
    list(quote(.Call(ZEPHOR:::ZEPHOR_shard_accumulate,
                     unserialize(serialize(ws, NULL)))), "does not survive saving"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_shard_update, ws, dens, FALSE)),
         "densities must be a numeric vector of the densities at the bins of every group's grid"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_shard_update, ws, dens[live], NA)),
         "first must be TRUE or FALSE"),
    list(quote(.Call(ZEPHOR:::ZEPHOR_shard_shares, ws, dens[, , 1], peak, w)),
         "density must be a numeric array of 3 dimensions"),
    list(quote(make(`1` = beyond)), "below the bins of their group"),
    list(quote(make(`1` = `[<-`(bins, 2, 1, NA))), "bin numbers from 0 to n_bins - 1"),
    list(quote(make(`2` = replace(tissue, 3, n_t + 1))),
         "tissue must hold whole numbers from 1 to n_tissues"),
    list(quote(make(`4` = p0[, -1])), "p must have a column per item"),
    list(quote(make(`5` = 1)), "alpha must be a numeric vector of one value per class"),
    list(quote(make(`8` = g$group_bins[-1])), "group_bins must be a numeric vector"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]])[1])
})
