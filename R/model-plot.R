# plot() of a "zephor" fit, in base graphics.
#
# Every type hands the caller's graphical arguments (`...`) to the call that
# draws each panel, after the defaults, so main, xlab, ylab, lwd, lty, las,
# xlim, ... work everywhere; main, xlab and ylab may also be given one per
# panel. Legends go into an outer margin, never on the data.

plot.zephor <- function(x, type = c("densities", "proportions", "trace",
                                    "selection"),
                        groups = NULL, col = NULL, labels = NULL,
                        level = 0.95, max_tissues = 20, ...) {
  .zephor_check_fit_object(x, "x")
  type <- match.arg(type)
  if (type == "selection") {
    .zephor_plot_select(x, ...)
    return(invisible(x))
  }
  K <- length(x$classes)
  given_col <- !is.null(col)
  col <- .zephor_class_colours(col, K)
  ord <- .zephor_label_order(x, labels)
  labels <- .zephor_class_labels(x, labels)
  # Only the drawn parts are reordered, so the caller gets back the fit
  # itself, not this partly reordered copy.
  drawn <- .zephor_reorder_classes(x, ord)
  labels <- labels[ord]
  col <- col[ord]
  dots <- list(...)
  switch(type,
    densities = .zephor_plot_densities(drawn, groups, col, labels, dots),
    proportions = .zephor_plot_proportions(drawn, col, labels, level,
                                           max_tissues, dots),
    trace = .zephor_plot_trace(drawn, if (given_col) col[1L] else "black", dots))
  invisible(x)
}

# The selection plot belongs to fits that chose their number of classes; its
# drawing function lives with that choice and may be absent from a build.
.zephor_plot_select <- function(x, ...) {
  if (is.null(x$selection))
    stop(paste("this fit has no selection table: type = \"selection\" is for",
               "fits that chose their number of classes"), call. = FALSE)
  draw <- get0(".zephor_plot_selection", envir = topenv(), inherits = FALSE,
               mode = "function")
  if (is.null(draw))
    stop("this build of ZEPHOR cannot draw the selection of the number of classes",
         call. = FALSE)
  draw(x, ...)
}

# Display labels of the classes, in the fit's class order: one per class, or
# a vector named by (some of) the fit's class names.
.zephor_class_labels <- function(x, labels) {
  cl <- x$classes
  if (is.null(labels)) return(stats::setNames(paste("class", cl), cl))
  if (is.factor(labels)) labels <- as.character(labels)
  ok <- is.atomic(labels) && length(labels) > 0L && !anyNA(labels)
  if (ok && !is.null(names(labels))) {
    ok <- all(names(labels) %in% cl) && !anyDuplicated(names(labels))
    if (ok) {
      out <- stats::setNames(paste("class", cl), cl)
      out[names(labels)] <- as.character(labels)
      labels <- out
    }
  } else if (ok) {
    ok <- length(labels) == length(cl)
  }
  if (!ok)
    stop(sprintf(paste("labels must give one label per class (%d, in the order",
                       "%s), or be named by the fit's classes"),
                 length(cl), .zephor_which(cl)), call. = FALSE)
  labels <- stats::setNames(as.character(labels), cl)
  if (anyDuplicated(labels))
    stop(sprintf("labels must differ between classes; %s is repeated",
                 labels[anyDuplicated(labels)]), call. = FALSE)
  labels
}

# Labels named by every class draw the classes in their order; otherwise
# the fit's order stands.
.zephor_label_order <- function(x, labels) {
  cl <- x$classes
  nm <- names(labels)
  if (!is.null(nm) && length(nm) == length(cl) && setequal(nm, cl) &&
      !anyDuplicated(nm)) match(nm, cl) else seq_along(cl)
}

# The fit with its classes in the order ord, in the parts that are drawn.
.zephor_reorder_classes <- function(x, ord) {
  if (identical(ord, seq_along(x$classes))) return(x)
  x$classes <- x$classes[ord]
  x$densities <- lapply(x$densities, function(d) d[, ord, drop = FALSE])
  x$dirichlet <- x$dirichlet[, ord, drop = FALSE]
  x$proportions <- x$proportions[, ord, drop = FALSE]
  x
}

