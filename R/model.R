# zephor(): from a data matrix to a fitted model in one call.
#
# Elements of a "zephor" object (see ?zephor for their exact meaning):
#   memberships   items x classes, rows sum to 1, row names from x
#   class         factor: most likely class of every item (levels = classes)
#   proportions   tissues x classes posterior-mean proportions
#   composition   tissues x classes expected shares of each tissue's items
#   shares        the same from class densities of each class's own items
#   dirichlet     tissues x classes Dirichlet posterior parameters
#   alpha         the Dirichlet prior (one per class)
#   densities     list, one matrix per feature group: bins x classes, the
#                 class densities per unit of the group's features on its grid
#   bin_densities bins x groups x classes: the native densities as the last
#                 density stage left them (not normalised); predict() scores
#                 new items with them, the dirichlet and alpha
#   grid          the bin_features() result the fit used
#   bandwidth     kernel bandwidth (standard deviation) per feature
#   bins          bins per axis of every feature
#   kernel_precision  the precision matrix handed to the native fit
#   trace         data.frame: iteration, objective, change, prop_change,
#                 criterion (one row per outer iteration of the kept start)
#   converged, iterations, start (which start was kept), starts (data.frame
#                 of the final objective of every start)
#   start_choice  NULL, or with init = "auto" the trial objective per item
#                 of every kind of start and the one chosen (data.frame)
#   cv            NULL, or the table of cross-validated scores (bandwidth = "cv")
#   tissue        factor: the tissue of every item; tissues, classes: labels
#   settings      n_inner, max_outer, tol, n_starts, init (its kind)
#   timings       wall-clock seconds: total, per start, per iteration
#                 (the only element that differs between two seeded runs)
#   call          the call
#   grouping      NULL, or with groups = "auto" the pairs formed (data.frame)
#   outside       items beyond the grid, per feature (in the edge bins)
#   outside_items row numbers of the items beyond the grid in any feature
#   scaling       centre and scale of every feature: the native fit runs on
#                 (x - centre) / scale; bin_densities are in those units,
#                 everything else in the units of x
#   selection     NULL, or the table of every count's scores (n_classes
#                 given as several counts)
#   shards        NULL, or for a fit on a cluster where every tissue was
#                 fitted (its shard, the worker's pid, host and threads)
#   remote        NULL, or for collect = FALSE where the memberships stay
#                 (memberships and class are then NULL; class_counts holds
#                 the items of every tissue by most likely class)

