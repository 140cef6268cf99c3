# Seeded fuzzer for the routines of the modelling layer and for the
# modelling functions (builds on helper-fuzz.R's value pools and mutations).
#
# Routines: valid argument lists are recorded from small fits (every .Call
# the modelling functions make), then one to three arguments of a recorded
# call are replaced by hostile values. Functions: odd data and odd arguments
# go to zephor() and to the methods of its fits. Every call must end in an R
# error or in a result that keeps the documented promises; crashes cannot be
# caught from R, so pass `trace_file` to record the case about to run and
# replay it with fuzzm_case(seed, i).

# ----------------------------------------------------------- recording --

fuzzm_env <- new.env()

# Copies of the package's functions that see a recording .Call first, so
# that calls among them are recorded too.
fuzzm_recorder <- function(keep = 4L) {
  ns <- asNamespace("ZEPHOR")
  env <- new.env(parent = ns)
  # topenv() of the copies (the shard stages look themselves up there).
  env$.__NAMESPACE__. <- ns$.__NAMESPACE__.
  calls <- new.env()
  makers <- list()
  env$.Call <- function(.NAME, ...) {
    args <- list(...)
    name <- sub("^ZEPHOR_", "", .NAME$name)
    value <- base::.Call(.NAME, ...)
    if (typeof(value) == "externalptr") {
      # A pointer argument of a later call is rebuilt fresh from this call.
      makers[[length(makers) + 1L]] <<- list(ptr = value, routine = name, args = args)
    }
    have <- calls[[name]]
    if (length(have) < keep) calls[[name]] <- c(have, list(args))
    value
  }
  for (f in ls(ns, all.names = TRUE)) {
    obj <- get(f, ns)
    if (is.function(obj) && identical(environment(obj), ns)) {
      environment(obj) <- env
      assign(f, obj, env)
    }
  }
  list(env = env, calls = calls, makers = function() makers)
}

fuzzm_fixture <- function(n = 60L, d = 2L, tissues = 3L, seed = 1L) {
  withr_seed <- if (exists(".Random.seed", globalenv(), inherits = FALSE))
    get(".Random.seed", globalenv()) else NULL
  on.exit(if (!is.null(withr_seed)) assign(".Random.seed", withr_seed, globalenv()))
  set.seed(seed)
  cls <- rep(1:2, length.out = n)
  x <- matrix(stats::rnorm(n * d, mean = 3 * cls), n, d,
              dimnames = list(NULL, paste0("f", seq_len(d))))
  list(x = x, tissue = rep(letters[seq_len(tissues)], length.out = n))
}

# Records the routines' valid calls once per session.
fuzzm_recorded <- function() {
  if (!is.null(fuzzm_env$recorded)) return(fuzzm_env$recorded)
  rec <- fuzzm_recorder()
  e <- rec$env
  fx <- fuzzm_fixture()
  quiet <- function(expr) suppressWarnings(suppressMessages(utils::capture.output(expr)))
  quiet({
    f1 <- e$zephor(fx$x, fx$tissue, 2, verbose = FALSE, max_outer = 5,
                   shares = TRUE)
    e$predict.zephor(f1, fx$x[1:10, ], fx$tissue[1:10])
    e$predict.zephor(f1, fx$x[1:10, ], rep("new", 10), new_tissues = TRUE)
    e$logLik.zephor(f1)
    f2 <- e$zephor(fx$x, fx$tissue, 2, verbose = FALSE, max_outer = 5, init = "kmeans",
                   groups = NULL, rotate = FALSE)
    f3 <- e$zephor(fx$x, fx$tissue, 2, verbose = FALSE, max_outer = 5, rotate = TRUE)
    e$predict.zephor(f3, fx$x[1:10, ], fx$tissue[1:10])
    # The stages and the shard workspace, as a sharded fit runs them here.
    grid <- e$bin_features(fx$x, list(1, 2), n_breaks = 8)
    setup <- e$.zephor_setup(grid, e$.zephor_default_bandwidth(fx$x, grid$groups),
                             factor(fx$tissue), 2L)
    p0 <- t(f1$memberships)
    e$.zephor_run_sharded(setup, p0, 2, 3, 0, FALSE, 2L)
    e$logLik.zephor(f3)
    # Routines that the fits above reach only on large data or on workers.
    ns <- asNamespace("ZEPHOR")
    cl <- e$.Call
    g <- setup$grid
    acc <- cl(ns$ZEPHOR_accumulate, g$bin_index, p0, g$n_bins)
    sm <- cl(ns$ZEPHOR_smoother, as.numeric(g$group_label), setup$kernel_precision,
             g$bin_coords, g$n_bins)
    dens <- cl(ns$ZEPHOR_densities, sm, acc$binned, acc$class_weight)
    up <- cl(ns$ZEPHOR_update, g$bin_index, setup$tissue_index, setup$n_tissues, p0,
             setup$alpha, 2L, dens, g$group_bins, setup$bin_volume, NULL)
    cl(ns$ZEPHOR_update, g$bin_index, setup$tissue_index, setup$n_tissues, up$p,
       setup$alpha, 2L, dens, g$group_bins, setup$bin_volume, up$a)
    cl(ns$ZEPHOR_memberships, p0)
    cl(ns$ZEPHOR_result, p0, factor(fx$tissue), 3L)
    cl(ns$ZEPHOR_tissue_codes, c(3, 1, 2, 3, 1e3))
    cl(ns$ZEPHOR_tissue_codes, c(2L, 7L, 2L))
    cl(ns$ZEPHOR_string_codes, c("b", "a", "b", "c"))
    cl(ns$ZEPHOR_recode, c(2L, 1L, 2L, 3L), c(3L, 1L, 2L))
    cl(ns$ZEPHOR_item_classes, p0, c(2L, 1L, 2L))
    cl(ns$ZEPHOR_rows, fx$x, c(3L, 1L, 5L, 3L))
    cl(ns$ZEPHOR_sample_rows, 50, 7)
    cl(ns$ZEPHOR_ranges_and_rows, fx$x, 3)
    cl(ns$ZEPHOR_column_sds, fx$x)
    cl(ns$ZEPHOR_tissue_labels, factor(fx$tissue))
    cl(ns$ZEPHOR_covariances, fx$x, TRUE)
    cl(ns$ZEPHOR_class_residuals, fx$x, rep(c(2L, 1L), length.out = nrow(fx$x)))
    cl(ns$ZEPHOR_class_correlations, fx$x, rep(c(2L, 1L, 1L), length.out = nrow(fx$x)))
    cl(ns$ZEPHOR_kmeans, fx$x, fx$x[c(1L, 2L), ], 10L, FALSE)
    # The mixture's EM after its trials runs only where no trial settled.
    zs <- scale(fx$x)
    cl(ns$ZEPHOR_mixture_em, zs, p0, apply(zs, 2L, stats::var), TRUE, 3L,
       1e-6, 1, 1e-3)
    cl(ns$ZEPHOR_density_start, array(as.integer(g$bin_index), dim(g$bin_index)),
       c(2L, 5L, 9L), p0[, c(2L, 5L, 9L)],
       g$n_bins, factor(fx$tissue), 3L)
    ws <- cl(ns$ZEPHOR_shard_workspace, g$bin_index, setup$tissue_index, setup$n_tissues,
             p0, setup$alpha, 2L, g$n_bins, g$group_bins, setup$bin_volume)
    cl(ns$ZEPHOR_shard_tally, ws)
    cl(ns$ZEPHOR_shard_shares, ws, dens, rep(1.5, length(g$group_bins)), rowSums(p0))
    # Items go onto the axes on the way to their bins only where a fit
    # subsamples them.
    ra <- ns$.zephor_rotation_args(f3$rotation)
    cl(ns$ZEPHOR_rotated_ranges, fx$x, ra[[1]], ra[[2]], ra[[3]], ra[[4]])
    cl(ns$ZEPHOR_bin_rotated, fx$x, ra[[1]], ra[[2]], ra[[3]], ra[[4]],
       c(0.1, -0.2), c(1, 2), list(seq(-3, 3, 0.5), seq(-2, 2, 0.25)),
       list(1L, 2L))
  })
  calls <- as.list(rec$calls)
  fuzzm_env$recorded <- list(calls = calls, makers = rec$makers(), fit = f1)
  fuzzm_env$recorded
}

