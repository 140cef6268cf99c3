# Quality panel: how well zephor()'s defaults recover known classes and
# per-tissue proportions on labelled data, beside a Gaussian mixture
# (mclust::Mclust(G = K), its own model search) and k-means on standardised
# features, all in the same run.
#
#   Rscript bench/quality.R [--quick] [--seeds N] [--no-select] [--out FILE]
#                           [--args "list(alpha = 0.5)"] [--label NAME]
#                           [--sets iris,ais] [--tables FILE]
#                           [--criteria FILE] [--heldout FILE]
#                           [--mclust-select]
#
# --mclust-select: the Gaussian mixture also chooses its number of classes
# from 2:12 by its own criterion (mclust::Mclust(G = 2:12), BIC over its
# default models), reported beside zephor()'s choice (slow on the large sets).
# --quick: one seed. --args: extra arguments for every zephor() call (to
# compare settings side by side). --no-select: skip the n_classes = 2:12 fits.
# --eval: R code run after ZEPHOR is loaded (to try a different internal
# setting, e.g. "assignInNamespace('.zephor_bandwidth_scale', 2, 'ZEPHOR')").
# --label: the name of the zephor() column (to tell runs apart when their
# tables are joined). The data packages (sn, pdfCluster, cytometree, mclust;
# MASS ships with R) are installed when missing.
#
# Every set has tissues (natural or pseudo-samples of different class mixes)
# and one held-out tissue, a random 15% of the items (at least 20), scored by
# predict(fit, newdata, tissue = "new"). Reported per set and method (means
# over the seeds): ARI, accuracy after the best matching of classes,
# per-tissue proportion error (mean absolute error over tissues x classes,
# against the true shares of the tissue's items; for zephor() also of its
# composition, the tissues' mean memberships, as prop_comp, of its
# shares, the memberships under class densities of each class's own items,
# as prop_shares, and of its counted hard labels, as prop_hard), the
# held-out tissue's
# accuracy and proportion error, whether every fit converged, the fit time,
# the objective per item and the number of starts (n_starts = NULL gives
# small fits several; --args "list(n_starts = 1)" asks for one, and
# --eval "assignInNamespace('.zephor_starts_resample', 'all', 'ZEPHOR')"
# draws every start from all the items, as before resampling),
# the kind of start it began from (init = "auto" chooses it), and for
# zephor() the number of classes selected from 2:12. --tables
# stores every count's scores of those selections; --criteria instead
# stores, per set and seed, what other rules for the count need (see
# bench/criteria.R, which compares them) and skips everything else.
# --heldout stores, for every selection, each count's held-out score and
# memberships per item as the package computed them (same fits, same
# folds), so that bench/criteria.R --heldout can compare rules on them.
# Starts nested in the count before (see R/model-select.R) are run with
# --eval "assignInNamespace('.zephor_select_nested', 'best', 'ZEPHOR')"
# ('split' for the split alone; '.zephor_select_splits' for the number of
# classes tried for the split). The kind of start per count for a range
# (see .zephor_select_auto: 'shared', 'own' or 'once') and the step on the
# held-out gain alone, without refusing a sub-mode pair
# ('.zephor_select_submode', FALSE), are set the same way; the files of --heldout then also hold every count's
# memberships and the items' tissues, which bench/criteria.R needs for its
# sub-mode and merging rules.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default = NULL) {
  i <- match(name, args)
  if (is.na(i)) default else args[i + 1L]
}
quick <- "--quick" %in% args
n_seeds <- if (quick) 1L else as.integer(opt("--seeds", "5"))
do_select <- !("--no-select" %in% args)
mclust_select <- "--mclust-select" %in% args
out_file <- opt("--out", NULL)
label <- opt("--label", "zephor")
extra <- eval(parse(text = opt("--args", "list()")))
only_sets <- opt("--sets", NULL)
tables_file <- opt("--tables", NULL)   # every count's scores, as CSV
sel_tables <- list()
# --criteria FILE: for every set, seed and count of 2:12, what the candidate
# selection criteria need (RDS): the fit's log-likelihood, df, entropies,
# a 5-fold held-out log-likelihood per item and the start's Gaussian mixture.
criteria_file <- opt("--criteria", NULL)
crit_rows <- list()
heldout_file <- opt("--heldout", NULL)
heldout_runs <- list()

