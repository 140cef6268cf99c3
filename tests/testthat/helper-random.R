# Seeded generators of small random valid inputs for the three routines.
# Each takes a seed and leaves the caller's random-number state alone.

rnd_with_seed <- function(seed, code) {
  old <- if (exists(".Random.seed", globalenv(), inherits = FALSE))
    get(".Random.seed", globalenv(), inherits = FALSE)
  on.exit(if (is.null(old)) {
    rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old, envir = globalenv())
  })
  set.seed(seed)
  code
}

rnd_pick <- function(x, n = 1L) x[sample.int(length(x), n, replace = TRUE)]

# Tissue labels of n_items items plus possibly a few entries beyond them.
# Every item's truncated label is a tissue number that exists; some labels are
# k + 0.5, which count in no tissue but still add a distinct value.
rnd_tissue_label <- function(n_items) {
  n_t <- sample.int(3L, 1L)
  lab <- as.numeric(rnd_pick(0:(n_t - 1L), n_items))
  if (n_items > 0L && runif(1) < 0.3) {
    i <- sample.int(n_items, 1L)
    lab[i] <- lab[i] + 0.5
  }
  missing <- setdiff(0:(n_t - 1L), lab)
  extra <- if (runif(1) < 0.3) rnd_pick(0:(n_t - 1L), sample.int(2L, 1L))
  c(lab, missing, extra)
}

# Feature groups of 1 or 2 features with labels out of feature order.
rnd_groups <- function(n_groups) {
  sizes <- rnd_pick(1:2, n_groups)
  values <- sample(c(-2, 0.5, 3, 7, 10), n_groups)
  labels <- rep(values, sizes)
  labels[sample.int(length(labels))]
}

# A 1x1 or 2x2 precision block whose determinant is formed in closed form.
rnd_block <- function(n) {
  if (n == 1L) return(matrix(round(runif(1, 0.2, 5), 3)))
  d <- round(runif(2, 0.3, 5), 3)
  off <- round(runif(1, -0.4, 0.4) * sqrt(d[1] * d[2]), 3)
  if (runif(1) < 0.3) off <- 0
  matrix(c(d[1], off, off, d[2]), 2L)
}

rnd_fit_input <- function(seed) {
  rnd_with_seed(seed, {
    n_items <- rnd_pick(c(0L, 1:6, 6L), 1L)
    n_classes <- sample.int(3L, 1L)
    n_groups <- sample.int(3L, 1L)
    n_bins <- sample.int(5L, 1L)
    group_label <- rnd_groups(n_groups)
    n_features <- length(group_label)
    groups <- ref_group_features(group_label)

    kp <- matrix(round(runif(n_features^2, -3, 3), 3), n_features)
    for (feats in groups) kp[feats, feats] <- rnd_block(length(feats))

    # Every group uses its own number of bins; the rows beyond it are NaN in
    # the group's columns, as a regular grid per group would leave them.
    extra_rows <- rnd_pick(0:1)
    coords <- matrix(round(runif((n_bins + extra_rows) * (n_features + 1L),
                                 -2, 2), 2), n_bins + extra_rows)
    group_bins <- integer(n_groups)
    for (g in seq_len(n_groups)) {
      group_bins[g] <- if (runif(1) < 0.4) sample.int(n_bins, 1L) else n_bins
      if (group_bins[g] < n_bins)
        coords[(group_bins[g] + 1L):n_bins, groups[[g]]] <- NaN
      if (length(groups[[g]]) == 2L && runif(1) < 0.2)
        coords[sample.int(n_bins, 1L), groups[[g]][2]] <- NaN
    }

    bin_index <- matrix(0, n_items, n_groups + rnd_pick(0:1))
    for (g in seq_len(n_groups)) {
      b <- rnd_pick(0:(group_bins[g] - 1L), n_items)
      bin_index[, g] <- b + round(runif(n_items, 0, 0.9), 2)
    }
    if (ncol(bin_index) > n_groups)
      bin_index[, ncol(bin_index)] <- round(runif(n_items, -9, 9))
    if (n_items > 0L && runif(1) < 0.2) bin_index[1L, 1L] <- -0.5

    n_cols_p <- n_items + rnd_pick(c(0L, 0L, 1L, 2L))
    n_rows_p <- n_classes + rnd_pick(0:1)
    p <- matrix(round(runif(n_rows_p * n_cols_p, 0, 1), 3), n_rows_p, n_cols_p)
    if (runif(1) < 0.5) {
      for (j in seq_len(ncol(p))) {
        s <- 0
        for (v in p[, j]) s <- s + v
        if (s > 0) p[, j] <- p[, j] / s
      }
    }

    list(item_data = matrix(rnorm(n_items * 2L), n_items),
         tissue_label = rnd_tissue_label(n_items),
         group_label = group_label,
         kernel_precision = kp,
         p = p,
         alpha = round(runif(n_classes + rnd_pick(0:1), 0.1, 3), 2),
         n_outer = rnd_pick(c(0L, 1L, 1L, 2L, 3L)),
         n_inner = rnd_pick(c(0L, 1L, 2L, 3L)),
         n_classes = n_classes,
         bin_index = bin_index,
         bin_coords = coords,
         n_bins = n_bins)
  })
}

