# Checks of the arguments of zephor() and predict.zephor(), all in R and all
# before any native call, so that a wrong input meets a message that names
# the argument and the rows or columns at fault, not an index error.

.zephor_which <- function(i, max_show = 5L) {
  s <- paste(utils_head(i, max_show), collapse = ", ")
  if (length(i) > max_show) s <- paste0(s, ", ... (", length(i), " in all)")
  s
}

utils_head <- function(x, n) x[seq_len(min(length(x), n))]

.zephor_check_x <- function(x, what = "x") .zephor_checked_x(x, what)$x

# The checked x and its column ranges (2 x features), from the one pass
# that finds any value that is not finite; rows: with draw_rows, the
# statistics' subsample rows drawn during that pass (NULL for all items, and
# without draw_rows).
.zephor_checked_x <- function(x, what = "x", draw_rows = FALSE) {
  if (is.data.frame(x)) {
    num <- vapply(x, is.numeric, logical(1))
    if (!all(num))
      stop(sprintf("%s must be numeric; column(s) %s are not", what,
                   .zephor_which(names(x)[!num])), call. = FALSE)
    rn <- if (.row_names_info(x) > 0L) rownames(x) else NULL
    x <- as.matrix(x)
    rownames(x) <- rn
  }
  if (is.numeric(x) && is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.matrix(x) || !is.numeric(x))
    stop(sprintf(paste("%s must be a numeric matrix or data frame (items in",
                       "rows, features in columns)"), what), call. = FALSE)
  if (nrow(x) == 0L || ncol(x) == 0L)
    stop(sprintf("%s has no %s", what, if (nrow(x) == 0L) "rows" else
      "columns"), call. = FALSE)
  # Only when it changes the storage: on a double x it would make an
  # ALTREP wrapper, and the first native read of it a full copy of x.
  if (!is.double(x)) storage.mode(x) <- "double"
  # A column's range is NA where the column has a value that is not
  # finite: one threaded pass, without a copy or mask of a large x. With
  # draw_rows, the calling thread draws the statistics' subsample rows
  # (as .zephor_stat_rows() does) while the other threads run the pass.
  drawn <- NULL
  if (draw_rows) {
    both <- .Call(ZEPHOR_ranges_and_rows, x, as.double(.zephor_stat_size()))
    range <- both$range
    drawn <- both$rows
  } else range <- .Call(ZEPHOR_column_ranges, x)
  if (anyNA(range)) {
    bad <- !is.finite(x)
    rows <- which(rowSums(bad) > 0)
    cols <- which(colSums(bad) > 0)
    cn <- if (is.null(colnames(x))) cols else colnames(x)[cols]
    stop(sprintf(paste("%s has NA, NaN or infinite values in row(s) %s and",
                       "column(s) %s; remove or impute them"), what,
                 .zephor_which(rows), .zephor_which(cn)), call. = FALSE)
  }
  if (is.null(colnames(x))) colnames(x) <- paste0("V", seq_len(ncol(x)))
  .zephor_check_names(colnames(x), what)
  dimnames(range) <- list(NULL, colnames(x))
  list(x = x, range = range, rows = drawn)
}

# Features are matched by name (groups, newdata, the result's names), so a
# name that is empty or given twice would silently pick the wrong column.
.zephor_check_names <- function(nm, what) {
  empty <- which(is.na(nm) | !nzchar(nm))
  if (length(empty))
    stop(sprintf(paste("%s has empty column name(s) at column(s) %s; name",
                       "every column, or none"), what, .zephor_which(empty)),
         call. = FALSE)
  twice <- unique(nm[duplicated(nm)])
  if (length(twice))
    stop(sprintf(paste("%s has duplicated column name(s): %s; every feature",
                       "needs its own name"), what,
                 .zephor_which(sprintf("\"%s\"", twice))), call. = FALSE)
  invisible(nm)
}

# Tissue labels as a factor whose every level has items.
# factor(x), without its character conversion of every item when the labels
# are whole numbers (then as.character() tells the levels apart exactly):
# their sorted distinct values and codes come from one native pass.
# Character labels likewise: coded natively by their strings, whose few
# distinct values are then ordered as factor() orders them (where two of
# them are one string in different encodings, factor() itself decides).
.zephor_factor <- function(x) {
  f <- .zephor_coded(x)
  if (is.null(f)) factor(x) else f
}

