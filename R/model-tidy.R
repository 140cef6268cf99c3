# Data-frame views of a "zephor" fit: as.data.frame(), the tidy(), glance()
# and augment() methods of the generics package, and ggplot2's autoplot().
# generics and ggplot2 are suggested only: NAMESPACE registers the methods
# when those packages load.

as.data.frame.zephor <- function(x, row.names = NULL, optional = FALSE,
                                 what = c("proportions", "densities", "trace"),
                                 level = 0.95, ...) {
  .zephor_check_fit_object(x, "x")
  what <- match.arg(what)
  out <- switch(what,
    proportions = .zephor_prop_frame(x, level),
    densities = .zephor_density_frame(x),
    trace = x$trace)
  if (!is.null(row.names)) row.names(out) <- row.names
  out
}

# One row per tissue and class: the posterior mean and the equal-tailed
# credible interval; a class's share under a Dirichlet posterior a is
# Beta(a_c, sum(a) - a_c).
.zephor_prop_frame <- function(x, level = 0.95, se = FALSE) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) ||
      !(level > 0 && level < 1))
    stop("level must be one number between 0 and 1", call. = FALSE)
  a <- x$dirichlet
  a0 <- rowSums(a)
  rest <- a0 - a
  lo <- (1 - level) / 2
  out <- data.frame(
    tissue = factor(rep(rownames(a), times = ncol(a)), levels = rownames(a)),
    class = factor(rep(colnames(a), each = nrow(a)), levels = colnames(a)),
    proportion = as.vector(a / a0),
    lower = stats::qbeta(lo, as.vector(a), as.vector(rest)),
    upper = stats::qbeta(1 - lo, as.vector(a), as.vector(rest)))
  if (se) out$std.error <- sqrt(as.vector(a * rest / (a0^2 * (a0 + 1))))
  out
}