# The prior alpha = 1.5 was chosen on the labelled panel of bench/quality.R
# for the per-tissue shares (see ?zephor): with 1 a class that is rare in a
# tissue loses its ambiguous items there to the tissue's common classes.
zephor <- function(x, tissue, n_classes, groups = "auto", rotate = NULL,
                   bins = NULL, bandwidth = NULL, alpha = 1.5, init = "auto",
                   n_inner = 10,
                   max_outer = 500, tol = 1e-5, n_starts = NULL,
                   verbose = interactive(), accelerate = FALSE,
                   cluster = NULL, collect = TRUE, shares = FALSE) {
  call <- match.call()
  t_start <- proc.time()[["elapsed"]]
  # The subsample's rows are drawn beside the checks' pass over x where that
  # leaves the random numbers as they were (see .zephor_early_seed).
  early <- .zephor_early_seed(n_classes, init, groups, rotate, bandwidth)
  checked <- .zephor_checked_x(x, draw_rows = !is.null(early))
  on.exit(.zephor_unused_rows(early))
  x <- checked$x
  tissue <- .zephor_check_tissue(tissue, nrow(x))
  if (!isTRUE(shares) && !isFALSE(shares))
    stop("shares must be TRUE or FALSE", call. = FALSE)
  .zephor_check_fit_cluster(cluster, n_classes, accelerate, collect)
  if (is.numeric(n_classes) && length(n_classes) > 1L) {
    counts <- .zephor_check_counts(n_classes, nrow(x))
    return(.zephor_select(counts, x, tissue, groups, bins, bandwidth, alpha,
                          init, n_inner, max_outer, tol, n_starts, verbose,
                          call, t_start, accelerate, rotate, shares))
  }
  n_classes <- .zephor_check_count(n_classes, "n_classes", 1, nrow(x))
  n_inner <- .zephor_check_count(n_inner, "n_inner", 1)
  max_outer <- .zephor_check_count(max_outer, "max_outer", 1)
  if (!is.null(n_starts))
    n_starts <- .zephor_check_count(n_starts, "n_starts", 1)
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0)
    stop("tol must be one finite number >= 0", call. = FALSE)
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose))
    stop("verbose must be TRUE or FALSE", call. = FALSE)
  if (!is.logical(accelerate) || length(accelerate) != 1L || is.na(accelerate))
    stop("accelerate must be TRUE or FALSE", call. = FALSE)
  alpha <- .zephor_check_alpha(alpha, n_classes)
  start_kind <- .zephor_check_init(init, nrow(x), n_classes,
                                   if (is.null(n_starts)) 1L else n_starts)
  # The same starts with a cluster as without, so that a fit's answer does
  # not depend on where it runs (large data get one start either way).
  if (is.null(n_starts))
    n_starts <- .zephor_auto_n_starts(nrow(x), n_classes, start_kind)
  start_choice <- NULL
  if (identical(start_kind, "auto") &&
      .zephor_choose_trials(x, n_classes, groups, rotate, bandwidth)) {
    # The trials draw from the state the checks found.
    .zephor_unused_rows(early)
    early <- NULL
  }
  if (identical(start_kind, "auto")) {
    init <- .zephor_choose_start(x, tissue, n_classes, groups, rotate, bins,
                                 bandwidth, alpha, n_inner, verbose)
    start_choice <- attr(init, "table")
    init <- start_kind <- as.vector(init)
  }
  rotate <- .zephor_check_rotate(rotate, x, groups, bandwidth)
  # The statistics before the grid come from a subsample of a large x, and
  # no standardised copy of all of x is made (see .zephor_prepare_items).
  # The trials of init = "auto" share one subsample, prepared once (where
  # preparing it drew no random rows, which each trial would draw again).
  prep <- .zephor_trial$prep
  if (is.null(prep)) prep <- .zephor_prepare_items(x, rows = if (is.null(early))
    .zephor_stat_rows(nrow(x)) else checked$rows, x_range = checked$range)
  early <- NULL
  if (.zephor_trial$objective_only && is.null(prep$rows))
    .zephor_trial$prep <- prep
  checked <- NULL
  sc <- prep$sc
  z <- prep$z

  # The first start is drawn before the rotation and the groups, which may
  # need its classes. The start does not depend on the rotation (it is
  # taken on the standardised features), so it also starts the rotated fit.
  # Every start is drawn on the standardised features (z_start), rotated or
  # not, so that a given rotation starts the fit as the one it came from.
  p_first <- NULL
  rotation <- NULL
  within_sd <- NULL
  x_start <- x
  sc_start <- sc
  z_start <- z
  # Where the start's model comes from the subsample, the loop starts from
  # the class densities of the subsample's start memberships: the start
  # then never needs the memberships of every item, nor a density stage
  # over all of them (.zephor_density_start).
  from_densities <- .zephor_starts_from_densities(start_kind, prep$rows,
                                                  n_classes, cluster)
  # Starts after the first fit their model to a resample of the items: the
  # mixture and k-means find the same solution from every draw of all the
  # items, so only a perturbed sample moves them into another basin.
  # A resample that cannot start (too few distinct items left for k-means)
  # draws the start from all the items instead.
  start_p <- function(resample = FALSE) {
    model <- if (resample) tryCatch(
      .zephor_start_fit(init, .zephor_start_resample(z_start), n_classes,
                        verbose, start_kind), error = function(e) NULL)
    if (is.null(model)) resample <- FALSE
    if (!resample)
      model <- .zephor_start_fit(init, z_start, n_classes, verbose, start_kind)
    if (from_densities) .zephor_start_apply(model, z_start)
    else .zephor_start_apply(model, x_start,
                             fitted = !resample && is.null(prep$rows),
                             scaling = sc_start)
  }
  # A start class of every item of the subsample.
  # (With a start from densities, p holds the subsample's items only.)
  sub_classes <- function(p) if (n_classes > 1L)
    .Call(ZEPHOR_item_classes, p, if (!from_densities) prep$rows)
  features <- colnames(x)
  # The rotation on whose axes x, the features, is binned (NULL: x holds
  # the items the fit runs on), and what the fit's columns are called.
  bin_rotation <- NULL
  x_cols <- x
  if (!isFALSE(rotate) && ncol(x) >= 2L) {
    p_first <- start_p()
    rotation <- if (isTRUE(rotate))
      .zephor_rotation(z, sc, sub_classes(p_first), features) else rotate
    # The fit runs on the items' axes (standardised already, see
    # .zephor_rotate_items), and their own statistics come from the same
    # subsample. Where that subsample's axes come from its standardised
    # items (below), all items go onto the axes only on the way to their
    # bins, and the axes' ranges come from the same pass
    # (.zephor_rotated_grid): no copy of every item on the axes is made
    # (cross-validation needs one).
    if (isTRUE(rotate) && !is.null(prep$rows) && !identical(bandwidth, "cv"))
      bin_rotation <- rotation
    if (is.null(bin_rotation)) {
      rotated <- .zephor_rotate_items(x, rotation, ranges = TRUE)
      x <- x_cols <- rotated$items
      x_range <- rotated$ranges
      rotated <- NULL
    } else {
      x_cols <- rotation$loadings[0L, , drop = FALSE]
      x_range <- matrix(NA_real_, 2L, ncol(x_cols))
    }
    # A rotation made here standardises as sc does: the subsample's axes
    # are its standardised items rotated, with the bits of the rows of x.
    prep <- .zephor_prepare_items(x, prep$rows, x_range = x_range,
      xs = if (isTRUE(rotate) && !is.null(prep$rows))
        .zephor_rotate_standardised(z, rotation))
    sc <- prep$sc
    z <- prep$z
    within_sd <- sqrt(rotation$variance) / rotation$axis_scale / sc$scale
  }
  grouping <- NULL
  kernel_r <- NULL
  if (identical(groups, "auto")) {
    if (is.null(p_first)) p_first <- start_p()
    auto <- .zephor_auto_groups(z, sub_classes(p_first),
                                shape = !is.null(rotation))
    group_cols <- auto$groups
    grouping <- auto$table
    kernel_r <- auto$kernel_r
    if (verbose)
      cat(if (nrow(grouping)) sprintf("groups = \"auto\": %s paired\n",
                                      paste(grouping$group, collapse = ", "))
          else sprintf("groups = \"auto\": every %s its own group\n",
                       if (is.null(rotation)) "feature" else "axis"))
  } else {
    group_cols <- .zephor_groups(if (is.null(groups))
      as.list(seq_len(ncol(x_cols))) else groups, x_cols)
    # The choice of the number of classes resolves "auto" once for all
    # counts and hands its pairs' kernel correlations on.
    kernel_r <- attr(groups, "kernel_r")
  }
  names(group_cols) <- .zephor_group_names(group_cols, x_cols)

  classes <- as.character(seq_len(n_classes))
  cv_table <- NULL
  if (identical(bandwidth, "cv")) {
    # Cross-validation refits on folds of all items: it needs them all
    # standardised.
    zf <- .zephor_standardise(x, sc)
    bw0 <- .zephor_default_bandwidth(zf, group_cols, within_sd)
    range <- .zephor_grid_range(zf, bw0)
    br <- .zephor_bins(bins, range, group_cols, bw0)
    grid <- .zephor_make_grid(zf, group_cols, range, br)
    outside <- .zephor_beyond_grid(zf, range)
    outside_items <- .zephor_beyond_items(zf, range)
    cv <- .zephor_cv_bandwidth(zf, tissue, n_classes, grid,
                               pmax(bw0, .zephor_bin_width(range, br)),
                               init, start_kind, n_inner, max_outer, tol,
                               verbose, alpha)
    bw <- cv$bandwidth
    cv_table <- cv$table
    zf <- NULL
  } else {
    bw <- .zephor_check_bandwidth(bandwidth, x_cols, group_cols)
    bw <- if (is.null(bw)) .zephor_default_bandwidth(z, group_cols,
                                                     within_sd, nrow(x),
                                                     prep$z_stats) else
      bw / sc$scale
    if (is.null(bin_rotation)) {
      range <- .zephor_grid_range(z, bw, prep$z_range, prep$z_stats)
      br <- .zephor_bins(bins, range, group_cols, bw)
      binned <- .zephor_grid_items(x, sc, group_cols, range, br)
    } else {
      made <- .zephor_rotated_grid(x, bin_rotation, sc, z, group_cols, bins,
                                   bw, prep$z_stats)
      range <- made$range
      br <- made$br
      binned <- made$binned
      prep$x_range <- made$x_range
      prep$z_range <- made$z_range
      made <- NULL
    }
    if (is.null(bandwidth)) bw <- pmax(bw, .zephor_bin_width(range, br))
    grid <- binned$grid
    outside <- binned$outside
    outside_items <- binned$outside_items
    binned <- NULL
  }
  .zephor_cost_message(grid, n_classes, max_outer)
  setup <- .zephor_setup(grid, if (any(kernel_r != 0))
    .zephor_kernel_cov(bw, group_cols, kernel_r) else bw, tissue, n_classes,
    alpha)

  starts <- vector("list", n_starts)
  t_starts <- numeric(n_starts)
  best <- NULL
  for (s in seq_len(n_starts)) {
    if (verbose && n_starts > 1L) cat(sprintf("start %d of %d\n", s, n_starts))
    t0 <- proc.time()[["elapsed"]]
    # Handed over: with p_first dropped, the box holds the only reference
    # to the start, which the native loop then updates in place.
    p0 <- if (s == 1L && !is.null(p_first)) p_first else
      start_p(resample = s > 1L && start_kind %in% .zephor_resample_kinds)
    p_first <- NULL
    dens0 <- NULL
    if (from_densities) {
      dens0 <- .zephor_density_start(p0, grid$bin_index, grid$n_bins,
                                     tissue, prep$rows)
      p0 <- NULL
    } else {
      p0 <- .zephor_hand_over(p0)
    }
    .zephor_drop_work(best)
    run <- if (is.null(cluster))
      .zephor_run(setup, p0, n_inner, max_outer, tol, verbose, accelerate,
                  keep_work = TRUE, start = dens0)
    else .zephor_run_cluster(cluster, setup, p0$p, n_inner, max_outer, tol,
                             verbose, accelerate, levels(tissue),
                             collect = collect)
    p0 <- NULL
    t_starts[s] <- proc.time()[["elapsed"]] - t0
    starts[[s]] <- data.frame(start = s, objective = run$objective,
                              iterations = run$iterations,
                              converged = run$converged)
    # Ties keep the earlier start, so the choice does not depend on noise.
    if (is.null(best) || run$objective > best$objective) {
      .zephor_release_run(best)
      best <- run
      best$start <- s
    } else {
      .zephor_drop_work(run)
      .zephor_release_run(run)
    }
    run <- NULL
  }
  .zephor_warn_unconverged(best, max_outer, tol)
  # A trial of init = "auto" needs only the objective (as res$objective
  # below: in the features' units, the rotation's shift included).
  if (.zephor_trial$objective_only) {
    .zephor_drop_work(best)
    objective <- best$objective + -nrow(x) * sum(log(sc$scale))
    if (!is.null(rotation))
      objective <- objective + nrow(x) * .zephor_rotation_logdet(rotation)
    return(objective)
  }

  res <- .zephor_result(best, setup, x, tissue, classes, grid, bw, br,
                        keep_weight = TRUE)
  if (!is.null(bin_rotation))
    names(res$bandwidth) <- names(res$bins) <- colnames(x_cols)
  if (shares)
    res$shares <- .zephor_shares(res$class, setup, n_inner, tissue,
                                 res$composition)
  res <- .zephor_user_units(res, sc, prep$x_range, prep$z_range)
  res$starts <- do.call(rbind, starts)
  res$starts$objective <- res$starts$objective -
    nrow(x) * sum(log(sc$scale))
  if (!is.null(rotation)) {
    # The log-likelihood in the features' units, comparable with a fit
    # without the rotation.
    shift <- nrow(x) * .zephor_rotation_logdet(rotation)
    res$objective <- res$objective + shift
    res$trace$objective <- res$trace$objective + shift
    res$starts$objective <- res$starts$objective + shift
  }
  res$rotation <- rotation
  res$cv <- cv_table
  res$grouping <- grouping
  res$df <- if (is.null(best$kept)) .zephor_df(best$native, grid,
    setup$kernel_precision, nlevels(tissue), res$class_weight) else
      best$kept$df
  res$class_weight <- NULL
  res$outside <- outside
  res$outside_items <- outside_items
  res$selection <- NULL
  res$start_choice <- start_choice
  res$settings <- list(n_inner = n_inner, max_outer = max_outer, tol = tol,
                       n_starts = n_starts, init = start_kind,
                       accelerate = accelerate)
  res$timings <- list(total = proc.time()[["elapsed"]] - t_start,
                      starts = t_starts, iterations = best$seconds)
  res$shards <- best$shards
  res <- .zephor_kept_result(res, best)
  # zephor_collect() names the memberships as a fit that kept them would.
  if (!is.null(res$remote)) res$remote$row_names <- rownames(x)
  res$call <- call
  class(res) <- "zephor"
  res
}

