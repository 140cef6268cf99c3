# Seeded fuzzer for the three exported routines.
#
# Every generated call starts from a small, consistent argument list and then
# has up to three of its arguments replaced by hostile values. A call must
# either return the documented list (names, shapes, storage, attributes) or
# end with an R error condition of class "C++Error" (an interrupt is accepted
# too). Anything else -- a plain R error, a malformed result, an argument
# changed in place -- is a fault. Crashes cannot be caught from R; pass
# `trace_file` to record the case about to run, then replay it with
# fuzz_case(seed, i).

fuzz_routines <- c("ebmme_cpp_binned", "newtissue", "predictlogsum")

# Largest loop or size count a valid draw may carry: keeps every call small.
fuzz_count_cap <- 4L
fuzz_long_n <- 1e5

fuzz_pick <- function(x) x[[sample.int(length(x), 1L)]]

fuzz_numbers <- c(NaN, NA, Inf, -Inf, -0, 0, 1, -1, 0.5, -0.5, 2.9, -2.9,
                  2^31, -2^31, 2^31 - 1, 2^32, 2^32 - 1, 2^32 + 1, 2^32 + 0.5,
                  2^53, 1e300, -1e300, 5e-324, .Machine$double.xmax)

# Bin and tissue numbers that sit just outside (or just inside) the valid
# range once truncated.
fuzz_index_numbers <- function(n) {
  c(n, n + 0.5, n - 0.001, -1, -0.999, -1e-300, 2^31, 2^31 - 1, 2^32,
    2^32 - 1, 2^32 + 1, 2^32 + n, 2^64, -2^32, NaN, NA, Inf, -Inf)
}

fuzz_xptr <- function() ZEPHOR:::ZEPHOR_newtissue$address

# Values of every R storage type and of awkward shapes, none tied to a slot.
fuzz_generic <- list(
  function() NULL,
  function() TRUE, function() NA, function() logical(0),
  function() c(TRUE, FALSE, NA), function() matrix(c(TRUE, NA, FALSE, TRUE), 2),
  function() 1L, function() NA_integer_, function() -1L,
  function() .Machine$integer.max, function() integer(0), function() 0:5,
  function() fuzz_pick(fuzz_numbers), function() numeric(0), function() stats::runif(3),
  function() fuzz_numbers,
  function() complex(real = 2, imaginary = 1), function() NA_complex_,
  function() complex(0), function() matrix(complex(real = 1:4, imaginary = 1), 2),
  function() "3", function() NA_character_, function() character(0),
  function() matrix("a", 2, 2), function() array("1", c(2, 2, 2)),
  function() as.raw(3), function() raw(0), function() matrix(as.raw(0:5), 2),
  function() array(as.raw(0:7), c(2, 2, 2)),
  function() list(), function() list(1), function() list(1, 2),
  function() matrix(list(1, 2, 3, 4), 2), function() array(as.list(1:8), c(2, 2, 2)),
  function() function(x) x, function() sum, function() `if`,
  function() globalenv(), function() new.env(), function() emptyenv(),
  function() quote(x), function() quote(f(x, 1)), function() expression(1 + 2),
  function() pairlist(a = 1, b = 2), function() fuzz_xptr(),
  function() ZEPHOR:::ZEPHOR_predictlogsum,
  function() compiler::compile(quote(1 + 1)),
  function() data.frame(x = 1:3, y = c(0.5, 1, 2)), function() data.frame(),
  function() factor(c("b", "a", "b")), function() factor(character(0)),
  function() array(1, 0), function() array(as.double(0:5), 6),
  function() matrix(0, 0, 0), function() matrix(0, 0, 3), function() matrix(0, 3, 0),
  function() matrix(1), function() matrix(NaN, 2, 2), function() matrix(-1, 3, 3),
  function() array(0, c(0, 0, 0)), function() array(0, c(2, 0, 3)),
  function() array(stats::runif(8), c(2, 2, 2)), function() array(1:16, c(2, 2, 2, 2)),
  function() array(0, c(2, 2, 0, 2)), function() array(1:24, c(2, 3, 4)),
  function() array(c(TRUE, FALSE), c(2, 3, 2)),
  function() rep_len(fuzz_pick(fuzz_numbers), fuzz_long_n),
  function() seq_len(fuzz_long_n) - 1, function() stats::runif(fuzz_long_n),
  function() matrix(0, fuzz_long_n, 1), function() rep(NaN, fuzz_long_n)
)

