# The fit sharded by tissue over the workers of a cluster of the parallel
# package: the split into shards, the backend that runs the stages of the
# sharded fit on the workers, and its faults and interrupts.
#
# Only parallel's exported functions talk to the workers (clusterCall,
# clusterApply), so any cluster object they accept works. A shard is sent to
# one worker once and stays there; every stage afterwards sends only small
# arguments (sums sized by bins x classes) and gets small results back.

# The shard split with a message when workers stay idle.
.zephor_shard_plan <- function(sizes, n_workers) {
  shards <- .zephor_shard_split(sizes, n_workers)
  if (length(shards) < n_workers)
    message(sprintf(paste("%d tissue(s) for %d workers: the fit runs on %d",
                          "shard(s) of whole tissues, and %d worker(s) stay",
                          "idle"), length(sizes), n_workers, length(shards),
                    n_workers - length(shards)))
  shards
}

# Identifies the fits of this session: the keys of their shards on the
# workers. Neither the clock nor the random numbers of the session are
# touched (a fit's start draws from the latter).
.zephor_cluster_env <- new.env(parent = emptyenv())
.zephor_cluster_env$count <- 0L

.zephor_fit_id <- function(prefix = "fit") {
  .zephor_cluster_env$count <- .zephor_cluster_env$count + 1L
  sprintf("%s-%d-%d", prefix, Sys.getpid(), .zephor_cluster_env$count)
}

.zephor_check_cluster <- function(cl) {
  if (!inherits(cl, "cluster") || !length(cl))
    stop(paste("cluster must be a cluster of the parallel package with at",
               "least one worker, such as parallel::makeCluster(2)"),
         call. = FALSE)
  invisible(cl)
}

# --- Worker side -----------------------------------------------------------

# First call on every worker, before ZEPHOR is loaded there: its environment
# is the base namespace so that unserialising it needs no package. It puts
# the driver's library paths first, loads ZEPHOR, and reports who it is.
.zephor_worker_hello <- function(lib_paths, version, tag) {
  old <- .libPaths()
  .libPaths(c(lib_paths[dir.exists(lib_paths)], old))
  ok <- requireNamespace("ZEPHOR", quietly = TRUE)
  found <- if (ok) as.character(utils::packageVersion("ZEPHOR")) else NA
  ns <- if (ok) asNamespace("ZEPHOR")
  list(tag = tag, pid = Sys.getpid(), host = Sys.info()[["nodename"]],
       loaded = ok, version = found,
       cores = if (ok) ns$.zephor_cores() else NA_integer_,
       dropped = if (ok) ns$.zephor_drop_fits() else 0L)
}
environment(.zephor_worker_hello) <- baseenv()

# Sent where a worker owes an answer to an abandoned call: parallel's
# worker loop treats an interrupt as the end of a call and sends nothing,
# so the owed answer is read as this call's and the two are in step again.
.zephor_worker_quiet <- function()
  signalCondition(structure(class = c("interrupt", "condition"),
                            list(message = "", call = NULL)))
environment(.zephor_worker_quiet) <- baseenv()

# Shards left by fits that ended early (an interrupt, a lost worker) are
# dropped when the cluster is next used; the data that zephor_shards() read
# stays until its fit ends.
.zephor_drop_fits <- function() {
  keys <- ls(.zephor_shard_store, all.names = TRUE)
  # A fit that leaves its memberships here marks its shards as kept once it
  # has ended well; only its release drops them.
  kept <- vapply(keys, function(k)
    isTRUE(get(k, envir = .zephor_shard_store)$kept), NA)
  old <- keys[startsWith(keys, "fit-") |
                (startsWith(keys, "kept-") & !kept)]
  rm(list = old, envir = .zephor_shard_store)
  length(old)
}

.zephor_worker_threads <- function(n) {
  zephor_threads(n)
  zephor_threads()
}

# One stage of one shard on a worker. Errors come back as values, so that
# the driver can name the worker and the shard and the cluster stays in
# step; an interrupt ends the call without an answer.
.zephor_worker_task <- function(task) {
  tryCatch(list(ok = TRUE, value = .zephor_shard_stage(task$key, task$stage,
                                                       task$args)),
           error = function(e) list(ok = FALSE,
                                    message = conditionMessage(e)))
}

# --- Driver side -----------------------------------------------------------

# Tissue names of a shard for messages, shortened beyond a few.
.zephor_shard_label <- function(s, tissues) {
  sprintf("shard %d (tissue%s %s)", s, if (length(tissues) > 1L) "s" else "",
          .zephor_which(tissues, 4L))
}

.zephor_worker_label <- function(w, info) {
  sprintf("worker %d (pid %s on %s)", w, info$pid[w], info$host[w])
}

.zephor_shard_error <- function(msg) {
  structure(class = c("zephor_shard_error", "error", "condition"),
            list(message = msg, call = NULL))
}

# Threads per worker: by default the cores of its host shared among the
# cluster's workers there (at least one each); option ZEPHOR.worker_threads
# or the threads argument sets one count for all.
.zephor_threads_rule <- function(info, threads = NULL) {
  if (is.null(threads)) threads <- getOption("ZEPHOR.worker_threads")
  if (!is.null(threads)) {
    if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
        threads != round(threads) || threads < 1 || threads > 1024)
      stop(paste("the threads of each worker (threads, or the option",
                 "ZEPHOR.worker_threads) must be one whole number from 1 to",
                 "1024"), call. = FALSE)
    return(rep(as.integer(threads), nrow(info)))
  }
  per_host <- table(info$host)[info$host]
  cores <- stats::ave(info$cores, info$host, FUN = min)
  as.integer(pmax(1, floor(cores / as.numeric(per_host))))
}

