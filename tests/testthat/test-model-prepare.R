# The native passes of zephor() outside its loop, against plain R
# transcriptions: standardising, standardising-and-binning, the mixture
# start's EM and posteriors, the result's memberships and classes, and the
# degrees of freedom.

# Lattice data (0.1 steps) put items exactly on bin edges; a few values lie
# far beyond the grid.
lattice_items <- function(n, seed) rnd_with_seed(seed, {
  x <- cbind(a = round(rnorm(n, 5, 1), 1), b = round(runif(n, -2, 2), 1),
             c = rnorm(n) * 1e150, d = rexp(n))
  x[sample(n, 5), "d"] <- 1e6
  x
})

test_that("the scaling's medians and quartiles are those of median() and IQR()", {
  plain <- function(x) list(
    centre = apply(x, 2L, stats::median),
    scale = apply(x, 2L, function(v) {
      s <- stats::IQR(v) / 1.349
      if (!is.finite(s) || s <= 0) s <- stats::sd(v)
      if (!is.finite(s) || s <= 0) s <- max(abs(v))
      if (!is.finite(s) || s <= 0) 1 else s
    }))
  for (n in c(1L, 2L, 3L, 4L, 5L, 10L, 101L, 1000L)) {
    x <- rnd_with_seed(n, cbind(a = rnorm(n), ties = round(runif(n) * 3),
                                const = rep(2, n), one_off = c(5, rep(0, n - 1))))
    for (threads in c(1L, 4L))
      expect_identical(with_threads(threads, ZEPHOR:::.zephor_scaling(x)),
                       plain(x), label = paste(n, "items"))
  }
})

test_that("order statistics are the sorted columns' entries at any positions", {
  # Positions at the ends, next to each other, given twice and alone; ties
  # and constant columns; the columns over threads.
  set.seed(21)
  for (n in c(1L, 2L, 3L, 7L, 100L, 5000L)) {
    x <- cbind(rnorm(n), round(runif(n) * 3), rep(2, n), -seq_len(n),
               c(5, rep(0, n - 1)))
    sets <- list(seq_len(n), 1L, n, unique(c(1L, 2L, n - 1L, n)),
                 sort(sample(n, min(n, 9L), TRUE)),
                 sort(c(1L, sample(n, 3L, TRUE), n, n)))
    for (pos in sets) {
      pos <- sort(pmin(n, pmax(1L, pos)))
      want <- apply(x, 2L, function(v) sort(v)[pos])
      want <- matrix(want, length(pos), ncol(x))
      for (threads in c(1L, 4L))
        expect_identical(with_threads(threads, .Call(ZEPHOR:::ZEPHOR_order_stats,
                                                     x, as.double(pos))),
                         want, label = paste(n, "items:", deparse(pos)))
    }
  }
})

test_that("the order statistics selected once on the raw rows are those of the standardised rows", {
  # The bandwidth rule and the grid's range read them from the preparation
  # instead of selecting them on z again: the same numbers, so the same fit.
  ns <- asNamespace("ZEPHOR")
  for (n in c(2L, 3L, 10L, 11L, 12L, 999L, 3000L)) {
    x <- if (n >= 5L) lattice_items(n, n) else
      cbind(a = c(1, 3, 2)[seq_len(n)], b = 0.1 * seq_len(n), c = 2, d = -1)
    x <- cbind(x, const = 7)
    prep <- ns$.zephor_prepare_items(x, rows = NULL)
    st <- prep$z_stats
    expect_identical(st$values, .Call(ns$ZEPHOR_order_stats, prep$z, as.double(st$pos)),
                     label = paste(n, "items"))
    bw <- ns$.zephor_default_bandwidth(prep$z, as.list(1:5), stats = st)
    expect_identical(bw, ns$.zephor_default_bandwidth(prep$z, as.list(1:5)))
    expect_identical(ns$.zephor_grid_range(prep$z, bw, prep$z_range, st),
                     ns$.zephor_grid_range(prep$z, bw, prep$z_range))
  }
})

test_that("standardising rounds as round(, 10) does, and binning on the way gives the bins of the standardised items", {
  ns <- asNamespace("ZEPHOR")
  x <- lattice_items(6000, 1)
  sc <- ns$.zephor_scaling(x)
  plain <- round(sweep(sweep(x, 2L, sc$centre, "-"), 2L, sc$scale, "/"), 10)
  z <- ns$.zephor_standardise(x, sc)
  expect_identical(z, plain)
  # Ties on the 1e-10 lattice and values beyond the rounding's range, in
  # the vector lanes and in the scalar tail alike.
  v <- cbind(c((1:2000) * 0.5e-10, -(1:7) * 2.5e-10, 131071.3, 131072.3,
               -2e5 - 1e-3, 0, -(1:999) * 0.5e-10, (1:50) + 0.5e-10,
               -(1:50) - 1.5e-10, 131071.99999999995, -131072, 5e-324,
               -5e-324, 1e300, -1e-11, 2^40 + 0.5, 0.15, -0.25))
  one <- list(centre = 0, scale = 1)
  expect_identical(ns$.zephor_standardise(v, one), round(v, 10))
  # A centre or scale of -0 keeps its sign in the vector lanes too (compared
  # with identical() itself: expect_identical() takes -0 for 0).
  s0 <- cbind(c(-0, 0, 1, -1, 2.5, -0, 0, 3, -2), c(-0, 0, 1, -1, 2.5, -0, 0, 3, -2))
  for (signed in list(list(centre = c(-0, 0), scale = c(-0, -0)),
                      list(centre = c(-0, -0), scale = c(1, -1))))
    expect_true(identical(ns$.zephor_standardise(s0, signed),
                          round(sweep(sweep(s0, 2L, signed$centre, "-"), 2L,
                                      signed$scale, "/"), 10),
                          num.eq = FALSE))
  groups <- list(a = 1L, "b:c" = 2:3, d = 4L)
  bw <- ns$.zephor_default_bandwidth(z, groups)
  range <- ns$.zephor_grid_range(z, bw)
  br <- c(16L, 10L, 7L, 30L)
  want <- ns$.zephor_make_grid(z, groups, range, br)
  # Breaks at items' own values, so that many items sit exactly on edges
  # (and some within the rounding of them).
  on_items <- want$breaks
  on_items$a <- sort(unique(z[, "a"]))[c(TRUE, FALSE, FALSE)]
  on_items$b <- sort(unique(z[, "b"]))[c(TRUE, FALSE)]
  on_edges <- bin_features(z, grid = list(breaks = on_items, groups = groups))
  expect_gt(sum(z[, "a"] %in% on_items$a), 1000)
  for (threads in c(1L, 4L)) {
    got <- with_threads(threads, ns$.zephor_grid_items(x, sc, groups, range, br))
    expect_identical(got$grid, want)
    expect_identical(got$outside, ns$.zephor_beyond_grid(z, range))
    expect_identical(got$outside_items, ns$.zephor_beyond_items(z, range))
    edges <- with_threads(threads, .Call(ns$ZEPHOR_bin_standardised, x,
                                         sc$centre, sc$scale, on_items,
                                         groups))
    # The same bins, kept as integers.
    expect_identical(edges$bin_index, `storage.mode<-`(on_edges$bin_index, "integer"))
    # Standardised values far from 0 (a grid beyond 1e5), breaks on items.
    far <- list(centre = sc$centre - 3e5 * sc$scale, scale = sc$scale)
    zf <- ns$.zephor_standardise(x, far)
    far_breaks <- lapply(seq_len(ncol(zf)), function(f)
      sort(unique(zf[, f]))[c(TRUE, FALSE, FALSE)])
    names(far_breaks) <- colnames(zf)
    want_far <- bin_features(zf, grid = list(breaks = far_breaks,
                                             groups = groups))$bin_index
    got_far <- with_threads(threads, .Call(ns$ZEPHOR_bin_standardised, x,
                                           far$centre, far$scale, far_breaks,
                                           groups))
    expect_identical(got_far$bin_index, `storage.mode<-`(want_far, "integer"))
  }
  expect_gt(got$outside[["d"]], 0)
  # Onto the axes of a rotation, as the matrix product and round() give.
  rot <- list(centre = sc$centre, scale = sc$scale,
              loadings = qr.Q(qr(matrix(rnd_with_seed(2, rnorm(16)), 4))),
              axis_centre = c(0.5, -1, 0, 2), axis_scale = c(1, 2, 0.3, 7))
  m <- rot$loadings / rep(rot$axis_scale, each = 4)
  for (threads in c(1L, 4L))
    expect_identical(unname(with_threads(threads,
                                         ns$.zephor_rotate_items(x, rot))),
                     round(unname(z) %*% m - rep(rot$axis_centre /
                                                   rot$axis_scale,
                                                 each = nrow(x)), 10))
})

