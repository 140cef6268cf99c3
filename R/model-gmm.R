# init = "gmm": the start from a Gaussian mixture fitted by a few EM
# iterations, itself started from the k-means classes.
#
# k-means sees spherical clusters only: classes that lie side by side across
# a correlated ridge are cut along the ridge, and the kernel fit does not
# leave such a start. A mixture with a covariance per class follows the
# ridge. It runs on a standardised random subsample of at most
# .zephor_gmm_sample items (EM costs p^2 per item, class and iteration, and
# the start needs only the classes' rough shapes), then every item gets its
# posterior under the fitted mixture. Each class's covariance is shrunk
# towards a floor (.zephor_gmm_ridge on the standardised scale, plus a
# pull towards the pooled variances for small classes), so that a class on
# a few duplicated rows or a constant feature never makes it singular.
# Beyond .zephor_gmm_full features the covariances are diagonal: a full
# one would cost p^2 per item and class and needs many items per class.

.zephor_gmm_iter <- 50L
.zephor_gmm_sample <- 5000L
.zephor_gmm_tol <- 1e-6
.zephor_gmm_ridge <- 1e-3
.zephor_gmm_full <- 15L
.zephor_gmm_trial <- 10L
.zephor_gmm_starts <- 4L
# EM from k-means lands in a different local optimum from run to run, and
# on the panel's small real sets (iris, oliveoil) the kernel fit stays in
# the basin its start chose. More random k-means starts are tried as long
# as their trial EM costs at most .zephor_gmm_budget (items x classes x
# features^2 x trial iterations, summed over the starts), up to
# .zephor_gmm_starts_max: on a subsample of 5000 items of 12 features and
# 10 classes that is the 4 starts above, on the panel's sets 20.
.zephor_gmm_budget <- 6e7
.zephor_gmm_starts_max <- 20L
.zephor_gmm_prior <- 1

# At most max_iter EM iterations (natively) from the memberships r (classes
# x items) of the standardised items zs, whose pooled variances are given;
# returns the last memberships r, their log-likelihood loglik, the
# iterations run iter, whether the likelihood settled (done), and fit, the
# mixture of the last memberships. With r a list of such starts, a list of
# their results (the starts run side by side, with the same values).
.zephor_gmm_em <- function(zs, r, pooled, full, max_iter)
  .Call(ZEPHOR_mixture_em, zs, r, pooled, full, as.integer(max_iter),
        .zephor_gmm_tol, .zephor_gmm_prior, .zephor_gmm_ridge)

# The trial EMs of the mixture's starts (a list of .zephor_gmm_em's
# results) from the k-means drawn for them (.zephor_km_draw; NULL for one
# that failed, which starts from the labels cl instead, or from the first
# start's classes where cl is NULL), each start from the hard memberships
# of its k-means run of the smallest total. All runs, then all EMs,
# natively side by side in one call.
.zephor_gmm_trials <- function(zs, draws, cl, n_classes, pooled, full) {
  live <- !vapply(draws, is.null, logical(1))
  group <- ifelse(live, cumsum(live) - 1L, if (is.null(cl)) 0L else -1L)
  .Call(ZEPHOR_mixture_trials, zs, lapply(draws[live], `[[`, "x"),
        lapply(draws[live], `[[`, "sets"), as.integer(n_classes),
        as.integer(group), if (!is.null(cl)) as.integer(cl), pooled, full,
        50L, as.integer(.zephor_gmm_trial), .zephor_gmm_tol,
        .zephor_gmm_prior, .zephor_gmm_ridge)
}

