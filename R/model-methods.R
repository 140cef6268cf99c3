# Methods of "zephor" objects: print, summary, predict, fitted (plot() is in
# model-plot.R).

# Tissues that print and summary show; the rest are counted, so that a fit
# of many tissues still prints on one screen.
.zephor_shown_tissues <- function(n, max_tissues) {
  if (!is.numeric(max_tissues) || length(max_tissues) != 1L ||
      is.na(max_tissues) || max_tissues < 1)
    stop("max_tissues must be one number >= 1", call. = FALSE)
  seq_len(min(n, floor(max_tissues)))
}

.zephor_more_tissues <- function(n, shown, where) {
  if (n > shown)
    cat(sprintf("... and %d more tissue(s) (%d in all; every one in %s)\n",
                n - shown, n, where))
}

print.zephor <- function(x, digits = 3, max_tissues = 20, ...) {
  .zephor_check_fit_object(x, "x")
  cat(sprintf("ZEPHOR fit: %d items in %d tissues, %d features%s in %d groups, %d classes\n",
              x$n_items, length(x$tissues), length(x$bandwidth),
              # A rotated fit's groups are of its axes.
              if (is.null(x$rotation)) "" else " (rotated: axes)",
              length(x$grid$groups), length(x$classes)))
  cat(sprintf("%s after %d outer iterations (criterion %.2g, tol %g); objective %.7g\n",
              if (x$converged) "converged" else "NOT converged",
              x$iterations, x$trace$criterion[x$iterations], x$settings$tol,
              x$objective))
  .zephor_print_groups(x)
  if (!is.null(x$selection))
    cat(.zephor_selection_line(x), "\n", sep = "")
  if (x$settings$n_starts > 1L)
    cat(sprintf("best of %d starts: start %d\n", x$settings$n_starts, x$start))
  if (!is.null(x$start_choice))
    cat(.zephor_start_line(x$start_choice), "\n", sep = "")
  if (!is.null(x$remote) && is.null(x$memberships))
    cat(sprintf("memberships on %d worker(s) of a cluster%s (collect = FALSE)\n",
                length(x$remote$shards),
                if (isTRUE(x$remote$released)) ", released" else ""))
  cat("class proportions (posterior means):\n")
  shown <- .zephor_shown_tissues(nrow(x$proportions), max_tissues)
  print(round(x$proportions[shown, , drop = FALSE], digits))
  .zephor_more_tissues(nrow(x$proportions), length(shown), "$proportions")
  invisible(x)
}

# One line: the kind of start that init = "auto" chose, and the trials'
# log-likelihoods per item it chose by.
.zephor_start_line <- function(tab) {
  sprintf("start: %s, chosen by init = \"auto\" (trial log-likelihood per item: %s)",
          tab$init[tab$chosen][1],
          paste(sprintf("%s %.3f", tab$init, tab$objective), collapse = ", "))
}

# One line: the groups of more than one feature (with the within-class
# correlation of the pairs that groups = "auto" formed), the rest counted.
.zephor_print_groups <- function(x, max_shown = 6L) {
  g <- names(x$grid$groups)
  multi <- lengths(x$grid$groups) > 1L
  # A rotated fit's groups are of its axes.
  unit <- if (is.null(x$rotation)) "feature" else "axis"
  if (!any(multi)) {
    cat(sprintf("feature groups: one per %s\n", unit))
    return(invisible())
  }
  shown <- g[multi]
  r <- x$grouping
  if (!is.null(r) && nrow(r)) {
    at <- match(shown, r$group)
    # Pairs of axes were chosen by the classes' own correlations, which
    # pool to 0 on the axes.
    shown <- ifelse(is.na(at), shown, if (is.null(x$rotation))
      sprintf("%s (r %.2f)", shown, r$r_within[at]) else
      sprintf("%s (%.2f nats)", shown, r$information[at]))
  }
  more <- length(shown) - max_shown
  if (more > 0) shown <- c(shown[seq_len(max_shown)], sprintf("%d more", more))
  single <- sum(!multi)
  cat(sprintf("feature groups: %s%s\n", paste(shown, collapse = ", "),
              if (single) sprintf("; %d %s alone", single,
                                  if (unit == "feature") "feature(s)" else
                                    if (single == 1L) "axis" else "axes")
              else ""))
}

