# Simulated data with a known truth for the benchmark.
#
# Ten classes, each a product of Gaussians over twelve features; eight
# tissues, each with its own class proportions. Features 1 to 8 form groups of
# one feature, features 9-10 and 11-12 form groups of two. Every group has a
# regular grid of n_bins bins: a line of n_bins points for one feature, a
# side x side product grid for two features (side = floor(sqrt(n_bins))), the
# remaining bins padded with NaN coordinates so that they are never used.

bench_group_label <- c(1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 10, 10)

# Feature range shared by all features; class means stay well inside it.
bench_range <- c(-4, 4)

bin_of <- function(x, lo, step, n) {
  b <- round((x - lo) / step)
  b[b < 0] <- 0
  b[b > n - 1] <- n - 1
  b
}

simulate_bench <- function(n_items, n_bins = 128L, n_classes = 10L,
                           n_tissues = 8L, seed = 1L) {
  stopifnot(n_items >= n_tissues, n_bins >= 4)
  set.seed(seed)
  group_label <- bench_group_label
  n_features <- length(group_label)
  groups <- unname(split(seq_len(n_features), group_label))
  lo <- bench_range[1]
  hi <- bench_range[2]

  mu <- matrix(runif(n_classes * n_features, -2.5, 2.5), n_classes)
  sdv <- matrix(runif(n_classes * n_features, 0.3, 0.9), n_classes)
  prop <- matrix(rgamma(n_classes * n_tissues, shape = 0.7), n_classes)
  prop <- sweep(prop, 2, colSums(prop), "/")

  # Uneven tissue sizes; the first items make sure every tissue occurs.
  tissue <- c(seq_len(n_tissues),
              sample.int(n_tissues, n_items - n_tissues, replace = TRUE,
                         prob = runif(n_tissues, 0.5, 1.5)))
  z <- integer(n_items)
  for (t in seq_len(n_tissues)) {
    idx <- which(tissue == t)
    z[idx] <- sample.int(n_classes, length(idx), replace = TRUE,
                         prob = prop[, t])
  }

  x <- matrix(0, n_items, n_features)
  for (f in seq_len(n_features)) x[, f] <- mu[z, f] + sdv[z, f] * rnorm(n_items)

  bin_index <- matrix(0, n_items, length(groups))
  bin_coords <- matrix(NaN, n_bins, n_features)
  kernel_precision <- matrix(0, n_features, n_features)
  for (g in seq_along(groups)) {
    fe <- groups[[g]]
    if (length(fe) == 1) {
      grid <- seq(lo, hi, length.out = n_bins)
      step <- grid[2] - grid[1]
      bin_coords[, fe] <- grid
      bin_index[, g] <- bin_of(x[, fe], lo, step, n_bins)
      # Bandwidth of two grid steps.
      kernel_precision[fe, fe] <- 1 / (2 * step)^2
    } else {
      side <- floor(sqrt(n_bins))
      grid <- seq(lo, hi, length.out = side)
      step <- grid[2] - grid[1]
      b <- seq_len(side * side) - 1
      bin_coords[b + 1, fe[1]] <- grid[b %% side + 1]
      bin_coords[b + 1, fe[2]] <- grid[b %/% side + 1]
      bin_index[, g] <- bin_of(x[, fe[1]], lo, step, side) +
        side * bin_of(x[, fe[2]], lo, step, side)
      # Bandwidth of 1.5 grid steps with a mild correlation, so that the
      # block is not diagonal.
      h2 <- (1.5 * step)^2
      kernel_precision[fe, fe] <- solve(matrix(c(h2, 0.3 * h2, 0.3 * h2, h2), 2))
    }
  }

  # Starting memberships: half on the true class, half spread at random.
  p <- matrix(runif(n_classes * n_items), n_classes)
  p <- p * rep(0.5 / colSums(p), each = n_classes)
  at_truth <- (seq_len(n_items) - 1) * n_classes + z
  p[at_truth] <- p[at_truth] + 0.5

  list(item_data = x,
       tissue_label = as.numeric(tissue - 1),
       group_label = group_label,
       kernel_precision = kernel_precision,
       p = p,
       alpha = rep(1, n_classes),
       n_classes = as.integer(n_classes),
       bin_index = bin_index,
       bin_coords = bin_coords,
       n_bins = as.integer(n_bins),
       groups = groups,
       truth = list(class = z, prop = prop, mu = mu, sd = sdv))
}

# The fit's arguments in call order, with the given iteration counts.
fit_args <- function(d, n_outer, n_inner) {
  list(d$item_data, d$tissue_label, d$group_label, d$kernel_precision, d$p,
       d$alpha, as.integer(n_outer), as.integer(n_inner), d$n_classes,
       d$bin_index, d$bin_coords, d$n_bins)
}

# A function of no arguments that runs the fit with the given iteration
# counts, for the timers.
fit_call <- function(d, n_outer, n_inner) {
  args <- fit_args(d, n_outer, n_inner)
  function() do.call(ebmme_cpp_binned, args)
}

# Smoothing matrix of every group, w(r, s) = exp(-0.5 d' P d), with pairs that
# touch a padded bin set to 0: the shapes (and zeros) that the density stage
# works with.
kernel_matrices <- function(d) {
  lapply(d$groups, function(fe) {
    P <- d$kernel_precision[fe, fe, drop = FALSE]
    q <- 0
    for (j in seq_along(fe)) for (k in seq_along(fe)) {
      q <- q + P[j, k] * outer(d$bin_coords[, fe[j]], d$bin_coords[, fe[j]], "-") *
        outer(d$bin_coords[, fe[k]], d$bin_coords[, fe[k]], "-")
    }
    w <- exp(-0.5 * q)
    w[is.na(w)] <- 0
    w
  })
}

# Four Gaussian classes over six features, in four tissues of different class
# mixes (bench/model.R and bench/large.R).
simulate_gauss6 <- function(n, seed = 1) {
  set.seed(seed)
  prop <- rbind(c(0.4, 0.3, 0.2, 0.1), c(0.1, 0.2, 0.3, 0.4),
                c(0.25, 0.25, 0.25, 0.25), c(0.55, 0.05, 0.15, 0.25))
  tissue <- sample(4L, n, replace = TRUE)
  cls <- integer(n)
  for (t in 1:4) {
    i <- which(tissue == t)
    cls[i] <- sample(4L, length(i), replace = TRUE, prob = prop[t, ])
  }
  means <- matrix(c(0, 1.5, 0, 1.8,  -2, 0, 1.8, 0,  0.6, 0.6, -0.9, 1.8,
                    0, 0.6, 1.2, 1.8,  1, -1, 0, 0.5,  -0.5, 0.5, 1.5, -1.5),
                  4, 6)
  x <- matrix(rnorm(n * 6), n, 6) + means[cls, ]
  colnames(x) <- paste0("m", 1:6)
  list(x = x, tissue = paste0("T", tissue), cls = cls)
}