# The mixture EM as it first was, in R: the reference of the native one.
ref_gmm_m <- function(z, r, full, pooled, prior = 1, ridge = 1e-3) {
  p <- ncol(z)
  nk <- colSums(r)
  K <- length(nk)
  w <- pmax(nk / sum(nk), 1e-8)
  w <- w / sum(w)
  mu <- matrix(0, K, p)
  chol_l <- vector("list", K)
  v <- matrix(0, K, p)
  for (k in seq_len(K)) {
    mu[k, ] <- if (nk[k] > 0) colSums(r[, k] * z) / nk[k] else colMeans(z)
    d <- z - rep(mu[k, ], each = nrow(z))
    if (full) {
      s <- crossprod(d * sqrt(r[, k]))
      s <- (s + prior * diag(pooled, p)) / (nk[k] + prior)
      diag(s) <- diag(s) + ridge
      chol_l[[k]] <- chol(s)
    } else {
      v[k, ] <- (colSums(r[, k] * d^2) + prior * pooled) / (nk[k] + prior) + ridge
    }
  }
  list(w = w, mu = mu, chol = chol_l, var = v, full = full)
}
ref_gmm_post <- function(z, fit) {
  K <- length(fit$w)
  lp <- matrix(0, nrow(z), K)
  for (k in seq_len(K)) {
    d <- z - rep(fit$mu[k, ], each = nrow(z))
    if (fit$full) {
      R <- fit$chol[[k]]
      q <- d %*% backsolve(R, diag(ncol(z)))
      lp[, k] <- log(fit$w[k]) - sum(log(diag(R))) - 0.5 * rowSums(q^2)
    } else {
      lp[, k] <- log(fit$w[k]) - 0.5 * sum(log(fit$var[k, ])) -
        0.5 * colSums(t(d^2) / fit$var[k, ])
    }
  }
  m <- apply(lp, 1L, max)
  e <- exp(lp - m)
  list(post = e / rowSums(e), loglik = sum(m + log(rowSums(e))))
}
ref_gmm_em <- function(z, r, full, pooled, max_iter, tol = 1e-6) {
  ll_old <- -Inf
  done <- FALSE
  for (iter in seq_len(max_iter)) {
    e <- ref_gmm_post(z, ref_gmm_m(z, r, full, pooled))
    r <- e$post
    if (abs(e$loglik - ll_old) <= tol * abs(e$loglik)) {
      done <- TRUE
      break
    }
    ll_old <- e$loglik
  }
  list(r = r, loglik = e$loglik, iter = iter, done = done,
       fit = ref_gmm_m(z, r, full, pooled))
}

test_that("the mixture start's EM and posteriors follow the plain R transcription", {
  ns <- asNamespace("ZEPHOR")
  for (seed in 1:8) {
    d <- rnd_with_seed(seed, {
      m <- sample(c(40L, 300L, 700L), 1L)
      q <- sample(1:4, 1L)
      K <- sample(2:4, 1L)
      cl <- sample(K, m, replace = TRUE)
      z <- scale(matrix(rnorm(m * q), m, q) + 2 * cl)
      r0 <- matrix(0, m, K)
      r0[cbind(seq_len(m), cl)] <- 1
      # An empty class, now and then.
      if (seed %% 3 == 0) r0[, K] <- 0
      list(z = z, r0 = r0, full = seed %% 2 == 0, iter = sample(c(1L, 5L, 30L), 1L))
    })
    pooled <- apply(d$z, 2L, var)
    want <- ref_gmm_em(d$z, d$r0, d$full, pooled, d$iter)
    for (threads in c(1L, 4L)) {
      got <- with_threads(threads, ns$.zephor_gmm_em(d$z, t(d$r0), pooled,
                                                     d$full, d$iter))
      expect_equal(t(got$r), want$r, tolerance = 1e-8)
      expect_equal(got$loglik, want$loglik, tolerance = 1e-10)
      expect_identical(c(got$iter, got$done), c(want$iter, want$done))
      # The posteriors of the fitted mixture, on items it has not seen.
      new <- d$z[rev(seq_len(nrow(d$z))), , drop = FALSE] + 0.3
      post <- with_threads(threads, .Call(ns$ZEPHOR_mixture_start, new, NULL,
                                          NULL, seq_len(ncol(new)),
                                          rep(0, ncol(new)), rep(1, ncol(new)),
                                          got$fit, 1))
      expect_equal(t(post), ref_gmm_post(new, want$fit)$post, tolerance = 1e-8)
    }
  }
})

