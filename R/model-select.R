# Choosing the number of classes, and the fit's log-likelihood with its
# degrees of freedom.
#
# Degrees of freedom of kernel densities. A class density of a group is a
# linear smoother of the memberships that fall into each bin, so its
# effective number of parameters is defined as for other linear smoothers:
# the trace of the smoother, here the sum over items of each item's share in
# its own smoothed density (the kernel's weight at distance 0, times its
# membership, over the density at its bin), weighted by its membership. It
# is the optimism of the in-sample log-likelihood against leave-one-out (to
# first order); it counts the occupied bins when the kernel is much narrower
# than a bin and tends to 1 for a kernel much wider than the data. One is
# taken off for every density (it integrates to 1), and every tissue adds
# n_classes - 1 free proportions.
.zephor_df <- function(nat, grid, kernel_precision, tissue_count) {
  p <- nat$p                                   # classes x items
  n_classes <- nrow(p)
  w <- rowSums(p)
  # A row of p is strided in memory: take each class's row once, not once
  # per group.
  rows <- lapply(seq_len(n_classes), function(k) if (w[k] > 0) p[k, ])
  total <- 0
  for (g in seq_along(grid$groups)) {
    cols <- grid$groups[[g]]
    peak <- sqrt(det(kernel_precision[cols, cols, drop = FALSE]))
    b <- grid$bin_index[, g] + 1
    for (k in seq_len(n_classes)) {
      if (w[k] <= 0) next
      pk <- rows[[k]]
      s <- nat$fs_binned[b, g, k]
      share <- pk * peak / (w[k] * s)
      share[which(s <= 0)] <- 0
      total <- total + max(0, sum(pk * pmin(share, 1)) - 1)
    }
  }
  total + tissue_count * (n_classes - 1)
}

logLik.zephor <- function(object, ...) {
  structure(object$objective, df = object$df, nobs = object$n_items,
            class = "logLik")
}

nobs.zephor <- function(object, ...) object$n_items

# Entropy of the memberships, summed over the items.
.zephor_entropy <- function(m) -sum(ifelse(m > 0, m * log(m), 0))