# The routines of the modelling layer (the three original routines have
# their own fuzzer).
fuzzm_routines <- function() {
  all <- sub("^ZEPHOR_", "", names(getDLLRegisteredRoutines("ZEPHOR")$.Call))
  setdiff(all, fuzz_routines)
}

# Arguments that count loop passes: a huge one only makes the call run
# long, so draws above the cap are pulled back (position by routine).
fuzzm_loop_counts <- list(fit_model = c(6L, 13L), update = 6L, mixture_em = 5L,
                          kmeans = 3L, mixture_trials = c(9L, 10L),
                          shard_workspace = 6L)

# ----------------------------------------------------------- mutations --

# An external pointer of every kind the package makes, and foreign ones.
fuzzm_pointers <- function() {
  rec <- fuzzm_recorded()
  released <- fuzzm_fresh_pointer(rec$makers[[1L]])
  if (identical(rec$makers[[1L]]$routine, "smoother")) {
    # A pointer whose object is gone, as after saving and loading.
    released <- unserialize(serialize(released, NULL))
  }
  list(function() fuzzm_fresh_pointer(fuzz_pick(rec$makers)),
       function() released,
       function() fuzz_xptr(),
       function() unserialize(serialize(fuzzm_fresh_pointer(fuzz_pick(rec$makers)), NULL)))
}

# A pointer argument is rebuilt from the call that made it, so that every
# case starts from a fresh object.
fuzzm_fresh_pointer <- function(maker) {
  ns <- asNamespace("ZEPHOR")
  args <- lapply(maker$args, function(a) if (typeof(a) == "externalptr")
    fuzzm_fresh_pointer(fuzzm_maker_of(a)) else a)
  do.call(.Call, c(list(ns[[paste0("ZEPHOR_", maker$routine)]]), args))
}

fuzzm_maker_of <- function(ptr) {
  for (m in fuzzm_recorded()$makers) if (identical(m$ptr, ptr)) return(m)
  stop("no recorded maker for a pointer")
}

# Integer vectors that R keeps as compact sequences (ALTREP), of the
# argument's length or about it.
fuzzm_compact <- function(x) {
  n <- max(1L, length(x))
  fuzz_pick(list(function() seq_len(n), function() 0:(n - 1L), function() seq_len(n + 1L),
                 function() (-1L):(n - 2L), function() { y <- seq_len(length(x)); dim(y) <- dim(x); y },
                 function() seq(2^31, length.out = n)))()
}

