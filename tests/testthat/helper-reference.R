# Plain R transcriptions of the three native routines, used as oracles.
#
# They are deliberately slow and literal: every loop runs in the order the
# native code uses, and every sum or product is accumulated with scalar `+` or
# `*` from 0 (or 1), so that the fit can be compared with identical(). sum(),
# prod(), %*% and friends are avoided on purpose: sum() accumulates in long
# double and BLAS may reorder, so neither would be bit-identical. Scalar
# arithmetic, exp(), log(), sqrt() and digamma() are the same C functions the
# native code calls.
#
# Indices inside the native code are 0-based; here every array access adds 1.
# The oracles only compute results; they do not reproduce the errors.

ref_trunc <- function(x) trunc(x)

ref_count_distinct <- function(x) length(unique(as.numeric(x)))

# Determinant of a 1x1 or 2x2 block exactly as the native code forms it
# (column-major X[0]*X[3] - X[2]*X[1]). Larger blocks go through det() and
# are then only reproducible to rounding, so the generators avoid them.
ref_det <- function(P) {
  n <- nrow(P)
  if (n == 1L) return(P[1, 1])
  if (n == 2L) {
    d <- P[1, 1] * P[2, 2] - P[1, 2] * P[2, 1]
    if (abs(d) > .Machine$double.eps && abs(d) < 1 / .Machine$double.eps)
      return(d)
    if (P[1, 2] == 0 || P[2, 1] == 0) return(P[1, 1] * P[2, 2])
  }
  det(P)
}

# Density of every item's bin in every group under every class, read in
# item, class, group order (the fit, newtissue and predictlogsum alike).
ref_item_densities <- function(bin_index, density, n_items, n_groups,
                               n_classes) {
  out <- array(0, c(n_items, n_groups, n_classes))
  for (i in seq_len(n_items))
    for (c in seq_len(n_classes))
      for (g in seq_len(n_groups)) {
        b <- ref_trunc(bin_index[i, g]) + 1
        out[i, g, c] <- density[b, g, c]
      }
  out
}

# Feature numbers (1-based) of every group, groups in ascending label order.
ref_group_features <- function(group_label) {
  group_label <- as.numeric(group_label)
  values <- sort(unique(group_label))
  lapply(values, function(v) which(group_label == v))
}

# ------------------------------------------------------------------- fit --

ref_density_stage <- function(p, bin_index, bin_coords, kernel_precision,
                              groups, n_items, n_classes, n_bins) {
  n_groups <- length(groups)
  smoothed <- array(0, c(n_bins, n_groups, n_classes))

  # Class weights over every column of p; NaN memberships count as nothing.
  class_weight <- numeric(nrow(p))
  for (c in seq_len(nrow(p))) {
    acc <- 0
    for (j in seq_len(ncol(p))) {
      v <- p[c, j]
      if (!is.na(v)) acc <- acc + v
    }
    class_weight[c] <- acc
  }

  for (g in seq_len(n_groups)) {
    binned <- matrix(0, n_classes, n_bins)
    for (i in seq_len(n_items)) {
      b <- ref_trunc(bin_index[i, g]) + 1
      for (c in seq_len(n_classes)) {
        v <- p[c, i]
        if (!is.na(v)) binned[c, b] <- binned[c, b] + v
      }
    }
    feats <- groups[[g]]
    P <- kernel_precision[feats, feats, drop = FALSE]
    nf <- length(feats)
    for (r in seq_len(n_bins)) {
      for (s in seq_len(n_bins)) {
        d <- numeric(nf)
        for (k in seq_len(nf))
          d[k] <- bin_coords[r, feats[k]] - bin_coords[s, feats[k]]
        q <- 0
        for (j in seq_len(nf)) {
          t_j <- 0
          for (k in seq_len(nf)) t_j <- t_j + P[j, k] * d[k]
          q <- q + d[j] * t_j
        }
        if (is.na(q)) next
        w <- exp(-0.5 * q)
        for (c in seq_len(n_classes))
          smoothed[r, g, c] <- smoothed[r, g, c] + w * binned[c, s]
      }
    }
  }

  for (c in seq_len(n_classes)) {
    for (g in seq_len(n_groups)) {
      feats <- groups[[g]]
      P <- kernel_precision[feats, feats, drop = FALSE]
      if (class_weight[c] == 0) {
        # An empty class has no density rather than 0 * Inf.
        for (r in seq_len(n_bins)) smoothed[r, g, c] <- 0
        next
      }
      factor <- sqrt(ref_det(P)) / class_weight[c]
      for (r in seq_len(n_bins)) smoothed[r, g, c] <- smoothed[r, g, c] * factor
    }
  }

  item_density <- ref_item_densities(bin_index, smoothed, n_items, n_groups,
                                     n_classes)

  f <- matrix(0, n_items, n_classes)
  for (i in seq_len(n_items))
    for (c in seq_len(n_classes)) {
      acc <- 1
      for (g in seq_len(n_groups)) acc <- acc * item_density[i, g, c]
      f[i, c] <- acc
    }

  list(f = f, fs_binned = smoothed)
}