fuzz_is_num_type <- function(x) {
  typeof(x) %in% c("logical", "integer", "double", "complex", "raw")
}

# The double values a column-vector conversion produces (NULL if refused).
fuzz_as_double <- function(x) {
  if (!fuzz_is_num_type(x)) return(NULL)
  x <- unclass(x)
  attributes(x) <- NULL
  if (is.complex(x)) Re(x) else if (is.raw(x)) as.double(as.integer(x)) else as.double(x)
}

# The integer the scalar conversion produces (NULL if refused).
fuzz_as_int <- function(x) {
  if (!fuzz_is_num_type(x) || length(x) != 1L) return(NULL)
  suppressWarnings(as.integer(fuzz_as_double(x)))
}

fuzz_n_distinct <- function(x) length(unique(fuzz_as_double(x)))

# Armadillo's unique() counts neighbours in sorted order whose difference is
# not zero, so repeated infinities count once per entry (Inf - Inf is NaN).
fuzz_n_distinct_arma <- function(x) {
  v <- sort(fuzz_as_double(x))
  if (length(v) < 2L) return(length(v))
  1L + sum(diff(v) != 0 | is.nan(diff(v)))
}

# Both counts are accepted where they differ (only for repeated infinities).
fuzz_dims_match <- function(got, want) {
  if (is.list(want)) any(vapply(want, function(w) identical(got, as.integer(w)), TRUE))
  else identical(got, as.integer(want))
}

# ------------------------------------------------------------ valid calls --

fuzz_labels <- function(n, k) {
  # n whole numbers whose distinct values are exactly 0 .. (distinct - 1)
  if (n == 0L) return(numeric(0))
  x <- sample.int(max(1L, k), n, replace = TRUE)
  match(x, sort(unique(x))) - 1
}

fuzz_memberships <- function(n_classes, n_items) {
  m <- matrix(stats::runif(n_classes * n_items) + 0.05, n_classes, n_items)
  if (n_classes > 0L && n_items > 0L) m <- sweep(m, 2L, colSums(m), "/")
  m
}

fuzz_sizes <- function() {
  list(n_items = sample(c(0L, 1L, 2L, 3L, 5L), 1L, prob = c(1, 2, 3, 3, 3)),
       n_classes = sample(0:3, 1L, prob = c(1, 3, 4, 3)),
       n_tissues = sample(1:3, 1L),
       n_bins = sample(0:4, 1L, prob = c(1, 3, 3, 3, 2)),
       # now and then a group wider than the kernel's stack buffer of 64
       n_features = sample(c(0:4, 70L), 1L, prob = c(1, 3, 4, 3, 2, 0.3)))
}

fuzz_group_label <- function(n_features) {
  as.double(sample(c(0, 1, 2, 7), n_features, replace = TRUE))
}

fuzz_bins <- function(n_items, n_groups, n_bins) {
  v <- if (n_bins > 0L) sample.int(n_bins, n_items * n_groups, replace = TRUE) - 1 else
    rep(0, n_items * n_groups)
  if (stats::runif(1) < 0.3) v <- v + stats::runif(length(v), 0, 0.99)
  matrix(v, n_items, n_groups)
}