need <- c("sn", "pdfCluster", "cytometree", "mclust")
miss <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
if (length(miss)) {
  lib <- .libPaths()[1L]
  # The panel's sets often run as parallel processes: one installs at a time
  # (an atomic directory as the lock), and each looks again once it holds it.
  lock <- file.path(lib, ".zephor-quality-install.lock")
  while (!dir.create(lock, showWarnings = FALSE)) {
    # A lock left by a killed run is taken over after half an hour.
    age <- difftime(Sys.time(), file.mtime(lock), units = "mins")
    if (isTRUE(age > 30)) unlink(lock, recursive = TRUE) else Sys.sleep(1)
  }
  miss <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
  tryCatch(if (length(miss))
    utils::install.packages(miss, lib = lib,
                            repos = c(CRAN = "https://cloud.r-project.org")),
    finally = unlink(lock, recursive = TRUE))
}
suppressPackageStartupMessages({
  library(ZEPHOR)
  library(mclust)
})
if (!is.null(opt("--eval"))) eval(parse(text = opt("--eval")))
has_select <- tryCatch({
  # Older builds cannot take a range of class counts.
  is.function(get(".zephor_plot_selection", asNamespace("ZEPHOR")))
}, error = function(e) FALSE)

# ---- data sets ----------------------------------------------------------

# Pseudo-tissues: items of every class dealt to n_tissues tissues with
# shares drawn from a Dirichlet(2), so that the mixes differ.
pseudo_tissues <- function(truth, n_tissues) {
  truth <- factor(truth)
  w <- matrix(stats::rgamma(n_tissues * nlevels(truth), 2), n_tissues)
  tissue <- character(length(truth))
  for (k in seq_len(nlevels(truth))) {
    i <- which(truth == levels(truth)[k])
    tissue[i] <- sample(paste0("t", seq_len(n_tissues)), length(i),
                        replace = TRUE, prob = w[, k])
  }
  tissue
}

sim_shapes <- function(n = 2400) {
  # Three classes whose features are skewed, bimodal or heavy-tailed.
  cls <- sample(1:3, n, replace = TRUE, prob = c(0.45, 0.35, 0.2))
  f1 <- ifelse(cls == 1, rgamma(n, 2, 2), ifelse(cls == 2, 1.5 + rgamma(n, 2, 1), 4 + rt(n, 3)))
  f2 <- ifelse(cls == 1, rnorm(n, sample(c(-2, 2), n, TRUE), 0.5),
               ifelse(cls == 2, rnorm(n, 0, 0.6), 2.5 + rexp(n)))
  f3 <- ifelse(cls == 1, rt(n, 2) * 0.7, ifelse(cls == 2, 2 + rt(n, 3) * 0.5,
               rnorm(n, sample(c(-1.5, 2.5), n, TRUE), 0.4)))
  f4 <- ifelse(cls == 3, -exp(rnorm(n, 0, 0.5)), exp(rnorm(n, c(0, 0.8)[pmin(cls, 2)], 0.4)))
  list(x = cbind(f1, f2, f3, f4), truth = cls)
}

sim_corr <- function(n = 1500) {
  # Two feature pairs correlated 0.9 within every class, the classes apart
  # across the correlation (where the pair's spread is small), so that each
  # feature alone tells them apart poorly; one free feature.
  cls <- sample(1:3, n, replace = TRUE)
  mu <- rbind(c(0, 0, 0, 0, 0), c(0.8, -0.8, -0.8, 0.8, 0.5),
              c(-0.8, 0.8, -0.8, 0.8, -0.5))
  r <- matrix(c(1, 0.9, 0.9, 1), 2)
  z <- cbind(matrix(rnorm(2 * n), n) %*% chol(r),
             matrix(rnorm(2 * n), n) %*% chol(r), rnorm(n))
  x <- z + mu[cls, ]
  colnames(x) <- c("a1", "a2", "b1", "b2", "c")
  list(x = x, truth = cls)
}

