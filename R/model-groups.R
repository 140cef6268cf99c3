# groups = "auto": which features share a feature group.
#
# Given its class, an item's feature groups are independent in the model, so
# two features that are strongly correlated within the classes count the
# same evidence twice when they sit in separate groups, and their joint shape
# is lost. They are paired instead: greedily, the most correlated pair first,
# every feature in at most one pair, as long as the larger of the absolute
# pooled within-class correlation (within the classes of the start) and the
# absolute overall correlation is above .zephor_group_threshold. Groups stay
# at two features: a pair has at most 32 x 32 bins, while three features
# would need 10 bins per axis for the same 1024 bins. The kernel of a pair
# follows the pair's within-class correlation (its covariance is D R D, D the
# two bandwidths, R the correlation), so that a narrow ridge along the
# correlation is not smoothed away across it.
#
# On the axes of a rotated fit the pooled within-class correlations are 0 by
# construction, but classes whose covariance shapes differ are still
# correlated each in their own way (in iris, the tight setosa and the two
# others; in crabs, the species and sexes): the classes' correlations cancel
# in the pool. With shape = TRUE, axes are paired by what a pair's joint
# density would add, in a Gaussian view of every start class k of share w_k
# and correlation r_k: the mutual information -sum_k w_k log(1 - r_k^2) / 2,
# in nats per item, which counts a strong correlation of a small class as
# well as a weak one of a large class. Axes are paired greedily while it is
# above .zephor_group_shape.

.zephor_group_threshold <- 0.7
.zephor_group_overall <- FALSE
.zephor_group_shape <- 0.2

# z: standardised items x features; labels: a start class per item (NULL
# when the start has none); shape: pair by the classes' own correlations
# (the axes of a rotated fit) rather than the pooled ones. Returns the
# groups (list of column numbers, in the order of their first column) and a
# table of the pairs formed.
.zephor_auto_groups <- function(z, labels = NULL, shape = FALSE) {
  p <- ncol(z)
  none <- data.frame(group = character(0), r_within = numeric(0),
                     r_overall = numeric(0), information = numeric(0),
                     stringsAsFactors = FALSE)
  if (p < 2L || nrow(z) < 3L)
    return(list(groups = as.list(seq_len(p)), table = none))
  whole <- !shape
  # Pairing by shape needs the residuals only for the pairs it forms (none,
  # often), so there they wait until a pair asks for them.
  res <- if (whole) .zephor_class_residuals(z, labels)
  several <- if (whole) !is.null(res) else .zephor_several_classes(labels)
  # The overall and the pooled within-class correlations of the columns
  # cols. Every entry of a correlation matrix depends on its two columns
  # alone, so where only the pairs formed need them, they are computed for
  # those pairs (the same numbers as in the whole matrix).
  overall <- function(cols = seq_len(p)) .zephor_cor(z[, cols, drop = FALSE])
  within <- function(cols = seq_len(p)) {
    if (!several) return(matrix(0, length(cols), length(cols)))
    if (is.null(res)) res <<- .zephor_class_residuals(z, labels)
    # Residuals from the class means pool the classes' own correlations.
    .zephor_cor(if (length(cols) == p) res$residuals else
      res$residuals[, cols, drop = FALSE])
  }
  r_all <- if (whole && .zephor_group_overall) overall()
  r_in <- if (whole) within()
  info <- if (shape) .zephor_class_information(z, if (several) labels else
    rep(1L, nrow(z))) else matrix(0, p, p)
  score <- if (shape) {
    (info > .zephor_group_shape) * info
  } else if (.zephor_group_overall) {
    (pmax(abs(r_all), abs(r_in)) > .zephor_group_threshold) *
      pmax(abs(r_all), abs(r_in))
  } else (abs(r_in) > .zephor_group_threshold) * abs(r_in)
  diag(score) <- 0
  partner <- rep(NA_integer_, p)
  pairs <- list()
  repeat {
    best <- max(score)
    if (!(best > 0)) break
    at <- which(score == best, arr.ind = TRUE)[1L, ]
    i <- min(at)
    j <- max(at)
    pairs[[length(pairs) + 1L]] <- c(i, j)
    partner[c(i, j)] <- c(j, i)
    score[c(i, j), ] <- 0
    score[, c(i, j)] <- 0
  }
  groups <- list()
  for (f in seq_len(p)) {
    if (is.na(partner[f])) groups[[length(groups) + 1L]] <- f
    else if (partner[f] > f) groups[[length(groups) + 1L]] <- c(f, partner[f])
  }
  pair_in <- vapply(pairs, function(ij)
    if (whole) r_in[ij[1], ij[2]] else within(ij)[1L, 2L], 0)
  pair_all <- vapply(pairs, function(ij)
    if (!is.null(r_all)) r_all[ij[1], ij[2]] else overall(ij)[1L, 2L], 0)
  cn <- colnames(z)
  tab <- if (length(pairs)) data.frame(
    group = vapply(pairs, function(ij) paste(cn[ij], collapse = ":"), ""),
    r_within = pair_in, r_overall = pair_all,
    information = vapply(pairs, function(ij) info[ij[1], ij[2]], 0),
    stringsAsFactors = FALSE) else none
  # Every group of two has its pair's within-class correlation.
  kernel_r <- rep(0, length(groups))
  for (g in seq_along(groups)) if (length(groups[[g]]) == 2L) {
    at <- which(vapply(pairs, function(ij) ij[1] == groups[[g]][1], TRUE))
    kernel_r[g] <- max(-0.95, min(0.95, pair_in[at]))
  }
  # The pooled correlation of two axes is 0 up to rounding.
  kernel_r[abs(kernel_r) < 1e-8] <- 0
  list(groups = groups, table = tab, kernel_r = kernel_r)
}