# Every worker of cl: ZEPHOR loaded from the driver's libraries, the same
# version as the driver's, its threads set, and in step with the driver.
# Returns one row per worker: pid, host, cores, threads.
.zephor_cluster_setup <- function(cl, threads = NULL, set_threads = TRUE) {
  .zephor_check_cluster(cl)
  version <- as.character(utils::packageVersion("ZEPHOR"))
  tag <- .zephor_fit_id("hello")
  hello <- function(cl_part)
    parallel::clusterCall(cl_part, .zephor_worker_hello, .libPaths(),
                          version, tag)
  out <- tryCatch(hello(cl), error = function(e)
    stop(.zephor_shard_error(sprintf(paste(
      "the cluster's workers could not be reached (%s); stop it with",
      "parallel::stopCluster() and make a new one"), conditionMessage(e)))))
  # A worker that owed the answer to an interrupted or failed call gave
  # that one instead: read this call's answer with a call that gives none.
  for (w in seq_along(cl)) {
    tries <- 0L
    while (!is.list(out[[w]]) || !identical(out[[w]]$tag, tag)) {
      tries <- tries + 1L
      if (tries > 3L)
        stop(.zephor_shard_error(sprintf(paste(
          "worker %d of the cluster is out of step with the driver; stop",
          "the cluster with parallel::stopCluster() and make a new one"), w)))
      out[w] <- tryCatch(parallel::clusterCall(cl[w], .zephor_worker_quiet),
                         error = function(e) list(NULL))
    }
  }
  info <- data.frame(pid = vapply(out, function(o) as.integer(o$pid), 1L),
                     host = vapply(out, function(o) o$host, ""),
                     cores = vapply(out, function(o) as.integer(o$cores), 1L),
                     stringsAsFactors = FALSE)
  missing <- which(!vapply(out, function(o) isTRUE(o$loaded), NA))
  if (length(missing))
    stop(.zephor_shard_error(sprintf(paste(
      "ZEPHOR could not be loaded on %s: install it there, or where the",
      "driver's .libPaths() point to (%s)"),
      paste(vapply(missing, .zephor_worker_label, "", info), collapse = ", "),
      paste(.libPaths(), collapse = ", "))))
  other <- which(vapply(out, function(o) !identical(o$version, version), NA))
  if (length(other))
    stop(.zephor_shard_error(sprintf(paste(
      "%s has ZEPHOR %s, the driver %s: the fit needs the same version",
      "everywhere"), .zephor_worker_label(other[1L], info),
      out[[other[1L]]]$version, version)))
  info$threads <- .zephor_threads_rule(info, threads)
  if (set_threads)
    parallel::clusterApply(cl, info$threads, .zephor_worker_threads)
  info
}

# Whether a worker's process still runs, where the driver can tell: on the
# driver's host, by its pid (signal 0 only asks).
.zephor_local_worker <- function(info)
  info$host == Sys.info()[["nodename"]]

.zephor_worker_alive <- function(w, info) {
  if (!.zephor_local_worker(info)[w]) return(NA)
  isTRUE(tools::pskill(info$pid[w], 0L))
}

