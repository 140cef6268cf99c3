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
.zephor_df <- function(nat, grid, kernel_precision, tissue_count,
                       w = rowSums(nat$p)) {
  p <- nat$p                                   # classes x items
  n_classes <- nrow(p)
  peak <- vapply(grid$groups, function(cols)
    sqrt(det(kernel_precision[cols, cols, drop = FALSE])), numeric(1))
  # Each item's share, summed natively per group and class.
  shares <- .Call(ZEPHOR_smoother_shares, p, grid$bin_index, nat$fs_binned,
                  as.double(peak), as.double(w))
  total <- 0
  for (g in seq_along(grid$groups)) for (k in seq_len(n_classes)) {
    if (w[k] <= 0) next
    total <- total + max(0, shares[g, k] - 1)
  }
  total + tissue_count * (n_classes - 1)
}

logLik.zephor <- function(object, ...) {
  .zephor_check_fit_object(object, "object")
  structure(object$objective, df = object$df, nobs = object$n_items,
            class = "logLik")
}

nobs.zephor <- function(object, ...) {
  .zephor_check_fit_object(object, "object")
  object$n_items
}

# Entropy of the memberships, summed over the items.
.zephor_entropy <- function(m) -sum(ifelse(m > 0, m * log(m), 0))

# What init = "auto" means for a range of counts: "gmm", every count starts
# from the Gaussian mixture, with one rotation and grouping for all; "shared",
# every count chooses its kind of start as a single count does, on that one
# rotation and grouping; "own", every count is fitted as zephor(x, tissue, K)
# alone would be (its own start, rotation and grouping; held-out scores are
# in the units of x, so they still compare).
.zephor_select_auto <- "gmm"
.zephor_select_auto_at <- "mid"

# Folds of the held-out score of the number of classes.
.zephor_select_folds <- 5L
# n_starts = NULL: the starts of every count's fit, by the single fit's
# rule with this budget of items x classes x starts.
.zephor_select_starts_budget <- 48000
# Chance of adding a class whose held-out gain is noise, over all the steps
# of one selection (one-sided, shared among the steps by Bonferroni).
.zephor_select_level <- 0.05
.zephor_select_z <- function(n_counts)
  stats::qnorm(1 - .zephor_select_level / max(1L, n_counts - 1L))

# The count kept by stepping up through the counts tried: the next count is
# taken only while its held-out gain over the count before exceeds z
# standard errors of that gain; the first step that does not ends the
# choice. Returns the index of the count kept.
.zephor_select_step <- function(gain, gain_se, z, veto = NULL) {
  pick <- 1L
  for (i in seq_along(gain)[-1L]) {
    if (is.na(gain[i]) || is.na(gain_se[i]) || !(gain[i] > z * gain_se[i]) ||
        isTRUE(veto[i]))
      break
    pick <- i
  }
  pick
}