fuzz_valid_fit <- function() {
  s <- fuzz_sizes()
  gl <- fuzz_group_label(s$n_features)
  ng <- length(unique(gl))
  nf <- s$n_features
  prec <- diag(stats::runif(nf, 0.5, 3), nf)
  if (nf > 1L && stats::runif(1) < 0.3) prec[1, 2] <- prec[2, 1] <- 0.1
  list(
    item_data = matrix(stats::rnorm(s$n_items * 2), s$n_items, 2),
    tissue_label = fuzz_labels(s$n_items, s$n_tissues),
    group_label = gl,
    kernel_precision = prec,
    p = fuzz_memberships(s$n_classes, s$n_items),
    alpha = stats::runif(s$n_classes, 0.5, 2),
    n_outer = sample(0:3, 1L, prob = c(1, 3, 3, 2)),
    n_inner = sample(0:3, 1L, prob = c(1, 3, 3, 2)),
    n_classes = s$n_classes,
    bin_index = fuzz_bins(s$n_items, ng, s$n_bins),
    bin_coords = matrix(stats::runif(s$n_bins * nf, 0, 3), s$n_bins, nf),
    n_bins = s$n_bins)
}

fuzz_density <- function(n_bins, n_groups, n_classes) {
  d <- stats::runif(n_bins * n_groups * n_classes)
  d[stats::runif(length(d)) < 0.1] <- 0
  array(d, c(n_bins, n_groups, n_classes))
}

fuzz_valid_new <- function(routine) {
  s <- fuzz_sizes()
  s$n_bins <- max(1L, s$n_bins)
  gl <- fuzz_group_label(s$n_features)
  ng <- length(unique(gl))
  tl <- fuzz_labels(s$n_items, s$n_tissues)
  nt <- max(1L, length(unique(tl)))
  args <- list(tissue_label = tl, group_label = gl, n_classes = s$n_classes,
               bin_index = fuzz_bins(s$n_items, ng, s$n_bins),
               smoothed_density = fuzz_density(s$n_bins, ng, s$n_classes))
  if (routine == "newtissue") {
    c(args, list(alpha = stats::runif(s$n_classes, 0.5, 2),
                 n_iter = sample(0:3, 1L, prob = c(1, 3, 3, 2))))
  } else {
    c(args, list(a = matrix(stats::runif(s$n_classes * nt, 0.5, 3), s$n_classes, nt)))
  }
}

fuzz_kinds <- list(
  ebmme_cpp_binned = c(item_data = "matrix", tissue_label = "index",
                       group_label = "vector", kernel_precision = "matrix",
                       p = "matrix", alpha = "vector", n_outer = "count",
                       n_inner = "count", n_classes = "count",
                       bin_index = "index_matrix", bin_coords = "matrix",
                       n_bins = "count"),
  newtissue = c(tissue_label = "index", group_label = "vector",
                n_classes = "count", bin_index = "index_matrix",
                smoothed_density = "cube", alpha = "vector", n_iter = "count"),
  predictlogsum = c(tissue_label = "index", group_label = "vector",
                    n_classes = "count", bin_index = "index_matrix",
                    smoothed_density = "cube", a = "matrix"))

# -------------------------------------------------------------- mutations --

fuzz_drop_last <- function(x, margin) {
  d <- dim(x)
  if (is.null(d)) return(x[-length(x)])
  if (d[margin] == 0L) return(x)
  idx <- lapply(d, seq_len)
  idx[[margin]] <- seq_len(d[margin] - 1L)
  do.call(`[`, c(list(x), idx, list(drop = FALSE)))
}

fuzz_add_last <- function(x, margin, value) {
  d <- dim(x)
  if (is.null(d)) return(c(x, value))
  d2 <- d
  d2[margin] <- d2[margin] + 1L
  y <- array(value, d2)
  idx <- lapply(d, seq_len)
  y <- do.call(`[<-`, c(list(y), idx, list(value = x)))
  y
}

fuzz_retype <- function(x, type) {
  d <- dim(x)
  v <- fuzz_as_double(x)
  y <- switch(type,
              integer = suppressWarnings(as.integer(v)),
              logical = as.logical(v),
              complex = complex(real = v, imaginary = rep_len(sample(c(0, 1), 1L), length(v))),
              raw = suppressWarnings(as.raw(pmin(pmax(v, 0), 255))),
              character = as.character(v),
              list = as.list(v))
  if (!is.null(d)) dim(y) <- d
  y
}

