# Compares rules for choosing the number of classes on what
#   Rscript bench/quality.R --criteria FILE
# stored (one file, or one per set). Every rule picks a count of 2:12 for
# each set and seed; the table gives how often it is the true count, within
# two of it, the sets where it is right on at least 3 of 5 seeds, and the
# largest distance.
#
#   Rscript bench/criteria.R FILE [FILE ...]
#
# With --heldout first, the files are those of
#   Rscript bench/quality.R --heldout FILE
# (the package's own fits and folds, every count's held-out score and
# memberships per item), and the rules compared are those that need only
# these; it also says how many of the labelled classes the fits find.
#
#   Rscript bench/criteria.R --heldout FILE [FILE ...]

files <- commandArgs(trailingOnly = TRUE)
heldout_mode <- identical(files[1], "--heldout")
if (heldout_mode) files <- files[-1]
runs <- unlist(lapply(files, readRDS), recursive = FALSE)

# The table of a rule's picks per set: how often the true count, within two
# of it, the sets where it is right on most seeds, the largest distance.
summarise_picks <- function(picks, rule_names) {
  sets <- unique(picks$set)
  most <- floor(length(unique(picks$seed)) / 2) + 1
  summ <- do.call(rbind, lapply(rule_names, function(nm) {
    err <- picks[[nm]] - picks$K
    right <- tapply(err == 0, picks$set, sum)
    data.frame(rule = nm, exact = sum(err == 0), within2 = sum(abs(err) <= 2),
               runs = length(err), sets_right = sum(right >= most),
               max_off = max(abs(err)),
               right_on = paste(names(right)[right >= most], collapse = ","),
               check.names = FALSE)
  }))
  options(width = 200)
  cat(sprintf("%d runs (%s); sets_right: right on at least %d seeds\n\n",
              nrow(picks), paste(sets, collapse = ", "), most))
  print(summ, row.names = FALSE, digits = 3)
  cat("\nChosen counts, per set (seeds in order):\n")
  for (nm in rule_names) {
    cat(sprintf("%-34s", nm))
    for (s in sets) cat(sprintf(" %s[%d]: %s", s, picks$K[picks$set == s][1],
                                paste(picks[[nm]][picks$set == s],
                                      collapse = ",")))
    cat("\n")
  }
}

