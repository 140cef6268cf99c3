# Inputs large enough for the parallel paths of the three routines: blocks
# of 2048 items, binning tasks per group and lane of classes, and kernel rows
# computed on the fly past 256 MB of kernel weights.

thr_case <- function(seed, n_items, n_classes, n_tissues, n_bins = 40L,
                     groups = c(1, 2, 2, 3), nan_item = TRUE, empty_class = TRUE) {
  rnd_with_seed(seed, {
    n_features <- length(groups)
    n_groups <- length(unique(groups))
    coords <- matrix(runif(n_bins * n_features, -2, 2), n_bins, n_features)
    coords[2, n_features] <- NaN  # a bin that drops out of its group
    kp <- diag(runif(n_features, 0.5, 4), n_features)
    two <- which(duplicated(groups) | duplicated(groups, fromLast = TRUE))
    if (length(two) == 2L) kp[two[1], two[2]] <- kp[two[2], two[1]] <- 0.3
    p <- matrix(runif(n_classes * n_items), n_classes)
    p <- sweep(p, 2, colSums(p), "/")
    if (nan_item) p[, 3] <- NaN
    if (empty_class) p[n_classes, ] <- 0
    list(item_data = matrix(0, n_items, 1),
         tissue_label = as.numeric(sample(0:(n_tissues - 1L), n_items, TRUE)),
         group_label = groups, kernel_precision = kp, p = p,
         alpha = runif(n_classes, 0.5, 2), n_classes = as.integer(n_classes),
         bin_index = matrix(as.numeric(sample(0:(n_bins - 1L), n_items * n_groups, TRUE)),
                            n_items, n_groups),
         bin_coords = coords, n_bins = as.integer(n_bins))
  })
}

# Every result of the fit, newtissue (with the fit's densities and prior) and
# predictlogsum (with the fit's posteriors) on `threads` threads.
thr_results <- function(d, threads, n_outer = 2L, n_inner = 3L) {
  old <- zephor_threads(threads)
  on.exit(zephor_threads(old))
  utils::capture.output(fit <- ebmme_cpp_binned(
    d$item_data, d$tissue_label, d$group_label, d$kernel_precision, d$p, d$alpha,
    n_outer, n_inner, d$n_classes, d$bin_index, d$bin_coords, d$n_bins))
  nt <- newtissue(d$tissue_label, d$group_label, d$n_classes, d$bin_index,
                  fit$fs_binned, fit$alpha, 4L)
  pl <- predictlogsum(d$tissue_label, d$group_label, d$n_classes, d$bin_index,
                      fit$fs_binned, fit$a)
  list(fit = fit, newtissue = nt, predictlogsum = pl)
}

# code evaluated with the package on `threads` threads, the count restored.
with_threads <- function(threads, code) {
  old <- zephor_threads(threads)
  on.exit(zephor_threads(old))
  code
}