fuzz_long_like <- function(x) {
  d <- dim(x)
  v <- fuzz_as_double(x)
  if (!length(v)) v <- 0
  if (is.null(d)) return(rep_len(v, fuzz_long_n))
  rest <- max(1L, prod(d[-1L]))
  d[1L] <- ceiling(fuzz_long_n / rest)
  d[-1L] <- pmax(d[-1L], 1L)
  array(rep_len(v, prod(d)), d)
}

fuzz_poke <- function(x, values) {
  if (!length(x) || !fuzz_is_num_type(x)) return(x)
  n <- sample(c(1L, 1L, 2L, length(x)), 1L)
  i <- sample.int(length(x), min(n, length(x)))
  a <- attributes(x)
  x <- fuzz_as_double(x)
  x[i] <- sample(values, length(i), replace = TRUE)
  attributes(x) <- a[intersect(names(a), c("dim", "dimnames", "names"))]
  x
}

fuzz_mutate_array <- function(x, kind, ctx) {
  d <- dim(x)
  nd <- length(d)
  index <- kind %in% c("index", "index_matrix")
  bound <- if (kind == "index") ctx$n_tissues else ctx$n_bins
  ops <- list(
    function() fuzz_retype(x, "integer"), function() fuzz_retype(x, "logical"),
    function() fuzz_retype(x, "complex"), function() fuzz_retype(x, "raw"),
    function() fuzz_retype(x, "character"), function() fuzz_retype(x, "list"),
    function() fuzz_poke(x, fuzz_numbers),
    function() fuzz_poke(x, fuzz_index_numbers(if (index) bound else 3)),
    function() { y <- x; dim(y) <- NULL; y },
    function() array(x, c(if (nd) d else length(x), 1L)),
    function() array(x, c(if (nd) d else length(x), 1L, 1L)),
    function() if (nd >= 2L) aperm(x) else matrix(x, nrow = 1L),
    function() fuzz_drop_last(x, sample.int(max(1L, nd), 1L)),
    function() fuzz_add_last(x, sample.int(max(1L, nd), 1L), fuzz_pick(fuzz_numbers)),
    function() fuzz_add_last(x, sample.int(max(1L, nd), 1L), stats::runif(1)),
    function() { y <- x; y[] <- fuzz_pick(fuzz_numbers); y },
    function() x[0],
    function() if (nd) array(x[0], replace(d, sample.int(nd, 1L), 0L)) else x[0],
    function() fuzz_long_like(x),
    function() structure(x, class = "fuzz_class", fuzz = "attr"),
    function() if (nd) structure(x, dimnames = lapply(d, function(k) as.character(seq_len(k)))) else
      structure(x, names = as.character(seq_along(x))),
    function() if (length(x)) factor(fuzz_as_double(x)) else factor(character(0))
  )
  if (kind == "cube") {
    ops <- c(ops, list(
      function() fuzz_retype(x, "integer"),
      function() fuzz_retype(x, "integer"),
      function() { y <- x; dim(y) <- c(d[1L], d[2L] * d[3L]); y },
      function() array(x, c(d, 1L)),
      function() fuzz_drop_last(x, 3L), function() fuzz_drop_last(x, 2L)))
  }
  fuzz_pick(ops)()
}

fuzz_mutate_count <- function(x) {
  v <- x
  ops <- list(
    function() v + sample(c(-1L, 1L), 1L), function() -1L, function() NA_integer_,
    function() NA_real_, function() NaN, function() Inf, function() -Inf,
    function() 2^31, function() 2^32, function() -2^31, function() -2^31 - 1,
    function() 1e10, function() -1e10, function() -0, function() v + 0.9,
    function() -(v + 0.9), function() TRUE, function() FALSE, function() NA,
    function() complex(real = v, imaginary = 1), function() as.raw(v),
    function() matrix(v), function() array(v, c(1, 1, 1)), function() c(v, v),
    function() integer(0), function() as.character(v), function() list(v),
    function() factor(v), function() structure(v, class = "fuzz_class"),
    function() structure(as.double(v), names = "n"))
  fuzz_pick(ops)()
}