summary.zephor <- function(object, level = 0.95, ...) {
  .zephor_check_fit_object(object, "object")
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("level must be one number between 0 and 1", call. = FALSE)
  a <- object$dirichlet
  a0 <- rowSums(a)
  lo <- (1 - level) / 2
  # A Dirichlet's marginal for one class is Beta(a_c, a0 - a_c).
  mk <- function(q) {
    m <- stats::qbeta(q, a, a0 - a)
    dim(m) <- dim(a)
    dimnames(m) <- dimnames(a)
    m
  }
  prop <- data.frame(
    tissue = rep(rownames(a), times = ncol(a)),
    class = rep(colnames(a), each = nrow(a)),
    mean = as.vector(object$proportions), lower = as.vector(mk(lo)),
    upper = as.vector(mk(1 - lo)), stringsAsFactors = FALSE)
  .zephor_need_memberships(object)
  m <- object$memberships
  top <- m[cbind(seq_len(nrow(m)), max.col(m, ties.method = "first"))]
  ent <- numeric(nrow(m))
  for (k in seq_len(ncol(m))) {
    v <- m[, k]
    ent <- ent - ifelse(v > 0, v * log(v), 0)
  }
  sizes <- data.frame(
    class = object$classes,
    items = as.vector(table(factor(object$class, object$classes))),
    expected = colSums(m),
    mean_membership = vapply(object$classes, function(k) {
      i <- object$class == k
      if (any(i)) mean(m[i, k]) else NA_real_
    }, numeric(1)), row.names = NULL)
  certainty <- c(mean_top = mean(top), median_top = stats::median(top),
                 share_above_0.9 = mean(top > 0.9),
                 share_below_0.5 = mean(top < 0.5),
                 mean_entropy = mean(ent),
                 max_entropy = log(length(object$classes)))
  structure(list(call = object$call, n_items = object$n_items,
                 n_tissues = length(object$tissues),
                 n_classes = length(object$classes),
                 converged = object$converged,
                 iterations = object$iterations, objective = object$objective,
                 level = level, proportions = prop, sizes = sizes,
                 certainty = certainty),
            class = "summary.zephor")
}

print.summary.zephor <- function(x, digits = 3, max_tissues = 20, ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\n%d items, %d tissues, %d classes; %s after %d outer iterations, objective %.7g\n",
              x$n_items, x$n_tissues, x$n_classes,
              if (x$converged) "converged" else "not converged",
              x$iterations, x$objective))
  cat(sprintf("\nClass proportions with %g%% credible intervals (Dirichlet posterior):\n",
              100 * x$level))
  p <- x$proportions
  tissues <- unique(p$tissue)
  shown <- tissues[.zephor_shown_tissues(length(tissues), max_tissues)]
  p <- p[p$tissue %in% shown, , drop = FALSE]
  tab <- matrix(sprintf("%.*f [%.*f, %.*f]", digits, p$mean, digits, p$lower,
                        digits, p$upper),
                nrow = length(shown), dimnames = list(shown, unique(p$class)))
  print(noquote(tab))
  .zephor_more_tissues(length(tissues), length(shown), "$proportions")
  cat("\nClass sizes (items whose most likely class it is; summed memberships):\n")
  s <- x$sizes
  s$expected <- round(s$expected, 1)
  s$mean_membership <- round(s$mean_membership, digits)
  print(s, row.names = FALSE)
  cx <- x$certainty
  cat(sprintf(paste("\nMembership certainty: largest membership mean %.*f,",
                    "median %.*f;\n  %.1f%% of items above 0.9, %.1f%% below",
                    "0.5; mean entropy %.*f (at most %.*f)\n"),
              digits, cx[["mean_top"]], digits, cx[["median_top"]],
              100 * cx[["share_above_0.9"]], 100 * cx[["share_below_0.5"]],
              digits, cx[["mean_entropy"]], digits, cx[["max_entropy"]]))
  invisible(x)
}

fitted.zephor <- function(object, type = c("membership", "class"), ...) {
  .zephor_check_fit_object(object, "object")
  type <- match.arg(type)
  .zephor_need_memberships(object)
  if (type == "class") object$class else object$memberships
}