# Counts whose products with any other size of 2 or more pass 2^32
# elements; with ZEPHOR_FUZZ_HUGE=1 also counts that need gigabytes, for
# runs under a memory limit (prlimit --as), where they must be refused by
# the memory check rather than fail in the allocator.
fuzzm_huge_counts <- function() {
  c(list(2^31 - 1, 2^31 - 1L, 2^32 + 1, 1e10),
    if (identical(Sys.getenv("ZEPHOR_FUZZ_HUGE"), "1")) list(1e9, 65536, 2^28, 3e8))
}

# Sizes that overflow 32-bit products or would need huge allocations. Those
# below 2^31 may be granted where the machine has the memory, so they are
# drawn only where a failed huge allocation costs nothing (fuzz_huge_ok()).
fuzzm_huge_values <- function() {
  c(2^31, 2^32 + 1, 1e15, 2^53,
    if (fuzz_huge_ok()) c(2^31 - 1, 1e9, 46341, 65536))
}

fuzzm_mutate_list <- function(x) {
  if (!length(x)) return(fuzz_pick(list(list(NULL), list(1), NULL)))
  i <- sample.int(length(x), 1L)
  fuzz_pick(list(
    function() x[-i],
    function() { x[i] <- list(NULL); x },
    function() { x[[i]] <- fuzzm_mutate(x[[i]]); x },
    function() { names(x) <- NULL; x },
    function() c(x, x[i]),
    function() unlist(x),
    function() x[0]))()
}

fuzzm_mutate_env <- function(x) {
  e <- new.env(parent = emptyenv())
  for (nm in ls(x, all.names = TRUE)) assign(nm, get(nm, x), e)
  fuzz_pick(list(
    function() { rm(list = ls(e), envir = e); e },
    function() { assign("p", fuzzm_mutate(get0("p", e)), e); e },
    function() { assign("p", NULL, e); e },
    function() { lockBinding("p", e); e }))()
}

fuzzm_mutate <- function(x) {
  if (stats::runif(1) < 0.25) return(fuzz_pick(fuzz_generic)())
  if (typeof(x) == "externalptr") return(fuzz_pick(fuzzm_pointers())())
  if (is.environment(x)) return(fuzzm_mutate_env(x))
  if (is.list(x)) return(fuzzm_mutate_list(x))
  if (is.null(x)) return(fuzz_pick(list(function() 0, function() matrix(1, 2, 2),
                                        function() list()))())
  if (is.character(x)) return(fuzz_pick(fuzz_generic)())
  if (is.logical(x) && length(x) == 1L)
    return(fuzz_pick(list(NA, NA_real_, c(TRUE, TRUE), 1, 2, logical(0), "TRUE")))
  if (fuzz_is_num_type(x) && length(x) == 1L && is.null(dim(x))) {
    return(fuzz_pick(list(function() fuzz_mutate_count(x),
                          function() fuzz_pick(fuzzm_huge_values()),
                          function() -fuzz_pick(fuzzm_huge_values()),
                          function() fuzzm_compact(x)))())
  }
  kind <- if (length(dim(x)) == 3L) "cube" else if (length(dim(x)) == 2L) "matrix" else "vector"
  fuzz_pick(list(
    function() fuzz_mutate_array(x, kind, list(n_bins = 4L, n_tissues = 3L)),
    function() fuzz_mutate_array(x, kind, list(n_bins = 4L, n_tissues = 3L)),
    function() fuzz_mutate_array(x, kind, list(n_bins = 4L, n_tissues = 3L)),
    function() fuzzm_compact(x),
    function() fuzz_poke(x, fuzzm_huge_values()),
    function() fuzz_poke(x, -fuzzm_huge_values())))()
}

# ----------------------------------------------------------------- cases --

fuzzm_case <- function(seed, i) {
  rec <- fuzzm_recorded()  # before seeding: recording draws random numbers
  set.seed((as.numeric(seed) * 100019 + i) %% 2147483647)
  routines <- fuzzm_routines()
  routine <- routines[(i - 1L) %% length(routines) + 1L]
  args <- fuzz_pick(rec$calls[[routine]])
  # A fresh copy of every object that a call may change.
  args <- lapply(args, function(a) {
    if (typeof(a) == "externalptr") fuzzm_fresh_pointer(fuzzm_maker_of(a))
    else if (is.environment(a)) list2env(as.list(a, all.names = TRUE), parent = emptyenv())
    else a
  })
  # Now and then one count of a valid call made huge: it must be refused
  # before anything of that size is allocated.
  counts_at <- which(vapply(args, function(a) is.numeric(a) && length(a) == 1L, TRUE))
  counts_at <- setdiff(counts_at, fuzzm_loop_counts[[routine]])
  if (length(counts_at) && stats::runif(1) < 0.1 && fuzz_huge_ok()) {
    s <- counts_at[sample.int(length(counts_at), 1L)]
    args[[s]] <- fuzz_pick(fuzzm_huge_counts())
    return(list(routine = routine, args = args, slots = s, seed = seed, i = i,
                note = paste0(routine, " [", s, ": huge]")))
  }
  k <- sample(0:3, 1L, prob = c(1, 5, 3, 1))
  slots <- sample.int(length(args), min(k, length(args)))
  loops <- fuzzm_loop_counts[[routine]]
  long_used <- FALSE
  for (s in slots) {
    x <- fuzzm_mutate(args[[s]])
    if (s %in% loops) x <- fuzz_tame_count(x)
    if (length(x) >= fuzz_long_n / 2) {
      if (long_used) x <- args[[s]]
      long_used <- TRUE
    }
    args[s] <- list(x)
  }
  list(routine = routine, args = args, slots = sort(slots), seed = seed, i = i,
       note = paste0(routine, " [", paste(sort(slots), collapse = ","), "]"))
}