# The warning of a fit that stopped at max_outer; tol = 0 asks for exactly
# max_outer iterations, so there is nothing to warn about.
.zephor_warn_unconverged <- function(run, max_outer, tol) {
  if (!run$converged && tol > 0)
    warning(sprintf(paste("the fit stopped at max_outer = %d outer iterations",
                          "without converging (criterion %.2g, tol %g); raise",
                          "max_outer, or see the trace: plot(fit, type =",
                          "\"trace\")"), max_outer,
                    run$trace$criterion[run$iterations], tol),
            call. = FALSE)
}

# Everything the native fit needs that does not change between iterations.
.zephor_setup <- function(grid, bw, tissue, n_classes,
                          alpha = rep(1, n_classes)) {
  prec <- kernel_precision_from_bandwidth(bw, grid$group_label)
  vol <- vapply(grid$groups, function(cols) prod(grid$bin_width[cols]),
                numeric(1))
  # as.numeric(tissue) - 1 and as.integer(tissue) in one threaded pass.
  labels <- .Call(ZEPHOR_tissue_labels, tissue)
  list(grid = grid, kernel_precision = prec,
       tissue_label = labels$label,
       tissue_index = labels$index, n_tissues = nlevels(tissue),
       n_classes = as.integer(n_classes), bin_volume = vol,
       alpha = alpha,
       item_data = matrix(0, length(tissue), 0L))
}

