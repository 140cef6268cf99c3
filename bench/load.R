# Speed on a busy machine: the benchmark workload (bench/simulate.R) timed at
# the default thread count and at fixed counts, with 0, 1, 2, 4 and cores/2
# busy processes of our own running beside it:
#
#   Rscript bench/load.R [--quick] [--reps 3] [--loads 0,1,2,4,half]
#                        [--threads default,1,2,4,8,all] [--out bench/load.csv]
#
# Workloads (--quick divides the item counts by 4):
#   fit_2e6, fit_2e5  the fit with n_outer 2 and n_inner 5
#   newtissue_5e5     newtissue with n_iter 5, the fit's densities
#   predict_5e5       predictlogsum with the fit's posteriors
#   fit_2049          the fit with n_outer 5 and n_inner 10, 2049 items
# Every sample runs each workload once at every thread count, the counts in
# a new random order each time; a figure is the median of --reps samples.
# The busy processes are shell loops started here and ended by process id.
# Other work on the machine adds to the load: every row carries the 1-minute
# load average, read at every sample (median), and the script prints uptime
# before and after.

options(warn = 1, width = 200)
script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
bench_dir <- normalizePath(dirname(script_path))
source(file.path(bench_dir, "simulate.R"))
suppressPackageStartupMessages(library(ZEPHOR))

argv <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default) {
  at <- match(paste0("--", name), argv)
  if (is.na(at)) return(default)
  if (at == length(argv)) stop("--", name, " needs a value")
  argv[at + 1]
}
quick <- "--quick" %in% argv
cores <- ZEPHOR:::.zephor_cores()
default_threads <- ZEPHOR:::.zephor_default_threads()
reps <- as.integer(arg_value("reps", "3"))
loads <- strsplit(arg_value("loads", "0,1,2,4,half"), ",")[[1]]
loads <- unique(as.integer(sub("half", cores %/% 2, loads)))
thread_names <- strsplit(arg_value("threads", "default,1,2,4,8,all"), ",")[[1]]
thread_counts <- vapply(thread_names, function(x) switch(x, default = default_threads,
                                                         all = cores, as.integer(x)), 0L)
out_file <- arg_value("out", file.path(bench_dir, if (quick) "load-quick.csv" else "load.csv"))
stopifnot(reps >= 1, !anyNA(loads), !anyNA(thread_counts))

# ------------------------------------------------------- busy processes --
busy <- integer(0)
start_busy <- function(k) {
  for (j in seq_len(k)) {
    pid <- system("sh -c 'while :; do :; done' >/dev/null 2>&1 & echo $!", intern = TRUE)
    busy <<- c(busy, as.integer(pid))
  }
}
stop_busy <- function() {
  for (pid in busy) tools::pskill(pid)
  busy <<- integer(0)
}
invisible(reg.finalizer(environment(), function(e) stop_busy(), onexit = TRUE))

# ------------------------------------------------------------- workload --
scale <- if (quick) 0.25 else 1
null_con <- file(nullfile(), open = "w")
quiet <- function(expr) {
  sink(null_con)
  on.exit(sink())
  expr
}
d_big <- simulate_bench(round(2e6 * scale))
d_mid <- simulate_bench(round(2e5 * scale))
d_new <- simulate_bench(round(5e5 * scale))
d_small <- simulate_bench(2049L)
zephor_threads(cores)
fitted <- quiet(fit_call(d_new, 1, 1)())
fs <- fitted$fs_binned
a <- fitted$a
rm(fitted)
workloads <- list(
  fit_2e6 = fit_call(d_big, 2, 5),
  fit_2e5 = fit_call(d_mid, 2, 5),
  newtissue_5e5 = function() newtissue(d_new$tissue_label, d_new$group_label,
                                       d_new$n_classes, d_new$bin_index, fs,
                                       d_new$alpha, 5L),
  predict_5e5 = function() predictlogsum(d_new$tissue_label, d_new$group_label,
                                         d_new$n_classes, d_new$bin_index, fs, a),
  fit_2049 = fit_call(d_small, 5, 10))
# Calls per sample, so that a sample takes at least 20 ms.
repeats <- c(fit_2e6 = 1L, fit_2e5 = 1L, newtissue_5e5 = 1L, predict_5e5 = 1L,
             fit_2049 = 30L)

clock <- function() as.numeric(Sys.time())
time_call <- function(fun, m) {
  quiet({
    t0 <- clock()
    for (k in seq_len(m)) fun()
    (clock() - t0) / m
  })
}
load_avg <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

measure <- function(busy_count) {
  start_busy(busy_count)
  on.exit(stop_busy())
  Sys.sleep(1)
  rows <- list()
  # Warm-up: every thread count once, so that pools and pages exist.
  for (t in unique(thread_counts)) {
    zephor_threads(t)
    for (w in names(workloads)) time_call(workloads[[w]], 1L)
  }
  for (r in seq_len(reps)) {
    for (j in sample(seq_along(thread_counts))) {
      zephor_threads(thread_counts[[j]])
      for (w in names(workloads)) {
        la <- load_avg()
        rows[[length(rows) + 1]] <- data.frame(
          busy = busy_count, workload = w, threads = thread_names[[j]],
          n_threads = thread_counts[[j]], rep = r,
          time = time_call(workloads[[w]], repeats[[w]]), load = la)
      }
    }
  }
  cat(sprintf("  %d busy processes done (load %.1f)\n", busy_count, load_avg()))
  do.call(rbind, rows)
}

cat(sprintf("load bench on %d cores, default %d threads, %s sizes, %d reps\n", cores,
            default_threads, if (quick) "quick" else "full", reps))
cat("uptime before:", system("uptime", intern = TRUE), "\n")
samples <- do.call(rbind, lapply(loads, measure))
cat("uptime after: ", system("uptime", intern = TRUE), "\n")

key <- interaction(samples$busy, samples$workload, samples$threads, drop = TRUE)
res <- do.call(rbind, lapply(split(samples, key), function(s)
  data.frame(busy = s$busy[1], workload = s$workload[1], threads = s$threads[1],
             n_threads = s$n_threads[1], time = median(s$time), load = median(s$load))))
res <- res[order(res$busy, match(res$workload, names(workloads)),
                 match(res$threads, thread_names)), ]
one <- res[res$threads == "1", ]
best <- aggregate(time ~ busy + workload, res[res$threads != "default", ], min)
at <- function(tab, i) match(paste(res$busy, res$workload), paste(tab$busy, tab$workload))
res$vs_one <- res$time / one$time[at(one)]
res$vs_best <- res$time / best$time[at(best)]
rownames(res) <- NULL
write.csv(res, out_file, row.names = FALSE)

# The default against one thread and the fastest fixed count.
dflt <- res[res$threads == "default", ]
fastest <- vapply(seq_len(nrow(dflt)), function(i) {
  s <- res[res$busy == dflt$busy[i] & res$workload == dflt$workload[i] &
           res$threads != "default", ]
  s$threads[which.min(s$time)]
}, "")
show <- data.frame(busy = dflt$busy, load = sprintf("%.1f", dflt$load),
                   workload = dflt$workload,
                   one = sprintf("%.4g ms", 1000 * one$time[match(paste(dflt$busy, dflt$workload),
                                                                   paste(one$busy, one$workload))]),
                   default = sprintf("%.4g ms", 1000 * dflt$time),
                   default_vs_one = sprintf("%.2f", dflt$vs_one),
                   fastest = fastest, default_vs_fastest = sprintf("%.2f", dflt$vs_best))
print(show, row.names = FALSE)
cat("written to", out_file, "\n")