.zephor_class_colours <- function(col, K) {
  if (is.null(col))
    return(grDevices::hcl.colors(max(K, 2L), "Dark 3")[seq_len(K)])
  if (!length(col) || anyNA(col))
    stop(sprintf("col must give colours for the %d classes", K), call. = FALSE)
  rep_len(col, K)
}

# The caller's arguments for panel i of n: main, xlab, ylab and sub of the
# same length as the panels are taken one per panel.
.zephor_panel_dots <- function(dots, i, n) {
  for (nm in intersect(c("main", "xlab", "ylab", "sub"), names(dots)))
    if (n > 1L && length(dots[[nm]]) == n) dots[[nm]] <- dots[[nm]][[i]]
  dots
}

.zephor_draw <- function(fun, defaults, dots)
  do.call(fun, utils::modifyList(defaults, dots, keep.null = TRUE))

# A grid of n panels with room in the outer margins for an overall title
# (top) and a legend (bottom); returns the graphical parameters to restore.
.zephor_layout <- function(n, nc = ceiling(sqrt(n)), title = FALSE,
                           legend_rows = 0L, mar = c(4.2, 4.2, 2.5, 1)) {
  nr <- ceiling(n / nc)
  graphics::par(mfrow = c(nr, nc), mar = mar,
                oma = c(if (legend_rows) 0.6 + 1.3 * legend_rows else 0, 0,
                        if (title) 2.2 else 0, 0))
}

# An overall title from main when the panels have their own; NULL otherwise.
.zephor_outer_main <- function(dots, n, default = NULL) {
  m <- dots[["main"]]
  if (is.null(m)) return(default)
  if (n > 1L && length(m) == n) return(default)
  m[[1L]]
}

.zephor_outer_title <- function(main, status = NULL, status_col = "black") {
  if (!is.null(main))
    graphics::mtext(main, side = 3, outer = TRUE, line = if (is.null(status))
      0.6 else 1.1, font = 2, cex = 1.15)
  if (!is.null(status))
    graphics::mtext(status, side = 3, outer = TRUE, line = 0.1, cex = 0.9,
                    col = status_col)
}

# A class legend along the bottom of the device, in the outer margin that
# .zephor_layout() kept for it.
.zephor_outer_legend <- function(labels, ..., ncol) {
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0),
                new = TRUE)
  graphics::plot.new()
  graphics::legend("bottom", legend = labels, ..., ncol = ncol, bty = "n",
                   xpd = NA, inset = 0.005)
}

.zephor_legend_cols <- function(K) min(K, 6L)

