# The fit sharded by tissue: the stages that run where a shard lives, the
# local backend, and the driver loop that composes them.
#
# A shard is a set of whole tissues. Its bins, tissues and memberships stay
# where they were loaded for the whole fit; per outer iteration only sums
# sized by bins x classes travel (the shards' binned class weights to the
# driver, the densities back) and a few numbers per shard (its part of the
# objective and of the convergence criterion). The tissue counts of the
# membership updates never leave a shard, since its tissues are whole.
#
# A backend (see .zephor_local_backend) runs one stage on every shard:
#   run(stage, args = list(), shard_args = NULL) -> list of results, in
#   shard order; close() drops the shards' state.

# Shard states of this process, one environment per key "<fit id>:<shard>".
.zephor_shard_store <- new.env(parent = emptyenv())

# Numbers for the fit ids of this process.
.zephor_shard_ids <- new.env(parent = emptyenv())

.zephor_shard_key_prefix <- function() {
  n <- get0("last", envir = .zephor_shard_ids, inherits = FALSE,
            ifnotfound = 0L) + 1L
  assign("last", n, envir = .zephor_shard_ids)
  sprintf("%d-%d", Sys.getpid(), n)
}

# Runs .zephor_stage_<stage>(state, args) on the shard under key, creating
# its state when it has none. "drop" also forgets the key.
.zephor_shard_stage <- function(key, stage, args = list()) {
  if (!is.character(key) || length(key) != 1L || is.na(key))
    stop("the shard key must be one string", call. = FALSE)
  if (!is.character(stage) || length(stage) != 1L || is.na(stage))
    stop("the stage must be one string", call. = FALSE)
  fun <- get0(paste0(".zephor_stage_", stage), envir = topenv(environment()),
              mode = "function", inherits = FALSE)
  if (is.null(fun))
    stop(sprintf("there is no shard stage \"%s\"", stage), call. = FALSE)
  state <- get0(key, envir = .zephor_shard_store, inherits = FALSE)
  if (is.null(state)) {
    if (identical(stage, "drop")) return(FALSE)
    state <- new.env(parent = emptyenv())
    state$key <- key
    assign(key, state, envir = .zephor_shard_store)
  }
  out <- fun(state, if (is.null(args)) list() else args)
  if (identical(stage, "drop"))
    rm(list = key, envir = .zephor_shard_store)
  out
}

# ------------------------------------------------------------- stages --

# Keeps whatever of the shard's data and of the fit's fixed settings args
# gives: bins (items x groups, 0-based bin numbers, as grid$bin_index),
# tissue (the fit's 0-based tissue code of every item, as
# setup$tissue_label), p (classes x items, the start),
# rows (the items' rows in the whole data, for collecting), alpha, n_inner,
# n_bins, group_bins and bin_volume. What args leaves out stays as it was,
# so a shard read on its worker is loaded with the settings alone, and a
# new start only sends p. Returns the shard's items and tissue codes.
.zephor_stage_load <- function(state, args) {
  keep <- c("bins", "tissue", "p", "rows", "alpha", "n_inner", "n_bins",
            "group_bins", "bin_volume")
  for (nm in intersect(names(args), keep)) assign(nm, args[[nm]], envir = state)
  state$ready <- FALSE
  list(n_items = if (is.null(state$bins)) NA_integer_ else nrow(state$bins),
       tissues = if (is.null(state$tissue)) integer(0) else
         sort(unique(as.integer(state$tissue))))
}