# One native call of n_outer outer iterations; its console output (a dot
# per iteration and a line end) is swallowed here, the layer prints its own.
.zephor_native <- function(setup, p, n_outer, n_inner, sink_to) {
  g <- setup$grid
  if (!is.null(sink_to)) {
    sink(sink_to)
    on.exit(sink())
  }
  ebmme_cpp_binned(setup$item_data, setup$tissue_label, g$group_label,
                   setup$kernel_precision, p, setup$alpha, n_outer, n_inner,
                   setup$n_classes, g$bin_index, g$bin_coords, g$n_bins)
}

# A start for .zephor_run() to update in place instead of copying: the
# native loop takes p out of the box when the box holds its only reference
# (else it copies, so that a matrix still bound elsewhere never changes).
.zephor_hand_over <- function(p) {
  box <- new.env(parent = emptyenv())
  box$p <- p
  box
}

# The native loop on the fit's set-up, as it returns. With a start from
# densities (.zephor_density_start) p0 is NULL.
.zephor_fit_model <- function(setup, p0, n_inner, max_outer, tol, verbose,
                              accelerate, start = NULL) {
  g <- setup$grid
  .Call(ZEPHOR_fit_model, setup$tissue_label, g$group_label,
        setup$kernel_precision, p0, setup$alpha, as.integer(n_inner),
        setup$n_classes, g$bin_index, g$bin_coords, g$n_bins,
        as.numeric(g$group_bins), as.numeric(setup$bin_volume),
        as.integer(max_outer), as.numeric(tol), verbose, isTRUE(accelerate),
        start)
}