# Fits every count and keeps the one of the smallest ICL,
#   ICL = -2 logLik + df log(n) + 2 * entropy of the memberships,
# BIC with a penalty for classes whose items are not told apart clearly
# (Biernacki, Celeux and Govaert's integrated completed likelihood), so that
# a class split into overlapping sub-modes does not pay.
.zephor_select <- function(counts, x, tissue, groups, bins, bandwidth, alpha,
                           init, n_inner, max_outer, tol, n_starts, verbose,
                           call, t_start, accelerate = FALSE,
                           rotate = NULL) {
  if (!(is.character(init) && length(init) == 1L &&
        init %in% c("gmm", "kmeans", "random")))
    stop(paste("with several counts in n_classes, init must be \"gmm\",",
               "\"kmeans\" or \"random\" (a given start fixes the count)"),
         call. = FALSE)
  if (!is.numeric(alpha) || length(alpha) != 1L)
    stop("with several counts in n_classes, alpha must be one number",
         call. = FALSE)
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose))
    stop("verbose must be TRUE or FALSE", call. = FALSE)
  # One grouping for every count, so that their likelihoods compare: the
  # one of the middle count's start.
  grouping <- NULL
  mid <- counts[ceiling(length(counts) / 2)]
  rotate <- .zephor_check_rotate(rotate, x, groups, bandwidth)
  p0 <- NULL
  if (isTRUE(rotate) && ncol(x) >= 2L) {
    # One rotation for every count too, from the middle count's start.
    sc <- .zephor_scaling(x)
    z <- .zephor_standardise(x, sc)
    p0 <- .zephor_start(init, init, z, mid)
    rotate <- .zephor_rotation(z, sc, if (mid > 1L)
      max.col(t(p0), ties.method = "first"), colnames(x))
  }
  if (identical(groups, "auto")) {
    y <- if (is.list(rotate)) .zephor_rotate_items(x, rotate) else x
    z <- .zephor_standardise(y, .zephor_scaling(y))
    if (is.null(p0)) p0 <- .zephor_start(init, init, z, mid)
    auto <- .zephor_auto_groups(z, if (mid > 1L)
      max.col(t(p0), ties.method = "first"))
    groups <- structure(auto$groups, kernel_r = auto$kernel_r)
    grouping <- auto$table
    if (verbose)
      cat(if (nrow(grouping)) sprintf("groups = \"auto\": %s paired\n",
                                      paste(grouping$group, collapse = ", "))
          else sprintf("groups = \"auto\": every %s its own group\n",
                       if (is.list(rotate)) "axis" else "feature"))
  }
  rows <- vector("list", length(counts))
  best <- NULL
  best_icl <- Inf
  for (i in seq_along(counts)) {
    K <- counts[i]
    t0 <- proc.time()[["elapsed"]]
    fit <- withCallingHandlers(
      zephor(x, tissue, K, groups = groups, rotate = rotate, bins = bins,
             bandwidth = bandwidth, alpha = alpha, init = init,
             n_inner = n_inner, max_outer = max_outer, tol = tol,
             n_starts = n_starts, verbose = FALSE, accelerate = accelerate),
      warning = function(w) {
        # Non-convergence is in the table; the chosen fit's is said below.
        if (grepl("max_outer", conditionMessage(w)))
          invokeRestart("muffleWarning")
      })
    ll <- fit$objective
    n <- fit$n_items
    ent <- .zephor_entropy(fit$memberships)
    bic <- -2 * ll + fit$df * log(n)
    icl <- bic + 2 * ent
    rows[[i]] <- data.frame(n_classes = K, logLik = ll, df = fit$df,
                            AIC = -2 * ll + 2 * fit$df, BIC = bic,
                            entropy = ent, ICL = icl,
                            converged = fit$converged,
                            iterations = fit$iterations,
                            seconds = proc.time()[["elapsed"]] - t0)
    if (verbose)
      cat(sprintf("n_classes %2d: logLik %.6g, df %.1f, ICL %.6g%s\n", K, ll,
                  fit$df, icl, if (fit$converged) "" else " (not converged)"))
    # Ties keep the smaller count.
    if (icl < best_icl) {
      best <- fit
      best_icl <- icl
    }
  }
  table <- do.call(rbind, rows)
  table$chosen <- table$ICL == best_icl &
    table$n_classes == length(best$classes)
  if (!best$converged && tol > 0)
    warning(sprintf(paste("the chosen fit (%d classes) stopped at max_outer =",
                          "%d outer iterations without converging"),
                    length(best$classes), max_outer), call. = FALSE)
  best$selection <- table
  if (!is.null(grouping)) best$grouping <- grouping
  best$call <- call
  best$timings$total <- proc.time()[["elapsed"]] - t_start
  best
}

# plot(fit, type = "selection"): every count's ICL and BIC, the chosen count
# marked.
.zephor_plot_selection <- function(x, ...) {
  tab <- x$selection
  if (is.null(tab))
    stop(paste("this fit has no selection table: fit with several counts,",
               "e.g. n_classes = 2:12"), call. = FALSE)
  dots <- list(...)
  # Room above the panel for the legend, off the curves.
  op <- graphics::par(mar = c(4.5, 4.5, 5.5, 1))
  on.exit(graphics::par(op))
  ylim <- range(c(tab$ICL, tab$BIC), finite = TRUE)
  args <- utils::modifyList(list(
    x = tab$n_classes, y = tab$ICL, type = "b", pch = 19, ylim = ylim,
    xlab = "number of classes", ylab = "criterion (smaller is better)",
    main = "Choice of the number of classes", xaxt = "n"), dots)
  do.call(graphics::plot, args)
  graphics::axis(1, at = tab$n_classes)
  graphics::lines(tab$n_classes, tab$BIC, type = "b", pch = 1, lty = 2,
                  col = "grey40")
  k <- which(tab$chosen)
  graphics::points(tab$n_classes[k], tab$ICL[k], pch = 1, cex = 2.5, lwd = 2,
                   col = "firebrick")
  bad <- !tab$converged
  if (any(bad))
    graphics::points(tab$n_classes[bad], tab$ICL[bad], pch = 4, cex = 1.5)
  graphics::legend("top", inset = c(0, -0.08), xpd = NA, horiz = TRUE,
                   bty = "n", cex = 0.85,
                   legend = c("ICL (chosen by)", "BIC", "chosen",
                              if (any(bad)) "not converged"),
                   pch = c(19, 1, 1, if (any(bad)) 4),
                   lty = c(1, 2, NA, if (any(bad)) NA),
                   col = c("black", "grey40", "firebrick",
                           if (any(bad)) "black"))
  invisible(x)
}