test_that("the trial EMs of several starts, side by side, are those of each start alone", {
  ns <- asNamespace("ZEPHOR")
  d <- rnd_with_seed(11, {
    cl <- sample(3L, 600L, replace = TRUE)
    list(z = scale(matrix(rnorm(1800), 600) + 2 * cl),
         r = lapply(1:5, function(s) {
           lab <- sample(3L, 600L, replace = TRUE)
           r0 <- matrix(0, 3L, 600L)
           r0[cbind(lab, seq_len(600L))] <- 1
           if (s == 4L) r0[3L, ] <- 0  # an empty class
           r0
         }))
  })
  # Enough items that the starts' blocks share the threads, from starts
  # that settle after different numbers of iterations (a good one early,
  # random ones late or never).
  big <- rnd_with_seed(12, {
    cl <- sample(4L, 4000L, replace = TRUE)
    z <- scale(matrix(rnorm(24000), 4000) + 3 * cl)
    list(z = z, r = lapply(1:5, function(s) {
      lab <- if (s == 1L) cl else sample(4L, 4000L, replace = TRUE)
      r0 <- matrix(0, 4L, 4000L)
      r0[cbind(lab, seq_len(4000L))] <- 1
      r0
    }))
  })
  iters <- integer(0)
  for (e in list(d, big)) {
    pooled <- apply(e$z, 2L, var)
    for (full in c(TRUE, FALSE)) {
      alone <- lapply(e$r, function(r) ns$.zephor_gmm_em(e$z, r, pooled, full, 10L))
      iters <- c(iters, vapply(alone, `[[`, 1L, "iter"))
      # Two starts on 4 threads run in step; five take a thread each.
      for (threads in c(1L, 4L)) for (n in c(2L, 5L))
        expect_identical(with_threads(threads, ns$.zephor_gmm_em(
          e$z, e$r[seq_len(n)], pooled, full, 10L)), alone[seq_len(n)])
    }
  }
  expect_true(length(unique(iters)) > 2L)
})

# Inputs for the k-means oracle: clustered, on a coarse lattice (duplicated
# rows and equal sums of squares), and plain noise.
km_case <- function(seed) rnd_with_seed(seed, {
  m <- sample(c(5:40, 300L), 1L)
  p <- sample(1:4, 1L)
  k <- 1L + sample.int(min(8L, m - 1L) - 1L, 1L)
  x <- switch(seed %% 3 + 1,
              matrix(sample(0:2, m * p, TRUE), m, p),
              matrix(rnorm(3 * p, sd = 3), 3)[sample(3L, m, TRUE), ,
                                              drop = FALSE] + rnorm(m * p),
              matrix(round(rnorm(m * p), 1), m, p))
  list(x = x, k = k, iter = sample(c(1L, 2L, 50L), 1L))
})

test_that("the start's k-means has the clusters and sums of squares of stats::kmeans()", {
  ns <- asNamespace("ZEPHOR")
  seen <- integer(0)
  for (seed in 1:300) {
    d <- km_case(seed)
    u <- unique(d$x)
    if (nrow(u) < d$k) next
    sets <- rnd_with_seed(seed, lapply(1:3, function(i)
      u[sample.int(nrow(u), d$k), , drop = FALSE]))
    want <- lapply(sets, function(cc) suppressWarnings(
      stats::kmeans(d$x, cc, iter.max = d$iter)))
    got <- with_threads(if (seed %% 2) 1L else 4L,
                        .Call(ns$ZEPHOR_kmeans, d$x,
                              array(unlist(sets), c(d$k, ncol(d$x), 3L)),
                              d$iter, FALSE))
    for (r in 1:3) {
      expect_identical(got$cluster[, r], want[[r]]$cluster)
      expect_identical(got$total[r], sum(want[[r]]$withinss))
      expect_identical(got$fault[r], want[[r]]$ifault)
    }
    seen <- c(seen, got$fault)
  }
  # Runs that settled and runs stopped at iter_max were both compared.
  expect_true(all(c(0L, 2L) %in% seen))
  # A cluster empty after the first assignment (two centres at a squared
  # distance that underflows to 0), and k not below the items: kmeans()
  # stops on both.
  x <- rbind(c(0, 0), c(1e-170, 0), c(1, 1), c(2, 2), c(3, 3))
  expect_error(stats::kmeans(x, x[1:3, ]), "empty cluster")
  expect_true(.Call(ns$ZEPHOR_kmeans, x, x[1:3, ], 50L, TRUE))
  expect_false(.Call(ns$ZEPHOR_kmeans, x, x[3:5, ], 50L, TRUE))
  expect_identical(.Call(ns$ZEPHOR_kmeans, x, x[1:3, ], 50L, FALSE)$fault, 1L)
  expect_identical(.Call(ns$ZEPHOR_kmeans, x, x, 50L, FALSE)$fault, 3L)
  expect_error(.Call(ns$ZEPHOR_kmeans, x, x[, 1, drop = FALSE], 50L, FALSE),
               "centres must be k x the columns of x")
  # Runs on several item matrices in one call are the runs of each alone,
  # in the order of the list.
  d <- km_case(7)
  y <- d$x + 0.5 * (d$x > 0)
  sets <- list(array(d$x[c(1:2, 4:5), ], c(2L, ncol(d$x), 2L)), d$x[c(3, 1), , drop = FALSE])
  for (threads in c(1L, 4L)) {
    got <- with_threads(threads, .Call(ns$ZEPHOR_kmeans, list(d$x, y), sets, 50L, FALSE))
    one <- .Call(ns$ZEPHOR_kmeans, d$x, sets[[1]], 50L, FALSE)
    two <- .Call(ns$ZEPHOR_kmeans, y, sets[[2]], 50L, FALSE)
    expect_identical(got, list(cluster = cbind(one$cluster, two$cluster),
                               total = c(one$total, two$total),
                               fault = c(one$fault, two$fault),
                               centers = array(c(one$centers, two$centers),
                                               c(2L, ncol(d$x), 3L))))
  }
  for (bad in list(list(list(x, x[-1, ]), list(x[1:2, ], x[1:2, ]),
                        "the item matrices must be of one size"),
                   list(list(x, x), list(x[1:2, ]), "a list of as many"),
                   list(list(x), x[1:2, ], "a list of as many"),
                   list(list(x, x), list(x[1:2, ], x[1:3, ]),
                        "centres must be k x the columns")))
    expect_error(.Call(ns$ZEPHOR_kmeans, bad[[1]], bad[[2]], 50L, FALSE), bad[[3]])
})