# The backend of the sharded fit over cl: shard s lives on the s-th worker
# of cl. shard_tissues: the tissue names of every shard (for messages);
# info: .zephor_cluster_setup(cl). With count = TRUE the bytes of every
# stage's arguments and results are added up in $bytes (for the benchmark;
# it serialises them once more).
.zephor_cluster_backend <- function(cl, shard_tissues, info = NULL,
                                    fit_id = .zephor_fit_id(),
                                    threads = NULL, count = FALSE) {
  if (is.null(info)) info <- .zephor_cluster_setup(cl, threads)
  n_s <- length(shard_tissues)
  if (n_s > length(cl))
    stop(sprintf("%d shards for %d workers", n_s, length(cl)), call. = FALSE)
  keys <- sprintf("%s:%d", fit_id, seq_len(n_s))
  nodes <- cl[seq_len(n_s)]
  broken <- NULL
  bytes <- new.env(parent = emptyenv())
  bytes$sent <- bytes$received <- 0
  bytes$stages <- list()

  # After a failure the fit cannot go on; where the workers still answer
  # (a stage's error) close() still drops the shards.
  out_of_step <- FALSE
  fail <- function(w, stage, why) {
    msg <- sprintf("%s failed in stage \"%s\" of %s: %s",
                   .zephor_worker_label(w, info), stage,
                   .zephor_shard_label(w, shard_tissues[[w]]), why)
    broken <<- msg
    stop(.zephor_shard_error(msg))
  }

  # The connection to some worker failed: find which one (a local worker
  # whose process is gone, else the first that does not answer a call).
  lost <- function(stage, e) {
    alive <- vapply(seq_len(n_s), .zephor_worker_alive, NA, info)
    w <- which(alive %in% FALSE)
    if (!length(w)) {
      for (v in seq_len(n_s)) {
        ok <- tryCatch({
          parallel::clusterCall(cl[v], Sys.getpid)
          TRUE
        }, error = function(e) FALSE)
        if (!ok) {
          w <- v
          break
        }
      }
    }
    out_of_step <<- TRUE
    why <- sprintf(paste("the connection to it was lost (%s); the cluster",
                         "cannot be used again: stop it with",
                         "parallel::stopCluster() and make a new one"),
                   conditionMessage(e))
    if (!length(w)) {
      broken <<- why
      stop(.zephor_shard_error(sprintf(
        "stage \"%s\" failed on a worker that could not be told: %s", stage,
        why)))
    }
    fail(w[1L], stage, why)
  }

  # An interrupt on the driver: the local workers' current stage is
  # interrupted too (remote ones finish it; the next use of the cluster
  # reads and drops their answers).
  interrupt_workers <- function() {
    broken <<- "the fit was interrupted"
    out_of_step <<- TRUE
    for (w in which(.zephor_local_worker(info)[seq_len(n_s)]))
      try(tools::pskill(info$pid[w], tools::SIGINT), silent = TRUE)
  }

  run <- function(stage, args = list(), shard_args = NULL) {
    if (!is.null(broken))
      stop(.zephor_shard_error(sprintf(
        "the sharded fit cannot go on after an earlier failure: %s", broken)))
    tasks <- lapply(seq_len(n_s), function(s)
      list(key = keys[s], stage = stage,
           args = c(args, if (!is.null(shard_args)) shard_args[[s]])))
    if (count) {
      sent <- sum(vapply(tasks, function(t) length(serialize(t, NULL)), 0))
      bytes$sent <- bytes$sent + sent
    }
    res <- withCallingHandlers(
      tryCatch(parallel::clusterApply(nodes, tasks, .zephor_worker_task),
               error = function(e) lost(stage, e)),
      interrupt = function(e) interrupt_workers())
    if (count) {
      got <- sum(vapply(res, function(r) length(serialize(r, NULL)), 0))
      bytes$received <- bytes$received + got
      bytes$stages[[length(bytes$stages) + 1L]] <-
        data.frame(stage = stage, sent = sent, received = got)
    }
    for (s in seq_len(n_s))
      if (!isTRUE(res[[s]]$ok)) fail(s, stage, res[[s]]$message)
    lapply(res, `[[`, "value")
  }

  close <- function() {
    if (out_of_step) return(invisible(FALSE))
    out_of_step <<- TRUE
    if (is.null(broken)) broken <<- "the fit's shards were dropped"
    tryCatch(parallel::clusterApply(nodes, keys, .zephor_worker_drop),
             error = function(e) NULL)
    invisible(TRUE)
  }

  list(n_shards = n_s, run = run, close = close, workers = info[seq_len(n_s), ],
       shards = shard_tissues, keys = keys, bytes = bytes)
}

.zephor_worker_drop <- function(key) {
  if (exists(key, envir = .zephor_shard_store, inherits = FALSE))
    rm(list = key, envir = .zephor_shard_store)
  TRUE
}

# --- Stages of shards that the workers read themselves ----------------------

# "read": the user's reader, once per tissue of the shard; the shard keeps
# the items of its tissues in one matrix, tissue after tissue.
.zephor_stage_read <- function(state, args) {
  parts <- vector("list", length(args$tissues))
  for (i in seq_along(args$tissues)) {
    t <- args$tissues[[i]]
    v <- do.call(args$reader, c(list(t), args$reader_args))
    parts[[i]] <- .zephor_check_read(v, t, args$columns)
    if (is.null(args$columns)) args$columns <- colnames(parts[[i]])
  }
  sizes <- vapply(parts, nrow, integer(1))
  x <- if (length(parts) == 1L) parts[[1L]] else do.call(rbind, parts)
  parts <- NULL
  state$x <- x
  state$sizes <- sizes
  state$tissues <- args$tissues
  list(sizes = sizes, columns = colnames(x),
       min = if (nrow(x)) apply(x, 2L, min) else NULL,
       max = if (nrow(x)) apply(x, 2L, max) else NULL)
}

# One tissue as the reader gave it: a numeric matrix (or data frame) of
# finite values, with the same columns as the shard's other tissues.
.zephor_check_read <- function(v, tissue, columns) {
  what <- sprintf("reader(\"%s\")", tissue)
  if (is.data.frame(v)) {
    num <- vapply(v, is.numeric, NA)
    if (!all(num))
      stop(sprintf("%s returned a data frame with columns that are not numeric: %s",
                   what, .zephor_which(names(v)[!num])), call. = FALSE)
    v <- as.matrix(v)
  }
  if (!is.matrix(v) || !is.numeric(v))
    stop(sprintf(paste("%s must return a numeric matrix or data frame (items",
                       "in rows, features in columns), not %s"), what,
                 class(v)[1L]), call. = FALSE)
  if (!nrow(v))
    stop(sprintf("%s returned no items", what), call. = FALSE)
  if (!is.double(v)) storage.mode(v) <- "double"
  bad <- which(!is.finite(v))
  if (length(bad))
    stop(sprintf("%s has values that are NA, NaN or infinite in column(s) %s",
                 what, .zephor_which(unique((bad - 1L) %/% nrow(v) + 1L))),
         call. = FALSE)
  if (!is.null(columns)) {
    same <- ncol(v) == length(columns) &&
      (is.null(colnames(v)) || identical(colnames(v), columns))
    if (!same)
      stop(sprintf(paste("%s returned %d column(s) (%s) where the first",
                         "tissue had %d (%s)"), what, ncol(v),
                   paste(colnames(v), collapse = ", "), length(columns),
                   paste(columns, collapse = ", ")), call. = FALSE)
    colnames(v) <- columns
  }
  if (is.null(colnames(v))) colnames(v) <- paste0("V", seq_len(ncol(v)))
  rownames(v) <- NULL
  v
}