# Two fitted classes that are sub-modes of one class overlap, and split that
# class's items in about the same ratio in every tissue; two classes of
# their own are mixed independently, so their ratio moves from tissue to
# tissue. For the most overlapping pair of classes of memberships p (items
# x classes): the overlap, the entropy that merging the two would take off
# per item of the pair (0 for separate classes, log 2 for a coin toss), and
# the spread of their ratio over the tissues, the weighted sd of the log
# ratio of their summed memberships among the tissues holding at least
# .zephor_submode_items of the pair (NA with fewer than two such tissues:
# then the tissues cannot tell).
# Beyond .zephor_submode_sample items the overlaps are those of every m-th
# item (a mean over items needs no more, and a selection of a million items
# would spend seconds here otherwise); the spread uses every item.
.zephor_submode_items <- 10
.zephor_submode_sample <- 200000L
.zephor_submode <- function(p, tissue) {
  K <- ncol(p)
  if (K < 2L) return(c(overlap = 0, spread = NA_real_, j = NA, k = NA))
  xl <- function(v) v * log(v + (v <= 0))
  q <- if (nrow(p) > .zephor_submode_sample)
    p[seq(1L, nrow(p), by = ceiling(nrow(p) / .zephor_submode_sample)), ,
      drop = FALSE] else p
  own <- colSums(xl(q))
  best <- c(overlap = -Inf, j = NA, k = NA)
  for (j in seq_len(K - 1L)) {
    ks <- (j + 1L):K
    pair <- q[, j] + q[, ks, drop = FALSE]
    ov <- (colSums(xl(pair)) - own[j] - own[ks]) / colSums(pair)
    ov[!is.finite(ov)] <- 0
    b <- which.max(ov)
    if (ov[b] > best[["overlap"]]) best <- c(overlap = ov[[b]], j = j,
                                             k = ks[b])
  }
  nj <- rowsum(p[, best[["j"]]], tissue, reorder = FALSE)[, 1L]
  nk <- rowsum(p[, best[["k"]]], tissue, reorder = FALSE)[, 1L]
  w <- nj + nk
  ok <- w >= .zephor_submode_items
  spread <- NA_real_
  if (sum(ok) >= 2L) {
    lr <- log((nj[ok] + 0.5) / (nk[ok] + 0.5))
    w <- w[ok] / sum(w[ok])
    spread <- sqrt(sum(w * (lr - sum(w * lr))^2))
  }
  c(overlap = best[["overlap"]], spread = spread, j = best[["j"]],
    k = best[["k"]])
}

# A step is also refused when its fit's most overlapping pair looks like
# two sub-modes of one class: an overlap of at least half a coin toss
# (log 2 / 2) and a ratio that spreads by at most 0.3 over the tissues (the
# pair's ratio moves by less than about a third from tissue to tissue).
# A class of its own is mixed into the tissues independently of its
# neighbour, a sub-mode keeps its share of its class in every tissue. It
# cannot see sub-modes that follow the tissues, and tissues of like mixes
# (or one tissue) tell it nothing, so it only ever refuses. FALSE gives the
# step on the held-out gain alone (for the bench).
.zephor_select_submode <- TRUE
.zephor_submode_overlap <- log(2) / 2
.zephor_submode_spread <- 0.3
.zephor_submode_veto <- function(overlap, spread)
  .zephor_select_submode & !is.na(overlap) & !is.na(spread) &
  overlap >= .zephor_submode_overlap & spread <= .zephor_submode_spread

# How the counts after the first start: "none", the usual start only;
# "best", the better (by log-likelihood) of the usual start and the fit of
# the count before with a class split; "split", the split only. Nested
# starts make the in-sample curve near-monotone, but the better fits at
# larger counts also pass the held-out step more often (sub-modes of a
# class are real density features), and on the quality panel they chose
# the true count less often than the usual start (bench/criteria.R), so
# they are kept for the bench only.
.zephor_select_nested <- "none"
# Classes tried for the split, widest first (the best fit is kept).
.zephor_select_splits <- 1L
# Share of a split class's membership that goes to the half an item is in.
.zephor_split_share <- 0.9

# Memberships p (items x K) with one class split in two: the widest (the
# largest weighted scatter of the items z about its mean), or with rank r
# the r-th widest. The halves of its principal axis start a few weighted
# 2-means steps; the class's membership is then shared between the halves
# (most to the one an item is in), so rows still sum to 1. Returns
# items x (K + 1).
.zephor_split_class <- function(p, z, rank = 1L) {
  n <- nrow(z)
  w_tot <- colSums(p)
  centre <- function(w) colSums(z * w) / sum(w)
  scatter <- vapply(seq_len(ncol(p)), function(k) {
    if (!(w_tot[k] > 0)) return(-Inf)
    sum(p[, k] * rowSums((z - rep(centre(p[, k]), each = n))^2))
  }, numeric(1))
  k <- order(scatter, decreasing = TRUE)[min(rank, ncol(p))]
  w <- p[, k]
  zc <- z - rep(centre(w), each = n)
  axis <- eigen(crossprod(zc * sqrt(w)), symmetric = TRUE)$vectors[, 1L]
  side <- drop(zc %*% axis) > 0
  for (it in seq_len(10L)) {
    wa <- w * side
    wb <- w - wa
    if (!(sum(wa) > 0 && sum(wb) > 0)) break
    now <- rowSums((z - rep(centre(wa), each = n))^2) <
      rowSums((z - rep(centre(wb), each = n))^2)
    if (identical(now, side)) break
    side <- now
  }
  s <- ifelse(side, .zephor_split_share, 1 - .zephor_split_share)
  q <- cbind(p, p[, k] * (1 - s))
  q[, k] <- p[, k] * s
  q
}