# One row per bin of every group and class: the bin centre along each of
# the group's features (x1, x2, ...; NA past the group's own features) and
# the class density there, per unit of the group's features.
.zephor_density_frame <- function(x) {
  g <- x$grid
  d_max <- max(lengths(g$groups))
  K <- length(x$classes)
  parts <- lapply(seq_along(g$groups), function(gi) {
    cols <- g$groups[[gi]]
    gb <- g$group_bins[gi]
    coords <- matrix(NA_real_, gb, d_max,
                     dimnames = list(NULL, paste0("x", seq_len(d_max))))
    coords[, seq_along(cols)] <- g$bin_coords[seq_len(gb), cols]
    data.frame(group = names(x$densities)[gi],
               class = rep(x$classes, each = gb),
               bin = rep(seq_len(gb), K),
               coords[rep(seq_len(gb), K), , drop = FALSE],
               density = as.vector(x$densities[[gi]]),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, parts)
  out$group <- factor(out$group, levels = names(x$densities))
  out$class <- factor(out$class, levels = x$classes)
  rownames(out) <- NULL
  out
}

tidy.zephor <- function(x, what = c("proportions", "densities"),
                        conf.level = 0.95, ...) {
  .zephor_check_fit_object(x, "x")
  what <- match.arg(what)
  if (what == "densities") return(.zephor_density_frame(x))
  p <- .zephor_prop_frame(x, conf.level, se = TRUE)
  data.frame(tissue = p$tissue, class = p$class, estimate = p$proportion,
             std.error = p$std.error, conf.low = p$lower,
             conf.high = p$upper)
}

glance.zephor <- function(x, ...) {
  .zephor_check_fit_object(x, "x")
  tr <- x$trace
  data.frame(nobs = x$n_items, n_tissues = length(x$tissues),
             n_classes = length(x$classes),
             n_features = length(x$bandwidth),
             n_groups = length(x$grid$groups), objective = x$objective,
             iterations = x$iterations, converged = x$converged,
             criterion = tr$criterion[nrow(tr)])
}

augment.zephor <- function(x, data = NULL, newdata = NULL, tissue = NULL,
                           ...) {
  .zephor_check_fit_object(x, "x")
  if (!is.null(newdata)) {
    if (is.null(tissue))
      stop("augment with newdata needs tissue: one label per row of newdata",
           call. = FALSE)
    m <- stats::predict(x, newdata, tissue = tissue, type = "membership", ...)
    if (length(tissue) == 1L) tissue <- rep(tissue, nrow(m))
    data <- newdata
  } else {
    m <- stats::fitted(x, type = "membership")
    tissue <- x$tissue
    if (!is.null(data) && NROW(data) != nrow(m))
      stop(sprintf(paste("data must have one row per item of the fit (%d),",
                         "got %d"), nrow(m), NROW(data)), call. = FALSE)
  }
  out <- if (is.null(data)) data.frame(row.names = seq_len(nrow(m))) else
    as.data.frame(data)
  if (is.null(data) && !is.null(rownames(m))) rownames(out) <- rownames(m)
  top <- max.col(m, ties.method = "first")
  out$.tissue <- factor(tissue, levels = unique(c(x$tissues, as.character(tissue))))
  out$.class <- factor(x$classes[top], levels = x$classes)
  out$.uncertainty <- 1 - m[cbind(seq_len(nrow(m)), top)]
  # Beyond the grid the fit has seen no data: the memberships there are
  # those of the edge bins.
  out$.outside <- if (!is.null(newdata)) {
    o <- attr(m, "outside")
    if (is.null(o)) logical(nrow(m)) else unname(o)
  } else if (is.null(x$outside_items)) {
    rep(NA, nrow(m))
  } else seq_len(nrow(m)) %in% x$outside_items
  for (k in seq_along(x$classes))
    out[[paste0(".membership_", x$classes[k])]] <- m[, k]
  out
}

# ---------------------------------------------------------------------------
# autoplot(): the three views of plot() as ggplot objects.
# ---------------------------------------------------------------------------
autoplot.zephor <- function(object, type = c("densities", "proportions",
                                             "trace"),
                            groups = NULL, labels = NULL, level = 0.95,
                            max_tissues = 20, ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE))
    stop("autoplot() needs the ggplot2 package", call. = FALSE)
  type <- match.arg(type)
  ord <- .zephor_label_order(object, labels)
  labels <- .zephor_class_labels(object, labels)[ord]
  object <- .zephor_reorder_classes(object, ord)
  switch(type,
    densities = .zephor_gg_densities(object, groups, labels),
    proportions = .zephor_gg_proportions(object, labels, level, max_tissues),
    trace = .zephor_gg_trace(object))
}

.zephor_gg_densities <- function(x, groups, labels) {
  .data <- ggplot2::.data
  g <- .zephor_plot_groups(x, groups)
  size <- lengths(x$grid$groups)
  if (is.null(groups)) {
    # One plot shows one kind: lines when there are single features.
    g <- if (any(size[g] == 1L)) g[size[g] == 1L] else g
  } else if (length(unique(size[g])) > 1L) {
    stop(paste("autoplot draws groups of one feature or groups of two",
               "features, not both in one plot; choose groups of one kind"),
         call. = FALSE)
  }
  d <- .zephor_density_frame(x)
  d <- d[d$group %in% names(x$densities)[g], , drop = FALSE]
  d$group <- droplevels(d$group)
  d$class <- factor(labels[as.character(d$class)], levels = labels)
  if (size[g[1L]] == 1L) {
    ggplot2::ggplot(d, ggplot2::aes(x = .data$x1, y = .data$density,
                                    colour = .data$class)) +
      ggplot2::geom_line() +
      ggplot2::facet_wrap(ggplot2::vars(.data$group), scales = "free") +
      ggplot2::labs(x = NULL, y = "density", colour = "class")
  } else {
    # Tiles as wide as the bins: ggplot2 would guess the width from the
    # smallest gap between centres, which rounding makes tiny.
    bw <- x$grid$bin_width
    first <- vapply(x$grid$groups, `[`, 0, 1L)
    second <- vapply(x$grid$groups, function(cols) cols[2L], 0)
    d$width <- unname(bw[first[as.character(d$group)]])
    d$height <- unname(bw[second[as.character(d$group)]])
    ggplot2::ggplot(d, ggplot2::aes(x = .data$x1, y = .data$x2,
                                    fill = .data$density)) +
      ggplot2::geom_tile(ggplot2::aes(width = .data$width,
                                      height = .data$height)) +
      ggplot2::facet_grid(ggplot2::vars(.data$group),
                          ggplot2::vars(.data$class), scales = "free") +
      ggplot2::scale_fill_gradient(low = "white", high = "firebrick") +
      ggplot2::labs(x = "first feature of the group",
                    y = "second feature of the group", fill = "density")
  }
}