# A tissue's own random numbers: seeded by its name and the user's seed, so
# that its subsample is the same in whatever shard it is.
.zephor_tissue_seed <- function(tissue, seed) {
  code <- utf8ToInt(enc2utf8(as.character(tissue)))
  h <- 5381
  for (u in code) h <- (h * 33 + u) %% 2147483629
  as.integer((h + seed * 7919) %% 2147483629)
}

.zephor_tissue_rows <- function(tissue, size, n_sub, seed) {
  if (size <= n_sub) return(seq_len(size))
  old <- if (exists(".Random.seed", globalenv(), inherits = FALSE))
    get(".Random.seed", globalenv(), inherits = FALSE)
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
    assign(".Random.seed", old, envir = globalenv()))
  kinds <- RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  on.exit(RNGkind(kinds[1L], kinds[2L], kinds[3L]), add = TRUE, after = FALSE)
  set.seed(.zephor_tissue_seed(tissue, seed))
  sort(sample.int(size, n_sub))
}

# "summary": up to n_sub items of every tissue, for the grid and the start.
.zephor_stage_summary <- function(state, args) {
  ends <- cumsum(state$sizes)
  rows <- unlist(lapply(seq_along(state$sizes), function(i)
    ends[i] - state$sizes[i] + .zephor_tissue_rows(state$tissues[[i]],
                                                   state$sizes[i],
                                                   args$n_sub, args$seed)))
  list(x = state$x[rows, , drop = FALSE],
       n = vapply(seq_along(state$sizes), function(i)
         min(state$sizes[i], args$n_sub), integer(1)))
}

# "bin": the shard's items on the driver's grid, binned as zephor() bins
# (natively, on the way to standardised units), its tissue codes in the
# fit's numbering, and the items beyond the grid per feature. A rotated fit
# bins the items' axes.
.zephor_stage_bin <- function(state, args) {
  y <- if (is.null(args$rotation)) state$x else
    .zephor_rotate_items(state$x, args$rotation)
  binned <- .Call(ZEPHOR_bin_standardised, y, as.double(args$scaling$centre),
                  as.double(args$scaling$scale),
                  lapply(args$breaks, as.double),
                  lapply(args$groups, as.integer))
  y <- NULL
  state$bins <- binned$bin_index
  state$tissue <- rep(as.numeric(args$codes), state$sizes)
  # The items' places in the fit: tissue after tissue, in the fit's order.
  state$rows <- unlist(lapply(seq_along(state$sizes), function(i)
    as.integer(args$first[i]) + seq_len(state$sizes[i])))
  # The items beyond the grid by their rows in the fit, as zephor() has them.
  list(beyond = binned$beyond, rows = state$rows[binned$beyond_items])
}

# "extent": the extremes of the shard's items on the axes of a rotation.
.zephor_stage_extent <- function(state, args) {
  y <- .zephor_rotate_items(state$x, args$rotation)
  list(min = apply(y, 2L, min), max = apply(y, 2L, max))
}

# "start": the start model fitted on the driver, applied to the shard's
# items (classes x items, the native orientation).
.zephor_stage_start <- function(state, args) {
  state$p <- .zephor_start_apply(args$model, state$x,
                                 scaling = args$scaling)
  state$ready <- FALSE
  invisible(NULL)
}

# "df": the shard's part of the degrees of freedom of the densities (see
# .zephor_df), from the memberships the fit left in the shard; w holds the
# class totals over all shards.
.zephor_stage_df <- function(state, args) {
  .zephor_shard_ready(state)
  .Call(ZEPHOR_shard_shares, state$ws, args$fs_binned, as.double(args$peak),
        as.double(args$w))
}

# The same from the shards' sums (groups x classes), added in shard order.
.zephor_df_sharded <- function(parts, w, tissue_count) {
  shares <- parts[[1L]]
  for (s in seq_along(parts)[-1L]) shares <- shares + parts[[s]]
  total <- 0
  for (g in seq_len(nrow(shares))) for (k in seq_along(w)) {
    if (w[k] <= 0) next
    total <- total + max(0, shares[g, k] - 1)
  }
  total + tissue_count * (length(w) - 1)
}

# --- zephor(..., cluster = cl): the items held by the driver, fitted on the
# workers ---------------------------------------------------------------------

.zephor_check_fit_cluster <- function(cluster, n_classes, accelerate,
                                      collect = TRUE) {
  if (!is.logical(collect) || length(collect) != 1L || is.na(collect))
    stop("collect must be TRUE or FALSE", call. = FALSE)
  if (is.null(cluster)) {
    if (!collect)
      stop(paste("collect = FALSE leaves the memberships on the workers of a",
                 "cluster: give one (cluster = cl)"), call. = FALSE)
    return(invisible(NULL))
  }
  .zephor_check_cluster(cluster)
  if (is.numeric(n_classes) && length(n_classes) > 1L)
    stop(paste("with a cluster, n_classes must be one count: fit each count",
               "on its own"), call. = FALSE)
  if (isTRUE(accelerate))
    stop("accelerate = TRUE is not available on a cluster", call. = FALSE)
  invisible(cluster)
}

