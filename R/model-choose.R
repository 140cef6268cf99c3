# init = "auto": the kind of start chosen by a short trial of the kernel fit.
#
# The kernel fit stays in the basin its start chose, and with a rotation the
# axes themselves come from the start's classes, so a poor start costs
# twice. No one kind of start is best on the panel: the Gaussian mixture
# recovers the gated cytometry populations and ais, k-means some iris
# splits, and k-means on the sphered features the crabs (species and sexes
# that differ by the direction of their size axis), where the mixture start
# gives an ARI of 0.33 and the sphered one 0.70. Every kind is therefore
# fitted for .zephor_choose_trial outer iterations, each with its own
# rotation and groups, and the objectives compared: on the panel the trial's
# ranking is the converged fits' ranking. The mixture is kept unless another
# kind is higher by more than .zephor_choose_margin nats per item: a
# different rotation and grid alone move the log-likelihood of the same
# classes by up to about 0.03 per item (cytometry), while the crabs' better
# start is higher by 0.3 to 0.6.
#
# Every trial starts from the same random state, and the full fit then
# starts from it again, so a fit that keeps the mixture is the very fit of
# init = "gmm". Beyond .zephor_choose_sample items the trials run on a
# random subsample of that many, so that a large fit pays for small fits
# only.

.zephor_choose_kinds <- c("gmm", "kmeans", "sphered")
.zephor_choose_trial <- 5L
.zephor_choose_margin <- 0.1
.zephor_choose_sample <- 2000L

# Set while the trials run: zephor() then returns a trial's objective as
# soon as its loop has run, without the result it would not use, and
# prepares the trials' common items once (prep).
.zephor_trial <- new.env(parent = emptyenv())
.zephor_trial$objective_only <- FALSE
.zephor_trial$prep <- NULL

# Whether init = "auto" runs its trials (else it is "gmm" at once).
.zephor_choose_trials <- function(x, n_classes, groups, rotate, bandwidth) {
  rot <- .zephor_check_rotate(rotate, x, groups, bandwidth)
  !(n_classes < 2L || ncol(x) < 2L || isFALSE(rot) ||
      identical(bandwidth, "cv"))
}

# The kind of start for init = "auto" (x checked, tissue a factor), with the
# trials' table as the attribute "table" (NULL where nothing was tried: one
# class, one feature, no rotation or bandwidth = "cv", where the mixture is
# the start). With a cluster the trials still run here, on the driver's
# items, so that the sharded fit starts as the fit without one.
.zephor_choose_start <- function(x, tissue, n_classes, groups, rotate, bins,
                                 bandwidth, alpha, n_inner, verbose = FALSE) {
  if (!.zephor_choose_trials(x, n_classes, groups, rotate, bandwidth))
    return("gmm")
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    stats::runif(1L)
  seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(assign(".Random.seed", seed, envir = globalenv()))
  rows <- if (nrow(x) > .zephor_choose_sample)
    sort(sample.int(nrow(x), .zephor_choose_sample)) else seq_len(nrow(x))
  xs <- x[rows, , drop = FALSE]
  ts <- droplevels(tissue[rows])
  .zephor_trial$objective_only <- TRUE
  on.exit({
    .zephor_trial$objective_only <- FALSE
    .zephor_trial$prep <- NULL
  }, add = TRUE)
  objective <- vapply(.zephor_choose_kinds, function(kind) {
    assign(".Random.seed", seed, envir = globalenv())
    # A kind that cannot start these items (k-means on fewer distinct rows
    # than classes, say) is left out. What a trial would say, the fit says
    # once itself.
    tryCatch(suppressWarnings(suppressMessages(
      zephor(xs, ts, n_classes, groups = groups, rotate = rotate, bins = bins,
             bandwidth = bandwidth, alpha = alpha, init = kind,
             n_inner = n_inner, max_outer = .zephor_choose_trial, tol = 0,
             n_starts = 1L, verbose = FALSE))) / length(rows),
      error = function(e) NA_real_)
  }, numeric(1))
  kind <- .zephor_choose_kind(objective)
  if (verbose)
    cat(sprintf("init = \"auto\": \"%s\" (trial log-likelihood per item: %s)\n",
                kind, paste(sprintf("%s %.3f", names(objective), objective),
                            collapse = ", ")))
  structure(kind, table = data.frame(
    init = .zephor_choose_kinds, objective = unname(objective),
    chosen = .zephor_choose_kinds == kind, stringsAsFactors = FALSE))
}

