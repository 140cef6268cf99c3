# Helpers that turn raw data into the arguments of the fit, newtissue and
# predictlogsum, and that line fitted classes up with known ones. Plain R on
# purpose: they run once per analysis and are cheap next to the fit.

# Feature groups as a list of integer column numbers of x, in group order.
# A list selects columns by number or name; a vector gives one label per
# column, and groups follow the sorted distinct labels, as the native code
# orders them.
.zephor_groups <- function(groups, x) {
  n_features <- ncol(x)
  if (is.list(groups)) {
    if (length(groups) == 0L)
      stop("groups must hold at least one feature group", call. = FALSE)
    cols <- lapply(seq_along(groups), function(g) {
      sel <- groups[[g]]
      if (is.character(sel)) {
        idx <- match(sel, colnames(x))
        if (anyNA(idx))
          stop(sprintf("groups[[%d]] names column(s) not in x: %s", g,
                       paste(sel[is.na(idx)], collapse = ", ")), call. = FALSE)
      } else if (is.numeric(sel) && length(sel) > 0L && !anyNA(sel) &&
                 all(sel == round(sel)) && all(sel >= 1) &&
                 all(sel <= n_features)) {
        idx <- as.integer(sel)
      } else {
        stop(sprintf(paste("groups[[%d]] must be column names of x or column",
                           "numbers between 1 and %d"), g, n_features),
             call. = FALSE)
      }
      if (length(idx) == 0L)
        stop(sprintf("groups[[%d]] is empty", g), call. = FALSE)
      sort(idx)
    })
    all_cols <- unlist(cols)
    twice <- unique(all_cols[duplicated(all_cols)])
    if (length(twice))
      stop(sprintf("column(s) %s of x are in more than one group",
                   paste(twice, collapse = ", ")), call. = FALSE)
    none <- setdiff(seq_len(n_features), all_cols)
    if (length(none))
      stop(sprintf(paste("every column of x must be in exactly one group;",
                         "column(s) %s are in none"),
                   paste(none, collapse = ", ")), call. = FALSE)
    cols
  } else {
    if (length(groups) != n_features || anyNA(groups))
      stop(sprintf(paste("groups must be a list of column selections or one",
                         "label per column of x (%d), without NA"),
                   n_features), call. = FALSE)
    lab <- factor(groups)
    lapply(levels(lab), function(l) which(lab == l))
  }
}