# -------------------------------------------------------------- checking --

# R's own answer for the routines with a plain R equivalent; NULL when R
# refuses the input too, or when the routine has no oracle here.
fuzzm_oracle <- function(routine, a) {
  dbl_matrix <- function(m) is.matrix(m) && is.double(m)
  switch(routine,
    rows = if (dbl_matrix(a[[1]]) && is.integer(a[[2]]) && !anyNA(a[[2]]) &&
               all(a[[2]] >= 1L & a[[2]] <= nrow(a[[1]]))) {
      list(value = unname(a[[1]][a[[2]], , drop = FALSE]))
    },
    # R's unique() of a matrix without columns keeps no row at all.
    unique_rows = if (is.matrix(a[[1]]) && is.numeric(a[[1]]) && !anyNA(a[[1]]) &&
                      ncol(a[[1]]) > 0L) {
      list(value = which(!duplicated(unclass(a[[1]]))))
    },
    column_ranges = if (dbl_matrix(a[[1]])) {
      m <- a[[1]]
      r <- vapply(seq_len(ncol(m)), function(j) {
        v <- m[, j]
        if (length(v) && all(is.finite(v))) range(v) else c(NA_real_, NA_real_)
      }, numeric(2))
      list(value = matrix(r, 2L, ncol(m)))
    },
    order_stats = if (dbl_matrix(a[[1]]) && all(is.finite(a[[1]])) && is.double(a[[2]]) &&
                      is.null(dim(a[[2]])) && all(a[[2]] %in% seq_len(nrow(a[[1]]))) &&
                      !is.unsorted(a[[2]], strictly = TRUE)) {
      m <- a[[1]]
      list(value = matrix(vapply(seq_len(ncol(m)), function(j) sort(m[, j])[a[[2]]],
                                 numeric(length(a[[2]]))), length(a[[2]]), ncol(m)))
    },
    # Whole numbers below 1e15 in size get codes; anything else NULL.
    tissue_codes = if (is.numeric(a[[1]]) && is.null(attributes(a[[1]])) && !anyNA(a[[1]])) {
      v <- a[[1]]
      if (any(!is.finite(v) | v != round(v) | abs(v) >= 1e15)) list(value = NULL)
      else {
        lv <- sort(unique(v))
        list(value = c(match(v, lv), lv))
      }
    },
    covariances = if (dbl_matrix(a[[1]]) && nrow(a[[1]]) >= 2L && isTRUE(a[[2]] %in% c(TRUE, FALSE))) {
      m <- unclass(a[[1]])
      list(value = if (all(is.finite(m))) {
        if (a[[2]]) suppressWarnings(stats::cor(m)) else stats::cov(m)
      })
    },
    recode = if (is.integer(a[[1]]) && is.integer(a[[2]]) && !anyNA(a[[1]]) &&
                 all(a[[1]] >= 1L & a[[1]] <= length(a[[2]]))) {
      list(value = a[[2]][a[[1]]])
    },
    # Labels within 1:nrow(z): the plain R forms; anything else NULL.
    class_residuals = if (dbl_matrix(a[[1]]) && is.integer(a[[2]]) &&
                          length(a[[2]]) == nrow(a[[1]]) && nrow(a[[1]]) > 0L) {
      z <- a[[1]]
      lab <- as.vector(a[[2]])
      list(value = if (!anyNA(lab) && all(lab >= 1L & lab <= nrow(z))) {
        f <- factor(lab)
        means <- rowsum(z, f) / tabulate(f, nlevels(f))
        c(z - means[as.integer(f), , drop = FALSE], nlevels(f))
      })
    },
    class_correlations = if (dbl_matrix(a[[1]]) && is.integer(a[[2]]) &&
                             length(a[[2]]) == nrow(a[[1]]) && nrow(a[[1]]) > 0L) {
      z <- unclass(a[[1]])
      lab <- as.vector(a[[2]])
      list(value = if (!anyNA(lab) && all(lab >= 1L & lab <= nrow(z)) && all(is.finite(z))) {
        u <- unique(lab)
        c(tabulate(match(lab, u)), unlist(lapply(u, function(k) if (sum(lab == k) >= 2L)
          suppressWarnings(stats::cor(z[lab == k, , drop = FALSE])))))
      })
    },
    tissue_labels = if (is.integer(a[[1]])) {
      list(value = c(as.numeric(a[[1]]) - 1, as.integer(a[[1]])))
    },
    column_sds = if (dbl_matrix(a[[1]]) && nrow(a[[1]]) >= 2L && ncol(a[[1]]) > 0L) {
      list(value = apply(unclass(a[[1]]), 2L, stats::sd))
    },
    item_classes = if (dbl_matrix(a[[1]]) && nrow(a[[1]]) > 0L &&
                       (is.null(a[[2]]) || (is.integer(a[[2]]) && is.null(dim(a[[2]])) &&
                                            !anyNA(a[[2]]) && all(a[[2]] >= 1L) &&
                                            all(a[[2]] <= ncol(a[[1]]))))) {
      cols <- if (is.null(a[[2]])) seq_len(ncol(a[[1]])) else a[[2]]
      list(value = max.col(t(unclass(a[[1]])[, cols, drop = FALSE]), ties.method = "first"))
    },
    memberships = if (dbl_matrix(a[[1]]) && all(is.finite(a[[1]])) && nrow(a[[1]]) > 0L) {
      m <- t(a[[1]])
      list(value = c(m, if (nrow(m)) max.col(m, ties.method = "first")))
    },
    standardise = if (dbl_matrix(a[[1]]) && is.double(a[[2]]) && is.double(a[[3]]) &&
                      length(a[[2]]) == ncol(a[[1]]) && length(a[[3]]) == ncol(a[[1]]) &&
                      is.null(attributes(a[[2]])) && is.null(attributes(a[[3]]))) {
      z <- sweep(sweep(unclass(a[[1]]), 2L, a[[2]]), 2L, a[[3]], "/")
      list(value = round(z, 10))
    },
    NULL)
}