# A count that converts to a value above the cap would make the call loop or
# allocate too much: such draws are pulled back into range.
fuzz_tame_count <- function(x) {
  v <- fuzz_as_int(x)
  if (!is.null(v) && !is.na(v) && v > fuzz_count_cap) sample(0:fuzz_count_cap, 1L) else x
}

fuzz_context <- function(routine, args) {
  list(n_bins = if (routine == "ebmme_cpp_binned") args$n_bins else
         max(1L, dim(args$smoothed_density)[1L]),
       n_tissues = length(unique(args$tissue_label)))
}

# Sizes whose product stays below 2^32 elements yet cannot be allocated:
# allocation must fail with a condition, not abort or longjmp past C++ frames.
fuzz_huge_ok <- local({
  ok <- NULL
  function() {
    if (is.null(ok)) {
      mem <- tryCatch(readLines("/proc/meminfo"), error = function(e) character(0))
      kb <- function(key) {
        l <- grep(paste0("^", key, ":"), mem, value = TRUE)
        if (length(l)) as.numeric(gsub("[^0-9]", "", l)) else NA
      }
      oc <- tryCatch(readLines("/proc/sys/vm/overcommit_memory"), error = function(e) "1")
      total <- (kb("MemTotal") + kb("SwapTotal")) * 1024
      ok <<- isTRUE(oc == "0" && total < 30e9)
    }
    ok
  }
})

fuzz_huge_case <- function(routine) {
  big <- 65535L
  if (routine == "ebmme_cpp_binned") {
    args <- fuzz_valid_fit()
    pick <- sample.int(3L, 1L)
    if (pick == 1L) {        # a: n_classes x n_tissues, 34 GB
      args$tissue_label <- as.double(seq_len(big) - 1L)
      args$n_classes <- big + 1L
    } else if (pick == 2L) { # all_as beyond 2^32 elements
      args$tissue_label <- as.double(seq_len(big) - 1L)
      args$n_classes <- 2L
      args$n_outer <- big
    } else {                 # f: n_items x n_classes
      args$item_data <- matrix(0, big, 0)
      args$n_classes <- big + 1L
    }
  } else {
    args <- fuzz_valid_new(routine)
    args$bin_index <- matrix(0, big, 0)
    args$n_classes <- sample(c(big + 1L, big + 2L), 1L)
  }
  list(args = args, note = "huge sizes")
}

# The i-th call of the run with this seed, as list(routine, args, note).
fuzz_case <- function(seed, i) {
  set.seed((as.numeric(seed) * 100003 + i) %% 2147483647)
  routine <- fuzz_routines[(i - 1L) %% 3L + 1L]
  if (stats::runif(1) < 0.005 && fuzz_huge_ok()) {
    h <- fuzz_huge_case(routine)
    return(list(routine = routine, args = h$args, note = h$note, seed = seed, i = i))
  }
  args <- if (routine == "ebmme_cpp_binned") fuzz_valid_fit() else fuzz_valid_new(routine)
  kinds <- fuzz_kinds[[routine]]
  ctx <- fuzz_context(routine, args)
  k <- sample(0:3, 1L, prob = c(1, 4, 3, 2))
  slots <- sample(names(kinds), k)
  notes <- character(0)
  long_used <- FALSE
  for (s in slots) {
    kind <- kinds[[s]]
    x <- if (stats::runif(1) < 0.4) {
      notes <- c(notes, paste0(s, ": generic"))
      fuzz_pick(fuzz_generic)()
    } else if (kind == "count") {
      notes <- c(notes, paste0(s, ": count"))
      fuzz_mutate_count(args[[s]])
    } else {
      notes <- c(notes, paste0(s, ": ", kind))
      fuzz_mutate_array(args[[s]], kind, ctx)
    }
    if (kind == "count") x <- fuzz_tame_count(x)
    # At most one long argument per call keeps every call within a few ms.
    if (length(x) >= fuzz_long_n / 2) {
      if (long_used) x <- args[[s]]
      long_used <- TRUE
    }
    args[s] <- list(x)
  }
  list(routine = routine, args = args, note = paste(notes, collapse = "; "),
       seed = seed, i = i)
}

# ------------------------------------------------------------- checking --