predict.zephor <- function(object, newdata, tissue,
                           type = c("class", "membership", "proportions"),
                           n_iter = 50, new_tissues = FALSE, ...) {
  .zephor_check_fit_object(object, "object")
  type <- match.arg(type)
  if (missing(newdata)) {
    if (type != "proportions") .zephor_need_memberships(object)
    return(switch(type, class = object$class,
                  membership = object$memberships,
                  proportions = object$proportions))
  }
  n_iter <- .zephor_check_count(n_iter, "n_iter", 1)
  if (!is.logical(new_tissues) || length(new_tissues) != 1L ||
      is.na(new_tissues))
    stop("new_tissues must be TRUE or FALSE", call. = FALSE)
  x <- .zephor_newdata(object, newdata)
  n <- nrow(x)
  if (missing(tissue))
    stop("tissue must be given: one label per row of newdata", call. = FALSE)
  if (length(tissue) == 1L && is.atomic(tissue) && !is.na(tissue)) {
    # One label for all: no vector of n labels to build and factor.
    tissue <- structure(rep.int(1L, n), levels = as.character(tissue),
                        class = "factor")
  } else {
    if (length(tissue) == 1L && n > 1L) tissue <- rep(tissue, n)
    tissue <- .zephor_check_tissue(as.character(tissue), n, of = "newdata")
  }
  labels <- levels(tissue)
  known <- labels %in% object$tissues
  if (!new_tissues && !all(known))
    .zephor_stop_unknown_tissues(labels[!known], object$tissues)

  grid <- object$grid
  # The fit binned standardised features: new items are standardised with
  # its centre and scale and binned on its standardised breaks, so that a
  # training item falls into the very bin the fit gave it, also on a bin
  # edge (the breaks in the data's units differ in the last bits).
  # Chunk by chunk, so that no standardised copy of all of newdata is made.
  scaled <- !is.null(object$scaling$breaks)
  if (scaled) grid$breaks <- object$scaling$breaks
  rows_of <- function(i) {
    xi <- x[i, , drop = FALSE]
    # A rotated fit binned the items' axes, not their features.
    if (!is.null(object$rotation))
      xi <- .zephor_rotate_items(xi, object$rotation)
    if (scaled) .zephor_standardise(xi, object$scaling) else xi
  }
  K <- length(object$classes)
  memb <- if (type == "membership")
    matrix(NA_real_, n, K, dimnames = list(rownames(x), object$classes))
  cls <- if (type == "class") integer(n)
  prop <- matrix(NA_real_, length(labels), K,
                 dimnames = list(labels, object$classes))
  prop[known, ] <- object$proportions[labels[known], , drop = FALSE]
  beyond <- logical(n)
  count <- numeric(ncol(x))
  # Known tissues: the fitted tissue parameters score every item on its own,
  # so the items go through predictlogsum in chunks, which gives the same
  # bits as one call without its items x groups x classes array of all.
  # For proportions the chunks only bin the items, to find those beyond
  # the grid.
  rows <- if (all(known)) seq_len(n) else which(tissue %in% labels[known])
  if (length(rows)) {
    code <- match(labels, object$tissues) - 1
    a <- t(object$dirichlet)
    step <- .zephor_predict_chunk(length(grid$groups), K)
    for (from in seq(1L, length(rows), by = step)) {
      i <- rows[from:min(from + step - 1L, length(rows))]
      b <- .zephor_bin_index(grid, rows_of(i))
      if (length(b$count)) {
        beyond[i] <- b$beyond
        count <- count + b$count
      }
      if (type == "proportions") next
      pl <- predictlogsum(code[as.integer(tissue[i])], grid$group_label, K,
                          b$bin, object$bin_densities, a)
      if (type == "membership") memb[i, ] <- t(pl$p)
      else cls[i] <- max.col(t(pl$p), ties.method = "first")
      # A chunk's arrays are garbage now; collected only when R gets round
      # to it, those of several chunks would add up to the peak.
      pl <- b <- NULL
      if (length(rows) > step) invisible(gc(full = FALSE))
    }
  }
  # New tissues: newtissue infers memberships and tissue posteriors with the
  # fitted densities and prior held fixed. Tissues do not interact there, so
  # one call per tissue gives the same bits as one call for all, and only
  # the largest tissue's arrays are held at a time.
  for (l in labels[!known]) {
    i <- which(tissue == l)
    b <- .zephor_bin_index(grid, rows_of(i))
    if (length(b$count)) {
      beyond[i] <- b$beyond
      count <- count + b$count
    }
    nt <- newtissue(numeric(length(i)), grid$group_label, K, b$bin,
                    object$bin_densities, object$alpha, n_iter)
    b <- NULL
    if (type == "membership") memb[i, ] <- t(nt$p)
    else if (type == "class")
      cls[i] <- max.col(t(nt$p), ties.method = "first")
    prop[l, ] <- .zephor_prop(nt$a)
    nt <- NULL
    if (sum(!known) > 1L) invisible(gc(full = FALSE))
  }
  res <- switch(type,
    membership = memb,
    class = {
      cl <- factor(object$classes[cls], levels = object$classes)
      names(cl) <- rownames(x)
      cl
    },
    proportions = prop)
  if (any(count > 0)) {
    names(beyond) <- rownames(x)
    attr(res, "outside") <- beyond
    .zephor_warn_outside(count, sum(beyond), n, names(object$bandwidth))
  }
  res
}