# Checks what the stages need, once per load, and makes the shard's native
# workspace (see ZEPHOR_shard_workspace): its bins, tissues (numbered 1 to
# its number of tissues) and memberships from then on stay there, and
# every stage works on them in place. The memberships move into it; a
# workspace made again (after a load) starts from those of the last one
# unless the load gave new ones.
.zephor_shard_ready <- function(state) {
  if (isTRUE(state$ready)) return(invisible())
  if (is.null(state$p) && !is.null(state$ws))
    state$p <- .Call(ZEPHOR_shard_memberships, state$ws)$p
  state$ws <- NULL
  need <- c("bins", "tissue", "p", "alpha", "n_inner", "n_bins", "group_bins",
            "bin_volume")
  missing <- need[!vapply(need, function(nm) !is.null(state[[nm]]),
                          logical(1))]
  if (length(missing))
    stop(sprintf("shard %s has no %s: load it first", state$key,
                 paste(missing, collapse = ", ")), call. = FALSE)
  if (!is.matrix(state$bins) || !is.numeric(state$bins))
    stop(sprintf("the bins of shard %s must be a numeric matrix", state$key),
         call. = FALSE)
  n <- nrow(state$bins)
  if (!is.numeric(state$tissue) || length(state$tissue) != n ||
      anyNA(state$tissue) || any(state$tissue < 0))
    stop(sprintf("shard %s needs the tissue code (from 0) of each of its %d items",
                 state$key, n), call. = FALSE)
  if (!is.matrix(state$p) || ncol(state$p) != n)
    stop(sprintf("the memberships of shard %s must have a column per item",
                 state$key), call. = FALSE)
  # The workspace reads integer bins in place.
  if (!is.integer(state$bins))
    state$bins <- suppressWarnings(`storage.mode<-`(state$bins, "integer"))
  state$tissues <- sort(unique(as.integer(state$tissue)))
  state$ws <- .Call(ZEPHOR_shard_workspace, state$bins,
                    match(as.integer(state$tissue), state$tissues),
                    length(state$tissues), state$p, state$alpha,
                    state$n_inner, state$n_bins, state$group_bins,
                    state$bin_volume)
  state$p <- NULL
  state$ready <- TRUE
  invisible()
}

# The shard's binned class weights (at the live cells of the bins x groups
# x classes array, see .zephor_live_cells) and class weights, from its
# current memberships.
.zephor_stage_accumulate <- function(state, args) {
  .zephor_shard_ready(state)
  .Call(ZEPHOR_shard_accumulate, state$ws)
}

# Given the densities (at the live cells): the likelihoods and n_inner
# membership updates of the shard's items, its part of the objective and
# its largest change of a tissue's class proportion since its previous
# update (NA when args$first). When memberships became NaN, lost_rows says
# whose (rows of the whole data if the shard knows them, else its own item
# numbers).
.zephor_stage_update <- function(state, args) {
  .zephor_shard_ready(state)
  out <- .Call(ZEPHOR_shard_update, state$ws, args$densities,
               isTRUE(args$first))
  lost_rows <- integer(0)
  if (out$lost) {
    lost_rows <- .Call(ZEPHOR_shard_memberships, state$ws)$lost
    if (!is.null(state$rows)) lost_rows <- state$rows[lost_rows]
  }
  list(objective = out$objective, prop_change = out$prop_change,
       lost = out$lost, lost_rows = lost_rows)
}

# The shard's memberships, Dirichlet parameters (classes x its tissues) and
# which rows and tissue codes of the whole fit they are; with args$tissues
# (codes), only the items of those of its tissues.
.zephor_stage_collect <- function(state, args) {
  .zephor_shard_kept(state)
  .zephor_shard_ready(state)
  got <- .Call(ZEPHOR_shard_memberships, state$ws)
  rows <- state$rows
  if (!is.null(args$tissues)) {
    at <- which(state$tissue %in% args$tissues)
    got$p <- got$p[, at, drop = FALSE]
    rows <- rows[at]
  }
  list(p = got$p, a = got$a, rows = rows, tissues = state$tissues)
}

