# Cost of what zephor() adds to a native outer iteration, for the benchmark:
#   ZEPHOR:::.zephor_overhead(x, tissue, n_classes, n_inner = 10)
# times n_rep native outer iterations (one call with n_outer = 1 each, as
# zephor() makes them) and, after each, the layer's own work on its result
# (proportions, objective, criterion, a progress line written to a null
# connection). Returns the median seconds of both and their ratio.
.zephor_overhead <- function(x, tissue, n_classes, n_inner = 10, n_rep = 3L,
                             groups = NULL) {
  x <- .zephor_check_x(x)
  tissue <- .zephor_check_tissue(tissue, nrow(x))
  group_cols <- .zephor_groups(if (is.null(groups))
    as.list(seq_len(ncol(x))) else groups, x)
  bw <- .zephor_default_bandwidth(x, group_cols)
  br <- .zephor_default_bins(x, group_cols, bw)
  bw <- pmax(bw, .zephor_bin_width(x, br))
  grid <- bin_features(x, group_cols, n_breaks = br)
  setup <- .zephor_setup(grid, bw, tissue, n_classes)
  p <- .zephor_start("random", "random", x, n_classes)
  sink_to <- file(nullfile(), open = "w")
  on.exit(close(sink_to))
  native <- layer <- numeric(n_rep)
  objective <- prop_change <- crit <- seconds <- rep(NA_real_, n_rep)
  prev <- NULL
  for (r in seq_len(n_rep)) {
    t0 <- proc.time()[["elapsed"]]
    fit <- .zephor_native(setup, p, 1L, n_inner, sink_to)
    p <- fit$p
    t1 <- proc.time()[["elapsed"]]
    prop <- .zephor_prop(fit$a)
    objective[r] <- .zephor_objective(fit, setup, prop)
    if (!is.null(prev)) prop_change[r] <- max(abs(prop - prev))
    prev <- prop
    seconds[r] <- t1
    crit[r] <- .zephor_criterion(r, objective, prop_change)
    sink(sink_to)
    .zephor_progress(r, objective, crit, seconds - seconds[1L] + 1, n_rep, 1e-5)
    sink()
    t2 <- proc.time()[["elapsed"]]
    native[r] <- t1 - t0
    layer[r] <- t2 - t1
  }
  c(native = stats::median(native), layer = stats::median(layer),
    ratio = stats::median(layer) / stats::median(native))
}
