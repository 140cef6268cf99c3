# Where the time of a whole zephor() fit goes, and zephor() against mclust.
#
#   Rscript bench/model.R split  DATA ITEMS THREADS [LIB] [MAX_OUTER]
#   Rscript bench/model.R mclust ITEMS THREADS [LIB] [REPS]
#   Rscript bench/model.R iter   ITEMS THREADS [LIB] [REPS]
#   Rscript bench/model.R run    [--libs name=LIB,...] [--reps 3]
#                                [--cases DATA:ITEMS:THREADS,...]
#                                [--mclust ITEMS:THREADS,...] [--out FILE]
#
# DATA is "bench" (bench/simulate.R: 12 features, groups 9:10 and 11:12 in
# pairs, 10 classes, 8 tissues) or "gauss6" (6 features, 4 classes of
# overlapping Gaussians, 4 tissues; zephor()'s defaults choose the groups).
# THREADS is a number or "all". LIB is the library to load ZEPHOR from
# (default: the first one that has it), so that two builds can be compared
# side by side.
#
# split: one zephor() fit with its defaults (verbose off; max_outer as
# given, default 500) and its time split by wrapping the layer's internal
# functions in this process only: checks, choice (the trial fits of
# init = "auto", every part of them included), scaling (centre, scale and the
# standardised copy), start, rotation (the axes and the items on them),
# groups ("auto"), bandwidths (with the grid's
# range and bins), binning, set-up, iterations (the native loop's own
# seconds), result (and degrees of freedom), shares (the tissues' shares
# from the items' classes: one more pass of the loop) and the rest. A wrapped function
# called inside another counts for the outer one. Prints one CSV line:
#   split,build,data,items,threads,iterations,total,<parts>,ratio,load
# where ratio = total / iterations' seconds (the target: at most 1.25).
#
# mclust: on the same data (bench, ITEMS items), zephor() with its defaults
# and the bench's pairs against mclust::Mclust(G = 10) (its default models),
# REPS times each, alternated; prints one CSV line with both medians.
#
# iter: one outer iteration of the native loop of zephor() (its objective,
# criterion and trace included) against one inside a single call of
# ebmme_cpp_binned, 4 iterations per call and n_inner = 10 each, on the
# bench data binned natively (128 bins, 11 x 11 for a pair); REPS pairs of
# calls, alternated, after a warm-up. Prints one CSV line:
#   iter,build,items,threads,call,loop,ratio,median_pair_ratio,
#   pair_ratio_iqr,reps,load
# with seconds per iteration (medians), the ratio of the medians, the median
# of the per-pair ratios and their interquartile range; the targets: ratio
# at most 1, so that the objective adds nothing beyond the noise (at most
# 5%). The loop is called as zephor() calls it (integer bins, the start
# handed over). With MARGINAL=1 in the environment, each side's time is
# that of k more iterations, t(k + 4) - t(4), over k: set-up not counted.
#
# run: the driver. Every case is run once per library and repetition, one
# process each, the libraries alternated within every repetition (their
# order turned every repetition); prints
# the medians per case and library with the load average beside them.

options(warn = 1)
script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
bench_dir <- normalizePath(dirname(script_path))
argv <- commandArgs(trailingOnly = TRUE)
mode <- if (length(argv)) argv[1] else "run"
load_avg <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]

gauss6 <- function(n, seed = 1) {
  source(file.path(bench_dir, "simulate.R"), local = TRUE)
  d <- simulate_gauss6(n, seed)
  list(x = d$x, tissue = d$tissue, n_classes = 4L, groups = "auto")
}

bench12 <- function(n) {
  source(file.path(bench_dir, "simulate.R"), local = TRUE)
  d <- simulate_bench(n)
  x <- d$item_data
  colnames(x) <- paste0("f", seq_len(ncol(x)))
  list(x = x, tissue = d$tissue_label, n_classes = 10L,
       groups = unname(split(seq_len(12), bench_group_label)))
}