# The end of a fit whose memberships stay in the shard (collect = FALSE):
# the shard is marked as kept, so that only its fit's own release drops it,
# and what the result reports of its memberships goes back: its Dirichlet
# parameters, its tissues' summed memberships and items by most likely
# class (classes x its tissues) and its classes' summed memberships. The
# items read by zephor_shards() are not needed any more.
.zephor_stage_keep <- function(state, args) {
  .zephor_shard_ready(state)
  state$x <- NULL
  state$kept <- TRUE
  c(.Call(ZEPHOR_shard_tally, state$ws), list(tissues = state$tissues))
}

# A user's function of the shard's memberships (items x classes), the
# tissue codes (from 0) and rows of its items, run where the shard lives.
.zephor_stage_apply <- function(state, args) {
  .zephor_shard_kept(state)
  .zephor_shard_ready(state)
  m <- t(.Call(ZEPHOR_shard_memberships, state$ws)$p)
  colnames(m) <- args$classes
  tissue <- factor(args$tissues[state$tissue + 1], levels = args$tissues)
  do.call(args$fun, c(list(m, tissue, state$rows), args$fun_args))
}

# A shard of a fit kept on its worker must still be there.
.zephor_shard_kept <- function(state) {
  if (startsWith(state$key, "kept-") && !isTRUE(state$kept))
    stop(paste("this worker holds no memberships of the fit (given back",
               "with zephor_release(), or the worker was started again)"),
         call. = FALSE)
}

.zephor_stage_drop <- function(state, args) {
  rm(list = ls(state, all.names = TRUE), envir = state)
  TRUE
}

# ------------------------------------------------------------ backends --

# Shards of whole tissues, balanced by item count: the largest tissue first
# goes to the shard with the fewest items so far (ties: the lower shard, the
# earlier tissue), so that the split depends on the sizes alone. Returns a
# list of tissue numbers, one element per shard, each in tissue order; the
# shards are ordered by their first tissue. There are never more shards than
# tissues.
.zephor_shard_split <- function(sizes, n_workers) {
  n_t <- length(sizes)
  n_s <- min(n_workers, n_t)
  load <- numeric(n_s)
  where <- integer(n_t)
  for (t in order(-sizes, seq_len(n_t))) {
    s <- which.min(load)
    where[t] <- s
    load[s] <- load[s] + sizes[t]
  }
  shards <- split(seq_len(n_t), factor(where, seq_len(n_s)))
  shards <- unname(shards[order(vapply(shards, min, integer(1)))])
  shards
}

# The rows of every shard of .zephor_shard_split, ascending; n_shards
# shards exactly.
.zephor_split_tissues <- function(tissue, n_shards) {
  tissue <- as.factor(tissue)
  sizes <- tabulate(as.integer(tissue), nlevels(tissue))
  present <- which(sizes > 0)
  if (n_shards > length(present))
    stop(sprintf(paste("cannot make %d shards of whole tissues from %d",
                       "tissue(s)"), n_shards, length(present)), call. = FALSE)
  owner <- integer(nlevels(tissue))
  shards <- .zephor_shard_split(sizes[present], n_shards)
  for (s in seq_along(shards)) owner[present[shards[[s]]]] <- s
  split(seq_along(tissue), factor(owner[as.integer(tissue)],
                                  levels = seq_len(n_shards)))
}

# The shards of a fit's items, as the local backend takes them.
.zephor_shards_of <- function(setup, p0, rows) {
  lapply(rows, function(r) {
    list(bins = setup$grid$bin_index[r, , drop = FALSE],
         tissue = setup$tissue_label[r], p = p0[, r, drop = FALSE],
         rows = r)
  })
}