test_that("k-means with many clusters or overflowing distances matches stats::kmeans()", {
  ns <- asNamespace("ZEPHOR")
  # Cluster counts across the widths at which an item's distances are
  # summed side by side, and beyond them; squares that overflow to Inf.
  huge <- rnd_with_seed(5, matrix(rnorm(180), 60) * 1e307)
  huge[1:5, 1] <- c(1.7e308, -1.7e308, 1.6e308, 1.75e308, -1.79e308)
  cases <- c(lapply(c(9L, 12L, 16L, 17L, 24L), function(k) rnd_with_seed(k, {
    p <- if (k %% 2) 3L else 12L
    x <- matrix(rnorm(k * p, sd = 2), k)[sample(k, 400L, TRUE), ] +
      rnorm(400L * p)
    list(x = x, centres = x[sample.int(400L, k), ])
  })), lapply(c(3L, 10L), function(k)
    list(x = huge, centres = huge[c(1:2, 10 + seq_len(k - 2L)), ])))
  for (d in cases) {
    want <- suppressWarnings(stats::kmeans(d$x, d$centres, iter.max = 50L))
    got <- .Call(ns$ZEPHOR_kmeans, d$x, d$centres, 50L, FALSE)
    expect_identical(got$cluster[, 1], want$cluster)
    expect_identical(got$total, sum(want$withinss))
    expect_identical(got$fault, want$ifault)
    expect_identical(matrix(got$centers, nrow(d$centres)), unname(want$centers))
  }
})

test_that("the mixture's trial starts from k-means in one call are its runs, then its EMs", {
  ns <- asNamespace("ZEPHOR")
  on.exit(Sys.unsetenv("ZEPHOR_BLOCK_ORDER"), add = TRUE)
  # The two steps one after the other: every group's run of the smallest
  # total (the first of equal ones), its hard memberships, then the EMs.
  by_steps <- function(z, x, sets, k, group, fallback, full) {
    labs <- lapply(seq_along(x), function(g) {
      km <- .Call(ns$ZEPHOR_kmeans, x[[g]], sets[[g]], 50L, FALSE)
      km$cluster[, which.min(km$total)]
    })
    r0 <- lapply(group, function(g) {
      lab <- if (g < 0L) fallback else labs[[g + 1L]]
      r <- matrix(0, k, nrow(z))
      r[cbind(lab, seq_len(nrow(z)))] <- 1
      r
    })
    with_threads(1L, ns$.zephor_gmm_em(z, r0, apply(z, 2L, var), full, 10L))
  }
  for (seed in 1:8) {
    d <- rnd_with_seed(100 + seed, {
      m <- sample(c(40L, 300L, 1500L), 1L)
      q <- sample(1:5, 1L)
      k <- sample(2:4, 1L)
      z <- scale(matrix(rnorm(m * q), m) + 2 * sample(k, m, TRUE))
      # Groups of 1 to 5 runs, on z and on a second matrix of its size.
      n_groups <- sample(1:6, 1L)
      x <- lapply(seq_len(n_groups), function(g) if (g == 2L) z * 0.5 + z^2 else z)
      sets <- lapply(x, function(xx) {
        n <- sample(c(1L, 1L, 5L), 1L)
        array(unlist(lapply(seq_len(n), function(i) xx[sample(m, k), ])), c(k, q, n))
      })
      # A failed draw starts from the fallback labels, or from group 0.
      group <- c(seq_len(n_groups) - 1L, if (seed %% 2) -1L else 0L)
      fallback <- if (seed %% 2) sample(k, m, TRUE)
      list(z = z, x = x, sets = sets, k = k, group = sample(group),
           fallback = fallback, full = seed %% 4 != 0)
    })
    want <- by_steps(d$z, d$x, d$sets, d$k, d$group, d$fallback, d$full)
    for (order in c("", "reverse")) for (threads in c(1L, 2L, 3L, 8L)) {
      Sys.setenv(ZEPHOR_BLOCK_ORDER = order)
      got <- with_threads(threads, .Call(ns$ZEPHOR_mixture_trials, d$z, d$x,
        d$sets, d$k, as.integer(d$group), d$fallback, apply(d$z, 2L, var),
        d$full, 50L, 10L, ns$.zephor_gmm_tol, ns$.zephor_gmm_prior,
        ns$.zephor_gmm_ridge))
      expect_identical(got, want, label = sprintf("case %d, %d threads %s",
                                                  seed, threads, order))
    }
  }
  Sys.unsetenv("ZEPHOR_BLOCK_ORDER")
  # A run whose first assignment empties a cluster stops the trials, on
  # every path.
  x <- rbind(c(0, 0), c(1e-170, 0), c(1, 1), c(2, 2), c(3, 3), c(4, 3))
  sets <- list(array(x[c(3, 4, 5), ], c(3L, 2L, 1L)), array(x[1:3, ], c(3L, 2L, 1L)))
  for (threads in c(1L, 3L))
    expect_error(with_threads(threads, .Call(ns$ZEPHOR_mixture_trials, x,
      list(x, x), sets, 3L, c(0L, 1L, 0L), NULL, c(1, 1), TRUE, 50L, 10L,
      1e-6, 1, 1e-3)), "a k-means run of the start failed")
  expect_error(.Call(ns$ZEPHOR_mixture_trials, x, list(x), sets[1], 3L, -1L,
                     NULL, c(1, 1), TRUE, 50L, 10L, 1e-6, 1, 1e-3),
               "-1 with a fallback")
})