# The mixture unless another kind's trial objective (per item) is higher by
# more than the margin; the highest such kind then.
.zephor_choose_kind <- function(objective) {
  base <- objective[["gmm"]]
  best <- which.max(replace(objective, is.na(objective), -Inf))
  if (is.na(base) || objective[[best]] - base > .zephor_choose_margin)
    names(objective)[best] else "gmm"
}

# init = "sphered": k-means on the standardised features whitened by their
# overall covariance. Classes that lie side by side across a narrow ridge
# are far apart there, where plain k-means cuts along the ridge. z holds
# the standardised items the start is fitted on.
.zephor_sphered <- function(z, n_classes, verbose) {
  spread <- apply(z, 2L, stats::sd)
  use <- which(is.finite(spread) & spread > 0)
  if (length(use) < 1L)
    stop(sprintf(paste("init = \"sphered\" failed with %d classes: every",
                       "feature is constant; use init = \"random\""),
                 n_classes), call. = FALSE)
  # A small ridge keeps the whitening finite for collinear features.
  chol_c <- chol(stats::cov(z[, use, drop = FALSE]) +
                   diag(.zephor_gmm_ridge, length(use)))
  whiten <- backsolve(chol_c, diag(length(use)))
  w <- z[, use, drop = FALSE] %*% whiten
  km <- tryCatch(.zephor_kmeans(w, n_classes, verbose), error = function(e)
    stop(sub("init = \"kmeans\"", "init = \"sphered\"", conditionMessage(e),
             fixed = TRUE), call. = FALSE))
  list(use = use, whiten = whiten, kmeans = km, n = nrow(z))
}

# Start memberships (classes x items) of the items z under a sphered
# start; with a scaling, z holds the items in the user's units.
.zephor_sphered_apply <- function(model, z, n_classes, fitted = FALSE,
                                  scaling = NULL) {
  km <- model$kmeans
  if (fitted && !is.null(km$cluster) && length(km$cluster) == nrow(z))
    return(.zephor_soften(km$cluster, n_classes))
  use <- model$use
  zu <- z[, use, drop = FALSE]
  if (!is.null(scaling))
    zu <- (zu - rep(scaling$centre[use], each = nrow(zu))) /
      rep(scaling$scale[use], each = nrow(zu))
  w <- zu %*% model$whiten
  .zephor_soften(.zephor_nearest(w, km$centers, km$centre, km$spread, km$use),
                 n_classes)
}

# Kinds of start whose later starts are fitted to a resample of the items
# (random starts differ by themselves; given starts are not repeated).
.zephor_resample_kinds <- c("gmm", "kmeans", "sphered")
.zephor_starts_resample <- "boot"

# The items a later start is fitted to: a bootstrap sample (rows of z in
# their order). "half" (half of the items) and "all" (every start from all
# of them, as the starts were drawn before) are there for the bench.
.zephor_start_resample <- function(z) {
  n <- nrow(z)
  rows <- switch(.zephor_starts_resample,
    boot = sort(sample.int(n, n, replace = TRUE)),
    half = sort(sample.int(n, ceiling(n / 2))),
    seq_len(n))
  z[rows, , drop = FALSE]
}

# n_starts = NULL: the starts a fit gets. Extra starts cost about one start
# model each (the mixture, with its own k-means starts), so they are given
# where the fit is small: up to .zephor_starts_max starts while items x
# classes x starts stays within .zephor_starts_budget, one start beyond.
# Random starts keep one (their stream replays start by start), and a
# given start is the user's one start.
.zephor_starts_budget <- 48000
.zephor_starts_max <- 8L
.zephor_auto_n_starts <- function(n, n_classes, kind,
                                  budget = .zephor_starts_budget) {
  if (n_classes < 2L || !kind %in% c("auto", .zephor_resample_kinds))
    return(1L)
  as.integer(max(1, min(.zephor_starts_max,
                        floor(budget / (as.numeric(n) * n_classes)))))
}
