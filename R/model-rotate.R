# rotate = TRUE: the fit works on the axes of the pooled within-class
# covariance of the start's classes instead of on the features.
#
# Given its class, the model takes an item's feature groups as independent.
# Real classes have features that vary together within them (size in crabs,
# the petals in iris), and the product of per-feature densities then counts
# the same evidence several times and loses the shape. Rotated into the
# eigenvectors of the pooled within-class covariance, classes that share a
# covariance shape are uncorrelated on the new axes, which the model can
# follow. The rotation is orthogonal on the standardised features, so an
# axis is a plain weighted sum of them (the loadings), and the bandwidth
# rule, the grid and the scaling then work on every axis as on a feature.
#
# A rotation is a list:
#   features  names of the features, in the order of x
#   centre, scale  the standardisation of every feature (as in "scaling")
#   loadings  features x axes: axis j of an item is
#             sum_f loadings[f, j] * (x_f - centre_f) / scale_f
#   variance  the pooled within-class variance along every axis
#   axis_centre, axis_scale  the mean and standard deviation of every axis
#             over the items the rotation was made from: the fit's axes are
#             standardised with them, in the same product (the fit then
#             runs on them as they are)
# .zephor_rotate_items() is the one function that takes items of the
# features onto the axes: zephor(), predict(), zephor_dependence() and the
# workers of a sharded fit all go through it.

.zephor_axis_names <- function(p) paste0("axis", seq_len(p))

# The rotation from the standardised items z, their scaling sc and a start
# class per item (all one class when labels is NULL).
.zephor_rotation <- function(z, sc, labels, features) {
  p <- ncol(z)
  # Residuals from the class means pool the classes' own covariances.
  res <- .zephor_class_residuals(z, labels)
  w <- if (is.null(res)) .zephor_cov(z) else
    crossprod(res$residuals) / max(1, nrow(z) - res$levels)
  res <- NULL
  w[!is.finite(w)] <- 0
  total <- .zephor_cov(z)
  total[!is.finite(total)] <- 0
  e <- eigen((w + t(w)) / 2, symmetric = TRUE)
  v <- e$vectors
  # A sign per axis that does not depend on the order of the features: the
  # largest loading (by absolute value, first of a tie in feature order after
  # rounding) is positive.
  for (j in seq_len(p)) {
    big <- which.max(round(abs(v[, j]), 12))
    if (v[big, j] < 0) v[, j] <- -v[, j]
  }
  axes <- .zephor_axis_names(p)
  dimnames(v) <- list(features, axes)
  variance <- pmax(e$values, 0)
  names(variance) <- axes
  centre <- sc$centre
  scale <- sc$scale
  names(centre) <- names(scale) <- features
  # The axes' own standardisation, from the covariance rather than from a
  # pass over the rotated items: an axis of little spread (beyond the rank
  # of the data, say) would otherwise have densities so high that their
  # product over many groups overflows. An axis without spread keeps 1.
  axis_scale <- sqrt(pmax(colSums(v * (total %*% v)), 0))
  axis_scale[!(axis_scale > 1e-8 * max(axis_scale, 1e-300))] <- 1
  axis_centre <- drop(colMeans(z) %*% v)
  names(axis_scale) <- names(axis_centre) <- axes
  list(features = features, centre = centre, scale = scale, loadings = v,
       variance = variance, axis_centre = axis_centre,
       axis_scale = axis_scale)
}

# Items of the features (rows of x, in the rotation's feature order) on the
# rotation's standardised axes:
#   (sum_f loadings[f, j] (x_f - centre_f) / scale_f - axis_centre_j) /
#     axis_scale_j,
# one product with the loadings divided by the axes' scales. Rounded to
# 1e-10 like the standardisation, so that rescaled data give the very same
# axes. Natively, in one pass without a standardised copy, with the bits of
# round(z %*% (loadings / axis_scale) - axis_centre / axis_scale, 10) (the
# matrix product adding in feature order). With ranges = TRUE, a list of
# the items and the axes' column ranges (as ZEPHOR_column_ranges gives
# them, with the axes' names), found by the same pass; with items = FALSE
# as well, the items are left out (NULL) and never written: a fit that
# bins its items on the way onto the axes (.zephor_bin_rotated) needs
# their ranges alone.
.zephor_rotate_items <- function(x, rotation, ranges = FALSE, items = TRUE) {
  if (ranges && !items) {
    r <- do.call(.Call, c(list(ZEPHOR_rotated_ranges, x),
                          .zephor_rotation_args(rotation)))
    dimnames(r) <- list(NULL, colnames(rotation$loadings))
    return(list(items = NULL, ranges = r))
  }
  y <- do.call(.Call, c(list(ZEPHOR_rotate, x), .zephor_rotation_args(rotation)))
  .zephor_axes(y, rownames(x), rotation, ranges)
}

# The rotation as the native routines take it: centre, scale, the loadings
# divided by the axes' scales and the axes' offsets.
.zephor_rotation_args <- function(rotation) {
  d <- rotation$axis_scale
  list(as.double(rotation$centre), as.double(rotation$scale),
       rotation$loadings / rep(d, each = nrow(rotation$loadings)),
       as.double(rotation$axis_centre / d))
}