ref_membership_update <- function(p, a, all_as, tissue_count, f, alpha,
                                  tissue_label, n_items, n_classes, n_tissues,
                                  t) {
  item_total <- numeric(n_items)
  for (k in seq_len(n_tissues))
    for (c in seq_len(n_classes)) {
      acc <- 0
      for (i in seq_len(n_items)) {
        v <- p[c, i]
        if (isTRUE(tissue_label[i] == k - 1) && !is.na(v)) acc <- acc + v
      }
      tissue_count[c, k] <- acc
    }
  for (c in seq_len(n_classes))
    for (k in seq_len(n_tissues)) {
      a[c, k] <- alpha[c] + tissue_count[c, k]
      all_as[c, k, t] <- a[c, k]
    }
  for (c in seq_len(n_classes))
    for (i in seq_len(n_items)) {
      k <- ref_trunc(tissue_label[i]) + 1
      p[c, i] <- exp(digamma(a[c, k])) * f[i, c]
      item_total[i] <- item_total[i] + p[c, i]
    }
  for (c in seq_len(n_classes))
    for (i in seq_len(n_items))
      p[c, i] <- p[c, i] / item_total[i]
  list(p = p, a = a, all_as = all_as, tissue_count = tissue_count)
}

ref_fit <- function(item_data, tissue_label, group_label, kernel_precision, p,
                    alpha, n_outer, n_inner, n_classes, bin_index, bin_coords,
                    n_bins) {
  n_items <- nrow(item_data)
  tissue_label <- as.numeric(tissue_label)
  n_tissues <- ref_count_distinct(tissue_label)
  n_outer <- as.integer(n_outer)
  n_inner <- as.integer(n_inner)
  n_classes <- as.integer(n_classes)
  n_bins <- as.integer(n_bins)
  p <- as.matrix(p)
  storage.mode(p) <- "double"
  alpha <- matrix(as.numeric(alpha), ncol = 1L)
  bin_index <- as.matrix(bin_index)
  groups <- ref_group_features(group_label)

  a <- matrix(0, n_classes, n_tissues)
  all_as <- array(0, c(n_classes, n_tissues, max(n_outer, 0L)))
  tissue_count <- matrix(0, n_classes, n_tissues)
  f <- matrix(0, n_items, n_classes)
  fs_binned <- array(0, c(0L, 0L, 0L))

  for (t in seq_len(max(n_outer, 0L))) {
    dens <- ref_density_stage(p, bin_index, bin_coords, kernel_precision,
                              groups, n_items, n_classes, n_bins)
    f <- dens$f
    fs_binned <- dens$fs_binned
    for (u in seq_len(max(n_inner, 0L))) {
      upd <- ref_membership_update(p, a, all_as, tissue_count, f, alpha,
                                   tissue_label, n_items, n_classes,
                                   n_tissues, t)
      p <- upd$p
      a <- upd$a
      all_as <- upd$all_as
      tissue_count <- upd$tissue_count
    }
  }

  list(p = p, f = f, alpha = alpha,
       lb = matrix(0, max(n_outer, 0L), 1L),
       df = matrix(0, n_classes, 1L),
       d2f = matrix(0, n_classes, n_classes),
       d2f_inv = matrix(0, n_classes, n_classes),
       a = a, fs_binned = fs_binned, all_as = all_as)
}

# ------------------------------------------------- newtissue, prediction --

# Item densities and log-likelihoods, shared by both routines.
ref_lookup <- function(bin_index, smoothed_density, n_items, n_groups,
                       n_classes) {
  fs <- ref_item_densities(bin_index, smoothed_density, n_items, n_groups,
                           n_classes)
  f <- matrix(0, n_items, n_classes)
  for (i in seq_len(n_items))
    for (c in seq_len(n_classes)) {
      acc <- 0
      for (g in seq_len(n_groups)) acc <- acc + log(fs[i, g, c])
      f[i, c] <- acc
    }
  list(fs = fs, f = f)
}

# Softmax of one item's scores after a shift by their maximum; NaN scores
# never become the maximum, and with no usable score the maximum is -Inf.
ref_softmax <- function(x) {
  m <- -Inf
  for (v in x) if (!is.na(v) && v > m) m <- v
  for (c in seq_along(x)) x[c] <- x[c] - m
  s <- 0
  for (c in seq_along(x)) s <- s + exp(x[c])
  out <- numeric(length(x))
  for (c in seq_along(x)) out[c] <- exp(x[c]) / s
  out
}

