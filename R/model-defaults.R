# Default grid and bandwidths, and the starting memberships of a fit.

# The fit works on standardised features (centre and scale per feature), so
# that the grid, the bandwidths and the densities do not depend on the units:
# data times 1e150 or 1e-150 give the same classes, and the product of the
# densities over many groups stays far from under- and overflow. The scale
# is robust (IQR / 1.349, the sd of a normal) so that one extreme value does
# not squeeze every other item together; a feature without spread keeps 1.
.zephor_scaling <- function(x, stats = NULL) {
  # The medians and quartiles from order statistics selected natively,
  # then combined exactly as median() and quantile(type = 7) combine them.
  n <- nrow(x)
  half <- (n + 1L) %/% 2L
  mid <- if (n %% 2L == 1L) half else half + 0:1
  index <- 1 + max(n - 1, 0) * c(0.25, 0.75)
  lo <- floor(index)
  hi <- ceiling(index)
  pos <- sort(unique(c(mid, lo, hi)))
  os <- .zephor_order_stats(x, pos, stats)
  centre <- vapply(seq_len(ncol(x)), function(f) {
    v <- os[match(mid, pos), f]
    if (length(v) == 1L) v else mean(v)
  }, numeric(1))
  scale <- vapply(seq_len(ncol(x)), function(f) {
    qs <- os[match(lo, pos), f]
    up <- os[match(hi, pos), f]
    i <- which(index > lo & up != qs)
    h <- (index - lo)[i]
    qs[i] <- (1 - h) * qs[i] + h * up[i]
    s <- (qs[2L] - qs[1L]) / 1.349
    if (!is.finite(s) || s <= 0) s <- stats::sd(x[, f])
    if (!is.finite(s) || s <= 0) s <- max(abs(x[, f]))
    if (!is.finite(s) || s <= 0) 1 else s
  }, numeric(1))
  names(centre) <- names(scale) <- colnames(x)
  list(centre = centre, scale = scale)
}

# Rounded to 1e-10 of the scale (natively, with the bits of round(, 10)):
# data recorded on a lattice (0.1 steps, say) put items exactly on bin edges,
# and x * 1e150 would otherwise move some of them across an edge by a
# last-bit rounding difference. The fit bins with the same code, so that
# predict() puts a training item into the bin the fit gave it.
.zephor_standardise <- function(x, sc)
  .Call(ZEPHOR_standardise, x, as.double(sc$centre), as.double(sc$scale))

# Items on which the scaling, the bandwidths, the grid's range (beyond its
# extremes), the groups and the start are based at most: beyond it, a random
# subsample of this many items. Their medians, quartiles, standard
# deviations and correlations change by a fraction of their sampling error
# only, while on all of 1e6 items they cost more than the fit's iterations.
.zephor_stat_sample <- 100000L

# Order statistics of every column of x (positions x columns) at the
# increasing positions pos: taken from stats (a list of pos and values, the
# order statistics of x at pos) where it has them all, else selected
# natively.
.zephor_order_stats <- function(x, pos, stats = NULL) {
  if (!is.null(stats) && all(pos %in% stats$pos))
    return(stats$values[match(pos, stats$pos), , drop = FALSE])
  .Call(ZEPHOR_order_stats, x, as.double(pos))
}

# Every position that the scaling, the bandwidth rule and the grid's range
# select among n items: one native selection serves all three.
.zephor_stat_positions <- function(n) {
  half <- (n + 1L) %/% 2L
  index <- 1 + max(n - 1, 0) * c(0.25, 0.75)
  k <- if (n > 10L) max(1L, floor(.zephor_grid_tail * n))
  sort(unique(c(half, if (n %% 2L == 0L) half + 1L, floor(index),
                ceiling(index), if (!is.null(k)) c(k + 1L, n - k))))
}

# x[rows, , drop = FALSE] of the double matrix x, gathered natively.
.zephor_rows <- function(x, rows) {
  out <- .Call(ZEPHOR_rows, x, as.integer(rows))
  dn <- dimnames(x)
  if (!is.null(dn)) {
    if (!is.null(dn[[1L]])) dn[[1L]] <- dn[[1L]][rows]
    dimnames(out) <- dn
  }
  out
}