# Outer iterations from the start p0 (a matrix, or one handed over by
# .zephor_hand_over()) until the criterion drops below tol, in one native
# call that keeps the bins, kernel and tissue structure between iterations
# and computes the objective, the trace and the progress lines.
.zephor_run <- function(setup, p0, n_inner, max_outer, tol, verbose,
                        accelerate = FALSE, keep_work = FALSE, start = NULL) {
  fit <- .zephor_fit_model(setup, p0, n_inner, max_outer, tol, verbose,
                           accelerate, start)
  if (!keep_work) .Call(ZEPHOR_free_work, fit$work)
  n <- fit$iterations
  if (fit$lost) .zephor_stop_nan(fit$p, n)
  # keep_work: the loop's likelihood memory (in an environment, see
  # .zephor_drop_work) goes on for the result's memberships to reuse.
  out <- .zephor_loop_out(fit[c("p", "alpha", "a", "fs_binned",
                                if (keep_work) "work")],
                          fit$objective, fit$prop_change, fit$criterion,
                          fit$seconds, n, fit$converged)
  if (accelerate)
    out$trace$step <- factor(c("plain", "extrapolated", "undone")[fit$step + 1L],
                             c("plain", "extrapolated", "undone"))
  out
}

# Whether a fit starts its loop from the class densities of its start on the
# subsample (rows) instead of from every item's start memberships: for a
# start model learnt on the subsample of a large x, on one machine. Given
# starts (labels, a matrix) are the memberships of every item and keep
# them; so does a random one, which has no model to learn. The option
# ZEPHOR.density_start = FALSE keeps the start of every item's memberships,
# for comparing the two.
.zephor_starts_from_densities <- function(kind, rows, n_classes, cluster)
  !is.null(rows) && n_classes > 1L && is.null(cluster) &&
  kind %in% c("gmm", "kmeans", "sphered") &&
  !isFALSE(getOption("ZEPHOR.density_start"))