sim_small <- function() {
  # Twenty tissues of 20 to 50 items, three classes over four features.
  n_t <- 20
  sizes <- sample(20:50, n_t, replace = TRUE)
  tissue <- rep(paste0("t", seq_len(n_t)), sizes)
  w <- matrix(rgamma(n_t * 3, 1.5), n_t)
  cls <- unlist(lapply(seq_len(n_t), function(t)
    sample(1:3, sizes[t], replace = TRUE, prob = w[t, ])))
  mu <- rbind(c(0, 0, 0, 0), c(2, 1.5, 0, -1), c(0, 2, 2, 1))
  x <- matrix(rnorm(length(cls) * 4), ncol = 4) + mu[cls, ]
  colnames(x) <- paste0("f", 1:4)
  list(x = x, truth = cls, tissue = tissue)
}

make_set <- function(name) {
  switch(name,
    ais = {
      d <- get(utils::data("ais", package = "sn", envir = environment()))
      list(x = d[, 3:13], truth = d$sex, tissue = as.character(d$sport))
    },
    oliveoil = {
      d <- get(utils::data("oliveoil", package = "pdfCluster",
                           envir = environment()))
      list(x = d[, 3:10], truth = d$region,
           tissue = as.character(d$macro.area))
    },
    iris = list(x = iris[, 1:4], truth = iris$Species,
                tissue = pseudo_tissues(iris$Species, 3)),
    crabs = {
      d <- MASS::crabs
      truth <- interaction(d$sp, d$sex)
      list(x = d[, 4:8], truth = truth, tissue = pseudo_tissues(truth, 4))
    },
    cytometry = {
      d <- get(utils::data("DLBCL", package = "cytometree",
                           envir = environment()))
      list(x = d[, 1:3], truth = d$label,
           tissue = pseudo_tissues(d$label, 5))
    },
    shapes = { s <- sim_shapes(); s$tissue <- pseudo_tissues(s$truth, 4); s },
    correlated = { s <- sim_corr(); s$tissue <- pseudo_tissues(s$truth, 4); s },
    small_tissues = sim_small())
}
sets <- c("ais", "oliveoil", "iris", "crabs", "cytometry", "shapes",
          "correlated", "small_tissues")
real <- c("ais", "oliveoil", "iris", "crabs", "cytometry")
# Seeds follow a set's place in the whole panel, so that a run of some sets
# gives the same data and fits as the full run.
all_sets <- sets
if (!is.null(only_sets)) sets <- intersect(sets, strsplit(only_sets, ",")[[1]])

# ---- measures -----------------------------------------------------------

script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
source(file.path(dirname(script_path), "measures.R"))  # ari()

# Fitted class of every true class (best total overlap), from hard labels.
matching <- function(est, truth, n_est) {
  p <- t(outer(est, seq_len(n_est), "==") + 0)
  match_classes(p, truth)
}

accuracy <- function(est, truth, perm) {
  truth <- factor(truth)
  hit <- perm[as.integer(truth)] == est
  mean(!is.na(hit) & hit)
}

# Mean absolute error of per-tissue proportions; est_prop is tissues x
# fitted classes (rows named by tissue).
prop_error <- function(est_prop, truth, tissue, perm) {
  truth <- factor(truth)
  tab <- table(factor(tissue, rownames(est_prop)), truth)
  true_prop <- tab / rowSums(tab)
  e <- est_prop[, perm, drop = FALSE]
  e[is.na(e)] <- 0
  mean(abs(e - true_prop))
}

count_prop <- function(est, tissue, n_est) {
  tab <- table(factor(tissue), factor(est, seq_len(n_est)))
  m <- unclass(tab / rowSums(tab))
  matrix(m, nrow(tab), dimnames = list(rownames(tab), NULL))
}

score <- function(est, truth, tissue, est_prop, new_est, new_truth,
                  new_prop, n_est) {
  perm <- matching(est, truth, n_est)
  c(ari = ari(est, truth), acc = accuracy(est, truth, perm),
    prop = prop_error(est_prop, truth, tissue, perm),
    new_acc = accuracy(new_est, new_truth, perm),
    new_prop = prop_error(new_prop, new_truth, rep("new", length(new_truth)),
                          perm))
}

# ---- methods ------------------------------------------------------------

