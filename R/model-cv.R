# bandwidth = "cv": the bandwidth scale chosen by cross-validation.

# Scales of the default bandwidths that are tried, and the number of folds.
.zephor_cv_scales <- c(0.5, 0.75, 1, 1.5, 2)
.zephor_cv_folds <- 5L

# Every scale is fitted on K - 1 folds and scored on the held-out fold by
# predictlogsum against that fit's densities and tissue parameters; the score
# is the held-out log-likelihood (densities normalised on the grid, as in the
# objective), summed over the folds. The grid is the one of the default
# bandwidths, the same for every scale, so that the scores compare.
.zephor_cv_bandwidth <- function(x, tissue, n_classes, grid, base,
                                 init, start_kind, n_inner, max_outer, tol,
                                 verbose, alpha = rep(1, n_classes)) {
  # Folds within every tissue, so that each keeps items in every training
  # set; a tissue of one item is never held out.
  fold <- integer(nrow(x))
  for (l in levels(tissue)) {
    i <- which(tissue == l)
    if (length(i) > 1L)
      fold[i] <- sample(rep_len(seq_len(.zephor_cv_folds), length(i)))
  }
  p_all <- .zephor_start(init, start_kind, x, n_classes)
  scores <- matrix(NA_real_, length(.zephor_cv_scales), .zephor_cv_folds,
                   dimnames = list(NULL, paste0("fold", seq_len(.zephor_cv_folds))))
  for (s in seq_along(.zephor_cv_scales)) {
    bw <- base * .zephor_cv_scales[s]
    for (k in seq_len(.zephor_cv_folds)) {
      out <- fold == k
      if (!any(out)) next
      train_grid <- bin_features(x[!out, , drop = FALSE], grid = grid)
      train_grid$n_bins <- grid$n_bins
      train_grid$group_bins <- grid$group_bins
      setup <- .zephor_setup(train_grid, bw, tissue[!out], n_classes,
                             alpha)
      run <- .zephor_run(setup, p_all[, !out, drop = FALSE], n_inner,
                         max_outer, tol, FALSE)
      nat <- run$native
      held <- bin_features(x[out, , drop = FALSE], grid = grid)
      pl <- predictlogsum(as.numeric(tissue[out]) - 1, grid$group_label,
                          n_classes, held$bin_index, nat$fs_binned, nat$a)
      scores[s, k] <- .zephor_heldout_loglik(
        pl$f, as.integer(tissue[out]), .zephor_prop(nat$a),
        .zephor_log_norm(nat$fs_binned, setup))
    }
    if (verbose)
      cat(sprintf("cv: bandwidth scale %.2f, held-out log-likelihood %.6g\n",
                  .zephor_cv_scales[s], sum(scores[s, ], na.rm = TRUE)))
  }
  table <- data.frame(scale = .zephor_cv_scales, scores,
                      total = rowSums(scores, na.rm = TRUE))
  best <- which.max(table$total)
  table$chosen <- seq_len(nrow(table)) == best
  list(bandwidth = base * .zephor_cv_scales[best], table = table)
}