test_that("the start's k-means draws its centres as kmeans(nstart) does, errors included", {
  ns <- asNamespace("ZEPHOR")
  km <- function(x, k, nstart) {
    d <- ns$.zephor_km_draw(x, k, nstart)
    ns$.zephor_km_run(list(d), x, 50L)[[1L]]$cluster
  }
  # Result and random stream afterwards, or the error, of f(x, k, nstart).
  after <- function(f, x, k, nstart, seed) rnd_with_seed(seed, {
    got <- tryCatch(suppressWarnings(f(x, k, nstart)),
                    error = function(e) conditionMessage(e))
    list(got, stats::runif(1))
  })
  for (seed in 1:40) {
    d <- km_case(seed)
    for (nstart in c(1L, 5L))
      expect_identical(after(km, d$x, d$k, nstart, seed),
                       after(function(...) stats::kmeans(..., iter.max = 50L)$cluster,
                             d$x, d$k, nstart, seed))
  }
  # Fewer distinct rows than clusters, with one start (after a first draw)
  # and with several (before any); a cluster left empty.
  few <- matrix(rep(1:3, each = 10), 30, 2)
  tiny <- rbind(c(0, 0), c(1e-170, 0), c(1, 1))
  for (nstart in c(1L, 5L)) for (x in list(few, tiny)) for (seed in 1:5)
    expect_identical(after(km, x, if (nrow(x) == 3L) 2L else 4L, nstart, seed),
                     after(function(...) stats::kmeans(..., iter.max = 50L)$cluster,
                           x, if (nrow(x) == 3L) 2L else 4L, nstart, seed))
  # The rows unique() keeps, 0 and -0 as one value.
  for (seed in 1:20) {
    x <- rnd_with_seed(seed, matrix(sample(c(-1, 0, -0, 2.5), 120, TRUE), 40))
    expect_identical(x[.Call(ns$ZEPHOR_unique_rows, x), , drop = FALSE], unique(x))
  }
})

test_that("the k-means start's fit has kmeans()'s clusters, centers and warnings", {
  ns <- asNamespace("ZEPHOR")
  # Result, warnings and the random stream afterwards of f().
  seen <- function(f, seed) rnd_with_seed(seed, {
    w <- character(0)
    got <- tryCatch(withCallingHandlers(f(), warning = function(e) {
      w <<- c(w, conditionMessage(e))
      invokeRestart("muffleWarning")
    }), error = function(e) conditionMessage(e))
    list(got, w, stats::runif(1))
  })
  warned <- FALSE
  for (seed in 1:40) {
    d <- km_case(seed)
    colnames(d$x) <- letters[seq_len(ncol(d$x))]
    want <- seen(function() stats::kmeans(d$x, d$k, nstart = 5L,
                                          iter.max = d$iter)[c("cluster", "centers")],
                 seed)
    expect_identical(seen(function() ns$.zephor_km_fit(d$x, d$k, 5L, d$iter), seed),
                     want)
    warned <- warned || length(want[[2L]]) > 0L
  }
  expect_true(warned)
})

test_that("the statistics' subsample is x[rows, , drop = FALSE]", {
  ns <- asNamespace("ZEPHOR")
  x <- rnd_with_seed(8, matrix(rnorm(3 * 5000), 5000))
  named <- x
  dimnames(named) <- list(paste0("r", 1:5000), c("a", "b", "c"))
  cols_only <- x
  colnames(cols_only) <- c("a", "b", "c")
  rows <- rnd_with_seed(9, sort(sample.int(5000L, 4500L)))
  for (threads in c(1L, 4L)) for (m in list(x, named, cols_only))
    for (r in list(rows, 1L, c(5000L, 1L, 1L)))
      expect_identical(with_threads(threads, ns$.zephor_rows(m, r)),
                       m[r, , drop = FALSE])
  expect_error(ns$.zephor_rows(x, c(1L, 5001L)), "rows must be row numbers of x")
})

test_that("the statistics' subsample draws the rows and the random numbers of sort(sample.int())", {
  draw <- function(n, m) .Call(ZEPHOR:::ZEPHOR_sample_rows, as.double(n), as.double(m))
  old <- RNGkind()
  on.exit(suppressWarnings(RNGkind(old[1], old[2], old[3])))
  # Both of sample.int()'s ways (a partial shuffle; distinct draws above
  # 1e7 items), on either side of 1e7, both kinds of sample.kind, and sets
  # large and small beside n (the bitmap's order and the sort's). The edge
  # at m = n / 2 above 1e7 items takes seconds, so it is left out. Sizes
  # on either side of a power of two change the bits drawn per number.
  cases <- rbind(c(1, 1), c(2, 1), c(2, 2), c(7, 0), c(10, 3), c(100, 50),
                 c(100, 51), c(5000, 5000), c(65536, 3000), c(65537, 3000),
                 c(2^20 + 1, 2e4), c(3e5, 1e5), c(1e7, 2e4),
                 c(1e7 + 1, 2e4), c(5e8, 1000), c(2^31 - 1, 5))
  for (kind in c("Rejection", "Rounding")) {
    suppressWarnings(RNGkind(sample.kind = kind))
    for (i in seq_len(nrow(cases))) for (seed in 1:2) {
      n <- cases[i, 1]
      m <- cases[i, 2]
      set.seed(seed)
      want <- sort(sample.int(n, m))
      after <- runif(1)
      set.seed(seed)
      got <- draw(n, m)
      expect_identical(got, want, label = sprintf("%s %g of %g", kind, m, n))
      expect_identical(runif(1), after)
    }
  }
  expect_error(draw(3, 4), "m must be at most n")
  expect_error(draw(NA, 1), "n must be one whole number between 1 and")
  expect_error(draw(5, 1.5), "m must be one whole number between 0 and")
  expect_error(draw(2^31, 1), "n must be one whole number")
})