run_zephor <- function(s, K) {
  t0 <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    do.call(zephor, c(list(s$x, s$tissue, K, verbose = FALSE),
                      # Older builds have no shares argument (and no shares).
                      if ("shares" %in% names(formals(zephor)))
                        list(shares = TRUE), extra)),
    warning = function(w) invokeRestart("muffleWarning"))
  tm <- proc.time()[["elapsed"]] - t0
  est <- as.integer(fit$class)
  new_est <- as.integer(suppressWarnings(predict(fit, s$new_x, tissue = "new",
                                new_tissues = TRUE)))
  new_prop <- suppressWarnings(predict(fit, s$new_x, tissue = "new",
                      type = "proportions",
                      new_tissues = TRUE))
  # Where the proportion error comes from: the same classes' mean
  # memberships per tissue (no prior) and their counted hard labels.
  perm <- matching(est, s$truth, K)
  soft <- rowsum(fit$memberships, as.character(s$tissue))
  soft <- soft[rownames(fit$proportions), , drop = FALSE] / rowSums(soft)
  c(score(est, s$truth, s$tissue, fit$proportions, new_est, s$new_truth,
          new_prop, K),
    prop_comp = prop_error(soft, s$truth, s$tissue, perm),
    # Older builds have no shares.
    prop_shares = if (is.null(fit$shares)) NA else
      prop_error(fit$shares[rownames(fit$proportions), , drop = FALSE],
                 s$truth, s$tissue, perm),
    prop_hard = prop_error(count_prop(est, s$tissue, K)[
      rownames(fit$proportions), , drop = FALSE], s$truth, s$tissue, perm),
    converged = fit$converged, iterations = fit$iterations, seconds = tm,
    # The objective per item: what a search for the optimum can raise.
    objective = fit$objective / nrow(s$x), n_starts = nrow(fit$starts),
    # The kind of start the fit began from (init = "auto" chooses one).
    start = match(fit$settings$init, start_kinds))
}
start_kinds <- c("gmm", "kmeans", "sphered", "random", "labels", "matrix")

# Runs expr from a seed of its own and gives the caller back its random
# state, so that the baselines see the same stream whatever zephor() drew
# before them, and zephor() the same whatever they drew.
with_seed <- function(seed, expr) {
  old <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  expr
}

run_mclust <- function(s, K) {
  t0 <- proc.time()[["elapsed"]]
  # Mclust draws its start's subsample from the random stream.
  m <- with_seed(s$base_seed + 1L, mclust::Mclust(s$x, G = K, verbose = FALSE))
  tm <- proc.time()[["elapsed"]] - t0
  if (is.null(m)) return(c(ari = NA, acc = NA, prop = NA, new_acc = NA,
                           new_prop = NA, prop_comp = NA, prop_shares = NA,
                           prop_hard = NA, converged = NA, iterations = NA,
                           seconds = tm, objective = NA, n_starts = NA,
                           start = NA))
  est <- m$classification
  new_est <- predict(m, s$new_x)$classification
  c(score(est, s$truth, s$tissue, count_prop(est, s$tissue, K), new_est,
          s$new_truth, count_prop(new_est, rep("new", length(new_est)), K), K),
    prop_comp = NA, prop_shares = NA, prop_hard = NA, converged = 1,
    iterations = NA, seconds = tm, objective = NA, n_starts = NA, start = NA)
}

# The Gaussian mixture's own choice of the number of classes, as a user of
# mclust would make it: its default models and BIC over 2:12.
run_mclust_select <- function(s) {
  t0 <- proc.time()[["elapsed"]]
  m <- with_seed(s$base_seed + 4L,
                 mclust::Mclust(s$x, G = 2:12, verbose = FALSE))
  c(selected = if (is.null(m)) NA else m$G,
    select_seconds = proc.time()[["elapsed"]] - t0)
}