# Results flattened to their numbers, for comparing with an oracle.
fuzzm_numbers <- function(v) {
  if (is.null(v)) return(NULL)
  if (is.list(v)) v <- unlist(v, use.names = FALSE)
  as.double(v)
}

fuzzm_same <- function(got, want) {
  isTRUE(all.equal(unname(unclass(got)), unname(unclass(want)), check.attributes = FALSE))
}

fuzzm_check_result <- function(routine, args, value) {
  want <- tryCatch(fuzzm_oracle(routine, args), error = function(e) NULL)
  if (!is.null(want) && !(is.null(want$value) && is.null(value)) &&
      (is.null(want$value) != is.null(value) ||
       !fuzzm_same(fuzzm_numbers(value), fuzzm_numbers(want$value))))
    return("the result differs from R's own answer")
  NULL
}

# Copies of the arguments, to prove the routine did not write into them.
# Compared with identical(), not byte for byte: reading a deferred string
# (ALTREP) expands it, which changes its serialised form but not its value.
# Environments and pointers inside are not copied (a copy is never
# identical to them): each becomes a placeholder.
fuzzm_snapshot <- function(args) {
  hook <- function(x) "reference"
  lapply(args, function(x) if (is.atomic(x) || is.list(x))
    unserialize(serialize(x, NULL, refhook = hook), refhook = hook) else NULL)
}

# Runs one case; list(kind = "result" / "error" / "fault", ...).
fuzzm_run_case <- function(case, max_seconds = Inf) {
  fn <- asNamespace("ZEPHOR")[[paste0("ZEPHOR_", case$routine)]]
  before <- fuzzm_snapshot(case$args)
  t0 <- proc.time()[["elapsed"]]
  out <- suppressWarnings(tryCatch(
    list(kind = "result", value = do.call(.Call, c(list(fn), case$args), quote = TRUE)),
    error = function(e) list(kind = "error", cond = e)))
  res <- list(kind = out$kind, seconds = proc.time()[["elapsed"]] - t0, detail = NULL)
  if (out$kind == "error") {
    res$class <- class(out$cond)[1L]
    msg <- conditionMessage(out$cond)
    if (!is.character(msg) || length(msg) != 1L || !nzchar(msg))
      res$detail <- "an error without a message"
    # Sizes are checked against the data before allocating: running out of
    # memory means a huge request got through.
    else if (grepl("bad_alloc|cannot allocate|vector memory", msg))
      res$detail <- paste("allocated before refusing:", msg)
  } else {
    res$detail <- tryCatch(fuzzm_check_result(case$routine, case$args, out$value),
                           error = function(e) paste("checker failed:", conditionMessage(e)))
  }
  if (is.null(res$detail) && !identical(before, fuzzm_snapshot(case$args),
                                           ignore.environment = TRUE))
    res$detail <- "an argument was modified in place"
  if (is.null(res$detail) && res$seconds > max_seconds)
    res$detail <- sprintf("took %.1f s", res$seconds)
  if (!is.null(res$detail)) res$kind <- "fault"
  res
}

# The process's peak resident memory in MB (0 where it cannot be read).
fuzzm_peak_mb <- function() {
  l <- tryCatch(grep("^VmHWM", readLines("/proc/self/status"), value = TRUE),
                error = function(e) character(0), warning = function(w) character(0))
  if (length(l)) as.numeric(gsub("[^0-9]", "", l)) / 1024 else 0
}

fuzzm_calls <- function(n, seed, trace_file = NULL, gc_every = 0L, max_faults = 50L,
                        max_seconds = as.numeric(Sys.getenv("ZEPHOR_FUZZ_MAX_SECONDS", "2"))) {
  if (exists(".Random.seed", globalenv(), inherits = FALSE)) {
    old_seed <- get(".Random.seed", globalenv())
    on.exit(assign(".Random.seed", old_seed, globalenv()), add = TRUE)
  }
  fuzzm_recorded()
  peak_before <- fuzzm_peak_mb()
  counts <- list(calls = 0L, results = 0L, errors = 0L, faults = 0L, fault_cases = list(),
                 by_routine = integer(0), seconds = 0)
  t_start <- proc.time()[["elapsed"]]
  for (i in seq_len(n)) {
    if (!is.null(trace_file)) writeLines(sprintf("seed %s case %d", seed, i), trace_file)
    case <- list(note = "harness")
    r <- tryCatch({
      # Drawing odd values warns (a factor given a number, say).
      case <- suppressWarnings(fuzzm_case(seed, i))
      fuzzm_run_case(case, max_seconds)
    }, error = function(e) list(kind = "fault", detail = paste("harness:", conditionMessage(e))))
    # Every call is small: one that leaves a peak of gigabytes allocated
    # what it should have refused.
    peak <- fuzzm_peak_mb()
    if (r$kind != "fault" && peak > peak_before + 1000)
      r <- list(kind = "fault", detail = sprintf("the peak memory rose to %.0f MB", peak))
    peak_before <- max(peak_before, peak)
    counts$calls <- counts$calls + 1L
    if (!is.null(case$routine))
      counts$by_routine[case$routine] <- sum(counts$by_routine[case$routine], 1L, na.rm = TRUE)
    if (r$kind == "result") counts$results <- counts$results + 1L
    else if (r$kind == "error") counts$errors <- counts$errors + 1L
    else {
      counts$faults <- counts$faults + 1L
      if (length(counts$fault_cases) < max_faults)
        counts$fault_cases[[length(counts$fault_cases) + 1L]] <-
          list(seed = seed, i = i, note = case$note, detail = r$detail)
    }
    if (gc_every > 0L && i %% gc_every == 0L) gc(verbose = FALSE)
  }
  counts$seconds <- proc.time()[["elapsed"]] - t_start
  counts
}