# Outer iterations of a fold's refit at most: it starts from the full fit,
# and a count whose fit drifts slowly changes its held-out score little.
.zephor_select_fold_outer <- 100L

# Items dealt to folds within every tissue, so that each tissue keeps items
# in every training set; a tissue of one item is never held out (fold 0).
.zephor_folds <- function(tissue, n_folds) {
  fold <- integer(length(tissue))
  for (i in split(seq_along(tissue), tissue))
    if (length(i) > 1L) fold[i] <- sample(rep_len(seq_len(n_folds),
                                                  length(i)))
  fold
}

# Held-out log-likelihood of every item of x under the count of `fit`:
# each fold is refitted on the other items, on the fit's own grid and
# kernel (and axes, for a rotated fit), from the fit's memberships of those
# items (the full fit is near a fixed point for them, so a fold takes few
# iterations), and its items are scored by their tissue's proportions and
# the refitted densities, normalised as in the objective. NA for items
# never held out. In the units of x, like logLik.
.zephor_heldout <- function(fit, x, tissue, fold, n_inner, max_outer, tol,
                            accelerate, p_start = t(fit$memberships),
                            keep = FALSE) {
  shift <- -sum(log(fit$scaling$scale))
  if (!is.null(fit$rotation)) {
    x <- .zephor_rotate_items(x, fit$rotation)
    shift <- shift + .zephor_rotation_logdet(fit$rotation)
  }
  z <- .zephor_standardise(x, fit$scaling)
  K <- length(fit$classes)
  s <- fit$scaling$scale
  std <- list(breaks = fit$scaling$breaks, groups = fit$grid$groups)
  ll <- rep(NA_real_, nrow(z))
  post <- if (keep) matrix(NA_real_, nrow(z), K)
  for (v in setdiff(sort(unique(fold)), 0L)) {
    out <- fold == v
    grid <- bin_features(z[!out, , drop = FALSE], grid = std)
    setup <- .zephor_setup(grid, 1, tissue[!out], K, fit$alpha)
    setup$kernel_precision <- fit$kernel_precision * outer(s, s)
    run <- .zephor_run(setup, p_start[, !out, drop = FALSE],
                       n_inner, max_outer, tol, FALSE, accelerate)
    nat <- run$native
    held <- bin_features(z[out, , drop = FALSE], grid = std)$bin_index
    pl <- predictlogsum(as.numeric(tissue[out]) - 1, grid$group_label, K,
                        held, nat$fs_binned, nat$a)
    log_z <- .zephor_log_norm(nat$fs_binned, setup)
    m <- pl$f + log(.zephor_prop(nat$a))[
      as.integer(tissue[out]), , drop = FALSE] - rep(log_z, each = sum(out))
    ll[out] <- .zephor_lse_rows(m)
    if (keep) post[out, ] <- exp(m - ll[out])
  }
  if (keep) list(ll = ll + shift, memberships = post) else ll + shift
}