# The start of the native loop from the subsample's start memberships p_sub
# (classes x subsample items, of the items rows of the fit's bins): their
# binned class weights, whose smoothing is the loop's first density stage,
# and the tissue counts of its first membership update. A tissue counts its
# items times the mean start memberships of its items in the subsample (the
# subsample's overall mean for a tissue it missed): what the start
# memberships of all items would sum to, up to sampling error. In one
# native pass, without copies of the subsample's bins or memberships.
.zephor_density_start <- function(p_sub, bins, n_bins, tissue, rows)
  .Call(ZEPHOR_density_start, bins, as.integer(rows), p_sub, n_bins,
        tissue, nlevels(tissue))

# Frees a run's kept likelihood memory (a later start needs its own). It is
# native memory that R does not count, so it is freed here at once rather
# than left for a collection.
.zephor_drop_work <- function(run) {
  if (is.environment(run$native$work)) .Call(ZEPHOR_free_work, run$native$work)
  invisible()
}

# The same loop stepped from R, one native call per outer iteration with the
# objective computed in R: the reference that the native loop must match.
.zephor_run_stepped <- function(setup, p0, n_inner, max_outer, tol, verbose) {
  sink_to <- file(nullfile(), open = "w")
  on.exit(close(sink_to))
  objective <- rep(NA_real_, max_outer)
  prop_change <- rep(NA_real_, max_outer)
  seconds <- rep(NA_real_, max_outer)
  crit <- rep(NA_real_, max_outer)
  p <- p0
  prev_prop <- NULL
  converged <- FALSE
  t0 <- proc.time()[["elapsed"]]
  for (it in seq_len(max_outer)) {
    fit <- .zephor_native(setup, p, 1L, n_inner, sink_to)
    p <- fit$p
    if (anyNA(p)) .zephor_stop_nan(p, it)
    prop <- .zephor_prop(fit$a)
    objective[it] <- .zephor_objective(fit, setup, prop)
    if (!is.null(prev_prop)) prop_change[it] <- max(abs(prop - prev_prop))
    prev_prop <- prop
    seconds[it] <- proc.time()[["elapsed"]] - t0
    crit[it] <- .zephor_criterion(it, objective, prop_change)
    if (verbose) .zephor_progress(it, objective, crit, seconds, max_outer, tol)
    if (!is.na(crit[it]) && crit[it] < tol) {
      converged <- TRUE
      break
    }
  }
  .zephor_loop_out(fit[c("p", "alpha", "a", "fs_binned")], objective,
                   prop_change, crit, seconds, it, converged)
}

# What every driver of the outer loop returns: the final state, the trace of
# its first n iterations and the seconds each took (from cumulative ones).
.zephor_loop_out <- function(native, objective, prop_change, crit, seconds, n,
                             converged) {
  i <- seq_len(n)
  list(native = native, objective = objective[n],
       trace = data.frame(iteration = i, objective = objective[i],
                          change = c(NA, diff(objective[i])),
                          prop_change = prop_change[i], criterion = crit[i]),
       converged = converged, iterations = n,
       seconds = diff(c(0, seconds[i])))
}

# The native update divides each item's likelihoods by their sum; when the
# product over groups under- or overflows for every class the memberships
# become NaN and the fit cannot go on.
.zephor_stop_nan <- function(p, it) {
  bad <- which(colSums(is.na(p)) > 0)
  stop(sprintf(paste("the memberships of %d item(s) (row(s) %s) became NaN in",
                     "outer iteration %d: their likelihood, the product of",
                     "their densities over the feature groups, is 0 or",
                     "infinite under every class; use fewer feature groups",
                     "(put features together in groups) or rescale them"),
               length(bad), .zephor_which(bad), it), call. = FALSE)
}

# Posterior means of the class proportions, tissues x classes.
.zephor_prop <- function(a) t(a) / colSums(a)

# Convergence criterion after outer iteration it: the larger of the largest
# change of a tissue's class proportion and the relative change of the
# objective, both against the previous outer iteration.
.zephor_criterion <- function(it, objective, prop_change) {
  if (it < 2L) return(NA_real_)
  rel <- abs(objective[it] - objective[it - 1L]) /
    max(abs(objective[it]), .Machine$double.eps)
  max(prop_change[it], rel)
}