fuzzm_format <- function(counts) {
  c(sprintf("fuzz-model: %d routine calls in %.1f s: %d results, %d errors, %d faults",
            counts$calls, counts$seconds, counts$results, counts$errors, counts$faults),
    vapply(counts$fault_cases, function(f)
      sprintf("  FAULT seed %s case %d %s: %s", f$seed, f$i, f$note, f$detail), ""))
}

# ------------------------------------------------- the modelling functions --

fuzzf_data <- function() {
  n <- sample(c(1L, 2L, 3L, 5L, 12L, 40L), 1L, prob = c(1, 1, 1, 2, 3, 4))
  d <- sample(1:3, 1L)
  cls <- sample.int(2L, n, TRUE)
  x <- matrix(stats::rnorm(n * d, 4 * cls), n, d, dimnames = list(NULL, paste0("f", seq_len(d))))
  tissue <- sample(c("a", "b", "c"), n, TRUE)
  notes <- character(0)
  for (k in seq_len(sample(0:2, 1L, prob = c(3, 3, 1)))) {
    op <- sample(c("constant", "duplicated", "integer", "data.frame", "factor column",
                   "character column", "logical column", "NA row", "Inf", "no names",
                   "same names", "one tissue", "own tissues", "lone tissue",
                   "factor tissue", "unused level", "NA tissue", "short tissue",
                   "numeric tissue", "huge values", "tiny spread"), 1L)
    notes <- c(notes, op)
    j <- sample.int(ncol(x), 1L)
    switch(op,
      constant = x[, j] <- 2.5,
      duplicated = x[] <- x[rep(1L, n), ],
      integer = if (is.data.frame(x)) x[] <- lapply(x, as.integer) else storage.mode(x) <- "integer",
      "data.frame" = x <- as.data.frame(x),
      "factor column" = { x <- as.data.frame(x); x[[j]] <- factor(round(as.numeric(x[[j]]))) },
      "character column" = { x <- as.data.frame(x); x[[j]] <- as.character(x[[j]]) },
      "logical column" = { x <- as.data.frame(x); x[[j]] <- x[[j]] > 3 },
      "NA row" = if (is.data.frame(x)) x[sample.int(n, 1L), j] <- NA else
        x[sample.int(n, 1L), ] <- NA,
      "Inf" = if (!is.data.frame(x)) x[sample.int(n, 1L), j] <- Inf,
      "no names" = if (!is.data.frame(x)) colnames(x) <- NULL,
      "same names" = colnames(x) <- rep("f", ncol(x)),
      "one tissue" = tissue <- rep("a", n),
      "own tissues" = tissue <- paste0("t", seq_len(n)),
      "lone tissue" = tissue[sample.int(n, 1L)] <- "lone",
      "factor tissue" = tissue <- factor(tissue, levels = c("c", "a", "b")),
      "unused level" = tissue <- factor(tissue, levels = c("a", "b", "c", "zz")),
      "NA tissue" = tissue[sample.int(n, 1L)] <- NA,
      "short tissue" = tissue <- tissue[-1L],
      "numeric tissue" = tissue <- match(tissue, c("a", "b", "c")) + 0.5,
      "huge values" = if (!is.data.frame(x)) x[, j] <- x[, j] * 1e300,
      "tiny spread" = if (!is.data.frame(x)) x[, j] <- 1 + x[, j] * 1e-14)
  }
  list(x = x, tissue = tissue, notes = notes)
}

# Odd values of the arguments of zephor(), one at a time or two. Many bins
# are left out: a pair of features with hundreds of bins per axis costs
# minutes of smoothing per iteration (zephor() says so), which is asked
# for, not a fault.
fuzzf_arguments <- function(n, d) {
  pool <- list(
    n_classes = list(1, 2, 3, n, n + 1, 0, -1, NA, 2.5, "2", c(2, 2), Inf, 1e9),
    bins = list(1, 2, 3, 0, -3, NA, 40, 1e5 + 1, 1e9, rep(4, d), rep(4, d + 1), "10", Inf),
    bandwidth = list(0, -1, 1e-12, 1e12, Inf, NA, NaN, "cv", "x", rep(0.5, d + 1), c(0.5, NA)),
    alpha = list(0, -1, 1e-300, 1e300, Inf, NA, c(1, 2), c(1, 2, 3), "1", numeric(0)),
    init = list("kmeans", "gmm", "sphered", "foo", NA, 1, c("gmm", "kmeans")),
    groups = list(NULL, list(1), as.list(seq_len(d)), seq_len(d), rep(1, d), "x", list(1, 1), list()),
    rotate = list(TRUE, FALSE, NA, "yes", c(TRUE, FALSE)),
    n_inner = list(0, 1, -1, NA, 2.5, 1e9),
    tol = list(0, -1, NA, Inf, 1),
    n_starts = list(0, 2, NA, -1),
    accelerate = list(TRUE, NA, "no"),
    shares = list(TRUE, NA, "no"))
  out <- list()
  for (nm in sample(names(pool), sample(0:2, 1L, prob = c(1, 3, 2))))
    out[nm] <- list(fuzz_pick(pool[[nm]]))
  # A huge count that zephor() accepts would only run long.
  if (isTRUE(is.numeric(out$n_inner) && out$n_inner > 10)) out$n_inner <- 3
  out
}