# The native coding of .zephor_factor(), or NULL where factor() decides. A
# factor from here has no NA (an NA label leaves the coding to factor()).
.zephor_coded <- function(x) {
  if (is.character(x)) {
    coded <- .Call(ZEPHOR_string_codes, x)
    u <- coded$distinct
    # NA is no level of factor(): it decides, as with two encodings.
    if (is.null(coded) || anyDuplicated(u) || anyNA(u)) return(NULL)
    lev <- unique(u[order(u)])
    map <- match(u, lev)
    codes <- if (identical(map, seq_along(u))) coded$codes else
      .Call(ZEPHOR_recode, coded$codes, map)
    f <- structure(codes, levels = lev, class = "factor")
    names(f) <- names(x)
    return(f)
  }
  coded <- if (is.numeric(x)) .Call(ZEPHOR_tissue_codes, x)
  # An integer NA is a whole number to the native pass.
  if (is.null(coded) || anyNA(coded$levels)) return(NULL)
  f <- structure(coded$codes, levels = as.character(coded$levels),
                 class = "factor")
  names(f) <- names(x)
  f
}

.zephor_check_tissue <- function(tissue, n, what = "tissue", of = "x") {
  if (is.null(tissue) || !is.atomic(tissue) || !is.null(dim(tissue)))
    stop(sprintf("%s must be a vector with one label per item", what),
         call. = FALSE)
  if (length(tissue) != n)
    stop(sprintf("%s must have one label per row of %s (%d), got %d", what,
                 of, n, length(tissue)), call. = FALSE)
  # Labels coded natively have no NA, and every level of theirs has items:
  # the passes that check for either are for the other labels only.
  f <- if (!is.factor(tissue)) .zephor_coded(tissue)
  if (!is.null(f)) return(f)
  if (anyNA(tissue))
    stop(sprintf("%s has NA in row(s) %s", what,
                 .zephor_which(which(is.na(tissue)))), call. = FALSE)
  f <- if (is.factor(tissue)) tissue else factor(tissue)
  empty <- levels(f)[tabulate(f, nlevels(f)) == 0L]
  if (length(empty))
    stop(sprintf(paste("%s has level(s) without items: %s; drop them with",
                       "droplevels()"), what, .zephor_which(empty)),
         call. = FALSE)
  f
}

# The largest counts accepted (documented in ?zephor and ?predict.zephor):
# more would only run for days or exhaust memory, and beyond 2^31 - 1 a
# count would become NA. Other counts stop at 2^31 - 1.
.zephor_count_max <- c(n_inner = 1e6, max_outer = 1e6, n_iter = 1e6,
                       n_starts = 1e4)

.zephor_check_count <- function(v, what, lo, hi = Inf) {
  # Without a bound of the caller's, the documented maximum applies.
  top <- if (is.finite(hi)) hi else .zephor_count_top(what)
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || v != round(v) ||
      v < lo || v > top) {
    range <- if (is.finite(hi)) sprintf("between %d and %d", lo, hi) else
      sprintf(">= %d and at most %s", lo, .zephor_count_shown(top))
    got <- if (is.numeric(v) && length(v) == 1L && !is.na(v))
      sprintf(", got %s", .zephor_count_shown(v)) else ""
    stop(sprintf("%s must be one whole number %s%s%s", what, range,
                 if (is.finite(hi)) " (the number of items)" else "", got),
         call. = FALSE)
  }
  as.integer(v)
}

.zephor_count_top <- function(what) {
  if (what %in% names(.zephor_count_max)) .zephor_count_max[[what]] else
    .Machine$integer.max
}

.zephor_count_shown <- function(v) {
  if (is.finite(v) && v == round(v))
    format(v, big.mark = ",", scientific = FALSE, trim = TRUE)
  else format(v, digits = 15)
}

.zephor_group_names <- function(group_cols, x) {
  vapply(group_cols, function(cols) paste(colnames(x)[cols], collapse = ":"),
         character(1))
}

# Bandwidths as one value per feature; a value per group applies to all the
# group's features. NULL stays NULL (the default rule).
.zephor_check_bandwidth <- function(bandwidth, x, group_cols) {
  if (is.null(bandwidth)) return(NULL)
  n_f <- ncol(x)
  n_g <- length(group_cols)
  if (!is.numeric(bandwidth) || !(length(bandwidth) %in% c(1L, n_f, n_g)) ||
      any(!is.finite(bandwidth)) || any(bandwidth <= 0))
    stop(sprintf(paste("bandwidth must be NULL, \"cv\", or positive finite",
                       "numbers: one value, one per feature (%d) or one per",
                       "group (%d)"), n_f, n_g), call. = FALSE)
  if (length(bandwidth) == n_f || length(bandwidth) == 1L)
    return(rep_len(as.numeric(bandwidth), n_f))
  bw <- numeric(n_f)
  for (g in seq_len(n_g)) bw[group_cols[[g]]] <- bandwidth[g]
  bw
}