# Items of predict() per chunk: about 2^21 entries of the chunk's
# items x groups x classes array (16 MB): enough items that a call's fixed
# cost is small, few enough that the chunks add little to the peak.
.zephor_predict_chunk <- function(n_groups, n_classes) {
  n <- getOption("ZEPHOR.predict_chunk")
  if (is.null(n)) n <- 2^21 / max(1, n_groups * n_classes)
  max(1L, as.integer(min(n, .Machine$integer.max)))
}

# The bins of the rows of x on the fit's grid, numbered as bin_features()
# numbers them, without the grid's tables that bin_features() also builds
# (predict() asks once per chunk). Values beyond the grid go to its edge
# bins; `beyond` flags their rows and `count` counts them per feature
# (empty when there are none).
#
# The fit knows its densities on the grid only. Beyond it an item's density
# in a group is taken as that of the nearest edge bin times the Gaussian
# kernel's decay exp(-d^2 / (2 h^2)) for every feature of the group, d being
# the distance beyond the grid and h the feature's bandwidth. The decay is
# the same for every class, so it cancels in the memberships: they are those
# of the edge bin, and are scored that way, which keeps them defined however
# far out the item lies. What the user must hear is that the item lies where
# the fit has seen nothing: predict() warns and flags it.
.zephor_bin_index <- function(grid, x) {
  axis_bins <- lengths(grid$breaks) - 1L
  bin <- matrix(0, nrow(x), length(grid$groups))
  beyond <- logical(0)
  count <- numeric(0)
  for (g in seq_along(grid$groups)) {
    stride <- 1
    for (f in grid$groups[[g]]) {
      k <- findInterval(x[, f], grid$breaks[[f]], rightmost.closed = TRUE)
      off <- k < 1L | k > axis_bins[f]
      if (any(off)) {
        if (!length(count)) {
          beyond <- logical(nrow(x))
          count <- numeric(ncol(x))
        }
        beyond <- beyond | off
        count[f] <- sum(off)
        k <- pmin(pmax(k, 1L), axis_bins[f])
      }
      bin[, g] <- bin[, g] + stride * (k - 1L)
      stride <- stride * axis_bins[f]
    }
  }
  list(bin = bin, beyond = beyond, count = count)
}

.zephor_warn_outside <- function(count, n_beyond, n, features) {
  hit <- which(count > 0)
  warning(sprintf(paste("%d of %d item(s) of newdata lie outside the fit's",
                        "grid (items per feature: %s); the fit has no data",
                        "there, and their memberships are those of the",
                        "grid's edge: see attr(, \"outside\")"),
                  n_beyond, n,
                  .zephor_which(sprintf("%s %d", features[hit], count[hit]),
                                10L)),
          call. = FALSE)
}

.zephor_stop_unknown_tissues <- function(unknown, tissues) {
  # A label that differs from a known one only in case is most likely a typo.
  near <- tissues[match(tolower(unknown), tolower(tissues))]
  shown <- ifelse(is.na(near), unknown,
                  sprintf("%s (did you mean %s?)", unknown, near))
  stop(sprintf(paste("tissue has label(s) that are not tissues of the fit:",
                     "%s; the fit's tissues are %s. To score them as new",
                     "tissues, call predict() with new_tissues = TRUE"),
               .zephor_which(shown), .zephor_which(tissues, 10L)),
       call. = FALSE)
}

# newdata as a matrix of the fit's features in the fit's order: by name when
# it has column names, by position when it has none.
.zephor_newdata <- function(object, newdata) {
  x <- .zephor_check_x(newdata, "newdata")
  feat <- if (is.null(object$rotation)) names(object$bandwidth) else
    object$rotation$features
  if (ncol(x) != length(feat))
    stop(sprintf("newdata must have the %d feature columns of the fit, got %d",
                 length(feat), ncol(x)), call. = FALSE)
  if (!is.null(colnames(newdata))) {
    miss <- setdiff(feat, colnames(x))
    if (length(miss))
      stop(sprintf(paste("newdata's columns must be the fit's features (%s);",
                         "missing: %s"), paste(feat, collapse = ", "),
                   .zephor_which(miss)), call. = FALSE)
    if (!identical(colnames(x), feat)) x <- x[, feat, drop = FALSE]
  }
  x
}