ref_newtissue <- function(tissue_label, group_label, n_classes, bin_index,
                          smoothed_density, alpha, n_iter) {
  bin_index <- as.matrix(bin_index)
  n_items <- nrow(bin_index)
  n_iter <- as.integer(n_iter)
  if (is.na(n_iter)) n_iter <- 0L  # NA arrives as the most negative integer
  tissue_label <- as.numeric(tissue_label)
  n_tissues <- ref_count_distinct(tissue_label)
  n_classes <- as.integer(n_classes)
  n_groups <- ref_count_distinct(group_label)
  alpha <- as.numeric(alpha)

  p <- matrix(0, n_classes, n_items)
  look <- ref_lookup(bin_index, smoothed_density, n_items, n_groups, n_classes)
  f <- look$f
  a <- matrix(0, n_classes, n_tissues)
  tissue_count <- matrix(0, n_classes, n_tissues)

  for (it in seq_len(max(n_iter, 0L))) {
    for (k in seq_len(n_tissues))
      for (c in seq_len(n_classes)) {
        acc <- 0
        for (i in seq_len(n_items)) {
          v <- p[c, i]
          if (isTRUE(tissue_label[i] == k - 1) && !is.na(v)) acc <- acc + v
        }
        tissue_count[c, k] <- acc
      }
    for (c in seq_len(n_classes))
      for (k in seq_len(n_tissues))
        a[c, k] <- alpha[c] + tissue_count[c, k]
    for (i in seq_len(n_items)) {
      t <- ref_trunc(tissue_label[i]) + 1
      x <- numeric(n_classes)
      for (c in seq_len(n_classes)) x[c] <- digamma(a[c, t]) + f[i, c]
      p[, i] <- ref_softmax(x)
    }
  }
  list(p = p, f = f, fs = look$fs, a = a)
}

ref_predictlogsum <- function(tissue_label, group_label, n_classes, bin_index,
                              smoothed_density, a) {
  bin_index <- as.matrix(bin_index)
  n_items <- nrow(bin_index)
  tissue_label <- as.numeric(tissue_label)
  n_classes <- as.integer(n_classes)
  n_groups <- ref_count_distinct(group_label)
  a <- as.matrix(a)
  storage.mode(a) <- "double"

  p <- matrix(0, n_classes, n_items)
  look <- ref_lookup(bin_index, smoothed_density, n_items, n_groups, n_classes)
  f <- look$f
  for (i in seq_len(n_items)) {
    t <- ref_trunc(tissue_label[i]) + 1
    x <- numeric(n_classes)
    for (k in seq_len(n_classes)) x[k] <- digamma(a[k, t]) + f[i, k]
    p[, i] <- ref_softmax(x)
  }
  list(p = p, f = f, fs = look$fs, a = a)
}

# ------------------------------------------------------------ expectations --

# Same names and shapes, NaN/NA and infinities in exactly the same places
# (infinities with the same sign), and the finite values equal up to
# `tolerance`. Returns NULL when they agree, otherwise what differs.
ref_value_diff <- function(actual, expected, tolerance = 1e-12) {
  if (!identical(names(actual), names(expected)))
    return(sprintf("names are (%s), expected (%s)",
                   paste(names(actual), collapse = ", "),
                   paste(names(expected), collapse = ", ")))
  for (nm in names(expected)) {
    x <- actual[[nm]]
    y <- expected[[nm]]
    if (!identical(dim(x), dim(y)) || length(x) != length(y))
      return(sprintf("$%s has dim (%s), expected (%s)", nm,
                     paste(dim(x), collapse = ", "), paste(dim(y), collapse = ", ")))
    if (!identical(as.vector(is.na(x)), as.vector(is.na(y))))
      return(sprintf("$%s has NaN at %s, expected at %s", nm,
                     paste(which(is.na(x)), collapse = " "),
                     paste(which(is.na(y)), collapse = " ")))
    xi <- ifelse(is.infinite(x), sign(x), 0)
    yi <- ifelse(is.infinite(y), sign(y), 0)
    if (!identical(as.vector(xi), as.vector(yi)))
      return(sprintf("$%s has infinities in other places or signs", nm))
    ok <- is.finite(x)
    same <- all.equal(as.vector(x[ok]), as.vector(y[ok]), tolerance = tolerance)
    if (!isTRUE(same))
      return(sprintf("$%s: %s", nm, paste(same, collapse = "; ")))
  }
  NULL
}

ref_expect_same <- function(actual, expected, tolerance = 1e-12,
                            label = deparse(substitute(actual))) {
  force(label)
  msg <- ref_value_diff(actual, expected, tolerance)
  expect(is.null(msg), sprintf("%s differs from the reference: %s", label,
                               if (is.null(msg)) "" else msg))
  invisible(actual)
}

# The fit prints a progress line; keep it out of the test report.
ref_quiet_fit <- function(...) {
  res <- NULL
  utils::capture.output(res <- ebmme_cpp_binned(...))
  res
}

# Argument list of a fit as a call: do.call() with it on either side.
ref_fit_both <- function(args) {
  list(native = do.call(ref_quiet_fit, args), ref = do.call(ref_fit, args))
}