test_that("the subsample rows drawn beside the checks are the rows and random numbers of a later draw", {
  both <- function(x, m) .Call(ZEPHOR:::ZEPHOR_ranges_and_rows, x, as.double(m))
  x <- rnd_with_seed(12, matrix(rnorm(4 * 30000), 30000))
  x[7, 2] <- NaN
  for (threads in c(1L, 4L)) for (m in c(100, 29999, 30000, 1e5)) {
    set.seed(threads)
    got <- with_threads(threads, both(x, m))
    after <- runif(1)
    set.seed(threads)
    want <- if (m < nrow(x)) sort(sample.int(nrow(x), m))
    expect_identical(got$rows, want)
    expect_identical(runif(1), after)
    expect_identical(got$range, .Call(ZEPHOR:::ZEPHOR_column_ranges, x))
  }
  expect_error(both(x, -1), "m must be one whole number between 0 and")
  expect_error(both(x, NA), "m must be one whole number between 0 and")

  # The fits draw them there where nothing draws before them (given
  # groups, a given kind of start). The trials of init = "auto" draw first:
  # there the rows are drawn later, and where they were drawn early all the
  # same (forced below) the state is put back for the trials. Either way the
  # fit and the generator's state after it are those of drawing the rows
  # later; an error after the checks leaves the state as it was.
  old <- options(ZEPHOR.stat_sample = 300L)
  on.exit(options(old))
  d <- model_small_data(n = 1000)
  later <- function(...) testthat::with_mocked_bindings(
    zephor(...), .zephor_early_seed = function(...) NULL,
    .package = "ZEPHOR")
  forced <- function(...) testthat::with_mocked_bindings(
    zephor(...), .zephor_early_seed = function(...)
      get(".Random.seed", envir = globalenv()), .package = "ZEPHOR")
  strip <- function(fit) {
    fit[c("timings", "call")] <- NULL
    fit$trace$seconds <- NULL
    fit
  }
  cases <- list(list(groups = list(1L, 2L)), list(init = "kmeans"), list())
  for (args in cases) for (early in list(zephor, forced)) {
    fit_args <- c(list(d$x, d$tissue, 2L, max_outer = 20L, verbose = FALSE),
                  args)
    set.seed(5)
    a <- suppressWarnings(do.call(early, fit_args))
    after_a <- runif(1)
    set.seed(5)
    b <- suppressWarnings(do.call(later, fit_args))
    after_b <- runif(1)
    expect_identical(strip(a), strip(b), info = names(args))
    expect_identical(after_a, after_b, info = names(args))
  }
  set.seed(5)
  seed <- .Random.seed
  expect_error(zephor(d$x, d$tissue, 2L, tol = -1, verbose = FALSE),
               "tol must be one finite number")
  expect_identical(.Random.seed, seed)
})

test_that("the columns' standard deviations have the bits of sd()", {
  sds <- function(x) .Call(ZEPHOR:::ZEPHOR_column_sds, x)
  # Offsets far beyond the spread (the mean's second pass), tiny and huge
  # scales, lattice values, constant columns, two rows, and the columns
  # whose mean or sums are not finite (NA, NaN, infinities, overflow).
  cols <- rnd_with_seed(31, list(
    rnorm(3000, 1e9, 1e-3), rnorm(3000, 0, 1e-300), rnorm(3000, 0, 1e154),
    round(runif(3000), 1), rep(0.1, 3000), runif(3000) * 1e-12 + 1,
    c(1, NA, rnorm(2998)), c(NaN, rnorm(2999)), c(Inf, rnorm(2999)),
    c(-Inf, Inf, rnorm(2998)), c(1e308, 1e308, -1e308, rnorm(2997))))
  x <- do.call(cbind, cols)
  for (threads in c(1L, 4L)) {
    expect_identical(with_threads(threads, sds(x)), apply(x, 2L, stats::sd))
    expect_identical(with_threads(threads, sds(x[1:2, ])),
                     apply(x[1:2, ], 2L, stats::sd))
  }
  expect_identical(sds(matrix(0, 5, 0)), numeric(0))
  expect_error(sds(matrix(1, 1, 3)), "two rows or more")
  expect_error(sds(matrix(1L, 3, 3)), "double matrix")
})

test_that("the default bandwidths' rule and the grid's tails have the bits of bw.nrd0() and sort()", {
  ns <- asNamespace("ZEPHOR")
  # Spread, ties, one item apart from equal ones, no spread, zeros, and
  # the quartiles between order statistics or on them.
  cols <- rnd_with_seed(2, list(rnorm(1000), round(rnorm(37)), c(rep(0, 19), 5),
                                rep(3, 12), rep(0, 7), c(-2, 1), seq_len(13) / 7))
  for (v in cols) {
    x <- cbind(v, rev(v) * 3, -v)
    expect_identical(ns$.zephor_bw_nrd0(x), unname(apply(x, 2L, stats::bw.nrd0)))
    n <- nrow(x)
    k <- if (n > 10L) max(1L, floor(ns$.zephor_grid_tail * n)) else 0L
    bw <- rep(0.1, 3)
    want <- t(apply(x, 2L, function(f) {
      q <- if (k > 0L) sort(f)[c(k + 1L, n - k)] else range(f)
      lo <- max(min(f), q[1] - ns$.zephor_grid_margin * 0.1)
      hi <- min(max(f), q[2] + ns$.zephor_grid_margin * 0.1)
      if (!(hi > lo)) { lo <- min(f); hi <- max(f) }
      if (hi == lo) c(lo - 0.5, hi + 0.5) else c(lo, hi)
    }))
    expect_identical(unname(ns$.zephor_grid_range(x, bw)), unname(want))
  }
})

test_that("the result's memberships and classes are t(p) and its first largest class", {
  p <- rnd_with_seed(3, matrix(runif(3 * 5000), 3))
  p[, 1:4] <- c(0.5, 0.5, 0, 0.2, 0.4, 0.4, 1, 0, 1, 0, 0, 0)
  for (threads in c(1L, 4L)) {
    got <- with_threads(threads, .Call(ZEPHOR:::ZEPHOR_memberships, p))
    expect_identical(got$memberships, t(p))
    expect_identical(got$class, max.col(t(p), ties.method = "first"))
  }
  # The classes of some items alone (the subsample's), NaN giving NA.
  p[2, 7] <- NaN
  rows <- c(7L, 1:6, 5000L, 2L)
  expect_identical(.Call(ZEPHOR:::ZEPHOR_item_classes, p, rows),
                   max.col(t(p[, rows]), ties.method = "first"))
  expect_identical(.Call(ZEPHOR:::ZEPHOR_item_classes, p, NULL),
                   max.col(t(p), ties.method = "first"))
  for (bad in list(c(0L, 1L), 5001L, NA_integer_, c(1, 2)))
    expect_error(.Call(ZEPHOR:::ZEPHOR_item_classes, p, bad), "rows must be")
})