# Densities are mostly positive with a few exact zeros, so that -Inf
# log-likelihoods and NaN memberships turn up now and then.
rnd_density <- function(n_bins, n_groups, n_classes) {
  d <- array(round(runif(n_bins * n_groups * n_classes, 0.01, 2), 3),
             c(n_bins, n_groups, n_classes))
  zeros <- runif(length(d)) < 0.08
  d[zeros] <- 0
  d
}

rnd_lookup_input <- function(seed) {
  rnd_with_seed(seed, {
    n_items <- rnd_pick(c(0L, 1:7), 1L)
    n_classes <- sample.int(3L, 1L)
    n_groups <- rnd_pick(0:3)
    n_bins <- sample.int(4L, 1L)
    group_label <- if (n_groups > 0L) rnd_groups(n_groups) else numeric(0)
    n_groups <- ref_count_distinct(group_label)
    bin_index <- matrix(0, n_items, n_groups + rnd_pick(0:1))
    for (g in seq_len(n_groups))
      bin_index[, g] <- rnd_pick(0:(n_bins - 1L), n_items) +
        round(runif(n_items, 0, 0.95), 2)
    if (ncol(bin_index) > n_groups)
      bin_index[, ncol(bin_index)] <- -7
    tissue_label <- rnd_tissue_label(n_items)
    n_tissues <- ref_count_distinct(tissue_label)
    n_a_rows <- n_classes + rnd_pick(0:1)
    list(tissue_label = tissue_label,
         group_label = group_label,
         n_classes = n_classes,
         bin_index = bin_index,
         smoothed_density = rnd_density(n_bins, n_groups + rnd_pick(0:1),
                                           n_classes + rnd_pick(0:1)),
         alpha = round(runif(n_classes + rnd_pick(0:1), 0.1, 3), 2),
         a = matrix(round(runif(n_a_rows * n_tissues, 0.1, 4), 3), n_a_rows,
                    n_tissues),
         n_iter = rnd_pick(c(0L, 1L, 2L, 3L, 5L)))
  })
}

rnd_newtissue_args <- function(x)
  x[c("tissue_label", "group_label", "n_classes", "bin_index",
      "smoothed_density", "alpha", "n_iter")]

rnd_predictlogsum_args <- function(x)
  x[c("tissue_label", "group_label", "n_classes", "bin_index",
      "smoothed_density", "a")]

# Densities shared by the newtissue and predictlogsum result tests: three
# bins, two feature groups, two classes.
rnd_fixture_density <- array(c(0.5, 1.2, 0.8,   0.3, 0.9, 1.5,    # class 1
                               1.1, 0.4, 0.6,   0.7, 0.2, 1.3),   # class 2
                             c(3, 2, 2))
