# Thread scaling of the three routines on the benchmark workload
# (bench/simulate.R: 10 classes, 8 tissues, 12 features in 10 groups, 128
# bins), against multi-core floors timed in the same run on the same number
# of threads (bench/floor.c):
#
#   Rscript bench/threads.R [--sizes 2e5,5e5,2e6] [--threads 1,2,4,8,all]
#                           [--reps 3] [--out bench/threads.csv]
#
# Stage times are differences of whole calls, as in bench/run.R:
#   density   = (fit(1 + K, 0) - fit(1, 0)) / K      (also with one tissue)
#   update    = (fit(1, K) - fit(1, 0)) / K          (also with one tissue)
#   fit       = fit(5, 10), the whole call
#   newtissue = newtissue(n_iter = 10), the whole call; newtissue_iter its
#               iterations, (newtissue(10) - newtissue(0)) / 10
#   predictlogsum, the whole call
# Floors: a streaming read of the arrays a stage reads and a write of those
# it writes, split over the threads (density: p and bin_index read, an
# items x classes array written; update: p and the likelihoods read, p
# written; newtissue_iter: f read, p written), and for predictlogsum the
# first-touch writing of fresh R arrays of its results' sizes ("fs", "f",
# "p"). Every time is the median of --reps samples after a warm-up.

options(warn = 1, width = 200)
script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
bench_dir <- normalizePath(dirname(script_path))
source(file.path(bench_dir, "simulate.R"))
suppressPackageStartupMessages(library(ZEPHOR))

arg_value <- function(name, default) {
  argv <- commandArgs(trailingOnly = TRUE)
  at <- match(paste0("--", name), argv)
  if (is.na(at)) return(default)
  if (at == length(argv)) stop("--", name, " needs a value")
  argv[at + 1]
}
cores <- ZEPHOR:::.zephor_default_threads()
sizes <- as.numeric(strsplit(arg_value("sizes", "2e5,5e5,2e6"), ",")[[1]])
thread_list <- strsplit(arg_value("threads", "1,2,4,8,all"), ",")[[1]]
thread_list <- unique(sort(pmin(as.integer(sub("all", cores, thread_list)), cores)))
reps <- as.integer(arg_value("reps", "3"))
out_file <- arg_value("out", file.path(bench_dir, "threads.csv"))
stopifnot(!anyNA(sizes), !anyNA(thread_list), reps >= 1)

# --------------------------------------------------------------- floors --
floor_dir <- tempfile("zephor-floor-")
dir.create(floor_dir)
invisible(file.copy(file.path(bench_dir, "floor.c"), floor_dir))
writeLines(c("PKG_CFLAGS = $(SHLIB_OPENMP_CFLAGS)", "PKG_LIBS = $(SHLIB_OPENMP_CFLAGS)"),
           file.path(floor_dir, "Makevars"))
local({
  old <- setwd(floor_dir)
  on.exit(setwd(old))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "floor.c"),
                 stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) { writeLines(out); stop("could not build bench/floor.c") }
})
floor_lib <- dyn.load(file.path(floor_dir, paste0("floor", .Platform$dynlib.ext)))
stream <- function(reads, writes, threads)
  .Call(floor_lib$zb_stream, reads, writes, as.integer(threads))
touch <- function(n, threads) .Call(floor_lib$zb_touch, as.numeric(n), as.integer(threads))

# --------------------------------------------------------------- timing --
null_con <- file(nullfile(), open = "w")
clock <- function() as.numeric(Sys.time())
# Seconds per call of m back-to-back calls.
time_once <- function(fun, m = 1L) {
  sink(null_con)
  on.exit(sink())
  t0 <- clock()
  for (k in seq_len(m)) fun()
  (clock() - t0) / m
}
# Median time of every function, samples interleaved; the warm-up call also
# decides how many calls make a sample of at least 50 ms.
median_times <- function(funs) {
  m <- vapply(funs, function(f) as.integer(max(1, min(50, ceiling(0.05 / time_once(f))))),
              integer(1))
  times <- vapply(seq_len(reps), function(r)
    vapply(seq_along(funs), function(j) time_once(funs[[j]], m[[j]]), numeric(1)),
    numeric(length(funs)))
  apply(matrix(times, length(funs)), 1, median)
}