fuzz_expected_dims <- function(routine, args, arma_unique = FALSE) {
  count <- if (arma_unique) fuzz_n_distinct_arma else fuzz_n_distinct
  nc <- fuzz_as_int(args$n_classes)
  ng <- count(args$group_label)
  nt <- count(args$tissue_label)
  if (routine == "ebmme_cpp_binned") {
    ni <- dim(args$item_data)[1L]
    no <- fuzz_as_int(args$n_outer)
    nb <- fuzz_as_int(args$n_bins)
    list(p = dim(args$p), f = c(ni, nc), alpha = c(length(args$alpha), 1L),
         lb = c(no, 1L), df = c(nc, 1L), d2f = c(nc, nc), d2f_inv = c(nc, nc),
         a = c(nc, nt),
         fs_binned = if (no > 0L) c(nb, ng, nc) else c(0L, 0L, 0L),
         all_as = c(nc, nt, no))
  } else {
    ni <- dim(args$bin_index)[1L]
    list(p = c(nc, ni), f = c(ni, nc), fs = c(ni, ng, nc),
         a = if (routine == "newtissue") c(nc, nt) else dim(args$a))
  }
}

fuzz_same_values <- function(x, y) {
  length(x) == length(y) && identical(is.na(x), is.na(y)) &&
    identical(is.nan(x), is.nan(y)) && all(x[!is.na(x)] == y[!is.na(y)])
}

# NULL when the result is well formed, otherwise a description of the fault.
fuzz_check_result <- function(routine, args, value) {
  want <- fuzz_expected_dims(routine, args)
  want_arma <- fuzz_expected_dims(routine, args, arma_unique = TRUE)
  if (typeof(value) != "list") return(paste("result of type", typeof(value)))
  if (!identical(names(value), names(want)))
    return(paste("names", paste(names(value), collapse = ",")))
  if (!identical(names(attributes(value)), "names"))
    return(paste("list attributes", paste(names(attributes(value)), collapse = ",")))
  for (nm in names(want)) {
    v <- value[[nm]]
    if (typeof(v) != "double") return(paste(nm, "has type", typeof(v)))
    # Branch on every value, so that valgrind sees any element the routine
    # left uninitialised.
    if (sum(is.finite(v)) < 0L) return(paste(nm, "unreadable"))
    if (!identical(names(attributes(v)), "dim"))
      return(paste(nm, "attributes", paste(names(attributes(v)), collapse = ",")))
    if (!fuzz_dims_match(dim(v), list(want[[nm]], want_arma[[nm]])))
      return(sprintf("%s has dim (%s), expected (%s)", nm,
                     paste(dim(v), collapse = ","), paste(want[[nm]], collapse = ",")))
  }
  if (routine == "ebmme_cpp_binned") {
    if (!fuzz_same_values(as.vector(value$alpha), fuzz_as_double(args$alpha)))
      return("alpha differs from the argument")
    for (nm in c("lb", "df", "d2f", "d2f_inv"))
      if (any(value[[nm]] != 0 | is.na(value[[nm]]))) return(paste(nm, "not all zero"))
  }
  if (routine == "predictlogsum" &&
      !fuzz_same_values(as.vector(value$a), fuzz_as_double(args$a)))
    return("a differs from the argument")
  NULL
}

fuzz_check_condition <- function(e) {
  if (!inherits(e, "C++Error") || !inherits(e, "error"))
    return(paste0("non-C++ error [", paste(class(e), collapse = ","), "]: ",
                  conditionMessage(e)))
  msg <- conditionMessage(e)
  if (!is.character(msg) || length(msg) != 1L || is.na(msg) || !nzchar(msg))
    return("condition without a message")
  if (!identical(names(unclass(e)), c("message", "call", "cppstack")))
    return(paste("condition fields", paste(names(unclass(e)), collapse = ",")))
  NULL
}

# Every accepted non-double argument replaced by its double values, with its
# "dim" kept.
fuzz_doubled <- function(args) {
  lapply(args, function(x) {
    if (!fuzz_is_num_type(x) || is.double(x)) return(x)
    y <- fuzz_as_double(x)
    if (!is.null(dim(x))) dim(y) <- dim(x)
    y
  })
}