# Fits every count and steps up through them: a class is added while the
# held-out log-likelihood (5-fold over the items, the same folds for every
# count) of the larger count beats the count before by more than the noise
# of that difference. Out of sample, a class split into overlapping
# sub-modes still scores a little better, as a kernel density of more
# components would, so the largest score runs off; what tells a class from
# a sub-mode is whether its gain stands out of the items' spread. The
# counts are compared on the same items, so the noise is that of the
# paired per-item differences (sqrt(m) times their spread), much smaller
# than that of either total, whose spread between items cancels. The
# threshold holds the chance of adding even one class for noise at 5% over
# the steps tried. ICL, BIC and AIC of the in-sample fits are kept in the
# table beside it.
.zephor_select <- function(counts, x, tissue, groups, bins, bandwidth, alpha,
                           init, n_inner, max_outer, tol, n_starts, verbose,
                           call, t_start, accelerate = FALSE,
                           rotate = NULL, shares = FALSE) {
  if (!(is.character(init) && length(init) == 1L &&
        init %in% c("auto", "gmm", "kmeans", "sphered", "random")))
    stop(paste("with several counts in n_classes, init must be \"gmm\",",
               "\"kmeans\", \"sphered\" or \"random\" (or \"auto\", the",
               "mixture for every count; a given start fixes the count)"),
         call. = FALSE)
  own <- identical(init, "auto") && identical(.zephor_select_auto, "own")
  if (identical(init, "auto") && identical(.zephor_select_auto, "gmm"))
    init <- "gmm"
  # The shared rotation and grouping come from a start of the middle count.
  init_mid <- if (identical(init, "auto")) "gmm" else init
  mid <- counts[ceiling(length(counts) / 2)]
  start_choice <- NULL
  if (identical(init, "auto") && identical(.zephor_select_auto, "once")) {
    at <- switch(.zephor_select_auto_at, mid = mid,
                 first = max(2L, counts[1L]), .zephor_select_auto_at)
    kind <- .zephor_choose_start(x, tissue, at, groups, rotate, bins,
                                 bandwidth, alpha, n_inner, verbose)
    start_choice <- attr(kind, "table")
    init <- init_mid <- as.vector(kind)
  }
  if (!is.numeric(alpha) || length(alpha) != 1L)
    stop("with several counts in n_classes, alpha must be one number",
         call. = FALSE)
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose))
    stop("verbose must be TRUE or FALSE", call. = FALSE)
  # One grouping for every count, so that their likelihoods compare: the
  # one of the middle count's start.
  grouping <- NULL
  groups_own <- groups
  rotate_own <- rotate
  rotate <- .zephor_check_rotate(rotate, x, groups, bandwidth)
  p0 <- NULL
  if (own) {
    # Every count is fitted as zephor(x, tissue, K) alone would be.
  } else if (isTRUE(rotate) && ncol(x) >= 2L) {
    # One rotation for every count too, from the middle count's start.
    sc <- .zephor_scaling(x)
    z <- .zephor_standardise(x, sc)
    p0 <- .zephor_start(init_mid, init_mid, z, mid)
    rotate <- .zephor_rotation(z, sc, if (mid > 1L)
      max.col(t(p0), ties.method = "first"), colnames(x))
  }
  if (!own && identical(groups, "auto")) {
    y <- if (is.list(rotate)) .zephor_rotate_items(x, rotate) else x
    z <- .zephor_standardise(y, .zephor_scaling(y))
    if (is.null(p0)) p0 <- .zephor_start(init_mid, init_mid, z, mid)
    auto <- .zephor_auto_groups(z, if (mid > 1L)
      max.col(t(p0), ties.method = "first"), shape = is.list(rotate))
    groups <- structure(auto$groups, kernel_r = auto$kernel_r)
    grouping <- auto$table
    if (verbose)
      cat(if (nrow(grouping)) sprintf("groups = \"auto\": %s paired\n",
                                      paste(grouping$group, collapse = ", "))
          else sprintf("groups = \"auto\": every %s its own group\n",
                       if (is.list(rotate)) "axis" else "feature"))
  }
  # The same folds for every count, so that their scores compare item by
  # item.
  fold <- .zephor_folds(tissue, .zephor_select_folds)
  if (own) {
    groups <- groups_own
    rotate <- rotate_own
  }
  fit_count <- function(K, start = init) withCallingHandlers(
    zephor(x, tissue, K, groups = groups, rotate = rotate, bins = bins,
           bandwidth = bandwidth, alpha = alpha, init = start,
           n_inner = n_inner, max_outer = max_outer, tol = tol,
           n_starts = if (!is.character(start)) 1L else if (is.null(n_starts))
             .zephor_auto_n_starts(nrow(x), K, start,
                                   .zephor_select_starts_budget) else n_starts,
           verbose = FALSE, accelerate = accelerate, shares = shares),
    warning = function(w) {
      # Non-convergence is in the table; the chosen fit's is said below.
      if (grepl("max_outer", conditionMessage(w)))
        invokeRestart("muffleWarning")
    })
  # The items as the fits see them (rotated, standardised), on which the
  # class to split is found and split.
  z_split <- NULL
  if (.zephor_select_nested != "none") {
    y <- if (is.list(rotate)) .zephor_rotate_items(x, rotate) else x
    z_split <- .zephor_standardise(y, .zephor_scaling(y))
    y <- NULL
  }
  z_step <- .zephor_select_z(length(counts))
  rows <- vector("list", length(counts))
  prev <- NULL
  prev_fit <- NULL
  # The chosen fit is kept as it is fitted: the step rule has chosen it once
  # a step fails, and a nested fit could not be redrawn from a seed alone.
  best <- NULL
  stepping <- TRUE
  for (i in seq_along(counts)) {
    K <- counts[i]
    t0 <- proc.time()[["elapsed"]]
    nest <- !is.null(z_split) && !is.null(prev_fit) && K > 1L
    fit <- if (!nest || .zephor_select_nested == "best") fit_count(K)
    start <- if (!is.null(fit)) fit$settings$init
    if (nest) {
      # Starts nested in the count before: its fit with a class split in
      # two (fits from unrelated starts are separate local optima). The fit
      # with the better log-likelihood is kept, as among n_starts.
      n_split <- min(.zephor_select_splits, ncol(prev_fit$memberships))
      for (r in seq_len(n_split)) {
        q <- .zephor_split_class(prev_fit$memberships, z_split, r)
        while (ncol(q) < K) q <- .zephor_split_class(q, z_split)
        alt <- fit_count(K, unname(q))
        if (is.null(fit) || alt$objective > fit$objective) {
          fit <- alt
          start <- "split"
        }
        alt <- NULL
      }
    }
    ho <- .zephor_heldout(fit, x, tissue, fold, n_inner,
                          min(max_outer, .zephor_select_fold_outer), tol,
                          accelerate)
    # The same items are held out for every count (the same folds).
    d <- if (!is.null(prev)) (ho - prev)[!is.na(ho)]
    prev <- ho
    ho <- ho[!is.na(ho)]
    ll <- fit$objective
    n <- fit$n_items
    ent <- .zephor_entropy(fit$memberships)
    sub <- .zephor_submode(fit$memberships, tissue)
    bic <- -2 * ll + fit$df * log(n)
    rows[[i]] <- data.frame(n_classes = K, logLik = ll, df = fit$df,
                            AIC = -2 * ll + 2 * fit$df, BIC = bic,
                            entropy = ent, ICL = bic + 2 * ent,
                            heldout = sum(ho),
                            heldout_se = if (length(ho) > 1L)
                              stats::sd(ho) * sqrt(length(ho)) else 0,
                            gain = if (is.null(d)) NA_real_ else sum(d),
                            gain_se = if (length(d) > 1L)
                              stats::sd(d) * sqrt(length(d)) else NA_real_,
                            overlap = sub[["overlap"]],
                            tissue_spread = sub[["spread"]],
                            start = start,
                            converged = fit$converged,
                            iterations = fit$iterations,
                            seconds = proc.time()[["elapsed"]] - t0)
    if (stepping && (i == 1L || .zephor_select_step(
      c(NA, rows[[i]]$gain), c(NA, rows[[i]]$gain_se), z_step,
      c(NA, .zephor_submode_veto(sub[["overlap"]], sub[["spread"]]))) == 2L))
      best <- fit else stepping <- FALSE
    if (!is.null(z_split)) prev_fit <- fit
    fit <- NULL
    if (verbose)
      cat(sprintf("n_classes %2d: logLik %.6g, df %.1f, held-out %.6g%s%s\n",
                  K, ll, rows[[i]]$df, rows[[i]]$heldout,
                  if (is.null(d)) "" else sprintf(" (gain %.3g, se %.3g)",
                                                  rows[[i]]$gain,
                                                  rows[[i]]$gain_se),
                  if (rows[[i]]$converged) "" else " (not converged)"))
  }
  prev_fit <- NULL
  table <- do.call(rbind, rows)
  pick <- .zephor_select_step(table$gain, table$gain_se, z_step,
                              .zephor_submode_veto(table$overlap,
                                                   table$tissue_spread))
  table$chosen <- seq_len(nrow(table)) == pick
  if (!best$converged && tol > 0)
    warning(sprintf(paste("the chosen fit (%d classes) stopped at max_outer =",
                          "%d outer iterations without converging"),
                    length(best$classes), max_outer), call. = FALSE)
  best$selection <- table
  if (!is.null(grouping)) best$grouping <- grouping
  if (!is.null(start_choice)) best$start_choice <- start_choice
  best$call <- call
  best$timings$total <- proc.time()[["elapsed"]] - t_start
  best
}