# The outer iterations of .zephor_run() on the workers of cl: the driver's
# grid, bins and start memberships go to the shards once; the result is
# .zephor_run()'s, with the memberships back in the rows of the items
# (count = TRUE adds the bytes of every stage, for the benchmark).
.zephor_run_cluster <- function(cl, setup, p0, n_inner, max_outer, tol,
                                verbose, accelerate, tissues, count = FALSE,
                                threads = NULL, collect = TRUE) {
  info <- .zephor_cluster_setup(cl, threads)
  sizes <- tabulate(setup$tissue_index, setup$n_tissues)
  plan <- .zephor_shard_plan(sizes, length(cl))
  shard_tissues <- lapply(plan, function(s) tissues[s])
  shard_of <- integer(setup$n_tissues)
  for (s in seq_along(plan)) shard_of[plan[[s]]] <- s
  rows <- split(seq_along(setup$tissue_index),
                factor(shard_of[setup$tissue_index], seq_along(plan)))
  fit_id <- .zephor_fit_id(if (collect) "fit" else "kept")
  backend <- .zephor_cluster_backend(cl, shard_tissues, info = info,
                                     fit_id = fit_id, count = count)
  kept <- FALSE
  on.exit(if (!kept) backend$close())
  bins <- setup$grid$bin_index
  shard_data_of <- function() lapply(seq_along(plan), function(s) {
    r <- rows[[s]]
    # Bin numbers and tissue codes travel as integers: half the bytes.
    list(bins = `storage.mode<-`(bins[r, , drop = FALSE], "integer"),
         tissue = as.integer(setup$tissue_label[r]),
         p = p0[, r, drop = FALSE], rows = r)
  })
  # Made as the first load sends them, and dropped once sent: the driver
  # keeps no second copy of the bins and start memberships during the fit.
  run <- .zephor_fit_sharded(backend, setup, n_inner, max_outer, tol, verbose,
                             accelerate, collect = collect,
                             shard_args = shard_data_of())
  if (!collect) {
    run$remote <- .zephor_remote(cl, fit_id, shard_tissues, backend$workers)
    kept <- TRUE
  }
  if (count) run$bytes <- do.call(rbind, backend$bytes$stages)
  run$shards <- .zephor_shard_table(shard_tissues, backend$workers,
                                    sizes, plan)
  run
}

# --- zephor_shards(): a fit whose items the driver never holds -------------