# One line per outer iteration; the time left is estimated from the rate at
# which the criterion has been falling (geometric extrapolation to tol),
# capped by the iterations that max_outer leaves.
.zephor_progress <- function(it, objective, crit, seconds, max_outer, tol) {
  left_it <- max_outer - it
  now <- crit[it]
  if (!is.na(now) && now < tol) {
    left_it <- 0
  } else if (it >= 3L && !is.na(crit[it - 1L]) && crit[it - 1L] > now &&
             now > 0) {
    rate <- now / crit[it - 1L]
    left_it <- min(left_it, ceiling(log(tol / now) / log(rate)))
  }
  change <- if (it > 1L) objective[it] - objective[it - 1L] else NA
  cat(sprintf(paste("iteration %3d  objective %#.8g  change %s  criterion %s",
                    " elapsed %s  left ~%s\n"),
              it, objective[it],
              if (is.na(change)) "    -     " else sprintf("%+.3e", change),
              if (is.na(now)) "    -    " else sprintf("%.3e", now),
              .zephor_seconds(seconds[it]),
              .zephor_seconds(left_it * seconds[it] / it)))
  flush(stdout())
}

.zephor_seconds <- function(s) {
  if (s < 60) sprintf("%.1fs", s)
  else if (s < 3600) sprintf("%dm%02ds", s %/% 60, round(s %% 60))
  else sprintf("%dh%02dm", s %/% 3600, round((s %% 3600) / 60))
}

# Objective of one outer iteration: the log-likelihood of the items under the
# class densities of its density stage, each normalised to integrate to 1 over
# its group's grid, and their tissue's posterior-mean proportions:
#   sum_i log sum_c prop(t_i, c) prod_g s(b_ig, g, c) / Z(g, c),
# where s is the native density and Z(g, c) = sum_b s(b, g, c) * volume_g.
# The native f already holds prod_g s, so this is one weighted row sum over
# f; only rows whose sum under- or overflows are redone in the log domain.
.zephor_objective <- function(fit, setup, prop) {
  log_z <- .zephor_log_norm(fit$fs_binned, setup)           # one per class
  w <- prop * rep(exp(-log_z), each = nrow(prop))           # tissues x classes
  w[!is.finite(w)] <- 0     # a class without weight has no density anywhere
  f <- fit$f
  t_index <- setup$tissue_index
  if (nrow(w) == 1L) {
    total <- drop(f %*% w[1L, ])
  } else if (nrow(w) <= ncol(w)) {
    # One product with every tissue's weights, then each item's own column:
    # a matrix product is cheaper than gathering a weight row per item.
    total <- (f %*% t(w))[cbind(seq_along(t_index), t_index)]
  } else {
    total <- numeric(nrow(f))
    for (c in seq_len(ncol(f))) total <- total + f[, c] * w[t_index, c]
  }
  ll <- log(total)
  bad <- which(!is.finite(ll))
  if (length(bad))
    ll[bad] <- .zephor_loglik_rows(bad, fit$fs_binned, setup,
                                   setup$grid$bin_index, t_index,
                                   log(prop), log_z)
  sum(ll)
}

# log of prod_g Z(g, c) for every class c.
.zephor_log_norm <- function(fs_binned, setup) {
  gb <- setup$grid$group_bins
  n_classes <- dim(fs_binned)[3]
  out <- numeric(n_classes)
  for (g in seq_along(gb)) {
    z <- colSums(matrix(fs_binned[seq_len(gb[g]), g, ], gb[g], n_classes))
    out <- out + log(z * setup$bin_volume[g])
  }
  # A class whose density is 0 everywhere: its terms vanish (log 0 - Inf).
  out[is.na(out) | out == -Inf] <- Inf
  out
}

# Log-likelihood of the given rows, entirely in the log domain.
.zephor_loglik_rows <- function(rows, fs_binned, setup, bin_index, t_index,
                                log_prop, log_z) {
  n_classes <- dim(fs_binned)[3]
  lf <- matrix(0, length(rows), n_classes)
  for (g in seq_len(ncol(bin_index))) {
    b <- bin_index[rows, g] + 1
    for (c in seq_len(n_classes)) lf[, c] <- lf[, c] + log(fs_binned[b, g, c])
  }
  .zephor_lse_rows(lf + log_prop[t_index[rows], , drop = FALSE] -
                     rep(log_z, each = length(rows)))
}

# log(rowSums(exp(m))) without overflow or underflow.
.zephor_lse_rows <- function(m) {
  mx <- apply(m, 1L, max)
  fin <- is.finite(mx)
  out <- mx
  out[fin] <- mx[fin] + log(rowSums(exp(m[fin, , drop = FALSE] - mx[fin])))
  out
}

# Held-out log-likelihood of items scored by predictlogsum (its f is the sum
# over groups of the log densities), with the same normalisation.
.zephor_heldout_loglik <- function(lf, t_index, prop, log_z) {
  sum(.zephor_lse_rows(lf + log(prop)[t_index, , drop = FALSE] -
                         rep(log_z, each = nrow(lf))))
}