# The mixture start model of the items x (standardised by the fit): the
# mixture, fitted on a subsample and started from its k-means classes, and
# the subsample's centre and spread in which it lives.
.zephor_gmm <- function(x, n_classes, verbose) {
  n <- nrow(x)
  t0 <- proc.time()[["elapsed"]]
  rows <- if (n > .zephor_gmm_sample)
    sort(sample.int(n, .zephor_gmm_sample)) else seq_len(n)
  zs <- x[rows, , drop = FALSE]
  centre <- colMeans(zs)
  # sd(), var() and cov() of the columns natively, with their bits.
  spread <- if (nrow(zs) >= 2L && is.double(zs))
    stats::setNames(.Call(ZEPHOR_column_sds, zs), colnames(zs)) else
    apply(zs, 2L, stats::sd)
  use <- which(is.finite(spread) & spread > 0)
  # Nothing tells the items apart: the k-means start would fail too, so
  # the classes are dealt at random.
  if (!length(use)) return(list(deal = TRUE))
  # scale()'s values, column by column, without its sweeps.
  zs <- zs[, use, drop = FALSE]
  for (j in seq_along(use))
    zs[, j] <- (zs[, j] - centre[use[j]]) / spread[use[j]]
  # The k-means classes of the subsample; with fewer distinct rows than
  # classes k-means refuses, and the surplus classes start at random.
  # (k-means may warn that it did not settle: it only starts EM here.)
  # Every k-means below is drawn here in the order of the code, and all
  # their runs are made natively side by side at the end
  # (.zephor_gmm_trials).
  first <- if (n_classes < nrow(zs)) tryCatch(
    .zephor_km_draw(zs, n_classes, 5L), error = function(e) NULL)
  cl <- if (n_classes >= nrow(zs)) seq_len(nrow(zs)) else if (is.null(first)) {
      u <- unique(zs)
      k <- min(nrow(u), n_classes)
      lab <- if (k > 1L) stats::kmeans(zs, u[seq_len(k), , drop = FALSE],
                                       iter.max = 50L)$cluster else
        rep.int(1L, nrow(zs))
      if (k < n_classes) {
        extra <- sample.int(nrow(zs), n_classes - k)
        lab[extra] <- k + seq_len(n_classes - k)
      }
      lab
    }
  full <- length(use) <= .zephor_gmm_full
  # The covariances also sphere the items below (NULL where some value is
  # not finite); without them (diagonal), the variances alone.
  cv <- if (full && nrow(zs) >= 2L && length(use) > 1L)
    .Call(ZEPHOR_covariances, zs, FALSE)
  pooled <- if (is.null(cv)) apply(zs, 2L, stats::var) else
    stats::setNames(diag(cv), colnames(zs))
  pooled[!is.finite(pooled)] <- 0
  # EM finds a local optimum near its start, so it also runs from k-means
  # on the sphered items (whitened by the overall covariance: classes apart
  # across a narrow ridge are far apart there, where plain k-means cuts
  # along the ridge) and from a few k-means solutions of one random start
  # each, and keeps the mixture of the highest likelihood. A k-means that
  # fails starts from the first one's classes instead (NULL below).
  runs <- list(first)
  if (full && length(use) > 1L) runs[[2L]] <- tryCatch({
    if (is.null(cv)) cv <- stats::cov(zs)
    w <- zs %*% solve(chol(cv + diag(.zephor_gmm_ridge, length(use))))
    .zephor_km_draw(w, n_classes, 5L)
  }, error = function(e) NULL)
  for (i in seq_len(.zephor_gmm_n_starts(nrow(zs), n_classes, length(use)) -
                    1L)) runs[[length(runs) + 1L]] <- tryCatch(
    .zephor_km_draw(zs, n_classes, 1L), error = function(e) NULL)
  # Each start gets a few iterations, and only the best goes on.
  best <- NULL
  trials <- .zephor_gmm_trials(zs, runs, cl, n_classes, pooled, full)
  for (em in trials)
    if (is.null(best) || em$loglik > best$loglik) best <- em
  trials <- NULL
  iter <- best$iter
  if (!best$done) {
    best <- .zephor_gmm_em(zs, best$r, pooled, full,
                           .zephor_gmm_iter - .zephor_gmm_trial)
    iter <- iter + best$iter
  }
  fit <- best$fit
  if (verbose && n > .zephor_gmm_sample)
    cat(sprintf(paste("start: Gaussian mixture (%s covariances, %d EM",
                      "iterations) on %s items: %s\n"),
                if (full) "full" else "diagonal", iter,
                format(nrow(zs), big.mark = ","),
                .zephor_seconds(proc.time()[["elapsed"]] - t0)))
  list(deal = FALSE, fit = fit, centre = centre, spread = spread, use = use)
}