# ---------------------------------------------------------------------------
# densities: one panel per feature group of one feature (a line per class);
# a group of two features gets one panel per class (the density as an image
# shading to the class colour, one scale for all classes of the group, with
# contours).
# ---------------------------------------------------------------------------
.zephor_plot_densities <- function(x, groups, col, labels, dots) {
  g <- .zephor_plot_groups(x, groups)
  size <- lengths(x$grid$groups)
  g <- c(g[size[g] == 1L], g[size[g] == 2L])
  K <- length(x$classes)
  panels <- do.call(rbind, lapply(g, function(gi)
    if (size[gi] == 1L) c(gi, NA) else cbind(gi, seq_len(K))))
  n <- nrow(panels)        # panels drawn; the layout may add empty ones
  nc <- ceiling(sqrt(n))
  if (any(size[g] == 2L) && K <= 6L) {
    # When classes are few, every pair group gets a row of its own: the
    # single-feature panels are padded to full rows with empty ones.
    nc <- max(K, 2L)
    n1 <- sum(size[g] == 1L)
    pad <- (nc - n1 %% nc) %% nc
    if (pad && n1)
      panels <- rbind(panels[seq_len(n1), , drop = FALSE],
                      matrix(0L, pad, 2L),
                      panels[-seq_len(n1), , drop = FALSE])
  }
  any_lines <- any(size[g] == 1L)
  outer <- .zephor_outer_main(dots, n)
  op <- .zephor_layout(nrow(panels), nc, title = !is.null(outer) && n > 1L,
                       legend_rows = if (any_lines)
                         ceiling(K / .zephor_legend_cols(K)) else 0L)
  on.exit(graphics::par(op))
  if (n > 1L && !is.null(outer)) dots$main <- NULL
  lwd <- if (is.null(dots$lwd)) 2 else dots$lwd
  i <- 0L
  for (r in seq_len(nrow(panels))) {
    gi <- panels[r, 1L]
    if (gi == 0L) {
      graphics::plot.new()
      next
    }
    cols <- x$grid$groups[[gi]]
    gb <- x$grid$group_bins[gi]
    centres <- x$grid$bin_coords[seq_len(gb), cols, drop = FALSE]
    feat <- colnames(x$grid$bin_coords)[cols]
    d <- x$densities[[gi]]
    i <- i + 1L
    pd <- .zephor_panel_dots(dots, i, n)
    if (is.na(panels[r, 2L])) {
      .zephor_draw(graphics::matplot,
                   list(x = centres[, 1L], y = d, type = "l", lty = 1,
                        lwd = lwd, col = col, xlab = feat, ylab = "density",
                        main = sprintf("group %s", names(x$densities)[gi])),
                   pd)
    } else {
      k <- panels[r, 2L]
      u1 <- unique(centres[, 1L])
      u2 <- unique(centres[, 2L])
      z <- matrix(d[, k], length(u1), length(u2))
      line_args <- pd[intersect(names(pd), c("lwd", "lty"))]
      pd[c("lwd", "lty", "col")] <- NULL
      .zephor_draw(graphics::image,
                   list(x = u1, y = u2, z = z, zlim = range(0, d),
                        col = grDevices::colorRampPalette(
                          c("white", col[k]))(48),
                        xlab = feat[1L], ylab = feat[2L],
                        main = sprintf("%s, %s", names(x$densities)[gi],
                                       labels[[k]]),
                        cex.main = 1),
                   pd)
      .zephor_draw(graphics::contour,
                   list(x = u1, y = u2, z = z, add = TRUE, nlevels = 5,
                        drawlabels = FALSE, col = "grey20", lwd = 0.8),
                   line_args)
    }
  }
  if (n > 1L) .zephor_outer_title(outer)
  if (any_lines)
    .zephor_outer_legend(labels, col = col, lwd = lwd,
                         lty = if (is.null(dots$lty)) 1 else dots$lty,
                         ncol = .zephor_legend_cols(K))
}

# Feature groups to draw, as group numbers; names may be group names or
# feature names (the group that holds the feature).
.zephor_plot_groups <- function(x, groups, max_default_panels = 24L) {
  nm <- names(x$densities)
  size <- lengths(x$grid$groups)
  drawable <- which(size <= 2L)
  if (is.null(groups)) {
    if (!length(drawable))
      stop(paste("every feature group of this fit has more than two",
                 "features; only groups of one or two can be drawn"),
           call. = FALSE)
    K <- length(x$classes)
    cost <- ifelse(size[drawable] == 1L, 1L, K)
    keep <- drawable[cumsum(cost) <= max(max_default_panels, cost[1L])]
    if (length(keep) < length(drawable))
      message(sprintf(paste("drawing %d of the %d feature groups of one or",
                            "two features; choose others with groups ="),
                      length(keep), length(drawable)))
    return(keep)
  }
  valid <- sprintf("the fit's groups of one or two features are %s",
                   .zephor_which(sprintf("\"%s\"", nm[drawable]), 20L))
  if (is.factor(groups)) groups <- as.character(groups)
  if (is.character(groups) && length(groups) && !anyNA(groups)) {
    g <- match(groups, nm)
    feat <- colnames(x$grid$bin_coords)
    by_feature <- is.na(g) & groups %in% feat
    if (any(by_feature))
      g[by_feature] <- vapply(match(groups[by_feature], feat), function(f)
        which(vapply(x$grid$groups, function(cols) f %in% cols, logical(1))),
        integer(1))
    if (anyNA(g)) {
      bad <- groups[is.na(g)]
      near <- nm[tolower(nm) %in% tolower(bad)]
      stop(sprintf("unknown feature group %s; %s%s",
                   paste0("\"", bad, "\"", collapse = ", "), valid,
                   if (length(near)) sprintf(" (did you mean %s?)",
                                             paste0("\"", near, "\"",
                                                    collapse = ", "))
                   else ""), call. = FALSE)
    }
  } else if (is.numeric(groups) && length(groups) && !anyNA(groups) &&
             all(groups == round(groups))) {
    if (any(groups < 1 | groups > length(nm)))
      stop(sprintf("groups has numbers outside 1 to %d; %s", length(nm),
                   valid), call. = FALSE)
    g <- as.integer(groups)
  } else {
    stop(sprintf("groups must be group names or numbers; %s", valid),
         call. = FALSE)
  }
  big <- g[size[g] > 2L]
  if (length(big))
    stop(sprintf(paste("group %s has more than two features; %s"),
                 paste0("\"", nm[big], "\"", collapse = ", "), valid),
         call. = FALSE)
  unique(g)
}