test_that("the result's tissue sums, class totals and counts have the bits of rowsum(), rowSums() and tabulate()", {
  # Several item blocks; tissues interleaved, one of a single item.
  n <- 9000L
  p <- rnd_with_seed(5, {
    e <- matrix(rexp(4 * n), 4)
    e / rep(colSums(e), each = 4)
  })
  p[, 1:3] <- c(0.25, 0.25, 0.25, 0.25, 0, 1, 0, 0, 0.5, 0, 0.5, 0)
  tis <- factor(rnd_with_seed(6, c(sample(c("b", "a", "c"), n - 1, TRUE), "z")))
  # Few tissues are summed apart from the result, many in place; sorted
  # tissues give long runs of one tissue's items; enough items run the
  # classes on several threads.
  big <- rnd_with_seed(8, matrix(runif(4 * 4e5), 4))
  cases <- list(
    list(p, tis), list(p, factor(rnd_with_seed(7, sample(700L, n, TRUE)))),
    list(p, sort(tis)), list(p, factor(tis, c("none", levels(tis)))),
    # An odd count of items: every other class's column starts off a
    # 16-byte line, and the last block has an odd length.
    list(p[, -1], tis[-1]),
    list(big, factor(rnd_with_seed(9, sample(5L, 4e5, TRUE)))),
    list(big, factor(rnd_with_seed(10, sample(300L, 4e5, TRUE)))))
  for (cs in cases) for (threads in c(1L, 4L)) {
    tf <- cs[[2]]
    got <- with_threads(threads, .Call(ZEPHOR:::ZEPHOR_result, cs[[1]], tf,
                                       nlevels(tf)))
    m <- t(cs[[1]])
    expect_identical(got$memberships, m)
    expect_identical(got$class, max.col(m, ties.method = "first"))
    # A tissue without items (rowsum() leaves it out) sums to 0.
    sums <- rowsum(m, tf, reorder = FALSE)
    want <- matrix(0, nlevels(tf), ncol(m))
    want[match(rownames(sums), levels(tf)), ] <- sums
    expect_identical(got$composition, want)
    expect_identical(got$weight, rowSums(cs[[1]]))
    expect_identical(got$items, tabulate(tf, nlevels(tf)))
  }
  expect_error(.Call(ZEPHOR:::ZEPHOR_result, p, as.integer(tis) + 1L, 4L),
               "codes 1 to n_tissues")
  expect_error(.Call(ZEPHOR:::ZEPHOR_result, p, tis[-1], 4L), "one code per item")
  # Memory handed over in an environment is reused only when nothing else
  # refers to it and its size fits; else it is left as it was.
  want <- .Call(ZEPHOR:::ZEPHOR_result, p, tis, nlevels(tis))
  box <- new.env()
  box$p <- rep(-1, 4 * n)
  expect_identical(.Call(ZEPHOR:::ZEPHOR_result_into, p, tis, nlevels(tis), box),
                   want)
  expect_null(box$p)
  seen <- rep(-1, 4 * n)
  short <- rep(-1, 4 * n - 1)
  for (held in list(function() box$p <- seen, function() box$p <- short + 0)) {
    held()
    before <- box$p + 0
    expect_identical(.Call(ZEPHOR:::ZEPHOR_result_into, p, tis, nlevels(tis),
                           box), want)
    expect_identical(box$p, before)
  }
  expect_identical(seen, rep(-1, 4 * n))
})

test_that("whole-number tissue labels get the levels and codes of factor()", {
  ns <- asNamespace("ZEPHOR")
  many <- rnd_with_seed(7, sample(5000, 20000, TRUE))
  cases <- list(
    integers = rnd_with_seed(8, sample(c(7L, -2L, 3L), 5000, TRUE)),
    doubles = c(2, 1e5, 2, 1e14, -1e14, 2),
    zeros = c(0, -0, 3, -0, 0),
    one = rep(4, 10),
    # 1, 2, ... over several blocks: the values are the codes; then labels
    # just below and at the end of the one-pass coding's table.
    from_one = rnd_with_seed(9, sample(8L, 9000, TRUE)) + 0,
    below_edge = c(4095, 1, 0, 4095),
    at_edge = c(4095, 1, 4096, 0),
    many_per_block = many,
    many_doubles = many + 0.0)
  for (nm in names(cases)) {
    x <- cases[[nm]]
    for (threads in c(1L, 4L)) {
      got <- with_threads(threads, ns$.zephor_factor(x))
      lev <- sort(unique(x))
      want <- structure(match(x, lev), levels = as.character(lev),
                        class = "factor")
      expect_identical(got, want, label = nm)
    }
  }
  # Labels that are not whole numbers, or too large, take factor()'s way.
  for (x in list(c(1, 2.5, 1), c(1, 1e15), c(Inf, 1), c(3, 1, 3) * 1e300)) {
    expect_null(.Call(ZEPHOR:::ZEPHOR_tissue_codes, x))
    expect_identical(ns$.zephor_factor(x), factor(x))
  }
  named <- c(u = 2, v = 1, w = 2)
  expect_identical(ns$.zephor_check_tissue(named, 3L),
                   factor(named, levels = c(1, 2)))
})

test_that("the degrees of freedom are the smoother's trace of the plain R sum", {
  ref_df <- function(nat, grid, kp, tissues) {
    p <- nat$p
    w <- rowSums(p)
    total <- 0
    for (g in seq_along(grid$groups)) {
      cols <- grid$groups[[g]]
      peak <- sqrt(det(kp[cols, cols, drop = FALSE]))
      b <- grid$bin_index[, g] + 1
      for (k in seq_len(nrow(p))) {
        if (w[k] <= 0) next
        s <- nat$fs_binned[b, g, k]
        share <- p[k, ] * peak / (w[k] * s)
        share[which(s <= 0)] <- 0
        total <- total + max(0, sum(p[k, ] * pmin(share, 1)) - 1)
      }
    }
    total + tissues * (nrow(p) - 1)
  }
  d <- model_demo_data(n_per_tissue = 800)
  fit <- zephor(d$x, d$tissue, 3, max_outer = 3, tol = 0, verbose = FALSE)
  # An empty class and a zero density.
  nat <- list(p = t(fit$memberships), fs_binned = fit$bin_densities)
  nat$p[3, ] <- 0
  nat$fs_binned[fit$grid$bin_index[1, 1] + 1, 1, 1] <- 0
  want <- ref_df(nat, fit$grid, fit$kernel_precision, 3)
  one <- ZEPHOR:::.zephor_df(nat, fit$grid, fit$kernel_precision, 3)
  expect_equal(one, want, tolerance = 1e-12)
  # Partial sums in fixed blocks of items: the same bits on any threads.
  expect_identical(with_threads(4L, ZEPHOR:::.zephor_df(
    nat, fit$grid, fit$kernel_precision, 3)), one)
})