# Serialised atomic arguments, to prove the routine did not write into them.
fuzz_snapshot <- function(args) {
  lapply(args, function(x) if (is.atomic(x)) serialize(x, NULL) else NULL)
}

# Runs one case; returns list(kind = "result" / "error" / "interrupt" /
# "fault", class, detail, warnings, seconds).
fuzz_run_case <- function(case, torture = FALSE) {
  fn <- getExportedValue("ZEPHOR", case$routine)
  before <- fuzz_snapshot(case$args)
  warnings <- 0L
  t0 <- proc.time()[["elapsed"]]
  out <- withCallingHandlers(
    tryCatch(list(kind = "result", value = do.call(fn, case$args, quote = TRUE)),
             error = function(e) list(kind = "error", cond = e),
             interrupt = function(e) list(kind = "interrupt", cond = e)),
    warning = function(w) {
      warnings <<- warnings + 1L
      invokeRestart("muffleWarning")
    })
  secs <- proc.time()[["elapsed"]] - t0
  res <- list(kind = out$kind, class = NA_character_, detail = NULL,
              warnings = warnings, seconds = secs)
  if (out$kind == "result") {
    res$detail <- tryCatch(fuzz_check_result(case$routine, case$args, out$value),
                           error = function(e) paste("checker failed:", conditionMessage(e)))
  } else if (out$kind == "error") {
    res$class <- class(out$cond)[1L]
    res$message <- conditionMessage(out$cond)
    res$detail <- fuzz_check_condition(out$cond)
  }
  if (is.null(res$detail) && !identical(before, fuzz_snapshot(case$args)))
    res$detail <- "an argument was modified in place"
  # The same values in double storage must give the same result: a coerced
  # copy freed too early, or memory left uninitialised, rarely repeats itself.
  if (out$kind == "result" && is.null(res$detail)) {
    again <- suppressWarnings(tryCatch(do.call(fn, fuzz_doubled(case$args), quote = TRUE),
                                       error = function(e) e))
    if (!identical(again, out$value))
      res$detail <- "the same call with double arguments gave a different result"
  }
  # Under gctorture every allocation collects: an unprotected native object
  # dies at once and the outcome changes (or the process crashes).
  if (torture && out$kind %in% c("result", "error") && is.null(res$detail)) {
    tortured <- suppressWarnings(tryCatch({
      gctorture(TRUE)
      v <- do.call(fn, case$args, quote = TRUE)
      gctorture(FALSE)
      v
    }, error = function(e) {
      gctorture(FALSE)
      e
    }))
    same <- if (out$kind == "result") identical(tortured, out$value) else
      inherits(tortured, "error") && identical(class(tortured), class(out$cond)) &&
        identical(conditionMessage(tortured), conditionMessage(out$cond))
    if (!same) res$detail <- "the same call under gctorture had another outcome"
  }
  res
}