# The kind of start, with the start itself checked when the user gives it.
.zephor_check_init <- function(init, n, n_classes, n_starts) {
  kinds <- c("gmm", "kmeans", "random", "sphered", "auto")
  if (is.character(init) && length(init) == 1L &&
      (init %in% kinds || n != 1L)) {
    if (!init %in% kinds)
      stop("init must be \"gmm\", \"kmeans\", \"random\", \"sphered\", \"auto\", one class label per item or an items x classes membership matrix",
           call. = FALSE)
    return(init)
  }
  kind <- if (is.matrix(init) || is.data.frame(init)) "matrix" else "labels"
  if (n_starts > 1L)
    stop(paste("n_starts > 1 needs init = \"gmm\", \"kmeans\" or",
               "\"random\" (or \"sphered\", \"auto\"); a given start would only",
               "be repeated"),
         call. = FALSE)
  symmetric <- paste("every item has the same memberships, a symmetric fixed",
                     "point of the updates (all classes would stay",
                     "identical); give a start that tells the classes apart")
  if (kind == "labels") {
    if (!is.atomic(init) || length(init) != n)
      stop(sprintf(paste("init must be \"kmeans\", \"random\", one class",
                         "label per item (%d) or an items x classes matrix"),
                   n), call. = FALSE)
    if (anyNA(init))
      stop(sprintf("init has NA label(s) in row(s) %s",
                   .zephor_which(which(is.na(init)))), call. = FALSE)
    codes <- .zephor_label_codes(init, n_classes)
    if (max(codes) > n_classes)
      stop(sprintf("init has %d distinct labels but n_classes is %d",
                   max(codes), n_classes), call. = FALSE)
    if (n_classes > 1L && length(unique(codes)) == 1L)
      stop(paste("init gives every item the same class, so", symmetric),
           call. = FALSE)
    return(kind)
  }
  m <- as.matrix(init)
  if (!is.numeric(m) || nrow(m) != n || ncol(m) != n_classes)
    stop(sprintf(paste("init as a matrix must be numeric, items x classes",
                       "(%d x %d), got %d x %d%s"), n, n_classes, nrow(m),
                 ncol(m), if (nrow(m) == n_classes && ncol(m) == n)
                   "; transpose it" else ""), call. = FALSE)
  bad <- which(rowSums(!is.finite(m)) > 0)
  if (length(bad))
    stop(sprintf("init has NA or non-finite memberships in row(s) %s",
                 .zephor_which(bad)), call. = FALSE)
  bad <- which(rowSums(m < 0) > 0)
  if (length(bad))
    stop(sprintf("init has negative memberships in row(s) %s",
                 .zephor_which(bad)), call. = FALSE)
  bad <- which(abs(rowSums(m) - 1) > 1e-8)
  if (length(bad))
    stop(sprintf("init memberships must sum to 1 in every row; row(s) %s do not",
                 .zephor_which(bad)), call. = FALSE)
  if (n_classes > 1L && max(abs(m - rep(m[1L, ], each = n))) == 0)
    stop(paste("init:", symmetric), call. = FALSE)
  kind
}

# The Dirichlet prior of the class proportions: one positive number for all
# classes or one per class.
.zephor_check_alpha <- function(alpha, n_classes) {
  if (!is.numeric(alpha) || !(length(alpha) %in% c(1L, n_classes)) ||
      anyNA(alpha) || any(!is.finite(alpha)) || any(alpha <= 0))
    stop(sprintf(paste("alpha must be positive finite numbers: one value, or",
                       "one per class (%d)"), n_classes), call. = FALSE)
  rep_len(as.numeric(alpha), n_classes)
}

# n_classes: one count, or several distinct counts to choose from.
.zephor_check_counts <- function(v, n) {
  if (!is.numeric(v) || length(v) == 0L || anyNA(v) || any(!is.finite(v)) ||
      any(v != round(v)) || any(v < 1) || any(v > n))
    stop(sprintf(paste("n_classes must be whole numbers between 1 and %d",
                       "(the number of items): one count, or several to",
                       "choose from"), n), call. = FALSE)
  if (anyDuplicated(v))
    stop("n_classes must not repeat a count", call. = FALSE)
  sort(as.integer(v))
}

# The parts of a fit that its methods read, and that every fit carries
# (whether its memberships were collected or not). A fit with some removed
# is refused in plain words rather than failing somewhere inside.
.zephor_fit_parts <- c("proportions", "dirichlet", "alpha", "densities",
                       "bin_densities", "grid", "bandwidth", "bins",
                       "kernel_precision", "trace", "objective", "converged",
                       "iterations", "tissues", "classes", "n_items",
                       "scaling", "df", "settings")

.zephor_check_fit_object <- function(object, what = "object") {
  if (!inherits(object, "zephor") || !is.list(object))
    stop(sprintf("%s must be a fit of zephor()", what), call. = FALSE)
  gone <- .zephor_fit_parts[!.zephor_fit_parts %in% names(object) |
                              vapply(.zephor_fit_parts, function(p) is.null(object[[p]]), TRUE)]
  if (length(gone))
    stop(sprintf("%s is not a whole fit of zephor(): part(s) %s are missing; refit it",
                 what, paste(gone, collapse = ", ")), call. = FALSE)
  invisible(object)
}