zephor_shards <- function(cluster, reader, tissues, n_classes,
                          groups = "auto", rotate = NULL, bins = NULL,
                          bandwidth = NULL, alpha = 1.5, init = "gmm",
                          n_inner = 10, max_outer = 500, tol = 1e-5,
                          verbose = interactive(), sizes = NULL,
                          reader_args = list(), subsample = 1e5, seed = 1,
                          threads = NULL, collect = TRUE) {
  call <- match.call()
  t_start <- proc.time()[["elapsed"]]
  .zephor_check_cluster(cluster)
  if (!is.function(reader))
    stop("reader must be a function of one tissue name that returns its items",
         call. = FALSE)
  if (!is.list(reader_args))
    stop("reader_args must be a list of further arguments of reader",
         call. = FALSE)
  if (!is.atomic(tissues) || !length(tissues) || anyNA(tissues) ||
      !is.null(dim(tissues)))
    stop("tissues must be a vector of tissue names (at least one, no NA)",
         call. = FALSE)
  tissues <- as.character(tissues)
  if (anyDuplicated(tissues))
    stop(sprintf("tissues must be distinct; repeated: %s",
                 .zephor_which(unique(tissues[duplicated(tissues)]))),
         call. = FALSE)
  if (is.null(sizes)) sizes <- rep(1, length(tissues))
  if (!is.numeric(sizes) || length(sizes) != length(tissues) ||
      anyNA(sizes) || any(!is.finite(sizes)) || any(sizes < 0))
    stop(sprintf(paste("sizes must be NULL or one number >= 0 per tissue",
                       "(%d): their items, or any measure of them such as",
                       "file sizes"), length(tissues)), call. = FALSE)
  n_classes <- .zephor_check_count(n_classes, "n_classes", 1)
  n_inner <- .zephor_check_count(n_inner, "n_inner", 1)
  max_outer <- .zephor_check_count(max_outer, "max_outer", 1)
  subsample <- .zephor_check_count(subsample, "subsample", 1)
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) ||
      seed != round(seed))
    stop("seed must be one whole number", call. = FALSE)
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0)
    stop("tol must be one finite number >= 0", call. = FALSE)
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose))
    stop("verbose must be TRUE or FALSE", call. = FALSE)
  if (!(is.character(init) && length(init) == 1L &&
        init %in% c("gmm", "kmeans")))
    stop(paste("init must be \"gmm\" or \"kmeans\" here: the start is",
               "fitted on the subsample and applied on the workers"),
         call. = FALSE)
  if (identical(bandwidth, "cv"))
    stop("bandwidth = \"cv\" needs the items on the driver: use zephor()",
         call. = FALSE)
  alpha <- .zephor_check_alpha(alpha, n_classes)
  .zephor_check_fit_cluster(cluster, n_classes, FALSE, collect)

  info <- .zephor_cluster_setup(cluster, threads)
  plan <- .zephor_shard_plan(sizes, length(cluster))
  shard_tissues <- lapply(plan, function(s) tissues[s])
  fit_id <- .zephor_fit_id(if (collect) "fit" else "kept")
  backend <- .zephor_cluster_backend(cluster, shard_tissues, info = info,
                                     fit_id = fit_id)
  kept <- FALSE
  on.exit(if (!kept) backend$close())

  # Every worker reads its tissues; the driver learns their sizes.
  read <- backend$run("read", list(reader = reader, reader_args = reader_args,
                                   columns = NULL),
                      lapply(shard_tissues, function(t) list(tissues = t)))
  columns <- read[[1L]]$columns
  for (s in seq_along(read))
    if (!identical(read[[s]]$columns, columns))
      stop(.zephor_shard_error(sprintf(paste(
        "the tissues of %s have the columns %s, those of %s %s"),
        .zephor_shard_label(s, shard_tissues[[s]]),
        paste(read[[s]]$columns, collapse = ", "),
        .zephor_shard_label(1L, shard_tissues[[1L]]),
        paste(columns, collapse = ", "))))
  n_t <- integer(length(tissues))
  for (s in seq_along(plan)) n_t[plan[[s]]] <- read[[s]]$sizes
  n_items <- sum(n_t)
  if (n_classes > n_items)
    stop(sprintf("n_classes must be at most the number of items (%d)",
                 n_items), call. = FALSE)
  lo <- do.call(pmin, lapply(read, `[[`, "min"))
  hi <- do.call(pmax, lapply(read, `[[`, "max"))
  edges <- rbind(lo, hi)
  colnames(edges) <- columns

  # The subsample: the same items of every tissue for any sharding, put in
  # tissue order.
  per_tissue <- as.integer(max(1, ceiling(subsample / length(tissues))))
  summ <- backend$run("summary", list(n_sub = per_tissue, seed = seed))
  sub_rows <- vector("list", length(tissues))
  for (s in seq_along(plan)) {
    ends <- cumsum(summ[[s]]$n)
    for (i in seq_along(plan[[s]]))
      sub_rows[[plan[[s]][i]]] <-
        summ[[s]]$x[seq_len(summ[[s]]$n[i]) + ends[i] - summ[[s]]$n[i], ,
                    drop = FALSE]
  }
  summ <- NULL
  x_sub <- do.call(rbind, sub_rows)
  sub_rows <- NULL
  if (verbose)
    cat(sprintf("%s items in %d tissues on %d shard(s); subsample of %s\n",
                format(n_items, big.mark = ","), length(tissues),
                length(plan), format(nrow(x_sub), big.mark = ",")))

  # The grid and the start, on the driver from the subsample, in the steps
  # of zephor(): the start on the standardised features, the rotation (if
  # any) from its classes, then groups, bandwidths and grid on the axes.
  sc <- .zephor_scaling(x_sub)
  z_sub <- .zephor_standardise(x_sub, sc)
  rotate <- .zephor_check_rotate(rotate, x_sub, groups, bandwidth)
  start_scaling <- sc
  start_model <- .zephor_start_fit(init, z_sub, n_classes, verbose)
  start_of <- function()
    if (n_classes > 1L)
      max.col(t(.zephor_start_apply(start_model, z_start, fitted = TRUE)),
              ties.method = "first")
  z_start <- z_sub
  labels <- NULL
  rotation <- NULL
  within_sd <- NULL
  x_fit <- x_sub
  if (!isFALSE(rotate) && ncol(x_sub) >= 2L) {
    labels <- start_of()
    rotation <- if (isTRUE(rotate)) .zephor_rotation(z_sub, sc, labels,
                                                     columns) else rotate
    x_fit <- .zephor_rotate_standardised(if (isTRUE(rotate)) z_sub else
      .zephor_standardise(x_sub, rotation), rotation)
    # The extremes of all items on the axes.
    ext <- backend$run("extent", list(rotation = rotation))
    edges <- rbind(do.call(pmin, lapply(ext, `[[`, "min")),
                   do.call(pmax, lapply(ext, `[[`, "max")))
    colnames(edges) <- colnames(x_fit)
    sc <- .zephor_scaling(x_fit)
    z_sub <- .zephor_standardise(x_fit, sc)
    within_sd <- sqrt(rotation$variance) / rotation$axis_scale / sc$scale
  }
  z_edges <- .zephor_standardise(edges, sc)
  grouping <- NULL
  kernel_r <- NULL
  if (identical(groups, "auto")) {
    if (is.null(labels)) labels <- start_of()
    auto <- .zephor_auto_groups(z_sub, labels, shape = !is.null(rotation))
    group_cols <- auto$groups
    grouping <- auto$table
    kernel_r <- auto$kernel_r
  } else {
    group_cols <- .zephor_groups(if (is.null(groups))
      as.list(seq_len(ncol(x_fit))) else groups, x_fit)
  }
  z_start <- NULL
  names(group_cols) <- .zephor_group_names(group_cols, x_fit)
  bw <- .zephor_check_bandwidth(bandwidth, x_fit, group_cols)
  bw <- if (is.null(bw))
    .zephor_default_bandwidth(z_sub, group_cols, within_sd, n_items) else
      bw / sc$scale
  range <- .zephor_grid_range(z_sub, bw, z_edges)
  br <- .zephor_bins(bins, range, group_cols, bw)
  if (is.null(bandwidth)) bw <- pmax(bw, .zephor_bin_width(range, br))
  # The grid without items: their bins stay on the workers.
  grid <- .zephor_make_grid(z_sub[0L, , drop = FALSE], group_cols, range, br)
  .zephor_cost_message(grid, n_classes, max_outer)

  # Bins and start memberships on the workers.
  first <- cumsum(c(0, n_t))
  codes <- lapply(plan, function(s) list(codes = s - 1, first = first[s]))
  binned <- backend$run("bin", list(
    scaling = sc, breaks = grid$breaks, groups = grid$groups,
    rotation = rotation), codes)
  outside <- Reduce(`+`, lapply(binned, `[[`, "beyond"))
  names(outside) <- colnames(x_fit)
  outside_items <- sort(unlist(lapply(binned, `[[`, "rows")))
  binned <- NULL
  backend$run("start", list(model = start_model, scaling = start_scaling))

  tissue <- factor(rep.int(tissues, n_t), levels = tissues)
  setup <- .zephor_setup(grid, if (any(kernel_r != 0))
    .zephor_kernel_cov(bw, group_cols, kernel_r) else bw, tissue, n_classes,
    alpha)
  t0 <- proc.time()[["elapsed"]]
  run <- .zephor_fit_sharded(backend, setup, n_inner, max_outer, tol,
                             verbose, collect = collect)
  t_fit <- proc.time()[["elapsed"]] - t0
  .zephor_warn_unconverged(run, max_outer, tol)

  # Degrees of freedom from the shards' sums.
  if (collect) {
    w <- rowSums(run$native$p)
    peak <- vapply(grid$groups, function(cols)
      sqrt(det(setup$kernel_precision[cols, cols, drop = FALSE])), numeric(1))
    df <- .zephor_df_sharded(backend$run("df", list(
      fs_binned = run$native$fs_binned, w = w, peak = peak)), w,
      length(tissues))
  } else {
    df <- run$kept$df
    run$remote <- .zephor_remote(cluster, fit_id, shard_tissues,
                                 backend$workers)
    kept <- TRUE
  }

  run$start <- 1L
  x_shape <- matrix(0, n_items, 0L)
  res <- .zephor_result(run, setup, x_shape, tissue, as.character(seq_len(n_classes)),
                        grid, bw, br)
  res <- .zephor_user_units(res, sc, edges, z_edges)
  names(res$bandwidth) <- names(res$bins) <- colnames(x_fit)
  if (!is.null(rotation)) {
    # In the features' units, as zephor() reports it.
    shift <- n_items * .zephor_rotation_logdet(rotation)
    res$objective <- res$objective + shift
    res$trace$objective <- res$trace$objective + shift
  }
  res$rotation <- rotation
  res$starts <- data.frame(start = 1L, objective = res$objective,
                           iterations = run$iterations,
                           converged = run$converged)
  res$cv <- NULL
  res$grouping <- grouping
  res$df <- df
  res$outside <- outside
  res$outside_items <- outside_items
  res$selection <- NULL
  res$settings <- list(n_inner = n_inner, max_outer = max_outer, tol = tol,
                       n_starts = 1L, init = init, accelerate = FALSE)
  res$shards <- .zephor_shard_table(shard_tissues, backend$workers, n_t, plan)
  res <- .zephor_kept_result(res, run)
  res$timings <- list(total = proc.time()[["elapsed"]] - t_start,
                      starts = t_fit, iterations = run$seconds)
  res$call <- call
  class(res) <- "zephor"
  res
}