# Every `torture_every`-th call is repeated under gctorture (same outcome
# expected).
# `skip`, if given, is a predicate on a case: matching cases are generated
# (so the stream stays the same) but not run, e.g. to step over a known hang.
# Every drawn call is small, so one that runs longer than `max_seconds` is a
# fault too (slow tools such as valgrind raise the limit through the
# environment variable ZEPHOR_FUZZ_MAX_SECONDS).
fuzz_calls <- function(n, seed, quiet = TRUE, trace_file = NULL,
                       gc_every = 0L, torture_every = 0L, max_faults = 50L, skip = NULL,
                       max_seconds = as.numeric(Sys.getenv("ZEPHOR_FUZZ_MAX_SECONDS", "2"))) {
  if (exists(".Random.seed", globalenv(), inherits = FALSE)) {
    old_seed <- get(".Random.seed", globalenv())
    on.exit(assign(".Random.seed", old_seed, globalenv()), add = TRUE)
  }
  if (quiet) {
    sink_con <- file(nullfile(), open = "w")
    sink(sink_con)
    sink(sink_con, type = "message")
    on.exit({
      sink(type = "message")
      sink()
      close(sink_con)
    }, add = TRUE, after = FALSE)
  }
  counts <- list(calls = 0L, skipped = 0L, results = 0L, errors = integer(0),
                 interrupts = 0L, faults = 0L, warnings = 0L,
                 by_routine = stats::setNames(integer(3), fuzz_routines),
                 fault_cases = list(), slowest = NULL, seconds = 0)
  slow <- data.frame(i = integer(0), routine = character(0), seconds = numeric(0),
                     note = character(0), stringsAsFactors = FALSE)
  t_start <- proc.time()[["elapsed"]]
  for (i in seq_len(n)) {
    if (!is.null(trace_file)) writeLines(sprintf("seed %s case %d", seed, i), trace_file)
    # A failure of the harness itself is reported like a fault, not hidden
    # behind the silenced console.
    case <- list(routine = fuzz_routines[(i - 1L) %% 3L + 1L], note = "harness")
    r <- tryCatch({
      case <- fuzz_case(seed, i)
      if (!is.null(skip) && isTRUE(skip(case))) list(kind = "skipped") else
        fuzz_run_case(case, torture = torture_every > 0L && i %% torture_every == 0L)
    }, error = function(e) list(kind = "fault", warnings = 0L, seconds = 0,
                                detail = paste("harness:", conditionMessage(e))))
    if (r$kind %in% c("result", "error") && r$seconds > max_seconds)
      r <- list(kind = "fault", warnings = r$warnings, seconds = r$seconds,
                detail = sprintf("took %.1f s", r$seconds))
    if (r$kind == "skipped") {
      counts$skipped <- counts$skipped + 1L
      next
    }
    counts$calls <- counts$calls + 1L
    counts$by_routine[[case$routine]] <- counts$by_routine[[case$routine]] + 1L
    counts$warnings <- counts$warnings + r$warnings
    if (r$kind == "result") {
      counts$results <- counts$results + 1L
    } else if (r$kind == "error") {
      cl <- r$class
      counts$errors[cl] <- (if (is.na(counts$errors[cl])) 0L else counts$errors[[cl]]) + 1L
    } else if (r$kind == "interrupt") {
      counts$interrupts <- counts$interrupts + 1L
      break  # nothing in the fuzzer raises one: it came from the user
    } else {
      counts$faults <- counts$faults + 1L
      if (length(counts$fault_cases) < max_faults)
        counts$fault_cases[[length(counts$fault_cases) + 1L]] <-
          list(seed = seed, i = i, routine = case$routine, note = case$note,
               detail = r$detail)
    }
    if (r$seconds > 0.05)
      slow[nrow(slow) + 1L, ] <- list(i, case$routine, r$seconds, case$note)
    if (gc_every > 0L && i %% gc_every == 0L) gc(verbose = FALSE)
  }
  counts$errors <- sort(counts$errors, decreasing = TRUE)
  counts$slowest <- utils::head(slow[order(-slow$seconds), , drop = FALSE], 10L)
  counts$seconds <- proc.time()[["elapsed"]] - t_start
  counts
}

fuzz_format <- function(counts) {
  lines <- c(
    sprintf("fuzz: %d calls (%s; %d skipped) in %.1f s: %d results, %d errors, %d interrupts, %d faults, %d warnings",
            counts$calls,
            paste(names(counts$by_routine), counts$by_routine, sep = " ", collapse = ", "),
            counts$skipped, counts$seconds, counts$results, sum(counts$errors), counts$interrupts,
            counts$faults, counts$warnings),
    sprintf("  %6d  %s", counts$errors, names(counts$errors)))
  for (f in counts$fault_cases)
    lines <- c(lines, sprintf("  FAULT seed %s case %d %s [%s]: %s", f$seed, f$i,
                              f$routine, f$note, f$detail))
  if (NROW(counts$slowest))
    lines <- c(lines, sprintf("  slow: case %d %s %.3f s [%s]", counts$slowest$i,
                              counts$slowest$routine, counts$slowest$seconds,
                              counts$slowest$note))
  lines
}