# ---------------------------------------------------------------------------
# proportions: bars per tissue and class with credible intervals; with many
# tissues, one dot-and-interval panel per class with the tissues in order of
# their proportion of that class.
# ---------------------------------------------------------------------------
.zephor_plot_proportions <- function(x, col, labels, level, max_tissues,
                                     dots) {
  max_tissues <- .zephor_check_count(max_tissues, "max_tissues", 1)
  p <- .zephor_prop_frame(x, level)
  tissues <- x$tissues
  K <- length(x$classes)
  nt <- length(tissues)
  pct <- sprintf("%g%%", 100 * level)
  lwd <- if (is.null(dots$lwd)) 1.2 else dots$lwd
  top <- min(1, max(p$upper) * 1.04)
  if (nt <= max_tissues) {
    op <- .zephor_layout(1L, legend_rows = ceiling(K / .zephor_legend_cols(K)),
                         mar = c(4.5, 4.5, 3, 1))
    on.exit(graphics::par(op))
    mean_m <- matrix(p$proportion, K, nt, byrow = TRUE)
    bars <- .zephor_draw(graphics::barplot,
                         list(height = mean_m, beside = TRUE, col = col,
                              names.arg = tissues, ylim = c(0, top),
                              xlab = "tissue", ylab = "class proportion",
                              main = sprintf(paste("Class proportions by",
                                                   "tissue (%s intervals)"),
                                             pct)),
                         dots[setdiff(names(dots), c("lwd", "lty"))])
    lo <- matrix(p$lower, K, nt, byrow = TRUE)
    hi <- matrix(p$upper, K, nt, byrow = TRUE)
    graphics::arrows(bars, lo, bars, hi, angle = 90, code = 3,
                     length = min(0.05, 2 / (K * nt)), lwd = lwd,
                     lty = if (is.null(dots$lty)) 1 else dots$lty)
    .zephor_outer_legend(labels, fill = col, ncol = .zephor_legend_cols(K))
    return(invisible())
  }
  outer <- .zephor_outer_main(dots, K, sprintf(paste(
    "Class proportions of %d tissues (posterior means, %s intervals)"), nt,
    pct))
  op <- .zephor_layout(K, title = TRUE)
  on.exit(graphics::par(op))
  if (K > 1L && !is.null(dots$main) && length(dots$main) != K) dots$main <- NULL
  show_names <- nt <= 60L
  for (k in seq_len(K)) {
    pk <- p[p$class == x$classes[k], ]
    o <- order(pk$proportion)
    pd <- .zephor_panel_dots(dots, k, K)
    pts <- pd[setdiff(names(pd), c("lwd", "lty"))]
    .zephor_draw(graphics::plot,
                 list(x = seq_len(nt), y = pk$proportion[o], pch = 20,
                      cex = if (nt > 200L) 0.4 else 0.8, col = col[k],
                      ylim = c(0, top), xaxt = if (show_names) "n" else "s",
                      xlab = if (show_names) "" else
                        "tissues, in order of this proportion",
                      ylab = "proportion", main = labels[[k]]),
                 pts)
    graphics::segments(seq_len(nt), pk$lower[o], seq_len(nt), pk$upper[o],
                       col = grDevices::adjustcolor(col[k],
                                                    if (nt > 200L) 0.25 else 0.5),
                       lwd = if (is.null(dots$lwd)) 1 else lwd,
                       lty = if (is.null(dots$lty)) 1 else dots$lty)
    if (show_names)
      graphics::axis(1, at = seq_len(nt), labels = pk$tissue[o], las = 2,
                     cex.axis = 0.6)
  }
  .zephor_outer_title(outer)
}