measure <- function(n) {
  d <- simulate_bench(n)
  d1 <- d
  d1$tissue_label[] <- 0
  zephor_threads(cores)
  sink(null_con)
  fitted <- fit_call(d, 1, 1)()
  sink()
  fs <- fitted$fs_binned
  a <- fitted$a
  rm(fitted)
  C <- d$n_classes
  G <- ncol(d$bin_index)
  p_like <- matrix(0.5, C, n)
  lik_like <- matrix(0.5, C, n)
  k_outer <- 3
  k_inner <- 10
  k_iter <- 10
  rows <- list()
  for (threads in thread_list) {
    zephor_threads(threads)
    funs <- list(
      fit0 = fit_call(d, 1, 0), fit_outer = fit_call(d, 1 + k_outer, 0),
      fit_inner = fit_call(d, 1, k_inner), fit = fit_call(d, 5, 10),
      fit0_1 = fit_call(d1, 1, 0), fit_outer_1 = fit_call(d1, 1 + k_outer, 0),
      fit_inner_1 = fit_call(d1, 1, k_inner),
      nt0 = function() newtissue(d$tissue_label, d$group_label, C, d$bin_index, fs,
                                 d$alpha, 0L),
      nt = function() newtissue(d$tissue_label, d$group_label, C, d$bin_index, fs,
                                d$alpha, as.integer(k_iter)),
      predict = function() predictlogsum(d$tissue_label, d$group_label, C, d$bin_index,
                                         fs, a),
      floor_density = function() stream(list(d$p, d$bin_index), list(lik_like), threads),
      floor_update = function() stream(list(d$p, lik_like), list(p_like), threads),
      floor_iter = function() stream(list(lik_like), list(p_like), threads),
      floor_predict = function() {
        touch(as.numeric(n) * G * C, threads)
        touch(as.numeric(n) * C, threads)
        touch(as.numeric(n) * C, threads)
      })
    t <- median_times(funs)
    names(t) <- names(funs)
    stage <- function(name, time, floor = NA_real_)
      data.frame(size = n, threads = threads, stage = name, time = time, floor = floor)
    rows[[length(rows) + 1]] <- rbind(
      stage("fit", t[["fit"]]),
      stage("density", (t[["fit_outer"]] - t[["fit0"]]) / k_outer, t[["floor_density"]]),
      stage("update", (t[["fit_inner"]] - t[["fit0"]]) / k_inner, t[["floor_update"]]),
      stage("density_1tissue", (t[["fit_outer_1"]] - t[["fit0_1"]]) / k_outer,
            t[["floor_density"]]),
      stage("update_1tissue", (t[["fit_inner_1"]] - t[["fit0_1"]]) / k_inner,
            t[["floor_update"]]),
      stage("newtissue", t[["nt"]]),
      stage("newtissue_iter", (t[["nt"]] - t[["nt0"]]) / k_iter, t[["floor_iter"]]),
      stage("predictlogsum", t[["predict"]], t[["floor_predict"]]))
    cat(sprintf("  %g items, %d threads done\n", n, threads))
  }
  res <- do.call(rbind, rows)
  one <- res[res$threads == min(res$threads), c("stage", "time")]
  res$speedup <- one$time[match(res$stage, one$stage)] / res$time
  res$ratio <- res$time / res$floor
  res
}

cat(sprintf("thread scaling on %d cores (nproc %s), sizes %s, threads %s, %d reps\n",
            cores, paste(system2("nproc", stdout = TRUE), collapse = ""),
            paste(sizes, collapse = ", "), paste(thread_list, collapse = ", "), reps))
res <- do.call(rbind, lapply(sizes, measure))
write.csv(res, out_file, row.names = FALSE)
show <- res
show$time <- sprintf("%.4g ms", 1000 * show$time)
show$floor <- ifelse(is.na(res$floor), "", sprintf("%.4g ms", 1000 * res$floor))
show$ratio <- ifelse(is.na(res$ratio), "", sprintf("%.2f", res$ratio))
show$speedup <- sprintf("%.2f", res$speedup)
print(show, row.names = FALSE)
cat("written to", out_file, "\n")