# Regular grid per feature group: bins, bin centres and group labels.
bin_features <- function(x, groups = as.list(seq_len(ncol(x))), n_breaks = 20L,
                         grid = NULL) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!is.matrix(x) || !is.numeric(x))
    stop("x must be a numeric matrix (items in rows, features in columns)",
         call. = FALSE)
  if (!is.double(x)) storage.mode(x) <- "double"
  # Ranges and the check for values that are not finite in one native pass.
  ranges <- .Call(ZEPHOR_column_ranges, x)
  bad <- if (nrow(x)) which(is.na(ranges[1L, ])) else integer(0)
  if (length(bad))
    stop(sprintf(paste("x has values that are NA, NaN or infinite in column(s)",
                       "%s; remove or impute them before binning"),
                 paste(bad, collapse = ", ")), call. = FALSE)

  if (is.null(grid)) {
    if (nrow(x) == 0L)
      stop("x has no rows, so the bin ranges cannot be chosen; pass grid",
           call. = FALSE)
    group_cols <- .zephor_groups(groups, x)
    n_features <- ncol(x)
    if (!is.numeric(n_breaks) || !(length(n_breaks) %in% c(1L, n_features)) ||
        anyNA(n_breaks) || any(n_breaks < 1) ||
        any(n_breaks != round(n_breaks)))
      stop(sprintf(paste("n_breaks must be whole numbers >= 1: one value, or",
                         "one per column of x (%d)"), n_features),
           call. = FALSE)
    # More would become NA as integers; the model's own bins stop there too.
    if (any(n_breaks > 1e5))
      stop(sprintf("n_breaks must be at most 100,000 per axis, got %s",
                   format(max(n_breaks), scientific = FALSE)), call. = FALSE)
    n_breaks <- rep_len(as.integer(n_breaks), n_features)
    # A constant column still needs a bin of positive width.
    breaks <- lapply(seq_len(n_features), function(f) {
      r <- ranges[, f]
      if (r[1] == r[2]) r <- r + c(-0.5, 0.5)
      seq(r[1], r[2], length.out = n_breaks[f] + 1L)
    })
    names(breaks) <- colnames(x)
  } else {
    need <- c("breaks", "groups")
    if (!is.list(grid) || !all(need %in% names(grid)))
      stop("grid must be the result of an earlier bin_features() call",
           call. = FALSE)
    if (ncol(x) != length(grid$breaks))
      stop(sprintf("x has %d columns but the grid was made for %d",
                   ncol(x), length(grid$breaks)), call. = FALSE)
    breaks <- grid$breaks
    group_cols <- grid$groups
  }

  n_features <- length(breaks)
  n_groups <- length(group_cols)
  axis_bins <- vapply(breaks, length, integer(1)) - 1L
  group_bins <- vapply(group_cols, function(cols) prod(axis_bins[cols]),
                       numeric(1))
  n_bins <- max(group_bins)
  if (n_bins > .Machine$integer.max)
    stop("too many bins: lower n_breaks", call. = FALSE)

  group_label <- numeric(n_features)
  for (g in seq_len(n_groups)) group_label[group_cols[[g]]] <- g

  # Bin number along each axis, 0-based; values outside the grid fall into
  # the edge bins. Within a group the first feature varies fastest, like
  # expand.grid(). Natively, in parallel, for ordinary breaks; findInterval()
  # keeps its own checks and messages for any others.
  plain <- all(vapply(breaks, function(b) is.numeric(b) && length(b) >= 2L &&
                        !anyNA(b) && !is.unsorted(b), logical(1)))
  if (plain) {
    bin_index <- .Call(ZEPHOR_bin_items, x, lapply(breaks, as.double),
                       lapply(group_cols, as.integer))
    dimnames(bin_index) <- list(rownames(x), names(group_cols))
  } else {
    axis_index <- matrix(0L, nrow(x), n_features)
    for (f in seq_len(n_features))
      axis_index[, f] <- findInterval(x[, f], breaks[[f]],
                                      rightmost.closed = TRUE,
                                      all.inside = TRUE) - 1L
    bin_index <- matrix(0, nrow(x), n_groups,
                        dimnames = list(rownames(x), names(group_cols)))
    for (g in seq_len(n_groups)) {
      stride <- 1
      for (f in group_cols[[g]]) {
        bin_index[, g] <- bin_index[, g] + stride * axis_index[, f]
        stride <- stride * axis_bins[f]
      }
    }
  }
  bin_coords <- matrix(NaN, n_bins, n_features,
                       dimnames = list(NULL, colnames(x)))
  for (g in seq_len(n_groups)) {
    cols <- group_cols[[g]]
    centres <- lapply(cols, function(f)
      (breaks[[f]][-length(breaks[[f]])] + breaks[[f]][-1L]) / 2)
    bin_coords[seq_len(group_bins[g]), cols] <-
      as.matrix(expand.grid(centres, KEEP.OUT.ATTRS = FALSE))
  }

  list(bin_index = bin_index, bin_coords = bin_coords,
       group_label = group_label, n_bins = as.integer(n_bins),
       breaks = breaks, groups = group_cols,
       bin_width = vapply(breaks, function(b) b[2] - b[1], numeric(1)),
       group_bins = as.integer(group_bins))
}