# Every tissue's shares of items by class, from one more pass of the fit
# (densities, then n_inner membership updates) whose class densities are
# smoothed from the items of each class alone, as the fit classes them. The
# fit's own densities are smoothed memberships: each carries a share of the
# items of the classes it overlaps, so the memberships, and their tissue
# means (the composition), spill between overlapping classes. Without the
# memberships (left on a cluster's workers) there is no pass: NULL.
# It costs about one outer iteration, so it runs only when asked for
# (shares = TRUE).
.zephor_shares <- function(cls, setup, n_inner, tissue, composition) {
  if (is.null(cls)) return(NULL)
  K <- setup$n_classes
  if (K == 1L) return(composition)
  # Handed over, so that the native loop updates it in place instead of
  # copying it.
  hard <- .zephor_hand_over(.Call(ZEPHOR_class_memberships, as.integer(cls), K))
  # The package's threaded loop for one iteration, not the single-threaded
  # routine: on millions of items this pass costs what an iteration does.
  pass <- .zephor_fit_model(setup, hard, n_inner, 1L, 0, FALSE, FALSE)
  hard <- NULL
  # Lost only where every class's likelihood of an item under- or
  # overflows, which the fit itself would have stopped at.
  if (pass$lost) return(composition)
  sums <- .Call(ZEPHOR_result_into, pass$p, tissue, nlevels(tissue),
                pass$work)
  out <- sums$composition / sums$items
  dimnames(out) <- dimnames(composition)
  out
}

# The "zephor" object from the kept run. Only the native p, a, fs_binned
# and alpha are used: the memberships are kept once (items x classes), and
# the native f, an items x classes matrix that predict() does not need, is
# dropped, so that a large fit stays small and can be saved. keep_weight
# adds class_weight, every class's total membership (rowSums(p)), for the
# degrees of freedom.
.zephor_result <- function(run, setup, x, tissue, classes, grid, bw, br,
                           keep_weight = FALSE) {
  nat <- run$native
  n_classes <- length(classes)
  dirichlet <- t(nat$a)
  dimnames(dirichlet) <- list(levels(tissue), classes)
  proportions <- dirichlet / rowSums(dirichlet)
  if (is.null(nat$p)) {
    # Left on a cluster's workers (collect = FALSE): the shards sent their
    # tissues' summed memberships and the classes' totals instead.
    memberships <- cls <- NULL
    composition <- t(run$kept$sums)
    class_weight <- run$kept$weight
    items <- tabulate(tissue, nlevels(tissue))
  } else {
    # Transposed and classed in one native pass, which also sums every
    # tissue's memberships and counts its items (their mean memberships by
    # class are its composition).
    # Written into the loop's likelihood memory where the run kept it.
    mc <- .Call(ZEPHOR_result_into, nat$p, tissue, nlevels(tissue), nat$work)
    # Named inside the list: named after being taken out, it would be copied
    # (the list still refers to it); so are the classes.
    dimnames(mc$memberships) <- list(rownames(x), classes)
    attr(mc$class, "levels") <- classes
    class(mc$class) <- "factor"
    names(mc$class) <- rownames(x)
    memberships <- mc$memberships
    cls <- mc$class
    composition <- mc$composition
    class_weight <- mc$weight
    items <- mc$items
    mc <- NULL
  }
  composition <- composition / items
  dimnames(composition) <- list(levels(tissue), classes)
  bin_densities <- nat$fs_binned
  dimnames(bin_densities) <- list(NULL, names(grid$groups), classes)
  densities <- lapply(seq_along(grid$groups), function(g) {
    gb <- grid$group_bins[g]
    d <- matrix(bin_densities[seq_len(gb), g, ], gb, n_classes)
    z <- colSums(d) * setup$bin_volume[g]
    d <- d / rep(z, each = gb)
    colnames(d) <- classes
    d
  })
  names(densities) <- names(grid$groups)
  alpha <- drop(nat$alpha)
  names(alpha) <- classes
  names(bw) <- colnames(x)
  names(br) <- colnames(x)
  res <- list(
    memberships = memberships, class = cls, proportions = proportions,
    composition = composition, dirichlet = dirichlet, alpha = alpha,
    densities = densities, bin_densities = bin_densities, grid = grid,
    bandwidth = bw, bins = br, kernel_precision = setup$kernel_precision,
    trace = run$trace, objective = run$objective, converged = run$converged,
    iterations = run$iterations, start = run$start, tissue = tissue,
    tissues = levels(tissue), classes = classes, n_items = nrow(x))
  if (keep_weight) res$class_weight <- class_weight
  res
}