run_kmeans <- function(s, K) {
  t0 <- proc.time()[["elapsed"]]
  ctr <- colMeans(s$x); sc <- apply(s$x, 2, stats::sd)
  z <- scale(s$x, ctr, sc)
  km <- with_seed(s$base_seed + 2L,
                  stats::kmeans(z, K, nstart = 10, iter.max = 100))
  tm <- proc.time()[["elapsed"]] - t0
  zn <- scale(s$new_x, ctr, sc)
  d2 <- sapply(seq_len(K), function(k) colSums((t(zn) - km$centers[k, ])^2))
  new_est <- max.col(-matrix(d2, nrow(zn)), ties.method = "first")
  est <- km$cluster
  c(score(est, s$truth, s$tissue, count_prop(est, s$tissue, K), new_est,
          s$new_truth, count_prop(new_est, rep("new", length(new_est)), K), K),
    prop_comp = NA, prop_shares = NA, prop_hard = NA, converged = 1,
    iterations = NA, seconds = tm, objective = NA, n_starts = NA, start = NA)
}

# Wraps the package's held-out scoring so that every count's per-item
# scores and memberships are kept (the selection itself is unchanged).
heldout_hook <- function(store) {
  ns <- asNamespace("ZEPHOR")
  orig <- ns$.zephor_heldout
  function(fit, x, tissue, fold, ...) {
    r <- orig(fit, x, tissue, fold, ..., keep = TRUE)
    store$runs[[length(store$runs) + 1L]] <- list(
      K = length(fit$classes), ll = r$ll, post = r$memberships,
      cls = max.col(fit$memberships, ties.method = "first"), fold = fold,
      memberships = fit$memberships, start = fit$settings$init)
    r$ll
  }
}

run_select <- function(s) {
  if (!has_select) return(c(selected = NA, select_seconds = NA))
  store <- new.env()
  store$runs <- list()
  if (!is.null(heldout_file)) {
    orig <- get(".zephor_heldout", asNamespace("ZEPHOR"))
    utils::assignInNamespace(".zephor_heldout", heldout_hook(store), "ZEPHOR")
    on.exit(utils::assignInNamespace(".zephor_heldout", orig, "ZEPHOR"))
  }
  t0 <- proc.time()[["elapsed"]]
  # Its own seed too, so that the selection does not move with what the
  # single fit drew.
  fit <- with_seed(s$base_seed + 3L, withCallingHandlers(
    do.call(zephor, c(list(s$x, s$tissue, 2:12, verbose = FALSE), extra)),
    warning = function(w) invokeRestart("muffleWarning")))
  if (!is.null(tables_file)) {
    tab <- data.frame(set = s$name, seed = s$seed, K = nlevels(s$truth),
                      fit$selection)
    sel_tables[[length(sel_tables) + 1L]] <<- tab
  }
  if (!is.null(heldout_file)) {
    heldout_runs[[length(heldout_runs) + 1L]] <<- list(
      set = s$name, seed = s$seed, K_true = nlevels(s$truth), truth = s$truth,
      tissue = s$tissue,
      table = fit$selection, runs = store$runs)
    saveRDS(heldout_runs, heldout_file)
  }
  c(selected = length(fit$classes),
    select_seconds = proc.time()[["elapsed"]] - t0)
}

# Log-likelihood of the items x (tissue labels of the fit) under a fit's
# normalised densities and tissue proportions, per item.
item_loglik <- function(fit, x, tissue, equal = FALSE) {
  ns <- asNamespace("ZEPHOR")
  grid <- fit$grid
  grid$breaks <- fit$scaling$breaks
  if (!is.null(fit$rotation)) x <- ns$.zephor_rotate_items(x, fit$rotation)
  b <- ns$.zephor_bin_index(grid, ns$.zephor_standardise(x, fit$scaling))$bin
  K <- length(fit$classes)
  lf <- matrix(0, nrow(x), K)
  for (g in seq_along(fit$densities))
    lf <- lf + log(pmax(fit$densities[[g]][b[, g] + 1, , drop = FALSE],
                        1e-300))
  lp <- if (equal) matrix(-log(K), nrow(x), K) else
    log(fit$proportions[as.character(tissue), , drop = FALSE])
  m <- lf + lp
  list(ll = ns$.zephor_lse_rows(m), post = exp(m - ns$.zephor_lse_rows(m)))
}