# A backend that keeps the shards in this process: the reference that any
# other backend must equal. shards: one list per shard, with what its "load"
# stage takes (bins, tissue, p, rows).
.zephor_local_backend <- function(shards) {
  prefix <- .zephor_shard_key_prefix()
  keys <- sprintf("%s:%d", prefix, seq_along(shards))
  tissues <- vector("list", length(shards))
  closed <- FALSE
  run <- function(stage, args = list(), shard_args = NULL) {
    if (closed) stop("this backend has been closed", call. = FALSE)
    lapply(seq_along(keys), function(s) {
      a <- if (is.null(shard_args)) args else c(args, shard_args[[s]])
      tryCatch(.zephor_shard_stage(keys[s], stage, a), error = function(e) {
        t <- tissues[[s]]
        stop(structure(class = c("zephor_shard_error", "error", "condition"),
          list(message = sprintf(
            "stage \"%s\" failed on shard %d of %d (this process, tissues %s): %s",
            stage, s, length(keys),
            if (length(t)) paste(t + 1L, collapse = ", ") else "unknown",
            conditionMessage(e)), call = NULL)))
      })
    })
  }
  close <- function() {
    if (!closed) for (k in keys) .zephor_shard_stage(k, "drop")
    closed <<- TRUE
    invisible(NULL)
  }
  loaded <- run("load", shard_args = shards)
  for (s in seq_along(loaded)) tissues[[s]] <- loaded[[s]]$tissues
  list(n_shards = length(shards), run = run, close = close)
}

# -------------------------------------------------------------- driver --