load_zephor <- function(lib, threads) {
  suppressPackageStartupMessages(library(ZEPHOR, lib.loc = lib))
  zephor_threads(if (threads == "all") parallel::detectCores() else
    as.integer(threads))
}

parts <- list(
  checks = c(".zephor_check_x", ".zephor_checked_x", ".zephor_check_tissue",
             ".zephor_check_init"),
  choice = ".zephor_choose_start",
  scaling = c(".zephor_scaling", ".zephor_standardise", ".zephor_prepare_items"),
  start = c(".zephor_start", ".zephor_start_fit", ".zephor_start_apply",
            ".zephor_density_start"),
  groups = ".zephor_auto_groups",
  rotation = c(".zephor_rotation", ".zephor_rotate_items"),
  bandwidths = c(".zephor_default_bandwidth", ".zephor_grid_range",
                 ".zephor_bins"),
  binning = c(".zephor_make_grid", ".zephor_beyond_grid", ".zephor_grid_items"),
  setup = c(".zephor_setup", ".zephor_cost_message"),
  run = ".zephor_run",
  result = c(".zephor_result", ".zephor_user_units", ".zephor_df"),
  shares = ".zephor_shares")

# Wraps the layer's functions so that their elapsed time adds to their part.
wrap_parts <- function() {
  ns <- asNamespace("ZEPHOR")
  spent <- setNames(numeric(length(parts)), names(parts))
  depth <- 0L
  for (part in names(parts)) for (fn in parts[[part]]) {
    if (!exists(fn, envir = ns, inherits = FALSE)) next
    local({
      orig <- get(fn, envir = ns)
      p <- part
      timed <- function(...) {
        depth <<- depth + 1L
        t0 <- proc.time()[["elapsed"]]
        on.exit({
          depth <<- depth - 1L
          if (depth == 0L)
            spent[[p]] <<- spent[[p]] + proc.time()[["elapsed"]] - t0
        })
        orig(...)
      }
      unlockBinding(fn, ns)
      assign(fn, timed, envir = ns)
      lockBinding(fn, ns)
    })
  }
  function() spent
}