# The start's Gaussian mixture at count K: its log-likelihood, parameters
# and entropy, from the start's (softened) posteriors.
gmm_scores <- function(z, K) {
  ns <- asNamespace("ZEPHOR")
  p0 <- ns$.zephor_start("gmm", "gmm", z, K)
  r <- t((p0 - 0.3 / K) / 0.7)
  r <- pmax(r, 0); r <- r / rowSums(r)
  full <- ncol(z) <= ns$.zephor_gmm_full
  e <- ns$.zephor_gmm_post(z, ns$.zephor_gmm_m(z, r, full))
  p <- ncol(z)
  npar <- (K - 1) + K * p + K * (if (full) p * (p + 1) / 2 else p)
  ent <- -sum(ifelse(e$post > 0, e$post * log(e$post), 0))
  c(gmm_ll = e$loglik, gmm_npar = npar, gmm_entropy = ent)
}

run_criteria <- function(s, counts = 2:12, folds = 5L) {
  ns <- asNamespace("ZEPHOR")
  x <- s$x
  tissue <- factor(s$tissue)
  z <- ns$.zephor_standardise(x, ns$.zephor_scaling(x))
  # One rotation and grouping for all counts, as the selection resolves
  # them (from the middle count's start), when the defaults rotate.
  mid <- counts[ceiling(length(counts) / 2)]
  p0 <- ns$.zephor_start("gmm", "gmm", z, mid)
  lab <- max.col(t(p0), ties.method = "first")
  rotate <- NULL
  zg <- z
  if (exists(".zephor_rotation", ns) && is.null(extra$rotate)) {
    rotate <- ns$.zephor_rotation(z, ns$.zephor_scaling(x), lab, colnames(x))
    y <- ns$.zephor_rotate_items(x, rotate)
    zg <- ns$.zephor_standardise(y, ns$.zephor_scaling(y))
  }
  auto <- ns$.zephor_auto_groups(zg, lab)
  groups <- structure(auto$groups, kernel_r = auto$kernel_r)
  fold <- integer(nrow(x))
  for (l in levels(tissue)) {
    i <- which(tissue == l)
    # A tissue of one item stays in every training set.
    if (length(i) > 1L) fold[i] <- sample(rep_len(seq_len(folds), length(i)))
  }
  fitk <- function(xx, tt, K) withCallingHandlers(
    do.call(zephor, c(list(xx, tt, K, groups = groups, verbose = FALSE),
                      if (!is.null(rotate)) list(rotate = rotate), extra)),
    warning = function(w) invokeRestart("muffleWarning"))
  f1 <- fitk(x, tissue, 1L)
  cv_ll <- matrix(NA_real_, nrow(x), length(counts))
  out <- vector("list", length(counts))
  for (j in seq_along(counts)) {
    K <- counts[j]
    fit <- fitk(x, tissue, K)
    sep <- item_loglik(fit, x, tissue, equal = TRUE)$post
    for (v in seq_len(folds)) {
      o <- fold == v
      ft <- fitk(x[!o, , drop = FALSE], droplevels(tissue[!o]), K)
      cv_ll[o, j] <- item_loglik(ft, x[o, , drop = FALSE], tissue[o])$ll
    }
    out[[j]] <- data.frame(
      set = s$name, seed = s$seed, K_true = nlevels(s$truth), n_classes = K,
      n = nrow(x), tissues = nlevels(tissue), logLik = fit$objective,
      df = fit$df, df1 = f1$df, logLik1 = f1$objective,
      entropy = ns$.zephor_entropy(fit$memberships),
      entropy_sep = -sum(ifelse(sep > 0, sep * log(sep), 0)),
      converged = fit$converged, t(gmm_scores(z, K)),
      cv = sum(cv_ll[, j]))
  }
  list(table = do.call(rbind, out), cv_items = cv_ll, fold = fold)
}

# ---- the run ------------------------------------------------------------

