# Default grid and bandwidths, and the starting memberships of a fit.

# Rule-of-thumb bandwidth of every feature: stats::bw.nrd0() (Silverman's
# rule, 0.9 min(sd, IQR / 1.34) n^(-1/5)), widened for a feature of a group
# of d features by n^(1/5 - 1/(d + 4)), the change of rate of the
# d-dimensional normal-reference rule.
.zephor_default_bandwidth <- function(x, group_cols) {
  n <- nrow(x)
  bw <- numeric(ncol(x))
  for (cols in group_cols) {
    d <- length(cols)
    for (f in cols)
      bw[f] <- if (n < 2L) 1 else
        stats::bw.nrd0(x[, f]) * n^(1 / 5 - 1 / (d + 4))
  }
  bw
}

# Bins per axis: enough that a bin is at most half a bandwidth wide, at least
# 10, and at most 100 for a single feature and floor(1024^(1/d)) per axis of
# a group of d features, so that no group has more than 1024 bins (the
# density stage costs the square of the bins of the largest group).
.zephor_default_bins <- function(x, group_cols, bw) {
  br <- integer(ncol(x))
  for (cols in group_cols) {
    cap <- min(100L, as.integer(floor(1024^(1 / length(cols)) + 1e-9)))
    for (f in cols) {
      r <- diff(range(x[, f]))
      want <- if (r > 0) ceiling(2 * r / bw[f]) else 1L
      br[f] <- as.integer(min(cap, max(min(10L, cap), want)))
    }
  }
  br
}

# Bins per feature from the bins argument (NULL, one number, one per feature
# or one per group); validated here because it needs the groups.
.zephor_bins <- function(bins, x, group_cols, bw) {
  if (is.null(bins)) return(.zephor_default_bins(x, group_cols, bw))
  n_f <- ncol(x)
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

# At most 100,000 bins per axis (documented in ?zephor): more would become
# NA as integers, and the density stage costs the square of a group's bins.
.zephor_bins_max <- 1e5

.zephor_check_bins_max <- function(bins) {
  if (any(bins > .zephor_bins_max))
    stop(sprintf("bins must be at most %s per axis, got %s",
                 .zephor_count_shown(.zephor_bins_max),
                 .zephor_count_shown(max(bins))), call. = FALSE)
}

# Width of one bin of every feature on the grid that bin_features() builds.
.zephor_bin_width <- function(x, br) {
  # Column ranges in one native pass (x is checked finite by now).
  ranges <- .Call(ZEPHOR_column_ranges, x)
  vapply(seq_len(ncol(x)), function(f) {
    r <- ranges[2L, f] - ranges[1L, f]
    if (r == 0) 1 / br[f] else r / br[f]
  }, numeric(1))
}

# Starting memberships, classes x items (the native orientation).
#  kmeans: kmeans() on the standardised features (5 random starts), softened
#          to 0.7 on the cluster and 0.3 / K spread over all classes, so that
#          no class starts empty or certain. Beyond .zephor_kmeans_sample
#          items, k-means runs on a random subsample of that many items and
#          every item then goes to its nearest centre in one pass: k-means on
#          every item would cost many times the fit itself, and the start
#          needs only rough centres;
#  random: every item's memberships drawn from a flat Dirichlet;
#  labels and matrices: as given (labels softened like kmeans).
.zephor_start <- function(init, kind, x, n_classes, verbose = FALSE) {
  n <- nrow(x)
  if (n_classes == 1L) return(matrix(1, 1L, n))
  switch(kind,
    kmeans = .zephor_soften(.zephor_kmeans(x, n_classes, verbose), n_classes),
    random = {
      e <- matrix(stats::rexp(n * n_classes), n_classes, n)
      e / rep(colSums(e), each = n_classes)
    },
    labels = .zephor_soften(.zephor_label_codes(init, n_classes), n_classes),
    matrix = t(unname(as.matrix(init)) + 0))
}

# Items on which the k-means of the start runs at most.
.zephor_kmeans_sample <- 20000L

.zephor_kmeans <- function(x, n_classes, verbose) {
  n <- nrow(x)
  if (n_classes >= n) return(seq_len(n))
  t0 <- proc.time()[["elapsed"]]
  if (n <= .zephor_kmeans_sample) {
    z <- scale(x)
    z[, !is.finite(colSums(z))] <- 0     # constant columns carry nothing
  } else {
    # Standardised with the means and standard deviations of all items.
    centre <- colMeans(x)
    spread <- vapply(seq_len(ncol(x)), function(f)
      sqrt(sum((x[, f] - centre[f])^2) / (n - 1)), numeric(1))
    use <- which(is.finite(spread) & spread > 0)
    rows <- sort(sample.int(n, .zephor_kmeans_sample))
    z <- matrix(0, length(rows), ncol(x))
    for (f in use) z[, f] <- (x[rows, f] - centre[f]) / spread[f]
  }
  # kmeans() refuses fewer distinct points than centres; counting them up
  # front would cost more than the fit, so its refusal is translated.
  km <- tryCatch(
    stats::kmeans(z, centers = n_classes, nstart = 5L, iter.max = 50L),
    error = function(e)
      stop(sprintf(paste("init = \"kmeans\" failed with %d classes (%s);",
                         "x may have fewer distinct rows than classes:",
                         "use init = \"random\" or fewer classes"),
                   n_classes, conditionMessage(e)), call. = FALSE))
  if (n <= .zephor_kmeans_sample) return(km$cluster)
  cl <- .zephor_nearest(x, km$centers, centre, spread, use)
  if (verbose)
    cat(sprintf(paste("start: k-means on a random %s of %s items, then every",
                      "item to its nearest centre: %s\n"),
                format(.zephor_kmeans_sample, big.mark = ","),
                format(n, big.mark = ","),
                .zephor_seconds(proc.time()[["elapsed"]] - t0)))
  cl
}

# The nearest centre (standardised units) of every item, first on a tie,
# one feature at a time so that no standardised copy of x is made.
.zephor_nearest <- function(x, centers, centre, spread, use) {
  k <- nrow(centers)
  d2 <- matrix(0, nrow(x), k)
  for (f in use) {
    z <- (x[, f] - centre[f]) / spread[f]
    for (c in seq_len(k)) d2[, c] <- d2[, c] + (z - centers[c, f])^2
  }
  max.col(-d2, ties.method = "first")
}

.zephor_soften <- function(cl, n_classes) {
  p <- matrix(0.3 / n_classes, n_classes, length(cl))
  p[cbind(cl, seq_along(cl))] <- 0.7 + 0.3 / n_classes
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