# One line for print(): the count chosen and how.
.zephor_selection_line <- function(x) {
  tab <- x$selection
  if (is.null(tab$heldout))
    return(sprintf("classes: %d of %s, chosen by ICL", length(x$classes),
                   .zephor_count_range(tab$n_classes)))
  if (is.null(tab$gain_se))
    return(sprintf(paste("classes: %d of %s, the fewest within 2 standard",
                         "errors of the best held-out log-likelihood (%d)"),
                   length(x$classes), .zephor_count_range(tab$n_classes),
                   tab$n_classes[which.max(tab$heldout)]))
  line <- sprintf(paste("classes: %d of %s, the last count whose held-out",
                        "log-likelihood gain over the one before exceeded %.2f",
                        "standard errors"),
                  length(x$classes), .zephor_count_range(tab$n_classes),
                  .zephor_select_z(nrow(tab)))
  # Say so when the next count was refused although its gain stood out.
  nxt <- which(tab$chosen) + 1L
  if (!is.null(tab$overlap) && length(nxt) == 1L && nxt <= nrow(tab) &&
      isTRUE(tab$gain[nxt] > .zephor_select_z(nrow(tab)) * tab$gain_se[nxt]) &&
      isTRUE(.zephor_submode_veto(tab$overlap[nxt], tab$tissue_spread[nxt])))
    line <- sprintf(paste("%s; %d was refused: two of its classes look like",
                          "one class's two modes (overlap %.2f, spread over",
                          "the tissues %.2f)"), line, tab$n_classes[nxt],
                    tab$overlap[nxt], tab$tissue_spread[nxt])
  line
}