test_that("class memberships are the indicators of the classes", {
  cls <- c(3L, 1L, NA, 2L, 3L)
  want <- matrix(0, 3, 5)
  want[cbind(cls, seq_along(cls))[!is.na(cls), ]] <- 1
  expect_identical(.Call(ZEPHOR:::ZEPHOR_class_memberships, cls, 3L), want)
  many <- rnd_with_seed(9, sample.int(4L, 9000L, TRUE))
  expect_identical(with_threads(4L, .Call(ZEPHOR:::ZEPHOR_class_memberships,
                                          many, 4L)),
                   t(sapply(1:4, function(k) as.numeric(many == k))))
  expect_error(.Call(ZEPHOR:::ZEPHOR_class_memberships, c(1L, 4L), 3L),
               "codes 1 to n_classes or NA")
  expect_error(.Call(ZEPHOR:::ZEPHOR_class_memberships, c(1, 2), 3L),
               "integer class codes")
})

# The smoother's shares as the native pass adds them: every class's chain
# in item order within blocks of 2048 items, the blocks' sums in order.
exact_shares <- function(p, bins, dens, peak, w, block = 2048L) {
  K <- nrow(p)
  n <- ncol(p)
  out <- matrix(0, ncol(bins), K)
  for (g in seq_len(ncol(bins))) {
    f <- t(vapply(seq_len(K), function(k) {
      if (!(w[k] > 0)) return(numeric(n))
      s <- dens[bins[, g] + 1, g, k]
      ifelse(s <= 0, 0, pmin(peak[g] / (w[k] * s), .Machine$double.xmax))
    }, numeric(n)))
    total <- numeric(K)
    for (b0 in seq(1L, n, by = block)) {
      acc <- numeric(K)
      for (j in b0:min(n, b0 + block - 1L)) {
        v <- p[, j] * f[, j]
        acc <- acc + p[, j] * ifelse(!is.na(v) & 1 < v, 1, v)
      }
      total <- total + acc
    }
    out[g, ] <- total
  }
  out
}

test_that("the smoother's shares match the plain sum for every count of classes", {
  # Classes go in chunks of four, twelve to a pass, the last chunk of one to
  # four: the counts up to 14 and 17 take every mix of them; more than one
  # block of items, shares above 1 (capped), zero densities, an empty class,
  # a NaN membership and integer or double bins.
  for (K in c(1:14, 17L)) {
    d <- rnd_with_seed(100 + K, {
      n <- 5000L
      B <- 6L
      G <- 2L
      p <- matrix(runif(K * n), K, n)
      p <- p / rep(colSums(p), each = K)
      if (K > 2) p[2, ] <- 0
      p[K, 4321] <- NaN
      bins <- matrix(sample.int(B, n * G, TRUE) - 1L, n, G)
      dens <- array(runif(B * G * K, 0, 2e-3), c(B, G, K))
      dens[1, 1, ] <- 0
      list(p = p, bins = bins, dens = dens, peak = c(0.5, 2),
           w = rowSums(p, na.rm = TRUE))
    })
    want <- matrix(0, 2, K)
    for (g in 1:2) for (k in seq_len(K)) {
      if (d$w[k] <= 0) next
      s <- d$dens[d$bins[, g] + 1, g, k]
      share <- d$p[k, ] * d$peak[g] / (d$w[k] * s)
      share[s <= 0] <- 0
      want[g, k] <- sum(d$p[k, ] * pmin(share, 1))
    }
    got <- .Call(ZEPHOR:::ZEPHOR_smoother_shares, d$p, d$bins, d$dens,
                 d$peak, d$w)
    expect_equal(got[, -K, drop = FALSE], want[, -K, drop = FALSE],
                 tolerance = 1e-12, info = paste("K =", K))
    expect_identical(got, exact_shares(d$p, d$bins, d$dens, d$peak, d$w),
                     info = paste("K =", K))
    # Groups taken two at a time give each group the bits it has alone.
    for (g in 1:2)
      expect_identical(.Call(ZEPHOR:::ZEPHOR_smoother_shares, d$p,
                             d$bins[, g, drop = FALSE],
                             d$dens[, g, , drop = FALSE], d$peak[g], d$w),
                       got[g, , drop = FALSE], info = paste("K =", K))
    expect_identical(with_threads(4L, .Call(ZEPHOR:::ZEPHOR_smoother_shares,
                                            d$p, d$bins + 0, d$dens, d$peak,
                                            d$w)), got)
  }
  # A bin outside the densities, in any block and group, integer or double,
  # is refused (checked as the items are read).
  for (bad in list(6L, -1L, NA_integer_, NaN, 5.9 + 0.2, -0.5)) {
    for (at in c(1L, 4999L)) for (threads in c(1L, 4L)) {
      bins <- if (is.integer(bad)) d$bins else d$bins + 0
      bins[at, 2] <- bad
      expect_error(with_threads(threads, .Call(
        ZEPHOR:::ZEPHOR_smoother_shares, d$p, bins, d$dens, d$peak, d$w)),
        "bins must be bin numbers of the densities", info = paste(bad, at))
    }
  }
})

test_that("beyond the statistics' subsample the fit bins all items and keeps the units out", {
  ns <- asNamespace("ZEPHOR")
  n <- ns$.zephor_stat_sample + 3000L
  x <- rnd_with_seed(4, {
    cl <- sample(2L, n, replace = TRUE)
    cbind(a = rnorm(n, 3 * cl), b = round(rnorm(n, -2 * cl), 1))
  })
  tis <- rep(1:3, length.out = n)
  fit_at <- function(x) {
    set.seed(7)
    zephor(x, tis, 2, max_outer = 2, tol = 0, verbose = FALSE)
  }
  a <- fit_at(x)
  b <- fit_at(x * 1e150)
  expect_identical(a$class, b$class)
  expect_identical(a$grid$bin_index, b$grid$bin_index)
  # Every item sits in the bin of its value, and the items beyond the grid
  # are counted over all of them.
  # (on the axes of the fit's rotation, if it has one)
  y <- if (is.null(a$rotation)) x else ns$.zephor_rotate_items(x, a$rotation)
  z <- ns$.zephor_standardise(y, a$scaling)
  again <- bin_features(z, grid = list(breaks = a$scaling$breaks,
                                       groups = a$grid$groups))
  expect_type(a$grid$bin_index, "integer")
  expect_identical(unname(again$bin_index),
                   unname(`storage.mode<-`(a$grid$bin_index, "double")))
  ends <- vapply(a$scaling$breaks, range, numeric(2))
  off <- z < rep(ends[1, ], each = n) | z > rep(ends[2, ], each = n)
  expect_identical(a$outside, colSums(off) + 0)
  expect_identical(a$outside_items, which(rowSums(off) > 0))
})
