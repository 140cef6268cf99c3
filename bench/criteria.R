# Compares rules for choosing the number of classes on what
#   Rscript bench/quality.R --criteria FILE
# stored (one file, or one per set). Every rule picks a count of 2:12 for
# each set and seed; the table gives how often it is the true count, within
# two of it, the sets where it is right on at least 3 of 5 seeds, and the
# largest distance.
#
#   Rscript bench/criteria.R FILE [FILE ...]

files <- commandArgs(trailingOnly = TRUE)
runs <- unlist(lapply(files, readRDS), recursive = FALSE)

# The rules: each returns the chosen count from one run's table `d` (one
# row per count) and its held-out log-likelihoods per item `cv`
# (items x counts; NA for items never held out).
smallest <- function(d, v) d$n_classes[which.min(v)]
one_se <- function(d, cv, paired, times = 1) {
  cv <- cv[stats::complete.cases(cv), , drop = FALSE]
  tot <- colSums(cv)
  b <- which.max(tot)
  se <- vapply(seq_along(tot), function(j) {
    v <- if (paired) cv[, b] - cv[, j] else cv[, b]
    stats::sd(v) * sqrt(nrow(cv))
  }, 0)
  d$n_classes[min(which(tot >= tot[b] - times * se))]
}
# The standard error from the spread of the folds' totals.
fold_se <- function(d, cv, fold, times = 1) {
  keep <- fold > 0
  ft <- rowsum(cv[keep, , drop = FALSE], fold[keep])
  tot <- colSums(ft)
  b <- which.max(tot)
  se <- stats::sd(ft[, b]) * sqrt(nrow(ft))
  d$n_classes[min(which(tot >= tot[b] - times * se))]
}
rules <- list(
  ICL = function(d, cv, ...) smallest(d, -2 * d$logLik + d$df * log(d$n) +
                                   2 * d$entropy),
  BIC = function(d, cv, ...) smallest(d, -2 * d$logLik + d$df * log(d$n)),
  AIC = function(d, cv, ...) smallest(d, -2 * d$logLik + 2 * d$df),
  `ICL, separation entropy` = function(d, cv, ...)
    smallest(d, -2 * d$logLik + d$df * log(d$n) + 2 * d$entropy_sep),
  `BIC, df per class` = function(d, cv, ...)
    smallest(d, -2 * d$logLik + (d$n_classes * d$df1 +
                                   d$tissues * (d$n_classes - 1)) * log(d$n)),
  `ICL, df per class` = function(d, cv, ...)
    smallest(d, -2 * d$logLik + (d$n_classes * d$df1 +
                                   d$tissues * (d$n_classes - 1)) * log(d$n) +
               2 * d$entropy),
  `held-out logLik` = function(d, cv, ...) smallest(d, -colSums(cv, na.rm = TRUE)),
  `held-out, 1 SE` = function(d, cv, ...) one_se(d, cv, FALSE),
  `held-out, 1 SE paired` = function(d, cv, ...) one_se(d, cv, TRUE),
  `held-out, 2 SE paired` = function(d, cv, ...) one_se(d, cv, TRUE, 2),
  `held-out, 1.5 SE` = function(d, cv, ...) one_se(d, cv, FALSE, 1.5),
  `held-out, 2 SE` = function(d, cv, ...) one_se(d, cv, FALSE, 2),
  `held-out, 1 SE of folds` = function(d, cv, fold) fold_se(d, cv, fold),
  `held-out, 2 SE of folds` = function(d, cv, fold) fold_se(d, cv, fold, 2),
  `held-out + entropy` = function(d, cv, ...)
    smallest(d, -2 * colSums(cv, na.rm = TRUE) + 2 * d$entropy),
  `held-out + separation entropy` = function(d, cv, ...)
    smallest(d, -2 * colSums(cv, na.rm = TRUE) + 2 * d$entropy_sep),
  NEC = function(d, cv, ...) smallest(d, d$entropy / (d$logLik - d$logLik1)),
  `mixture start BIC` = function(d, cv, ...)
    smallest(d, -2 * d$gmm_ll + d$gmm_npar * log(d$n)),
  `mixture start ICL` = function(d, cv, ...)
    smallest(d, -2 * d$gmm_ll + d$gmm_npar * log(d$n) + 2 * d$gmm_entropy)
)

picks <- do.call(rbind, lapply(runs, function(r) {
  d <- r$table
  data.frame(set = d$set[1], seed = d$seed[1], K = d$K_true[1],
             t(vapply(rules, function(f) as.numeric(f(d, r$cv_items, r$fold)),
                      0)),
             check.names = FALSE)
}))
sets <- unique(picks$set)
summ <- do.call(rbind, lapply(names(rules), function(nm) {
  err <- picks[[nm]] - picks$K
  right <- tapply(err == 0, picks$set, sum)
  data.frame(rule = nm, exact = mean(err == 0), within2 = mean(abs(err) <= 2),
             sets_right = sum(right >= 3), max_off = max(abs(err)),
             mean_abs = mean(abs(err)),
             right_on = paste(names(right)[right >= 3], collapse = ","),
             check.names = FALSE)
}))
options(width = 200)
cat(sprintf("%d runs (%s)\n\n", nrow(picks), paste(sets, collapse = ", ")))
print(summ, row.names = FALSE, digits = 3)
cat("\nChosen counts, per set (seeds in order):\n")
for (nm in names(rules)) {
  cat(sprintf("%-30s", nm))
  for (s in sets) cat(sprintf(" %s[%d]: %s", s, picks$K[picks$set == s][1],
                              paste(picks[[nm]][picks$set == s], collapse = ",")))
  cat("\n")
}
