# The whole fit of zephor(): where its time goes, one outer iteration of the
# model loop against one inside a single call of ebmme_cpp_binned, time and
# iterations to convergence with and without acceleration, zephor() against
# mclust, and zephor()'s peak memory. One measurement per process, so that
# two builds (libraries) can be compared side by side by a driver that
# alternates them (see the end of this file).
#
#   Rscript bench/loop.R split  ITEMS THREADS [LIB]   zephor() split, CSV lines
#   Rscript bench/loop.R iter   ITEMS THREADS [LIB]   loop vs one native call
#   Rscript bench/loop.R accel  DATA  THREADS [LIB]   DATA: iris, bench, gauss
#   Rscript bench/loop.R mclust ITEMS THREADS [LIB]   zephor() vs Mclust(G = 10)
#   Rscript bench/loop.R memory ITEMS THREADS [LIB]   peak of zephor()
#
# Data: bench/simulate.R (12 features, groups 9:10 and 11:12 in pairs, 10
# classes, 8 tissues).

options(warn = 1)
script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
source(file.path(dirname(script_path), "simulate.R"))
argv <- commandArgs(trailingOnly = TRUE)
mode <- argv[1]
what <- argv[2]
threads <- if (argv[3] == "all") parallel::detectCores() else as.integer(argv[3])
lib <- if (length(argv) >= 4) argv[4] else NULL
suppressPackageStartupMessages(library(ZEPHOR, lib.loc = lib))
zephor_threads(threads)
build <- if (is.null(lib)) "installed" else basename(lib)
el <- function(expr) system.time(expr)[["elapsed"]]
status_kb <- function(key) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", s[startsWith(s, paste0(key, ":"))]))
}
bench_data <- function(n) {
  d <- simulate_bench(n)
  list(x = d$item_data, tissue = d$tissue_label,
       groups = unname(split(seq_len(12), bench_group_label)),
       truth = max.col(t(d$p), ties.method = "first"))
}
row <- function(...) cat(paste(c(mode, build, threads, ...), collapse = ","), "\n")