# Where every tissue was fitted: its shard, the worker and its items.
.zephor_shard_table <- function(shard_tissues, workers, n_t, plan) {
  s <- rep(seq_along(plan), lengths(plan))
  data.frame(tissue = unlist(shard_tissues), items = n_t[unlist(plan)],
             shard = s, pid = workers$pid[s], host = workers$host[s],
             threads = workers$threads[s], stringsAsFactors = FALSE)
}


# --- Memberships left on the workers (collect = FALSE) -----------------------

# What a fit keeps of its cluster when its memberships stay on the workers:
# the cluster, the keys of the shards (from the fit id), the shards'
# tissues and the workers that hold them. Stored as the result's $remote.
.zephor_remote <- function(cl, fit_id, shard_tissues, workers)
  structure(list(cluster = cl, fit_id = fit_id, shards = shard_tissues,
                 workers = workers), class = "zephor_remote")

print.zephor_remote <- function(x, ...) {
  cat(sprintf(paste("memberships of %d tissue(s) kept on %d worker(s) of a",
                    "cluster (fit %s)\n"), length(unlist(x$shards)),
              length(x$shards), x$fit_id))
  invisible(x)
}

# A start that lost to another gives its workers' memberships back.
.zephor_release_run <- function(run) {
  if (!is.null(run$remote)) try(.zephor_remote_run(run$remote, "drop"),
                                silent = TRUE)
  invisible()
}

# The result of a fit whose memberships stay on the workers: where they
# are, and the items of every tissue by most likely class.
.zephor_kept_result <- function(res, run) {
  if (is.null(run$kept)) return(res)
  res$remote <- run$remote
  counts <- t(run$kept$counts)
  storage.mode(counts) <- "integer"
  dimnames(counts) <- list(res$tissues, res$classes)
  res$class_counts <- counts
  res
}