fuzzf_case <- function(seed, i) {
  set.seed((as.numeric(seed) * 100043 + i) %% 2147483647)
  dat <- fuzzf_data()
  n <- NROW(dat$x)
  args <- list(x = dat$x, tissue = dat$tissue, n_classes = sample(1:3, 1L))
  odd <- fuzzf_arguments(n, NCOL(dat$x))
  args[names(odd)] <- odd
  list(args = args, seed = seed, i = i,
       note = paste(c(dat$notes, paste0(setdiff(names(args), c("x", "tissue")), "=",
                                         vapply(args[setdiff(names(args), c("x", "tissue"))],
                                                function(a) paste(format(a), collapse = ","), ""))),
                    collapse = "; "))
}

# Errors that show something went wrong inside rather than a refused input.
fuzzf_bad_error <- function(e) {
  if (inherits(e, "C++Error")) return(paste("native error escaped:", conditionMessage(e)))
  msg <- conditionMessage(e)
  if (grepl("Mat::|index out of bounds|Not compatible|Expecting a single|subscript out of|non-conformable|missing value where|argument is of length zero|invalid 'times'|NAs? (are )?not allowed|undefined columns|replacement has",
            msg))
    return(paste("an internal error reached the user:", msg))
  NULL
}

# What every fit promises, whatever its data.
fuzzf_check_fit <- function(fit, args) {
  n <- NROW(args$x)
  m <- fit$memberships
  k <- ncol(m)
  if (!inherits(fit, "zephor")) return("not a zephor object")
  if (!is.matrix(m) || nrow(m) != n) return("memberships are not one row per item")
  if (anyNA(m) || any(m < 0) || any(abs(rowSums(m) - 1) > 1e-8))
    return("memberships are not distributions")
  if (!identical(stats::nobs(fit), n)) return("nobs() is not the number of items")
  ll <- stats::logLik(fit)
  if (!is.finite(ll) || !is.finite(attr(ll, "df"))) return("logLik() is not finite")
  if (!isTRUE(all.equal(stats::AIC(fit), -2 * as.numeric(ll) + 2 * attr(ll, "df"))))
    return("AIC() does not follow logLik()")
  NULL
}

# The methods on a fit and on damaged copies of it.
fuzzf_methods <- function(fit, args) {
  x <- args$x
  tissue <- args$tissue
  quiet <- function(expr) invisible(utils::capture.output(suppressWarnings(suppressMessages(expr))))
  new_x <- x[seq_len(min(3L, NROW(x))), , drop = FALSE]
  new_t <- tissue[seq_len(min(3L, NROW(x)))]
  variants <- list(
    same = function() stats::predict(fit, new_x, new_t),
    membership = function() stats::predict(fit, new_x, new_t, type = "membership"),
    proportions = function() stats::predict(fit, new_x, rep("new", NROW(new_x)),
                                            type = "proportions", new_tissues = TRUE),
    reversed = function() stats::predict(fit, new_x[, rev(seq_len(NCOL(new_x))), drop = FALSE], new_t),
    extra = function() stats::predict(fit, cbind(new_x, zz = 1), new_t),
    fewer = function() stats::predict(fit, new_x[, -1L, drop = FALSE], new_t),
    renamed = function() { y <- new_x; colnames(y) <- paste0("g", seq_len(NCOL(y))); stats::predict(fit, y, new_t) },
    na = function() { y <- new_x; y[1, 1] <- NA; stats::predict(fit, y, new_t) },
    unknown = function() stats::predict(fit, new_x, rep("unknown", NROW(new_x))),
    empty = function() stats::predict(fit, new_x[0, , drop = FALSE], new_t[0]),
    n_iter = function() stats::predict(fit, new_x, new_t, n_iter = fuzz_pick(list(-1, NA, 0, "a"))),
    summary = function() quiet(print(summary(fit))),
    print = function() quiet(print(fit)),
    plot = function() {
      grDevices::pdf(NULL)
      on.exit(grDevices::dev.off())
      plot(fit, type = fuzz_pick(list("densities", "proportions", "trace", "selection")))
    },
    data.frame = function() as.data.frame(fit),
    fitted = function() stats::fitted(fit),
    bic = function() stats::BIC(fit),
    # The functions of fits whose memberships stay on a cluster, given a
    # fit that has none there, or odd tissues.
    memberships = function() zephor_memberships(fit, fuzz_pick(list(
      NULL, "zz", NA, 1, character(0), fit$tissues[1L], list(), fit$tissues))),
    collect = function() zephor_collect(fit, release = fuzz_pick(list(TRUE, NA, "no"))),
    release = function() zephor_release(fuzz_pick(list(fit, unclass(fit), NULL))),
    on_shards = function() zephor_on_shards(fit, fuzz_pick(list(function(...) 1, "f", NULL))),
    threads = function() {
      old <- zephor_threads()
      on.exit(zephor_threads(old))
      zephor_threads(fuzz_pick(list(NA, -1, 0, 2.5, 1e9, "2", c(1, 2), 1025, 2)))
    })
  if (requireNamespace("generics", quietly = TRUE)) {
    variants$tidy <- function() generics::tidy(fit, what = fuzz_pick(list("proportions", "densities")))
    variants$glance <- function() generics::glance(fit)
    variants$augment <- function() generics::augment(fit, newdata = new_x, tissue = new_t)
  }
  parts <- names(unclass(fit))
  damaged <- fit
  gone <- sample(parts, sample(1:3, 1L))
  for (p in gone) damaged[[p]] <- NULL
  for (v in c("predict", "summary", "logLik", "print", "nobs", "plot", "data.frame")) {
    variants[[paste0("damaged ", v, " (", paste(gone, collapse = ","), ")")]] <- local({
      vv <- v
      function() switch(vv,
        predict = stats::predict(damaged, new_x, new_t),
        summary = quiet(print(summary(damaged))),
        logLik = stats::logLik(damaged),
        print = quiet(print(damaged)),
        nobs = stats::nobs(damaged),
        plot = { grDevices::pdf(NULL); on.exit(grDevices::dev.off()); plot(damaged) },
        data.frame = as.data.frame(damaged))
    })
  }
  out <- list()
  for (v in sample(names(variants), min(6L, length(variants)))) {
    r <- tryCatch({
      # Documented warnings (items outside the grid, say) are not faults.
      val <- suppressWarnings(variants[[v]]())
      if (v %in% c("same", "membership", "renamed", "reversed", "extra") && !is.null(val)) {
        rows <- if (is.data.frame(val) || is.matrix(val)) nrow(val) else length(val)
        if (!identical(as.integer(rows), as.integer(NROW(new_x))))
          "a prediction without one row per new item"
        # Features are matched by name: their order and other columns do
        # not change a prediction.
        else if (v %in% c("reversed", "extra") && !is.null(colnames(new_x)) &&
                 !identical(val, suppressWarnings(stats::predict(fit, new_x, new_t))))
          "a prediction changed with the order or the number of columns"
        else if (v == "membership" &&
                 (anyNA(val) || any(abs(rowSums(as.matrix(val)) - 1) > 1e-8)))
          "predicted memberships are not distributions"
        else NULL
      } else if (v == "fitted" && !identical(val, fit$memberships)) {
        "fitted() is not the fit's memberships"
      } else if (v == "memberships" && !is.null(val) &&
                 (!is.matrix(val) || ncol(val) != ncol(fit$memberships))) {
        "zephor_memberships() did not give memberships"
      } else NULL
    }, error = function(e) fuzzf_bad_error(e))
    if (!is.null(r)) out[[v]] <- r
  }
  out
}