if (mode == "split") {
  data <- argv[2]
  n <- as.numeric(argv[3])
  threads <- argv[4]
  lib <- if (length(argv) >= 5 && nzchar(argv[5]) && argv[5] != "-") argv[5]
  max_outer <- if (length(argv) >= 6) as.integer(argv[6]) else 500L
  d <- if (data == "bench") bench12(n) else gauss6(n)
  load_zephor(lib, threads)
  spent <- wrap_parts()
  invisible(gc())
  set.seed(1)
  total <- system.time(fit <- suppressWarnings(
    zephor(d$x, d$tissue, d$n_classes, groups = d$groups,
           max_outer = max_outer, verbose = FALSE)))[["elapsed"]]
  s <- spent()
  iter <- sum(fit$timings$iterations)
  s[["run"]] <- s[["run"]] - iter
  out <- c(s[c("checks", "choice", "scaling", "start", "rotation", "groups",
               "bandwidths", "binning", "setup")], iterations = iter,
           s[c("run", "result", "shares")])
  out <- c(out, other = total - sum(out))
  cat(paste(c("split", if (is.null(lib)) "installed" else basename(lib), data,
              format(n, scientific = FALSE), threads, fit$iterations,
              sprintf("%.3f", c(total, out, total / iter)), load_avg()),
            collapse = ","), "\n")
} else if (mode == "mclust") {
  n <- as.numeric(argv[2])
  threads <- argv[3]
  lib <- if (length(argv) >= 4 && nzchar(argv[4]) && argv[4] != "-") argv[4]
  reps <- if (length(argv) >= 5) as.integer(argv[5]) else 3L
  d <- bench12(n)
  load_zephor(lib, threads)
  suppressPackageStartupMessages(library(mclust))
  tz <- tm <- numeric(0)
  for (r in seq_len(reps)) {
    set.seed(r)
    tz <- c(tz, system.time(suppressWarnings(
      zephor(d$x, d$tissue, 10, groups = d$groups, verbose = FALSE)))[["elapsed"]])
    set.seed(r)
    tm <- c(tm, system.time(Mclust(d$x, G = 10, verbose = FALSE))[["elapsed"]])
  }
  cat(paste(c("mclust", if (is.null(lib)) "installed" else basename(lib),
              format(n, scientific = FALSE), threads,
              sprintf("%.3f", c(median(tz), median(tm), median(tm) / median(tz))),
              load_avg()), collapse = ","), "\n")
} else if (mode == "iter") {
  n <- as.numeric(argv[2])
  threads <- argv[3]
  lib <- if (length(argv) >= 4 && nzchar(argv[4]) && argv[4] != "-") argv[4]
  reps <- if (length(argv) >= 5) as.integer(argv[5]) else 5L
  source(file.path(bench_dir, "simulate.R"), local = TRUE)
  d <- simulate_bench(n, n_bins = 128L)
  load_zephor(lib, threads)
  k <- 4L
  live <- vapply(sort(unique(d$group_label)), function(g) {
    f <- which(d$group_label == g)
    sum(rowSums(is.na(d$bin_coords[, f, drop = FALSE])) == 0)
  }, numeric(1))
  in_call <- function() {
    sink(nullfile())
    on.exit(sink())
    system.time(ebmme_cpp_binned(d$item_data, d$tissue_label, d$group_label,
                                 d$kernel_precision, d$p, d$alpha, k, 10L,
                                 10L, d$bin_index, d$bin_coords,
                                 d$n_bins))[["elapsed"]] / k
  }
  ns <- asNamespace("ZEPHOR")
  # The loop as zephor() calls it: integer bins read in place and the start
  # handed over (where the build can; the box is made outside the timing).
  own <- exists(".zephor_hand_over", ns)
  int_bins <- d$bin_index
  if (own) storage.mode(int_bins) <- "integer"
  loop_seconds <- function(k) {
    p <- if (own) ns$.zephor_hand_over(d$p + 0) else d$p
    args <- list(d$tissue_label, d$group_label, d$kernel_precision, p,
                 d$alpha, 10L, 10L, int_bins, d$bin_coords, d$n_bins, live,
                 rep(1, length(live)), k, 0, FALSE, FALSE)
    # Builds whose loop also takes a start from densities: none here.
    if (ns$ZEPHOR_fit_model$numParameters > 16L) args <- c(args, list(NULL))
    system.time(do.call(.Call, c(list(ns$ZEPHOR_fit_model), args)))[["elapsed"]]
  }
  call_seconds <- function(k) {
    sink(nullfile())
    on.exit(sink())
    system.time(ebmme_cpp_binned(d$item_data, d$tissue_label, d$group_label,
                                 d$kernel_precision, d$p, d$alpha, k, 10L,
                                 10L, d$bin_index, d$bin_coords,
                                 d$n_bins))[["elapsed"]]
  }
  in_call <- function() call_seconds(k) / k
  in_loop <- function() loop_seconds(k) / k
  # MARGINAL=1: one more iteration's cost alone, (t(k + 4) - t(4)) / k per
  # side, so that the set-up of either call (conversions, copies, kernel)
  # does not count.
  marginal <- identical(Sys.getenv("MARGINAL"), "1")
  if (marginal) {
    in_call <- function() (call_seconds(k + 4L) - call_seconds(4L)) / k
    in_loop <- function() (loop_seconds(k + 4L) - loop_seconds(4L)) / k
  }
  in_call()
  in_loop()
  pairs <- vapply(seq_len(reps), function(r) {
    invisible(gc())
    # Alternated which side goes first, so that neither always follows
    # the other's cache and page state.
    if (r %% 2L == 1L) c(in_call(), in_loop()) else rev(c(in_loop(), in_call()))
  }, numeric(2))
  spread <- function(x) sprintf("%.4f-%.4f", quantile(x, 0.25), quantile(x, 0.75))
  ratios <- pairs[2, ] / pairs[1, ]
  cat(paste(c(if (marginal) "iter-marginal" else "iter",
              if (is.null(lib)) "installed" else basename(lib),
              format(n, scientific = FALSE), threads,
              sprintf("%.4f", c(median(pairs[1, ]), median(pairs[2, ]),
                                median(pairs[2, ]) / median(pairs[1, ]),
                                median(ratios))),
              spread(ratios), reps, load_avg()), collapse = ","), "\n")
} else if (mode == "run") {
  opt <- function(name, default) {
    i <- match(paste0("--", name), argv)
    if (!is.na(i) && i < length(argv)) argv[i + 1] else default
  }
  libs <- strsplit(strsplit(opt("libs", "installed=-"), ",")[[1]], "=")
  reps <- as.integer(opt("reps", "3"))
  cases <- strsplit(strsplit(opt("cases", paste0(
    "bench:2e6:1,bench:2e6:all,gauss6:1e6:1,gauss6:1e6:all")), ",")[[1]], ":")
  mcl <- opt("mclust", "")
  mcl <- if (nzchar(mcl)) strsplit(strsplit(mcl, ",")[[1]], ":") else list()
  out <- opt("out", "")
  rscript <- file.path(R.home("bin"), "Rscript")
  lines <- character(0)
  for (r in seq_len(reps)) {
    for (cs in c(cases, lapply(mcl, function(m) c("mclust", m)))) {
      # The order of the libraries turns every repetition, so that neither
      # always runs right after the other on a machine the first has warmed.
      for (lb in if (r %% 2L == 1L) libs else rev(libs)) {
        a <- if (cs[1] == "mclust") c("mclust", cs[2], cs[3], lb[2], "1") else
          c("split", cs, lb[2], if (length(cs) > 3) cs[4])
        got <- system2(rscript, c(shQuote(script_path), a), stdout = TRUE)
        got <- grep("^(split|mclust),", got, value = TRUE)
        got <- sub("^([a-z]+),[^,]*,", paste0("\\1,", lb[1], ","), got)
        cat(got, "\n", sep = "")
        lines <- c(lines, got)
      }
    }
  }
  if (nzchar(out)) writeLines(lines, out)
  tab <- read.csv(text = lines[startsWith(lines, "split")], header = FALSE)
  if (nrow(tab)) {
    names(tab) <- c("mode", "build", "data", "items", "threads", "iter",
                    "total", "checks", "choice", "scaling", "start", "rotation",
                    "groups", "bandwidths", "binning", "setup", "iterations",
                    "run", "result", "shares", "other", "ratio", "load")
    med <- aggregate(tab[, c("iter", "total", "checks", "choice", "scaling",
                             "start", "rotation", "groups", "bandwidths",
                             "binning", "setup", "iterations", "run", "result",
                             "shares", "other", "ratio", "load")],
                     tab[, c("data", "items", "threads", "build")], median)
    cat("\nmedians of", reps, "runs (seconds; ratio = total / iterations):\n")
    print(med, row.names = FALSE, digits = 3)
  }
  mt <- lines[startsWith(lines, "mclust")]
  if (length(mt)) {
    tab <- read.csv(text = mt, header = FALSE)
    names(tab) <- c("mode", "build", "items", "threads", "zephor", "mclust",
                    "faster", "load")
    med <- aggregate(tab[, c("zephor", "mclust", "faster", "load")],
                     tab[, c("items", "threads", "build")], median)
    cat("\nzephor() against Mclust(G = 10), medians of", reps, "runs:\n")
    print(med, row.names = FALSE, digits = 3)
  }
}