# Gaussian mutual information between every two columns of z within the
# classes of labels, weighted by the classes' shares:
# -sum_k w_k log(1 - r_k^2) / 2. A class of fewer than 5 items tells too
# little of its correlation and counts 0; correlations are capped at 0.999.
.zephor_class_information <- function(z, labels) {
  p <- ncol(z)
  info <- matrix(0, p, p)
  n <- nrow(z)
  # Natively the classes' items are gathered in one pass; NULL leaves
  # labels of another kind (and values that are not finite) to R.
  by_class <- if (is.integer(labels) && is.double(z) && is.matrix(z))
    .Call(ZEPHOR_class_correlations, z, labels)
  if (!is.null(by_class)) {
    for (k in seq_along(by_class$count)) {
      m <- by_class$count[k]
      if (m < 5L) next
      r <- pmin(abs(.zephor_cor_tidy(by_class$cor[[k]])), 0.999)
      info <- info - m / n * log(1 - r^2) / 2
    }
  } else {
    for (k in unique(labels)) {
      i <- which(labels == k)
      if (length(i) < 5L) next
      r <- pmin(abs(.zephor_cor(z[i, , drop = FALSE])), 0.999)
      info <- info - length(i) / n * log(1 - r^2) / 2
    }
  }
  diag(info) <- 0
  info
}

# Whether labels hold two classes or more, as .zephor_class_residuals()
# finds them (NA is no class), without its pass over the items.
.zephor_several_classes <- function(labels) {
  if (is.null(labels)) return(FALSE)
  if (is.integer(labels) && length(labels) && !anyNA(labels) &&
      min(labels) >= 1L)
    return(sum(tabulate(labels) > 0L) >= 2L)
  nlevels(.zephor_factor(labels)) >= 2L
}

# Every item's residual from its class mean, z - (rowsum(z, labels) /
# counts)[labels, ] (natively for integer labels), with the number of
# classes: list(residuals, levels); NULL where there are fewer than two
# classes.
.zephor_class_residuals <- function(z, labels) {
  if (is.null(labels)) return(NULL)
  res <- if (is.integer(labels) && is.double(z) && is.matrix(z))
    .Call(ZEPHOR_class_residuals, z, labels)
  if (is.null(res)) {
    if (length(unique(labels)) < 2L) return(NULL)
    lab <- .zephor_factor(labels)
    means <- rowsum(z, lab) / tabulate(lab, nlevels(lab))
    res <- list(residuals = z - means[as.integer(lab), , drop = FALSE],
                levels = nlevels(lab))
  }
  if (res$levels < 2L) NULL else res
}