fuzzf_run_case <- function(case) {
  quiet <- function(expr) {
    value <- NULL
    utils::capture.output(value <- suppressWarnings(suppressMessages(expr)))
    value
  }
  fit <- tryCatch(quiet(do.call(zephor, c(case$args, list(verbose = FALSE, max_outer = 4)))),
                  error = function(e) e)
  if (inherits(fit, "error")) {
    bad <- fuzzf_bad_error(fit)
    return(list(kind = if (is.null(bad)) "error" else "fault", detail = bad,
                message = conditionMessage(fit)))
  }
  bad <- fuzzf_check_fit(fit, case$args)
  if (is.null(bad)) {
    m <- fuzzf_methods(fit, case$args)
    if (length(m)) bad <- paste(names(m), unlist(m), sep = ": ", collapse = " | ")
  }
  list(kind = if (is.null(bad)) "result" else "fault", detail = bad)
}

fuzzf_calls <- function(n, seed, trace_file = NULL, max_faults = 50L) {
  if (exists(".Random.seed", globalenv(), inherits = FALSE)) {
    old_seed <- get(".Random.seed", globalenv())
    on.exit(assign(".Random.seed", old_seed, globalenv()), add = TRUE)
  }
  counts <- list(calls = 0L, results = 0L, errors = 0L, faults = 0L, fault_cases = list(),
                 messages = character(0), seconds = 0)
  t_start <- proc.time()[["elapsed"]]
  for (i in seq_len(n)) {
    if (!is.null(trace_file)) writeLines(sprintf("functions: seed %s case %d", seed, i), trace_file)
    case <- list(note = "harness")
    r <- tryCatch({
      case <- suppressWarnings(fuzzf_case(seed, i))
      fuzzf_run_case(case)
    }, error = function(e) list(kind = "fault", detail = paste("harness:", conditionMessage(e))))
    counts$calls <- counts$calls + 1L
    if (r$kind == "result") counts$results <- counts$results + 1L
    else if (r$kind == "error") {
      counts$errors <- counts$errors + 1L
      counts$messages <- union(counts$messages, r$message)
    } else {
      counts$faults <- counts$faults + 1L
      if (length(counts$fault_cases) < max_faults)
        counts$fault_cases[[length(counts$fault_cases) + 1L]] <-
          list(seed = seed, i = i, note = case$note, detail = r$detail)
    }
  }
  counts$seconds <- proc.time()[["elapsed"]] - t_start
  counts
}

fuzzf_format <- function(counts, messages = FALSE) {
  c(sprintf("fuzz-model: %d fits in %.1f s: %d results, %d errors, %d faults",
            counts$calls, counts$seconds, counts$results, counts$errors, counts$faults),
    vapply(counts$fault_cases, function(f)
      sprintf("  FAULT fit seed %s case %d [%s]: %s", f$seed, f$i, f$note, f$detail), ""),
    if (messages) paste("  error:", counts$messages))
}