# The outer iterations of .zephor_run over the shards of a backend: every
# shard accumulates, the driver adds their sums in shard order and smooths
# them, every shard updates, and the driver adds their parts of the
# objective. Same criterion, trace and progress lines as the native loop;
# returns what .zephor_result takes (p and a only when collect is TRUE).
# shard_args (one list per shard, of what "load" takes) go with the first
# "load"; without them the shards must already hold their data and start
# memberships. p comes back in the items' rows when every shard knows its
# rows, else in shard order.
.zephor_fit_sharded <- function(backend, setup, n_inner, max_outer, tol,
                                verbose, accelerate = FALSE, collect = TRUE,
                                shard_args = NULL) {
  if (isTRUE(accelerate))
    stop(paste("accelerate = TRUE is not available for a sharded fit: its",
               "steps need two more copies of every shard's memberships and",
               "extra rounds between driver and shards; fit without it"),
         call. = FALSE)
  g <- setup$grid
  loaded <- backend$run("load", list(
    alpha = as.numeric(setup$alpha), n_inner = as.integer(n_inner),
    n_bins = as.integer(g$n_bins), group_bins = as.numeric(g$group_bins),
    bin_volume = as.numeric(setup$bin_volume)), shard_args)
  shard_args <- NULL
  all_tissues <- unlist(lapply(loaded, `[[`, "tissues"))
  twice <- unique(all_tissues[duplicated(all_tissues)])
  if (length(twice))
    stop(sprintf(paste("tissue(s) %s (in the order of the tissue levels)",
                       "are in more than one shard; every",
                       "shard must hold whole tissues"),
                 paste(twice + 1L, collapse = ", ")),
         call. = FALSE)
  smoother <- .Call(ZEPHOR_smoother, as.numeric(g$group_label),
                    setup$kernel_precision, g$bin_coords, g$n_bins)
  live <- .zephor_live_cells(g$n_bins, g$group_bins, setup$n_classes)
  binned <- array(0, c(g$n_bins, length(g$group_bins), setup$n_classes))

  objective <- rep(NA_real_, max_outer)
  prop_change <- rep(NA_real_, max_outer)
  seconds <- rep(NA_real_, max_outer)
  crit <- rep(NA_real_, max_outer)
  converged <- FALSE
  t0 <- proc.time()[["elapsed"]]
  for (it in seq_len(max_outer)) {
    parts <- backend$run("accumulate")
    sums <- parts[[1L]]$binned
    weight <- parts[[1L]]$class_weight
    for (s in seq_along(parts)[-1L]) {
      sums <- sums + parts[[s]]$binned
      weight <- weight + parts[[s]]$class_weight
    }
    binned[live] <- sums
    dens <- .Call(ZEPHOR_densities, smoother, binned, weight)
    res <- backend$run("update", list(densities = dens[live],
                                      first = it == 1L))
    if (any(vapply(res, function(r) isTRUE(r$lost), logical(1)))) {
      # The native loop's message, from the rows the shards name.
      bad <- sort(unlist(lapply(res, `[[`, "lost_rows")))
      p_bad <- matrix(0, 1L, max(bad))
      p_bad[1L, bad] <- NA
      .zephor_stop_nan(p_bad, it)
    }
    total <- res[[1L]]$objective
    for (s in seq_along(res)[-1L]) total <- total + res[[s]]$objective
    objective[it] <- total
    if (it > 1L)
      prop_change[it] <- max(vapply(res, `[[`, numeric(1), "prop_change"))
    seconds[it] <- proc.time()[["elapsed"]] - t0
    crit[it] <- .zephor_criterion(it, objective, prop_change)
    if (verbose) .zephor_progress(it, objective, crit, seconds, max_outer, tol)
    if (!is.na(crit[it]) && crit[it] < tol) {
      converged <- TRUE
      break
    }
  }
  n <- it
  native <- list(p = NULL, alpha = matrix(as.numeric(setup$alpha), ncol = 1L),
                 a = NULL, fs_binned = dens)
  if (collect) {
    got <- backend$run("collect")
    n_classes <- setup$n_classes
    a <- matrix(0, n_classes, setup$n_tissues)
    for (r in got) a[, r$tissues + 1L] <- r$a
    rows <- lapply(got, `[[`, "rows")
    if (any(vapply(rows, is.null, logical(1)))) {
      p <- do.call(cbind, lapply(got, `[[`, "p"))
    } else {
      p <- matrix(NA_real_, n_classes, sum(lengths(rows)))
      for (r in got) p[, r$rows] <- r$p
    }
    native$p <- p
    native$a <- a
  }
  kept <- NULL
  if (!collect) {
    # The memberships stay in the shards: the result gets what it reports
    # of them (see .zephor_stage_keep), and the degrees of freedom from the
    # shards' shares.
    got <- backend$run("keep")
    n_classes <- setup$n_classes
    a <- sums <- counts <- matrix(0, n_classes, setup$n_tissues)
    weight <- got[[1L]]$weight
    for (s in seq_along(got)[-1L]) weight <- weight + got[[s]]$weight
    for (r in got) {
      a[, r$tissues + 1L] <- r$a
      sums[, r$tissues + 1L] <- r$sums
      counts[, r$tissues + 1L] <- r$counts
    }
    native$a <- a
    peak <- vapply(g$groups, function(cols)
      sqrt(det(setup$kernel_precision[cols, cols, drop = FALSE])), numeric(1))
    df <- .zephor_df_sharded(backend$run("df", list(
      fs_binned = dens, w = weight, peak = peak)), weight, setup$n_tissues)
    kept <- list(sums = sums, counts = counts, weight = weight, df = df)
  }
  out <- .zephor_loop_out(native, objective, prop_change, crit, seconds, n,
                          converged)
  out$kept <- kept
  out
}

# The cells of a bins x groups x classes array that lie on the groups' own
# grids (bin below group_bins), in storage order: only they cross between
# the shards and the driver.
.zephor_live_cells <- function(n_bins, group_bins, n_classes) {
  on_grid <- rep(seq_len(n_bins), length(group_bins)) <=
    rep(group_bins, each = n_bins)
  which(rep(on_grid, n_classes))
}

# .zephor_run on n_shards shards of whole tissues kept in this process.
.zephor_run_sharded <- function(setup, p0, n_inner, max_outer, tol, verbose,
                                n_shards, accelerate = FALSE) {
  rows <- .zephor_split_tissues(setup$tissue_index, n_shards)
  backend <- .zephor_local_backend(.zephor_shards_of(setup, p0, rows))
  on.exit(backend$close())
  .zephor_fit_sharded(backend, setup, n_inner, max_outer, tol, verbose,
                      accelerate)
}