# Kernel covariances, one matrix per group, from the bandwidths and the
# kernel correlation of every pair.
.zephor_kernel_cov <- function(bw, group_cols, kernel_r) {
  lapply(seq_along(group_cols), function(g) {
    cols <- group_cols[[g]]
    h <- diag(bw[cols]^2, length(cols))
    if (length(cols) == 2L && kernel_r[g] != 0)
      h[1, 2] <- h[2, 1] <- kernel_r[g] * bw[cols[1]] * bw[cols[2]]
    h
  })
}

# Correlations with constant columns taken as uncorrelated (and with no
# correlation at all unless two columns vary). cor() itself marks every
# entry of a column without spread NA (NaN stands for an overflow
# instead), so constant columns are found in its result, without a pass
# of sd() over every column.
.zephor_cor <- function(z) .zephor_cor_tidy(.zephor_cov(z, cor = TRUE))

# The correlations r of .zephor_cov(, cor = TRUE) as .zephor_cor() gives
# them.
.zephor_cor_tidy <- function(r) {
  p <- ncol(r)
  dimnames(r) <- NULL
  na <- is.na(r) & !is.nan(r)
  sd0 <- rowSums(na) == p - 1L
  if (sum(!sd0) < 2L) return(matrix(0, p, p))
  r[na] <- 0
  diag(r)[sd0] <- 0
  r[!is.finite(r)] <- 0
  r
}

# Where the model cannot follow: classes that differ only in how features of
# different groups vary together. For every fitted class, the largest
# within-class correlation between features of different groups (weighted
# by the memberships); values far from 0 mean the classes' groups are not
# independent, as the model assumes.
zephor_dependence <- function(fit, x) {
  if (!inherits(fit, "zephor"))
    stop("fit must be a zephor() fit", call. = FALSE)
  .zephor_need_memberships(fit)
  x <- .zephor_check_x(x)
  if (nrow(x) != fit$n_items || ncol(x) != length(fit$bandwidth))
    stop(sprintf(paste("x must be the data of the fit: %d items x %d",
                       "features"), fit$n_items, length(fit$bandwidth)),
         call. = FALSE)
  # A rotated fit's groups are groups of its axes: the dependence that
  # matters is between the axes.
  if (!is.null(fit$rotation)) {
    if (!is.null(colnames(x)) && !identical(colnames(x), fit$rotation$features))
      x <- x[, fit$rotation$features, drop = FALSE]
    x <- .zephor_rotate_items(x, fit$rotation)
  }
  group_of <- fit$grid$group_label
  cn <- names(fit$bandwidth)
  rows <- list()
  for (k in seq_along(fit$classes)) {
    w <- fit$memberships[, k]
    if (sum(w) <= 0) next
    r <- stats::cov.wt(x, wt = w / sum(w), cor = TRUE)$cor
    r[!is.finite(r)] <- 0
    for (i in seq_len(ncol(x) - 1L)) for (j in (i + 1L):ncol(x)) {
      if (group_of[i] == group_of[j]) next
      rows[[length(rows) + 1L]] <- data.frame(
        class = fit$classes[k], feature1 = cn[i], feature2 = cn[j],
        correlation = r[i, j], stringsAsFactors = FALSE)
    }
  }
  if (!length(rows))
    return(data.frame(class = character(0), feature1 = character(0),
                      feature2 = character(0), correlation = numeric(0)))
  out <- do.call(rbind, rows)
  out <- out[order(-abs(out$correlation)), ]
  rownames(out) <- NULL
  out
}

# stats::cov(z) or stats::cor(z) (without its warning of a column without
# spread) with their bits: natively, the pairs in parallel, for a finite
# double matrix of two rows or more; cov() and cor() themselves otherwise.
.zephor_cov <- function(z, cor = FALSE) {
  r <- if (is.double(z) && is.matrix(z) && nrow(z) >= 2L)
    .Call(ZEPHOR_covariances, z, cor)
  if (is.null(r))
    return(if (cor) suppressWarnings(stats::cor(z)) else stats::cov(z))
  cn <- colnames(z)
  if (!is.null(cn)) dimnames(r) <- list(cn, cn)
  r
}
