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
.zephor_gmm_prior <- 1

# Posterior class probabilities (items x classes) of a fitted mixture, for
# the standardised items z.
.zephor_gmm_post <- function(z, fit) {
  K <- length(fit$w)
  lp <- matrix(0, nrow(z), K)
  for (k in seq_len(K)) {
    d <- z - rep(fit$mu[k, ], each = nrow(z))
    if (fit$full) {
      R <- fit$chol[[k]]
      q <- d %*% backsolve(R, diag(ncol(z)))   # rows: R^-T d
      lp[, k] <- log(fit$w[k]) - sum(log(diag(R))) - 0.5 * rowSums(q^2)
    } else {
      v <- fit$var[k, ]
      lp[, k] <- log(fit$w[k]) - 0.5 * sum(log(v)) -
        0.5 * colSums(t(d^2) / v)
    }
  }
  m <- lp[cbind(seq_len(nrow(z)), max.col(lp, ties.method = "first"))]
  e <- exp(lp - m)
  list(post = e / rowSums(e), loglik = sum(m + log(rowSums(e))))
}

# One M step from the memberships r (items x classes).
.zephor_gmm_m <- function(z, r, full) {
  p <- ncol(z)
  nk <- colSums(r)
  K <- length(nk)
  pooled <- apply(z, 2L, stats::var)
  pooled[!is.finite(pooled)] <- 0
  w <- pmax(nk / sum(nk), 1e-8)
  w <- w / sum(w)
  mu <- matrix(0, K, p)
  chol_l <- vector("list", K)
  v <- matrix(0, K, p)
  # Shrinkage towards the pooled variances by p + 2 pseudo-items: a class of
  # few items is kept near the overall shape rather than collapsing.
  prior <- .zephor_gmm_prior
  for (k in seq_len(K)) {
    mu[k, ] <- if (nk[k] > 0) colSums(r[, k] * z) / nk[k] else colMeans(z)
    d <- z - rep(mu[k, ], each = nrow(z))
    if (full) {
      s <- crossprod(d * sqrt(r[, k]))
      s <- (s + prior * diag(pooled, p)) / (nk[k] + prior)
      diag(s) <- diag(s) + .zephor_gmm_ridge
      chol_l[[k]] <- chol(s)
    } else {
      s <- colSums(r[, k] * d^2)
      v[k, ] <- (s + prior * pooled) / (nk[k] + prior) + .zephor_gmm_ridge
    }
  }
  list(w = w, mu = mu, chol = chol_l, var = v, full = full)
}

# At most max_iter EM iterations from the memberships r (items x classes);
# returns the last memberships, their log-likelihood, the iterations run
# and whether the likelihood settled.
.zephor_gmm_em <- function(zs, r, full, max_iter) {
  ll_old <- -Inf
  done <- FALSE
  for (iter in seq_len(max_iter)) {
    e <- .zephor_gmm_post(zs, .zephor_gmm_m(zs, r, full))
    r <- e$post
    if (abs(e$loglik - ll_old) <= .zephor_gmm_tol * abs(e$loglik)) {
      done <- TRUE
      break
    }
    ll_old <- e$loglik
  }
  list(r = r, loglik = e$loglik, iter = iter, done = done)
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
  spread <- apply(zs, 2L, stats::sd)
  use <- which(is.finite(spread) & spread > 0)
  # Nothing tells the items apart: the k-means start would fail too, so
  # the classes are dealt at random.
  if (!length(use)) return(list(deal = TRUE))
  zs <- scale(zs[, use, drop = FALSE], centre[use], spread[use])
  # The k-means classes of the subsample; with fewer distinct rows than
  # classes k-means refuses, and the surplus classes start at random.
  # (k-means may warn that it did not settle: it only starts EM here.)
  cl <- if (n_classes >= nrow(zs)) seq_len(nrow(zs)) else tryCatch(
    suppressWarnings(stats::kmeans(zs, centers = n_classes, nstart = 5L,
                                   iter.max = 50L)$cluster),
    error = function(e) {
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
    })
  full <- length(use) <= .zephor_gmm_full
  # EM finds a local optimum near its start, so it also runs from k-means
  # on the sphered items (whitened by the overall covariance: classes apart
  # across a narrow ridge are far apart there, where plain k-means cuts
  # along the ridge) and from a few k-means solutions of one random start
  # each, and keeps the mixture of the highest likelihood.
  runs <- list(cl)
  if (full && length(use) > 1L) runs[[2L]] <- tryCatch({
    w <- zs %*% solve(chol(stats::cov(zs) + diag(.zephor_gmm_ridge,
                                                 length(use))))
    suppressWarnings(stats::kmeans(w, centers = n_classes, nstart = 5L,
                                   iter.max = 50L)$cluster)
  }, error = function(e) cl)
  for (i in seq_len(.zephor_gmm_starts - 1L)) runs[[length(runs) + 1L]] <- tryCatch(
    suppressWarnings(stats::kmeans(zs, centers = n_classes,
                                   iter.max = 50L)$cluster),
    error = function(e) cl)
  # Each start gets a few iterations, and only the best goes on.
  best <- NULL
  for (lab in runs) {
    r0 <- matrix(0, nrow(zs), n_classes)
    r0[cbind(seq_len(nrow(zs)), lab)] <- 1
    em <- .zephor_gmm_em(zs, r0, full, .zephor_gmm_trial)
    if (is.null(best) || em$loglik > best$loglik) best <- em
  }
  iter <- best$iter
  if (!best$done) {
    best <- .zephor_gmm_em(zs, best$r, full,
                           .zephor_gmm_iter - .zephor_gmm_trial)
    iter <- iter + best$iter
  }
  fit <- .zephor_gmm_m(zs, best$r, full)
  if (verbose && n > .zephor_gmm_sample)
    cat(sprintf(paste("start: Gaussian mixture (%s covariances, %d EM",
                      "iterations) on %s items: %s\n"),
                if (full) "full" else "diagonal", iter,
                format(nrow(zs), big.mark = ","),
                .zephor_seconds(proc.time()[["elapsed"]] - t0)))
  list(deal = FALSE, fit = fit, centre = centre, spread = spread, use = use)
}

# Start memberships (classes x items) of the items x under a mixture start
# model: every item's posterior, softened like the k-means start so that no
# class starts empty or certain.
.zephor_gmm_apply <- function(model, x, n_classes) {
  n <- nrow(x)
  if (model$deal)
    return(.zephor_soften(sample.int(n_classes, n, replace = TRUE), n_classes))
  use <- model$use
  std <- function(v)
    scale(v[, use, drop = FALSE], model$centre[use], model$spread[use])
  post <- if (n > .zephor_gmm_sample) {
    out <- matrix(0, n, n_classes)
    for (from in seq(1L, n, by = 65536L)) {
      i <- from:min(from + 65535L, n)
      out[i, ] <- .zephor_gmm_post(std(x[i, , drop = FALSE]), model$fit)$post
    }
    out
  } else .zephor_gmm_post(std(x), model$fit)$post
  0.7 * t(post) + 0.3 / n_classes
}