# One stage on every shard of a fit kept on its workers. The workers must
# still be those that fitted it (same pids on the same hosts): otherwise
# the memberships are gone, and the error says so in plain words.
.zephor_remote_run <- function(remote, stage, args = list(),
                               shard_args = NULL) {
  gone <- function(why)
    stop(.zephor_shard_error(sprintf(paste(
      "the memberships of this fit were left on the workers of its cluster",
      "(collect = FALSE), which %s; refit it (with collect = TRUE to keep",
      "them in the result)"), why)))
  if (!inherits(remote, "zephor_remote"))
    stop("this fit has no memberships on a cluster", call. = FALSE)
  if (isTRUE(remote$released))
    gone("were given back with zephor_release()")
  cl <- remote$cluster
  info <- tryCatch(.zephor_cluster_setup(cl, set_threads = FALSE),
                   error = function(e) gone(paste(
                     "cannot be reached any more (the cluster was stopped,",
                     "or its workers ended)")))
  n_s <- length(remote$shards)
  same <- nrow(info) >= n_s &&
    identical(info$pid[seq_len(n_s)], remote$workers$pid) &&
    identical(info$host[seq_len(n_s)], remote$workers$host)
  if (!same) gone("are not those of its cluster any more")
  backend <- .zephor_cluster_backend(cl, remote$shards, info = remote$workers,
                                     fit_id = remote$fit_id)
  backend$run(stage, args, shard_args)
}

# Stops with a plain message where a method needs the memberships of a fit
# that left them on its workers.
.zephor_need_memberships <- function(object) {
  if (!is.null(object$memberships) || is.null(object$remote))
    return(invisible())
  stop(paste("the memberships of this fit stay on the workers of its",
             "cluster (collect = FALSE): bring them into the fit with",
             "zephor_collect(fit), or take those of some tissues with",
             "zephor_memberships(fit, tissues)"), call. = FALSE)
}

.zephor_check_kept <- function(fit) {
  if (!inherits(fit, "zephor"))
    stop("fit must be a zephor fit", call. = FALSE)
  if (is.null(fit$remote))
    stop(paste("this fit holds its memberships itself (fitted(fit)); only",
               "a fit on a cluster with collect = FALSE leaves them on the",
               "workers"), call. = FALSE)
  invisible(fit)
}

# The fit's tissue codes (from 0) of the tissue names given.
.zephor_tissue_codes_of <- function(fit, tissues) {
  if (is.null(tissues)) return(NULL)
  tissues <- as.character(tissues)
  at <- match(tissues, fit$tissues)
  if (anyNA(at))
    stop(sprintf("tissues not in the fit: %s",
                 .zephor_which(unique(tissues[is.na(at)]))), call. = FALSE)
  at - 1L
}

zephor_memberships <- function(fit, tissues = NULL) {
  if (!inherits(fit, "zephor"))
    stop("fit must be a zephor fit", call. = FALSE)
  codes <- .zephor_tissue_codes_of(fit, tissues)
  if (is.null(fit$remote) || !is.null(fit$memberships)) {
    m <- fit$memberships
    if (is.null(codes)) return(m)
    return(m[as.integer(fit$tissue) %in% (codes + 1L), , drop = FALSE])
  }
  got <- .zephor_remote_run(fit$remote, "collect", list(tissues = codes))
  rows <- unlist(lapply(got, `[[`, "rows"))
  m <- t(do.call(cbind, lapply(got, `[[`, "p")))
  o <- order(rows)
  m <- m[o, , drop = FALSE]
  dimnames(m) <- list(as.character(rows[o]), fit$classes)
  m
}

zephor_collect <- function(fit, release = TRUE) {
  .zephor_check_kept(fit)
  if (!is.logical(release) || length(release) != 1L || is.na(release))
    stop("release must be TRUE or FALSE", call. = FALSE)
  got <- .zephor_remote_run(fit$remote, "collect")
  n_classes <- length(fit$classes)
  p <- matrix(NA_real_, n_classes, fit$n_items)
  for (r in got) p[, r$rows] <- r$p
  got <- NULL
  mc <- .Call(ZEPHOR_memberships, p)
  p <- NULL
  fit$memberships <- mc$memberships
  row_names <- fit$remote$row_names
  dimnames(fit$memberships) <- list(row_names, fit$classes)
  fit$class <- structure(mc$class, levels = fit$classes, class = "factor")
  names(fit$class) <- row_names
  mc <- NULL
  if (release) fit <- zephor_release(fit)
  fit
}

zephor_release <- function(fit) {
  .zephor_check_kept(fit)
  if (!isTRUE(fit$remote$released))
    tryCatch(.zephor_remote_run(fit$remote, "drop"),
             zephor_shard_error = function(e) NULL)
  fit$remote$released <- TRUE
  invisible(fit)
}

zephor_on_shards <- function(fit, fun, ...) {
  .zephor_check_kept(fit)
  if (!is.function(fun))
    stop(paste("fun must be a function of a shard's memberships (items x",
               "classes), their tissues and their rows"), call. = FALSE)
  out <- .zephor_remote_run(fit$remote, "apply", list(
    fun = fun, fun_args = list(...), tissues = fit$tissues,
    classes = fit$classes))
  names(out) <- sprintf("shard %d", seq_along(out))
  out
}
