# Methods of "zephor" objects: print, summary, predict, fitted (plot() is in
# model-plot.R).

print.zephor <- function(x, digits = 3, ...) {
  cat(sprintf("ZEPHOR fit: %d items in %d tissues, %d features in %d groups, %d classes\n",
              x$n_items, length(x$tissues), length(x$bandwidth),
              length(x$grid$groups), length(x$classes)))
  cat(sprintf("%s after %d outer iterations (criterion %.2g, tol %g); objective %.7g\n",
              if (x$converged) "converged" else "NOT converged",
              x$iterations, x$trace$criterion[x$iterations], x$settings$tol,
              x$objective))
  if (x$settings$n_starts > 1L)
    cat(sprintf("best of %d starts: start %d\n", x$settings$n_starts, x$start))
  cat("class proportions (posterior means):\n")
  print(round(x$proportions, digits))
  invisible(x)
}

summary.zephor <- function(object, level = 0.95, ...) {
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
  m <- object$memberships
  top <- apply(m, 1L, max)
  ent <- -rowSums(ifelse(m > 0, m * log(m), 0))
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

print.summary.zephor <- function(x, digits = 3, ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\n%d items, %d tissues, %d classes; %s after %d outer iterations, objective %.7g\n",
              x$n_items, x$n_tissues, x$n_classes,
              if (x$converged) "converged" else "not converged",
              x$iterations, x$objective))
  cat(sprintf("\nClass proportions with %g%% credible intervals (Dirichlet posterior):\n",
              100 * x$level))
  p <- x$proportions
  tab <- matrix(sprintf("%.*f [%.*f, %.*f]", digits, p$mean, digits, p$lower,
                        digits, p$upper),
                nrow = length(unique(p$tissue)),
                dimnames = list(unique(p$tissue), unique(p$class)))
  print(noquote(tab))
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
  type <- match.arg(type)
  if (type == "class") object$class else object$memberships
}

predict.zephor <- function(object, newdata, tissue,
                           type = c("class", "membership", "proportions"),
                           n_iter = 50, ...) {
  type <- match.arg(type)
  if (missing(newdata)) {
    return(switch(type, class = object$class,
                  membership = object$memberships,
                  proportions = object$proportions))
  }
  n_iter <- .zephor_check_count(n_iter, "n_iter", 1)
  x <- .zephor_check_x(newdata, "newdata")
  nf <- length(object$bandwidth)
  if (ncol(x) != nf)
    stop(sprintf("newdata must have the %d feature columns of the fit, got %d",
                 nf, ncol(x)), call. = FALSE)
  if (!is.null(colnames(newdata))) {
    if (!setequal(colnames(x), names(object$bandwidth)))
      stop(sprintf("newdata's columns must be the fit's features: %s",
                   paste(names(object$bandwidth), collapse = ", ")),
           call. = FALSE)
    x <- x[, names(object$bandwidth), drop = FALSE]
  }
  if (missing(tissue))
    stop("tissue must be given: one label per row of newdata", call. = FALSE)
  if (length(tissue) == 1L && nrow(x) > 1L) tissue <- rep(tissue, nrow(x))
  tissue <- .zephor_check_tissue(as.character(tissue), nrow(x), of = "newdata")
  grid <- bin_features(x, grid = object$grid)
  nat <- object$native
  K <- length(object$classes)
  gl <- object$grid$group_label
  memb <- matrix(NA_real_, nrow(x), K,
                 dimnames = list(rownames(x), object$classes))
  labels <- levels(tissue)
  known <- labels %in% object$tissues
  prop <- matrix(NA_real_, length(labels), K,
                 dimnames = list(labels, object$classes))
  # Items of tissues that the fit knows: one pass of predictlogsum with the
  # fitted tissue parameters.
  rows <- which(tissue %in% labels[known])
  if (length(rows)) {
    tl <- match(as.character(tissue[rows]), object$tissues) - 1
    pl <- predictlogsum(tl, gl, K, grid$bin_index[rows, , drop = FALSE],
                        nat$fs_binned, nat$a)
    memb[rows, ] <- t(pl$p)
    prop[known, ] <- object$proportions[labels[known], , drop = FALSE]
  }
  # Items of new tissues: newtissue infers memberships and tissue posteriors
  # with the fitted densities and prior held fixed.
  rows <- which(!(tissue %in% labels[known]))
  if (length(rows)) {
    new_t <- factor(as.character(tissue[rows]))
    nt <- newtissue(as.numeric(new_t) - 1, gl, K,
                    grid$bin_index[rows, , drop = FALSE], nat$fs_binned,
                    nat$alpha, n_iter)
    memb[rows, ] <- t(nt$p)
    prop[levels(new_t), ] <- .zephor_prop(nt$a)
  }
  switch(type,
    membership = memb,
    class = {
      cl <- factor(object$classes[max.col(memb, ties.method = "first")],
                   levels = object$classes)
      names(cl) <- rownames(x)
      cl
    },
    proportions = prop)
}