.zephor_gg_proportions <- function(x, labels, level, max_tissues) {
  .data <- ggplot2::.data
  max_tissues <- .zephor_check_count(max_tissues, "max_tissues", 1)
  p <- .zephor_prop_frame(x, level)
  p$class <- factor(labels[as.character(p$class)], levels = labels)
  ttl <- sprintf("Class proportions (posterior means, %g%% intervals)",
                 100 * level)
  if (length(x$tissues) <= max_tissues) {
    dodge <- ggplot2::position_dodge(width = 0.7)
    return(ggplot2::ggplot(p, ggplot2::aes(x = .data$tissue,
                                           y = .data$proportion,
                                           ymin = .data$lower,
                                           ymax = .data$upper,
                                           colour = .data$class)) +
             ggplot2::geom_pointrange(position = dodge) +
             ggplot2::labs(x = "tissue", y = "class proportion",
                           colour = "class", title = ttl))
  }
  # Many tissues: each class on its own, tissues in order of its proportion.
  p$rank <- stats::ave(p$proportion, p$class,
                       FUN = function(v) rank(v, ties.method = "first"))
  ggplot2::ggplot(p, ggplot2::aes(x = .data$rank, y = .data$proportion,
                                  ymin = .data$lower, ymax = .data$upper,
                                  colour = .data$class)) +
    ggplot2::geom_linerange(alpha = 0.5) +
    ggplot2::geom_point(size = 0.6) +
    ggplot2::facet_wrap(ggplot2::vars(.data$class)) +
    ggplot2::labs(x = "tissues, in order of this proportion",
                  y = "class proportion", colour = "class", title = ttl)
}

.zephor_gg_trace <- function(x) {
  .data <- ggplot2::.data
  tr <- x$trace
  n <- nrow(tr)
  gap <- abs(tr$objective[n] - tr$objective)
  d <- rbind(
    data.frame(iteration = tr$iteration, value = gap,
               panel = "|final objective - objective|"),
    data.frame(iteration = tr$iteration, value = tr$criterion,
               panel = "convergence criterion"))
  d <- d[is.finite(d$value) & d$value > 0, , drop = FALSE]
  tol <- x$settings$tol
  status <- if (x$converged)
    sprintf("converged after %d outer iterations", n) else
    sprintf("NOT converged: stopped after %d outer iterations, criterion %.2g > tol",
            n, tr$criterion[n])
  out <- ggplot2::ggplot(d, ggplot2::aes(x = .data$iteration,
                                         y = .data$value)) +
    ggplot2::geom_line() + ggplot2::geom_point(size = 1) +
    ggplot2::scale_y_log10() +
    ggplot2::facet_wrap(ggplot2::vars(.data$panel), scales = "free_y") +
    ggplot2::labs(x = "outer iteration", y = "log scale",
                  title = "Fit trace", subtitle = status)
  if (tol > 0)
    out <- out + ggplot2::geom_hline(
      data = data.frame(panel = "convergence criterion", tol = tol),
      ggplot2::aes(yintercept = .data$tol), linetype = 2, colour = "grey40")
  if (!x$converged)
    out <- out + ggplot2::theme(plot.subtitle = ggplot2::element_text(
      colour = "firebrick"))
  out
}