if (heldout_mode) {
  submode <- get(".zephor_submode", asNamespace("ZEPHOR"))
  script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
  source(file.path(dirname(script_path), "measures.R"))  # ari()
  # Items x counts: held-out scores, entropies of the held-out memberships,
  # and per count the agreement of the held-out items' classes under the
  # fold fits with the full fit's (ARI) and the prediction strength (the
  # smallest share, over the full fit's classes within a fold, of item
  # pairs the fold fit keeps together).
  prep <- function(r) {
    ok <- r$runs[[1]]$fold > 0
    f <- r$runs[[1]]$fold[ok]
    held_class <- function(u) max.col(u$post[ok, , drop = FALSE],
                                      ties.method = "first")
    list(
      K = vapply(r$runs, `[[`, 0L, "K"), tab = r$table,
      ll = sapply(r$runs, function(u) u$ll[ok]),
      fold = f, tissue = if (!is.null(r$tissue)) r$tissue[ok],
      cls = sapply(r$runs, function(u) u$cls[ok]),
      en = sapply(r$runs, function(u) {
        p <- u$post[ok, , drop = FALSE]
        -rowSums(ifelse(p > 0, p * log(p), 0))
      }),
      # The most overlapping pair of every count's fit, and how its ratio
      # spreads over the tissues (NA without the fit's memberships).
      sub = vapply(r$runs, function(u)
        if (is.null(u$memberships) || is.null(r$tissue)) c(NA_real_, NA_real_)
        else submode(u$memberships, r$tissue)[c("overlap", "spread")],
        numeric(2)),
      # The same from the memberships with the tissues' proportions divided
      # out (their means over the tissue's items), so that overlapping items
      # do not follow their tissue's mix.
      sub_flat = vapply(r$runs, function(u) {
        if (is.null(u$memberships) || is.null(r$tissue))
          return(c(NA_real_, NA_real_))
        tis <- factor(r$tissue)
        pr <- rowsum(u$memberships, tis) / as.vector(table(tis))
        q <- u$memberships / pmax(pr[as.integer(tis), , drop = FALSE], 1e-12)
        submode(q / rowSums(q), tis)[c("overlap", "spread")]
      }, numeric(2)),
      # Classes left after merging, greedily, every most overlapping pair
      # with an overlap of at least log(2) / 2 (with the tissues: only those
      # whose ratio also spreads by at most 0.3).
      merged = vapply(r$runs, function(u) merged_count(u$memberships, NULL),
                      0),
      merged_t = vapply(r$runs, function(u)
        merged_count(u$memberships, r$tissue), 0),
      agree = vapply(r$runs, function(u) ari(held_class(u), u$cls[ok]), 0),
      ps = vapply(r$runs, function(u) {
        h <- held_class(u)
        min(vapply(split(seq_along(h), interaction(u$cls[ok], f, drop = TRUE)),
                   function(i) {
                     if (length(i) < 2L) return(1)
                     n <- table(h[i])
                     sum(n * (n - 1)) / (length(i) * (length(i) - 1))
                   }, 0))
      }, 0))
  }
  # The fewest counts within `times` standard errors of the best total.
  within_se <- function(K, sc, times) {
    tot <- colSums(sc)
    b <- which.max(tot)
    K[min(which(tot >= tot[b] - times * stats::sd(sc[, b]) *
                  sqrt(nrow(sc))))]
  }
  # The same, with the standard error of each count's paired difference to
  # the best.
  paired_best <- function(K, sc, times) {
    tot <- colSums(sc)
    b <- which.max(tot)
    se <- apply(sc, 2, function(v) stats::sd(sc[, b] - v) * sqrt(nrow(sc)))
    K[min(which(tot >= tot[b] - times * se))]
  }
  # Stepping up while the next of the `look` larger counts beats the
  # current one by more than z paired standard errors (and, with `also`, a
  # second condition on the step from count j to count m holds).
  forward <- function(K, sc, z, look = 1L, also = function(j, m) TRUE) {
    j <- 1L
    repeat {
      nxt <- NA
      for (m in seq_len(length(K))[-(1:j)][seq_len(min(look, length(K) - j))]) {
        d <- sc[, m] - sc[, j]
        if (sum(d) > z * stats::sd(d) * sqrt(length(d)) && also(j, m)) {
          nxt <- m
          break
        }
      }
      if (is.na(nxt)) break
      j <- nxt
    }
    K[j]
  }
  zb <- function(p) stats::qnorm(1 - 0.05 / (length(p$K) - 1))
  # Stepping up while test(d, j, m) holds for the items' differences d
  # between count m and the count j before it.
  step_if <- function(p, test) {
    j <- 1L
    for (m in seq_along(p$K)[-1L]) {
      if (!test(p$ll[, m] - p$ll[, j], j, m)) break
      j <- m
    }
    p$K[j]
  }
  z_items <- function(d) sum(d) / (stats::sd(d) * sqrt(length(d)))
  fold_sums <- function(p, d) tapply(d, p$fold, sum)
  # The items of the class that the step splits: every class of the larger
  # fit has as parent the class of the smaller one that holds most of its
  # items; a parent of two or more is split (none: every item).
  split_items <- function(a, b) {
    tab <- table(factor(b), factor(a))
    parent <- as.integer(colnames(tab))[max.col(tab, ties.method = "first")]
    split <- as.integer(names(which(table(parent) >= 2L)))
    if (!length(split)) return(rep(TRUE, length(a)))
    a %in% split | b %in% as.integer(rownames(tab))[parent %in% split]
  }
  merged_count <- function(P, tissue) {
    if (is.null(P)) return(NA_real_)
    tt <- if (is.null(tissue)) rep(1L, nrow(P)) else tissue
    repeat {
      if (ncol(P) < 2L) break
      b <- submode(P, tt)
      if (!(b[["overlap"]] >= log(2) / 2)) break
      if (!is.null(tissue) && !(is.na(b[["spread"]]) || b[["spread"]] <= 0.3))
        break
      P[, b[["j"]]] <- P[, b[["j"]]] + P[, b[["k"]]]
      P <- P[, -b[["k"]], drop = FALSE]
    }
    ncol(P)
  }
  # The step to count m also needs its fit's most overlapping pair not to
  # look like two sub-modes of one class (overlap at least ov and a ratio
  # spread over the tissues of at most sp).
  not_submode <- function(p, ov, sp) function(j, m) {
    o <- p$sub[1L, m]
    s <- p$sub[2L, m]
    is.na(o) || is.na(s) || !(o >= ov && s <= sp)
  }
  rules <- list(
    `step up, 5% over the steps (no veto)` = function(p)
      forward(p$K, p$ll, zb(p)),
    `step up, z 1.645` = function(p) forward(p$K, p$ll, stats::qnorm(0.95)),
    `step up, z 2` = function(p) forward(p$K, p$ll, 2),
    `step up, z 3` = function(p) forward(p$K, p$ll, 3),
    `step up, z 4` = function(p) forward(p$K, p$ll, 4),
    `step up, 5%, looking 2 ahead` = function(p)
      forward(p$K, p$ll, zb(p), 2L),
    `step up to any larger, z 2` = function(p)
      forward(p$K, p$ll, 2, length(p$K)),
    `fewest within 2 se of best (before)` = function(p)
      within_se(p$K, p$ll, 2),
    `fewest within 1 se of best` = function(p) within_se(p$K, p$ll, 1),
    `fewest within 2 paired se of best` = function(p)
      paired_best(p$K, p$ll, 2),
    `largest held-out` = function(p) p$K[which.max(colSums(p$ll))],
    `held-out ICL, largest` = function(p)
      p$K[which.max(colSums(p$ll - p$en))],
    `held-out ICL, fewest within 1 se` = function(p)
      within_se(p$K, p$ll - p$en, 1),
    `held-out ICL, fewest within 2 se` = function(p)
      within_se(p$K, p$ll - p$en, 2),
    `held-out ICL, step up 5%` = function(p)
      forward(p$K, p$ll - p$en, zb(p)),
    `held-out ICL, step up z 2` = function(p)
      forward(p$K, p$ll - p$en, 2),
    # A class must be real (its held-out gain stands out of the noise) and
    # separated (the gain is not eaten by the memberships' added entropy).
    `step up 5%, held-out ICL not down` = function(p)
      forward(p$K, p$ll, zb(p), also = function(j, m)
        sum(p$ll[, m] - p$en[, m]) >= sum(p$ll[, j] - p$en[, j])),
    `step up 5%, in-sample ICL not up` = function(p)
      forward(p$K, p$ll, zb(p), also = function(j, m)
        p$tab$ICL[m] <= p$tab$ICL[j]),
    `step up 5%, no sub-mode pair (log2/2, 0.3) (chosen)` = function(p)
      forward(p$K, p$ll, zb(p), also = not_submode(p, log(2) / 2, 0.3)),
    `step up 5%, no sub-mode pair, without the tissue prior` = function(p)
      step_if(p, function(d, j, m) {
        o <- p$sub_flat[1L, m]
        s <- p$sub_flat[2L, m]
        z_items(d) > zb(p) &&
          (is.na(o) || is.na(s) || !(o >= log(2) / 2 && s <= 0.3))
      }),
    `step up 5%, no sub-mode pair (log2/2, 0.2)` = function(p)
      forward(p$K, p$ll, zb(p), also = not_submode(p, log(2) / 2, 0.2)),
    `step up 5%, no sub-mode pair (log2/2, 0.5)` = function(p)
      forward(p$K, p$ll, zb(p), also = not_submode(p, log(2) / 2, 0.5)),
    `step up 5%, no sub-mode pair (0.25, 0.3)` = function(p)
      forward(p$K, p$ll, zb(p), also = not_submode(p, 0.25, 0.3)),
    `step up 5%, no sub-mode pair (0.45, 0.3)` = function(p)
      forward(p$K, p$ll, zb(p), also = not_submode(p, 0.45, 0.3)),
    `step up z 1.645, no sub-mode pair (log2/2, 0.3)` = function(p)
      forward(p$K, p$ll, stats::qnorm(0.95),
              also = not_submode(p, log(2) / 2, 0.3)),
    `step up z 2, no sub-mode pair (log2/2, 0.3)` = function(p)
      forward(p$K, p$ll, 2, also = not_submode(p, log(2) / 2, 0.3)),
    `step up z 3, no sub-mode pair (log2/2, 0.3)` = function(p)
      forward(p$K, p$ll, 3, also = not_submode(p, log(2) / 2, 0.3)),
    # Replication over the folds: each fold's items are scored by a fit
    # without them, so a class that is real gains in every fold (by chance
    # all five gain with probability 1/32, a sign test at 3%).
    `step up 5%, every fold gains` = function(p)
      step_if(p, function(d, j, m) z_items(d) > zb(p) &&
                all(fold_sums(p, d) > 0)),
    `step up, every fold gains (alone)` = function(p)
      step_if(p, function(d, j, m) all(fold_sums(p, d) > 0)),
    `step up z 1.645, every fold gains` = function(p)
      step_if(p, function(d, j, m) z_items(d) > stats::qnorm(0.95) &&
                all(fold_sums(p, d) > 0)),
    `step up 5%, sub-mode veto, every fold gains` = function(p)
      step_if(p, function(d, j, m) z_items(d) > zb(p) &&
                not_submode(p, log(2) / 2, 0.3)(j, m) &&
                all(fold_sums(p, d) > 0)),
    # The noise of the gain as the larger of the items' and the folds'
    # (sqrt(5) x the sd of the fold totals: it also holds the refits' own
    # noise, which the items' spread does not).
    `step up 5%, se of items or folds` = function(p)
      step_if(p, function(d, j, m) {
        f <- fold_sums(p, d)
        sum(d) > zb(p) * max(stats::sd(d) * sqrt(length(d)),
                             stats::sd(f) * sqrt(length(f)))
      }),
    `step up 5%, sub-mode veto, se of items or folds` = function(p)
      step_if(p, function(d, j, m) {
        f <- fold_sums(p, d)
        not_submode(p, log(2) / 2, 0.3)(j, m) &&
          sum(d) > zb(p) * max(stats::sd(d) * sqrt(length(d)),
                               stats::sd(f) * sqrt(length(f)))
      }),
    # The folds' totals as five replicates: a one-sided t test.
    `step up, folds' t test 5%` = function(p)
      step_if(p, function(d, j, m) {
        f <- fold_sums(p, d)
        mean(f) / (stats::sd(f) / sqrt(length(f))) >
          stats::qt(0.95, length(f) - 1L)
      }),
    `step up, folds' t test 5% over the steps` = function(p)
      step_if(p, function(d, j, m) {
        f <- fold_sums(p, d)
        mean(f) / (stats::sd(f) / sqrt(length(f))) >
          stats::qt(1 - 0.05 / (length(p$K) - 1), length(f) - 1L)
      }),
    # The gain of the split class's own items only (the others' noise left
    # out).
    `step up 5%, the split class's items` = function(p)
      step_if(p, function(d, j, m)
        z_items(d[split_items(p$cls[, j], p$cls[, m])]) > zb(p)),
    # Replication over the tissues: the step gains in every tissue.
    `step up 5%, every tissue gains` = function(p)
      step_if(p, function(d, j, m) z_items(d) > zb(p) &&
                (is.null(p$tissue) || all(tapply(d, p$tissue, sum) > 0))),
    `largest held-out, merged` = function(p)
      p$merged[which.max(colSums(p$ll))],
    `largest held-out, merged with tissues` = function(p)
      p$merged_t[which.max(colSums(p$ll))],
    `step up 5%, merged` = function(p)
      p$merged[match(forward(p$K, p$ll, zb(p)), p$K)],
    `step up z 1.645, merged` = function(p)
      p$merged[match(forward(p$K, p$ll, stats::qnorm(0.95)), p$K)],
    `step up z 1.645, merged with tissues` = function(p)
      p$merged_t[match(forward(p$K, p$ll, stats::qnorm(0.95)), p$K)],
    `fold agreement >= 0.9, largest` = function(p)
      max(c(p$K[1], p$K[p$agree >= 0.9])),
    `prediction strength >= 0.8, largest` = function(p)
      max(c(p$K[1], p$K[p$ps >= 0.8])),
    `ICL in-sample` = function(p) p$K[which.min(p$tab$ICL)],
    `BIC in-sample` = function(p) p$K[which.min(p$tab$BIC)],
    `AIC in-sample` = function(p) p$K[which.min(p$tab$AIC)])
  picks <- do.call(rbind, lapply(runs, function(r) {
    p <- prep(r)
    data.frame(set = r$set, seed = r$seed, K = r$K_true,
               t(vapply(rules, function(f) as.numeric(f(p)), 0)),
               check.names = FALSE)
  }))
  summarise_picks(picks, names(rules))
  # A labelled class is found by a fit when one fitted class holds most of
  # its items and is mostly made of them.
  found <- function(truth, cls) {
    tab <- table(truth, cls)
    sum(vapply(seq_len(nrow(tab)), function(i)
      any(tab[i, ] > 0.5 * sum(tab[i, ]) & tab[i, ] > 0.5 * colSums(tab)),
      TRUE))
  }
  cat(paste("\nLabelled classes found by the fit at the true count; the most",
            "found at any count (at the smallest count that finds them):\n"))
  for (s in unique(picks$set)) {
    rs <- Filter(function(r) r$set == s, runs)
    at_true <- vapply(rs, function(r) {
      u <- r$runs[[match(r$K_true, vapply(r$runs, `[[`, 0L, "K"))]]
      if (is.null(u)) NA_integer_ else found(r$truth, u$cls)
    }, 0L)
    most <- vapply(rs, function(r) {
      n <- vapply(r$runs, function(u) found(r$truth, u$cls), 0L)
      sprintf("%d (%d)", max(n), r$runs[[which.max(n)]]$K)
    }, "")
    cat(sprintf("  %-14s %d labels: %s; most %s\n", s, rs[[1]]$K_true,
                paste(at_true, collapse = ","), paste(most, collapse = ", ")))
  }
  quit(save = "no")
}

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