# ZEPHOR_bin_standardised's result for the items x (of the features) on the
# rotation's axes, each axis standardised by sc, with the axes' ranges
# (ranges): the items are rotated on the way, block by block, with the bits
# of .zephor_rotate_items, so that no copy of all of them on the axes is
# made.
.zephor_bin_rotated <- function(x, rotation, sc, breaks, group_cols) {
  out <- do.call(.Call, c(list(ZEPHOR_bin_rotated, x),
                          .zephor_rotation_args(rotation),
                          list(as.double(sc$centre), as.double(sc$scale),
                               lapply(breaks, as.double),
                               lapply(group_cols, as.integer))))
  dimnames(out$ranges) <- list(NULL, colnames(rotation$loadings))
  out
}

# The grid of a fit whose items x (of the features) go onto the rotation's
# axes only on the way to their bins: the grid's range and bins (br) as
# .zephor_grid_range() and .zephor_bins() choose them from the subsample's
# standardised axes z (stats: their order statistics) and the bandwidths
# bw, the binned items (as .zephor_grid_items() gives them) and the axes'
# ranges in their units (x_range) and standardised (z_range). The ranges
# of all items narrow the grid only where an extreme item lies within the
# grid's margin beyond the subsample's tails, which on many items is rare:
# the grid is made without them first, and its bins come from the very
# pass that finds them. Only where they narrow it after all are the items
# binned again.
.zephor_rotated_grid <- function(x, rotation, sc, z, group_cols, bins, bw,
                                 stats) {
  grid_of <- function(z_range) {
    range <- .zephor_grid_range(z, bw, z_range, stats)
    list(range = range, br = .zephor_bins(bins, range, group_cols, bw))
  }
  guess <- grid_of(rbind(rep(-Inf, ncol(z)), rep(Inf, ncol(z))))
  binned <- if (all(is.finite(guess$range)))
    .zephor_grid_items(x, sc, group_cols, guess$range, guess$br, rotation)
  x_range <- if (is.null(binned)) .zephor_rotate_items(x, rotation,
    ranges = TRUE, items = FALSE)$ranges else binned$ranges
  z_range <- .zephor_standardise(x_range, sc)
  made <- grid_of(z_range)
  if (is.null(binned) || !identical(made, guess, num.eq = FALSE))
    binned <- .zephor_grid_items(x, sc, group_cols, made$range, made$br,
                                 rotation)
  binned$ranges <- NULL
  list(range = made$range, br = made$br, binned = binned, x_range = x_range,
       z_range = z_range)
}

.zephor_rotate_standardised <- function(z, rotation) {
  d <- rotation$axis_scale
  y <- .Call(ZEPHOR_rotate, z, NULL, NULL,
             rotation$loadings / rep(d, each = nrow(rotation$loadings)),
             as.double(rotation$axis_centre / d))
  .zephor_axes(y, rownames(z), rotation)
}

# The rotated items y of ZEPHOR_rotate with their dimnames, the ranges
# taken off (and returned beside them where asked for).
.zephor_axes <- function(y, rows, rotation, ranges = FALSE) {
  r <- attr(y, "ranges")
  attr(y, "ranges") <- NULL
  axes <- colnames(rotation$loadings)
  dimnames(y) <- list(rows, axes)
  if (!ranges) return(y)
  dimnames(r) <- list(NULL, axes)
  list(items = y, ranges = r)
}

# log |det| of the map from the features to the axes: densities on the axes
# are densities of the features times this, so the log-likelihood of a
# rotated fit is reported in the features' units.
.zephor_rotation_logdet <- function(rotation)
  -sum(log(rotation$scale)) - sum(log(rotation$axis_scale)) +
    as.numeric(determinant(rotation$loadings, logarithm = TRUE)$modulus)

# The rotate argument: TRUE, FALSE, or the rotation of another fit
# (fit$rotation) to use as it is. NULL (the default) rotates when the
# groups are found by the fit ("auto") and no bandwidths are given in the
# features' units: groups or bandwidths the user gave name features.
.zephor_check_rotate <- function(rotate, x, groups = "auto",
                                 bandwidth = NULL) {
  if (is.null(rotate))
    return(identical(groups, "auto") && !is.numeric(bandwidth))
  if (is.logical(rotate) && length(rotate) == 1L && !is.na(rotate))
    return(rotate)
  if (is.list(rotate) && !is.null(rotate$loadings)) {
    ok <- is.matrix(rotate$loadings) && is.numeric(rotate$loadings) &&
      identical(rotate$features, colnames(x)) &&
      all(dim(rotate$loadings) == ncol(x)) &&
      length(rotate$centre) == ncol(x) && length(rotate$scale) == ncol(x) &&
      length(rotate$axis_centre) == ncol(x) &&
      length(rotate$axis_scale) == ncol(x) &&
      all(is.finite(rotate$loadings)) && all(is.finite(rotate$centre)) &&
      all(is.finite(rotate$scale)) && all(rotate$scale > 0) &&
      all(is.finite(rotate$axis_centre)) &&
      all(is.finite(rotate$axis_scale)) && all(rotate$axis_scale > 0)
    if (!ok)
      stop(sprintf(paste("rotate is a rotation of other features: it must",
                         "have the features of x (%s) with finite loadings"),
                   .zephor_which(colnames(x), 10L)), call. = FALSE)
    return(rotate)
  }
  stop(paste("rotate must be NULL, TRUE, FALSE or the rotation of a fit",
             "(fit$rotation)"), call. = FALSE)
}