.zephor_count_range <- function(k) {
  if (length(k) > 2L && all(diff(k) == 1L)) sprintf("%d:%d", k[1], k[length(k)])
  else paste(k, collapse = ", ")
}

# plot(fit, type = "selection"): every count's -2 x held-out log-likelihood,
# and beside every count after the first the level that it had to get below
# to be taken (the count before's, less z standard errors of the gain), BIC
# and ICL for reference; the chosen count ringed, a count refused as
# sub-modes boxed, counts whose fit did not converge crossed. (A table of a fit saved by an older version draws as
# that version chose: without held-out scores by ICL, without gains by the
# best held-out score less two standard errors.)
.zephor_plot_selection <- function(x, ...) {
  tab <- x$selection
  if (is.null(tab))
    stop(paste("this fit has no selection table: fit with several counts,",
               "e.g. n_classes = 2:12"), call. = FALSE)
  dots <- list(...)
  held <- !is.null(tab$heldout)
  step <- held && !is.null(tab$gain_se)
  main_y <- if (held) -2 * tab$heldout else tab$ICL
  k_at <- tab$n_classes
  lev <- NULL
  if (step) {
    z <- .zephor_select_z(nrow(tab))
    lev <- c(NA, -2 * (utils::head(tab$heldout, -1L) + z * tab$gain_se[-1L]))
  }
  err <- if (held && !step) 2 * tab$heldout_se else 0
  line <- if (held && !step) -2 * (max(tab$heldout) - 2 *
                                     tab$heldout_se[which.max(tab$heldout)])
  # Room above the panel for the legend, off the curves.
  op <- graphics::par(mar = c(4.5, 4.5, 6, 1))
  on.exit(graphics::par(op))
  ylim <- range(c(main_y - err, main_y + err, lev, tab$ICL, tab$BIC),
                finite = TRUE)
  args <- utils::modifyList(list(
    x = k_at, y = main_y, type = "b", pch = 19, ylim = ylim,
    xlab = "number of classes", ylab = "criterion (smaller is better)",
    main = "Choice of the number of classes", xaxt = "n"), dots)
  do.call(graphics::plot, args)
  graphics::axis(1, at = k_at)
  if (step) {
    ok <- is.finite(lev)
    graphics::segments(k_at[ok] - 0.3, lev[ok], k_at[ok] + 0.3, lev[ok],
                       col = "firebrick", lwd = 2)
  }
  if (held && !step) {
    ok <- err > 0
    if (any(ok))
      graphics::arrows(k_at[ok], main_y[ok] - err[ok], k_at[ok],
                       main_y[ok] + err[ok], angle = 90, code = 3,
                       length = 0.03)
    graphics::abline(h = line, lty = 3, col = "firebrick")
  }
  if (held)
    graphics::lines(k_at, tab$ICL, type = "b", pch = 2, lty = 2,
                    col = "grey60")
  graphics::lines(k_at, tab$BIC, type = "b", pch = 1, lty = 2,
                  col = "grey40")
  k <- which(tab$chosen)
  graphics::points(k_at[k], main_y[k], pch = 1, cex = 2.5, lwd = 2,
                   col = "firebrick")
  bad <- !tab$converged
  if (any(bad))
    graphics::points(k_at[bad], main_y[bad], pch = 4, cex = 1.5)
  # Counts whose gain passed but whose top pair was refused as sub-modes.
  refused <- if (step && !is.null(tab$overlap))
    .zephor_submode_veto(tab$overlap, tab$tissue_spread) &
      !is.na(tab$gain) & !is.na(tab$gain_se) & tab$gain > z * tab$gain_se
  refused <- !is.null(refused) & refused %in% TRUE
  if (any(refused))
    graphics::points(k_at[refused], main_y[refused], pch = 0, cex = 2,
                     col = "firebrick")
  leg <- if (step) list(
    legend = c("-2 x held-out logLik (chosen by)",
               sprintf("level to pass (z = %.2f)", z),
               "BIC", "ICL", "chosen"),
    pch = c(19, NA, 1, 2, 1), lty = c(1, 1, 2, 2, NA),
    lwd = c(1, 2, 1, 1, 1),
    col = c("black", "firebrick", "grey40", "grey60", "firebrick")) else
    if (held) list(
    legend = c("-2 x held-out logLik (chosen by), +/- 1 se", "best + 2 se",
               "BIC", "ICL", "chosen"),
    pch = c(19, NA, 1, 2, 1), lty = c(1, 3, 2, 2, NA), lwd = rep(1, 5),
    col = c("black", "firebrick", "grey40", "grey60", "firebrick")) else
    list(legend = c("ICL (chosen by)", "BIC", "chosen"), pch = c(19, 1, 1),
         lty = c(1, 2, NA), lwd = rep(1, 3),
         col = c("black", "grey40", "firebrick"))
  # A key for marks only (no line).
  mark <- function(leg, legend, pch, col) {
    leg$legend <- c(leg$legend, legend)
    leg$pch <- c(leg$pch, pch)
    leg$lty <- c(leg$lty, NA)
    leg$lwd <- c(leg$lwd, 1)
    leg$col <- c(leg$col, col)
    leg
  }
  if (any(refused)) leg <- mark(leg, "refused: sub-modes", 0, "firebrick")
  if (any(bad)) leg <- mark(leg, "not converged", 4, "black")
  graphics::legend("top", inset = c(0, -0.1), xpd = NA, ncol = 3,
                   bty = "n", cex = 0.75, legend = leg$legend, pch = leg$pch,
                   lty = leg$lty, lwd = leg$lwd, col = leg$col)
  invisible(x)
}