# ---------------------------------------------------------------------------
# trace: the objective's distance to its final value and the convergence
# criterion against tol, both on log scales; the title says whether the fit
# converged.
# ---------------------------------------------------------------------------
.zephor_plot_trace <- function(x, col, dots) {
  tr <- x$trace
  n <- nrow(tr)
  final <- tr$objective[n]
  tol <- x$settings$tol
  status <- if (x$converged)
    sprintf("converged after %d outer iterations (criterion below tol = %g)",
            n, tol) else
    sprintf("NOT converged: stopped after %d outer iterations (max_outer = %d), criterion %.2g > tol = %g",
            n, x$settings$max_outer, tr$criterion[n], tol)
  status_col <- if (x$converged) "grey20" else "firebrick"
  outer <- .zephor_outer_main(dots, 2L, "Fit trace")
  op <- .zephor_layout(2L, nc = 2L, title = TRUE, mar = c(4.2, 4.5, 2.5, 2.2))
  on.exit(graphics::par(op))
  if (!is.null(dots$main) && length(dots$main) != 2L) dots$main <- NULL
  lwd <- if (is.null(dots$lwd)) 1 else dots$lwd

  # Panel 1: how far the objective still was from where it ended.
  gap <- abs(final - tr$objective)
  ok <- is.finite(gap) & gap > 0
  pd <- .zephor_panel_dots(dots, 1L, 2L)
  if (any(ok)) {
    below <- tr$objective[ok] < final
    .zephor_draw(graphics::plot,
                 list(x = tr$iteration[ok], y = gap[ok], log = "y", type = "b",
                      pch = ifelse(below, 20, 1), col = col, lwd = lwd,
                      xlim = c(1, n), xlab = "outer iteration",
                      ylab = "|final objective - objective| (log scale)",
                      main = sprintf("Objective (final %.7g)", final)),
                 pd)
  } else {
    graphics::plot.new()
    graphics::title(main = "Objective (one value only)")
  }

  # Panel 2: the criterion and the tol it had to fall below.
  ok <- is.finite(tr$criterion) & tr$criterion > 0
  pd <- .zephor_panel_dots(dots, 2L, 2L)
  if (any(ok)) {
    yr <- range(c(tr$criterion[ok], if (tol > 0) tol))
    .zephor_draw(graphics::plot,
                 list(x = tr$iteration[ok], y = tr$criterion[ok], log = "y",
                      type = "b", pch = 20, col = col, lwd = lwd,
                      xlim = c(1, n), ylim = yr, xlab = "outer iteration",
                      ylab = "convergence criterion (log scale)",
                      main = "Convergence criterion"),
                 pd)
    if (tol > 0) {
      graphics::abline(h = tol, lty = 2, col = "grey40")
      graphics::mtext("tol", side = 4, at = tol, las = 1, line = 0.3,
                      cex = 0.8, col = "grey30")
    }
    if (!x$converged)
      graphics::points(n, tr$criterion[n], pch = 4, cex = 2, lwd = 2,
                       col = "firebrick")
  } else {
    graphics::plot.new()
    graphics::title(main = "Convergence criterion (needs 2 iterations)")
  }
  .zephor_outer_title(outer, status, status_col)
}