rows <- list()
for (name in sets) {
  for (seed in seq_len(n_seeds)) {
    base_seed <- 1000 * seed + match(name, all_sets)
    set.seed(base_seed)
    s <- make_set(name)
    s$base_seed <- base_seed
    s$name <- name
    s$seed <- seed
    s$x <- as.matrix(s$x)
    storage.mode(s$x) <- "double"
    n <- nrow(s$x)
    held <- sample(n, max(20L, round(0.15 * n)))
    s$new_x <- s$x[held, , drop = FALSE]
    s$new_truth <- factor(s$truth)[held]
    s$x <- s$x[-held, , drop = FALSE]
    s$truth <- factor(s$truth)[-held]
    s$tissue <- s$tissue[-held]
    K <- nlevels(factor(s$truth))
    if (!is.null(criteria_file)) {
      crit_rows[[length(crit_rows) + 1L]] <- run_criteria(s)
      saveRDS(crit_rows, criteria_file)
      cat(sprintf("%-13s seed %d  criteria stored\n", name, seed))
      next
    }
    res <- list(zephor = run_zephor(s, K), mclust = run_mclust(s, K),
                kmeans = run_kmeans(s, K))
    sel <- if (do_select) run_select(s) else c(selected = NA,
                                               select_seconds = NA)
    msel <- if (mclust_select) run_mclust_select(s) else c(selected = NA,
                                                           select_seconds = NA)
    for (m in names(res))
      rows[[length(rows) + 1L]] <- data.frame(
        set = name, seed = seed, method = if (m == "zephor") label else m,
        n = n, K = K, t(res[[m]]),
        selected = switch(m, zephor = sel[["selected"]],
                          mclust = msel[["selected"]], NA),
        select_seconds = switch(m, zephor = sel[["select_seconds"]],
                                mclust = msel[["select_seconds"]], NA))
    cat(sprintf("%-13s seed %d  %s: ARI %.3f  mclust %.3f  kmeans %.3f  (%.1fs, %s start)%s%s\n",
                name, seed, label, res$zephor[["ari"]], res$mclust[["ari"]],
                res$kmeans[["ari"]], res$zephor[["seconds"]],
                start_kinds[res$zephor[["start"]]],
                if (do_select && has_select)
                  sprintf("  selected %d of true %d", sel[["selected"]], K)
                else "",
                if (mclust_select)
                  sprintf("  mclust selected %d", msel[["selected"]]) else ""))
    flush(stdout())
  }
}
if (!is.null(criteria_file)) quit(save = "no")
all <- do.call(rbind, rows)
if (!is.null(out_file)) utils::write.csv(all, out_file, row.names = FALSE)
if (!is.null(tables_file) && length(sel_tables))
  utils::write.csv(do.call(rbind, sel_tables), tables_file, row.names = FALSE)

num <- c("ari", "acc", "prop", "prop_comp", "prop_shares", "prop_hard",
         "new_acc", "new_prop", "converged", "seconds", "selected")
agg <- stats::aggregate(all[num], all[c("set", "method")],
                        function(v) mean(v, na.rm = TRUE))
agg <- agg[order(match(agg$set, sets), agg$method), ]
options(width = 200)
cat("\nMeans over", n_seeds, "seed(s):\n")
print(format(agg, digits = 3), row.names = FALSE)
cat("\nMean ARI over the real sets:\n")
print(tapply(agg$ari[agg$set %in% real], agg$method[agg$set %in% real], mean))
z <- all[all$method == label, ]
cat("\nThe kind of start of every default fit (seeds in order):\n")
for (nm in unique(z$set))
  cat(sprintf("  %-13s %s\n", nm,
              paste(start_kinds[z$start[z$set == nm]], collapse = ", ")))
for (m in c(if (do_select && has_select) label,
            if (mclust_select) "mclust")) {
  z <- all[all$method == m, ]
  cat(sprintf("\nNumber of classes chosen from 2:12 by %s (true count; seeds in order):\n",
              m))
  for (nm in unique(z$set))
    cat(sprintf("  %-13s %2d: %s\n", nm, z$K[z$set == nm][1],
                paste(z$selected[z$set == nm], collapse = ", ")))
  e <- z$selected - z$K
  right <- tapply(e == 0, z$set, sum)
  most <- floor(n_seeds / 2) + 1
  cat(sprintf(paste("  exact %.1f%%, within 2 %.1f%%, right on at least",
                    "%d of %d seeds on %d sets, largest miss %d\n"),
              100 * mean(e == 0), 100 * mean(abs(e) <= 2), most, n_seeds,
              sum(right >= most), max(abs(e))))
}