# The subsample of n items (sorted), or NULL for all of them. The option
# ZEPHOR.stat_sample lowers the size, so that tests take the subsample's
# paths on small data. Natively: sort(sample.int(n, m)) with the same
# draws, without R's array of all n items and its sort.
.zephor_stat_rows <- function(n) {
  m <- .zephor_stat_size()
  if (n > m) .Call(ZEPHOR_sample_rows, as.double(n), as.double(m))
}
.zephor_stat_size <- function()
  getOption("ZEPHOR.stat_sample", .zephor_stat_sample)

# The state of R's generator where zephor() may draw the statistics'
# subsample rows during its checks of x (NULL where it may not): only a
# single fit that init = "auto" starts without trials, outside the trials
# that reuse a subsample, and only with a state to restore. The rows are
# then those that .zephor_prepare_items() would draw, unless something
# draws random numbers first (the trials of init = "auto", which restore
# the state they found, or an error): there the state is put back
# (.zephor_unused_rows()). Only the arguments are read, not x, which is not
# checked yet: a rotation given as a fit's counts as one with trials.
.zephor_early_seed <- function(n_classes, init, groups, rotate, bandwidth) {
  if (!is.numeric(n_classes) || length(n_classes) != 1L ||
      !is.null(.zephor_trial$prep) ||
      !exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    return(NULL)
  if (identical(init, "auto") && !isTRUE(n_classes < 2) &&
      !identical(bandwidth, "cv")) {
    plain <- is.null(rotate) ||
      (is.logical(rotate) && length(rotate) == 1L && !is.na(rotate))
    if (!plain || !isFALSE(.zephor_check_rotate(rotate, NULL, groups,
                                                bandwidth)))
      return(NULL)
  }
  get(".Random.seed", envir = globalenv(), inherits = FALSE)
}
.zephor_unused_rows <- function(seed)
  if (!is.null(seed)) assign(".Random.seed", seed, envir = globalenv())

# What zephor() needs from the items before the grid: rows (NULL for all
# items, or the sorted subsample), the scaling sc from those rows, z (those
# rows standardised), z_stats (the order statistics of z that the
# bandwidth rule and the grid's range select, as .zephor_order_stats()
# takes them), and the column ranges (2 x features) of all items in the
# user's units (x_range, unless the checks found them already) and
# standardised (z_range). The standardisation is monotone in every column,
# so the order statistics of z are the standardised ones of the rows:
# selected once, on the rows.
.zephor_prepare_items <- function(x, rows = .zephor_stat_rows(nrow(x)),
                                  x_range = NULL, xs = NULL) {
  # xs: x[rows, , drop = FALSE] where the caller has it already.
  if (is.null(xs)) xs <- if (is.null(rows)) x else .zephor_rows(x, rows)
  pos <- .zephor_stat_positions(nrow(xs))
  stats <- list(pos = pos, values = .Call(ZEPHOR_order_stats, xs,
                                          as.double(pos)))
  sc <- .zephor_scaling(xs, stats)
  stats$values <- .zephor_standardise(stats$values, sc)
  if (is.null(x_range)) {
    x_range <- .Call(ZEPHOR_column_ranges, x)
    dimnames(x_range) <- list(NULL, colnames(x))
  }
  out <- list(rows = rows, sc = sc, z = .zephor_standardise(xs, sc),
              z_stats = stats, x_range = x_range,
              z_range = .zephor_standardise(x_range, sc))
  # The statistics' copies of the subsample are garbage now, left for R's
  # next collection: they are the size of z (at most the subsample's items),
  # a small part of a fit that subsamples, while a collection here costs
  # every fit a few milliseconds.
  out
}

# The fit's grid, bandwidths, kernel, densities and objective in the units of
# x (the native fit ran on standardised features; bin numbers, memberships and
# proportions do not depend on the units). A density per unit of the user's
# features is the standardised one divided by the product of the scales of
# the group's features; the log-likelihood shifts by n times the sum of the
# log scales.
.zephor_user_units <- function(res, sc, x_range, z_range) {
  s <- sc$scale
  sc$breaks <- res$grid$breaks
  names(sc$centre) <- names(sc$scale) <- colnames(res$grid$bin_coords)
  g <- res$grid
  for (f in seq_along(g$breaks))
    g$breaks[[f]] <- sc$centre[f] + s[f] * g$breaks[[f]]
  g$bin_coords <- sweep(sweep(g$bin_coords, 2L, s, "*"), 2L, sc$centre, "+")
  g$bin_width <- g$bin_width * s
  names(g$bin_width) <- names(g$breaks)
  # Where the grid spans the data, its edges are the data's own extremes,
  # not their image through the scaling, which may fall a last bit short.
  for (f in seq_along(g$breaks)) {
    b <- g$breaks[[f]]
    if (sc$breaks[[f]][1L] <= z_range[1L, f])
      b[1L] <- min(b[1L], x_range[1L, f])
    nb <- length(b)
    if (sc$breaks[[f]][nb] >= z_range[2L, f])
      b[nb] <- max(b[nb], x_range[2L, f])
    g$breaks[[f]] <- b
  }
  res$grid <- g
  for (k in seq_along(res$densities))
    res$densities[[k]] <- res$densities[[k]] / prod(s[g$groups[[k]]])
  res$bandwidth <- res$bandwidth * s
  res$kernel_precision <- res$kernel_precision / outer(s, s)
  shift <- -res$n_items * sum(log(s))
  res$objective <- res$objective + shift
  res$trace$objective <- res$trace$objective + shift
  res$scaling <- sc
  res
}

# Scale factor of the default bandwidths. Chosen for recovering classes on
# the labelled panel of bench/quality.R (see ?zephor for its figures): the
# plain rule of thumb estimates each class's density well but splits classes
# into sub-modes; 1.5 times it raised the mean ARI of the panel's real sets
# and made the fits converge in fewer iterations.
.zephor_bandwidth_scale <- 2

# Default bandwidth of every feature: .zephor_bandwidth_scale times
# stats::bw.nrd0() (Silverman's rule, 0.9 min(sd, IQR / 1.34) n^(-1/5)),
# widened for a feature of a group of d features by n^(1/5 - 1/(d + 4)), the
# change of rate of the d-dimensional normal-reference rule. x may be a
# subsample of n items: the rule's spread comes from it, its rate from n.
#
# A rotated fit knows the pooled within-class spread of every axis (from the
# start's classes), and takes the rule from it instead of from the overall
# spread: on an axis along which the classes lie apart, the overall spread
# is mostly the distance between them, and a kernel that wide smears the
# classes into each other. The factor .zephor_bandwidth_scale_within was
# chosen on the panel as well (see ?zephor).
.zephor_bandwidth_scale_within <- 2

.zephor_default_bandwidth <- function(x, group_cols, within = NULL,
                                      n = nrow(x), stats = NULL) {
  bw <- numeric(ncol(x))
  rate <- (nrow(x) / n)^(1 / 5)
  rule <- if (n >= 2L && (is.null(within) || any(within <= 0)))
    .zephor_bw_nrd0(x, stats)
  for (cols in group_cols) {
    d <- length(cols)
    for (f in cols)
      bw[f] <- if (n < 2L) 1 else if (!is.null(within) && within[f] > 0)
        .zephor_bandwidth_scale_within * 0.9 * within[f] * n^(-1 / (d + 4))
      else .zephor_bandwidth_scale *
        rule[f] * rate * n^(1 / 5 - 1 / (d + 4))
  }
  bw
}

# stats::bw.nrd0() of every column of x, with the same bits: the quartiles
# of its IQR() from order statistics selected natively (all columns in one
# threaded pass instead of a sort each), combined as quantile() combines
# them (stats as .zephor_order_stats() takes them).
.zephor_bw_nrd0 <- function(x, stats = NULL) {
  n <- nrow(x)
  if (n < 2L) stop("need at least 2 data points", call. = FALSE)
  index <- 1 + (n - 1) * c(0.25, 0.75)
  lo <- floor(index)
  hi <- ceiling(index)
  pos <- sort(unique(c(lo, hi)))
  os <- .zephor_order_stats(x, pos, stats)
  # sd() of every column at once, natively and with its bits.
  sds <- if (is.double(x)) .Call(ZEPHOR_column_sds, x) else
    apply(x, 2L, stats::sd)
  vapply(seq_len(ncol(x)), function(f) {
    qs <- os[match(lo, pos), f]
    up <- os[match(hi, pos), f]
    i <- which(index > lo & up != qs)
    h <- (index - lo)[i]
    qs[i] <- (1 - h) * qs[i] + h * up[i]
    s <- sds[f]
    if (!(small <- min(s, diff(qs) / 1.34)))
      (small <- s) || (small <- abs(x[1L, f])) || (small <- 1)
    0.9 * small * n^(-0.2)
  }, numeric(1))
}

# Tail share left out of the grid's range on either side before the margin
# is added, and the margin in bandwidths.
.zephor_grid_tail <- 0.001
.zephor_grid_margin <- 4

# Range of the grid of every feature (columns lo, hi): the quantiles that
# leave out a share .zephor_grid_tail (and at least one item when there are
# more than ten) on either side, widened by .zephor_grid_margin bandwidths
# and never wider than the data. One extreme value then leaves the grid
# where the other items are; items beyond the range are put into the edge
# bins and counted in the fit ("outside"). x may be a subsample: ranges
# (2 x features) are then those of all items. stats: as
# .zephor_order_stats() takes them.
.zephor_grid_range <- function(x, bw, ranges = NULL, stats = NULL) {
  n <- nrow(x)
  k <- if (n > 10L) max(1L, floor(.zephor_grid_tail * n)) else 0L
  # The two order statistics of every column, selected natively.
  tails <- if (k > 0L) .zephor_order_stats(x, c(k + 1L, n - k), stats)
  t(vapply(seq_len(ncol(x)), function(f) {
    r <- if (is.null(ranges)) range(x[, f]) else ranges[, f]
    if (k > 0L) {
      q <- tails[, f]
    } else {
      q <- r
    }
    lo <- max(r[1], q[1] - .zephor_grid_margin * bw[f])
    hi <- min(r[2], q[2] + .zephor_grid_margin * bw[f])
    if (!(hi > lo)) {
      lo <- r[1]
      hi <- r[2]
    }
    if (hi == lo) c(lo - 0.5, hi + 0.5) else c(lo, hi)
  }, numeric(2)))
}

# Bins per axis: enough that a bin is at most half a bandwidth wide, at least
# 10, and at most 100 for a single feature and floor(1024^(1/d)) per axis of
# a group of d features, so that no group has more than 1024 bins (the
# density stage costs the square of the bins of the group).
# (The panel hardly moved between 1 and 4 bins per bandwidth.)
.zephor_bins_per_bandwidth <- 2

.zephor_default_bins <- function(range, group_cols, bw) {
  br <- integer(nrow(range))
  for (cols in group_cols) {
    cap <- min(100L, as.integer(floor(1024^(1 / length(cols)) + 1e-9)))
    for (f in cols) {
      r <- range[f, 2] - range[f, 1]
      want <- if (r > 0) ceiling(.zephor_bins_per_bandwidth * r / bw[f]) else
        1L
      br[f] <- as.integer(min(cap, max(min(10L, cap), want)))
    }
  }
  br
}

# Bins per feature from the bins argument (NULL, one number, one per feature
# or one per group); validated here because it needs the groups.
.zephor_bins <- function(bins, range, group_cols, bw) {
  if (is.null(bins)) return(.zephor_default_bins(range, group_cols, bw))
  n_f <- nrow(range)
  n_g <- length(group_cols)
  if (!is.numeric(bins) || anyNA(bins) || any(!is.finite(bins)) ||
      any(bins < 1) || any(bins != round(bins)) ||
      !(length(bins) %in% c(1L, n_f, n_g)))
    stop(sprintf(paste("bins must be whole numbers >= 1 (bins per axis): one",
                       "value, one per feature (%d) or one per group (%d)"),
                 n_f, n_g), call. = FALSE)
  .zephor_check_bins_max(bins)
  if (length(bins) == n_f || length(bins) == 1L)
    return(rep_len(as.integer(bins), n_f))
  br <- integer(n_f)
  for (g in seq_len(n_g)) br[group_cols[[g]]] <- as.integer(bins[g])
  br
}

# Width of one bin of every feature on the grid of these ranges.
.zephor_bin_width <- function(range, br) (range[, 2] - range[, 1]) / br

# The grid itself: regular breaks over every feature's range.
.zephor_make_grid <- function(z, group_cols, range, br) {
  breaks <- lapply(seq_len(ncol(z)), function(f)
    seq(range[f, 1], range[f, 2], length.out = br[f] + 1L))
  names(breaks) <- colnames(z)
  grid <- bin_features(z, grid = list(breaks = breaks, groups = group_cols))
  names(grid$groups) <- colnames(grid$bin_index) <- names(group_cols)
  # A fit keeps its bin numbers as integers, as the native binning makes
  # them: half the memory, and read by the native loop where they are.
  storage.mode(grid$bin_index) <- "integer"
  grid
}

# The same grid for the items x in the user's units: binned natively on the
# way from x to standardised units (no standardised copy of x; the bins as
# integers), the items beyond the grid per feature ("outside", in the edge
# bins) and the rows of the items beyond it in any feature. With a
# rotation, x holds the items of the features, binned on its axes, and the
# axes' ranges (found by the same pass) come with them.
.zephor_grid_items <- function(x, sc, group_cols, range, br, rotation = NULL) {
  cn <- if (is.null(rotation)) colnames(x) else colnames(rotation$loadings)
  breaks <- lapply(seq_len(if (is.null(rotation)) ncol(x) else
    ncol(rotation$loadings)), function(f)
    seq(range[f, 1], range[f, 2], length.out = br[f] + 1L))
  names(breaks) <- cn
  # The grid's other parts from no items at all; then the bins of all.
  grid <- bin_features(if (is.null(rotation)) x[0L, , drop = FALSE] else
    matrix(0, 0L, length(breaks), dimnames = list(NULL, cn)),
    grid = list(breaks = breaks, groups = group_cols))
  names(grid$groups) <- names(group_cols)
  binned <- if (is.null(rotation)) .Call(ZEPHOR_bin_standardised, x,
    as.double(sc$centre), as.double(sc$scale), lapply(breaks, as.double),
    lapply(group_cols, as.integer)) else
      .zephor_bin_rotated(x, rotation, sc, breaks, group_cols)
  grid$bin_index <- binned$bin_index
  outside <- binned$beyond
  names(outside) <- cn
  out <- list(grid = grid, outside = outside,
              outside_items = binned$beyond_items)
  out$ranges <- binned$ranges
  out
}

# Items beyond the grid, per feature (they sit in the edge bins).
.zephor_beyond_grid <- function(z, range) {
  out <- vapply(seq_len(ncol(z)), function(f)
    sum(z[, f] < range[f, 1] | z[, f] > range[f, 2]), numeric(1))
  names(out) <- colnames(z)
  out
}

# Row numbers of the items beyond the grid in any feature (augment() flags
# them).
.zephor_beyond_items <- function(z, range) {
  off <- logical(nrow(z))
  for (f in seq_len(ncol(z)))
    off <- off | z[, f] < range[f, 1] | z[, f] > range[f, 2]
  which(off)
}

# Kernel evaluations of one density stage: every group compares each of its
# bins with each, for every class.
.zephor_smoothing_cost <- function(grid, n_classes)
  sum(as.numeric(grid$group_bins)^2) * n_classes

# Kernel evaluations per second of the density stage, roughly, measured on a
# 15-core machine; only for the estimate in the message below.
.zephor_kernel_rate <- 5e8

.zephor_cost_message <- function(grid, n_classes, max_outer) {
  ops <- .zephor_smoothing_cost(grid, n_classes)
  if (ops <= 1e8) return(invisible(FALSE))
  big <- which.max(grid$group_bins)
  sec <- ops / .zephor_kernel_rate
  message(sprintf(paste(
    "the smoothing costs about %.2g kernel evaluations per outer iteration",
    "(about %s each, up to %s for max_outer = %d): the largest group, %s,",
    "has %d bins and the cost grows with the square of a group's bins;",
    "use fewer bins (the bins argument), smaller groups, or fewer classes"),
    ops, .zephor_seconds(sec), .zephor_seconds(sec * max_outer), max_outer,
    names(grid$groups)[big], grid$group_bins[big]))
  invisible(TRUE)
}

# At most 100,000 bins per axis (documented in ?zephor): more would become
# NA as integers, and the density stage costs the square of a group's bins.
.zephor_bins_max <- 1e5

.zephor_check_bins_max <- function(bins) {
  if (any(bins > .zephor_bins_max))
    stop(sprintf("bins must be at most %s per axis, got %s",
                 .zephor_count_shown(.zephor_bins_max),
                 .zephor_count_shown(max(bins))), call. = FALSE)
}

# Starting memberships, classes x items (the native orientation).
#  kmeans: kmeans() on the standardised features (5 random starts), softened
#          to 0.7 on the cluster and 0.3 / K spread over all classes, so that
#          no class starts empty or certain. Beyond .zephor_kmeans_sample
#          items, k-means runs on a random subsample of that many items and
#          every item then goes to its nearest centre in one pass: k-means on
#          every item would cost many times the fit itself, and the start
#          needs only rough centres;
#  gmm:    a Gaussian mixture, see R/model-gmm.R;
#  sphered: k-means on the whitened features, see R/model-choose.R;
#  random: every item's memberships drawn from a flat Dirichlet;
#  labels and matrices: as given (labels softened like kmeans).
# A start is made in two steps: .zephor_start_fit() learns what it needs
# from the items it is given (a subsample, where the items live elsewhere)
# and returns a small model; .zephor_start_apply() gives any items their
# start memberships under that model.
.zephor_start <- function(init, kind, x, n_classes, verbose = FALSE)
  .zephor_start_apply(.zephor_start_fit(init, x, n_classes, verbose, kind),
                      x, fitted = TRUE)

# The kind of start an init (already checked) asks for.
.zephor_start_kind <- function(init) {
  if (is.character(init) && length(init) == 1L &&
      init %in% c("gmm", "kmeans", "sphered", "random")) return(init)
  if (is.matrix(init) || is.data.frame(init)) "matrix" else "labels"
}

# The start model of init from the standardised items z. Labels and
# matrices are the start of the items they were given for, and are kept.
.zephor_start_fit <- function(init, z, n_classes, verbose = FALSE,
                              kind = .zephor_start_kind(init)) {
  model <- list(kind = if (n_classes == 1L) "one" else kind,
                n_classes = as.integer(n_classes))
  switch(model$kind,
    kmeans = model$kmeans <- .zephor_kmeans(z, n_classes, verbose),
    gmm = model$gmm <- .zephor_gmm(z, n_classes, verbose),
    sphered = model$sphered <- .zephor_sphered(z, n_classes, verbose),
    labels = model$labels <- .zephor_label_codes(init, n_classes),
    matrix = model$p <- t(unname(as.matrix(init)) + 0))
  model
}

# Start memberships (classes x items) of the standardised items z under a
# start model. fitted = TRUE says that z are the very items the model was
# fitted on, in order: k-means on all of them keeps its own clusters, which
# need not be every item's nearest centre. With a scaling (centre, scale),
# z holds the items in the user's units, standardised on the way, so that
# no standardised copy of all items is made.
.zephor_start_apply <- function(model, z, fitted = FALSE, scaling = NULL) {
  K <- model$n_classes
  n <- nrow(z)
  given <- function(m) {
    if (m != n)
      stop(sprintf(paste("a given start has %d items, not %d: it applies",
                         "only to the items it was given for"), m, n),
           call. = FALSE)
  }
  switch(model$kind,
    one = matrix(1, 1L, n),
    kmeans = {
      km <- model$kmeans
      cl <- if (fitted && !is.null(km$cluster) && length(km$cluster) == n)
        km$cluster else if (is.null(scaling))
        .zephor_nearest(z, km$centers, km$centre, km$spread, km$use) else
        # Both standardisations in one: z = (x - centre) / scale.
        .zephor_nearest(z, km$centers,
                        scaling$centre + scaling$scale * km$centre,
                        scaling$scale * km$spread, km$use)
      .zephor_soften(cl, K)
    },
    gmm = .zephor_gmm_apply(model$gmm, z, K, scaling),
    sphered = .zephor_sphered_apply(model$sphered, z, K, fitted, scaling),
    random = {
      e <- matrix(stats::rexp(n * K), K, n)
      e / rep(colSums(e), each = K)
    },
    labels = {
      given(length(model$labels))
      .zephor_soften(model$labels, K)
    },
    matrix = {
      given(ncol(model$p))
      model$p
    })
}

# Items on which the k-means of the start runs at most.
.zephor_kmeans_sample <- 20000L

# The k-means start model: centres in the units of the items standardised by
# centre and spread (only the columns use vary), and the clusters of the
# items when k-means ran on all of them.
.zephor_kmeans <- function(x, n_classes, verbose) {
  n <- nrow(x)
  if (n_classes >= n) {
    # As many classes as items: every item is its own class.
    centre <- colMeans(x)
    spread <- apply(x, 2L, stats::sd)
    use <- which(is.finite(spread) & spread > 0)
    centers <- scale(x, centre, spread)
    centers[, setdiff(seq_len(ncol(x)), use)] <- 0
    return(list(centers = centers, centre = centre, spread = spread,
                use = use, cluster = seq_len(n)))
  }
  t0 <- proc.time()[["elapsed"]]
  if (n <= .zephor_kmeans_sample) {
    z <- scale(x)
    z[, !is.finite(colSums(z))] <- 0     # constant columns carry nothing
    centre <- attr(z, "scaled:center")
    spread <- attr(z, "scaled:scale")
    use <- which(is.finite(spread) & spread > 0)
  } else {
    # Standardised with the subsample's means and standard deviations, like
    # scale() on it; all items are then assigned in the same units.
    rows <- sort(sample.int(n, .zephor_kmeans_sample))
    z <- x[rows, , drop = FALSE]
    centre <- colMeans(z)
    spread <- apply(z, 2L, stats::sd)
    use <- which(is.finite(spread) & spread > 0)
    z <- scale(z, centre, spread)
    z[, setdiff(seq_len(ncol(z)), use)] <- 0     # constant in the subsample
  }
  # kmeans() refuses fewer distinct points than centres; counting them up
  # front would cost more than the fit, so its refusal is translated.
  km <- tryCatch(.zephor_km_fit(z, n_classes, 5L, 50L),
    error = function(e)
      stop(sprintf(paste("init = \"kmeans\" failed with %d classes (%s);",
                         "x may have fewer distinct rows than classes:",
                         "use init = \"random\" or fewer classes"),
                   n_classes, conditionMessage(e)), call. = FALSE))
  model <- list(centers = km$centers, centre = centre, spread = spread,
                use = use)
  if (n <= .zephor_kmeans_sample) {
    model$cluster <- km$cluster
    return(model)
  }
  if (verbose)
    cat(sprintf(paste("start: k-means on a random %s of %s items, then every",
                      "item to its nearest centre: %s\n"),
                format(.zephor_kmeans_sample, big.mark = ","),
                format(n, big.mark = ","),
                .zephor_seconds(proc.time()[["elapsed"]] - t0)))
  model
}

# The nearest centre (standardised units) of every item, first on a tie.
# |z - c|^2 = |z|^2 - 2 z.c + |c|^2 and |z|^2 is the same for every centre,
# so the centre with the least |c|^2 - 2 z.c is the nearest; z.c is linear
# in x, so x is used as it is, without a standardised copy, in blocks of
# rows that stay in the cache.
.zephor_nearest <- function(x, centers, centre, spread, use) {
  k <- nrow(centers)
  w <- centers[, use, drop = FALSE] / rep(spread[use], each = k)
  base <- vapply(seq_len(k), function(c)
    sum(centers[c, use]^2) + 2 * sum(w[c, ] * centre[use]), numeric(1))
  best <- integer(nrow(x))
  for (from in seq(1L, nrow(x), by = 65536L)) {
    i <- from:min(from + 65535L, nrow(x))
    xb <- x[i, use, drop = FALSE]
    low <- NULL
    for (c in seq_len(k)) {
      sc <- base[c]
      for (j in seq_along(use)) sc <- sc - 2 * w[c, j] * xb[, j]
      if (c == 1L) {
        b <- rep.int(1L, length(i))
        low <- sc
      } else {
        closer <- sc < low
        b[closer] <- c
        low[closer] <- sc[closer]
      }
    }
    best[i] <- b
  }
  best
}

.zephor_soften <- function(cl, n_classes) {
  p <- matrix(0.3 / n_classes, n_classes, length(cl))
  # Linear indices: no items x 2 index matrix for a large fit.
  p[cl + n_classes * (seq_along(cl) - 1)] <- 0.7 + 0.3 / n_classes
  p
}

# Class labels of a start as class numbers: whole numbers 1..K are taken as
# they are, anything else by the order of its sorted distinct values.
.zephor_label_codes <- function(init, n_classes) {
  if (is.numeric(init) && all(init == round(init)) && all(init >= 1) &&
      all(init <= n_classes))
    return(as.integer(init))
  as.integer(factor(init))
}