if (mode == "split") {
  d <- bench_data(as.numeric(what))
  layer <- asNamespace("ZEPHOR")
  gc()
  # The pieces zephor() runs before its iterations, timed on their own.
  t_bw <- el(bw <- layer$.zephor_default_bandwidth(d$x, d$groups))
  br <- layer$.zephor_bins(NULL, d$x, d$groups, bw)
  t_bin <- el(grid <- bin_features(d$x, d$groups, n_breaks = br))
  t_total <- el(fit <- zephor(d$x, d$tissue, 10, groups = d$groups, init = d$truth,
                              n_inner = 10, max_outer = 5, tol = 0, verbose = FALSE))
  t_iter <- sum(fit$timings$iterations)
  row(what, sprintf("%.3f", c(t_total, t_bin, t_bw, t_iter, t_total - t_iter,
                              t_iter / fit$iterations)))
} else if (mode == "iter") {
  d <- simulate_bench(as.numeric(what), n_bins = 128L)
  k <- 4L
  one_call <- function() {
    sink(nullfile())
    on.exit(sink())
    el(ebmme_cpp_binned(d$item_data, d$tissue_label, d$group_label,
                        d$kernel_precision, d$p, d$alpha, k, 10L, 10L,
                        d$bin_index, d$bin_coords, d$n_bins))
  }
  groups <- sort(unique(d$group_label))
  gb <- vapply(groups, function(g) {
    f <- which(d$group_label == g)
    sum(rowSums(is.na(d$bin_coords[, f, drop = FALSE])) == 0)
  }, numeric(1))
  loop <- function() {
    fm <- ZEPHOR:::ZEPHOR_fit_model
    args <- list(d$tissue_label, d$group_label, d$kernel_precision, d$p,
                 d$alpha, 10L, 10L, d$bin_index, d$bin_coords, d$n_bins, gb,
                 rep(1, length(gb)), k, 0, FALSE, FALSE)
    if (fm$numParameters > 16L) args <- c(args, list(NULL))
    el(do.call(.Call, c(list(fm), args)))
  }
  one_call(); loop()
  a <- b <- numeric(0)
  for (r in 1:3) { a <- c(a, one_call()); b <- c(b, loop()) }
  row(what, sprintf("%.4f", c(median(a) / k, median(b) / k, median(b) / median(a))))
} else if (mode == "accel") {
  if (what == "iris") {
    set.seed(1)
    mix <- rbind(c(30, 15, 5), c(5, 30, 15), c(15, 5, 30))
    rows <- integer(0); tissue <- character(0)
    pool <- lapply(1:3, function(s) sample(which(as.integer(iris$Species) == s)))
    used <- c(0, 0, 0)
    for (t in 1:3) for (s in 1:3) {
      rows <- c(rows, pool[[s]][used[s] + seq_len(mix[t, s])])
      used[s] <- used[s] + mix[t, s]
      tissue <- c(tissue, rep(paste0("sample", t), mix[t, s]))
    }
    x <- iris[rows, 1:4]; K <- 3; groups <- NULL
  } else if (what == "bench") {
    d <- bench_data(1e5); x <- d$x; tissue <- d$tissue; K <- 10; groups <- d$groups
  } else {
    # Gaussian classes: 4 classes, 6 features, 3 tissues, 2e4 items.
    set.seed(2)
    n <- 2e4
    tissue <- sample(c("a", "b", "c"), n, TRUE)
    cls <- sample.int(4, n, TRUE)
    x <- matrix(rnorm(n * 6), n) + matrix(rnorm(24, sd = 1.5), 4)[cls, ]
    K <- 4; groups <- NULL
  }
  if (!exists("acc")) acc <- c(FALSE, TRUE)
  for (a in acc) {
    set.seed(3)
    t <- el(fit <- zephor(x, tissue, K, groups = groups, max_outer = 1000,
                          verbose = FALSE, accelerate = a))
    row(what, a, fit$iterations, fit$converged, sprintf("%.10g", fit$objective),
        sprintf("%.3f", t))
    if (a) cat("classes agree", mean(fit$class == prev$class), "rel objective",
               abs(fit$objective - prev$objective) / abs(prev$objective), "\n")
    prev <- fit
  }
} else if (mode == "mclust") {
  # Mclust() finds its helpers only when the package is attached.
  suppressPackageStartupMessages(library(mclust))
  d <- bench_data(as.numeric(what))
  t_z <- el(zephor(d$x, d$tissue, 10, groups = d$groups, verbose = FALSE))
  t_za <- el(zephor(d$x, d$tissue, 10, groups = d$groups, verbose = FALSE,
                    accelerate = TRUE))
  t_m <- el(mclust::Mclust(d$x, G = 10, verbose = FALSE))
  row(what, sprintf("%.2f", c(t_z, t_za, t_m, t_m / t_z, t_m / t_za)))
} else if (mode == "memory") {
  base <- status_kb("VmRSS")
  d <- bench_data(as.numeric(what))
  x <- d$x; tissue <- d$tissue; truth <- d$truth; groups <- d$groups
  rm(d); gc()
  before <- status_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  fit <- zephor(x, tissue, 10, groups = groups, init = truth, n_inner = 10,
                max_outer = 3, tol = 0, verbose = FALSE)
  peak <- status_kb("VmHWM")
  n <- nrow(x)
  row(what, base, before, peak, round((peak - before) * 1024 / n),
      round(object.size(fit) / n))
}

# Driver used for the figures in the closing note (libraries: the build
# before the loop, and this one), e.g.
#   for r in 1 2 3; do for L in $BEFORE $AFTER; do
#     Rscript bench/loop.R split 2e6 1 $L; done; done