# Kernel precision, block diagonal by feature group.
kernel_precision_from_bandwidth <- function(bandwidth, group_label) {
  if (!is.numeric(group_label) || length(group_label) == 0L ||
      anyNA(group_label))
    stop("group_label must be a numeric vector of group labels, one per feature",
         call. = FALSE)
  n_features <- length(group_label)
  if (is.list(bandwidth)) {
    values <- sort(unique(group_label))
    if (length(bandwidth) != length(values))
      stop(sprintf(paste("bandwidth must hold one matrix per feature group",
                         "(%d), got %d"), length(values), length(bandwidth)),
           call. = FALSE)
    prec <- matrix(0, n_features, n_features)
    for (g in seq_along(values)) {
      cols <- which(group_label == values[g])
      h <- bandwidth[[g]]
      if (length(cols) == 1L && is.numeric(h) && length(h) == 1L)
        h <- matrix(h)
      ok <- is.matrix(h) && is.numeric(h) && all(dim(h) == length(cols)) &&
        all(is.finite(h)) && isSymmetric(unname(h))
      ev <- if (ok) eigen(h, symmetric = TRUE, only.values = TRUE)$values
      if (!ok || min(ev) <= 0)
        stop(sprintf(paste("bandwidth[[%d]] must be a symmetric positive",
                           "definite %d x %d matrix (the kernel covariance)"),
                     g, length(cols), length(cols)), call. = FALSE)
      prec[cols, cols] <- solve(h)
    }
    prec
  } else {
    if (!is.numeric(bandwidth) ||
        !(length(bandwidth) %in% c(1L, n_features)) ||
        any(!is.finite(bandwidth)) || any(bandwidth <= 0))
      stop(sprintf(paste("bandwidth must be positive finite numbers: one value,",
                         "or one per feature (%d)"), n_features), call. = FALSE)
    diag(1 / rep_len(bandwidth, n_features)^2, n_features)
  }
}

# Which fitted class stands for which known class (best total overlap).
match_classes <- function(p, truth) {
  if (!is.matrix(p) || !is.numeric(p))
    stop("p must be a numeric matrix of memberships (classes in rows, items in columns)",
         call. = FALSE)
  if (length(truth) != ncol(p))
    stop(sprintf("truth must have one entry per item (column of p): %d, got %d",
                 ncol(p), length(truth)), call. = FALSE)
  if (anyNA(truth))
    stop("truth must not contain NA", call. = FALSE)
  truth <- factor(truth)
  n_est <- nrow(p)
  n_true <- nlevels(truth)
  # overlap[c, k] = membership in fitted class c of the items of true class k.
  overlap <- vapply(levels(truth), function(l)
    rowSums(p[, truth == l, drop = FALSE], na.rm = TRUE), numeric(n_est))
  overlap <- matrix(overlap, n_est, n_true)
  n <- max(n_est, n_true)
  square <- matrix(0, n, n)
  square[seq_len(n_est), seq_len(n_true)] <- overlap

  if (n <= 12L) {
    # Exact: dynamic programme over the sets of fitted classes already used,
    # true classes taken in order (n * 2^n steps instead of n! permutations).
    n_sets <- 2^n
    value <- rep(-Inf, n_sets)
    value[1L] <- 0
    pick <- integer(n_sets)
    bits <- 2^(seq_len(n) - 1L)
    for (set in seq_len(n_sets - 1L)) {
      used <- bitwAnd(set, bits) > 0
      k <- sum(used)
      for (c in which(used)) {
        v <- value[set - bits[c] + 1L] + square[c, k]
        if (v > value[set + 1L]) {
          value[set + 1L] <- v
          pick[set + 1L] <- c
        }
      }
    }
    best <- integer(n)
    set <- n_sets - 1L
    for (k in n:1) {
      best[k] <- pick[set + 1L]
      set <- set - bits[best[k]]
    }
  } else {
    # Greedy: repeatedly take the largest remaining overlap.
    best <- integer(n)
    left <- square
    for (step in seq_len(n)) {
      at <- which(left == max(left), arr.ind = TRUE)[1L, ]
      best[at[2]] <- at[1]
      left[at[1], ] <- -Inf
      left[, at[2]] <- -Inf
    }
  }
  best <- best[seq_len(n_true)]
  best[best > n_est] <- NA_integer_
  names(best) <- levels(truth)
  best
}