# The centres of stats::kmeans(x, k, nstart = nstart) (k of at least 2),
# drawn as it draws them, with its errors at the same points of the random
# stream: a list of x and the sets of centres (k x features x nstart).
.zephor_km_draw <- function(x, k, nstart) {
  m <- nrow(x)
  if (nstart == 1L) centers <- x[sample.int(m, k), , drop = FALSE]
  if (nstart >= 2L || any(duplicated(centers))) {
    # The rows unique(x) keeps (the items have no NaN), drawn from by
    # their numbers rather than from a copy of them.
    cn <- .Call(ZEPHOR_unique_rows, x)
    mm <- length(cn)
    if (mm < k) stop(gettext("more cluster centers than distinct data points.",
                             domain = "R-stats"), call. = FALSE)
    centers <- x[cn[sample.int(mm, k)], , drop = FALSE]
  }
  if (k < 2L || k >= m)
    stop(gettext("number of cluster centres must lie between 1 and nrow(x)",
                 domain = "R-stats"), call. = FALSE)
  sets <- array(0, c(k, ncol(x), nstart))
  for (i in seq_len(nstart)) {
    if (i > 1L) centers <- x[cn[sample.int(mm, k)], , drop = FALSE]
    # A cluster can be empty after the first assignment only where two
    # centres are at distance 0 (each centre is an item, which goes to it
    # otherwise): only then is the assignment itself tried.
    if (any(stats::dist(centers) == 0) &&
        .Call(ZEPHOR_kmeans, x, centers, 50L, TRUE))
      stop(gettext("empty cluster: try a better set of initial centers",
                   domain = "R-stats"), call. = FALSE)
    sets[, , i] <- centers
  }
  list(x = x, sets = sets)
}

# Every k-means drawn by .zephor_km_draw (a list; NULL for one that
# failed, kept NULL) as stats::kmeans() ends it: the cluster and centers of
# the run of the smallest total within sum of squares (the first of equal
# ones), and the fault (ifault) of every run. All runs are made in one
# native call, side by side, also those on other items of the same size
# (the sphered ones of the mixture's start).
.zephor_km_run <- function(draws, x, iter_max) {
  out <- vector("list", length(draws))
  live <- which(!vapply(draws, is.null, logical(1)))
  same <- vapply(draws[live], function(d) identical(dim(d$x), dim(x)),
                 logical(1))
  calls <- c(list(live[same]), as.list(live[!same]))
  for (part in calls[lengths(calls) > 0L]) {
    sets <- lapply(draws[part], `[[`, "sets")
    n_runs <- vapply(sets, function(s) dim(s)[3L], 1)
    d <- dim(sets[[1L]])
    res <- .Call(ZEPHOR_kmeans, lapply(draws[part], `[[`, "x"), sets,
                 as.integer(iter_max), FALSE)
    if (any(res$fault %in% c(1L, 3L)))
      stop("internal error: a k-means run of the start failed", call. = FALSE)
    at <- 0L
    for (j in seq_along(part)) {
      s <- at + seq_len(n_runs[j])
      best <- s[1L]
      for (r in s[-1L]) if (res$total[r] < res$total[best]) best <- r
      out[[part[j]]] <- list(cluster = res$cluster[, best],
                             centers = matrix(res$centers[, , best], d[1L]),
                             fault = res$fault[s])
      at <- at + n_runs[j]
    }
  }
  out
}

# stats::kmeans(x, k, nstart = nstart, iter.max = iter_max)'s cluster and
# centers, its warnings included (its errors are those of the draws), with
# the runs made natively side by side.
.zephor_km_fit <- function(x, k, nstart, iter_max) {
  km <- .zephor_km_run(list(.zephor_km_draw(x, k, nstart)), x, iter_max)[[1L]]
  for (f in km$fault) {
    if (f == 2L)
      warning(sprintf(ngettext(iter_max, "did not converge in %d iteration",
                               "did not converge in %d iterations",
                               domain = "R-stats"), iter_max),
              call. = FALSE, domain = NA)
    if (f == 4L)
      warning(gettextf("Quick-TRANSfer stage steps exceeded maximum (= %d)",
                       as.integer(min(.Machine$integer.max, 50 * nrow(x))),
                       domain = "R-stats"), call. = FALSE)
  }
  dimnames(km$centers) <- list(seq_len(k), colnames(x))
  km[c("cluster", "centers")]
}

# Random k-means starts of the mixture on n items of p features.
.zephor_gmm_n_starts <- function(n, n_classes, p) {
  each <- as.numeric(n) * n_classes * p^2 * .zephor_gmm_trial
  as.integer(max(.zephor_gmm_starts,
                 min(.zephor_gmm_starts_max, floor(.zephor_gmm_budget / each))))
}

# Start memberships (classes x items) of the items x under a mixture start
# model: every item's posterior, softened like the k-means start so that no
# class starts empty or certain. With a scaling, x holds the items in the
# user's units and is standardised on the way.
.zephor_gmm_apply <- function(model, x, n_classes, scaling = NULL) {
  if (model$deal)
    return(.zephor_soften(sample.int(n_classes, nrow(x), replace = TRUE),
                          n_classes))
  use <- model$use
  .Call(ZEPHOR_mixture_start, x, scaling$centre, scaling$scale,
        as.integer(use), as.double(model$centre[use]),
        as.double(model$spread[use]), model$fit, 0.7)
}
